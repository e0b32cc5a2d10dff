// Load program: resident memory of the real velmora3 process per idle connection.
//
//   bench_idleconn [connections=10000]
//
// Starts build/bin/velmora3 in a temporary home (MaxConn=0), opens the connections, reads the
// greeting on each (the service has then accepted it and made its session), and prints the
// growth of its resident set and its thread count (not one thread per connection).
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/procstatus.h"

// Passed to posix_spawn so velmora3 inherits this program's environment.
extern char** environ;

namespace {

using velmora::test::Connect;
using velmora::test::FreePort;
using velmora::test::ProcStatusField;

// The 13-byte greeting within 30 s.
bool Greeted(int AFd) {
  // Reads exactly 13 bytes across short recv calls. Each wait gets its own 30000 ms poll, so a
  // slow trickle can take longer than 30 s in all. It returns false on a timeout, an error or a
  // closed peer.
  unsigned char buf[13];
  std::size_t have = 0;
  while (have < sizeof buf) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    const ssize_t n = ::recv(AFd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, and then no connections are opened.
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each connection holds one descriptor, so the soft limit is raised to the hard limit.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  const int port = FreePort();
  std::ofstream(home / "Velmora3.ini") << "[Setup]\nMaxConn=0\nPort=" << port << "\n";

  std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3";
  std::string homeArg = home.string();
  std::string opt = "--home";
  char* args[] = {exe.data(), opt.data(), homeArg.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, environ) != 0) {
    std::perror("posix_spawn");
    return 2;
  }
  int probe = -1;
  // Retries up to 500 times at 10 ms intervals, about 5 s, until the service accepts.
  for (int i = 0; i < 500 && probe < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe = Connect(port);
  }
  if (probe < 0) {
    std::fprintf(stderr, "velmora3 did not start\n");
    ::kill(pid, SIGKILL);
    return 2;
  }
  // The probe's greeting and the pause let start-up settle before the baseline thread count and
  // resident set are read.
  Greeted(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long threads0 = ProcStatusField(pid, "Threads");
  const long rss0 = ProcStatusField(pid, "VmRSS");

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    // Stops at the first refused connect; fds.size() then counts the connections actually held.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const double connectSecs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool all = true;
  // Greeted runs before the && so every socket is read, even after one has failed.
  for (int fd : fds) all = Greeted(fd) && all;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss1 = ProcStatusField(pid, "VmRSS");

  // Example: a resident set that grows from 20000 to 120000 KiB over 10000 connections gives 10.0
  // KiB each. The probe counts in the baseline, not here.
  const double perConn = fds.empty() ? 0 : double(rss1 - rss0) / double(fds.size());
  std::printf("connections held        %zu of %d%s\n", fds.size(), n,
              all ? "" : " (not all served)");
  std::printf("accepted and served in  %.3f s (%.0f connections/s)\n", secs,
              double(fds.size()) / secs);
  std::printf("of which connect() calls %.3f s\n", connectSecs);
  std::printf("service threads         %ld -> %ld\n", threads0, ProcStatusField(pid, "Threads"));
  std::printf("service resident set    %ld KiB -> %ld KiB\n", rss0, rss1);
  std::printf("per idle connection     %.1f KiB (goal < 16 KiB)\n", perConn);

  for (int fd : fds) ::close(fd);
  ::close(probe);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::filesystem::remove_all(home);
  // Exits 0 only when the average is below 16 KiB and every connection got its greeting.
  return perConn < 16 && all ? 0 : 1;
}
