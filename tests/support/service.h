// Test support: the real velmora3 process with a readiness socket standing in for systemd, its
// settings file and its logs, and velmora3 run once with arguments.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/net.h"

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

// Every log file of a home, concatenated in name (= date) order.
inline std::string ReadLogs(const fs::path& AHome) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(AHome / "Log", ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadAll(f);
  return all;
}

inline int Count(const std::string& AHay, const std::string& ANeedle) {
  int n = 0;
  for (auto p = AHay.find(ANeedle); p != std::string::npos; p = AHay.find(ANeedle, p + 1)) ++n;
  return n;
}

// The real velmora3 process. A datagram socket stands in for systemd's notification socket, so
// the test waits for the program's own READY=1 instead of guessing.
class TServiceProcess {
 public:
  explicit TServiceProcess(const fs::path& AHome, std::vector<std::string> AExtraArgs = {})
      : FHome(AHome) {
    // Kept outside the home folder, which a test may leave missing on purpose.
    FNotifyPath = FScratch.Path() / "notify";
    FNotify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", FNotifyPath.c_str());
    if (::bind(FNotify, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot bind the notify socket " + FNotifyPath.string());

    const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3";
    std::vector<std::string> args{exe, "--home", AHome.string()};
    args.insert(args.end(), AExtraArgs.begin(), AExtraArgs.end());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(*e);
    env.push_back("NOTIFY_SOCKET=" + FNotifyPath.string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    FStderrPath = FScratch.Path() / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, FStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&FPid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }

  ~TServiceProcess() {
    if (FPid > 0 && !FExit) {
      ::kill(FPid, SIGKILL);
      int st;
      ::waitpid(FPid, &st, 0);
    }
    ::close(FNotify);
    ::unlink(FNotifyPath.c_str());
  }

  // Waits for READY=1 (true) or the end of the process (false).
  bool WaitReady(int ATimeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (ReadNotify(50).find("READY=1") != std::string::npos) return true;
      if (Exited()) return false;
    }
    return false;
  }

  // Collects notification messages arriving within AWaitMs.
  std::string ReadNotify(int AWaitMs) {
    pollfd p{FNotify, POLLIN, 0};
    if (::poll(&p, 1, AWaitMs) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(FNotify, buf, sizeof buf, 0);
      if (n > 0) FMessages.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return FMessages;
  }
  const std::string& Messages() const { return FMessages; }

  bool Exited() {
    if (FExit) return true;
    int st;
    if (::waitpid(FPid, &st, WNOHANG) == FPid) {
      FExit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  // Waits for the end of the process; its exit code (128 + signal when killed by one).
  int Wait(int ATimeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!Exited()) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(FPid, SIGKILL);
        int st;
        ::waitpid(FPid, &st, 0);
        FExit = -1;
        break;
      }
      ReadNotify(20);
    }
    ReadNotify(0);
    return *FExit;
  }

  int Stop(int ASignal = SIGTERM) {
    ::kill(FPid, ASignal);
    return Wait();
  }

  std::string Stderr() const { return ReadAll(FStderrPath); }
  pid_t Pid() const { return FPid; }

 private:
  fs::path FHome;
  TTempDir FScratch;
  fs::path FNotifyPath;
  fs::path FStderrPath;
  int FNotify = -1;
  pid_t FPid = -1;
  std::optional<int> FExit;
  std::string FMessages;
};

// Polls ACondition every 50 ms until it holds or ATimeout has passed; its last answer.
template <typename F>
bool WaitFor(F ACondition, std::chrono::milliseconds ATimeout) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ACondition();
}
template <typename F>
bool WaitFor(F ACondition, int AMilliseconds) {
  return WaitFor(std::move(ACondition), std::chrono::milliseconds(AMilliseconds));
}

// Appends AOption to the environment variable AName (options separated by ':') unless it is
// there already; for the sanitizer options that the service processes a test starts inherit.
inline void AddEnvOption(const char* AName, const std::string& AOption) {
  const char* had = std::getenv(AName);
  if (had && std::string(had).find(AOption) != std::string::npos) return;
  ::setenv(AName, ((had && *had ? std::string(had) + ":" : "") + AOption).c_str(), 1);
}

// Under the sanitizer builds a service reports what the client libraries do inside themselves;
// the project's suppressions of those reports are added to the options the service processes
// this test program starts inherit.
inline void SanitizerOptions() {
  auto add = [](const char* AName, const std::string& AOption) {
    const char* had = std::getenv(AName);
    if (had && std::string(had).find(AOption) != std::string::npos) return;
    ::setenv(AName, ((had && *had ? std::string(had) + ":" : "") + AOption).c_str(), 1);
  };
  add("LSAN_OPTIONS", "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                          "/tests/service/lsan-third-party.supp:print_suppressions=0");
  add("TSAN_OPTIONS",
      "suppressions=" + std::string(VELMORA_SOURCE_DIR) + "/tests/service/tsan-third-party.supp");
}

// True when a sanitizer build's service reported an error on its standard error.
inline bool SanitizerReport(const std::string& AStderr) {
  return AStderr.find("Sanitizer") != std::string::npos ||
         AStderr.find("runtime error:") != std::string::npos;
}

// Writes a settings file holding section Setup with the given lines.
inline void WriteSettings(const fs::path& AHome, const std::vector<std::string>& ALines) {
  std::string s = "[Setup]\n";
  for (const auto& l : ALines) s += l + "\n";
  WriteAll(AHome / "Velmora3.ini", s);
  // As the service's own files are: a settings file others can read is logged at the start.
  fs::permissions(AHome / "Velmora3.ini", fs::perms::others_all, fs::perm_options::remove);
}

}  // namespace velmora::test

namespace velmora::test {

struct TRunResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs velmora3 with AArgs and the extra environment entries AEnv ("NAME=value"), waits for it.
inline TRunResult RunVelmora3(const std::vector<std::string>& AArgs,
                              const std::vector<std::string>& AEnv, const fs::path& AScratch) {
  const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3";
  std::vector<std::string> args{exe};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), AEnv.begin(), AEnv.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const fs::path out = AScratch / ".run-out", err = AScratch / ".run-err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  TRunResult r;
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

}  // namespace velmora::test
