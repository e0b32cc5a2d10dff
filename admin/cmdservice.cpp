// service start | stop | status: the service VelmoraDBMiddleware3 through the controller of this
// machine (systemd, or the pid-file controller running velmora3 of this program's folder).
#include <ostream>

#include "admin/commands.h"
#include "common/error.h"
#include "control/svcctl.h"

namespace velmora {
namespace {

const char* StateText(int AState) {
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

}  // namespace

int CmdService(TAdminContext& ACtx, const std::string& AAction) {
  auto ctl = MakeServiceControl(ACtx.Home);
  const int state = ctl->QueryState();
  const bool running = state == kSvcRunning;
  if (AAction == "status") {
    ACtx.Out << StateText(state) << " (" << ctl->Kind() << ")\n";
    if (state == kSvcUnknown && !ctl->LastError().empty()) ACtx.Err << ctl->LastError() << "\n";
    return running ? kExitOk : kExitNotRunning;
  }
  if (AAction == "start") {
    if (running) throw TVLError("The service is already running");
    if (!ctl->Start()) throw TVLError("The service could not be started: " + ctl->LastError());
    ACtx.Out << "start requested\n";
    return kExitOk;
  }
  if (!running) throw TVLError("The service is not running");
  if (!ctl->Stop()) throw TVLError("The service could not be stopped: " + ctl->LastError());
  ACtx.Out << "stop requested\n";
  return kExitOk;
}

}  // namespace velmora
