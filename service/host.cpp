/*
 * Hosts velmora3 as a foreground process. RunServiceHost rewrites Windows-style switches, parses
 * options with CLI11, and resolves the program file and home folder. It then either installs or
 * removes the systemd unit, or runs the service until a stop signal arrives. Installing writes the
 * unit text to a temporary file in the unit folder and renames it over the target. systemctl is
 * called only when systemd booted the machine and the environment forced no unit folder.
 * RunService blocks the stop signals before creating the service so that sigwait on the control
 * thread receives them, and it treats SIGHUP as a TLS reload rather than a stop.
 */
#include "service/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/error.h"
#include "common/homefolder.h"
#include "common/program.h"
#include "common/version.h"
#include "service/unitfile.h"
#include "service/vlsvc.h"

extern char** environ;

namespace velmora {
namespace {

const char* kUnitDirEnv = "VELMORA_UNIT_DIR";

std::string UnitName() {
  return std::string(kServiceName) + ".service";
}

// A variable that is set but empty does not count as forced: the folder falls back to
// /etc/systemd/system and systemctl stays in use.
bool UnitFolderForced() {
  const char* v = std::getenv(kUnitDirEnv);
  return v && *v;
}

// Runs systemctl with AArgs and waits; raises TVLError when it cannot run or fails.
void Systemctl(const std::vector<std::string>& AArgs) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  // The char* pointers point into words, so words must stay alive and unchanged until posix_spawnp
  // has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH and returns an error number instead of setting errno, which is why
  // rc itself goes into the message and the error.
  const int rc = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  std::string cmd;
  for (auto& w : words) cmd += (cmd.empty() ? "" : " ") + w;
  if (rc != 0) throw TVLError("Cannot run " + cmd + ": " + std::strerror(rc), rc);
  int status = 0;
  // The wait is retried only when a signal interrupted it, so a stray signal does not end it
  // early.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status, so -1 stands in the message and the error code;
  // e.g. exit code 1 reports "failed (exit status 1)".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw TVLError(cmd + " failed (exit status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")",
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

bool UseSystemctl() {
  // sd_booted returns a positive value only when systemd is the init system; otherwise the unit
  // file is still written or removed, but systemctl is skipped.
  return !UnitFolderForced() && sd_booted() > 0;
}

// Maps the Windows spellings /INSTALL, /UNINSTALL, /SILENT (any case) to the long options.
std::vector<std::string> NormaliseArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // argv[0] and a lone "/" are never rewritten; e.g. "/Install" becomes "--install", while
    // "/tmp" passes through unchanged because TMP is not one of the three words.
    if (i > 0 && a.size() > 1 && a[0] == '/') {
      std::string up;
      for (char c : a.substr(1))
        up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (up == "INSTALL" || up == "UNINSTALL" || up == "SILENT") {
        for (auto& c : up) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a = "--" + up;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Raises the soft limit of open files to the hard limit: every client holds a descriptor.
void RaiseFileLimit() {
  rlimit rl{};
  // The limit is raised only when it is below the hard limit; a failing getrlimit or setrlimit is
  // ignored, and the service runs with the current limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Shorter reaper timing for the tests only; production never passes these options (they are
// hidden from --help). 0 keeps the default of one minute.
struct TTestTiming {
  long KillTimerMs = 0;   // --test-killtimer-ms: interval of the reaper's tick
  long IdleMinuteMs = 0;  // --test-idle-minute-ms: length of one idle minute
};

int RunService(const std::filesystem::path& AHome, const TTestTiming& ATiming) {
  std::error_code ec;
  if (!std::filesystem::is_directory(AHome, ec)) {
    std::cerr << "velmora3: the home folder " << AHome.string() << " does not exist\n";
    return 1;
  }
  // Stop requests and SIGHUP are taken by sigwait on this thread only; every thread started from
  // here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);  // not a stop: re-reads the TLS certificate and key
  // The mask must be set before the service starts any thread; otherwise a thread without the
  // block could take SIGTERM, and its default action would end the process without ServiceStop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  ConfigureAllocator();

  auto service = std::make_unique<TVelmoraDBMiddleware3>(AHome);
  // Zero, the default, leaves the service's own timing; the options only accept positive numbers.
  if (ATiming.KillTimerMs > 0)
    service->KillTimer.SetInterval(std::chrono::milliseconds(ATiming.KillTimerMs));
  if (ATiming.IdleMinuteMs > 0)
    service->IdleMinute = std::chrono::milliseconds(ATiming.IdleMinuteMs);
  try {
    service->ServiceStart();
  } catch (const std::exception& e) {
    std::cerr << "velmora3: the service could not start: " << e.what() << std::endl;
    // Only a positive number from ErrorNoOf is passed as ERRNO; anything else is sent as 0.
    sd_notifyf(0, "STATUS=Start failed: %s\nERRNO=%d", e.what(),
               ErrorNoOf(e) > 0 ? ErrorNoOf(e) : 0);
    return 1;
  }
  // READY=1 is sent only after ServiceStart returned, so systemd sees readiness once the listener
  // port is known.
  sd_notifyf(0, "READY=1\nSTATUS=Listening on port %d", service->IdTCPSvr.BoundPort());

  for (;;) {
    int sig = 0;
    // A failed sigwait is retried rather than taken as a stop.
    if (sigwait(&stopSignals, &sig) != 0) continue;
    // SIGTERM or SIGINT leaves the loop; SIGHUP reloads and keeps waiting.
    if (sig != SIGHUP) break;
    service->ReloadTLS();
  }
  sd_notify(0, "STOPPING=1");
  if (!service->ServiceStop()) {
    // Connection events outlived the bounded wait and still use the service object: end the
    // process without destroying it.
    std::fflush(nullptr);
    // _Exit skips static destructors and atexit handlers, so buffered output is flushed by hand
    // first; the exit code stays 0.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

std::filesystem::path UnitFolder() {
  // UnitFolderForced has already checked that the variable is set and non-empty.
  if (UnitFolderForced()) return std::getenv(kUnitDirEnv);
  return "/etc/systemd/system";
}

std::filesystem::path InstallService(const TVLUnitOptions& AOptions) {
  const auto folder = UnitFolder();
  const auto target = folder / UnitName();
  // The temporary lies in the same folder as the target, so rename replaces the target in one
  // step; its name does not end in .service.
  const auto temp = folder / ("." + UnitName() + ".tmp");
  const std::string text = MakeUnitFile(AOptions);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw TVLError("Cannot write " + temp.string() + ": " + std::strerror(err), err);
  }
  // A short write counts as a failure; fsync puts the new text on disk before rename replaces the
  // old file.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // errno is saved before close can change it.
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    // Takes the errno of rename when the write steps succeeded, else the one saved from write,
    // fchmod or fsync.
    const int e = ok ? errno : err;
    ::unlink(temp.c_str());
    throw TVLError("Cannot write " + target.string() + ": " + std::strerror(e), e);
  }
  if (UseSystemctl()) {
    // daemon-reload comes first so that systemd reads the new unit text before it is enabled.
    Systemctl({"daemon-reload"});
    Systemctl({"enable", UnitName()});
  }
  return target;
}

std::filesystem::path UninstallService() {
  const auto target = UnitFolder() / UnitName();
  std::error_code ec;
  // An error from exists is also reported as not installed.
  if (!std::filesystem::exists(target, ec))
    throw TVLError("The service " + std::string(kServiceName) + " is not installed (no " +
                       target.string() + ")",
                   ENOENT);
  // A unit removed while its service runs would leave the daemon orphaned: stop it as well.
  if (UseSystemctl()) Systemctl({"disable", "--now", UnitName()});
  // The file is removed even when systemctl was skipped, so with a forced folder only the file
  // goes.
  if (::unlink(target.c_str()) != 0) {
    const int err = errno;
    throw TVLError("Cannot remove " + target.string() + ": " + std::strerror(err), err);
  }
  // The reload after removal makes systemd drop the deleted unit.
  if (UseSystemctl()) Systemctl({"daemon-reload"});
  return target;
}

int RunServiceHost(int argc, char** argv) {
  // args owns the rewritten strings and cargs points into it, so args must outlive app.parse.
  std::vector<std::string> args = NormaliseArgs(argc, argv);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());

  CLI::App app{"velmora3: the Velmora DB Middleware 3 service (runs in the foreground)"};
  app.set_version_flag("--version", std::string("velmora3 ") + kVersion);
  std::string home;
  bool install = false, uninstall = false, silent = false;
  app.add_option("--home", home,
                 "Folder of Velmora3.ini, Velmora3.dat, Log/ and Files/ (default: the folder of "
                 "this program; " +
                     PackagedHome().string() + " when it is installed in /usr/bin)");
  auto* optInstall = app.add_flag(
      "--install", install, "Write and enable the systemd unit " + UnitName() + " (also /INSTALL)");
  app.add_flag("--uninstall", uninstall, "Disable and remove the systemd unit (also /UNINSTALL)")
      ->excludes(optInstall);
  std::string user;
  // The parser rejects --user given without --install.
  app.add_option("--user", user,
                 "User the installed unit runs the service as (default: velmora when it exists, "
                 "else the owner of the home folder)")
      ->needs(optInstall);
  app.add_flag("--silent", silent, "No confirmation text for --install/--uninstall (also /SILENT)");
  TTestTiming timing;
  // An empty group hides them from --help.
  app.add_option("--test-killtimer-ms", timing.KillTimerMs)->group("")->check(CLI::PositiveNumber);
  app.add_option("--test-idle-minute-ms", timing.IdleMinuteMs)
      ->group("")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(static_cast<int>(cargs.size()), cargs.data());
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text and returns the matching code, so --help and
    // --version end here.
    return app.exit(e);
  }

  std::filesystem::path exe;
  try {
    exe = ProgramFile();
  } catch (const TVLError&) {
    // When the program file cannot be determined, argv[0] made absolute against the working
    // directory is used instead.
    exe = std::filesystem::absolute(argv[0]);
  }
  // An explicit --home is made absolute and normalised, so the unit file and the service get a
  // path that does not depend on the working directory.
  const std::filesystem::path homePath = home.empty()
                                             ? DefaultHome(exe.parent_path())
                                             : std::filesystem::absolute(home).lexically_normal();

  try {
    // Install and uninstall each return here; the service runs only when neither flag was given.
    if (install) {
      const auto path = InstallService(UnitOptionsFor(exe, homePath, user));
      if (!silent)
        std::cout << "Service " << kServiceName << " installed: " << path.string() << "\n";
      return 0;
    }
    if (uninstall) {
      const auto path = UninstallService();
      if (!silent) std::cout << "Service " << kServiceName << " removed: " << path.string() << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "velmora3: " << e.what() << "\n";
    return 1;
  }
  return RunService(homePath, timing);
}

}  // namespace velmora
