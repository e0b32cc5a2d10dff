#include "database/drivers/postgresql/pgprovider.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"

namespace velmora {

namespace {

// Type OIDs of the built-in types (pg_type.dat); stable across server versions.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kTimetz = 1266,
  kNumeric = 1700,
  kUuid = 2950,
};

// The number of a server error: its SQLSTATE when that is five digits (23505 for a unique
// violation), else 0; the SQLSTATE itself stays visible in the message.
std::int32_t SqlStateNumber(const char* AState) {
  if (AState == nullptr || std::strlen(AState) != 5) return 0;
  std::int32_t n = 0;
  for (int i = 0; i < 5; ++i) {
    if (AState[i] < '0' || AState[i] > '9') return 0;
    n = n * 10 + (AState[i] - '0');
  }
  return n;
}

std::string Trimmed(const char* AText) {
  std::string s = AText ? AText : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Raises the error of a failed result (PGRES_FATAL_ERROR and the like); frees ARes.
[[noreturn]] void RaiseResult(PGconn* AConn, PGresult* ARes) {
  std::string msg = Trimmed(ARes ? PQresultErrorMessage(ARes) : PQerrorMessage(AConn));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(AConn));
  const char* state = ARes ? PQresultErrorField(ARes, PG_DIAG_SQLSTATE) : nullptr;
  std::int32_t no = SqlStateNumber(state);
  if (no == 0 && state != nullptr && msg.find(state) == std::string::npos)
    msg += " (SQLSTATE " + std::string(state) + ")";
  PQclear(ARes);
  throw TVLError(msg, no);
}

// Whether ARes failed because the kept statement it executed is gone or no longer fits: the
// client deallocated it (DEALLOCATE, DISCARD), or a table change altered its result columns. Both
// are raised before the statement runs, so running its text unnamed instead is safe.
bool KeptStatementStale(const PGresult* ARes) {
  if (PQresultStatus(ARes) != PGRES_FATAL_ERROR) return false;
  const char* state = PQresultErrorField(ARes, PG_DIAG_SQLSTATE);
  if (state == nullptr) return false;
  if (std::strcmp(state, "26000") == 0) return true;
  const char* msg = PQresultErrorField(ARes, PG_DIAG_MESSAGE_PRIMARY);
  return std::strcmp(state, "0A000") == 0 && msg != nullptr &&
         std::string_view(msg).starts_with("cached plan must not change result type");
}

bool ResultOk(PGresult* ARes) {
  const auto s = PQresultStatus(ARes);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

// Decodes the hex form of bytea ("\x0a1b...") into AOut.
bool DecodeByteaHex(std::string_view AText, std::string& AOut) {
  if (AText.size() < 2 || AText[0] != '\\' || AText[1] != 'x') return false;
  AOut.resize((AText.size() - 2) / 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < AOut.size(); ++i) {
    const int h = hex(AText[2 + 2 * i]), l = hex(AText[3 + 2 * i]);
    if (h < 0 || l < 0) return false;
    AOut[i] = static_cast<char>(h << 4 | l);
  }
  return true;
}

// A time value stays its text, but for 24:00:00, which PostgreSQL allows and the packet's time
// form cannot hold: as a time cell the packet writer refuses it (naming the column) instead of
// writing something else.
void ParseTimeCell(TVLCell& ACell) {
  std::int64_t ms = 0;
  if (!ParseSignedTime(ACell.Bytes, ms) || (ms >= 0 && ms < kMsPerDay)) return;
  ACell.Kind = TVLCellKind::Time;
  ACell.Int = ms;
}

class TPgConnection;

// How an Open reaches the server: unnamed (as PQexecParams), or through the statement the
// connection keeps for its text, prepared first when it is new.
enum class TPgPhase { Plain, Preparing, Executing };

class TPgQuery : public TVLProviderQuery {
 public:
  TPgQuery(TPgConnection& AConn, const TVLScannedSQL& ASQL);
  ~TPgQuery() override { Close(); }
  void Bind(std::span<const TVLParamValue> AValues) override;
  std::int64_t Execute() override;
  void Open() override;
  std::span<const TVLColumn> Columns() const override { return FColumns; }
  bool Next(TVLCell* ACells) override;
  void Close() noexcept override;
  bool StartOpen(TVLWaitFor& AWait) override;
  bool ContinueOpen(TVLWaitFor& AWait) override;
  bool FinishOpenIsLong() noexcept override;
  // libpq reads a result whole: what it holds is charged with the packet written from it.
  std::size_t HeldBytes() const noexcept override {
    return FResult ? PQresultMemorySize(FResult) : 0;
  }
  void FinishOpen() override;

 private:
  // Runs the statement blocking; AKeep: through the connection's kept statement when it has
  // one for the text (Open), else unnamed.
  PGresult* Run(bool AKeep);
  // Sends the request of FPhase without waiting; false when it could not be sent.
  bool SendPhase(PGconn* AConn);
  // The results of the request sent last are all in: decides whether another request follows
  // (the execution after the prepare, or the unnamed run after a failed prepare or a stale kept
  // statement). True when FPhase now names that request.
  bool NextPhase();
  // Takes the result of an Open (from PQexecParams or the steps): raises a failed one, else
  // keeps it and describes its columns.
  void Opened(PGresult* AResult);
  void Describe();
  // The steps are over: the connection goes back to blocking mode.
  void EndSteps() noexcept;

  TPgConnection& FConn;
  std::string FSQL;
  int FParamCount;
  std::vector<std::string> FText;  // text form of each parameter
  std::vector<const char*> FValues;
  std::vector<int> FLengths;
  std::vector<int> FFormats;  // 1 (binary) for blobs
  PGresult* FResult = nullptr;
  int FRow = 0, FRows = 0;
  std::vector<TVLColumn> FColumns;
  std::vector<Oid> FTypes;
  std::vector<std::string> FScratch;  // per column: decoded bytea, GUID or money text
  // Open in steps (StartOpen): the request is on its way, the connection in nonblocking mode.
  bool FStepping = false;
  bool FFlushing = false;     // part of the request is still to be sent
  bool FComplete = false;     // every result is in (or the connection failed)
  bool FLost = false;         // reading failed: the connection is lost
  PGresult* FLast = nullptr;  // the latest result so far; the last one is the statement's
  TPgPhase FPhase = TPgPhase::Plain;
  std::string FKeptName;  // the kept statement's name while FPhase is not Plain
};

class TPgConnection : public TVLProvider {
 public:
  ~TPgConnection() override { Disconnect(); }

  void Connect(const TVLConnSettings& ASettings) override {
    Disconnect();
    FUseUnicode = ASettings.Option("UseUnicode") == "True";
    const std::string port =
        ASettings.HasPort && ASettings.Port > 0 ? std::to_string(ASettings.Port) : std::string();
    const char* keys[] = {"host",
                          "port",
                          "dbname",
                          "user",
                          "password",
                          "client_encoding",
                          "connect_timeout",
                          "options",
                          "application_name",
                          nullptr};
    const char* values[] = {
        ASettings.Server.c_str(),
        port.c_str(),
        ASettings.Database.c_str(),
        ASettings.UserName.c_str(),
        ASettings.Password.c_str(),
        "UTF8",
        "15",
        "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c extra_float_digits=3",
        "Velmora3",
        nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    if (c == nullptr) throw TVLError("PostgreSQL: out of memory while connecting");
    if (PQstatus(c) != CONNECTION_OK) {
      TVLError e(Trimmed(PQerrorMessage(c)));
      PQfinish(c);
      throw e;
    }
    // Notices (a DROP ... IF EXISTS that skipped, ...) are not errors and go nowhere.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    FConn = c;
    FCancel = PQgetCancel(c);
  }

  void Disconnect() noexcept override {
    FKept.clear();
    FSeen.clear();
    if (FConn == nullptr) return;
    PQfreeCancel(FCancel);
    FCancel = nullptr;
    PQfinish(FConn);  // the server rolls back what is uncommitted
    FConn = nullptr;
    FNotNull.clear();
  }

  bool Connected() const override { return FConn != nullptr && PQstatus(FConn) == CONNECTION_OK; }
  // Looks, without waiting, at what the server sent meanwhile: nothing (the usual case, one
  // poll); its close (server restart, terminated backend: a last error message, then the end of
  // the stream), which libpq's read alone would only see on a second look, after the message;
  // or something else, which libpq reads and judges.
  bool Usable() noexcept override {
    if (!Connected()) return false;
    pollfd p{PQsocket(FConn), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    PQconsumeInput(FConn);
    return PQstatus(FConn) == CONNECTION_OK;
  }
  bool InTransaction() const override {
    if (FConn == nullptr) return false;
    const auto s = PQtransactionStatus(FConn);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  void StartTransaction() override { Exec("BEGIN"); }
  // AND CHAIN starts the next transaction at once, with the same characteristics.
  void Commit(bool ARetaining) override { Exec(ARetaining ? "COMMIT AND CHAIN" : "COMMIT"); }
  void Rollback(bool ARetaining) override { Exec(ARetaining ? "ROLLBACK AND CHAIN" : "ROLLBACK"); }

  std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) override {
    if (FConn == nullptr) throw TVLError("PostgreSQL: not connected");
    return std::make_unique<TPgQuery>(*this, ASQL);
  }

  // A cancel request on a connection of its own; the statement fails with "canceling statement
  // due to user request" (57014).
  void Cancel() noexcept override {
    if (FCancel == nullptr) return;
    char error[256];
    PQcancel(FCancel, error, sizeof error);
  }

  PGconn* Handle() const { return FConn; }
  bool UseUnicode() const { return FUseUnicode; }
  bool CanOpenAsync() const override { return Connected(); }

  // NOT NULL of table columns, asked of the catalog once per connection and column. A statement
  // run through ExecSQL may change the catalog, so it empties the cache.
  void FillNotNull(const std::vector<std::pair<Oid, int>>& AColumns, std::vector<bool>& AOut) {
    std::string list;
    for (const auto& c : AColumns)
      if (c.first != 0 && c.second > 0 && !FNotNull.count(c)) {
        if (!list.empty()) list += ',';
        list += "(" + std::to_string(c.first) + "," + std::to_string(c.second) + ")";
      }
    if (!list.empty()) {
      const std::string sql =
          "SELECT attrelid, attnum, attnotnull FROM pg_catalog.pg_attribute WHERE "
          "(attrelid, attnum) IN (VALUES " +
          list + ")";
      PGresult* r = PQexecParams(FConn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_TUPLES_OK) RaiseResult(FConn, r);
      for (int i = 0; i < PQntuples(r); ++i)
        FNotNull[{static_cast<Oid>(std::strtoul(PQgetvalue(r, i, 0), nullptr, 10)),
                  std::atoi(PQgetvalue(r, i, 1))}] = PQgetvalue(r, i, 2)[0] == 't';
      PQclear(r);
    }
    AOut.assign(AColumns.size(), false);
    for (std::size_t i = 0; i < AColumns.size(); ++i) {
      auto it = FNotNull.find(AColumns[i]);
      AOut[i] = it != FNotNull.end() && it->second;
    }
  }
  void ForgetCatalog() { FNotNull.clear(); }

  // Statements kept prepared on this connection, by text. A text opened a second time outside a
  // transaction block is prepared under a name of its own and executed by that name from then
  // on, which spares the server parsing and planning it again (most of the server's work for a
  // short query). At most kKeptMax are kept; other texts run unnamed.
  struct TKept {
    std::string Name;
    bool Prepared = false;
  };
  // The kept entry of ASQL, or nullptr to run it unnamed. A new entry is not Prepared yet.
  // The entry lives until Forget or the end of the connection.
  TKept* Keep(const std::string& ASQL) {
    if (FConn == nullptr || PQtransactionStatus(FConn) != PQTRANS_IDLE) return nullptr;
    const auto it = FKept.find(ASQL);
    if (it != FKept.end()) return &it->second;
    if (FKept.size() >= kKeptMax || ASQL.find_first_not_of(" \t\r\n") == std::string::npos)
      return nullptr;
    const std::size_t hash = std::hash<std::string>{}(ASQL);
    if (FSeen.insert(hash).second) {
      if (FSeen.size() > kSeenMax) {  // many texts seen once: start counting afresh
        FSeen.clear();
        FSeen.insert(hash);
      }
      return nullptr;
    }
    FSeen.erase(hash);
    TKept& k = FKept[ASQL];
    k.Name = "velmora_s" + std::to_string(++FKeptNames);
    return &k;
  }
  // ASQL runs unnamed again (its prepare failed, or its statement went stale). A statement the
  // server may still hold under the old name stays there until the connection ends; names are
  // never reused.
  void Forget(const std::string& ASQL) { FKept.erase(ASQL); }
  // Whether FillNotNull would ask the catalog for a column of ARes.
  bool NeedsCatalog(const PGresult* ARes) const {
    for (int i = 0; i < PQnfields(ARes); ++i) {
      const std::pair<Oid, int> c{PQftable(ARes, i), PQftablecol(ARes, i)};
      if (c.first != 0 && c.second > 0 && !FNotNull.count(c)) return true;
    }
    return false;
  }

 private:
  void Exec(const char* ASQL) {
    if (FConn == nullptr) throw TVLError("PostgreSQL: not connected");
    PGresult* r = PQexec(FConn, ASQL);
    if (!ResultOk(r)) RaiseResult(FConn, r);
    PQclear(r);
  }

  PGconn* FConn = nullptr;
  PGcancel* FCancel = nullptr;  // made with the connection; PQcancel is safe from any thread
  bool FUseUnicode = false;
  std::map<std::pair<Oid, int>, bool> FNotNull;
  static constexpr std::size_t kKeptMax = 64;
  static constexpr std::size_t kSeenMax = 1024;
  std::unordered_map<std::string, TKept> FKept;
  std::unordered_set<std::size_t> FSeen;  // hashes of texts opened once, not kept yet
  std::uint64_t FKeptNames = 0;
};

TPgQuery::TPgQuery(TPgConnection& AConn, const TVLScannedSQL& ASQL)
    : FConn(AConn), FSQL(ASQL.NativeSQL), FParamCount(static_cast<int>(ASQL.Names.size())) {
  FText.resize(static_cast<std::size_t>(FParamCount));
  FValues.assign(static_cast<std::size_t>(FParamCount), nullptr);
  FLengths.assign(static_cast<std::size_t>(FParamCount), 0);
  FFormats.assign(static_cast<std::size_t>(FParamCount), 0);
}

// Every value goes as text of unspecified type, so the server types each parameter from its
// context (an integer compared with a smallint column, a text for a date column ...); blobs go
// in binary form, which a bytea parameter takes as its raw bytes.
void TPgQuery::Bind(std::span<const TVLParamValue> AValues) {
  for (int i = 0; i < FParamCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::string& t = FText[k];
    FFormats[k] = 0;
    if (k >= AValues.size() || AValues[k].Kind == TVLValueKind::Null) {
      FValues[k] = nullptr;
      FLengths[k] = 0;
      continue;
    }
    const TVLParamValue& v = AValues[k];
    char buf[64];
    switch (v.Kind) {
      case TVLValueKind::Integer:
        t = std::to_string(v.Int);
        break;
      case TVLValueKind::Boolean:
        t = v.Int ? "1" : "0";  // taken by boolean and by integer parameters
        break;
      case TVLValueKind::Float:
        if (std::isnan(v.Float))
          t = "NaN";
        else if (std::isinf(v.Float))
          t = v.Float > 0 ? "Infinity" : "-Infinity";
        else
          t.assign(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.17g", v.Float)));
        break;
      case TVLValueKind::Currency:
        t = CurrencyText(v.Int);
        break;
      case TVLValueKind::Text:
      case TVLValueKind::Decimal:
        t = v.Bytes;
        break;
      case TVLValueKind::Blob:
        t = v.Bytes;
        FFormats[k] = 1;
        break;
      default:
        t = TemporalIsoText(v);
        break;
    }
    FValues[k] = t.data();
    FLengths[k] = static_cast<int>(t.size());
  }
}

PGresult* TPgQuery::Run(bool AKeep) {
  Close();
  PGconn* c = FConn.Handle();
  PGresult* r = nullptr;
  if (TPgConnection::TKept* k = AKeep ? FConn.Keep(FSQL) : nullptr) {
    const std::string name = k->Name;
    bool ready = k->Prepared;
    if (!ready) {
      PGresult* p = PQprepare(c, name.c_str(), FSQL.c_str(), FParamCount, nullptr);
      ready = PQresultStatus(p) == PGRES_COMMAND_OK;
      PQclear(p);
      // A text that cannot be prepared runs unnamed, which reports its error as before.
      if (ready)
        k->Prepared = true;
      else
        FConn.Forget(FSQL);
    }
    if (ready) {
      r = PQexecPrepared(c, name.c_str(), FParamCount, FValues.data(), FLengths.data(),
                         FFormats.data(), 0);
      if (KeptStatementStale(r)) {
        PQclear(r);
        r = nullptr;
        FConn.Forget(FSQL);
      }
    }
  }
  if (r == nullptr)
    r = PQexecParams(c, FSQL.c_str(), FParamCount, nullptr, FValues.data(), FLengths.data(),
                     FFormats.data(), 0);
  if (!ResultOk(r)) RaiseResult(c, r);
  return r;
}

std::int64_t TPgQuery::Execute() {
  PGresult* r = Run(false);
  const std::string_view tag = PQcmdStatus(r) ? PQcmdStatus(r) : "";
  const auto is = [&tag](std::string_view AWord) { return tag.substr(0, AWord.size()) == AWord; };
  std::int64_t rows = 0;
  // Only data changes count; SELECT, FETCH, MOVE and COPY report a row count as well.
  if (is("INSERT") || is("UPDATE") || is("DELETE") || is("MERGE")) {
    const char* n = PQcmdTuples(r);
    std::from_chars(n, n + std::strlen(n), rows);
  } else if (!is("SELECT") && !is("FETCH") && !is("MOVE") && !is("COPY")) {
    FConn.ForgetCatalog();  // DDL and the like may change NOT NULL
  }
  PQclear(r);
  return rows;
}

void TPgQuery::Open() {
  Opened(Run(true));
}

void TPgQuery::Opened(PGresult* AResult) {
  if (!ResultOk(AResult)) RaiseResult(FConn.Handle(), AResult);
  FResult = AResult;
  FRow = 0;
  FRows = PQntuples(FResult);
  Describe();
}

void TPgQuery::Close() noexcept {
  PQclear(FResult);
  FResult = nullptr;
  if (FStepping) {
    // Abandoned before its end: the results still to come are read and dropped, so that the
    // connection is ready for the next statement. A prepare that may or may not have happened
    // leaves the text to a new name.
    if (FPhase == TPgPhase::Preparing) FConn.Forget(FSQL);
    EndSteps();
    while (PGresult* r = PQgetResult(FConn.Handle())) PQclear(r);
  }
  PQclear(FLast);
  FLast = nullptr;
}

void TPgQuery::EndSteps() noexcept {
  FStepping = false;
  FFlushing = false;
  PQsetnonblocking(FConn.Handle(), 0);
}

// Whether AResult ends the collection of a statement's results, as it ends PQexecParams's: a
// COPY, or a connection that failed.
bool EndsCollection(PGconn* AConn, const PGresult* AResult) {
  const auto s = PQresultStatus(AResult);
  return s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH ||
         PQstatus(AConn) == CONNECTION_BAD;
}

// The same request as Run's PQexecParams, sent without waiting: the result is collected by
// ContinueOpen as PQexecParams collects it (every result read, the last one kept, a COPY or a
// lost connection ends the collection), so FinishOpen sees what Open would have seen.
bool TPgQuery::StartOpen(TVLWaitFor& AWait) {
  Close();
  PGconn* c = FConn.Handle();
  FComplete = false;
  FLost = false;
  if (PQsetnonblocking(c, 1) != 0) RaiseResult(c, nullptr);
  FStepping = true;
  FPhase = TPgPhase::Plain;
  if (const TPgConnection::TKept* k = FConn.Keep(FSQL)) {
    FKeptName = k->Name;
    FPhase = k->Prepared ? TPgPhase::Executing : TPgPhase::Preparing;
  }
  if (!SendPhase(c)) {
    if (FPhase == TPgPhase::Preparing) FConn.Forget(FSQL);
    EndSteps();
    RaiseResult(c, nullptr);
  }
  const int flushed = PQflush(c);
  if (flushed < 0) {
    // The request could not be sent: the connection is lost; what it reports is the result.
    FComplete = true;
    return true;
  }
  FFlushing = flushed > 0;
  AWait.Socket = PQsocket(c);
  AWait.Write = FFlushing;
  return true;
}

bool TPgQuery::ContinueOpen(TVLWaitFor& AWait) {
  if (!FStepping || FComplete) return true;
  PGconn* c = FConn.Handle();
  if (FFlushing) {
    const int flushed = PQflush(c);
    if (flushed < 0) {
      FComplete = true;
      return true;
    }
    FFlushing = flushed > 0;
  }
  if (!PQconsumeInput(c)) {
    FComplete = true;
    FLost = true;
    return true;
  }
  while (!PQisBusy(c)) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      if (NextPhase()) {
        if (SendPhase(c)) {
          const int flushed = PQflush(c);
          if (flushed >= 0) {
            FFlushing = flushed > 0;
            continue;  // its results may be here already
          }
        }
        // Not sent: the connection's error is the statement's (FLast is empty).
      }
      FComplete = true;
      return true;
    }
    PQclear(FLast);
    FLast = r;
    if (EndsCollection(c, r)) {
      FComplete = true;
      return true;
    }
  }
  AWait.Socket = PQsocket(c);
  AWait.Write = FFlushing;
  if (AWait.Socket < 0) {
    FComplete = true;
    return true;
  }
  return false;
}

// A result of more rows or cells than this is converted on a thread that may take its time.
constexpr int kShortRows = 1000;
constexpr long kShortCells = 16384;
// A result larger than this (long texts, blobs) is written on a worker too: its packet may take
// room in the memory budget that an I/O thread must not wait for.
constexpr std::size_t kShortBytes = 256 * 1024;

bool TPgQuery::SendPhase(PGconn* AConn) {
  switch (FPhase) {
    case TPgPhase::Preparing:
      return PQsendPrepare(AConn, FKeptName.c_str(), FSQL.c_str(), FParamCount, nullptr) != 0;
    case TPgPhase::Executing:
      return PQsendQueryPrepared(AConn, FKeptName.c_str(), FParamCount, FValues.data(),
                                 FLengths.data(), FFormats.data(), 0) != 0;
    case TPgPhase::Plain:
      break;
  }
  return PQsendQueryParams(AConn, FSQL.c_str(), FParamCount, nullptr, FValues.data(),
                           FLengths.data(), FFormats.data(), 0) != 0;
}

bool TPgQuery::NextPhase() {
  if (FPhase == TPgPhase::Preparing) {
    const bool ok = FLast != nullptr && PQresultStatus(FLast) == PGRES_COMMAND_OK;
    PQclear(FLast);
    FLast = nullptr;
    if (ok) {
      if (TPgConnection::TKept* k = FConn.Keep(FSQL)) k->Prepared = true;
      FPhase = TPgPhase::Executing;
    } else {
      // A text that cannot be prepared runs unnamed, which reports its error as before.
      FConn.Forget(FSQL);
      FPhase = TPgPhase::Plain;
    }
    return true;
  }
  if (FPhase == TPgPhase::Executing && FLast != nullptr && KeptStatementStale(FLast)) {
    PQclear(FLast);
    FLast = nullptr;
    FConn.Forget(FSQL);
    FPhase = TPgPhase::Plain;
    return true;
  }
  return false;
}

bool TPgQuery::FinishOpenIsLong() noexcept {
  if (!FComplete || FLast == nullptr) return true;
  if (PQresultStatus(FLast) != PGRES_TUPLES_OK) return false;
  const int rows = PQntuples(FLast);
  return rows > kShortRows || static_cast<long>(rows) * PQnfields(FLast) > kShortCells ||
         PQresultMemorySize(FLast) > kShortBytes || FConn.NeedsCatalog(FLast);
}

void TPgQuery::FinishOpen() {
  if (!FStepping) {
    Open();
    return;
  }
  PGconn* c = FConn.Handle();
  EndSteps();
  if (!FComplete) {
    // Not all in yet (or the connection failed): the rest is collected blocking, as
    // PQexecParams collects it, with the requests that follow.
    for (;;) {
      bool ended = false;
      while (PGresult* r = PQgetResult(c)) {
        PQclear(FLast);
        FLast = r;
        if (EndsCollection(c, r)) {
          ended = true;
          break;
        }
      }
      if (ended || !NextPhase() || !SendPhase(c)) break;
    }
  }
  FComplete = false;
  if (FLost) {
    // The read that found the connection lost happened here rather than inside PQgetResult,
    // which would have made the statement's result of the error text added since the results
    // already taken: the same text, without a SQLSTATE.
    FLost = false;
    std::string text = PQerrorMessage(c);
    if (FLast != nullptr && PQresultStatus(FLast) == PGRES_FATAL_ERROR) {
      const std::string taken = PQresultErrorMessage(FLast);
      if (text.compare(0, taken.size(), taken) == 0) text.erase(0, taken.size());
    }
    PQclear(FLast);
    FLast = nullptr;
    text = Trimmed(text.c_str());
    if (text.empty()) text = Trimmed(PQerrorMessage(c));
    throw TVLError(text, 0);
  }
  PGresult* r = FLast;
  FLast = nullptr;
  Opened(r);
}

void TPgQuery::Describe() {
  const int n = PQnfields(FResult);
  FColumns.assign(static_cast<std::size_t>(n), TVLColumn{});
  FTypes.assign(static_cast<std::size_t>(n), 0);
  FScratch.resize(static_cast<std::size_t>(n));
  std::vector<std::pair<Oid, int>> origin(static_cast<std::size_t>(n));
  const bool wide = FConn.UseUnicode();
  const std::uint8_t text = wide ? ftWideString : ftString;
  const std::uint8_t memo = wide ? ftWideMemo : ftMemo;
  for (int i = 0; i < n; ++i) {
    TVLColumn& c = FColumns[static_cast<std::size_t>(i)];
    c.Name = PQfname(FResult, i);
    const Oid type = PQftype(FResult, i);
    const int mod = PQfmod(FResult, i);
    FTypes[static_cast<std::size_t>(i)] = type;
    origin[static_cast<std::size_t>(i)] = {PQftable(FResult, i), PQftablecol(FResult, i)};
    switch (type) {
      case kBool:
        c.DataType = ftBoolean;
        break;
      case kInt2:
        c.DataType = ftSmallint;
        break;
      case kInt4:
        c.DataType = ftInteger;
        break;
      case kInt8:
        c.DataType = ftLargeint;
        break;
      case kOid:
        c.DataType = ftLongWord;
        break;
      case kFloat4:
      case kFloat8:
        c.DataType = ftFloat;
        break;
      case kMoney:
        c.DataType = ftCurrency;
        break;
      case kNumeric: {
        const int precision = mod >= 4 ? ((mod - 4) >> 16) & 0xFFFF : 0;
        const int scale = mod >= 4 ? (mod - 4) & 0xFFFF : 0;
        c.DataType = mod >= 4 && precision <= 18 && scale <= 4 ? ftBCD : ftFMTBcd;
        c.Size = scale;
        break;
      }
      case kDate:
        c.DataType = ftDate;
        break;
      case kTime:
      case kTimetz:
        c.DataType = ftTime;
        break;
      case kTimestamp:
      case kTimestamptz:
        c.DataType = ftDateTime;
        break;
      case kBpchar:
      case kChar:
        c.DataType = text;
        c.FixedChar = true;
        c.Size = type == kChar ? 1 : (mod >= 4 ? mod - 4 : 1);
        break;
      case kVarchar:
        if (mod >= 4) {
          c.DataType = text;
          c.Size = mod - 4;
        } else {
          c.DataType = memo;
        }
        break;
      case kName:
        c.DataType = text;
        c.Size = 63;
        break;
      case kBytea:
        c.DataType = ftBlob;
        break;
      case kUuid:
        c.DataType = ftGuid;
        c.Size = 38;
        break;
      default:  // text, json, xml, interval, arrays, ...: their text form
        c.DataType = memo;
        break;
    }
  }
  std::vector<bool> notNull;
  FConn.FillNotNull(origin, notNull);
  for (int i = 0; i < n; ++i)
    FColumns[static_cast<std::size_t>(i)].Required = notNull[static_cast<std::size_t>(i)];
}

bool TPgQuery::Next(TVLCell* ACells) {
  if (FResult == nullptr || FRow >= FRows) return false;
  const int n = static_cast<int>(FColumns.size());
  for (int i = 0; i < n; ++i) {
    TVLCell& c = ACells[i];
    if (PQgetisnull(FResult, FRow, i)) {
      c.Kind = TVLCellKind::Null;
      continue;
    }
    const char* p = PQgetvalue(FResult, FRow, i);
    const auto len = static_cast<std::size_t>(PQgetlength(FResult, FRow, i));
    std::string& scratch = FScratch[static_cast<std::size_t>(i)];
    c.Kind = TVLCellKind::Text;
    c.Bytes = std::string_view(p, len);
    switch (FTypes[static_cast<std::size_t>(i)]) {
      case kFloat4:
      case kFloat8: {
        double d = 0;
        if (std::from_chars(p, p + len, d).ec == std::errc()) {
          c.Kind = TVLCellKind::Float;
          c.Float = d;
        } else if (std::strcmp(p, "NaN") == 0) {
          c.Kind = TVLCellKind::Float;
          c.Float = std::nan("");
        } else if (std::strcmp(p, "Infinity") == 0 || std::strcmp(p, "-Infinity") == 0) {
          c.Kind = TVLCellKind::Float;
          c.Float = p[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        }
        break;
      }
      case kMoney: {  // "-$1,234.50" in the server's lc_monetary: keep sign, digits and point
        scratch.clear();
        for (std::size_t k = 0; k < len; ++k)
          if ((p[k] >= '0' && p[k] <= '9') || p[k] == '.') scratch += p[k];
        double d = 0;
        if (std::from_chars(scratch.data(), scratch.data() + scratch.size(), d).ec == std::errc()) {
          c.Kind = TVLCellKind::Float;
          c.Float = (std::memchr(p, '-', len) || std::memchr(p, '(', len)) ? -d : d;
        }
        break;
      }
      case kTimestamptz:
      case kTimetz: {  // the session's local time; the offset is dropped
        std::size_t e = len;
        while (e > 0 && p[e - 1] >= '0' && p[e - 1] <= '9') --e;
        if (e > 0 && p[e - 1] == ':') {
          --e;
          while (e > 0 && p[e - 1] >= '0' && p[e - 1] <= '9') --e;
        }
        if (e > 0 && e < len && (p[e - 1] == '+' || p[e - 1] == '-') && e >= 3)
          c.Bytes = std::string_view(p, e - 1);
        if (FTypes[static_cast<std::size_t>(i)] == kTimetz) ParseTimeCell(c);
        break;
      }
      case kTime:
        ParseTimeCell(c);
        break;
      case kBytea:
        if (DecodeByteaHex(c.Bytes, scratch)) {
          c.Kind = TVLCellKind::Blob;
          c.Bytes = scratch;
        }
        break;
      case kBpchar: {  // trailing blanks of a fixed-width value are padding
        std::size_t e = len;
        while (e > 0 && p[e - 1] == ' ') --e;
        c.Bytes = std::string_view(p, e);
        break;
      }
      case kUuid:
        scratch.assign(1, '{');
        for (std::size_t k = 0; k < len; ++k)
          scratch += (p[k] >= 'a' && p[k] <= 'f') ? static_cast<char>(p[k] - 32) : p[k];
        scratch += '}';
        c.Bytes = scratch;
        break;
      default:
        break;
    }
  }
  ++FRow;
  return true;
}

}  // namespace

std::unique_ptr<TVLProvider> NewPostgreSQLProvider() {
  return std::make_unique<TPgConnection>();
}

}  // namespace velmora
