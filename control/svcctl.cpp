/*
 * Provides both service controllers and the helpers that read process facts from /proc. The
 * systemd controller opens a fresh system-bus connection for each call, loads the unit object by
 * file name, and then reads its properties or queues start and stop jobs; a bus failure reaches
 * LastError through ExplainRefusal. The pid-file controller spawns the program detached and
 * records its pid. It later recognises the process only when the pid file, a live non-zombie
 * process and its command line all agree, and a stopping marker file lets any process report stop
 * pending. The remaining functions parse /proc stat, fd and net/tcp tables, the service output and
 * logs, and the unit file for the administrator views.
 */
#include "control/svcctl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/codepage.h"
#include "common/filewrite.h"

// Passed to posix_spawn so the service inherits the caller's environment.
extern char** environ;

namespace velmora {

// ---------------------------------------------------------------------------------------------
// systemd

namespace {

constexpr const char* kSystemdDest = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kSystemdUnit = "org.freedesktop.systemd1.Unit";

// The unit is addressed by its file name; LoadUnit with this name yields the unit's object path,
// which the property reads then use.
std::string UnitFileName() {
  return std::string(kServiceName) + ".service";
}

// Owns a system bus connection and the error of the last call on it.
class TBus {
 public:
  // On failure FBus is reset to null, so Ok() reports false and the destructor skips closing;
  // sd-bus returns negative errno values, hence strerror(-rc).
  TBus() {
    const int rc = sd_bus_open_system(&FBus);
    if (rc < 0) {
      FBus = nullptr;
      FError = std::string("Cannot connect to the system bus: ") + std::strerror(-rc);
    }
  }
  // sd_bus_error_free accepts an unset error, so this runs whether or not any call failed; the
  // connection is flushed before it is dropped.
  ~TBus() {
    sd_bus_error_free(&FErr);
    if (FBus) sd_bus_flush_close_unref(FBus);
  }
  TBus(const TBus&) = delete;
  TBus& operator=(const TBus&) = delete;

  bool Ok() const { return FBus != nullptr; }
  const std::string& Error() const { return FError; }

  // Calls a method of the systemd manager with two string arguments (or one when ASecond is
  // null); the reply's first value is an object path, returned in APath when not null.
  bool CallManager(const char* AMethod, const char* AFirst, const char* ASecond,
                   std::string* APath) {
    sd_bus_message* reply = nullptr;
    // Clearing FErr first keeps a previous call's error from being reported for this one; MainPid
    // and UnitProperty do the same.
    sd_bus_error_free(&FErr);
    // LoadUnit takes only the unit name, while StartUnit and StopUnit also take a job mode, hence
    // the two signatures.
    const int rc = ASecond ? sd_bus_call_method(FBus, kSystemdDest, kSystemdPath, kSystemdManager,
                                                AMethod, &FErr, &reply, "ss", AFirst, ASecond)
                           : sd_bus_call_method(FBus, kSystemdDest, kSystemdPath, kSystemdManager,
                                                AMethod, &FErr, &reply, "s", AFirst);
    bool ok = rc >= 0;
    if (ok && APath) {
      const char* path = nullptr;
      // A reply without a readable object path counts as a failure even though the call itself
      // succeeded.
      ok = sd_bus_message_read(reply, "o", &path) >= 0 && path;
      if (ok) *APath = path;
    }
    if (!ok) SetError(AMethod, rc);
    // The reply is released on every path, including the null reply of a failed call.
    sd_bus_message_unref(reply);
    return ok;
  }

  bool MainPid(const std::string& AUnitPath, std::uint32_t& APid) {
    sd_bus_error_free(&FErr);
    // MainPID belongs to the Service interface, not Unit, and is read as an unsigned 32-bit
    // trivial property ('u').
    const int rc = sd_bus_get_property_trivial(FBus, kSystemdDest, AUnitPath.c_str(),
                                               "org.freedesktop.systemd1.Service", "MainPID", &FErr,
                                               'u', &APid);
    if (rc < 0) SetError("MainPID", rc);
    return rc >= 0;
  }

  bool UnitProperty(const std::string& AUnitPath, const char* AName, std::string& AValue) {
    char* value = nullptr;
    sd_bus_error_free(&FErr);
    const int rc = sd_bus_get_property_string(FBus, kSystemdDest, AUnitPath.c_str(), kSystemdUnit,
                                              AName, &FErr, &value);
    if (rc < 0) {
      SetError(AName, rc);
      return false;
    }
    // A null value becomes an empty text; the string sd-bus returns is owned here and freed after
    // copying.
    AValue = value ? value : "";
    std::free(value);
    return true;
  }

 private:
  // The D-Bus error message wins over the return code. A non-negative code, as from an unreadable
  // reply, is reported as EIO. ExplainRefusal turns permission refusals into advice.
  void SetError(const char* AWhat, int ARc) {
    FError = ExplainRefusal(
        std::string(AWhat) + " failed: " +
        (sd_bus_error_is_set(&FErr) ? FErr.message : std::strerror(ARc < 0 ? -ARc : EIO)));
  }

  sd_bus* FBus = nullptr;
  sd_bus_error FErr = SD_BUS_ERROR_NULL;
  std::string FError;
};

}  // namespace

// An unknown unit is detected through LoadState "not-found" after LoadUnit, not through a failed
// call.
int TVLSystemdControl::QueryState() {
  FLastError.clear();
  TBus bus;
  std::string path, load, active;
  if (!bus.Ok() || !bus.CallManager("LoadUnit", UnitFileName().c_str(), nullptr, &path) ||
      !bus.UnitProperty(path, "LoadState", load) ||
      !bus.UnitProperty(path, "ActiveState", active)) {
    FLastError = bus.Error();
    return kSvcUnknown;
  }
  if (load == "not-found") {
    FLastError = "The unit " + UnitFileName() + " is not installed";
    return kSvcUnknown;
  }
  // Any other ActiveState, such as inactive or failed, maps to stopped.
  if (active == "active") return kSvcRunning;
  if (active == "activating" || active == "reloading") return kSvcStartPending;
  if (active == "deactivating") return kSvcStopPending;
  return kSvcStopped;
}

pid_t TVLSystemdControl::MainPid() {
  FLastError.clear();
  TBus bus;
  std::string path;
  // A result of 0 means either a failed query (LastError set) or no main process (LastError
  // empty).
  std::uint32_t pid = 0;
  if (!bus.Ok() || !bus.CallManager("LoadUnit", UnitFileName().c_str(), nullptr, &path) ||
      !bus.MainPid(path, pid)) {
    FLastError = bus.Error();
    return 0;
  }
  return static_cast<pid_t>(pid);
}

bool TVLSystemdControl::Start() {
  FLastError.clear();
  TBus bus;
  // Mode "replace" is passed as the job mode; success means the job was queued, not that the unit
  // is active.
  if (!bus.Ok() || !bus.CallManager("StartUnit", UnitFileName().c_str(), "replace", nullptr)) {
    FLastError = bus.Error();
    return false;
  }
  return true;
}

bool TVLSystemdControl::Stop() {
  FLastError.clear();
  TBus bus;
  if (!bus.Ok() || !bus.CallManager("StopUnit", UnitFileName().c_str(), "replace", nullptr)) {
    FLastError = bus.Error();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// pid file

namespace {

// NUL-separated command line of a process; empty when it cannot be read (gone, or a zombie).
std::vector<std::string> CommandLineOf(pid_t APid) {
  std::string raw;
  try {
    if (!ReadFileIfExists("/proc/" + std::to_string(APid) + "/cmdline", raw)) return {};
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> args;
  // Each argument in cmdline ends with NUL, so only terminated pieces are kept and a trailing
  // piece without NUL is dropped. Read errors, including exceptions, give an empty list.
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

// True while APid exists and is not a zombie. Reaps it first when it is a child of ours.
bool ProcessLives(pid_t APid) {
  int status = 0;
  // Returns APid only for an exited child of this process, and reaps it; for any other process the
  // /proc check decides.
  if (::waitpid(APid, &status, WNOHANG) == APid) return false;
  std::string stat;
  try {
    if (!ReadFileIfExists("/proc/" + std::to_string(APid) + "/stat", stat)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = stat.rfind(')');
  // rfind is used because the command name may itself contain ')'. For example, "42 (a) b) S 1"
  // gives 'S' at close + 2. A text that ends too early counts as not alive; Z is a zombie and X a
  // dead process.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

// The home is made absolute and normal because RunningPid compares it as text with the --home
// argument the child was started with; a root folder keeps its slash, since it has no relative
// path.
TVLPidFileControl::TVLPidFileControl(std::filesystem::path AProgram, std::filesystem::path AHome,
                                     int AStopWaitSeconds)
    : FProgram(std::move(AProgram)),
      FHome(std::filesystem::absolute(AHome).lexically_normal()),
      FStopWaitSeconds(AStopWaitSeconds) {
  // "/srv/home/" and "/srv/home" name one folder; the command line holds the form without "/".
  if (FHome.has_relative_path() && FHome.filename().empty()) FHome = FHome.parent_path();
}

// Exceptions from reading the pid file are not caught here; QueryState, Start and Stop catch them.
pid_t TVLPidFileControl::RunningPid() {
  std::string text;
  if (!ReadFileIfExists(PidFile(), text)) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  // The text must start with a positive number: "12ab" gives 12, while "abc" leaves end at the
  // start and gives 0. A value above 0x3fffffff is refused.
  if (pid <= 0 || pid > 0x3fffffff || end == text.c_str()) return 0;
  if (!ProcessLives(static_cast<pid_t>(pid))) return 0;
  // A pid file outliving its process may name an unrelated process by now.
  const auto args = CommandLineOf(static_cast<pid_t>(pid));
  // The program and --home with its value are required. args[0] is compared by file name only, so
  // a start by another path still matches. The first --home decides, and the last argument is
  // never taken as the option, since it would have no value.
  if (args.size() < 3) return 0;
  if (std::filesystem::path(args[0]).filename() != FProgram.filename()) return 0;
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--home") return args[i + 1] == FHome.string() ? pid : 0;
  return 0;
}

// A marker left without a running service is deleted here, which is how the stopping file goes
// away when Stop stopped waiting. The marker counts only when its pid equals the running one, so a
// marker from an earlier process never makes a new one look stopping.
int TVLPidFileControl::QueryState() {
  FLastError.clear();
  try {
    const pid_t pid = RunningPid();
    std::string stopping;
    const bool marked = ReadFileIfExists(StoppingFile(), stopping);
    if (pid <= 0) {
      if (marked) {
        std::error_code ec;
        std::filesystem::remove(StoppingFile(), ec);
      }
      return kSvcStopped;
    }
    return marked && std::strtol(stopping.c_str(), nullptr, 10) == pid ? kSvcStopPending
                                                                       : kSvcRunning;
  } catch (const std::exception& e) {
    FLastError = e.what();
    return kSvcUnknown;
  }
}

bool TVLPidFileControl::Start() {
  FLastError.clear();
  try {
    if (RunningPid() > 0) {
      FLastError = "The service is already running";
      return false;
    }
  } catch (const std::exception& e) {
    FLastError = e.what();
    return false;
  }

  {
    // The marker of an earlier run is removed before spawning, so the new process is not reported
    // as stopping.
    std::error_code ec;
    std::filesystem::remove(StoppingFile(), ec);
  }
  const std::string program = FProgram.string();
  const std::string home = FHome.string();
  const std::string output = OutputFile().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                          const_cast<char*>(home.c_str()), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Descriptor 0 reads /dev/null and 1 is the output file, truncated at each start. Descriptor 2
  // duplicates 1, so both streams land in the one file that ServiceFailureReason later reads.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Nothing of ours stays open in the service: above all not the manager's instance lock,
  // which would otherwise outlive the manager.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Own session (no terminal hang-up reaches it), default signal handling, nothing blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These signals get default handling in the child even if the caller ignores or catches them;
  // the empty mask unblocks whatever the caller had blocked.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn reports failure as its return value rather than through errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    FLastError = "Cannot run " + program + ": " + std::strerror(rc);
    return false;
  }
  try {
    WriteFileAtomic(PidFile(), std::to_string(pid) + "\n", 0644);
  } catch (const std::exception& e) {
    // Without its pid file the service could be neither seen nor stopped: do not leave it.
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    FLastError = e.what();
    return false;
  }
  return true;
}

bool TVLPidFileControl::Stop() {
  FLastError.clear();
  pid_t pid = 0;
  try {
    pid = RunningPid();
  } catch (const std::exception& e) {
    FLastError = e.what();
    return false;
  }
  if (pid <= 0) {
    FLastError = "The service is not running";
    return false;
  }
  try {
    // The marker is written before the signal, so a QueryState from another process during the
    // wait already reports stop pending.
    WriteFileAtomic(StoppingFile(), std::to_string(pid) + "\n", 0644);
  } catch (const std::exception&) {
    // Only the stop-pending state is lost; the stop itself goes on.
  }
  if (::kill(pid, SIGTERM) != 0) {
    FLastError = "Cannot stop process " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  // Polls every 20 ms until FStopWaitSeconds pass; 15 s gives at most about 750 checks. The result
  // is true once the signal is sent, even if the process outlives the deadline. In that case both
  // files stay, and QueryState keeps reporting stop pending.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FStopWaitSeconds);
  while (ProcessLives(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ProcessLives(pid)) {
    std::error_code ec;
    std::filesystem::remove(PidFile(), ec);
    std::filesystem::remove(StoppingFile(), ec);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// what the administrator sees

const char* ServiceStateText(int AState) {
  switch (AState) {
    case kSvcRunning:
      return "running";
    case kSvcStartPending:
      return "starting";
    case kSvcStopPending:
      return "stopping";
    case kSvcStopped:
      return "stopped";
    default:
      return "unknown";
  }
}

// Starts two characters past the last ')' (field 3) and skips 19 spaces to reach field 22. Its
// starttime in ticks divided by _SC_CLK_TCK gives seconds since boot, which is subtracted from the
// first number of /proc/uptime. A start later than now clamps to 0.
long ProcessUptime(pid_t APid) {
  std::string stat, uptime;
  try {
    if (!ReadFileIfExists("/proc/" + std::to_string(APid) + "/stat", stat) ||
        !ReadFileIfExists("/proc/uptime", uptime))
      return -1;
  } catch (const std::exception&) {
    return -1;
  }
  // Field 22 (starttime, in clock ticks since boot), counted after the ")" ending field 2.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = stat.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return -1;
  const double started = std::strtod(stat.c_str() + pos, nullptr) / double(::sysconf(_SC_CLK_TCK));
  const double now = std::strtod(uptime.c_str(), nullptr);
  return now >= started ? static_cast<long>(now - started) : 0;
}

std::vector<int> ListeningPortsOf(pid_t APid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(APid) + "/fd";
  // An unreadable fd folder, as of another user's process, leaves the inode list empty, so no port
  // matches.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    // The inode is kept as text to compare with the tables' inode column: "socket:[4711]" yields
    // "4711" by dropping 8 leading characters and 1 trailing character.
    if (!lec && target.rfind("socket:[", 0) == 0)
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    try {
      if (!ReadFileIfExists(table, text)) continue;
    } catch (const std::exception&) {
      continue;
    }
    // lineStart always points at the newline before a line. The last line without a newline is
    // taken whole, because an npos lineEnd makes substr run to the end.
    std::size_t lineStart = text.find('\n');  // the heading
    while (lineStart != std::string::npos && lineStart + 1 < text.size()) {
      const std::size_t lineEnd = text.find('\n', lineStart + 1);
      const std::string line = text.substr(lineStart + 1, lineEnd - lineStart - 1);
      lineStart = lineEnd;
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::vector<std::string> f;
      // Splits on runs of blanks, so the padded columns give clean fields.
      for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t j = line.find(' ', i);
        if (i < line.size()) f.push_back(line.substr(i, j == std::string::npos ? j : j - i));
        i = j == std::string::npos ? line.size() : j;
      }
      // State 0A is LISTEN and f[9] is the inode. The local address ends in a hex port:
      // 0100007F:3C50 gives 15440.
      if (f.size() < 10 || f[3] != "0A") continue;
      if (std::find(inodes.begin(), inodes.end(), f[9]) == inodes.end()) continue;
      const auto colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      ports.push_back(static_cast<int>(std::strtol(f[1].c_str() + colon + 1, nullptr, 16)));
    }
  }
  // A port found in both tables, or on several sockets, appears once.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Pid, uptime and ports are asked for only in the three live states; otherwise they keep their
// defaults 0, -1 and empty.
TVLServiceInfo QueryServiceInfo(TVLServiceControl& AControl) {
  TVLServiceInfo info;
  info.State = AControl.QueryState();
  if (info.State == kSvcRunning || info.State == kSvcStopPending ||
      info.State == kSvcStartPending) {
    info.Pid = AControl.MainPid();
    if (info.Pid > 0) {
      info.UptimeSeconds = ProcessUptime(info.Pid);
      info.ListeningPorts = ListeningPortsOf(info.Pid);
    }
  }
  return info;
}

bool ServiceListensOn(TVLServiceControl& AControl, int APort) {
  const pid_t pid = AControl.MainPid();
  if (pid <= 0) return false;
  // Another program on the port (the reason this service may be failing) must not count.
  if (::access(("/proc/" + std::to_string(pid) + "/fd").c_str(), R_OK | X_OK) == 0) {
    const auto ports = ListeningPortsOf(pid);
    return std::find(ports.begin(), ports.end(), APort) != ports.end();
  }
  return PortAccepts(APort);
}

// Non-blocking connect: an immediate success counts, and EINPROGRESS waits up to AMilliseconds for
// writability, then reads SO_ERROR for the outcome. Any other error counts as not accepting, and
// the socket is closed on every path.
bool PortAccepts(int APort, int AMilliseconds) {
  if (APort <= 0 || APort > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(APort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, AMilliseconds) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

namespace {

// The last line of AText that holds more than blanks, without its line end.
std::string LastLine(const std::string& AText) {
  // Trailing newlines, returns and spaces are stripped, then the line back to the previous newline
  // is taken: "a\nb \n\n" gives "b". A text of only blanks gives "".
  std::size_t end = AText.size();
  while (end > 0) {
    while (end > 0 && (AText[end - 1] == '\n' || AText[end - 1] == '\r' || AText[end - 1] == ' '))
      --end;
    const std::size_t start = AText.rfind('\n', end == 0 ? 0 : end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    if (end > from) return AText.substr(from, end - from);
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

}  // namespace

// The output file comes first, sanitised as UTF-8. Only when it is missing, unreadable or blank
// does the log folder count. The newest log is the one with the greatest file name, which under
// the Velmora3_yyyymmdd.log pattern is the latest day. Read errors give an empty text rather than
// an exception.
std::string ServiceFailureReason(const std::filesystem::path& AHome) {
  std::string text;
  try {
    if (ReadFileIfExists(ServiceOutputFile(AHome), text)) {
      const std::string line = LastLine(text);
      if (!line.empty()) return SanitizeUtf8(line);
    }
  } catch (const std::exception&) {
  }
  std::filesystem::path newest;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(AHome / "Log", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".log" && it->path().filename() > newest.filename())
      newest = it->path();
  try {
    if (!newest.empty() && ReadFileIfExists(newest, text)) return AnsiToUtf8(LastLine(text));
  } catch (const std::exception&) {
  }
  return {};
}

std::filesystem::path TodaysServiceLog(const std::filesystem::path& AHome) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a local struct instead of the shared buffer of localtime, and the name takes
  // the local calendar day.
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "Velmora3_%Y%m%d.log", &local);
  return AHome / "Log" / name;
}

// Matching is by case-sensitive substring of the texts D-Bus, polkit and strerror produce. The
// original text is kept in parentheses at the end.
std::string ExplainRefusal(const std::string& AError) {
  for (const char* sign : {"Access denied", "Interactive authentication required",
                           "Permission denied", "Operation not permitted", "not authorized"})
    if (AError.find(sign) != std::string::npos)
      return "Permission refused: this user may not do this (polkit or the file system said no). "
             "Run it as root (sudo), or let an administrator add a polkit rule for " +
             std::string(kServiceName) + ".service. (" + AError + ")";
  return AError;
}

std::filesystem::path ServiceUnitFile() {
  // An empty VELMORA_UNIT_DIR counts as unset.
  const char* forced = std::getenv("VELMORA_UNIT_DIR");
  const std::filesystem::path folder =
      forced && *forced ? std::filesystem::path(forced) : "/etc/systemd/system";
  return folder / (std::string(kServiceName) + ".service");
}

std::filesystem::path ServiceUnitHome() {
  std::string text;
  try {
    if (!ReadFileIfExists(ServiceUnitFile(), text)) return {};
  } catch (const std::exception&) {
    return {};
  }
  // Only the first ExecStart line preceded by a newline counts; 11 is the length of "\nExecStart="
  // and 8 that of " --home ". "ExecStart=/opt/v/velmora3 --home /srv/v --x" gives /srv/v.
  const auto line = text.find("\nExecStart=");
  if (line == std::string::npos) return {};
  const auto lineEnd = text.find('\n', line + 1);
  const std::string exec = text.substr(line + 11, lineEnd - line - 11);
  const auto opt = exec.find(" --home ");
  if (opt == std::string::npos) return {};
  std::string home = exec.substr(opt + 8);
  // The unit quotes a folder with blanks as "..." (backslash escapes inside).
  if (!home.empty() && home.front() == '"') {
    // "\"/srv/my v\" --x" gives /srv/my v; a backslash takes the next character literally, and the
    // text stops at the closing quote or the line end.
    std::string out;
    for (std::size_t i = 1; i < home.size() && home[i] != '"'; ++i) {
      if (home[i] == '\\' && i + 1 < home.size()) ++i;
      out += home[i];
    }
    return out;
  }
  return home.substr(0, home.find(' '));
}

std::unique_ptr<TVLServiceControl> MakeServiceControl(const std::filesystem::path& AProgram,
                                                      const std::filesystem::path& AHome) {
  const char* forced = std::getenv("VELMORA_SERVICE_CONTROL");
  const std::string kind = forced ? forced : "";
  // Any other value of VELMORA_SERVICE_CONTROL falls back to detection; sd_booted returns a
  // positive value only when systemd is the init system.
  if (kind == "systemd" || (kind != "pidfile" && sd_booted() > 0))
    return std::make_unique<TVLSystemdControl>();
  return std::make_unique<TVLPidFileControl>(AProgram, AHome);
}

std::unique_ptr<TVLServiceControl> MakeServiceControl(const std::filesystem::path& AHome) {
  // The pid-file controller spawns kServiceProgramName from the running program's folder.
  return MakeServiceControl(ProgramFolder() / kServiceProgramName, AHome);
}

}  // namespace velmora
