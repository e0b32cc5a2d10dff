// Command handlers of the service module, one per command letter. The dispatch (vlsvc.cpp) has
// already read the frame, stamped the request time and applied the gates; each handler takes
// its fields from APayload, works through the session (SessionOf) and sends exactly one reply
// with SendReply or SendReplyBytes. Failures inside a handler's guard become one log entry and
// one E reply (ReplyError); the connection stays open unless a handler says otherwise. File
// names are confined by ClientPath, client text in SQL is bound by BindClientText.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "database/backends/clientdb.h"
#include "database/datapacket.h"
#include "database/fieldtype.h"
#include "service/clientpath.h"
#include "service/clienttext.h"
#include "service/vldbconn.h"
#include "service/vlframe.h"
#include "service/vlsvc.h"

namespace velmora {

namespace {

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

// The database of one K, O, X or V. Unpooled: the session's own object, connected when it is
// not. Pooled: a connection borrowed from the session's pool (waiting as the pool says; raises
// what Borrow raises, EVLPoolWaitCancelled when the request watch ends the wait of a client that
// is gone) and lent to the session, so that the request watch cancels the statement on it,
// until Finish gives it back. The destructor gives it back as failed (rolled back) when
// Finish was not called. Owner thread.
class TDatabaseUse {
 public:
  TDatabaseUse(TVLDBConn& ASession, TVLMetrics& AMetrics) : FSession(ASession) {
    if (ASession.FPool) {
      // The request watch leaves the queue for a client that is gone (CancelStatement).
      TVLPoolWait wait;
      ASession.SetPoolWait(ASession.FPool.get(), &wait);
      TVLPooledConn conn;
      try {
        conn = ASession.FPool->Borrow(&wait);
      } catch (...) {
        ASession.SetPoolWait(nullptr, nullptr);
        throw;
      }
      ASession.SetPoolWait(nullptr, nullptr);
      Lend(std::move(conn));
    } else {
      ConnectedDatabaseOf(ASession, AMetrics);
    }
  }
  // Pooled: a connection the caller borrowed itself (TryBorrow), lent to the session here.
  TDatabaseUse(TVLDBConn& ASession, TVLPooledConn AConn) : FSession(ASession) {
    Lend(std::move(AConn));
  }
  ~TDatabaseUse() {
    try {
      Finish(false, true);
    } catch (...) {
      // a failed command: there was no commit to fail
    }
  }
  TDatabaseUse(const TDatabaseUse&) = delete;
  TDatabaseUse& operator=(const TDatabaseUse&) = delete;

  TVLDatabase& DB() { return DatabaseOf(FSession); }

  // Pooled: ends the transaction (committed when ACommit, else rolled back) and gives the
  // connection back; AFailed says the command failed, so the pool checks the connection still
  // works. Raises TVLError when the commit fails (the connection went back all the same).
  // Unpooled: nothing; the transaction is the backend's, as without a pool. Once only.
  void Finish(bool ACommit, bool AFailed) {
    if (FLease) FLease.Return(FSession.TakeDatabase(), ACommit, AFailed);
  }

  // Pooled: the lent connection goes on with the request (it stays lent to the session), and
  // whoever takes the lease gives it back. Unpooled: an empty lease.
  TVLPoolLease Release() { return std::move(FLease); }

 private:
  void Lend(TVLPooledConn AConn) {
    FLease = TVLPoolLease{FSession.FPool, AConn.Generation};
    FSession.LendDatabase(std::move(AConn.DB));
  }

  TVLDBConn& FSession;
  TVLPoolLease FLease;
};

std::string Utf8Of(std::span<const std::uint8_t> ABytes) {
  return SanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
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

// ---------------------------------------------------------------------------------------------
// S: select connection

void TVelmoraDBMiddleware3::CmdSetDatabase(TVLContext& AContext, TBytes& APayload) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    if (session.FInitialized) {
      ReplyError(AContext, session.ConnID() + " - SetVLDatabase Error", kInitError, 0);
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
        ReplyError(AContext, session.ConnID() + " - SetVLDatabase Error", kNoConnections, 0);
        return;
      }
    } else {
      index = IndexOfConnID(param.ConnectionID);
      if (index < 0) {
        ReplyError(AContext, session.ConnID() + " - SetVLDatabase Error", kConnIDError, 0);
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
        ReplyError(AContext, session.ConnID() + " - SetVLDatabase Error", kDatabaseRefused, 0,
                   requested + "\r\n" + kDatabaseRefused + " (" + why + ")");
        return;
      }
    }
    param.UserName = entry.UserName;
    param.Password = entry.Password;
    param.UseUnicode = entry.UseUnicode;
    param.LoginSQL = entry.LoginSQL;
    param.VerSQL = entry.VerSQL;
    param.PoolSize = entry.PoolSize;

    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test",
               "ConnectionID = " + param.ConnectionID + "\r\nProviderName = " + param.ProviderName +
                   "\r\nServer = " + param.Server + "\r\nDatabase = " + param.Database +
                   "\r\nUseUnicode = " + (param.UseUnicode ? "True" : "False") +
                   "\r\nLoginSQL = " + param.LoginSQL + "\r\nVerSQL = " + param.VerSQL,
               0);
    session.SetVLDatabase(param);
    session.FConnIndex = index;
    if (param.PoolSize > 0) {
      // Pooled: the object made above only checked the settings. The session's commands borrow
      // from the pool of this entry and database, which is named by the entry's ID.
      session.TakeDatabase();
      TVLDBParam shared = param;
      shared.ConnectionID = entry.ConnectionID;
      session.FPool = Pools.PoolFor(index, shared);
    }
    Metrics.SessionMove(session.FMetricsState, TVLSessionState::Selected);
    WriteLog(session.ConnID() + " - SetVLDatabase(" + param.ConnectionID + ")");
    if (session.FPool) {
      // A connection can be had: borrowed and given back at once, so a connect error is
      // reported here, as without a pool.
      TDatabaseUse use(session, Metrics);
      use.Finish(true, false);
    } else {
      CountedConnect(session, *session.FVLDatabase, Metrics);
    }
    if (u_TestMode) WriteLog(session.ConnID() + " - VLDatabase.Connect");
    SendReply(AContext, 'S', {}, 0);
  } catch (const std::exception& e) {
    ReplyError(AContext, e);
  }
}

// ---------------------------------------------------------------------------------------------
// K: login

void TVelmoraDBMiddleware3::CmdLogin(TVLContext& AContext, TBytes& APayload) {
  try {
    // An address in its pause after too many failures gets no database work at all.
    // In a cluster, a pause another node started reaches this throttle too (TVLCluster::OnPause).
    if (const long wait = FLoginThrottle.RefusedFor(AContext.PeerIP())) {
      Metrics.CountLoginThrottled();
      SendReply(AContext, rcError, LoginPausedText(wait), kLoginPausedErrorNo);
      return;
    }
    // In a cluster the login's number is drawn from the cluster-wide sequence while the login
    // is prepared and its query runs (the round trip overlaps them), so "newer" means the same
    // on every node. A login that fails leaves a gap in the sequence, nothing else.
    TVLCluster::TLoginTicket ticket = !u_MultiAccess && Cluster.Active()
                                          ? Cluster.BeginLoginSequence()
                                          : TVLCluster::TLoginTicket();
    TVLDBConn& session = SessionOf(AContext);
    TDatabaseUse use(session, Metrics);
    TVLDatabase& db = use.DB();
    const std::string group = GetField(APayload);
    const std::string user = GetField(APayload);
    const std::string password = GetField(APayload);
    if (user.empty() || password.empty()) {
      Metrics.CountLoginFailure();
      ReplyError(AContext, session.ConnID() + " - Login Error", kLoginMissing, 0);
      return;
    }
    db.SetSQLText(session.FLoginSQL);
    BindClientText(db, {{"grp_id", group}, {"usr_id", user}, {"passwd", password}});
    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test - Login",
               LoginSQLForLog(session.FLoginSQL, group, user, password), 0);
    TVLPacket packet;
    std::string error;
    std::int32_t errorNo = 0;
    const std::int32_t n = db.FetchPacket(packet, error, errorNo);
    use.Finish(n >= 0, n < 0);
    if (n < 0) {
      ReplyError(AContext, session.ConnID() + " - Login Error", error, errorNo);
      return;
    }
    if (n == 0) {
      Metrics.CountLoginFailure();
      WriteLog(session.ConnID() + " - Login Error: " + kLoginFailed);
      // Counted before the reply: a client that tries again at once (on any node) meets the
      // pause this failure starts.
      bool paused = FLoginThrottle.Failed(AContext.PeerIP());
      if (FLoginThrottle.Enabled() && Cluster.Active())
        paused =
            Cluster.LoginFailed(AContext.PeerIP(), u_LoginFailLimit, u_LoginFailPause) || paused;
      SendReply(AContext, rcError, kLoginFailed, 0);
      if (paused)
        WriteLog(AContext.PeerIP() + " Login Paused!",
                 std::to_string(u_LoginFailLimit) +
                     " failed logins within a minute; logins from this address are refused for " +
                     std::to_string(u_LoginFailPause) + " seconds",
                 0);
      return;
    }
    session.FIsLogin = true;
    // 0 without an answer from Redis: the node's own sequence.
    const std::uint64_t clusterSeq = Cluster.EndLoginSequence(ticket);
    const std::string mark = session.SetLogin(group, user, clusterSeq);
    if (Cluster.Active()) Cluster.SessionLogin(session.FClusterKey, mark, group, user);
    Metrics.SessionMove(session.FMetricsState, TVLSessionState::LoggedIn);
    WriteLog(mark + " - Login(<" + group + ">_" + user + ")");
    SendReplyPacket(AContext, 'K', packet, n);
    // The announcement goes out after the reply: the number was drawn before it, so a login
    // the client starts after this reply (on any node) draws a higher one; the other nodes
    // lock out their older sessions of the pair moments later, as this node does below.
    Cluster.PublishLogin(group, user, clusterSeq);
    if (!u_MultiAccess) {
      // The newest login of a group and user wins: every older login of the same pair is
      // locked out; its next L, O or X is refused and closed by the lock gate. "Older" is told
      // by the login sequence, not by the session ID: two clients of one address connecting
      // within the same millisecond share their ID text, and two logins whose walks overlap
      // would otherwise lock each other out, leaving the user with no session at all.
      const std::uint64_t mine = session.LoginSeq();
      LockOlderLogins(group, user, mine);
      // A newer login of the pair on another node whose announcement arrived before this
      // session stored its number: the walk of that announcement missed this session.
      if (Cluster.Active() && Cluster.NewestLogin(group, user) > mine)
        LockOlderLogins(group, user, mine + 1);
    }
  } catch (const std::exception& e) {
    ReplyError(AContext, e);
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

void TVelmoraDBMiddleware3::CmdOpen(TVLContext& AContext, TBytes& APayload,
                                    std::unique_ptr<TRequestRun>& ARun, TVLPooledConn* ABorrowed) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    std::optional<TDatabaseUse> borrowed;
    if (ABorrowed) {
      borrowed.emplace(session, std::move(*ABorrowed));
    } else if (AContext.Inline() && session.FPool) {
      // On the I/O thread, which must not wait: an idle connection now, or a place in the
      // queue that the I/O thread waits for among its other descriptors.
      TVLPooledConn conn;
      if (!session.FPool->TryBorrow(conn)) {
        AContext.Await(MakePoolWaitOpen(AContext, session, ARun));
        return;
      }
      borrowed.emplace(session, std::move(conn));
    }
    TDatabaseUse& use = borrowed ? *borrowed : borrowed.emplace(session, Metrics);
    TVLDatabase& db = use.DB();
    TVLRecordReader reader(APayload);
    TBytes value;
    ReadStatement(session, db, reader, false, value, APayload);
    TVLPacket packet;
    std::string error;
    std::int32_t errorNo = 0;
    std::int32_t n;
    if (AContext.Inline()) {
      // On the I/O thread: the statement is sent, and the I/O thread waits for its result
      // among its other sockets (TOpenAwait), holding a pooled connection meanwhile.
      TVLFetchWait wait;
      switch (db.StartFetch(wait)) {
        case TVLFetchStart::Waiting:
          AContext.Await(MakeOpenAwait(session, ARun, wait, use.Release()));
          return;
        case TVLFetchStart::Ready:
          n = db.FinishFetchPacket(packet, error, errorNo);
          if (n != kFetchOnThread) break;
          [[fallthrough]];
        default:
          // It cannot run without blocking (or its quick run was given up): a worker runs it.
          AContext.Await(MakeOpenAwait(session, ARun, TVLFetchWait{}, use.Release()));
          return;
      }
    } else {
      n = db.FetchPacket(packet, error, errorNo);
    }
    // A pooled connection goes back before the reply is sent: a slow client holds none. On the
    // I/O thread the statement never reached the server (or failed at once), so the connection
    // is idle and its own state tells whether it still works: no check round trip there.
    use.Finish(n >= 0, n < 0 && !AContext.Inline());
    ReplyOpen(AContext, session, n, packet, error, errorNo);
  } catch (const std::exception& e) {
    ReplyError(AContext, e);
  }
}

void TVelmoraDBMiddleware3::ReplyOpen(TVLContext& AContext, TVLDBConn& ASession,
                                      std::int32_t AFetched, TVLPacket& APacket,
                                      const std::string& AError, std::int32_t AErrorNo) {
  if (AFetched < 0) {
    ReplyError(AContext, ASession.ConnID() + " - Open Error", AError, AErrorNo);
    return;
  }
  SendReplyPacket(AContext, 'O', APacket, AFetched);
}

void TVelmoraDBMiddleware3::EndOpen(TVLContext& AContext, TVLDBConn& ASession, TVLPoolLease& ALease,
                                    bool AOnWorker, bool AFromStart) {
  try {
    TVLPacket packet;
    std::string error;
    std::int32_t errorNo = 0;
    std::int32_t n;
    try {
      TVLDatabase& db = DatabaseOf(ASession);
      n = AFromStart ? db.FetchPacket(packet, error, errorNo)
                     : db.FinishFetchPacket(packet, error, errorNo);
    } catch (...) {
      // Given back as failed (the pool checks it), as the blocking path's TDatabaseUse does.
      if (ALease) ALease.Return(ASession.TakeDatabase(), false, true);
      throw;
    }
    // Back before the reply is sent, as on the blocking path. On the I/O thread the await made
    // sure that this needs no round trip: no transaction is open and the connection is up, so
    // the connection's own state tells whether it still works.
    if (ALease) ALease.Return(ASession.TakeDatabase(), n >= 0, AOnWorker && n < 0);
    ReplyOpen(AContext, ASession, n, packet, error, errorNo);
  } catch (const std::exception& e) {
    ReplyError(AContext, e);
  }
}

void TVelmoraDBMiddleware3::CmdExec(TVLContext& AContext, TBytes& APayload) {
  TVLDatabase* db = nullptr;
  std::optional<TDatabaseUse> use;  // outlives the guard: the rollback below needs it
  try {
    TVLDBConn& session = SessionOf(AContext);
    use.emplace(session, Metrics);
    db = &use->DB();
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
    // Pooled: the retained transaction context of the backends that retain is ended as well.
    db = nullptr;
    use->Finish(true, false);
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
    // A pooled connection goes back rolled back for good (the pool checks it still works).
    use.reset();
    ReplyError(AContext, e);
  }
}

// ---------------------------------------------------------------------------------------------
// V: version

void TVelmoraDBMiddleware3::CmdGetVer(TVLContext& AContext, TBytes& APayload) {
  try {
    TVLDBConn& session = SessionOf(AContext);
    TDatabaseUse use(session, Metrics);
    TVLDatabase& db = use.DB();
    const std::string type = Utf8Of(APayload);
    db.SetSQLText(session.FVerSQL);
    BindClientText(db, {{"type", type}});
    if (u_TestMode)
      WriteLog(session.ConnID() + " ...Test - GetVer", VerSQLForLog(session.FVerSQL, type), 0);
    std::string error;
    std::int32_t errorNo = 0;
    const std::string version = db.GetStrVal(error, errorNo);
    use.Finish(!version.empty(), version.empty());
    if (!version.empty()) {
      WriteLog(session.ConnID() + " - GetVer(" + type + ")");
      SendReply(AContext, 'V', version, 0);
    } else {
      ReplyError(AContext, session.ConnID() + " - GetVer Error", error, errorNo);
    }
  } catch (const std::exception& e) {
    ReplyError(AContext, e);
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
    ReplyError(AContext, AContext.PeerIP() + " - GetFile Error", kBadFileName, 0,
               path + "\r\n" + kBadFileName + " (" + why + ")");
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ReplyError(AContext, AContext.PeerIP() + " - GetFile Error", kNoFile, 0,
               path + "\r\n" + kNoFile);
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
    ReplyError(AContext, AContext.PeerIP() + " - GetFile Error", kEmptyFile, 0,
               path + "\r\n" + kEmptyFile);
    return;
  }
  if (size > kMaxFileSize) {
    ReplyError(AContext, AContext.PeerIP() + " - GetFile Error", kFileTooLarge, 0,
               path + "\r\n" + kFileTooLarge + " Size = " + std::to_string(size));
    return;
  }
  WriteLog(AContext.PeerIP() + " - GetFile(" + path + ")");
  // Streamed from the file chunk by chunk: the frame length is the size read above.
  SendReplyFile(AContext, 'G', fd, size, 0);
}

void TVelmoraDBMiddleware3::CmdPutFile(TVLContext& AContext, TBytes& APayload, bool AIsLogin) {
  const auto sep = std::find(APayload.begin(), APayload.end(), kFieldSeparator);
  if (sep == APayload.end() || std::next(sep) == APayload.end()) {
    ReplyError(AContext, AContext.PeerIP() + " - PutFile Error", kNoData, 0);
    return;
  }
  const std::string name = Utf8Of(std::span<const std::uint8_t>(
      APayload.data(), static_cast<std::size_t>(sep - APayload.begin())));
  const std::span<const std::uint8_t> content(&*std::next(sep),
                                              static_cast<std::size_t>(APayload.end() - sep - 1));
  std::string path, why;
  if (!ClientPath(AIsLogin ? u_PrivateFolder : u_PublicFolder, name, path, why)) {
    ReplyError(AContext, AContext.PeerIP() + " - PutFile Error", kBadFileName, 0,
               path + "\r\n" + kBadFileName + " (" + why + ")");
    return;
  }
  if (content.size() > kMaxFileSize) {
    ReplyError(AContext, AContext.PeerIP() + " - PutFile Error", kFileTooLarge, 0,
               path + "\r\n" + kFileTooLarge);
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
    ReplyError(AContext, AContext.PeerIP(), e.what(), 0);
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
                "\" GroupID=\"" + EscapeXml(s->GroupID()) + "\" UserID=\"" +
                EscapeXml(s->UserID()) + "\"/>";
      ++rows;
    }
  }
  // In a cluster: the sessions of the other nodes as well (this node's own rows above are
  // always current; without an answer from Redis the list is this node's alone).
  if (Cluster.Active()) {
    std::vector<TVLClusterSession> remote;
    Cluster.RemoteSessions(remote);
    for (const TVLClusterSession& r : remote) {
      const TVLDateTime connTime{std::chrono::milliseconds(r.ConnTimeMs)};
      packet += "<ROW IP=\"" + EscapeXml(r.IP) + "\" ConnTime=\"" + PacketDateTime(connTime) +
                "\" GroupID=\"" + EscapeXml(r.GroupID) + "\" UserID=\"" + EscapeXml(r.UserID) +
                "\"/>";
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
