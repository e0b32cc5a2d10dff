#include "service/vlsvc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "common/inifile.h"
#include "database/dblog.h"
#include "service/httpstatus.h"
#include "service/vldbconn.h"
#include "service/vlframe.h"

namespace velmora {

namespace {

// Texts of the dispatch, exactly as clients and the log see them.
constexpr const char* kInvalidCommand = "Invalid Command!";
constexpr const char* kInvalidCommandLog = "Invalid Commad!";  // the log's spelling, kept as is
constexpr const char* kLoginGateRefused = "접근이 허용되지 않았습니다!";
constexpr const char* kLockGateRefused = "다른 사용자에 의해 접속이 차단되었습니다!";

// The command byte as one character for the test-mode line: the byte taken as a code point
// (U+0000 to U+00FF), so that no byte can produce invalid UTF-8 in the log.
std::string CommandChar(std::uint8_t ACmd) {
  if (ACmd < 0x80) return std::string(1, static_cast<char>(ACmd));
  return {static_cast<char>(0xC0 | (ACmd >> 6)), static_cast<char>(0x80 | (ACmd & 0x3F))};
}

// Code of the latest reply sent on this thread: each connection has its own thread, so after a
// dispatch it holds the outcome of that connection's command.
thread_local std::uint8_t tlReplyCode = 0;

// How often the optional readiness check connects to the default connection.
constexpr std::chrono::seconds kReadyCheckInterval{5};

// Set by the reply functions when the request being answered on this thread sent a large
// reply (see IdTCPSvrExecute).
thread_local bool GLargeReply = false;

std::string WithSlash(std::string AFolder) {
  if (AFolder.empty() || AFolder.back() != '/') AFolder += '/';
  return AFolder;
}

}  // namespace

std::string LoginPausedText(long ASeconds) {
  return "Too many failed logins from this address: try again in " + std::to_string(ASeconds) +
         (ASeconds == 1 ? " second." : " seconds.");
}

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
  IdTCPSvr.OnHandshakeException = [this](TVLContext& c, const std::exception& e) {
    IdTCPSvrHandshakeException(c, e);
  };
  IdTCPSvr.OnLimitRefused = [this] { Metrics.CountRefused(TVLRefuseReason::MaxConn); };
  RequestWatch.OnCancel = [this](TVLContext& c, const std::string& AReason) {
    WriteLog(c.PeerIP() + " - " + AReason);
  };
  Metrics.RenderMore = [this](std::string& AOut) { Pools.Render(AOut); };
  KillTimer.SetInterval(kKillTimerInterval);
  KillTimer.OnTimer = [this] { KillTimerTimer(); };
  Cluster.OnLog = [this](const std::string& AText, const std::string& AError) {
    WriteLog(AText, AError, 0);
  };
  Cluster.OnLogin = [this](const std::string& AGroupID, const std::string& AUserID,
                           std::uint64_t ASeq) {
    if (!u_MultiAccess) LockOlderLogins(AGroupID, AUserID, ASeq);
  };
  Cluster.LocalLoginSeq = [] { return TVLDBConn::LastLoginSeq(); };
  Cluster.OnPause = [this](const std::string& AIP, int ASeconds) {
    FLoginThrottle.Pause(AIP, std::chrono::seconds(ASeconds));
  };
}

TVelmoraDBMiddleware3::~TVelmoraDBMiddleware3() {
  ServiceStop();
}

void TVelmoraDBMiddleware3::WriteLog(std::string_view AText, std::string_view AError,
                                     std::int32_t AErrorNo) {
  if (!u_Logs) return;
  try {
    std::vector<std::string> summaries;
    const bool write = u_TestMode || LogLimiter.Admit(AText, AError, AErrorNo,
                                                      std::chrono::steady_clock::now(), summaries);
    const auto now = u_Logs->Now();
    for (const auto& s : summaries) u_Logs->AddLog(FormatLogEntry(now, s, {}, 0));
    if (write) u_Logs->AddLog(FormatLogEntry(now, AText, AError, AErrorNo));
  } catch (...) {
    // Logging never raises.
  }
}

void TVelmoraDBMiddleware3::FlushLogLimits(bool AAll) {
  if (!u_Logs) return;
  try {
    std::vector<std::string> summaries;
    LogLimiter.Flush(std::chrono::steady_clock::now(), AAll, summaries);
    const auto now = u_Logs->Now();
    for (const auto& s : summaries) u_Logs->AddLog(FormatLogEntry(now, s, {}, 0));
  } catch (...) {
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
  // Each key with its default from kSetupKeys.
  auto readStr = [&](const TVLSetting& AKey) {
    return ini ? ini->ReadString(kSetupSection, AKey.Key, AKey.Text) : std::string(AKey.Text);
  };
  auto readInt = [&](const TVLSetting& AKey) {
    return ini ? ini->ReadInteger(kSetupSection, AKey.Key, AKey.Number) : AKey.Number;
  };
  auto readBool = [&](const TVLSetting& AKey) {
    return ini ? ini->ReadBool(kSetupSection, AKey.Key, AKey.Number != 0) : AKey.Number != 0;
  };
  // An empty folder value (the manager writes one when its field is left empty) means the
  // default folder; a relative one is taken below the program folder, never below the working
  // directory of the process.
  auto readFolder = [&](const TVLSetting& AKey) {
    return ResolveSetupFolder(readStr(AKey), u_Path);
  };

  FDefaultConnID = readStr(SetupKey("Default"));
  IdTCPSvr.DefaultPort = readInt(SetupKey("Port"));
  IdTCPSvr.MaxConnections = readInt(SetupKey("MaxConn"));
  // Connections of one client address; 0 or less: no limit of its own.
  IdTCPSvr.MaxConnectionsPerIP = readInt(SetupKey("MaxConnPerIP"));
  u_KillTime = readInt(SetupKey("KillTime"));
  u_PublicFolder = readFolder(SetupKey("PublicFolder"));
  u_PrivateFolder = readFolder(SetupKey("PrivateFolder"));
  u_MultiAccess = readBool(SetupKey("MultiAccess"));
  u_TestMode = readBool(SetupKey("TestMode"));
  u_TestModeCMD = readBool(SetupKey("TestMode_CMD"));
  u_LoinCheck = readBool(SetupKey("LoginCheck"));
  u_CodePage = readStr(SetupKey("CodePage"));
  if (u_CodePage.empty()) u_CodePage = SetupKey("CodePage").Text;
  u_MaxFrameSize = readInt(SetupKey("MaxFrameSize"));
  if (u_MaxFrameSize <= 0) u_MaxFrameSize = SetupKey("MaxFrameSize").Number;
  u_TLSPort = readInt(SetupKey("TLSPort"));
  u_TLS.CertFile = ResolveSetupFile(readStr(SetupKey("TLSCertFile")), u_Path);
  u_TLS.KeyFile = ResolveSetupFile(readStr(SetupKey("TLSKeyFile")), u_Path);
  u_TLS.CAFile = ResolveSetupFile(readStr(SetupKey("TLSCAFile")), u_Path);
  u_TLSClientCertText = readStr(SetupKey("TLSClientCert"));
  u_PlainAllowText = readStr(SetupKey("PlainAllow"));
  u_LoginFailLimit = readInt(SetupKey("LoginFailLimit"));
  u_LoginFailPause = readInt(SetupKey("LoginFailPause"));
  u_MetricsPort = readInt(SetupKey("MetricsPort"));
  u_MetricsAddress = readStr(SetupKey("MetricsAddress"));
  if (u_MetricsAddress.empty()) u_MetricsAddress = SetupKey("MetricsAddress").Text;
  u_DrainTime = std::max(readInt(SetupKey("DrainTime")), 0);
  u_ReadyCheckConnect = readBool(SetupKey("ReadyCheckConnect"));
  // Resource limits. MaxMemory is in MiB; 0, a negative value or no key take the default from
  // the machine's memory. SendTimeOut is in seconds; 0 turns it off, a negative value is taken
  // as the default.
  const std::int32_t maxMemory = readInt(SetupKey("MaxMemory"));
  u_MaxMemory = maxMemory > 0 ? static_cast<std::uint64_t>(maxMemory) << 20 : DefaultMaxMemory();
  u_SendTimeOut = readInt(SetupKey("SendTimeOut"));
  if (u_SendTimeOut < 0) u_SendTimeOut = SetupKey("SendTimeOut").Number;
  // QueryTimeOut in seconds; 0 or less: no time limit.
  u_QueryTimeOut = std::max(readInt(SetupKey("QueryTimeOut")), 0);
  // Pools: seconds; a negative value is taken as 0 (no waiting; idle connections kept).
  u_PoolWait = std::max(readInt(SetupKey("PoolWait")), 0);
  u_PoolIdle = std::max(readInt(SetupKey("PoolIdle")), 0);
  u_ClusterRedis = readStr(SetupKey("ClusterRedis"));
  u_ClusterPassword = readStr(SetupKey("ClusterPassword"));
  u_NodeName = readStr(SetupKey("NodeName"));
  u_ClusterTTL = readInt(SetupKey("ClusterTTL"));
  if (u_ClusterTTL <= 0) u_ClusterTTL = SetupKey("ClusterTTL").Number;
  u_ClusterTimeOut = readInt(SetupKey("ClusterTimeOut"));
  if (u_ClusterTimeOut <= 0) u_ClusterTimeOut = SetupKey("ClusterTimeOut").Number;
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

void TVelmoraDBMiddleware3::CollectServerFolders() {
  std::vector<std::string> folders{u_Path, u_PublicFolder, u_PrivateFolder};
  for (const TVLDBParam& p : u_DBParams) {
    // A database given as a file (SQLite, Firebird, an ODBC "Database=" path) shows its folder
    // in the database's own messages.
    std::string db = p.Database;
    const auto key = db.find("Database=");
    if (key != std::string::npos) db = db.substr(key + 9, db.find(';', key) - key - 9);
    if (db.rfind("file:", 0) == 0) db.erase(0, 5);
    if (db.empty() || db.front() != '/') continue;
    const auto slash = db.rfind('/');
    if (slash > 0) folders.push_back(db.substr(0, slash + 1));
  }
  std::vector<std::string> all;
  for (std::string f : folders) {
    f = WithSlash(std::move(f));
    all.push_back(f);
    // The same folder as the system resolves it (symbolic links, "..").
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(f, ec);
    if (!ec) all.push_back(WithSlash(real.string()));
  }
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // The root folder would strip every slash of every message.
  all.erase(std::remove(all.begin(), all.end(), std::string("/")), all.end());
  FServerFolders = std::move(all);
}

std::string TVelmoraDBMiddleware3::HideServerPaths(std::string AText) const {
  for (const std::string& f : FServerFolders) {
    for (auto p = AText.find(f); p != std::string::npos; p = AText.find(f, p))
      AText.erase(p, f.size());
    // The folder named without its final slash.
    const std::string bare = f.substr(0, f.size() - 1);
    for (auto p = AText.find(bare); p != std::string::npos; p = AText.find(bare, p + 1)) {
      const std::size_t end = p + bare.size();
      const bool whole =
          end == AText.size() || !(std::isalnum(static_cast<unsigned char>(AText[end])) ||
                                   AText[end] == '_' || AText[end] == '-' || AText[end] == '.');
      if (whole) AText.replace(p, bare.size(), ".");
    }
  }
  return AText;
}

void TVelmoraDBMiddleware3::RemoveStaleUploads() {
  std::vector<std::string> folders{u_PublicFolder};
  if (u_PrivateFolder != u_PublicFolder) folders.push_back(u_PrivateFolder);
  for (const std::string& folder : folders) {
    for (const auto& path : RemoveStaleTempFiles(folder))
      WriteLog("Removed an upload's temporary file left by a crash: " + path.string());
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
    // Lines of the database layer (text written with U+FFFD, ...) go into this log.
    SetDatabaseLog(this, [this](std::string_view AText) { WriteLog(AText); });
    CollectServerFolders();
    RemoveStaleUploads();

    const int port = IdTCPSvr.DefaultPort;
    if (port < 1 || port > 65535)
      throw TVLError("Invalid port " + std::to_string(port) + " (settings key Port in " + u_Path +
                     kSettingsFileName + "): the port must be 1 to 65535");
    // TLS and the plain port's address list: a setting that cannot work refuses the start,
    // as a port in use does.
    IdTCPSvr.SecurePort = -1;
    FTLS.reset();
    if (u_TLSPort != 0) {
      if (u_TLSPort < 1 || u_TLSPort > 65535)
        throw TVLError("Invalid port " + std::to_string(u_TLSPort) + " (settings key TLSPort in " +
                       u_Path + kSettingsFileName + "): the port must be 1 to 65535, or 0");
      u_TLS.ClientCert = ParseClientCertMode(u_TLSClientCertText);
      FTLS = std::make_shared<TVLTLSServer>(u_TLS);
      IdTCPSvr.SecurePort = u_TLSPort;
      IdTCPSvr.SecureTransport = FTLS;
    }
    const TVLAddrList plainAllow = TVLAddrList::Parse(u_PlainAllowText);
    if (plainAllow.Empty()) {
      IdTCPSvr.PlainFilter = nullptr;
    } else {
      IdTCPSvr.PlainFilter = [this, plainAllow](const std::string& AIP) {
        if (plainAllow.Contains(AIP)) return true;
        Metrics.CountRefused(TVLRefuseReason::PlainAllow);
        WriteLog(AIP + " Refused!",
                 "not in PlainAllow: plain connections from this address are closed", 0);
        return false;
      };
    }
    FLoginThrottle.Configure(u_LoginFailLimit, std::chrono::seconds(u_LoginFailPause));
    Metrics.Configure(u_DBParams);
    Metrics.State.store(TVLServiceState::Starting);
    StartStatus();
    // The stop waits for the connections' events at most KillTime minutes (one minute at least).
    IdTCPSvr.TerminateWaitTime = std::chrono::minutes(u_KillTime > 0 ? u_KillTime : 1);
    IdTCPSvr.SendTimeout = std::chrono::seconds(u_SendTimeOut);
    // A small request is read whole by the I/O thread; D, which never blocks, is answered there.
    // A length error or a large body (the memory budget may make it wait) goes to a worker
    // at once, which reads the rest itself.
    const auto smallLimit =
        std::min<std::int64_t>(u_MaxFrameSize, static_cast<std::int64_t>(kFreeRequestBytes));
    IdTCPSvr.FrameCheck = [smallLimit](TVLContext& AContext,
                                       std::span<const std::uint8_t> ABuffered) {
      if (ABuffered.size() < kFrameHeaderSize) return TVLFrameState::NeedMore;
      const std::int64_t length = ReadInt64LE(ABuffered.data());
      if (length < 1 || length > smallLimit) return TVLFrameState::Worker;
      if (ABuffered.size() - kFrameHeaderSize < static_cast<std::uint64_t>(length))
        return TVLFrameState::NeedMore;
      std::uint8_t cmd = ABuffered[kFrameHeaderSize];  // scrambled as body byte 0
      ScrambleBytesAt(std::span<std::uint8_t>(&cmd, 1), false, 0);
      if (cmd == 'D') return TVLFrameState::Inline;
      // An O whose statement can wait for its result without a thread starts on the I/O thread.
      if (cmd == 'O' && OpenCanRunInline(AContext)) return TVLFrameState::Inline;
      return TVLFrameState::Worker;
    };
    MemoryBudget.SetLimit(u_MaxMemory);
    RequestWatch.QueryTimeOut = std::chrono::seconds(u_QueryTimeOut);
    RequestWatch.Start();
    Pools.Settings.Wait = std::chrono::seconds(u_PoolWait);
    Pools.Settings.Idle = std::chrono::seconds(u_PoolIdle);
    Pools.Metrics = &Metrics;
    Pools.Start();
    StartCluster();
    IdTCPSvr.Activate();
    KillTimer.SetEnabled(true);
    FRunning = true;
    Metrics.State.store(TVLServiceState::Ready);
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
  if (FTLS) WriteLog("TLS on port " + std::to_string(IdTCPSvr.SecureBoundPort()));
  WarnReadableSecrets();
}

void TVelmoraDBMiddleware3::WarnReadableSecrets() {
  const struct {
    const char* Name;
    mode_t Bits;
    const char* Readers;
  } files[] = {{kSettingsFileName, S_IROTH, "other users"},
               {kConnListFileName, S_IRGRP | S_IROTH, "its group or other users"}};
  for (const auto& f : files) {
    struct stat st {};
    const std::string path = u_Path + f.Name;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & f.Bits) != 0)
      WriteLog("Security Warning!",
               path + " can be read by " + f.Readers + " (mode " +
                   std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                   std::to_string(st.st_mode & 7) + "); it holds passwords: chmod " +
                   (f.Bits == S_IROTH ? "640" : "600") + " it",
               0);
  }
}

bool TVelmoraDBMiddleware3::ReloadTLS() {
  if (!FRunning || !FTLS) {
    WriteLog("TLS Reload", "the service runs without TLS (TLSPort = 0); nothing to reload", 0);
    return false;
  }
  try {
    FTLS->Reload();
  } catch (const std::exception& e) {
    WriteLog("TLS Reload Failed! The old certificate stays", e.what(), ErrorNoOf(e));
    return false;
  }
  WriteLog("TLS Reloaded! " + u_TLS.CertFile);
  return true;
}

void TVelmoraDBMiddleware3::StartStatus() {
  if (u_MetricsPort == 0) return;
  if (u_MetricsPort < 1 || u_MetricsPort > 65535)
    throw TVLError("Invalid metrics port " + std::to_string(u_MetricsPort) +
                   " (settings key MetricsPort in " + u_Path + kSettingsFileName +
                   "): the port must be 1 to 65535, or 0 for none");
  if (u_MetricsPort == IdTCPSvr.DefaultPort)
    throw TVLError("The metrics port " + std::to_string(u_MetricsPort) +
                   " must differ from the service port (settings keys MetricsPort and Port)");
  FStatus = std::make_unique<TVLStatusServer>(Metrics);
  FStatus->Start(u_MetricsAddress, u_MetricsPort);
  if (u_ReadyCheckConnect && !u_DBParams.empty())
    FStatus->StartConnectCheck(u_DBParams[static_cast<std::size_t>(u_Default)],
                               kReadyCheckInterval);
}

int TVelmoraDBMiddleware3::MetricsBoundPort() const noexcept {
  return FStatus ? FStatus->BoundPort() : 0;
}

void TVelmoraDBMiddleware3::Drain() {
  Metrics.State.store(TVLServiceState::Draining);
  WriteLog("Draining: waiting up to " + std::to_string(u_DrainTime) +
           " second(s) for running commands");
  IdTCPSvr.StopListening();
  {
    // A connection waiting for its next request sees the end at once; one running a command
    // sends its reply and sees it after that.
    auto list = IdTCPSvr.LockList();
    for (TVLContext* c : list) c->ShutdownRead();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(u_DrainTime);
  while (IdTCPSvr.ThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t left = IdTCPSvr.ThreadCount();
  if (left > 0)
    WriteLog("Drain time over: " + std::to_string(left) + " connection(s) still running");
  else
    WriteLog("Drained: every connection ended");
}

void TVelmoraDBMiddleware3::Teardown() noexcept {
  KillTimer.SetEnabled(false);
  if (IdTCPSvr.Active()) IdTCPSvr.Deactivate();
  Cluster.Stop();
  RequestWatch.Stop();
  Pools.Stop();
  ClearDatabaseLog(this);
  FStatus.reset();
  Metrics.State.store(TVLServiceState::Stopped);
  u_DBParams.clear();
  u_Default = 0;
  u_Logs.reset();
}

bool TVelmoraDBMiddleware3::ServiceStop() {
  if (!FRunning) return true;
  Metrics.State.store(TVLServiceState::Draining);
  if (u_DrainTime > 0 && IdTCPSvr.Active()) Drain();
  KillTimer.SetEnabled(false);
  std::size_t left = 0;
  if (IdTCPSvr.Active()) {
    // Disconnected connections that run a statement have it cancelled by the request watch,
    // so their threads end within moments.
    KillConnections(true);
    left = IdTCPSvr.Deactivate();
  }
  if (left == 0) RequestWatch.Stop();
  // Idle pooled connections close now; those of threads still running close when given back.
  Pools.Stop();
  // The node leaves the cluster's client list at once.
  Cluster.Stop();
  // The endpoint answers until every connection has ended.
  FStatus.reset();
  Metrics.State.store(TVLServiceState::Stopped);
  u_DBParams.clear();
  u_Default = 0;
  ClearDatabaseLog(this);
  FlushLogLimits(true);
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
  const TVLDateTime now = std::chrono::system_clock::now();
  auto list = IdTCPSvr.LockList();
  for (TVLContext* c : list) {
    if (AAll) {
      c->Disconnect();
      continue;
    }
    // The slot is set and emptied under the list lock held here, so a session seen now cannot
    // be freed by its thread before this walk ends.
    const auto* session = dynamic_cast<const TVLDBConn*>(c->Data());
    if (session && IdleMinutes(now, session->RequestTime(), IdleMinute) >= u_KillTime) {
      c->Disconnect();
      Metrics.CountReaperClose();
    }
  }
}

// Timer thread. The timer runs one tick at a time and counts the next interval from the end of
// this one, which is what disabling it for the walk and enabling it afterwards would give;
// toggling it here instead would race with ServiceStop disabling it.
void TVelmoraDBMiddleware3::KillTimerTimer() {
  try {
    KillConnections(false);
  } catch (const std::exception& e) {
    WriteLog("KillTimer", e.what(), 0);
  }
  FlushLogLimits(false);
  ReleaseFreeMemory();
}

// ---------------------------------------------------------------------------------------------
// Frame layer

bool TVelmoraDBMiddleware3::ReadRequest(TVLContext& AContext, std::uint8_t& ACmd, TBytes& APayload,
                                        TVLMemoryCharge& ACharge) {
  std::uint8_t head[kFrameHeaderSize];
  AContext.ReadBytes(head, sizeof head);
  const std::int64_t length = ReadInt64LE(head);
  if (u_TestMode) WriteLog(AContext.PeerIP() + " ...Test - Length: " + std::to_string(length));
  Metrics.CountReceived(sizeof head);
  if (length < 1 || length > u_MaxFrameSize) {
    ReplyError(AContext, AContext.PeerIP(), kLengthError, -1,
               std::string(kLengthError) + " " + std::to_string(length));
    if (length > u_MaxFrameSize) AContext.Disconnect();
    return false;
  }

  // The buffer grows with the bytes that arrived, never to the announced size up front: a
  // client announcing a large frame and sending little costs little. Its capacity doubles, so a
  // large body is moved a few times only, and each growth is charged to the budget first.
  constexpr std::size_t kChunk = 64 * 1024;
  const auto total = static_cast<std::size_t>(length);
  ACharge = TVLMemoryCharge(MemoryBudget);
  TBytes body;
  while (body.size() < total) {
    const std::size_t have = body.size();
    if (have == body.capacity()) {
      const std::size_t capacity = std::min(total, std::max(kChunk, have * 2));
      if (capacity > kFreeRequestBytes && !ACharge.GrowTo(capacity, BudgetWait)) {
        WriteLog(AContext.PeerIP(),
                 std::string(kMemoryError) + " (request " + std::to_string(length) +
                     " bytes, MaxMemory " + std::to_string(MemoryBudget.Limit()) + " bytes, " +
                     std::to_string(MemoryBudget.InUse()) + " in use)",
                 -1);
        SendReply(AContext, rcError, kMemoryError, -1);
        AContext.Disconnect();
        ACharge.Reset();
        return false;
      }
      body.reserve(capacity);
    }
    body.resize(have + std::min({total - have, kChunk, body.capacity() - have}));
    const std::size_t got =
        AContext.ReadSome(std::span<std::uint8_t>(body.data() + have, body.size() - have));
    body.resize(have + got);
  }
  Metrics.CountReceived(body.size());
  APayload = SplitRequestBody(std::move(body), ACmd);
  return true;
}

void TVelmoraDBMiddleware3::ReplyError(TVLContext& AContext, std::string_view ALogText,
                                       std::string_view AText, std::int32_t AErrorNo,
                                       std::string_view ALogError) {
  WriteLog(ALogText, ALogError.empty() ? AText : ALogError, AErrorNo);
  SendReply(AContext, rcError, AText, AErrorNo);
}

void TVelmoraDBMiddleware3::ReplyError(TVLContext& AContext, const std::exception& AError) {
  // A pooled wait ended because the client is gone: the request watch logged it, and there is
  // nobody to answer.
  if (dynamic_cast<const EVLPoolWaitCancelled*>(&AError)) return;
  ReplyError(AContext, AContext.PeerIP(), AError.what(), ErrorNoOf(AError));
}

void TVelmoraDBMiddleware3::SendReply(TVLContext& AContext, std::uint8_t ACode,
                                      std::string_view AText, std::int32_t AValue) {
  std::string hidden;
  if (ACode == rcError && !FServerFolders.empty()) {
    hidden = HideServerPaths(std::string(AText));
    AText = hidden;
  }
  SendReplyBytes(AContext, ACode,
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(AText.data()),
                                               AText.size()),
                 AValue);
}

// A large reply is charged to the budget while it is being sent (past the limit if need be: it
// exists already), so that new requests wait for it to drain.
void TVelmoraDBMiddleware3::SendReplyBytes(TVLContext& AContext, std::uint8_t ACode,
                                           std::span<const std::uint8_t> APayload,
                                           std::int32_t AValue) {
  if (APayload.size() >= kLargeBuffer) GLargeReply = true;
  TVLMemoryCharge charge(MemoryBudget);
  if (APayload.size() > kFreeRequestBytes) charge.ForceTo(2 * APayload.size());
  const TBytes frame = MakeReplyFrame(ACode, AValue, APayload);
  tlReplyCode = ACode;
  AContext.Write(frame);
  Metrics.CountSent(frame.size());
}

void TVelmoraDBMiddleware3::SendReplyPacket(TVLContext& AContext, std::uint8_t ACode,
                                            TVLPacket& APacket, std::int32_t AValue) {
  const std::size_t size = APacket.Size();
  if (size >= kLargeBuffer) GLargeReply = true;
  TVLMemoryCharge charge(MemoryBudget);
  if (size > kFreeRequestBytes) charge.ForceTo(size);
  const auto head = MakeReplyHeader(ACode, AValue, size);
  tlReplyCode = ACode;
  // The pieces are scrambled in place at their offset in the payload and sent as they are: the
  // whole packet in one gathered write when it is small, else a megabyte at a time, each part
  // sent when it is ready (a part may span pieces; a write gathers at most kMaxParts). A failed
  // write leaves the rest unscrambled: the packet is not used again.
  constexpr std::size_t kPart = 1024 * 1024;
  constexpr std::size_t kMaxParts = 16;
  const std::size_t step = size <= 2 * kPart ? size : kPart;
  std::array<std::span<const std::uint8_t>, kMaxParts> parts;
  parts[0] = head;
  std::size_t count = 1;
  const auto flush = [&] {
    AContext.Write(std::span(parts.data(), count));
    count = 0;
  };
  std::size_t at = 0;  // payload bytes scrambled so far
  std::size_t partEnd = step;
  APacket.ForEachPiece([&](std::span<std::uint8_t> APiece) {
    while (!APiece.empty()) {
      const std::span<std::uint8_t> bit = APiece.first(std::min(APiece.size(), partEnd - at));
      ScrambleReplyPayloadAt(bit, at);
      if (count == kMaxParts) flush();
      parts[count++] = bit;
      at += bit.size();
      APiece = APiece.subspan(bit.size());
      if (at == partEnd) {
        flush();
        partEnd += step;
      }
    }
  });
  if (count > 0) flush();  // the header of an empty payload
  Metrics.CountSent(head.size() + size);
  if (ACode == 'O' || ACode == 'K') Metrics.ObserveResultPacket(size);
}

void TVelmoraDBMiddleware3::SendReplyFile(TVLContext& AContext, std::uint8_t ACode, int AFd,
                                          std::uint64_t ASize, std::int32_t AValue) {
  constexpr std::size_t kFileChunk = 256 * 1024;
  TVLMemoryCharge charge(MemoryBudget);
  charge.ForceTo(kFileChunk);
  TBytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(ASize, kFileChunk)));
  const auto head = MakeReplyHeader(ACode, AValue, static_cast<std::size_t>(ASize));
  tlReplyCode = ACode;
  std::uint64_t sent = 0;
  bool first = true;
  while (sent < ASize) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ASize - sent, kFileChunk));
    std::size_t have = 0;
    while (have < want) {
      const ssize_t n =
          ::pread(AFd, chunk.data() + have, want - have, static_cast<off_t>(sent + have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Part of the frame may be on the wire already: only closing ends it cleanly.
        const int err = n < 0 ? errno : 0;
        AContext.Disconnect();
        throw TVLError(err ? std::string("Cannot read the file: ") + std::strerror(err)
                           : "The file became shorter while it was sent",
                       err);
      }
      have += static_cast<std::size_t>(n);
    }
    const std::span<std::uint8_t> piece(chunk.data(), want);
    ScrambleReplyPayloadAt(piece, sent);
    if (first)
      AContext.Write(head, piece);
    else
      AContext.Write(piece);
    first = false;
    sent += want;
  }
  Metrics.CountSent(kReplyHeaderSize + ASize);
  Metrics.CountFileDown(ASize);
}

// ---------------------------------------------------------------------------------------------
// Connection events, on the connection's own thread

void TVelmoraDBMiddleware3::IdTCPSvrConnect(TVLContext& AContext) {
  Metrics.CountAccepted();
  try {
    auto session = std::make_unique<TVLDBConn>(AContext);
    // Worker threads wait for room like a request body; an I/O thread does not wait.
    session->FPacketCharge.Attach(
        MemoryBudget, kFreeRequestBytes, BudgetWait,
        []() noexcept { return !TVLTCPServer::OnIOThread(); }, kMemoryError);
    Metrics.SessionMove(session->FMetricsState, TVLSessionState::Connected);
    if (Cluster.Active())
      session->FClusterKey =
          Cluster.SessionAdd(session->ConnID(), AContext.PeerIP(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 session->FConnTime.time_since_epoch())
                                 .count());
    AContext.SetData(std::move(session));
    if (const TVLTransport* t = AContext.Transport())
      WriteLog(AContext.PeerIP() + " Connected! (" + t->Describe() + ")");
    else
      WriteLog(AContext.PeerIP() + " Connected!");
    SendReply(AContext, rcConnected, {}, 0);
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    try {
      SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
    } catch (const std::exception&) {
      // The connection is gone already; it is closed below either way.
    }
    if (AContext.Connected()) AContext.Disconnect();
  }
}

struct TVelmoraDBMiddleware3::TRequestRun {
  TRequestRun(TVelmoraDBMiddleware3& ASvc, std::uint8_t ACmd, std::int32_t AConnIndex)
      : Svc(ASvc), Cmd(ACmd), Start(std::chrono::steady_clock::now()), ConnIndex(AConnIndex) {
    Svc.Metrics.CommandStarted();
  }
  // The ticket goes first, then the command is counted: with the outcome Done took, or as an E
  // when the request ended by an exception.
  ~TRequestRun() {
    Watched.reset();
    Svc.Metrics.CommandEnded();
    Svc.Metrics.RecordCommand(TVLMetrics::CommandIndex(Cmd), Outcome,
                              std::chrono::steady_clock::now() - Start, ConnIndex);
  }
  TRequestRun(const TRequestRun&) = delete;
  TRequestRun& operator=(const TRequestRun&) = delete;

  // The request answered on this thread (tlReplyCode holds its reply's code).
  void Done(const TVLDBConn& ASession) {
    Watched.reset();
    Outcome = tlReplyCode;
    ConnIndex = ASession.FConnIndex;
    // A request that moved large buffers gives their memory back to the system, so resident
    // memory settles after bursts of large requests and replies.
    if (GLargeReply || Payload.capacity() >= kLargeBuffer || Charge.Bytes() >= kLargeBuffer) {
      TBytes().swap(Payload);
      Charge.Reset();
      ReleaseFreeMemory();
    }
  }

  TVelmoraDBMiddleware3& Svc;
  std::uint8_t Cmd;
  std::chrono::steady_clock::time_point Start;
  std::uint8_t Outcome = rcError;
  std::int32_t ConnIndex;
  TBytes Payload;
  TVLMemoryCharge Charge;  // the payload's share of the budget, until the request is answered
  std::optional<TVLRequestWatch::TTicket> Watched;
};

// An await that holds a request's state (TRequestRun) until its reply.
class TVelmoraDBMiddleware3::TRequestAwait : public TVLAwait {
 public:
  TRequestAwait(TVelmoraDBMiddleware3& ASvc, TVLDBConn& ASession, std::unique_ptr<TRequestRun> ARun)
      : FSvc(ASvc), FSession(ASession), FRun(std::move(ARun)) {}

 protected:
  // Sends the request's reply with ASend and ends the request's state, as IdTCPSvrExecute ends
  // it after a handler (ASend may keep it for a later step, as CmdOpen's await does).
  template <class F>
  TStep Reply(F ASend) {
    tlReplyCode = 0;
    GLargeReply = false;
    ASend();
    if (FRun) {
      FRun->Done(FSession);
      FRun.reset();
    }
    return TStep::Done;
  }

  TVelmoraDBMiddleware3& FSvc;
  TVLDBConn& FSession;
  std::unique_ptr<TRequestRun> FRun;
};

// Waits on the connection's I/O thread for the result of an O that CmdOpen started there; the
// session and its database object stay untouched by anything else meanwhile (the connection
// belongs to the await). A result that would take long to finish is finished on a worker; so is
// an O that has no socket to wait for (it cannot run in steps, or its quick run was given up),
// which a worker runs whole.
//
// A pooled session's O holds its borrowed connection (ALease) meanwhile; the I/O thread gives it
// back only when that needs no round trip (no transaction left open, the connection up),
// otherwise a worker finishes the request and gives it back with the pool's checks. An await
// that ends without its last step (the request raised) closes the connection instead, since a
// statement may still be on its way on it.
class TVelmoraDBMiddleware3::TOpenAwait : public TVelmoraDBMiddleware3::TRequestAwait {
 public:
  TOpenAwait(TVelmoraDBMiddleware3& ASvc, TVLDBConn& ASession, std::unique_ptr<TRequestRun> ARun,
             const TVLFetchWait& AWait, TVLPoolLease ALease)
      : TRequestAwait(ASvc, ASession, std::move(ARun)),
        FLease(std::move(ALease)),
        FFromStart(AWait.Socket < 0) {
    Fd = AWait.Socket;
    Write = AWait.Write;
    // An unpooled session's database connection is its own; a pooled one moves on.
    Own = !FLease;
  }
  ~TOpenAwait() override {
    if (FLease) FLease.Abandon(FSession.TakeDatabase());
  }

  TStep Step(TVLContext& AContext, bool AOnWorker) override {
    TVLDatabase& db = *FSession.FVLDatabase;
    if (!AOnWorker) {
      if (FFromStart) return TStep::Worker;
      TVLFetchWait wait;
      if (!db.ContinueFetch(wait)) {
        Fd = wait.Socket;
        Write = wait.Write;
        return TStep::Wait;
      }
      if (db.FinishFetchIsLong()) return TStep::Worker;
      if (FLease && (db.GetInTransaction() || !db.GetConnected())) return TStep::Worker;
    }
    return Reply([&] { FSvc.EndOpen(AContext, FSession, FLease, AOnWorker, FFromStart); });
  }

 private:
  TVLPoolLease FLease;
  bool FFromStart;  // no socket to wait for: a worker runs the statement with Fetch
};

std::unique_ptr<TVLAwait> TVelmoraDBMiddleware3::MakeOpenAwait(TVLDBConn& ASession,
                                                               std::unique_ptr<TRequestRun>& ARun,
                                                               const TVLFetchWait& AWait,
                                                               TVLPoolLease ALease) {
  return std::make_unique<TOpenAwait>(*this, ASession, std::move(ARun), AWait, std::move(ALease));
}

// A pooled session's O on an I/O thread that found no idle connection. It waits in the pool's
// queue without a thread: the session's pool signal (TVLDBConn::PoolSignal) sits in the I/O
// thread's epoll set, and the O goes on there with the connection it is granted (CmdOpen's inline
// path). What cannot be done without blocking (connecting in a granted free place, the end of
// PoolWait, a cancel by the request watch, the stop) a worker does, ending the wait as Borrow
// does and running CmdOpen's blocking path; so does the whole O when the pool does not queue it.
// The wait is registered with the session while it lasts, so the request watch reaches it.
class TVelmoraDBMiddleware3::TPoolWaitOpen : public TVelmoraDBMiddleware3::TRequestAwait {
 public:
  TPoolWaitOpen(TVelmoraDBMiddleware3& ASvc, TVLContext& AContext, TVLDBConn& ASession,
                std::unique_ptr<TRequestRun> ARun)
      : TRequestAwait(ASvc, ASession, std::move(ARun)), FPool(ASession.FPool) {
    TVLPoolSignal* signal = ASession.PoolSignal();
    // A grant that comes on an I/O thread is taken over by that thread: the O goes on there
    // at once, without waking this connection's I/O thread.
    const auto takeOver = [](void* AContext) noexcept {
      return TVLTCPServer::TakeOverAwait(static_cast<TVLContext*>(AContext));
    };
    if (signal && FPool->Enqueue(FWait, *signal, takeOver, &AContext)) {
      ASession.SetPoolWait(FPool.get(), &FWait);
      Fd = signal->Fd;
      Own = true;  // the session's own, closed with it
    }
  }
  ~TPoolWaitOpen() override {
    FSession.SetPoolWait(nullptr, nullptr);
    FPool->Dequeue(FWait);  // a request that ended while it waited
  }

  TStep Step(TVLContext& AContext, bool AOnWorker) override {
    if (!AOnWorker) {
      TVLPooledConn conn;
      switch (FPool->Collect(FWait, conn)) {
        case TVLPoolCollect::Waiting:
          return TStep::Wait;
        case TVLPoolCollect::Worker:
          return TStep::Worker;
        case TVLPoolCollect::Lent:
          break;
      }
      FSession.SetPoolWait(nullptr, nullptr);
      return Reply([&] { FSvc.CmdOpen(AContext, FRun->Payload, FRun, &conn); });
    }
    return Reply([&] {
      FSession.SetPoolWait(FPool.get(), &FWait);
      TVLPooledConn conn;
      try {
        conn = FPool->Finish(FWait);
      } catch (const std::exception& e) {
        FSession.SetPoolWait(nullptr, nullptr);
        FSvc.ReplyError(AContext, e);
        return;
      }
      FSession.SetPoolWait(nullptr, nullptr);
      FSvc.CmdOpen(AContext, FRun->Payload, FRun, &conn);
    });
  }

 private:
  std::shared_ptr<TVLConnPool> FPool;
  TVLPoolWait FWait;
};

std::unique_ptr<TVLAwait> TVelmoraDBMiddleware3::MakePoolWaitOpen(
    TVLContext& AContext, TVLDBConn& ASession, std::unique_ptr<TRequestRun>& ARun) {
  return std::make_unique<TPoolWaitOpen>(*this, AContext, ASession, std::move(ARun));
}

bool TVelmoraDBMiddleware3::OpenCanRunInline(TVLContext& AContext) {
  const auto* session = dynamic_cast<const TVLDBConn*>(AContext.Data());
  if (session == nullptr) return false;
  if (session->FPool) return session->FPool->FetchesInSteps();
  return session->FVLDatabase && session->FVLDatabase->CanFetchAsync();
}

void TVelmoraDBMiddleware3::IdTCPSvrExecute(TVLContext& AContext) {
  std::uint8_t cmd = 0;
  TBytes payload;
  TVLMemoryCharge charge;  // the payload's share of the budget, until the request is answered
  if (!ReadRequest(AContext, cmd, payload, charge)) return;
  TVLDBConn& session = SessionOf(AContext);
  if (u_TestMode && u_TestModeCMD)
    WriteLog(AContext.PeerIP() + " ...Test - Cmd(" + CommandChar(cmd) + ")");
  // Every request past the length check renews the idle clock, known command or not.
  session.StampRequest();
  // Counted once the command has answered (or failed out of its handler, which the exception
  // event answers with E).
  auto run = std::make_unique<TRequestRun>(*this, cmd, session.FConnIndex);
  run->Payload = std::move(payload);
  run->Charge = std::move(charge);
  tlReplyCode = 0;
  // The commands that run statements do so under the request watch.
  if (cmd == 'K' || cmd == 'O' || cmd == 'X' || cmd == 'V')
    run->Watched.emplace(RequestWatch, AContext, session);
  GLargeReply = false;
  Dispatch(AContext, session, cmd, run);
  // An O waiting for its result holds the request's state now.
  if (run) run->Done(session);
}

void TVelmoraDBMiddleware3::Dispatch(TVLContext& AContext, TVLDBConn& ASession, std::uint8_t ACmd,
                                     std::unique_ptr<TRequestRun>& ARun) {
  TBytes& APayload = ARun->Payload;
  switch (ACmd) {
    case 'D':
      SendReply(AContext, rcAcknowledge, {}, 0);
      break;
    case 'G':
      CmdGetFile(AContext, APayload, ASession.FIsLogin);
      break;
    case 'K':
      CmdLogin(AContext, APayload);
      break;
    case 'L':
      if (PassGates(AContext, ASession)) CmdUserList(AContext);
      break;
    case 'O':
      if (PassGates(AContext, ASession)) CmdOpen(AContext, APayload, ARun);
      break;
    case 'P':
      CmdPutFile(AContext, APayload, ASession.FIsLogin);
      break;
    case 'S':
      CmdSetDatabase(AContext, APayload);
      break;
    case 'V':
      CmdGetVer(AContext, APayload);
      break;
    case 'X':
      if (PassGates(AContext, ASession)) CmdExec(AContext, APayload);
      break;
    default:
      ReplyError(AContext, AContext.PeerIP(), kInvalidCommand, -1, kInvalidCommandLog);
      break;
  }
}

bool TVelmoraDBMiddleware3::PassGates(TVLContext& AContext, const TVLDBConn& ASession) {
  if (u_LoinCheck && !ASession.FIsLogin) {
    SendReply(AContext, rcError, kLoginGateRefused, -1);
    return false;
  }
  if (!u_MultiAccess && ASession.IsLock()) {
    SendReply(AContext, rcLocked, kLockGateRefused, -1);
    AContext.Disconnect();
    return false;
  }
  return true;
}

void TVelmoraDBMiddleware3::LockOlderLogins(const std::string& AGroupID, const std::string& AUserID,
                                            std::uint64_t ASeq) {
  auto list = IdTCPSvr.LockList();
  for (TVLContext* c : list) {
    auto* other = dynamic_cast<TVLDBConn*>(c->Data());
    if (!other || other->LoginSeq() == 0 || other->LoginSeq() >= ASeq || other->IsLock()) continue;
    if (other->GroupID() == AGroupID && other->UserID() == AUserID) {
      other->Lock();
      Metrics.CountLockOut();
      Metrics.SessionMove(other->FMetricsState, TVLSessionState::LockedOut);
    }
  }
}

void TVelmoraDBMiddleware3::StartCluster() {
  if (u_ClusterRedis.empty()) return;
  TVLClusterConfig config;
  if (!ParseClusterAddress(u_ClusterRedis, config))
    throw TVLError("Invalid cluster address \"" + u_ClusterRedis +
                   "\" (settings key ClusterRedis in " + u_Path + kSettingsFileName +
                   "): host:port expected");
  config.Password = u_ClusterPassword;
  config.Node = u_NodeName;
  if (config.Node.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    config.Node = std::string(host) + ":" + std::to_string(IdTCPSvr.DefaultPort);
  }
  config.TTL = std::chrono::seconds(u_ClusterTTL);
  config.TimeOut = std::chrono::milliseconds(u_ClusterTimeOut);
  Cluster.Start(std::move(config), &Metrics);
}

void TVelmoraDBMiddleware3::IdTCPSvrDisconnect(TVLContext& AContext) {
  WriteLog(AContext.PeerIP() + " Disconnected!");
  // Empty the slot first (under the list lock, so no walk still reads the session), then free
  // the session and with it its database object.
  std::unique_ptr<TVLContextData> data = AContext.TakeData();
  if (auto* session = dynamic_cast<TVLDBConn*>(data.get())) {
    Metrics.SessionMove(session->FMetricsState, TVLSessionState::Gone);
    Cluster.SessionRemove(session->FClusterKey);
  }
  data.reset();
}

// Runs after IdTCPSvrDisconnect, as the connection's last event; the server closes the socket
// afterwards.
void TVelmoraDBMiddleware3::IdTCPSvrException(TVLContext& AContext,
                                              const std::exception& AException) {
  if (dynamic_cast<const EVLConnClosedGracefully*>(&AException)) return;
  const std::string text = std::string("IdTCPSvrException: ") + AException.what();
  WriteLog(AContext.PeerIP(), text, ErrorNoOf(AException));
  if (AContext.Connected()) SendReply(AContext, rcError, text, ErrorNoOf(AException));
}

void TVelmoraDBMiddleware3::IdTCPSvrHandshakeException(TVLContext& AContext,
                                                       const std::exception& AException) {
  WriteLog(AContext.PeerIP() + " TLS Refused!", AException.what(), ErrorNoOf(AException));
}

void TVelmoraDBMiddleware3::IdTCPSvrListenException(const std::exception& AException) {
  WriteLog("ListenException", AException.what(), ErrorNoOf(AException));
}

}  // namespace velmora
