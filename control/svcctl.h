// Control of the service (the systemd unit kServiceName) from the manager and from
// velmora3-admin: query its state, ask it to start, ask it to stop. Two controllers: systemd over
// D-Bus (sd-bus) where systemd runs, and a pid-file controller that runs velmora3 itself where it
// does not.
//
// None of the operations raises: a failure is a state of 0 (none obtained) or a refused request,
// and LastError() says why. Not thread-safe; one object per thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/program.h"

namespace velmora {

// Current-state codes of the service; only kSvcRunning counts as running.
inline constexpr int kSvcUnknown = 0;  // no state could be obtained
inline constexpr int kSvcStopped = 1;
inline constexpr int kSvcStartPending = 2;
inline constexpr int kSvcStopPending = 3;
inline constexpr int kSvcRunning = 4;

// AHome/velmora3.out: standard output and error of a service the pid-file controller started.
inline std::filesystem::path ServiceOutputFile(const std::filesystem::path& AHome) {
  return AHome / "velmora3.out";
}

class TVLServiceControl {
 public:
  virtual ~TVLServiceControl() = default;

  // "systemd" or "pid file": shown by velmora3-admin service status.
  virtual std::string Kind() const = 0;
  // One of the state codes above.
  virtual int QueryState() = 0;
  // True when the start request was accepted. Does not wait until the service is ready.
  virtual bool Start() = 0;
  // True when the stop request was accepted.
  virtual bool Stop() = 0;
  // The service's main process id while it runs, else 0.
  virtual pid_t MainPid() = 0;

  // Why the last operation failed or gave no state; empty after a success.
  const std::string& LastError() const { return FLastError; }

 protected:
  std::string FLastError;
};

// systemd unit VelmoraDBMiddleware3.service over the system bus: ActiveState "active" is
// running, "activating"/"reloading" start pending, "deactivating" stop pending, anything else
// stopped; a unit systemd does not know gives no state. Start and stop queue jobs (mode
// "replace") and return without waiting for them.
class TVLSystemdControl : public TVLServiceControl {
 public:
  std::string Kind() const override { return "systemd"; }
  int QueryState() override;
  bool Start() override;
  bool Stop() override;
  pid_t MainPid() override;
};

// Runs AProgram --home AHome detached (own session, standard input /dev/null, standard output
// and error into AHome/velmora3.out) and keeps its process id in AHome/velmora3.pid. Running
// means: the pid file names a live process (not a zombie) whose command line is that program
// with --home AHome, so a stale pid file or a reused id never counts. Stop sends SIGTERM and
// waits up to AStopWait seconds for the process to end, then removes the pid file.
class TVLPidFileControl : public TVLServiceControl {
 public:
  TVLPidFileControl(std::filesystem::path AProgram, std::filesystem::path AHome,
                    int AStopWaitSeconds = 15);

  std::string Kind() const override { return "pid file"; }
  int QueryState() override;
  bool Start() override;
  bool Stop() override;

  pid_t MainPid() override { return RunningPid(); }

  std::filesystem::path PidFile() const { return FHome / "velmora3.pid"; }
  std::filesystem::path OutputFile() const { return ServiceOutputFile(FHome); }
  // Written by Stop before it signals the process (its pid), removed once the process is gone:
  // while it names the running process, QueryState (of any process) says stop pending.
  std::filesystem::path StoppingFile() const { return FHome / "velmora3.stopping"; }
  // The live service's process id, or 0.
  pid_t RunningPid();

 private:
  std::filesystem::path FProgram;
  std::filesystem::path FHome;
  int FStopWaitSeconds;
};

// What an administrator sees of a running service process.
struct TVLServiceInfo {
  int State = kSvcUnknown;
  pid_t Pid = 0;
  long UptimeSeconds = -1;          // -1: not known
  std::vector<int> ListeningPorts;  // TCP ports the process listens on (readable /proc only)
};
// State, pid, uptime and listening ports through AControl.
TVLServiceInfo QueryServiceInfo(TVLServiceControl& AControl);
// "running", "starting", "stopping", "stopped" or "unknown".
const char* ServiceStateText(int AState);
// Seconds since the process APid started, or -1.
long ProcessUptime(pid_t APid);
// TCP ports in state LISTEN on sockets the process APid holds (IPv4 and IPv6, sorted, unique).
std::vector<int> ListeningPortsOf(pid_t APid);
// True when the service listens on APort: its process holds a listening socket on it, or (when
// its sockets cannot be seen, as of a process of another user) 127.0.0.1:APort accepts.
bool ServiceListensOn(TVLServiceControl& AControl, int APort);
// True when something accepts TCP connections on 127.0.0.1:APort within AMilliseconds.
bool PortAccepts(int APort, int AMilliseconds = 300);

// Why the service of AHome ended: the last line it wrote to standard error (velmora3.out),
// else the last entry of its newest daily log (decoded from the 8-bit code page). Empty when
// neither says anything.
std::string ServiceFailureReason(const std::filesystem::path& AHome);

// AHome/Log/Velmora3_yyyymmdd.log of today (local time): the service's daily log.
std::filesystem::path TodaysServiceLog(const std::filesystem::path& AHome);

// AError in words when it is a refusal of permission (polkit or D-Bus access denied, EACCES,
// EPERM): says who may do it and how; any other text comes back unchanged.
std::string ExplainRefusal(const std::string& AError);

// The systemd unit file of the service (/etc/systemd/system, or $VELMORA_UNIT_DIR) and the
// folder its ExecStart passes with --home; empty when the unit or the option is absent.
std::filesystem::path ServiceUnitFile();
std::filesystem::path ServiceUnitHome();

// The controller for this machine: $VELMORA_SERVICE_CONTROL "systemd" or "pidfile" when set,
// else systemd when it runs as the init system, else the pid-file controller over AProgram (the
// velmora3 binary) and AHome (the folder the service serves).
std::unique_ptr<TVLServiceControl> MakeServiceControl(const std::filesystem::path& AProgram,
                                                      const std::filesystem::path& AHome);
// The same over the velmora3 beside the running program (ProgramFolder()); raises TVLError when
// the program folder cannot be found.
std::unique_ptr<TVLServiceControl> MakeServiceControl(const std::filesystem::path& AHome);

}  // namespace velmora
