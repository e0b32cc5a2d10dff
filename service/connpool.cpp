#include "service/connpool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/program.h"

namespace velmora {

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::int64_t kMs = 1000000;  // nanoseconds
// Upper bounds of the wait-time histogram: 50 us to 30 s.
constexpr std::int64_t kWaitBounds[] = {
    kMs / 20,  kMs / 10,   kMs / 4,    kMs / 2,    kMs,         kMs * 5 / 2,
    kMs * 5,   kMs * 10,   kMs * 25,   kMs * 50,   kMs * 100,   kMs * 250,
    kMs * 500, kMs * 1000, kMs * 2500, kMs * 5000, kMs * 10000, kMs * 30000};

std::string PoolLabels(const TVLDBParam& AParam, std::string_view AConnID) {
  return fmt::format("conn_id=\"{}\",database=\"{}\"", EscapeLabelValue(AConnID),
                     EscapeLabelValue(AParam.Database));
}

// Closes the connections of AList (outside any lock: a close may wait for the server).
template <typename T>
void CloseAll(T& AList) {
  for (auto& c : AList) c.DB.reset();
  AList.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVLConnPool

TVLConnPool::TVLConnPool(std::int32_t AConnIndex, TVLDBParam AParam,
                         const TVLPoolSettings& ASettings, TVLMetrics* AMetrics)
    : FConnIndex(AConnIndex),
      FParam(std::move(AParam)),
      FSettings(ASettings),
      FMetrics(AMetrics),
      FSize(std::max<std::int32_t>(FParam.PoolSize, 1)),
      FLabels(PoolLabels(FParam, FParam.ConnectionID)),
      FWaitTime(kWaitBounds, 1e9) {}

TVLConnPool::~TVLConnPool() {
  Close();
}

void TVLConnPool::PublishLocked() {
  FIdleCount.store(static_cast<std::int64_t>(FIdle.size()), std::memory_order_relaxed);
  FInUse.store(FOpen - static_cast<std::int64_t>(FIdle.size()), std::memory_order_relaxed);
  FWaitingCount.store(static_cast<std::int64_t>(FWaiters.size()), std::memory_order_relaxed);
}

TVLPooledConn TVLConnPool::PopIdleLocked() {
  TIdle& last = FIdle.back();
  TVLPooledConn conn{std::move(last.DB), last.Generation, last.Since};
  FIdle.pop_back();
  return conn;
}

bool TVLConnPool::Lendable(TVLPooledConn& AConn) {
  // A server restart takes far longer than this: a connection given back within it is checked
  // by the failure of its next command like any other (Return with AFailed).
  constexpr auto kFresh = std::chrono::milliseconds(5);
  return TClock::now() - AConn.IdleSince < kFresh || AConn.DB->Usable();
}

void TVLConnPool::GrantLocked() {
  while (!FWaiters.empty()) {
    TVLPoolWaiter* w = FWaiters.front();
    if (!FIdle.empty()) {
      w->Conn = PopIdleLocked();
    } else if (FOpen < FSize) {
      ++FOpen;  // the waiter connects in this place
    } else {
      break;
    }
    w->Granted = true;
    FWaiters.pop_front();
    if (!w->Handoff || !w->Handoff(w->HandoffArg)) WakeLocked(*w);
  }
  PublishLocked();
}

void TVLConnPool::TimedOut() {
  FTimeouts.fetch_add(1, std::memory_order_relaxed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(FSettings.Wait).count();
  throw TVLError("No pooled database connection of \"" + FParam.ConnectionID +
                     "\" became free within " + std::to_string(seconds) + " second(s): all " +
                     std::to_string(FSize) +
                     " are busy (PoolSize). The command did not run; try again later.",
                 kPoolTimeoutErrorNo);
}

TVLPooledConn TVLConnPool::Borrow(TVLPoolWait* AWait) {
  const auto start = TClock::now();
  const auto deadline = start + FSettings.Wait;
  const auto observe = [&] { FWaitTime.Observe((TClock::now() - start).count()); };
  return Lend(Take(deadline, observe, AWait), start, deadline, AWait);
}

TVLPooledConn TVLConnPool::Lend(TVLPooledConn AConn, TClock::time_point AStart,
                                TClock::time_point ADeadline, TVLPoolWait* AWait) {
  const auto observe = [&] { FWaitTime.Observe((TClock::now() - AStart).count()); };
  for (;;) {
    if (!AConn.DB) return Connect(ADeadline, observe);  // a free place
    // An idle connection the server closed meanwhile (a restart) is not lent: it is closed
    // with the others of its time, and the next one is taken.
    if (Lendable(AConn)) return AConn;
    Discard(std::move(AConn));
    AConn = Take(ADeadline, observe, AWait);
  }
}

bool TVLConnPool::TryBorrow(TVLPooledConn& AOut) {
  TVLPooledConn conn;
  {
    std::lock_guard lock(FLock);
    if (FClosed || !FWaiters.empty() || FIdle.empty()) return false;
    conn = PopIdleLocked();
    PublishLocked();
  }
  FWaitTime.Observe(0);
  // Usable only reads what the server sent meanwhile, without waiting.
  if (!Lendable(conn)) {
    Discard(std::move(conn));
    return false;
  }
  AOut = std::move(conn);
  return true;
}

void TVLConnPool::Abandon(TVLPooledConn AConn) {
  {
    std::lock_guard lock(FLock);
    --FOpen;
    FDiscarded.fetch_add(1, std::memory_order_relaxed);
    GrantLocked();
  }
  AConn.DB.reset();
}

void TVLPoolLease::Return(std::unique_ptr<TVLDatabase> ADB, bool ACommit, bool AFailed) {
  TVLPoolLease lease = std::move(*this);
  lease.Pool->Return(TVLPooledConn{std::move(ADB), lease.Generation}, ACommit, AFailed);
}

void TVLPoolLease::Abandon(std::unique_ptr<TVLDatabase> ADB) {
  TVLPoolLease lease = std::move(*this);
  lease.Pool->Abandon(TVLPooledConn{std::move(ADB), lease.Generation});
}

TVLPooledConn TVLConnPool::Take(TClock::time_point ADeadline, const std::function<void()>& AObserve,
                                TVLPoolWait* AWait) {
  std::unique_lock lock(FLock);
  if (FClosed) throw TVLError("The service is stopping: no database connection is lent", -1);
  if (FWaiters.empty()) {
    if (!FIdle.empty()) {
      // The most recently used: the oldest ones are left to age out.
      TVLPooledConn conn = PopIdleLocked();
      PublishLocked();
      lock.unlock();
      AObserve();
      return conn;
    }
    if (FOpen < FSize) {
      ++FOpen;
      PublishLocked();
      return {};
    }
  }
  if (AWait && AWait->Cancelled) {
    // Cancelled before it was queued: nothing was taken, so nothing is given on.
    FWaitsCancelled.fetch_add(1, std::memory_order_relaxed);
    const std::string reason = AWait->Reason;
    lock.unlock();
    AObserve();
    throw EVLPoolWaitCancelled(reason);
  }
  if (FSettings.Wait.count() <= 0) {
    lock.unlock();
    AObserve();
    TimedOut();
  }
  TVLPoolWaiter me;
  me.Deadline = ADeadline;
  FWaiters.push_back(&me);
  me.Pos = std::prev(FWaiters.end());
  if (AWait) AWait->Queued = &me;
  PublishLocked();
  return WaitLocked(lock, me, AObserve, AWait);
}

TVLPooledConn TVLConnPool::WaitLocked(std::unique_lock<std::mutex>& ALock, TVLPoolWaiter& AMe,
                                      const std::function<void()>& AObserve, TVLPoolWait* AWait) {
  AMe.Wake.wait_until(ALock, AMe.Deadline,
                      [&] { return AMe.Granted || FClosed || (AWait && AWait->Cancelled); });
  if (AWait) AWait->Queued = nullptr;
  if (!AMe.Granted) {
    FWaiters.erase(AMe.Pos);
    // The head may have left: what is free now goes to the next in line.
    GrantLocked();
    const bool closed = FClosed;
    const bool cancelled = !closed && AWait && AWait->Cancelled;
    std::string reason;
    if (cancelled) {
      // Cancelled before a grant: nothing was taken, so nothing is given on.
      FWaitsCancelled.fetch_add(1, std::memory_order_relaxed);
      reason = AWait->Reason;
    }
    ALock.unlock();
    AObserve();
    if (cancelled) throw EVLPoolWaitCancelled(reason);
    if (closed) throw TVLError("The service is stopping: no database connection is lent", -1);
    TimedOut();
  }
  if (AMe.Conn.DB) {
    ALock.unlock();
    AObserve();
  }
  return std::move(AMe.Conn);  // a connection, or a free place (FOpen counts it)
}

TVLPoolSignal::~TVLPoolSignal() {
  if (Fd >= 0) ::close(Fd);
}

bool TVLPoolSignal::Open() noexcept {
  if (Fd < 0) Fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return Fd >= 0;
}

namespace {

// Takes what an eventfd counted, so that it reads as quiet again.
void Drain(TVLPoolSignal& ASignal) {
  ASignal.Written.store(false, std::memory_order_relaxed);
  eventfd_t v;
  [[maybe_unused]] const int r = ::eventfd_read(ASignal.Fd, &v);
}

void Notify(TVLPoolSignal& ASignal) {
  ASignal.Written.store(true, std::memory_order_relaxed);
  ::eventfd_write(ASignal.Fd, 1);
}

}  // namespace

void TVLConnPool::WakeLocked(TVLPoolWaiter& AWaiter) {
  AWaiter.Wake.notify_one();
  if (AWaiter.Signal) Notify(*AWaiter.Signal);
}

bool TVLConnPool::Enqueue(TVLPoolWait& AWait, TVLPoolSignal& ASignal,
                          bool (*AHandoff)(void*) noexcept, void* AArg) {
  std::lock_guard lock(FLock);
  if (FClosed || AWait.Cancelled || FSettings.Wait.count() <= 0 || AWait.Enqueued) return false;
  if (FWaiters.empty() && (!FIdle.empty() || FOpen < FSize)) return false;
  // News of an earlier wait that went unread. A write by another pool that raced with its read
  // may leave a count behind with Written false: the wait then sees one event without news,
  // which Collect reads away.
  if (ASignal.Written.load(std::memory_order_relaxed)) Drain(ASignal);
  auto me = std::make_unique<TVLPoolWaiter>();
  me->Signal = &ASignal;
  me->Handoff = AHandoff;
  me->HandoffArg = AArg;
  me->Start = TClock::now();
  me->Deadline = me->Start + FSettings.Wait;
  FWaiters.push_back(me.get());
  me->Pos = std::prev(FWaiters.end());
  AWait.Queued = me.get();
  AWait.Enqueued = std::move(me);
  PublishLocked();
  return true;
}

TClock::time_point TVLConnPool::ExpireWaits(TClock::time_point ANow) {
  auto next = TClock::time_point::max();
  std::lock_guard lock(FLock);
  for (TVLPoolWaiter* w : FWaiters) {
    if (!w->Signal || w->Expired) continue;
    if (w->Deadline <= ANow) {
      w->Expired = true;
      Notify(*w->Signal);
    } else {
      next = std::min(next, w->Deadline);
    }
  }
  return next;
}

TVLPoolCollect TVLConnPool::Collect(TVLPoolWait& AWait, TVLPooledConn& AOut) {
  TVLPoolWaiter* me = AWait.Enqueued.get();
  if (!me) return TVLPoolCollect::Worker;
  TVLPooledConn conn;
  {
    std::lock_guard lock(FLock);
    if (!me->Granted) {
      if (AWait.Cancelled || FClosed || TClock::now() >= me->Deadline)
        return TVLPoolCollect::Worker;
      // No news (a signal left from before): read, so that the next one is seen.
      Drain(*me->Signal);
      return TVLPoolCollect::Waiting;
    }
    if (!me->Conn.DB) return TVLPoolCollect::Worker;  // a free place: connecting blocks
    conn = std::move(me->Conn);
    AWait.Queued = nullptr;
  }
  FWaitTime.Observe((TClock::now() - me->Start).count());
  AWait.Enqueued.reset();
  // Usable only reads what the server sent meanwhile, without waiting. A dead one goes with the
  // others of its time, and Finish borrows anew.
  if (!Lendable(conn)) {
    Discard(std::move(conn));
    return TVLPoolCollect::Worker;
  }
  AOut = std::move(conn);
  return TVLPoolCollect::Lent;
}

TVLPooledConn TVLConnPool::Finish(TVLPoolWait& AWait) {
  TVLPoolWaiter* me = AWait.Enqueued.get();
  if (!me) return Borrow(&AWait);
  const auto start = me->Start;
  const auto deadline = me->Deadline;
  const auto observe = [&] { FWaitTime.Observe((TClock::now() - start).count()); };
  TVLPooledConn conn;
  try {
    std::unique_lock lock(FLock);
    if (me->Granted) {
      AWait.Queued = nullptr;
      conn = std::move(me->Conn);
      if (conn.DB) {
        lock.unlock();
        observe();
      }
    } else {
      conn = WaitLocked(lock, *me, observe, &AWait);
    }
  } catch (...) {
    AWait.Enqueued.reset();  // out of the queue already
    throw;
  }
  AWait.Enqueued.reset();
  return Lend(std::move(conn), start, deadline, &AWait);
}

void TVLConnPool::Dequeue(TVLPoolWait& AWait) {
  if (!AWait.Enqueued) return;
  std::unique_ptr<TVLPoolWaiter> me = std::move(AWait.Enqueued);
  TVLPooledConn closing;
  {
    std::lock_guard lock(FLock);
    AWait.Queued = nullptr;
    if (!me->Granted) {
      FWaiters.erase(me->Pos);
    } else if (me->Conn.DB && !FClosed) {
      // Granted and never used: idle again, and first for the next in line.
      FIdle.push_back({std::move(me->Conn.DB), me->Conn.Generation, TClock::now()});
    } else {
      --FOpen;  // a place, or a connection after the stop
      closing = std::move(me->Conn);
    }
    GrantLocked();
  }
  closing.DB.reset();
}

bool TVLConnPool::CancelWait(TVLPoolWait& AWait, const std::string& AReason) {
  std::lock_guard lock(FLock);
  if (AWait.Cancelled) return true;
  // Granted already (the waiter has not woken yet): the command goes on, and a later cancel
  // reaches its statement.
  TVLPoolWaiter* waiter = AWait.Queued;
  if (!waiter || waiter->Granted) return false;
  AWait.Cancelled = true;
  AWait.Reason = AReason;
  WakeLocked(*waiter);
  return true;
}

void TVLConnPool::Discard(TVLPooledConn AConn) {
  std::deque<TIdle> stale;
  {
    std::lock_guard lock(FLock);
    DiscardLocked(AConn.Generation, stale);
    --FOpen;
    FDiscarded.fetch_add(1, std::memory_order_relaxed);
    GrantLocked();
  }
  AConn.DB.reset();
  CloseAll(stale);
}

void TVLConnPool::DiscardLocked(std::uint64_t AGeneration, std::deque<TIdle>& AStale) {
  // Connections opened before this one was found lost are closed when they come back or idle;
  // a connection opened later is of the new generation.
  if (AGeneration == FGeneration) ++FGeneration;
  for (auto it = FIdle.begin(); it != FIdle.end();) {
    if (it->Generation < FGeneration) {
      AStale.push_back(std::move(*it));
      it = FIdle.erase(it);
    } else {
      ++it;
    }
  }
  FOpen -= static_cast<std::int32_t>(AStale.size());
  FDiscarded.fetch_add(AStale.size(), std::memory_order_relaxed);
}

TVLPooledConn TVLConnPool::Connect(TClock::time_point ADeadline,
                                   const std::function<void()>& AObserve) {
  // A free place is ours (FOpen counts it). While the retry delay after a failed connect runs,
  // the server is not asked again: the borrower waits for the delay's end if its own wait
  // lasts that long, else it gives the place on and gets the last connect error.
  std::uint64_t generation;
  {
    std::unique_lock lock(FLock);
    while (FConnectFailuresInRow > 0 && TClock::now() < FRetryAt && !FClosed) {
      if (FRetryAt > ADeadline) {
        --FOpen;
        const std::string text = FLastConnectError;
        const std::int32_t number = FLastConnectErrorNo;
        GrantLocked();
        lock.unlock();
        AObserve();
        throw TVLError(text, number);
      }
      FRetryWake.wait_until(lock, FRetryAt);
    }
    if (FClosed) {
      --FOpen;
      GrantLocked();
      throw TVLError("The service is stopping: no database connection is lent", -1);
    }
    generation = FGeneration;
  }
  AObserve();
  try {
    std::unique_ptr<TVLDatabase> db = CreateVLDatabase(FParam);
    db->Connect();
    FConnects.fetch_add(1, std::memory_order_relaxed);
    if (FMetrics) FMetrics->CountConnect(FConnIndex, true);
    std::lock_guard lock(FLock);
    FConnectFailuresInRow = 0;
    return {std::move(db), generation};
  } catch (const std::exception& e) {
    FConnectFailures.fetch_add(1, std::memory_order_relaxed);
    if (FMetrics) FMetrics->CountConnect(FConnIndex, false);
    std::lock_guard lock(FLock);
    --FOpen;
    ++FConnectFailuresInRow;
    auto delay = FSettings.RetryMin;
    for (std::int32_t i = 1; i < FConnectFailuresInRow && delay < FSettings.RetryMax; ++i)
      delay *= 2;
    FRetryAt = TClock::now() + std::min(delay, FSettings.RetryMax);
    FLastConnectError = e.what();
    FLastConnectErrorNo = ErrorNoOf(e);
    GrantLocked();
    throw;
  }
}

void TVLConnPool::Return(TVLPooledConn AConn, bool ACommit, bool AFailed) {
  if (!AConn.DB) return;
  if (!FSteps.load(std::memory_order_relaxed) && AConn.DB->CanFetchAsync())
    FSteps.store(true, std::memory_order_relaxed);
  std::exception_ptr commitError;
  bool keep = true;
  try {
    AConn.DB->EndTransaction(ACommit);
  } catch (...) {
    if (ACommit) commitError = std::current_exception();
    try {
      AConn.DB->EndTransaction(false);
    } catch (...) {
      keep = false;
    }
  }
  bool lost = false;
  if (keep && (AFailed || commitError)) lost = !AConn.DB->Ping();
  if (keep && !AConn.DB->GetConnected()) lost = true;
  if (lost) keep = false;

  std::deque<TIdle> stale;
  {
    std::lock_guard lock(FLock);
    if (lost) DiscardLocked(AConn.Generation, stale);
    if (keep && !FClosed) {
      FIdle.push_back({std::move(AConn.DB), AConn.Generation, TClock::now()});
    } else {
      --FOpen;
      FDiscarded.fetch_add(1, std::memory_order_relaxed);
    }
    GrantLocked();
  }
  AConn.DB.reset();
  CloseAll(stale);
  if (commitError) std::rethrow_exception(commitError);
}

void TVLConnPool::CloseIdle(TClock::time_point ANow) {
  if (FSettings.Idle.count() <= 0) return;
  std::deque<TIdle> old;
  {
    std::lock_guard lock(FLock);
    while (!FIdle.empty() && ANow - FIdle.front().Since >= FSettings.Idle) {
      old.push_back(std::move(FIdle.front()));
      FIdle.pop_front();
      --FOpen;
    }
    if (old.empty()) return;
    GrantLocked();
  }
  CloseAll(old);
}

void TVLConnPool::Close() {
  std::deque<TIdle> idle;
  {
    std::lock_guard lock(FLock);
    FClosed = true;
    idle.swap(FIdle);
    FOpen -= static_cast<std::int32_t>(idle.size());
    for (TVLPoolWaiter* w : FWaiters) WakeLocked(*w);
    FRetryWake.notify_all();
    PublishLocked();
  }
  CloseAll(idle);
}

// ---------------------------------------------------------------------------------------------
// TVLPools

TVLPools::~TVLPools() {
  Stop();
}

void TVLPools::Start() {
  std::lock_guard lock(FLock);
  if (FThread.joinable()) return;
  FQuit = false;
  FThread = std::thread([this] { Run(); });
}

void TVLPools::Stop() {
  {
    std::lock_guard lock(FLock);
    FQuit = true;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
  std::map<std::pair<std::int32_t, std::string>, std::shared_ptr<TVLConnPool>> pools;
  {
    std::lock_guard lock(FLock);
    pools.swap(FPools);
  }
  for (auto& [key, pool] : pools) pool->Close();
}

std::shared_ptr<TVLConnPool> TVLPools::PoolFor(std::int32_t AConnIndex, const TVLDBParam& AParam) {
  std::lock_guard lock(FLock);
  auto& slot = FPools[{AConnIndex, AParam.Database}];
  if (!slot) slot = std::make_shared<TVLConnPool>(AConnIndex, AParam, Settings, Metrics);
  return slot;
}

void TVLPools::Run() {
  NameThisThread("vl-pools");
  // Idle connections are looked at once a second, or more often for a short PoolIdle or
  // PoolWait; the waits of requests that wait without a thread end here at their deadline (the
  // look after one is queued comes within PoolWait, and then sleeps until its deadline).
  const auto step = std::clamp<std::chrono::milliseconds>(
      Settings.Wait.count() > 0 ? std::min(Settings.Idle / 4, Settings.Wait) : Settings.Idle / 4,
      std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  auto next = TClock::now() + step;
  std::unique_lock lock(FLock);
  while (!FQuit) {
    FChanged.wait_until(lock, next, [this] { return FQuit; });
    if (FQuit) break;
    std::vector<std::shared_ptr<TVLConnPool>> pools;
    for (auto& [key, pool] : FPools) pools.push_back(pool);
    lock.unlock();
    const auto now = TClock::now();
    next = now + step;
    for (auto& pool : pools) {
      pool->CloseIdle(now);
      next = std::min(next, pool->ExpireWaits(now));
    }
    pools.clear();
    lock.lock();
  }
}

void TVLPools::Render(std::string& AOut) const {
  std::vector<std::shared_ptr<TVLConnPool>> pools;
  {
    std::lock_guard lock(FLock);
    for (const auto& [key, pool] : FPools) pools.push_back(pool);
  }
  auto out = std::back_inserter(AOut);
  auto series = [&](std::string_view AName, std::string_view AType, std::string_view AHelp,
                    auto AValue) {
    fmt::format_to(out, "# HELP {} {}\n# TYPE {} {}\n", AName, AHelp, AName, AType);
    for (const auto& p : pools)
      fmt::format_to(out, "{}{{{}}} {}\n", AName, p->Labels(), AValue(*p));
  };
  series("velmora3_pool_size", "gauge",
         "Database connections a pool may hold (PoolSize), by connection ID and database.",
         [](const TVLConnPool& p) { return static_cast<std::int64_t>(p.Size()); });
  series("velmora3_pool_in_use", "gauge", "Pooled database connections lent to a command now.",
         [](const TVLConnPool& p) { return std::max<std::int64_t>(p.InUse(), 0); });
  series("velmora3_pool_idle", "gauge", "Pooled database connections open and unused now.",
         [](const TVLConnPool& p) { return std::max<std::int64_t>(p.Idle(), 0); });
  series("velmora3_pool_waiting", "gauge", "Commands waiting for a pooled connection now.",
         [](const TVLConnPool& p) { return std::max<std::int64_t>(p.Waiting(), 0); });
  series("velmora3_pool_connects_total", "counter", "Database connects a pool made.",
         [](const TVLConnPool& p) { return p.Connects(); });
  series("velmora3_pool_connect_failures_total", "counter",
         "Database connects of a pool that failed.",
         [](const TVLConnPool& p) { return p.ConnectFailures(); });
  series("velmora3_pool_timeouts_total", "counter",
         "Commands answered with E because no pooled connection became free within PoolWait.",
         [](const TVLConnPool& p) { return p.Timeouts(); });
  series("velmora3_pool_discarded_total", "counter",
         "Pooled connections closed because they were lost or could not end their transaction.",
         [](const TVLConnPool& p) { return p.Discarded(); });
  series("velmora3_pool_waits_cancelled_total", "counter",
         "Commands that left the wait for a pooled connection because their client was gone.",
         [](const TVLConnPool& p) { return p.WaitsCancelled(); });
  fmt::format_to(out,
                 "# HELP velmora3_pool_wait_seconds Time a command waited for a pooled "
                 "connection.\n# TYPE velmora3_pool_wait_seconds histogram\n");
  for (const auto& p : pools) p->WaitTime().Render(AOut, "velmora3_pool_wait_seconds", p->Labels());
}

}  // namespace velmora
