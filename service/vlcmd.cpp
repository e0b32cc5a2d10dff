// Command handlers of the service module, one per command letter. The dispatch (vlsvc.cpp) has
// already read the frame, stamped the request time and applied the gates; each handler takes
// its fields from APayload, works through the session (SessionOf) and sends exactly one reply
// with SendReply or SendReplyBytes. Failures inside a handler's guard become one log entry and
// one E reply; the connection stays open unless a handler says otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "database/backends/clientdb.h"
#include "database/datapacket.h"
#include "database/fieldtype.h"
#include "service/vldbconn.h"
#include "service/vlframe.h"
#include "service/vlsvc.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Texts of the handlers, exactly as clients and the log see them.
constexpr const char* kInitError = "초기화 오류!";
constexpr const char* kConnIDError = "\"Connection ID\" 오류!";
constexpr const char* kNoConnections = "설정된 데이터베이스 연결이 없습니다!";
constexpr const char* kNoDatabase = "데이터베이스 연결이 선택되지 않았습니다!";
constexpr const char* kLoginMissing = "\"사용자 ID\" 또는 \"암호\"가 입력되지 않았습니다!";
constexpr const char* kLoginFailed = "사용자인증에 실패했습니다!";
constexpr const char* kNoFile = "파일이 존재하지 않습니다!";
constexpr const char* kEmptyFile = "파일에 오류가 있습니다! ( Size = 0 )";
constexpr const char* kNoData = "처리할 자료가 없습니다!";
constexpr const char* kBadFileName = "허용되지 않는 파일 이름입니다!";
constexpr const char* kDatabaseRefused = "허용되지 않는 데이터베이스 이름입니다!";
constexpr const char* kFileTooLarge = "파일이 너무 큽니다! ( 2 GiB 이상 )";

// Files travel whole in one frame whose size the other end counts in a signed 32-bit number:
// the largest file is 2^31-1 bytes; 2 GiB and more cannot be sent.
constexpr std::uint64_t kMaxFileSize = 0x7FFFFFFFu;

// The session's database object; raises when no connection was selected (S) yet.
TVLDatabase& DatabaseOf(TVLDBConn& ASession) {
  if (!ASession.FVLDatabase) throw TVLError(kNoDatabase, -1);
  return *ASession.FVLDatabase;
}

// Connects ADB, counting the connect for the session's connection.
void CountedConnect(TVLDBConn& ASession, TVLDatabase& ADB, TVLMetrics& AMetrics) {
  try {
    ADB.Connect();
  } catch (...) {
    AMetrics.CountConnect(ASession.FConnIndex, false);
    throw;
  }
  AMetrics.CountConnect(ASession.FConnIndex, true);
}

// The database object, connected: a failed Connect of S (or a lost connection) is retried here.
TVLDatabase& ConnectedDatabaseOf(TVLDBConn& ASession, TVLMetrics& AMetrics) {
  TVLDatabase& db = DatabaseOf(ASession);
  if (!db.GetConnected()) CountedConnect(ASession, db, AMetrics);
  return db;
}

// AValue as an SQL string literal, for the test-mode log only: in single quotation marks, inner
// ones doubled. The statements themselves never contain client text (see BindClientText).
std::string LogLiteral(std::string_view AValue) {
  std::string out;
  out.reserve(AValue.size() + 2);
  out.push_back('\'');
  for (char c : AValue) {
    if (c == '\'') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool StartsWithNoCase(std::string_view AText, std::size_t APos, std::string_view APrefix) {
  if (AText.size() - APos < APrefix.size()) return false;
  for (std::size_t i = 0; i < APrefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(AText[APos + i]);
    const auto b = static_cast<unsigned char>(APrefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && StartsWithNoCase(A, 0, B);
}

// One placeholder name of the login or version SQL (without the ":") and the client's text for it.
struct TClientValue {
  std::string_view Name;
  std::string_view Value;
};

// One pass over ASQL for the log: every occurrence of ":" and a value's name (letter case
// ignored) is replaced by the value as a literal. Replaced text is never searched again.
std::string SubstituteForLog(std::string_view ASQL, std::initializer_list<TClientValue> AValues) {
  std::string out;
  out.reserve(ASQL.size() + 64);
  std::size_t p = 0;
  while (p < ASQL.size()) {
    if (ASQL[p] == ':') {
      const TClientValue* hit = nullptr;
      for (const auto& v : AValues)
        if (StartsWithNoCase(ASQL, p + 1, v.Name)) {
          hit = &v;
          break;
        }
      if (hit) {
        out += LogLiteral(hit->Value);
        p += 1 + hit->Name.size();
        continue;
      }
    }
    out.push_back(ASQL[p++]);
  }
  return out;
}

// UTF-8 text (already valid: the fields are sanitised on receipt) as UTF-16LE code units.
TBytes Utf16LeOf(std::string_view AText) {
  TBytes out;
  out.reserve(AText.size() * 2);
  const auto unit = [&out](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < AText.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(AText, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      ++i;
    } else {
      i += n;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Binds the client's texts to the current statement of ADB as text parameters, through the same
// SetParams path as the values of O: every parameter whose name equals a value's name (letter
// case ignored) gets that value as a wide string; other parameters stay NULL. So client text is
// never part of the statement text, whatever the database and its literal rules. A text holding
// a NUL byte is refused (TVLError): a text parameter would end there, silently binding another
// value.
void BindClientText(TVLDatabase& ADB, std::initializer_list<TClientValue> AValues) {
  for (const auto& v : AValues)
    if (v.Value.find('\0') != std::string_view::npos)
      throw TVLError("The value for \":" + std::string(v.Name) +
                         "\" holds a NUL byte, which a text parameter cannot carry",
                     -1);
  const std::vector<std::string> names = ADB.GetParamNames();
  TBytes buffer;
  for (std::size_t i = 0; i < names.size(); ++i)
    for (const auto& v : AValues) {
      if (!EqualsNoCase(names[i], v.Name)) continue;
      buffer = Utf16LeOf(v.Value);
      if (buffer.size() > static_cast<std::size_t>(INT32_MAX))
        throw TVLError("The value for \":" + std::string(v.Name) + "\" is too long", -1);
      const auto size = static_cast<std::int32_t>(buffer.size());
      buffer.push_back(0);  // the zero byte SetParams expects after the value
      ADB.SetParams(static_cast<std::int32_t>(i), ftWideString, buffer, size);
      break;
    }
}

}  // namespace

namespace {

std::string Utf8Of(std::span<const std::uint8_t> ABytes) {
  return SanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
}

// The client's file name below AFolder: "\" separates folders; absolute names, drive letters,
// ".." parts and NUL bytes are refused, and so is a name whose real path (symbolic links
// followed) leaves the folder. Returns false with the reason for a refused name.
bool ClientPath(const std::string& AFolder, std::string_view AName, std::string& APath,
                std::string& AWhy) {
  std::string name(AName);
  std::replace(name.begin(), name.end(), '\\', '/');
  APath = AFolder + name;
  if (name.find('\0') != std::string::npos) {
    AWhy = "the name holds a NUL byte";
    return false;
  }
  if (!name.empty() && name.front() == '/') {
    AWhy = "absolute names are not allowed";
    return false;
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    AWhy = "drive letters are not allowed";
    return false;
  }
  for (std::size_t p = 0; p <= name.size();) {
    std::size_t q = name.find('/', p);
    if (q == std::string::npos) q = name.size();
    if (name.compare(p, q - p, "..") == 0) {
      AWhy = "\"..\" parts are not allowed";
      return false;
    }
    p = q + 1;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(AFolder), ec);
  const fs::path real = ec ? fs::path() : fs::weakly_canonical(fs::path(APath), ec);
  if (ec) {
    AWhy = "the name cannot be resolved: " + ec.message();
    return false;
  }
  const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end() && !(std::next(b) == base.end() && b->empty())) {
    AWhy = "the name leads outside the folder";
    return false;
  }
  return true;
}

// Local date-time in the packet form ("yyyymmdd", plus "T" hh:nn:ss and milliseconds unless it
// is exactly midnight).
std::string PacketDateTime(TVLDateTime ATime) {
  const TVLLocalTime t = SplitLocalTime(ATime);
  const std::tm& tm = t.Fields;
  char buf[32];
  char* end = FormatPacketDateTimeTo(buf, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec, t.Milli);
  return std::string(buf, end);
}

}  // namespace

std::string XmlEscape(std::string_view AText) {
  return EscapeXml(AText);
}

std::string LoginSQLForLog(std::string_view ASQL, std::string_view AGroupID,
                           std::string_view AUserID, std::string_view APassword) {
  return SubstituteForLog(ASQL, {{"grp_id", AGroupID}, {"usr_id", AUserID}, {"passwd", APassword}});
}

std::string VerSQLForLog(std::string_view ASQL, std::string_view AType) {
  return SubstituteForLog(ASQL, {{"type", AType}});
}

// ---------------------------------------------------------------------------------------------
// S: select connection

void TVelmoraDBMiddleware3::CmdSetDatabase(TVLContext& AContext, TBytes& APayload) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    if (session.FInitialized) {
      WriteLog(session.ConnID() + " - SetVLDatabase Error", kInitError, 0);
      SendReply(AContext, rcError, kInitError, 0);
      return;
    }
    TVLDBParam param;
    param.ConnectionID = GetField(APayload);
    param.Database = GetField(APayload);
    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test - RCV_ConnectionID: " + param.ConnectionID +
               ", RCV_DatabaseName: " + param.Database);

    std::int32_t index;
    if (param.ConnectionID.empty()) {
      index = u_Default;
      if (index < 0 || static_cast<std::size_t>(index) >= u_DBParams.size()) {
        WriteLog(session.ConnID() + " - SetVLDatabase Error", kNoConnections, 0);
        SendReply(AContext, rcError, kNoConnections, 0);
        return;
      }
    } else {
      index = IndexOfConnID(param.ConnectionID);
      if (index < 0) {
        WriteLog(session.ConnID() + " - SetVLDatabase Error", kConnIDError, 0);
        SendReply(AContext, rcError, kConnIDError, 0);
        if (AContext.Connected()) AContext.Disconnect();
        return;
      }
    }
    const TVLDBParam& entry = u_DBParams[static_cast<std::size_t>(index)];
    param.ProviderName = entry.ProviderName;
    param.Server = entry.Server;
    param.Port = entry.Port;
    if (param.Database.empty()) {
      param.Database = entry.Database;
    } else {
      // The client's database name is untrusted (S needs no login): it may only name another
      // database of the configured kind and place (ClientDatabase).
      const std::string requested = param.Database;
      std::string why;
      if (!ClientDatabase(entry, requested, param.Database, why)) {
        WriteLog(session.ConnID() + " - SetVLDatabase Error",
                 requested + "\r\n" + kDatabaseRefused + " (" + why + ")", 0);
        SendReply(AContext, rcError, kDatabaseRefused, 0);
        return;
      }
    }
    param.UserName = entry.UserName;
    param.Password = entry.Password;
    param.UseUnicode = entry.UseUnicode;
    param.LoginSQL = entry.LoginSQL;
    param.VerSQL = entry.VerSQL;

    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test",
               "ConnectionID = " + param.ConnectionID + "\r\nProviderName = " + param.ProviderName +
                   "\r\nServer = " + param.Server + "\r\nDatabase = " + param.Database +
                   "\r\nUseUnicode = " + (param.UseUnicode ? "True" : "False") +
                   "\r\nLoginSQL = " + param.LoginSQL + "\r\nVerSQL = " + param.VerSQL,
               0);
    session.SetVLDatabase(param);
    session.FConnIndex = index;
    Metrics.SessionMove(session.FMetricsState, TVLSessionState::Selected);
    WriteLog(session.ConnID() + " - SetVLDatabase(" + param.ConnectionID + ")");
    CountedConnect(session, *session.FVLDatabase, Metrics);
    if (u_TestMode) WriteLog(session.ConnID() + " - VLDatabase.Connect");
    SendReply(AContext, 'S', {}, 0);
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
  }
}

// ---------------------------------------------------------------------------------------------
// K: login

void TVelmoraDBMiddleware3::CmdLogin(TVLContext& AContext, TBytes& APayload) {
  try {
    // An address in its pause after too many failures gets no database work at all.
    if (const long wait = FLoginThrottle.RefusedFor(AContext.PeerIP())) {
      Metrics.CountLoginThrottled();
      SendReply(AContext, rcError, LoginPausedText(wait), kLoginPausedErrorNo);
      return;
    }
    TVLDBConn& session = SessionOf(AContext);
    TVLDatabase& db = ConnectedDatabaseOf(session, Metrics);
    const std::string group = GetField(APayload);
    const std::string user = GetField(APayload);
    const std::string password = GetField(APayload);
    if (user.empty() || password.empty()) {
      Metrics.CountLoginFailure();
      WriteLog(session.ConnID() + " - Login Error", kLoginMissing, 0);
      SendReply(AContext, rcError, kLoginMissing, 0);
      return;
    }
    db.SetSQLText(session.FLoginSQL);
    BindClientText(db, {{"grp_id", group}, {"usr_id", user}, {"passwd", password}});
    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test - Login",
               LoginSQLForLog(session.FLoginSQL, group, user, password), 0);
    TBytes packet;
    std::string error;
    std::int32_t errorNo = 0;
    const std::int32_t n = db.Fetch(packet, error, errorNo);
    if (n < 0) {
      WriteLog(session.ConnID() + " - Login Error", error, errorNo);
      SendReply(AContext, rcError, error, errorNo);
      return;
    }
    if (n == 0) {
      Metrics.CountLoginFailure();
      WriteLog(session.ConnID() + " - Login Error: " + kLoginFailed);
      SendReply(AContext, rcError, kLoginFailed, 0);
      if (FLoginThrottle.Failed(AContext.PeerIP()))
        WriteLog(AContext.PeerIP() + " Login Paused!",
                 std::to_string(u_LoginFailLimit) +
                     " failed logins within a minute; logins from this address are refused for " +
                     std::to_string(u_LoginFailPause) + " seconds",
                 0);
      return;
    }
    session.FIsLogin = true;
    const std::string mark = session.SetLogin(group, user);
    Metrics.SessionMove(session.FMetricsState, TVLSessionState::LoggedIn);
    WriteLog(mark + " - Login(<" + group + ">_" + user + ")");
    SendReplyBytesInPlace(AContext, 'K', packet, n);
    if (!u_MultiAccess) {
      // The newest login of a group and user wins: every older login of the same pair is
      // locked out; its next L, O or X is refused and closed by the lock gate. "Older" is told
      // by the login sequence, not by the session ID: two clients of one address connecting
      // within the same millisecond share their ID text, and two logins whose walks overlap
      // would otherwise lock each other out, leaving the user with no session at all.
      const std::uint64_t mine = session.LoginSeq();
      auto list = IdTCPSvr.LockList();
      for (TVLContext* c : list) {
        auto* other = dynamic_cast<TVLDBConn*>(c->Data());
        if (!other || other == &session || other->LoginSeq() >= mine) continue;
        if (other->GroupID() == group && other->UserID() == user && !other->IsLock()) {
          other->Lock();
          Metrics.CountLockOut();
          Metrics.SessionMove(other->FMetricsState, TVLSessionState::LockedOut);
        }
      }
    }
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
  }
}

// ---------------------------------------------------------------------------------------------
// O and X: statement records

void TVelmoraDBMiddleware3::ReadStatement(TVLDBConn& ASession, TVLDatabase& ADB,
                                          TVLRecordReader& AReader, bool AExec, TBytes& AValue,
                                          TBytes& APayload) {
  // The whole record is read before the statement is set, so that the payload can go first: a
  // large statement is then held once by the request, never twice.
  TVLStatementRecord record = AReader.Statement();
  if (u_TestMode) {
    WriteLog(ASession.ConnID() + (AExec ? " ...Test - Exec(" : " ...Test - Open(") +
                 std::to_string(record.Length) + ")",
             record.SQL, 0);
    for (std::size_t i = 0; i < record.Params.size(); ++i) {
      const TVLParamEntry& p = record.Params[i];
      std::string name(FieldTypeName(p.Type));
      if (name.empty()) name = "Unknown(" + std::to_string(p.Type) + ")";
      WriteLog(ASession.ConnID() + " ...Test - Param[" + std::to_string(i) +
               (AExec ? "].Siz: " : "].Size = ") + std::to_string(p.Size + 1) +
               (AExec ? ", Type: " : ", Type = ") + name);
    }
  }
  // O ignores what follows its record; X is done with the payload after its last record.
  const bool last = !AExec || AReader.AtEnd();
  if (last && record.Params.empty()) TBytes().swap(APayload);
  ADB.SetSQLText(std::move(record.SQL));
  for (std::size_t i = 0; i < record.Params.size(); ++i) {
    const TVLParamEntry& p = record.Params[i];
    // The value bytes and one zero byte after them, as SetParams expects.
    AValue.assign(p.Value.begin(), p.Value.end());
    AValue.push_back(0);
    ADB.SetParams(static_cast<std::int32_t>(i), p.Type, AValue, p.Size);
  }
  if (last && !record.Params.empty()) TBytes().swap(APayload);
}

void TVelmoraDBMiddleware3::CmdOpen(TVLContext& AContext, TBytes& APayload) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    TVLDatabase& db = ConnectedDatabaseOf(session, Metrics);
    TVLRecordReader reader(APayload);
    TBytes value;
    ReadStatement(session, db, reader, false, value, APayload);
    TBytes packet;
    std::string error;
    std::int32_t errorNo = 0;
    const std::int32_t n = db.Fetch(packet, error, errorNo);
    if (n < 0) {
      WriteLog(session.ConnID() + " - Open Error", error, errorNo);
      SendReply(AContext, rcError, error, errorNo);
      return;
    }
    SendReplyBytesInPlace(AContext, 'O', packet, n);
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
  }
}

void TVelmoraDBMiddleware3::CmdExec(TVLContext& AContext, TBytes& APayload) {
  TVLDatabase* db = nullptr;
  try {
    TVLDBConn& session = SessionOf(AContext);
    db = &ConnectedDatabaseOf(session, Metrics);
    db->BeginTransaction();
    TVLRecordReader reader(APayload);
    TBytes value, counts;
    std::int32_t statements = 0;
    while (!reader.AtEnd()) {
      ReadStatement(session, *db, reader, true, value, APayload);
      AppendInt32LE(counts, db->ExecSQL());
      ++statements;
    }
    db->Commit();
    SendReplyBytes(AContext, 'X', counts, statements);
  } catch (const std::exception& e) {
    // All or nothing: nothing of the batch stays when any part of it failed.
    if (db) {
      try {
        if (db->GetInTransaction()) db->Rollback();
      } catch (const std::exception& r) {
        WriteLog(AContext.PeerIP(), std::string("Rollback: ") + r.what(), ErrorNoOf(r));
      }
    }
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
  }
}

// ---------------------------------------------------------------------------------------------
// V: version

void TVelmoraDBMiddleware3::CmdGetVer(TVLContext& AContext, TBytes& APayload) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    TVLDatabase& db = ConnectedDatabaseOf(session, Metrics);
    const std::string type = Utf8Of(APayload);
    db.SetSQLText(session.FVerSQL);
    BindClientText(db, {{"type", type}});
    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test - GetVer", VerSQLForLog(session.FVerSQL, type), 0);
    std::string error;
    std::int32_t errorNo = 0;
    const std::string version = db.GetStrVal(error, errorNo);
    if (!version.empty()) {
      WriteLog(session.ConnID() + " - GetVer(" + type + ")");
      SendReply(AContext, 'V', version, 0);
    } else {
      WriteLog(session.ConnID() + " - GetVer Error", error, errorNo);
      SendReply(AContext, rcError, error, errorNo);
    }
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), ErrorNoOf(e));
    SendReply(AContext, rcError, e.what(), ErrorNoOf(e));
  }
}

// ---------------------------------------------------------------------------------------------
// G and P: files

// No guard of its own: a file that exists but cannot be read raises out of the handler and ends
// the connection's request loop (the exception event reports it).
void TVelmoraDBMiddleware3::CmdGetFile(TVLContext& AContext, TBytes& APayload, bool AIsLogin) {
  const std::string name = Utf8Of(APayload);
  std::string path, why;
  if (!ClientPath(AIsLogin ? u_PrivateFolder : u_PublicFolder, name, path, why)) {
    WriteLog(AContext.PeerIP() + " - GetFile Error",
             path + "\r\n" + kBadFileName + " (" + why + ")", 0);
    SendReply(AContext, rcError, kBadFileName, 0);
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WriteLog(AContext.PeerIP() + " - GetFile Error", path + "\r\n" + kNoFile, 0);
    SendReply(AContext, rcError, kNoFile, 0);
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TVLError("Cannot open file \"" + path + "\": " + std::strerror(errno), errno);
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0)
    throw TVLError("Cannot read file \"" + path + "\": " + std::strerror(errno), errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    WriteLog(AContext.PeerIP() + " - GetFile Error", path + "\r\n" + kEmptyFile, 0);
    SendReply(AContext, rcError, kEmptyFile, 0);
    return;
  }
  if (size > kMaxFileSize) {
    WriteLog(AContext.PeerIP() + " - GetFile Error",
             path + "\r\n" + kFileTooLarge + " Size = " + std::to_string(size), 0);
    SendReply(AContext, rcError, kFileTooLarge, 0);
    return;
  }
  WriteLog(AContext.PeerIP() + " - GetFile(" + path + ")");
  // Streamed from the file chunk by chunk: the frame length is the size read above.
  SendReplyFile(AContext, 'G', fd, size, 0);
}

void TVelmoraDBMiddleware3::CmdPutFile(TVLContext& AContext, TBytes& APayload, bool AIsLogin) {
  const auto sep = std::find(APayload.begin(), APayload.end(), kFieldSeparator);
  if (sep == APayload.end() || std::next(sep) == APayload.end()) {
    WriteLog(AContext.PeerIP() + " - PutFile Error", kNoData, 0);
    SendReply(AContext, rcError, kNoData, 0);
    return;
  }
  const std::string name = Utf8Of(std::span<const std::uint8_t>(
      APayload.data(), static_cast<std::size_t>(sep - APayload.begin())));
  const std::span<const std::uint8_t> content(&*std::next(sep),
                                              static_cast<std::size_t>(APayload.end() - sep - 1));
  std::string path, why;
  if (!ClientPath(AIsLogin ? u_PrivateFolder : u_PublicFolder, name, path, why)) {
    WriteLog(AContext.PeerIP() + " - PutFile Error",
             path + "\r\n" + kBadFileName + " (" + why + ")", 0);
    SendReply(AContext, rcError, kBadFileName, 0);
    return;
  }
  if (content.size() > kMaxFileSize) {
    WriteLog(AContext.PeerIP() + " - PutFile Error", path + "\r\n" + kFileTooLarge, 0);
    SendReply(AContext, rcError, kFileTooLarge, 0);
    return;
  }
  // A missing folder of the name is created, one level only.
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) ::mkdir(path.substr(0, slash + 1).c_str(), 0755);
  try {
    // Written beside the target and renamed over it: a failed upload leaves the old file.
    WriteFileAtomic(path,
                    std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                    0644);
    Metrics.CountFileUp(content.size());
    SendReply(AContext, 'P', {}, 0);
    WriteLog(AContext.PeerIP() + " - PutFile(" + path + ")");
  } catch (const std::exception& e) {
    WriteLog(AContext.PeerIP(), e.what(), 0);
    SendReply(AContext, rcError, e.what(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// L: connected clients

// No guard of its own: a failed reply ends the request loop.
void TVelmoraDBMiddleware3::CmdUserList(TVLContext& AContext) {
  std::string packet =
      "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"IP\" fieldtype=\"string\" required=\"true\" WIDTH=\"32\"/>"
      "<FIELD attrname=\"ConnTime\" fieldtype=\"datetime\" required=\"true\"/>"
      "<FIELD attrname=\"GroupID\" fieldtype=\"string\" WIDTH=\"50\"/>"
      "<FIELD attrname=\"UserID\" fieldtype=\"string\" WIDTH=\"50\"/>"
      "</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>";
  std::int32_t rows = 0;
  {
    auto list = IdTCPSvr.LockList();
    for (TVLContext* c : list) {
      // A connection whose accept event has not stored its session yet is not listed (and not
      // counted), so the value always equals the number of rows.
      const auto* s = dynamic_cast<const TVLDBConn*>(c->Data());
      if (!s) continue;
      packet += "<ROW IP=\"" + c->PeerIP() + "\" ConnTime=\"" + PacketDateTime(s->FConnTime) +
                "\" GroupID=\"" + XmlEscape(s->GroupID()) + "\" UserID=\"" +
                XmlEscape(s->UserID()) + "\"/>";
      ++rows;
    }
  }
  packet += "</ROWDATA></DATAPACKET>";
  WriteLog(AContext.PeerIP() + " - UserList");
  SendReplyBytes(AContext, 'L',
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                               packet.size()),
                 rows);
}

}  // namespace velmora
