// The service module: owns the TCP server, the idle timer, the settings every part of the
// service reads, the table of configured database connections and the daily log.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/dbparam.h"
#include "common/settings.h"
#include "service/addrfilter.h"
#include "service/cluster.h"
#include "service/connpool.h"
#include "service/loginthrottle.h"
#include "service/loglimit.h"
#include "service/membudget.h"
#include "service/metrics.h"
#include "service/reqwatch.h"
#include "service/tallylog.h"
#include "service/tcpserver.h"
#include "service/tlsserver.h"
#include "service/vltimer.h"

namespace velmora {

inline constexpr const char* kLogName = "Velmora3";
inline constexpr std::chrono::milliseconds kKillTimerInterval{60000};
inline constexpr std::chrono::milliseconds kIdleMinute{60000};

class TVLDBConn;
class TVLDatabase;
struct TVLFetchWait;
class TVLRecordReader;
class TVLStatusServer;

// The refusal of a login during an address's pause, with the seconds left, and its number.
std::string LoginPausedText(long ASeconds);
inline constexpr std::int32_t kLoginPausedErrorNo = -2;

// Lifecycle: stopped -> ServiceStart -> running -> ServiceStop -> stopped (and again). Start and
// stop run on one control thread. The settings fields and u_DBParams are written only by
// ServiceStart before the server is activated and emptied by ServiceStop after every connection
// has had its last event, so the workers and I/O threads read them without a lock.
class TVelmoraDBMiddleware3 {
 public:
  // AHome is the program folder: settings file, connection list, Log/ and the default Files/.
  // AClock, when given, replaces the system clock of the daily log.
  explicit TVelmoraDBMiddleware3(std::filesystem::path AHome, TLogClock AClock = {});
  ~TVelmoraDBMiddleware3();  // stops a running service
  TVelmoraDBMiddleware3(const TVelmoraDBMiddleware3&) = delete;
  TVelmoraDBMiddleware3& operator=(const TVelmoraDBMiddleware3&) = delete;

  // Completes the start or raises TVLError; after a failed start everything it opened is closed
  // again, "The Service Started!" is not written and the service is stopped.
  void ServiceStart();
  // Stops a running service; does nothing otherwise. With u_DrainTime > 0 the service first
  // drains: not ready, no longer listening, idle connections closed, and up to u_DrainTime
  // seconds for the commands already running to send their replies; the metrics endpoint keeps
  // answering meanwhile. Returns false when connections were still running an event after the
  // server's bounded wait (the process must then end without destroying this object; see
  // TVLTCPServer::Deactivate).
  bool ServiceStop();
  bool Running() const noexcept { return FRunning; }

  // Index of the first u_DBParams entry whose ConnectionID equals AConnID exactly, or -1.
  std::int32_t IndexOfConnID(std::string_view AConnID) const;

  // The one way the service logs: text, optional error block with the error number. Any thread;
  // does nothing while no log is open (before the start, after the stop). Control characters
  // are escaped (EscapeLogText); outside test mode, entries of a client address pass LogLimiter.
  void WriteLog(std::string_view AText, std::string_view AError = {}, std::int32_t AErrorNo = 0);
  // Writes the summaries of the log limiter's windows that have passed (all when AAll).
  void FlushLogLimits(bool AAll);
  // AText without the server's own folders: a reply names files relative to them, so a client
  // never learns where the service keeps its files ("/srv/v3/Files/sub/a.txt" -> "sub/a.txt",
  // the folder itself -> "."). The log keeps full paths.
  std::string HideServerPaths(std::string AText) const;

  // The program folder and section Setup of the settings file into the settings fields (absent
  // keys give the defaults of kSetupKeys; folders resolved by ResolveSetupFolder). Part of
  // ServiceStart; callable alone to read them without starting.
  void LoadSettings();

  // Disconnects every connection (AAll) or those whose session has been idle for u_KillTime
  // whole minutes or more (absolute difference between now and its request time, so a clock
  // moved back counts as idle time too). Contexts without a session are skipped. Holds the
  // context-list lock for the whole walk. Any thread; raises what a walk raises.
  void KillConnections(bool AAll);

  // Re-reads the TLS certificate, key and CA files (SIGHUP): the next handshakes use them, the
  // sessions stay. A failure is logged and keeps the old ones. Returns whether it took; false
  // also while the service runs without TLS. Control thread only.
  bool ReloadTLS();

  // Frame layer; each runs on the thread of the connection concerned and raises when the
  // connection fails (see TVLContext).
  //
  // Reads one request frame. True with the command letter and the payload (body bytes 1 on,
  // unscrambled); false when the length was refused: below 1 (answered with the length error,
  // the connection stays usable) or above u_MaxFrameSize (answered, then disconnected, since
  // the body cannot be skipped safely). The body is read as its bytes arrive; a body above
  // kFreeRequestBytes is charged to MemoryBudget as its buffer grows, and ACharge keeps that
  // charge for as long as the caller holds the payload. When the budget has no room within
  // kBudgetWait the request is answered with the memory error and disconnected (false).
  bool ReadRequest(TVLContext& AContext, std::uint8_t& ACmd, TBytes& APayload,
                   TVLMemoryCharge& ACharge);
  // One reply frame in one write: AText as UTF-8 payload, or APayload unchanged. The text of an
  // E reply passes HideServerPaths.
  void SendReply(TVLContext& AContext, std::uint8_t ACode, std::string_view AText,
                 std::int32_t AValue);
  // The error path of a request: one log entry (ALogText, then ALogError, or AText when that is
  // empty, as its error block, with AErrorNo) and one E reply with AText and AErrorNo. The
  // connection stays open; the caller decides what follows.
  void ReplyError(TVLContext& AContext, std::string_view ALogText, std::string_view AText,
                  std::int32_t AErrorNo, std::string_view ALogError = {});
  // The same for a failure raised inside a handler: logged under the client's address with its
  // message and error number (ErrorNoOf), which the reply carries too.
  void ReplyError(TVLContext& AContext, const std::exception& AError);
  void SendReplyBytes(TVLContext& AContext, std::uint8_t ACode,
                      std::span<const std::uint8_t> APayload, std::int32_t AValue);
  // The same for a data packet the caller gives up: its pieces are scrambled in place and sent
  // after the header as they are, without a joining copy (one gathered write when the packet is
  // at most 2 MiB, else a megabyte at a time, so that the client reads the first bytes while the
  // rest is scrambled). APacket holds scrambled bytes afterwards.
  void SendReplyPacket(TVLContext& AContext, std::uint8_t ACode, TVLPacket& APacket,
                       std::int32_t AValue);
  // One reply whose payload is ASize bytes of the open file AFd from its start, read and
  // scrambled chunk by chunk: a file of any size costs one chunk of memory. A file that ends
  // before ASize bytes (it shrank meanwhile) cannot complete the announced frame: the connection
  // is disconnected and TVLError raised.
  void SendReplyFile(TVLContext& AContext, std::uint8_t ACode, int AFd, std::uint64_t ASize,
                     std::int32_t AValue);

  // Components.
  TVLTCPServer IdTCPSvr;
  TVLTimer KillTimer;
  TVLMetrics Metrics;
  // The cluster registry; active while the service runs with u_ClusterRedis set.
  TVLCluster Cluster;
  // Port of the running HTTP status endpoint; 0 when it is off or the service is stopped.
  int MetricsBoundPort() const noexcept;

  // Settings and state, in this order.
  std::string u_Path;           // program folder, ends in "/"
  std::string u_PublicFolder;   // ends in "/"
  std::string u_PrivateFolder;  // ends in "/"
  std::unique_ptr<TTallyLog> u_Logs;
  std::int32_t u_KillTime = SetupKey("KillTime").Number;
  bool u_LoinCheck = true;
  bool u_MultiAccess = true;
  bool u_TestModeCMD = false;
  bool u_TestMode = false;
  std::int32_t u_Default = 0;
  std::vector<TVLDBParam> u_DBParams;
  std::string u_CodePage;  // iconv name of the 8-bit code page
  std::int64_t u_MaxFrameSize = SetupKey("MaxFrameSize").Number;  // largest request accepted
  std::int32_t u_TLSPort = 0;                                     // 0: no TLS listener
  TVLTLSServerConfig u_TLS;                                       // files resolved below u_Path
  std::string u_TLSClientCertText;  // as the file holds it; checked by ServiceStart
  std::string u_PlainAllowText;     // as the file holds it; parsed by ServiceStart
  std::int32_t u_LoginFailLimit = SetupKey("LoginFailLimit").Number;
  std::int32_t u_LoginFailPause = SetupKey("LoginFailPause").Number;
  std::int32_t u_MetricsPort = 0;  // 0: no status endpoint
  std::string u_MetricsAddress;
  std::int32_t u_DrainTime = 0;  // seconds; 0: stop at once
  bool u_ReadyCheckConnect = false;
  // Resource limits (keys MaxMemory in MiB, SendTimeOut in seconds); see docs/reliability.md.
  std::uint64_t u_MaxMemory = 0;  // budget of request and reply buffers; set by LoadSettings
  std::int32_t u_SendTimeOut = SetupKey("SendTimeOut").Number;  // 0: a reply may wait for ever
  std::int32_t u_QueryTimeOut = 0;  // key QueryTimeOut, seconds; 0: statements may run for ever
  // Connection pools (keys PoolWait and PoolIdle, seconds); see docs/database.md.
  std::int32_t u_PoolWait = SetupKey("PoolWait").Number;
  std::int32_t u_PoolIdle = SetupKey("PoolIdle").Number;
  // Scale-out (docs/cluster.md). u_ClusterRedis empty: a single node, the cluster stays off.
  std::string u_ClusterRedis;
  std::string u_ClusterPassword;
  std::string u_NodeName;  // empty: host name ":" bound port, filled in by ServiceStart
  std::int32_t u_ClusterTTL = SetupKey("ClusterTTL").Number;          // seconds
  std::int32_t u_ClusterTimeOut = SetupKey("ClusterTimeOut").Number;  // milliseconds

  // Request and reply buffers of every connection, limited to u_MaxMemory.
  TVLMemoryBudget MemoryBudget;
  // Requests up to this size are not charged to the budget (MaxConn bounds what they hold).
  static constexpr std::size_t kFreeRequestBytes = 64 * 1024;
  // How long a request waits for room in the budget before it is refused.
  std::chrono::milliseconds BudgetWait{5000};
  // Cancels the statements of K, O, X and V whose client went away or that exceed
  // u_QueryTimeOut; runs while the service runs.
  TVLRequestWatch RequestWatch;
  // Limits what one client address can write to the log (see loglimit.h).
  TVLLogLimiter LogLimiter;
  // The pools of the connections with PoolSize > 0; run while the service runs.
  TVLPools Pools;

  // Length of one "minute" of idle time for the reaper. Always kIdleMinute in production; the
  // host shortens it only on a hidden test option (see host.cpp). Set before ServiceStart.
  std::chrono::milliseconds IdleMinute = kIdleMinute;

 private:
  // Events of IdTCPSvr and KillTimer.
  void IdTCPSvrConnect(TVLContext& AContext);
  void IdTCPSvrExecute(TVLContext& AContext);
  void IdTCPSvrDisconnect(TVLContext& AContext);
  void IdTCPSvrException(TVLContext& AContext, const std::exception& AException);
  void IdTCPSvrListenException(const std::exception& AException);
  void IdTCPSvrHandshakeException(TVLContext& AContext, const std::exception& AException);
  // Log warnings for the settings file and connection list when users other than the owner
  // (and, for the connection list, its group) may read them.
  void WarnReadableSecrets();
  void KillTimerTimer();

  // One request from its read to its reply (vlsvc.cpp): its payload and memory charge, its
  // ticket of the request watch and its count in the metrics.
  struct TRequestRun;
  // An await that holds a request's state until its reply (vlsvc.cpp).
  class TRequestAwait;
  // The rest of an O that waits for its statement's result on an I/O thread (vlsvc.cpp).
  class TOpenAwait;
  // ALease: the pooled connection the O holds while it waits (empty when unpooled), given back
  // by EndOpen, or closed by the await when the request is abandoned. AWait.Socket < 0: the
  // statement runs on no socket's time (it did not start in steps, or its quick run was given
  // up): a worker runs it whole with Fetch.
  std::unique_ptr<TVLAwait> MakeOpenAwait(TVLDBConn& ASession, std::unique_ptr<TRequestRun>& ARun,
                                          const TVLFetchWait& AWait, TVLPoolLease ALease);
  // The O of a pooled session on an I/O thread found no idle connection: it waits in the pool's
  // queue on the I/O thread, or a worker runs it as its blocking path (vlsvc.cpp).
  class TPoolWaitOpen;
  std::unique_ptr<TVLAwait> MakePoolWaitOpen(TVLContext& AContext, TVLDBConn& ASession,
                                             std::unique_ptr<TRequestRun>& ARun);

  // Dispatch of one request by its command letter, with the login and lock gates. ARun is the
  // request's state; an O that goes on waiting for its result takes it (ARun is empty then).
  void Dispatch(TVLContext& AContext, TVLDBConn& ASession, std::uint8_t ACmd,
                std::unique_ptr<TRequestRun>& ARun);
  // Whether an O of this connection can run on the I/O thread that has its bytes: its session
  // has an unpooled, connected database object that fetches in steps, or a pool whose
  // connections fetch in steps. I/O thread, which owns the connection then.
  static bool OpenCanRunInline(TVLContext& AContext);
  // Login gate, then lock gate, for L, O and X: true when the command may run. A refusal sends
  // its reply; the lock refusal also disconnects.
  bool PassGates(TVLContext& AContext, const TVLDBConn& ASession);
  // MultiAccess off: locks out every session of AGroupID/AUserID whose login number is below
  // ASeq (a newer login of the pair happened, here or on another node). Takes the context-list
  // lock; any thread.
  void LockOlderLogins(const std::string& AGroupID, const std::string& AUserID, std::uint64_t ASeq);
  // Starts the cluster registry when u_ClusterRedis is set; raises TVLError for a bad value.
  void StartCluster();

  // Command handlers (vlcmd.cpp), one per command letter. Each sends exactly one reply itself;
  // APayload is consumed with GetField. G and P choose their folder by AIsLogin.
  void CmdSetDatabase(TVLContext& AContext, TBytes& APayload);  // S
  void CmdLogin(TVLContext& AContext, TBytes& APayload);        // K
  // O; on an I/O thread (inline) its statement goes on as an await that takes ARun. ABorrowed:
  // a pooled session's connection its await was granted, which the O uses and gives back.
  void CmdOpen(TVLContext& AContext, TBytes& APayload, std::unique_ptr<TRequestRun>& ARun,
               TVLPooledConn* ABorrowed = nullptr);
  // The end of O once the statement ran (AFetched rows, or -1 with AError): the reply.
  void ReplyOpen(TVLContext& AContext, TVLDBConn& ASession, std::int32_t AFetched,
                 TVLPacket& APacket, const std::string& AError, std::int32_t AErrorNo);
  // The end of an O whose statement ran in steps: FinishFetch (Fetch when AFromStart, on a
  // worker), the lent connection of ALease (if any) given back, then ReplyOpen, under the guard
  // of CmdOpen.
  void EndOpen(TVLContext& AContext, TVLDBConn& ASession, TVLPoolLease& ALease, bool AOnWorker,
               bool AFromStart = false);
  void CmdExec(TVLContext& AContext, TBytes& APayload);                    // X
  void CmdGetVer(TVLContext& AContext, TBytes& APayload);                  // V
  void CmdGetFile(TVLContext& AContext, TBytes& APayload, bool AIsLogin);  // G
  void CmdPutFile(TVLContext& AContext, TBytes& APayload, bool AIsLogin);  // P
  void CmdUserList(TVLContext& AContext);                                  // L
  // Reads one statement record of O (AExec false) or X at the reader's position into the
  // session's database object: SQLText, then SetParams for each parameter entry (AValue is the
  // reused value buffer), with the test-mode lines. Raises for a bad record or a refused value.
  // APayload, the reader's bytes, is released once nothing more is read from it (after O's one
  // record, after X's last); the reader is then at its end.
  void ReadStatement(TVLDBConn& ASession, TVLDatabase& ADB, TVLRecordReader& AReader, bool AExec,
                     TBytes& AValue, TBytes& APayload);

  // The connection list into u_DBParams and u_Default; a list that cannot be read is logged
  // and leaves no connections.
  void LoadConnections();
  // Starts the HTTP status endpoint when u_MetricsPort is set; raises TVLError for a bad port.
  void StartStatus();
  // The drain of ServiceStop (see there).
  void Drain();
  // Removes the temporary files of uploads that a crash left in the two folders (logged).
  void RemoveStaleUploads();
  // Collects the server folders that replies must not show: the program, public and private
  // folders and the folders of configured database files. Start, after LoadConnections.
  void CollectServerFolders();
  void Teardown() noexcept;

  std::filesystem::path FHome;
  TLogClock FClock;
  std::string FDefaultConnID;               // key Default, read by LoadSettings
  std::vector<std::string> FServerFolders;  // see CollectServerFolders; longest first, end in "/"
  bool FRunning = false;
  std::shared_ptr<TVLTLSServer> FTLS;  // while running with TLS
  TVLLoginThrottle FLoginThrottle;
  std::unique_ptr<TVLStatusServer> FStatus;
};

}  // namespace velmora
