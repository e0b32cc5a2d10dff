/*
 * Implements the session of one client connection. It builds a connection ID from the peer IP and
 * the creation time down to the millisecond, records logins against a process-wide sequence
 * counter, and holds the database object that other threads reach only through CancelStatement.
 * FLock guards the three ID texts. FDBLock guards the database pointer and the registered pool
 * wait. The destructor, SetVLDatabase and TakeDatabase free or hand out the old object only after
 * releasing FDBLock. Helpers format local times, measure idle minutes and fetch the session from a
 * context.
 */
#include "service/vldbconn.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/error.h"

namespace velmora {

TVLLocalTime SplitLocalTime(TVLDateTime ATime) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(ATime.time_since_epoch()).count();
  // Floor division, so times before 1970 keep a millisecond in 0..999.
  auto secs = static_cast<std::time_t>(ms / 1000);
  auto milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  TVLLocalTime out;
  ::localtime_r(&secs, &out.Fields);
  out.Milli = milli;
  return out;
}

std::string FormatConnTime(TVLDateTime ATime) {
  const TVLLocalTime t = SplitLocalTime(ATime);
  const std::tm& tm = t.Fields;
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 prints as "01".
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.Milli);
}

TVLDBConn::TVLDBConn(const TVLContext& ACnxt) : TVLDBConn(ACnxt.PeerIP()) {}

// The initializers rely on declaration order: FConnID reads FConnTime, and FBaseIDLength reads
// FConnID, and each of these is declared after the field it uses.
TVLDBConn::TVLDBConn(std::string_view APeerIP)
    : FConnTime(std::chrono::system_clock::now()),
      FConnID(std::string(APeerIP) + "[" + FormatConnTime(FConnTime) + "]"),
      FBaseIDLength(FConnID.size()),
      FRequestTime(std::chrono::system_clock::now().time_since_epoch().count()) {}

TVLDBConn::~TVLDBConn() {
  // The object is moved out under the lock so that CancelStatement never sees it while it is
  // destroyed; it is freed when db leaves scope, after the lock is released.
  std::unique_ptr<TVLDatabase> db;
  {
    std::lock_guard lock(FDBLock);
    db = std::move(FVLDatabase);
  }
}

TVLPoolSignal* TVLDBConn::PoolSignal() noexcept {
  return FPoolSignal.Open() ? &FPoolSignal : nullptr;
}

void TVLDBConn::SetVLDatabase(TVLDBParam ADBParam) {
  FLoginSQL = ADBParam.LoginSQL;
  FVerSQL = ADBParam.VerSQL;
  // The backend is created before the lock is taken, so a slow creation does not hold up
  // CancelStatement; the budget is attached before other threads can see the object.
  std::unique_ptr<TVLDatabase> db = CreateVLDatabase(ADBParam);
  if (db) db->SetPacketBudget(&FPacketCharge);
  {
    std::lock_guard lock(FDBLock);
    std::swap(FVLDatabase, db);
  }
  FInitialized = true;
  // The replaced object (if any) closes its connection here, outside the lock.
}

void TVLDBConn::LendDatabase(std::unique_ptr<TVLDatabase> ADB) {
  if (ADB) ADB->SetPacketBudget(&FPacketCharge);
  std::lock_guard lock(FDBLock);
  FVLDatabase = std::move(ADB);
}

std::unique_ptr<TVLDatabase> TVLDBConn::TakeDatabase() {
  std::unique_ptr<TVLDatabase> db;
  {
    std::lock_guard lock(FDBLock);
    db = std::move(FVLDatabase);
  }
  // Detached so that the returned object no longer points at this session's FPacketCharge, which
  // dies with the session.
  if (db) db->SetPacketBudget(nullptr);
  return db;
}

void TVLDBConn::SetPoolWait(TVLConnPool* APool, TVLPoolWait* AWait) {
  // Both pointers change under one hold of the lock, so CancelStatement never sees one of them
  // updated without the other.
  std::lock_guard lock(FDBLock);
  FWaitPool = APool;
  FWait = AWait;
}

bool TVLDBConn::CancelStatement(const std::string& AReason) noexcept {
  std::lock_guard lock(FDBLock);
  // A held database object takes precedence; the pool wait is cancelled only when no connection
  // has been lent yet.
  if (FVLDatabase) return FVLDatabase->CancelStatement(AReason);
  if (!FWaitPool || !FWait) return false;
  try {
    // Lock order: FDBLock, then the pool's lock (the pool never takes a session's lock).
    return FWaitPool->CancelWait(*FWait, AReason);
  } catch (...) {
    // Nothing may escape because the method is noexcept.
    return false;  // the watch tries again
  }
}

std::string TVLDBConn::ConnID() const {
  std::lock_guard lock(FLock);
  return FConnID;
}

std::string TVLDBConn::GroupID() const {
  std::lock_guard lock(FLock);
  return FGroupID;
}

std::string TVLDBConn::UserID() const {
  std::lock_guard lock(FLock);
  return FUserID;
}

namespace {
std::atomic<std::uint64_t> GLastLogin{0};
}  // namespace

std::uint64_t TVLDBConn::LastLoginSeq() noexcept {
  return GLastLogin.load(std::memory_order_acquire);
}

std::string TVLDBConn::SetLogin(std::string_view AGroupID, std::string_view AUserID,
                                std::uint64_t ASeq) {
  std::lock_guard lock(FLock);
  if (ASeq == 0) {
    // Example: with GLastLogin at 7 this login gets 8.
    ASeq = GLastLogin.fetch_add(1, std::memory_order_acq_rel) + 1;
  } else {
    std::uint64_t last = GLastLogin.load(std::memory_order_acquire);
    // On failure compare_exchange_weak reloads last, so the loop only raises the counter. Example:
    // at 10 with ASeq 12, it becomes 12 and the next local login gets 13; with ASeq 5 it stays at
    // 10, while FLoginSeq still becomes 5.
    while (last < ASeq && !GLastLogin.compare_exchange_weak(last, ASeq, std::memory_order_acq_rel))
      ;
  }
  FLoginSeq.store(ASeq, std::memory_order_release);
  // A repeated login replaces the suffix of the one before: appended each time, the ID (and
  // every log line and client-list row that carries it) would grow with every K of a client.
  FConnID.resize(FBaseIDLength);
  FConnID += "_<";
  FConnID += AGroupID;
  FConnID += ">_";
  FConnID += AUserID;
  FGroupID = AGroupID;
  FUserID = AUserID;
  return FConnID;
}

std::int64_t IdleMinutes(TVLDateTime ANow, TVLDateTime ARequestTime,
                         std::chrono::milliseconds AMinute) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ANow - ARequestTime).count();
  // Example: a difference of -150000 ms with a 60000 ms minute gives 2. The max keeps a zero or
  // negative AMinute from dividing by zero.
  return (ms < 0 ? -ms : ms) / std::max<std::int64_t>(AMinute.count(), 1);
}

TVLDBConn& SessionOf(TVLContext& AContext) {
  // dynamic_cast gives null both for an empty slot and for data of another type.
  auto* session = dynamic_cast<TVLDBConn*>(AContext.Data());
  if (!session) throw TVLError("The connection has no session");
  return *session;
}

}  // namespace velmora
