// service start | stop | status, clients, log: the service VelmoraDBMiddleware3 through the
// controller of this machine (systemd, or the pid-file controller running velmora3 of this
// program's folder) and through its own protocol.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <ostream>
#include <thread>

#include "admin/commands.h"
#include "admin/settingskeys.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "control/adminquery.h"
#include "control/svcctl.h"

namespace velmora {
namespace {

// Seconds a start waits for the service to listen or to end.
constexpr int kStartWaitSeconds = 8;

// Reads Port through EffectiveValue, so a missing key yields the value the service would use; if
// the text does not parse, port stays 0, which start then refuses.
int ConfiguredPort(const TAdminContext& ACtx) {
  const TVLIniFile ini(ACtx.IniFile());
  std::int32_t port = 0;
  ParseIniInteger(EffectiveValue(ini, SetupKey("Port"), ACtx.Home).Value, port);
  return port;
}

// Days appear only from one day on: 90061 gives "1d 01:01:01", while 3661 first formats as "0d
// 01:01:01" and is cut after the space to "01:01:01".
std::string Duration(long ASeconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%ldd %02ld:%02ld:%02ld", ASeconds / 86400, ASeconds / 3600 % 24,
                ASeconds / 60 % 60, ASeconds % 60);
  return ASeconds >= 86400 ? text : std::string(text).substr(std::string(text).find(' ') + 1);
}

}  // namespace

int CmdService(TAdminContext& ACtx, const std::string& AAction) {
  auto ctl = MakeServiceControl(ACtx.Home);
  // The state is queried once, and that value decides every branch below.
  const int state = ctl->QueryState();
  const bool running = state == kSvcRunning;
  if (AAction == "status") {
    ACtx.Out << ServiceStateText(state) << " (" << ctl->Kind() << ")\n";
    if (state == kSvcUnknown && !ctl->LastError().empty()) ACtx.Err << ctl->LastError() << "\n";
    // Pid, ports and uptime are asked for in every state except stopped and unknown.
    if (state != kSvcStopped && state != kSvcUnknown) {
      const TVLServiceInfo info = QueryServiceInfo(*ctl);
      if (info.Pid > 0) ACtx.Out << "pid: " << info.Pid << "\n";
      std::string ports;
      for (int p : info.ListeningPorts) ports += (ports.empty() ? "" : " ") + std::to_string(p);
      // Listening ports come from the running process; when none are found, the configured port is
      // shown with a marker instead.
      ACtx.Out << "port: "
               << (ports.empty() ? std::to_string(ConfiguredPort(ACtx)) + " (configured)" : ports)
               << "\n";
      if (info.UptimeSeconds >= 0) ACtx.Out << "uptime: " << Duration(info.UptimeSeconds) << "\n";
    }
    // status exits with code 3 whenever the state is not running, which lets scripts test for it.
    return running ? kExitOk : kExitNotRunning;
  }
  if (AAction == "start") {
    if (running) throw TVLError("The service is already running");
    // The port is checked before starting, since a service configured with Port 0 or a port
    // outside the range could not listen.
    const int port = ConfiguredPort(ACtx);
    if (port < 1 || port > 65535)
      throw TVLError("The settings key Port holds " + std::to_string(port) +
                     "; the service needs a port from 1 to 65535 (velmora3-admin set Port N)");
    if (!ctl->Start()) throw TVLError("The service could not be started: " + ctl->LastError());
    ACtx.Out << "start requested\n";
    // The request is accepted at once; whether the service came up shows only a moment later.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
    // Polls every 100 ms for at most 8 seconds; a stopped or unknown state means the service quit,
    // and running while listening on the configured port means success.
    while (std::chrono::steady_clock::now() < deadline) {
      const int now = ctl->QueryState();
      if (now == kSvcStopped || now == kSvcUnknown) {
        const std::string reason = ServiceFailureReason(ACtx.Home);
        throw TVLError("The service ended right after its start" +
                       (reason.empty() ? std::string() : ": " + reason));
      }
      if (now == kSvcRunning && ServiceListensOn(*ctl, port)) {
        ACtx.Out << "listening on port " << port << "\n";
        return kExitOk;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Running out of time is not an error, since the service may still come up, so the exit code
    // stays 0.
    ACtx.Err << "note: the service does not listen on port " << port << " yet\n";
    return kExitOk;
  }
  // Any action other than status and start is handled as stop; the command line offers only these
  // three.
  if (!running) throw TVLError("The service is not running");
  if (!ctl->Stop()) throw TVLError("The service could not be stopped: " + ctl->LastError());
  ACtx.Out << "stop requested\n";
  return kExitOk;
}

int CmdClients(TAdminContext& ACtx) {
  const int port = ConfiguredPort(ACtx);
  const auto rows = QueryConnectedClients(port);
  ACtx.Out << "IP\tConnTime\tGroupID\tUserID\n";
  for (const auto& r : rows)
    ACtx.Out << r.IP << "\t" << r.ConnTime << "\t" << r.GroupID << "\t" << r.UserID << "\n";
  // The query itself is a client connection to the service, so it appears in the count.
  ACtx.Out << "(" << rows.size() << " connected, this query included)\n";
  return kExitOk;
}

int CmdLog(TAdminContext& ACtx, bool AFollow) {
  // Standard error of a service the pid-file controller started, then today's log.
  std::string out;
  if (ReadFileIfExists(ServiceOutputFile(ACtx.Home), out) && !out.empty())
    ACtx.Out << "== " << ServiceOutputFile(ACtx.Home).string() << "\n"
             << SanitizeUtf8(out) << (out.back() == '\n' ? "" : "\n");
  std::filesystem::path file = TodaysServiceLog(ACtx.Home);
  ACtx.Out << "== " << file.string() << "\n";
  std::uintmax_t shown = 0;
  // Prints what the log gained since the last call, tracking in shown the byte offset already
  // printed.
  auto showNew = [&] {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::uintmax_t size = static_cast<std::uintmax_t>(in.tellg());
    if (size < shown) shown = 0;  // a new file (the day changed or the log was replaced)
    // Whole lines only: an entry being written shows once it is complete.
    in.seekg(static_cast<std::streamoff>(shown));
    std::string text(size - shown, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Example: with shown at 40, size 100 and the last newline at file offset 89, 60 bytes are
    // read, rfind finds 49, text keeps 50 bytes and shown becomes 90; the last 10 bytes wait for
    // their line end.
    const auto end = text.rfind('\n');
    if (end == std::string::npos) return;
    text.resize(end + 1);
    shown += text.size();
    std::string lines;
    // Log text is converted from the configured code page to UTF-8, and carriage returns are
    // dropped.
    for (char c : AnsiToUtf8(text))
      if (c != '\r') lines += c;
    ACtx.Out << lines << std::flush;
  };
  showNew();
  while (AFollow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto today = TodaysServiceLog(ACtx.Home);
    // When the date rolls over, the log name changes; the new file is read from its start under a
    // fresh header.
    if (today != file) {
      file = today;
      shown = 0;
      ACtx.Out << "== " << file.string() << "\n";
    }
    showNew();
    // A failed output stream, such as a closed pipe, ends the follow loop.
    if (!ACtx.Out) break;
  }
  return kExitOk;
}

}  // namespace velmora
