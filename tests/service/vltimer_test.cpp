#include "service/vltimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitUntil(F AFn) {
  for (int i = 0; i < 2000; ++i) {
    if (AFn()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(VLTimer, TicksOnlyWhileEnabled) {
  TVLTimer timer;
  std::atomic<int> ticks{0};
  std::atomic<bool> onTimerThread{true};
  const auto self = std::this_thread::get_id();
  timer.OnTimer = [&] {
    if (std::this_thread::get_id() == self) onTimerThread = false;
    ++ticks;
  };
  timer.SetInterval(5ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, 0);  // disabled until enabled
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }));
  timer.SetEnabled(false);
  const int after = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, after);
  EXPECT_TRUE(onTimerThread);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks > after; }));
}

// Disabling from another thread returns only after a running tick has ended.
TEST(VLTimer, DisableWaitsForRunningTick) {
  TVLTimer timer;
  std::atomic<bool> inTick{false}, released{false}, disabled{false};
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] {
    inTick = true;
    while (!released) std::this_thread::sleep_for(1ms);
    inTick = false;
    ++ticks;
  };
  timer.SetInterval(1ms);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return inTick.load(); }));
  std::thread stopper([&] {
    timer.SetEnabled(false);
    disabled = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(disabled);  // still waiting for the tick
  released = true;
  stopper.join();
  EXPECT_FALSE(inTick);
  EXPECT_EQ(ticks, 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, 1);
}

// A tick may disable and re-enable its own timer; an exception out of a tick does not stop it.
TEST(VLTimer, TickControlsItsOwnTimer) {
  TVLTimer timer;
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] {
    timer.SetEnabled(false);
    ++ticks;
    timer.SetEnabled(true);
    if (ticks == 1) throw std::runtime_error("tick failed");
  };
  timer.SetInterval(1ms);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }));
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
}

// A disable from another thread that waits for a running tick wins over the tick enabling its
// own timer meanwhile.
TEST(VLTimer, DisableWinsOverTheRunningTicksEnable) {
  TVLTimer timer;
  std::atomic<bool> inTick{false}, released{false};
  std::atomic<int> ticks{0};
  timer.OnTimer = [&] {
    inTick = true;
    while (!released) std::this_thread::sleep_for(1ms);
    timer.SetEnabled(true);
    ++ticks;
  };
  timer.SetInterval(1ms);
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return inTick.load(); }));
  std::thread stopper([&] { timer.SetEnabled(false); });
  // The disable is in (and waits for the tick) once the timer reads as disabled.
  ASSERT_TRUE(WaitUntil([&] { return !timer.Enabled(); }));
  released = true;
  stopper.join();
  EXPECT_FALSE(timer.Enabled());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace velmora
