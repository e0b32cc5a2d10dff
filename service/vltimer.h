// A timer with its own thread: calls OnTimer every Interval while enabled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// Threads: OnTimer runs on the timer's own thread, one tick at a time. SetEnabled may be called
// from any thread, including from inside OnTimer. Disabling from another thread waits until a tick
// that is running has returned, so after SetEnabled(false) returns no tick runs until the timer is
// enabled again (an enable by that tick itself meanwhile is dropped). The next tick comes Interval
// after the timer was (re-)enabled or after the previous tick returned.
class TVLTimer {
 public:
  TVLTimer() = default;
  ~TVLTimer();  // disables and ends the thread
  TVLTimer(const TVLTimer&) = delete;
  TVLTimer& operator=(const TVLTimer&) = delete;

  std::function<void()> OnTimer;  // set before the first enable

  void SetInterval(std::chrono::milliseconds AInterval);
  std::chrono::milliseconds Interval() const;
  void SetEnabled(bool AEnabled);
  bool Enabled() const;

 private:
  void Run();

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::chrono::milliseconds FInterval{60000};
  bool FEnabled = false;
  bool FInTick = false;
  int FDisabling = 0;  // disables from other threads waiting for the running tick
  bool FQuit = false;
  unsigned long FGeneration = 0;  // bumped by every change; restarts the wait
  std::thread::id FThreadId;
  std::thread FThread;
};

}  // namespace velmora
