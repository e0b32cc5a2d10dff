// Test support: the project's programs run as real child processes with captured output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// The child gets this process's environment unchanged through posix_spawn.
extern char** environ;

namespace velmora::test {

struct TProcessResult {
  // Also -1 when the child ended by a signal, since only a normal exit gives WEXITSTATUS.
  int ExitCode = -1;  // -1 when killed after the time limit
  std::string Out, Err;
};

// Runs AArgs[0] with the arguments, AInput on stdin, and returns exit code and output.
inline TProcessResult RunProcess(const std::vector<std::string>& AArgs,
                                 const std::string& AInput = {}, int ATimeoutMs = 30000) {
  // O_CLOEXEC keeps the child from inheriting stray pipe ends; only the dup2 copies on 0, 1 and 2
  // stay open in it.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so AArgs[0] must be a path such as BinPath gives.
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + AArgs[0] + ": " + std::strerror(rc));
  ::signal(SIGPIPE, SIG_IGN);
  if (!AInput.empty()) ::write(in[1], AInput.data(), AInput.size());
  ::close(in[1]);
  TProcessResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  // Pipes not yet at EOF; the loop ends once both are, which happens after the child and anything
  // it spawned close them.
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A timeout or interrupted poll just recomputes the time left.
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so the read that returns 0 at the child's exit still happens.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.Out : r.Err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, exit(3) gives 3, while a time-limit kill gives -1.
  r.ExitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string BinPath(const std::string& AName) {
  return std::string(VELMORA_BIN_DIR) + "/" + AName;
}

}  // namespace velmora::test
