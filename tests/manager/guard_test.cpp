// The single-instance guard between real processes: a velmora3-manager waiting at its login
// holds it; it goes with the process, also when the process is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "manager/mgrapp.h"
#include "qthelpers.h"

extern char** environ;

namespace velmora {
namespace {

using test::TTempDir;
using TResult = TVLInstanceGuard::TResult;

pid_t StartManager(const std::filesystem::path& AHome) {
  const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3-manager";
  const std::string home = AHome.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--home"),
                  const_cast<char*>(home.c_str()), nullptr};
  pid_t pid = -1;
  // The environment carries QT_QPA_PLATFORM=offscreen and this test's XDG_RUNTIME_DIR.
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// True once process APid holds the lock file open (it keeps it only when it got the lock). Looks
// without locking, so as not to make the starting manager a second copy.
bool HoldsLock(pid_t APid) {
  const auto lock = TVLInstanceGuard::LockFile();
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(APid) + "/fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec) == lock) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Polls Acquire (a fresh guard each time) until it gives AWant, for at most ten seconds.
bool Becomes(TResult AWant) {
  for (int i = 0; i < 500; ++i) {
    TVLInstanceGuard g;
    if (g.Acquire() == AWant) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(InstanceGuard, HeldByARunningManagerAndGoneWithIt) {
  EXPECT_EQ(TVLInstanceGuard::LockFile().filename(), "FM_VelmoraManager");
  TTempDir home;
  for (int sig : {SIGTERM, SIGKILL}) {
    const pid_t first = StartManager(home.Path());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(HoldsLock(first)) << "signal " << sig;
    // While the first copy waits at its login, every further start is a second copy.
    TVLInstanceGuard second;
    EXPECT_EQ(second.Acquire(), TResult::AlreadyRunning);
    EXPECT_EQ(::kill(first, 0), 0);  // the first copy is untouched
    ::kill(first, sig);
    int status = 0;
    ::waitpid(first, &status, 0);
    // After the first copy has ended, a new start succeeds.
    EXPECT_TRUE(Becomes(TResult::Acquired)) << "signal " << sig;
  }
}

TEST(InstanceGuard, OneOfTwoInOneProcess) {
  TVLInstanceGuard a, b;
  EXPECT_EQ(a.Acquire(), TResult::Acquired);
  EXPECT_EQ(b.Acquire(), TResult::AlreadyRunning);
}

}  // namespace
}  // namespace velmora
