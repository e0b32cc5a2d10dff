#include "service/vlsvc.h"

#include <optional>

#include "common/codepage.h"
#include "common/connlist.h"
#include "common/error.h"
#include "common/inifile.h"

namespace velmora {

namespace {

std::string WithSlash(std::string AFolder) {
  if (AFolder.empty() || AFolder.back() != '/') AFolder += '/';
  return AFolder;
}

}  // namespace

TVelmoraDBMiddleware3::TVelmoraDBMiddleware3(std::filesystem::path AHome, TLogClock AClock)
    : FHome(std::move(AHome)), FClock(std::move(AClock)) {
  IdTCPSvr.ListenQueue = 64;
  IdTCPSvr.OnConnect = [this](TVLContext& c) { IdTCPSvrConnect(c); };
  IdTCPSvr.OnExecute = [this](TVLContext& c) { IdTCPSvrExecute(c); };
  IdTCPSvr.OnDisconnect = [this](TVLContext& c) { IdTCPSvrDisconnect(c); };
  IdTCPSvr.OnException = [this](TVLContext& c, const std::exception& e) {
    IdTCPSvrException(c, e);
  };
  IdTCPSvr.OnListenException = [this](const std::exception& e) { IdTCPSvrListenException(e); };
  KillTimer.SetInterval(std::chrono::milliseconds(60000));
  KillTimer.OnTimer = [this] { KillTimerTimer(); };
}

TVelmoraDBMiddleware3::~TVelmoraDBMiddleware3() {
  ServiceStop();
}

void TVelmoraDBMiddleware3::WriteLog(std::string_view AText, std::string_view AError,
                                     std::int32_t AErrorNo) {
  if (!u_Logs) return;
  try {
    u_Logs->AddLog(FormatLogEntry(u_Logs->Now(), AText, AError, AErrorNo));
  } catch (...) {
    // Logging never raises.
  }
}

void TVelmoraDBMiddleware3::LoadSettings() {
  u_Path = WithSlash(std::filesystem::absolute(FHome).lexically_normal().string());

  // A missing file reads as empty (all defaults). A file that exists but cannot be read is
  // logged and the defaults apply as well.
  std::optional<TVLIniFile> ini;
  try {
    ini.emplace(u_Path + kSettingsFileName);
  } catch (const std::exception& e) {
    WriteLog("Settings Error!", e.what(), ErrorNoOf(e));
  }
  auto readStr = [&](const char* AKey, std::string_view ADefault) {
    return ini ? ini->ReadString(kSettingsSection, AKey, ADefault) : std::string(ADefault);
  };
  auto readInt = [&](const char* AKey, std::int32_t ADefault) {
    return ini ? ini->ReadInteger(kSettingsSection, AKey, ADefault) : ADefault;
  };
  auto readBool = [&](const char* AKey, bool ADefault) {
    return ini ? ini->ReadBool(kSettingsSection, AKey, ADefault) : ADefault;
  };
  // An empty folder value (the manager writes one when its field is left empty) means the
  // default folder; a relative one is taken below the program folder, never below the working
  // directory of the process.
  auto readFolder = [&](const char* AKey) {
    std::string v = readStr(AKey, "");
    if (v.empty()) return u_Path + "Files/";
    if (v.front() != '/') v = u_Path + v;
    return WithSlash(std::move(v));
  };

  FDefaultConnID = readStr("Default", "");
  IdTCPSvr.DefaultPort = readInt("Port", kDefaultPort);
  IdTCPSvr.MaxConnections = readInt("MaxConn", kDefaultMaxConn);
  u_KillTime = readInt("KillTime", kDefaultKillTime);
  u_PublicFolder = readFolder("PublicFolder");
  u_PrivateFolder = readFolder("PrivateFolder");
  u_MultiAccess = readBool("MultiAccess", true);
  u_TestMode = readBool("TestMode", false);
  u_TestModeCMD = readBool("TestMode_CMD", false);
  u_LoinCheck = readBool("LoginCheck", true);
  u_CodePage = readStr("CodePage", kDefaultCodePage);
  if (u_CodePage.empty()) u_CodePage = kDefaultCodePage;
  u_MaxFrameSize = readInt("MaxFrameSize", static_cast<std::int32_t>(kDefaultMaxFrameSize));
  if (u_MaxFrameSize <= 0) u_MaxFrameSize = kDefaultMaxFrameSize;
}

void TVelmoraDBMiddleware3::LoadConnections() {
  u_Default = 0;
  u_DBParams.clear();
  try {
    TVLConnRows rows = LoadConnList(u_Path + kConnListFileName);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].ConnectionID == FDefaultConnID) u_Default = static_cast<std::int32_t>(i);
    u_DBParams = std::move(rows);
  } catch (const std::exception& e) {
    u_Default = 0;
    WriteLog("ConnList Error!", e.what(), ErrorNoOf(e));
  }
}

void TVelmoraDBMiddleware3::ServiceStart() {
  if (FRunning) return;
  try {
    u_Path = WithSlash(std::filesystem::absolute(FHome).lexically_normal().string());
    u_Logs = std::make_unique<TTallyLog>(u_Path, kLogName, FClock);
    LoadSettings();
    SetCodePage(u_CodePage);
    LoadConnections();

    const int port = IdTCPSvr.DefaultPort;
    if (port < 1 || port > 65535)
      throw TVLError("Invalid port " + std::to_string(port) + " (settings key Port in " + u_Path +
                     kSettingsFileName + "): the port must be 1 to 65535");
    // The stop waits for connection threads at most KillTime minutes (one minute at least).
    IdTCPSvr.TerminateWaitTime = std::chrono::minutes(u_KillTime > 0 ? u_KillTime : 1);
    IdTCPSvr.Activate();
    KillTimer.SetEnabled(true);
    FRunning = true;
  } catch (...) {
    Teardown();
    throw;
  }

  WriteLog("The Service Started!");
  if (u_TestMode) {
    const std::string defaultID =
        u_DBParams.empty() ? std::string()
                           : u_DBParams[static_cast<std::size_t>(u_Default)].ConnectionID;
    WriteLog("Test... Local Path: " + u_Path);
    WriteLog("Test... Default ConnectionID: " + defaultID);
    WriteLog("Test... Port: " + std::to_string(IdTCPSvr.BoundPort()));
    WriteLog("Test... Default KillTime: " + std::to_string(u_KillTime));
  }
}

void TVelmoraDBMiddleware3::Teardown() noexcept {
  KillTimer.SetEnabled(false);
  if (IdTCPSvr.Active()) IdTCPSvr.Deactivate();
  u_DBParams.clear();
  u_Default = 0;
  u_Logs.reset();
}

bool TVelmoraDBMiddleware3::ServiceStop() {
  if (!FRunning) return true;
  KillTimer.SetEnabled(false);
  std::size_t left = 0;
  if (IdTCPSvr.Active()) {
    KillConnections(true);
    left = IdTCPSvr.Deactivate();
  }
  u_DBParams.clear();
  u_Default = 0;
  if (left > 0)
    WriteLog("ServiceStop",
             std::to_string(left) + " connection thread(s) still running after " +
                 std::to_string(IdTCPSvr.TerminateWaitTime.count()) + " ms",
             0);
  WriteLog("The Service Stopped!");
  FRunning = false;
  // Threads still running may log; their log stays open until the process ends.
  if (left == 0)
    u_Logs.reset();
  else
    static_cast<void>(u_Logs.release());
  return left == 0;
}

std::int32_t TVelmoraDBMiddleware3::IndexOfConnID(std::string_view AConnID) const {
  for (std::size_t i = 0; i < u_DBParams.size(); ++i)
    if (u_DBParams[i].ConnectionID == AConnID) return static_cast<std::int32_t>(i);
  return -1;
}

void TVelmoraDBMiddleware3::KillConnections(bool AAll) {
  auto list = IdTCPSvr.LockList();
  for (TVLContext* c : list) {
    // A context whose slot holds no session has no request time and is left alone by the idle
    // walk.
    if (AAll) c->Disconnect();
  }
}

// The timer runs one tick at a time and counts the next interval from the end of this one.
void TVelmoraDBMiddleware3::KillTimerTimer() {
  try {
    KillConnections(false);
  } catch (const std::exception& e) {
    WriteLog("KillTimer", e.what(), 0);
  }
}

void TVelmoraDBMiddleware3::IdTCPSvrConnect(TVLContext&) {}

// Until requests are served, whatever a client sends is read and dropped.
void TVelmoraDBMiddleware3::IdTCPSvrExecute(TVLContext& AContext) {
  std::uint8_t sink[4096];
  AContext.ReadSome(sink);
}

void TVelmoraDBMiddleware3::IdTCPSvrDisconnect(TVLContext& AContext) {
  // Empty the slot first, then free what it held.
  std::unique_ptr<TVLContextData> data = AContext.TakeData();
  data.reset();
}

void TVelmoraDBMiddleware3::IdTCPSvrException(TVLContext& AContext,
                                              const std::exception& AException) {
  if (dynamic_cast<const EVLConnClosedGracefully*>(&AException)) return;
  WriteLog(AContext.PeerIP(), std::string("IdTCPSvrException: ") + AException.what(),
           ErrorNoOf(AException));
}

void TVelmoraDBMiddleware3::IdTCPSvrListenException(const std::exception& AException) {
  WriteLog("ListenException", AException.what(), ErrorNoOf(AException));
}

}  // namespace velmora
