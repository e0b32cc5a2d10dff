/*
 * Calls OnTimer on a thread of its own, which the first enable starts and the destructor joins.
 * FLock guards all state. Each change bumps FGeneration and notifies FChanged, which ends the
 * thread's current interval wait so the count starts over from now. FInTick lets a disable from
 * another thread block until the running tick returns, and FDisabling makes the tick thread drop
 * its own re-enable meanwhile.
 */
#include "service/vltimer.h"

#include "common/program.h"
namespace velmora {

TVLTimer::~TVLTimer() {
  {
    std::lock_guard lock(FLock);
    FQuit = true;
    FEnabled = false;
    ++FGeneration;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TVLTimer::SetInterval(std::chrono::milliseconds AInterval) {
  {
    std::lock_guard lock(FLock);
    FInterval = AInterval;
    ++FGeneration;
  }
  FChanged.notify_all();
}

std::chrono::milliseconds TVLTimer::Interval() const {
  std::lock_guard lock(FLock);
  return FInterval;
}

bool TVLTimer::Enabled() const {
  std::lock_guard lock(FLock);
  return FEnabled;
}

void TVLTimer::SetEnabled(bool AEnabled) {
  std::unique_lock lock(FLock);
  const bool onTimerThread = std::this_thread::get_id() == FThreadId;
  // A tick that enables its own timer while another thread's disable waits for that tick does
  // not undo the disable.
  if (AEnabled && onTimerThread && FDisabling > 0) return;
  FEnabled = AEnabled;
  ++FGeneration;
  if (AEnabled && !FThread.joinable()) {
    FThread = std::thread([this] { Run(); });
    FThreadId = FThread.get_id();
  }
  FChanged.notify_all();
  if (!AEnabled && !onTimerThread) {
    ++FDisabling;
    // Only other threads wait here. On the timer thread FInTick is still set by the current tick,
    // so waiting there would never end.
    FChanged.wait(lock, [this] { return !FInTick; });
    --FDisabling;
  }
}

void TVLTimer::Run() {
  NameThisThread("vl-timer");
  std::unique_lock lock(FLock);
  while (!FQuit) {
    if (!FEnabled) {
      FChanged.wait(lock, [this] { return FEnabled || FQuit; });
      continue;
    }
    const unsigned long gen = FGeneration;
    const auto due = std::chrono::steady_clock::now() + FInterval;
    // Example: with 60000 ms, a SetInterval call 59 s into the wait ends it without a tick, and
    // the next tick comes a full new interval after that call.
    const bool changed = FChanged.wait_until(lock, due, [&] { return FGeneration != gen; });
    if (changed || !FEnabled || FQuit) continue;
    FInTick = true;
    lock.unlock();
    try {
      if (OnTimer) OnTimer();
    } catch (...) {
      // The tick's owner reports its own failures; the timer goes on.
    }
    lock.lock();
    FInTick = false;
    FChanged.notify_all();
  }
}

}  // namespace velmora
