// Connection pools: the database connections that the sessions of one pooled entry of the
// connection list share (an entry with PoolSize > 0; one pool per entry and database name).
// Every K, O, X and V of such a session borrows a connection, runs, ends its transaction and
// gives the connection back, so PoolSize connections serve any number of sessions.
//
// Threads: Borrow and Return run on the server's workers (a Borrow that waits blocks its worker;
// the server starts more while all are blocked); TryBorrow and Abandon, and a Return that needs
// no round trip (no transaction open, the connection up, AFailed false), may also run on an I/O
// thread. CloseIdle on the pools' housekeeping
// thread, Render on the metrics endpoint's thread; all take the pool's own lock FLock, which is
// never held while a database is connected, used or closed. A TVLDatabase moves between
// threads only through this lock, and is used by one thread at a time. The figures of Render are
// atomics written under FLock and read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/dbparam.h"
#include "common/error.h"
#include "database/vldatabase.h"
#include "service/metrics.h"

namespace velmora {

// Error number of the reply to a command that found no free pooled connection in time.
inline constexpr std::int32_t kPoolTimeoutErrorNo = -3;

struct TVLPoolSettings {
  std::chrono::milliseconds Wait{10000};  // PoolWait; 0: a borrower does not wait
  std::chrono::milliseconds Idle{60000};  // PoolIdle; 0: idle connections stay open
  // After a failed connect the next one waits RetryMin, doubling up to RetryMax while connects
  // keep failing; meanwhile a borrower that needs a new connection waits for the delay's end
  // (or, when its own wait ends first, gets the last connect error at once).
  std::chrono::milliseconds RetryMin{250};
  std::chrono::milliseconds RetryMax{2000};
};

// Error number of a wait for a pooled connection that was given up because the command's client
// is gone (TVLConnPool::CancelWait); nobody is left to reply to.
inline constexpr std::int32_t kPoolWaitCancelledErrorNo = -4;

// Raised by Borrow when its wait was cancelled.
class EVLPoolWaitCancelled : public TVLError {
 public:
  explicit EVLPoolWaitCancelled(const std::string& AReason)
      : TVLError(AReason, kPoolWaitCancelledErrorNo) {}
};

// A borrowed connection. Give it back with TVLConnPool::Return, whatever happened to it.
struct TVLPooledConn {
  std::unique_ptr<TVLDatabase> DB;
  std::uint64_t Generation = 0;  // the pool's generation when it was connected
  // When it was given back, for one taken from the idle ones (else the epoch).
  std::chrono::steady_clock::time_point IdleSince{};
};

// The eventfd (non-blocking) through which pools tell a request that waits in a queue without a
// thread (TVLConnPool::Enqueue), and whether a pool wrote it since it was last read: a grant that
// is handed over (TVLPoolWaiter::Handoff), as most are, never writes it, so a new wait need not
// read it to make sure it is quiet. Owned by the waiting session, which opens it on first use
// and closes it with itself; the pools write Written (then the eventfd) under their lock.
struct TVLPoolSignal {
  TVLPoolSignal() = default;
  ~TVLPoolSignal();
  TVLPoolSignal(const TVLPoolSignal&) = delete;
  TVLPoolSignal& operator=(const TVLPoolSignal&) = delete;
  // Makes the eventfd unless it is there; false when none can be made.
  bool Open() noexcept;

  int Fd = -1;
  std::atomic<bool> Written{false};
};

// One borrower's place in a pool's queue; granted either a connection (Conn.DB set) or a free
// place to connect one (Conn.DB empty). A thread that waits in Borrow sleeps on Wake; a request
// that waits without a thread (Enqueue) is told through Signal, an eventfd the pool writes to.
// Guarded by the pool's lock while it is queued.
struct TVLPoolWaiter {
  std::condition_variable Wake;
  TVLPoolSignal* Signal = nullptr;
  // Enqueued waits may hand a grant on without the signal: when Handoff(HandoffArg) returns
  // true, the waiter's thread was given the news another way (TVLTCPServer::TakeOverAwait).
  // Called under the pool's lock.
  bool (*Handoff)(void*) noexcept = nullptr;
  void* HandoffArg = nullptr;
  bool Granted = false;
  bool Expired = false;  // ExpireWaits has signalled the end of the wait
  TVLPooledConn Conn;
  std::chrono::steady_clock::time_point Start, Deadline;
  std::list<TVLPoolWaiter*>::iterator Pos;  // place in the queue while queued
};

// One borrower's handle for leaving the queue from another thread: given to Borrow or Enqueue,
// cancelled with CancelWait of the same pool. Its fields are the pool's (guarded by its lock); it
// must outlive the Borrow call, or the enqueued wait until Collect, Finish or Dequeue has ended
// it.
struct TVLPoolWait {
  bool Cancelled = false;
  std::string Reason;
  TVLPoolWaiter* Queued = nullptr;  // the waiter while it waits in the queue
  // The waiter of an enqueued wait (Enqueue), from the queue until the wait is ended.
  std::unique_ptr<TVLPoolWaiter> Enqueued;
};

// What Collect found for an enqueued wait.
enum class TVLPoolCollect {
  Waiting,  // nothing yet: wait for the signal again
  Lent,     // a usable connection, lent to the caller
  Worker,   // anything else (a place to connect in, the wait's end, a cancel, the stop): a worker
            // ends the wait with Finish, which may block
};

class TVLConnPool {
 public:
  // AParam: the connection as a session's S builds it (Database may be the client's override);
  // AParam.PoolSize connections at most. AConnIndex: the entry's index, for the connect counts
  // of AMetrics (may be null).
  TVLConnPool(std::int32_t AConnIndex, TVLDBParam AParam, const TVLPoolSettings& ASettings,
              TVLMetrics* AMetrics);
  ~TVLConnPool();  // closes the idle connections
  TVLConnPool(const TVLConnPool&) = delete;
  TVLConnPool& operator=(const TVLConnPool&) = delete;

  // A connected database object with no transaction. Takes an idle connection, or connects a
  // new one while fewer than PoolSize are open, or waits (first come, first served) up to
  // Settings.Wait for one to come back. Raises TVLError: after the wait with the pool's own
  // message and kPoolTimeoutErrorNo; when connecting fails, with the database's message and
  // number (also, without a new attempt, while the retry delay after a failed connect runs);
  // after Close; with EVLPoolWaitCancelled when AWait is cancelled before a connection or a free
  // place was granted (the waiter leaves the queue at once, its place goes to the next one).
  TVLPooledConn Borrow(TVLPoolWait* AWait = nullptr);
  // Never waits and never connects (any thread, also an I/O thread): takes an idle connection
  // when one is there and nobody waits in the queue (who would come first). True with AOut set;
  // false when Borrow would have to wait or connect.
  bool TryBorrow(TVLPooledConn& AOut);
  // Borrow in halves, for a request that waits on an I/O thread instead of blocking a thread.
  // Enqueue never blocks: it queues AWait (first come, first served, as Borrow); ASignal, the
  // caller's eventfd (which must outlive the wait), becomes readable when the wait has news: a
  // connection or a place granted, a cancel (CancelWait), the stop, or the end of PoolWait
  // (ExpireWaits). True when queued; false when Borrow would not wait in the queue (a connection is
  // idle and nobody waits, or a free place, the pool closed, PoolWait 0, AWait cancelled): Borrow
  // decides then.
  // AHandoff and AArg: see TVLPoolWaiter::Handoff.
  bool Enqueue(TVLPoolWait& AWait, TVLPoolSignal& ASignal,
               bool (*AHandoff)(void*) noexcept = nullptr, void* AArg = nullptr);
  // Signals the enqueued waits whose PoolWait ended by ANow; returns the earliest deadline of
  // the others (time_point::max() when none). The pools' housekeeping thread.
  std::chrono::steady_clock::time_point ExpireWaits(std::chrono::steady_clock::time_point ANow);
  // After the signal fired, on the thread that waits for it; never blocks. Lent: AOut holds a
  // usable connection and the wait is over. Waiting: nothing yet (the signal was read). Worker:
  // Finish ends the wait.
  TVLPoolCollect Collect(TVLPoolWait& AWait, TVLPooledConn& AOut);
  // Ends an enqueued wait as Borrow ends its own (a worker; may block): the connection granted,
  // a new one connected in the granted place, or a further wait until the grant; raises what
  // Borrow raises. Without an enqueued wait left (the lent one was found dead), a Borrow.
  TVLPooledConn Finish(TVLPoolWait& AWait);
  // Any thread: gives up an enqueued wait that is not ended otherwise (its request is gone): it
  // leaves the queue, and what it was granted goes to the next in line.
  void Dequeue(TVLPoolWait& AWait);
  // Closes a borrowed connection that cannot be given back as it is (a request abandoned with
  // its statement still on the way) and frees its place; the pool's other connections stay.
  void Abandon(TVLPooledConn AConn);
  // Whether the pool's connections fetch in steps (TVLDatabase::CanFetchAsync), as learned from
  // the connections given back so far.
  bool FetchesInSteps() const noexcept { return FSteps.load(std::memory_order_relaxed); }
  // Any thread: cancels the wait of the Borrow that uses AWait. True when that Borrow waits in
  // the queue now (it leaves it and raises EVLPoolWaitCancelled); false when it does not wait
  // (not yet queued, or granted a connection or a free place): the caller tries again later.
  bool CancelWait(TVLPoolWait& AWait, const std::string& AReason);
  // Takes back a borrowed connection. Its transaction is ended first: committed when ACommit,
  // else rolled back (for good, also where Commit and Rollback retain). A connection that
  // fails that, or that no longer answers after a failed command (AFailed), is closed and its
  // place freed; a lost one also closes the idle connections opened before it (a restarted
  // server leaves them all dead). Raises TVLError only when the commit failed: the connection
  // was rolled back (or closed) and given back all the same.
  void Return(TVLPooledConn AConn, bool ACommit, bool AFailed);

  // Closes the connections idle for Settings.Idle or longer (housekeeping).
  void CloseIdle(std::chrono::steady_clock::time_point ANow);
  // Service stop: closes the idle connections; later Borrow calls raise, connections given
  // back are closed.
  void Close();

  // Appends this pool's samples (labels conn_id and database) to the series of AOut; see
  // TVLPools::Render.
  const std::string& Labels() const noexcept { return FLabels; }
  std::int32_t Size() const noexcept { return FSize; }
  std::int64_t InUse() const noexcept { return FInUse.load(std::memory_order_relaxed); }
  std::int64_t Idle() const noexcept { return FIdleCount.load(std::memory_order_relaxed); }
  std::int64_t Waiting() const noexcept { return FWaitingCount.load(std::memory_order_relaxed); }
  std::uint64_t Connects() const noexcept { return FConnects.load(std::memory_order_relaxed); }
  std::uint64_t ConnectFailures() const noexcept {
    return FConnectFailures.load(std::memory_order_relaxed);
  }
  std::uint64_t Timeouts() const noexcept { return FTimeouts.load(std::memory_order_relaxed); }
  std::uint64_t Discarded() const noexcept { return FDiscarded.load(std::memory_order_relaxed); }
  std::uint64_t WaitsCancelled() const noexcept {
    return FWaitsCancelled.load(std::memory_order_relaxed);
  }
  const TVLHistogram& WaitTime() const noexcept { return FWaitTime; }

 private:
  struct TIdle {
    std::unique_ptr<TVLDatabase> DB;
    std::uint64_t Generation;
    std::chrono::steady_clock::time_point Since;
  };
  // The most recently used idle connection, taken out of FIdle (not empty): the oldest ones are
  // left to age out.
  TVLPooledConn PopIdleLocked();
  // Whether AConn may be lent: it was given back moments ago (after a command that worked, so
  // the check would cost a system call for nothing), or it still answers (TVLDatabase::Usable).
  static bool Lendable(TVLPooledConn& AConn);
  // Hands idle connections and free places to the waiters at the head of the queue.
  void GrantLocked();
  // Publishes the counts for Render.
  void PublishLocked();
  [[noreturn]] void TimedOut();
  // Borrow's steps: an idle connection, or a free place (DB empty) to connect in, waiting in
  // the queue as needed; then the connect in that place, after the retry delay.
  TVLPooledConn Take(std::chrono::steady_clock::time_point ADeadline,
                     const std::function<void()>& AObserve, TVLPoolWait* AWait);
  // Take's wait for the grant of AMe, which is queued; AWait as in Take (may be null).
  TVLPooledConn WaitLocked(std::unique_lock<std::mutex>& ALock, TVLPoolWaiter& AMe,
                           const std::function<void()>& AObserve, TVLPoolWait* AWait);
  // Borrow after Take: a usable connection, or a new one in the place Take granted.
  TVLPooledConn Lend(TVLPooledConn AConn, std::chrono::steady_clock::time_point AStart,
                     std::chrono::steady_clock::time_point ADeadline, TVLPoolWait* AWait);
  TVLPooledConn Connect(std::chrono::steady_clock::time_point ADeadline,
                        const std::function<void()>& AObserve);
  // Tells a granted, cancelled or closed waiter.
  static void WakeLocked(TVLPoolWaiter& AWaiter);
  // Closes a lent connection that was found lost, with the idle ones older than it.
  void Discard(TVLPooledConn AConn);
  // Raises the generation (once per loss) and moves the idle connections of older generations
  // to AStale, freeing their places.
  void DiscardLocked(std::uint64_t AGeneration, std::deque<TIdle>& AStale);

  const std::int32_t FConnIndex;
  const TVLDBParam FParam;
  const TVLPoolSettings FSettings;
  TVLMetrics* const FMetrics;
  const std::int32_t FSize;
  const std::string FLabels;  // conn_id="...",database="..."

  std::mutex FLock;
  std::deque<TIdle> FIdle;             // oldest first
  std::list<TVLPoolWaiter*> FWaiters;  // first come first
  std::int32_t FOpen = 0;              // connected, connecting, idle or lent
  std::uint64_t FGeneration = 1;       // raised when a lost connection is found
  bool FClosed = false;
  // Retry delay after failed connects.
  std::int32_t FConnectFailuresInRow = 0;
  std::chrono::steady_clock::time_point FRetryAt{};
  std::string FLastConnectError;
  std::int32_t FLastConnectErrorNo = 0;
  std::condition_variable FRetryWake;  // only Close wakes it early

  std::atomic<std::int64_t> FInUse{0};
  std::atomic<std::int64_t> FIdleCount{0};
  std::atomic<std::int64_t> FWaitingCount{0};
  std::atomic<std::uint64_t> FConnects{0};
  std::atomic<std::uint64_t> FConnectFailures{0};
  std::atomic<std::uint64_t> FTimeouts{0};
  std::atomic<std::uint64_t> FDiscarded{0};
  std::atomic<std::uint64_t> FWaitsCancelled{0};
  std::atomic<bool> FSteps{false};
  TVLHistogram FWaitTime;  // nanoseconds from Borrow to a connection or the time-out
};

// A connection a pool lent out (Borrow, TryBorrow) while a command uses it: the pool and the
// connection's generation. Empty (no Pool): nothing is lent. Owner thread of the command.
struct TVLPoolLease {
  std::shared_ptr<TVLConnPool> Pool;
  std::uint64_t Generation = 0;
  explicit operator bool() const noexcept { return Pool != nullptr; }
  // Gives ADB back (TVLConnPool::Return, which may raise) and empties the lease.
  void Return(std::unique_ptr<TVLDatabase> ADB, bool ACommit, bool AFailed);
  // Closes ADB instead (TVLConnPool::Abandon) and empties the lease.
  void Abandon(std::unique_ptr<TVLDatabase> ADB);
};

// The service's pools, made on first use by S and kept until the stop; a housekeeping thread
// closes idle connections.
class TVLPools {
 public:
  TVLPools() = default;
  ~TVLPools();  // Stop
  TVLPools(const TVLPools&) = delete;
  TVLPools& operator=(const TVLPools&) = delete;

  // Control thread, before Start.
  TVLPoolSettings Settings;
  TVLMetrics* Metrics = nullptr;

  void Start();
  // Ends the housekeeping and closes every pool (see TVLConnPool::Close); the pools themselves
  // live on while sessions still hold them.
  void Stop();

  // The pool of the entry with index AConnIndex and the database AParam.Database, made with
  // AParam on first use. Any worker.
  std::shared_ptr<TVLConnPool> PoolFor(std::int32_t AConnIndex, const TVLDBParam& AParam);

  // The pool series of the metrics exposition (velmora3_pool_*). Any thread.
  void Render(std::string& AOut) const;

 private:
  void Run();

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::map<std::pair<std::int32_t, std::string>, std::shared_ptr<TVLConnPool>> FPools;
  bool FQuit = false;
  std::thread FThread;
};

}  // namespace velmora
