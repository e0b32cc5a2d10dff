// The command handlers of velmora3-admin. Each returns the program's exit code; a TVLError
// leaving a handler is reported by RunAdmin (message on stderr, exit code kExitFailed). No
// handler changes a file when it refuses its input.
#pragma once

#include <optional>
#include <string>

#include "admin/admin.h"

namespace velmora {

int CmdGet(TAdminContext& ACtx, const std::string& AKey);
int CmdSet(TAdminContext& ACtx, const std::string& AKey, const std::string& AValue);
int CmdUnset(TAdminContext& ACtx, const std::string& AKey);
int CmdShow(TAdminContext& ACtx);

// Field values given on the command line; unset options leave the field as it is.
struct TConnOptions {
  std::optional<std::string> Id, Provider, Server, Port, Database, User, Password, Unicode,
      LoginSQL, VerSQL, PoolSize;
  bool Any() const {
    return Id || Provider || Server || Port || Database || User || Password || Unicode ||
           LoginSQL || VerSQL || PoolSize;
  }
};

// Passwords show as "***" unless AShowPasswords.
int CmdConnList(TAdminContext& ACtx, bool AVerbose, bool AShowPasswords);
int CmdConnAdd(TAdminContext& ACtx, const TConnOptions& AOptions);
int CmdConnSet(TAdminContext& ACtx, const std::string& AConnID, const TConnOptions& AOptions);
int CmdConnRemove(TAdminContext& ACtx, const std::string& AConnID);

int CmdPasswordSet(TAdminContext& ACtx);
int CmdPasswordCheck(TAdminContext& ACtx);

// AAction is "start", "stop" or "status". A start while the service runs and a stop while it
// does not are refused; status exits kExitNotRunning unless the service runs.
// A start also waits (a few seconds) for the service to listen on its port, and fails with the
// service's own reason when it ends instead.
int CmdService(TAdminContext& ACtx, const std::string& AAction);
// The service's client list (its command L on the configured port), tab-separated.
int CmdClients(TAdminContext& ACtx);
// The service's standard error capture and today's daily log (decoded to UTF-8); AFollow keeps
// printing what is appended until the output fails or the program is ended.
int CmdLog(TAdminContext& ACtx, bool AFollow);
// Connects with the row's settings as the service would; prints "OK" or fails with the server's
// error.
int CmdConnTest(TAdminContext& ACtx, const std::string& AConnID);

// Scrapes the service's /metrics twice, AInterval seconds apart, and prints state, open
// sessions, commands and errors per second, the p99 command time and the totals. AHost and APort
// override MetricsAddress and MetricsPort of the settings file when given (non-empty, not 0).
int CmdStats(TAdminContext& ACtx, const std::string& AHost, int APort, double AInterval);

}  // namespace velmora
