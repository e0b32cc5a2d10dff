// TVLDBConn: the session of one client connection. The connection's user-data slot owns it from
// the accept event to the disconnect event; the session owns its database object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/dbparam.h"
#include "database/vldatabase.h"
#include "service/connpool.h"
#include "service/membudget.h"
#include "service/tcpserver.h"

namespace velmora {

// Local date and time of the wall clock (the system clock, rendered in local time).
using TVLDateTime = std::chrono::system_clock::time_point;

// A time split into local calendar fields and milliseconds (0..999, also before 1970).
struct TVLLocalTime {
  std::tm Fields{};
  int Milli = 0;
};
TVLLocalTime SplitLocalTime(TVLDateTime ATime);

// "yyyymmddhhnnsszzz" in local time: 17 digits down to the millisecond.
std::string FormatConnTime(TVLDateTime ATime);

// Threads: everything is written by the connection's own thread, except FIsLock, which the login
// of another session sets while it holds the server's context-list lock. Other threads read a
// session only while they hold that lock (which keeps it alive): the idle reaper reads
// FRequestTime, the login and client-list handlers read the IDs and FConnTime. So those fields
// are race-free: FRequestTime and FIsLock are atomics, the three ID texts sit behind the
// session's own mutex FLock (lock order: context-list lock first, then FLock; the owner thread
// takes FLock alone and never the list lock while it holds FLock). FConnTime never changes after
// construction. The remaining fields belong to the owner thread alone.
class TVLDBConn : public TVLContextData {
 public:
  // Create: FConnTime and FRequestTime from the clock (read twice), FConnID from the context's
  // peer IP and FConnTime; no database object.
  explicit TVLDBConn(const TVLContext& ACnxt);
  // The same for a peer IP given as text (the context supplies it above).
  explicit TVLDBConn(std::string_view APeerIP);
  // Destroy: frees the database object, which closes its database connection.
  ~TVLDBConn() override;
  TVLDBConn(const TVLDBConn&) = delete;
  TVLDBConn& operator=(const TVLDBConn&) = delete;

  // Creates the backend for ADBParam.ProviderName (CreateVLDatabase: creation and
  // SetDBParams, no connect) and copies the login and version SQL. The session owns the new
  // object, replacing one stored before; FInitialized becomes true only when creation and
  // SetDBParams succeeded. Owner thread; raises what they raise.
  void SetVLDatabase(TVLDBParam ADBParam);

  // Shared fields, through their guards. Any thread holding the context-list lock, or the owner.
  std::string ConnID() const;
  std::string GroupID() const;
  std::string UserID() const;
  // Owner thread: records a successful login under one hold of FLock, so a reader never sees
  // half of it: FConnID becomes the ID of Create followed by "_<" AGroupID ">_" AUserID (a
  // later login replaces that suffix), FGroupID and FUserID are replaced.
  // Returns the new FConnID. Each login also takes the next number of a service-wide login
  // sequence (LoginSeq), so concurrent logins of one user can tell which of them is newest.
  // A cluster node passes the number it drew from the cluster-wide sequence as ASeq; the
  // service-wide sequence then continues above it, so the node's later logins without the
  // cluster stay newer than every login it has seen.
  std::string SetLogin(std::string_view AGroupID, std::string_view AUserID, std::uint64_t ASeq = 0);
  // The highest login sequence number this process has given or seen. Any thread.
  static std::uint64_t LastLoginSeq() noexcept;
  // Sequence number of the latest login of this session; 0 before the first.
  std::uint64_t LoginSeq() const noexcept { return FLoginSeq.load(std::memory_order_acquire); }

  TVLDateTime RequestTime() const noexcept {
    return TVLDateTime(TVLDateTime::duration(FRequestTime.load(std::memory_order_relaxed)));
  }
  // Owner thread: stamps the time of the request being served.
  void StampRequest(TVLDateTime ANow = std::chrono::system_clock::now()) noexcept {
    FRequestTime.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Pooled sessions: the owner thread puts a borrowed connection into FVLDatabase for one
  // command (so that CancelStatement reaches it) and takes it out again before giving it back.
  void LendDatabase(std::unique_ptr<TVLDatabase> ADB);
  std::unique_ptr<TVLDatabase> TakeDatabase();

  // Pooled sessions: the owner thread registers the handle of the Borrow it is about to wait in
  // (so that CancelStatement reaches the wait) and clears it (null) once Borrow has returned or
  // raised. APool and AWait must outlive the registration.
  void SetPoolWait(TVLConnPool* APool, TVLPoolWait* AWait);

  // Pooled sessions, owner thread: the eventfd (non-blocking) through which the pool tells a
  // request that waits in its queue without a thread (TVLConnPool::Enqueue); made on first use,
  // closed with the session. Null when none can be made.
  TVLPoolSignal* PoolSignal() noexcept;

  // Any thread, while the session lives: cancels the statement its database object runs now
  // (TVLDatabase::CancelStatement), or, for a pooled session with no connection yet, its wait
  // in the pool's queue (TVLConnPool::CancelWait); false when neither is going on.
  bool CancelStatement(const std::string& AReason) noexcept;

  bool IsLock() const noexcept { return FIsLock.load(std::memory_order_acquire); }
  // Another session's login, under the context-list lock. Never cleared.
  void Lock() noexcept { FIsLock.store(true, std::memory_order_release); }

  // Owner-thread fields.
  const TVLDateTime FConnTime;  // creation time; never changes
  bool FInitialized = false;    // a configured connection was selected (S)
  bool FIsLogin = false;        // the client logged in (K)
  std::string FLoginSQL;        // login SQL of the selected connection
  // Bounds the data packets of FVLDatabase (TVLDatabase::SetPacketBudget): every database object
  // the session holds points to it, and one it gives back no longer does. Declared before
  // FVLDatabase so that it outlives it.
  TVLPacketCharge FPacketCharge;
  // Owned; empty until S. Replaced and freed only under FDBLock (CancelStatement reads it from
  // other threads); the owner thread uses it without the lock. A pooled session holds one only
  // while a command runs on a borrowed connection.
  std::unique_ptr<TVLDatabase> FVLDatabase;
  // The registered pool wait (SetPoolWait), under FDBLock.
  TVLConnPool* FWaitPool = nullptr;
  TVLPoolWait* FWait = nullptr;
  // The pool of the selected connection when its PoolSize is above 0 (set by S), else empty.
  std::shared_ptr<TVLConnPool> FPool;
  std::string FVerSQL;  // version SQL of the selected connection
  // Index of the selected connection in the service's list (S), -1 before; for the metrics.
  std::int32_t FConnIndex = -1;
  // The session's state in the sessions gauge (a TVLSessionState), moved by TVLMetrics alone;
  // atomic because another session's login moves it to locked-out.
  std::atomic<std::uint8_t> FMetricsState{4};
  // The session's key in the cluster registry (TVLCluster::SessionAdd); 0 without a cluster.
  std::uint64_t FClusterKey = 0;

 private:
  // Shared fields, reached through the accessors above.
  mutable std::mutex FLock;                    // guards FConnID, FGroupID, FUserID
  std::mutex FDBLock;                          // guards the FVLDatabase pointer, see there
  std::string FConnID;                         // peer IP "[yyyymmddhhnnsszzz]", + login suffix
  std::size_t FBaseIDLength;                   // length of FConnID before any login suffix
  std::string FGroupID;                        // group of the logged-in user
  std::string FUserID;                         // ID of the logged-in user
  std::atomic<bool> FIsLock{false};            // locked out by a later login of the same user
  std::atomic<std::uint64_t> FLoginSeq{0};     // see LoginSeq
  std::atomic<TVLDateTime::rep> FRequestTime;  // latest request; creation time until the first
  TVLPoolSignal FPoolSignal;                   // see PoolSignal
};

// Idle time of a session in whole minutes of AMinute (60000 ms but in tests): the absolute
// difference between ANow and ARequestTime, remainder dropped. A request time in the future (a
// clock moved back) counts as idle time as well.
std::int64_t IdleMinutes(TVLDateTime ANow, TVLDateTime ARequestTime,
                         std::chrono::milliseconds AMinute = std::chrono::milliseconds(60000));

// The session in AContext's user-data slot. Connection's own thread. Raises TVLError when the
// slot holds none (the accept event failed to create it).
TVLDBConn& SessionOf(TVLContext& AContext);

}  // namespace velmora
