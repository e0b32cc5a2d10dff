#include "common/program.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace velmora {
namespace {

// The calling thread's scheduler slice in nanoseconds as the kernel reports it, -1 where it
// does not (a kernel without per-task slices or without scheduler statistics).
long long ThreadSlice() {
  std::ifstream in("/proc/thread-self/sched");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
  }
  return -1;
}

// Whether the running kernel takes a slice per task (sched_setattr's runtime for the normal
// policy, Linux 6.12 and later).
bool KernelTakesSlices() {
  utsname u{};
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

// A thread of the normal policy gets the short slice it asks for; a batch thread (which an
// administrator may have chosen for the service) is left as it is.
TEST(Program, ShortSliceOnlyForThreadsOfTheNormalPolicy) {
  long long before = -1, normal = -1, batchBefore = -1, batchAfter = -1;
  std::thread([&] {
    before = ThreadSlice();
    RequestShortSlice(std::chrono::microseconds(150));
    normal = ThreadSlice();
  }).join();
  std::thread([&] {
    sched_param p{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &p), 0);
    batchBefore = ThreadSlice();
    RequestShortSlice(std::chrono::microseconds(150));
    batchAfter = ThreadSlice();
  }).join();
  if (!KernelTakesSlices() || before < 0) GTEST_SKIP() << "this kernel has no per-task slices";
  EXPECT_EQ(normal, 150000);
  EXPECT_EQ(batchAfter, batchBefore);
}

}  // namespace
}  // namespace velmora
