/*
 * Runs SQL against databases reached through the unixODBC driver manager, in three modes: ADO (a
 * caller's own connection string, statements executed directly), SQL Server (through the FreeTDS
 * driver) and Oracle (through the first installed driver whose name contains "Oracle"), the last
 * two building their connection string from the settings. TOdbcConnection owns the environment and
 * connection handles and runs transactions by switching autocommit, and Prepare hands out
 * TOdbcQuery objects on that connection. A query stores its values in Bind, binds one parameter
 * marker per placeholder occurrence and executes on each Execute or Open, then Describe maps the
 * result columns to field types and Next reads each column of a row with SQLGetData. Free
 * functions build or edit connection strings and probe a data source, and every connect in the
 * process is serialised behind one mutex.
 */
#include "database/drivers/odbc/odbcprovider.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/asciicase.h"
#include "common/codepage.h"
#include "common/error.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"

namespace velmora {

namespace {

// AUnits counts SQLWCHAR code units, not bytes; it is scaled by sizeof(SQLWCHAR) into the byte
// length the UTF-16LE decoder expects.
std::string FromUtf16(const SQLWCHAR* AText, std::size_t AUnits) {
  return Utf16LeToUtf8(
      std::span(reinterpret_cast<const std::uint8_t*>(AText), AUnits * sizeof(SQLWCHAR)));
}

// The pointer is into the string's own buffer, so it stays valid only while the string is neither
// resized nor destroyed; ODBC reads bound parameters through it at execute time.
SQLWCHAR* W(std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

// The diagnostics of a handle as one TVLError.
[[noreturn]] void Raise(SQLSMALLINT AType, SQLHANDLE AHandle, const char* AContext) {
  // Joins the messages of up to ten diagnostic records with newlines; the error number is the
  // native code of the first record, and a handle with no records gets a generic message naming
  // AContext.
  std::string msg;
  std::int32_t number = 0;
  for (SQLSMALLINT rec = 1; rec <= 10; ++rec) {
    SQLWCHAR state[6] = {}, text[2048] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(AType, AHandle, rec, state, &native, text,
                                        static_cast<SQLSMALLINT>(std::size(text)), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (rec == 1) number = native;
    if (!msg.empty()) msg += '\n';
    // len is the full message length in characters and can exceed the buffer when the driver
    // truncated, so it is clamped to the buffer minus its terminator (a 3000-character message
    // yields 2047 units); a negative len counts as 0.
    msg += FromUtf16(text,
                     std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)),
                                           std::size(text) - 1));
  }
  if (msg.empty()) msg = std::string("ODBC: ") + AContext + " failed";
  throw TVLError(msg, number);
}

// The SQLite ODBC driver reads a data source (DSN=) through libodbcinst, which it loads itself
// and unloads again with the driver; the ini cache that library builds is lost each time (about
// 1.7 KB per connection). Loaded once for the life of the process, the library keeps one cache.
// A missing library is no error: drivers that need it fail on their own.
void KeepOdbcInstLoaded() {
  // The static initialiser makes the dlopen run once per process however many connections call it;
  // RTLD_NODELETE keeps the library mapped even after the driver's own dlclose.
  static const bool loaded = ::dlopen("libodbcinst.so.2", RTLD_LAZY | RTLD_NODELETE) != nullptr;
  (void)loaded;
}

// Serialises every connect through the driver manager in this process. Connecting is not safe
// to run on two threads at once with the drivers Debian ships: unixODBC fills its cached ini
// file paths in unguarded static buffers, and the PostgreSQL ODBC driver switches the process
// locale (setlocale) while it derives the client encoding. Statements on connected handles run
// in parallel as before; only the connect (at most SQL_ATTR_LOGIN_TIMEOUT seconds) waits.
std::mutex& OdbcConnectLock() {
  // A function-local static, so Connect and ProbeOdbcDatabase share the same mutex.
  static std::mutex lock;
  return lock;
}

// SQL_SUCCESS_WITH_INFO and SQL_NO_DATA both pass, so a result-set loop that runs out of results
// does not throw; any other failure raises with the handle's diagnostics.
void Check(SQLRETURN ARc, SQLSMALLINT AType, SQLHANDLE AHandle, const char* AContext) {
  if (!SQL_SUCCEEDED(ARc) && ARc != SQL_NO_DATA) Raise(AType, AHandle, AContext);
}

// ADO runs the caller's connection string with SQLExecDirect; SQLServer and Oracle build their own
// string in Connect and prepare every statement.
enum class TMode : std::uint8_t { ADO, SQLServer, Oracle };

class TOdbcConnection;

// One statement handle for one SQL text, reusable: each Execute or Open rebinds the values most
// recently given to Bind and runs the statement again.
class TOdbcQuery : public TVLProviderQuery {
 public:
  TOdbcQuery(TOdbcConnection& AConn, const TVLScannedSQL& ASQL);
  ~TOdbcQuery() override;
  // Only copies the values; they are turned into ODBC bindings by BindParams at the next Execute
  // or Open.
  void Bind(std::span<const TVLParamValue> AValues) override {
    FValues.assign(AValues.begin(), AValues.end());
  }
  std::int64_t Execute() override;
  void Open() override;
  std::span<const TVLColumn> Columns() const override { return FColumns; }
  bool Next(TVLCell* ACells) override;
  // SQL_CLOSE discards the pending results but keeps the prepared statement, so the query can run
  // again without being prepared anew.
  void Close() noexcept override {
    if (!FOpen) return;
    FOpen = false;
    SQLFreeStmt(FStmt, SQL_CLOSE);
  }

 private:
  // How Next reads a column with SQLGetData; Describe picks one per column from its SQL type.
  enum class TFetch : std::uint8_t {
    Int,
    Unsigned,  // BIGINT UNSIGNED: its digits, as an integer while it fits 64 bits signed
    Bit,
    Double,
    Date,
    Time,
    Stamp,
    WText,
    Ascii,
    Binary,
    Guid
  };
  // Storage for one bound parameter. ODBC reads the bound buffers and the indicator Ind at execute
  // time, so these fields must keep their addresses from SQLBindParameter until the statement has
  // run.
  struct TParam {
    std::string Bytes;
    std::u16string Wide;
    SQLBIGINT Int = 0;
    double Float = 0;
    SQL_DATE_STRUCT Date{};
    SQL_TIME_STRUCT Time{};
    SQL_TIMESTAMP_STRUCT Stamp{};
    SQLLEN Ind = 0;
  };
  SQLRETURN Run();
  void BindParams();
  void Describe();
  void GetLong(SQLUSMALLINT ACol, SQLSMALLINT ACType, std::string& AOut, bool& ANull);

  TOdbcConnection& FConn;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
  // Kept because direct mode passes the text again on every execution.
  std::u16string FSQL;
  bool FDirect;
  // For each placeholder occurrence in the SQL, the index of its value in FValues; a value used
  // twice is bound to two markers.
  std::vector<int> FOccurrences;
  std::vector<TVLParamValue> FValues;
  // Sized once per BindParams before any binding, so the addresses handed to ODBC do not move.
  std::vector<TParam> FParams;
  bool FOpen = false;
  std::vector<TVLColumn> FColumns;
  std::vector<TFetch> FFetch;
  // One scratch buffer per column, reused from row to row.
  std::vector<std::string> FBuffers;
};

// One ODBC connection plus its environment handle; the environment outlives reconnects and is
// freed only in the destructor.
class TOdbcConnection : public TVLProvider {
 public:
  TOdbcConnection(TMode AMode, std::string AConnectionString)
      : FMode(AMode), FConnectionString(std::move(AConnectionString)) {}
  ~TOdbcConnection() override {
    Disconnect();
    if (FEnv) SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  // Drops any earlier connection first, then holds the process-wide connect lock for the whole
  // driver-manager work, from the environment setup through SQLDriverConnect.
  void Connect(const TVLConnSettings& ASettings) override {
    Disconnect();
    const std::lock_guard connecting(OdbcConnectLock());
    Env();
    // ADO always exchanges wide text; the other modes only when the UseUnicode option is exactly
    // "True".
    FUseUnicode = FMode == TMode::ADO || ASettings.Option("UseUnicode") == "True";
    std::string cs = FConnectionString;
    if (FMode == TMode::SQLServer) {
      if (!DriverInstalled("FreeTDS"))
        throw TVLError(
            "SQL Server: the ODBC driver \"FreeTDS\" is not registered with unixODBC (install "
            "tdsodbc)");
      cs = SQLServerConnectionString(ASettings);
    } else if (FMode == TMode::Oracle) {
      const std::string driver = FindDriver("Oracle");
      if (driver.empty())
        throw TVLError(
            "Oracle: no Oracle ODBC driver is installed on this host (unixODBC lists no driver "
            "whose name contains \"Oracle\"); install Oracle Instant Client with its ODBC "
            "driver and register it with odbcinst");
      cs = OracleConnectionString(ASettings, driver);
    } else if (cs.empty()) {
      throw TVLError("ADO: the connection string (Database) is empty");
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    Check(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_HANDLE_ENV, FEnv, "SQLAllocHandle");
    // A 15-second login timeout, which also bounds how long other threads wait on the connect
    // lock.
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);
    std::u16string wcs = Utf8ToUtf16(cs);
    SQLWCHAR out[1024];
    SQLSMALLINT outLen = 0;
    const SQLRETURN rc =
        SQLDriverConnectW(dbc, nullptr, W(wcs), static_cast<SQLSMALLINT>(wcs.size()), out,
                          static_cast<SQLSMALLINT>(std::size(out)), &outLen, SQL_DRIVER_NOPROMPT);
    // Raise always throws, so the catch always runs: the handle is freed before rethrowing and
    // FDbc stays null, leaving the object disconnected after a failed connect.
    if (!SQL_SUCCEEDED(rc)) {
      try {
        Raise(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw;
      }
    }
    FDbc = dbc;
  }

  // Rolls back an open transaction before disconnecting; return codes are ignored so that this can
  // run from the destructor and from Connect without throwing.
  void Disconnect() noexcept override {
    if (FDbc == SQL_NULL_HDBC) return;
    if (FInTrans) SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
    FInTrans = false;
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    FDbc = SQL_NULL_HDBC;
  }

  bool Connected() const override { return FDbc != SQL_NULL_HDBC; }
  // Reports what the driver says about SQL_ATTR_CONNECTION_DEAD; a driver that cannot answer makes
  // the call fail, which reads as not alive.
  bool Ping() noexcept override {
    if (FDbc == SQL_NULL_HDBC) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_FALSE;
  }
  bool InTransaction() const override { return FDbc != SQL_NULL_HDBC && FInTrans; }

  // With autocommit off, the driver opens a transaction at the next statement. Requires a live
  // connection: FDbc is used as it stands.
  void StartTransaction() override {
    Check(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT,
                             reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, FDbc, "SQLSetConnectAttr");
    FInTrans = true;
  }
  // Retaining: autocommit stays off, so the next statement opens the next transaction.
  void Commit(bool ARetaining) override { End(SQL_COMMIT, ARetaining); }
  // Like Commit: without ARetaining autocommit is switched back on; with it the next statement
  // opens the next transaction.
  void Rollback(bool ARetaining) override { End(SQL_ROLLBACK, ARetaining); }

  std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) override {
    if (FDbc == SQL_NULL_HDBC) throw TVLError("ODBC: not connected");
    return std::make_unique<TOdbcQuery>(*this, ASQL);
  }

  // SQLCancel on the statements of this connection; the running one fails with the driver's
  // error (state HY008, "Operation canceled").
  void Cancel() noexcept override {
    // Holding FStmtLock means a query cannot remove and free its handle while this loop is
    // cancelling it.
    std::lock_guard lock(FStmtLock);
    for (SQLHSTMT h : FStmts) SQLCancel(h);
  }
  // The statements Cancel reaches: each query's handle from its allocation to its release.
  void AddStatement(SQLHSTMT AStmt) {
    std::lock_guard lock(FStmtLock);
    FStmts.push_back(AStmt);
  }
  void RemoveStatement(SQLHSTMT AStmt) noexcept {
    std::lock_guard lock(FStmtLock);
    FStmts.erase(std::remove(FStmts.begin(), FStmts.end(), AStmt), FStmts.end());
  }

  SQLHDBC Dbc() const { return FDbc; }
  // Same test as ADO: only the ADO mode executes directly, the other modes prepare.
  bool Direct() const { return FMode == TMode::ADO; }
  bool ADO() const { return FMode == TMode::ADO; }
  bool UseUnicode() const { return FUseUnicode; }

 private:
  // Created on first Connect and reused afterwards. The ODBC 3 version attribute is set straight
  // after allocation, before any connection handle is taken from this environment.
  void Env() {
    if (FEnv) return;
    KeepOdbcInstLoaded();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv)))
      throw TVLError("ODBC: the driver manager (unixODBC) could not be initialised");
    SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  // The first registered driver whose name contains APart, "" when there is none.
  std::string FindDriver(std::string_view APart) {
    SQLWCHAR name[256], attrs[1024];
    SQLSMALLINT nameLen = 0, attrLen = 0;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDriversW(FEnv, dir, name, static_cast<SQLSMALLINT>(std::size(name)),
                                     &nameLen, attrs, static_cast<SQLSMALLINT>(std::size(attrs)),
                                     &attrLen))) {
      dir = SQL_FETCH_NEXT;
      const std::string n =
          FromUtf16(name, static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLen, 0)));
      if (n.find(APart) != std::string::npos) return n;
    }
    return {};
  }
  // Unlike FindDriver, the name must match exactly, with the same case.
  bool DriverInstalled(std::string_view AName) {
    SQLWCHAR name[256], attrs[1024];
    SQLSMALLINT nameLen = 0, attrLen = 0;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDriversW(FEnv, dir, name, static_cast<SQLSMALLINT>(std::size(name)),
                                     &nameLen, attrs, static_cast<SQLSMALLINT>(std::size(attrs)),
                                     &attrLen))) {
      dir = SQL_FETCH_NEXT;
      if (FromUtf16(name, static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLen, 0))) == AName)
        return true;
    }
    return false;
  }
  // If SQLEndTran fails, Check throws before autocommit is touched and FInTrans stays true, so the
  // transaction still counts as open.
  void End(SQLSMALLINT AKind, bool ARetaining) {
    Check(SQLEndTran(SQL_HANDLE_DBC, FDbc, AKind), SQL_HANDLE_DBC, FDbc, "SQLEndTran");
    if (!ARetaining) {
      FInTrans = false;
      Check(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT,
                               reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_HANDLE_DBC, FDbc, "SQLSetConnectAttr");
    }
  }

  TMode FMode;
  std::string FConnectionString;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
  bool FInTrans = false;
  bool FUseUnicode = true;
  std::mutex FStmtLock;  // guards FStmts against Cancel from another thread
  std::vector<SQLHSTMT> FStmts;
};

// The handle leaves the Cancel list before it is freed, so Cancel on another thread cannot reach a
// released handle.
TOdbcQuery::~TOdbcQuery() {
  Close();
  FConn.RemoveStatement(FStmt);
  SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
}

// The handle is registered for Cancel before preparing, so a long prepare can be cancelled too.
TOdbcQuery::TOdbcQuery(TOdbcConnection& AConn, const TVLScannedSQL& ASQL)
    : FConn(AConn),
      FSQL(Utf8ToUtf16(ASQL.NativeSQL)),
      FDirect(AConn.Direct()),
      FOccurrences(ASQL.Occurrences) {
  Check(SQLAllocHandle(SQL_HANDLE_STMT, FConn.Dbc(), &FStmt), SQL_HANDLE_DBC, FConn.Dbc(),
        "SQLAllocHandle");
  FConn.AddStatement(FStmt);
  if (!FDirect) {
    const SQLRETURN rc = SQLPrepareW(FStmt, W(FSQL), static_cast<SQLINTEGER>(FSQL.size()));
    // A throwing constructor does not run the destructor, so the handle is unregistered and freed
    // here before the error goes on.
    if (!SQL_SUCCEEDED(rc)) {
      try {
        Raise(SQL_HANDLE_STMT, FStmt, "SQLPrepare");
      } catch (...) {
        FConn.RemoveStatement(FStmt);
        SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
        throw;
      }
    }
  }
}

// SQL_RESET_PARAMS drops the bindings of the previous run; markers are numbered from 1 in
// occurrence order.
void TOdbcQuery::BindParams() {
  SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
  FParams.assign(FOccurrences.size(), TParam{});
  for (std::size_t i = 0; i < FOccurrences.size(); ++i) {
    TParam& p = FParams[i];
    const auto at = static_cast<std::size_t>(FOccurrences[i]);
    const auto n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    // Gives a NULL parameter a valid one-byte buffer; SQL_NULL_DATA in the indicator makes the
    // driver ignore its contents.
    static char empty = 0;
    // An occurrence whose index is beyond the bound values is sent as NULL, the same as an
    // explicit Null.
    if (at >= FValues.size() || FValues[at].Kind == TVLValueKind::Null) {
      p.Ind = SQL_NULL_DATA;
      rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, &empty, 0,
                            &p.Ind);
      Check(rc, SQL_HANDLE_STMT, FStmt, "SQLBindParameter");
      continue;
    }
    const TVLParamValue& v = FValues[at];
    switch (v.Kind) {
      case TVLValueKind::Integer:
        p.Int = v.Int;
        // The C buffer is 64 bits either way; only the declared SQL type changes. For example
        // 3000000000 exceeds INT32_MAX, so it is declared BIGINT with precision 19.
        if (v.Int >= INT32_MIN && v.Int <= INT32_MAX)
          rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 10, 0,
                                &p.Int, 0, nullptr);
        else
          rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &p.Int,
                                0, nullptr);
        break;
      case TVLValueKind::Boolean:
        p.Bytes.assign(1, v.Int ? 1 : 0);
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, p.Bytes.data(),
                              0, nullptr);
        break;
      case TVLValueKind::Float:
        p.Float = v.Float;
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.Float,
                              0, nullptr);
        break;
      case TVLValueKind::Currency:
      case TVLValueKind::Decimal: {
        if (v.Kind == TVLValueKind::Currency) {
          p.Bytes = CurrencyText(v.Int);
        } else {
          p.Bytes = v.Bytes;
        }
        // The scale is the count of digits after the point: "123.450" has its point at 3 of 7
        // characters, giving 7 - 3 - 1 = 3; text without a point has scale 0.
        const auto dot = p.Bytes.find('.');
        const SQLSMALLINT scale =
            dot == std::string::npos ? 0 : static_cast<SQLSMALLINT>(p.Bytes.size() - dot - 1);
        p.Ind = static_cast<SQLLEN>(p.Bytes.size());
        // The column size is the text length, sign and point included, with a minimum of 1 so that
        // an empty text still declares a valid size.
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL,
                              std::max<SQLULEN>(p.Bytes.size(), 1), scale, p.Bytes.data(),
                              static_cast<SQLLEN>(p.Bytes.size()), &p.Ind);
        break;
      }
      case TVLValueKind::Text: {
        p.Wide = Utf8ToUtf16(v.Bytes);
        // The indicator is the byte length without the terminator, computed before the terminator
        // is appended. A text of more than 4000 UTF-16 units is declared as a long type.
        p.Ind = static_cast<SQLLEN>(p.Wide.size() * sizeof(SQLWCHAR));
        const SQLSMALLINT type = p.Wide.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        p.Wide.push_back(0);
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, type,
                              std::max<SQLULEN>(p.Wide.size() - 1, 1), 0, W(p.Wide),
                              static_cast<SQLLEN>(p.Wide.size() * sizeof(SQLWCHAR)), &p.Ind);
        break;
      }
      case TVLValueKind::Blob: {
        p.Bytes = v.Bytes;
        p.Ind = static_cast<SQLLEN>(p.Bytes.size());
        p.Bytes.push_back(0);  // an empty value still has a buffer: empty, not NULL
        // Values over 8000 bytes are declared LONGVARBINARY; the size declared is the byte count,
        // at least 1.
        const SQLSMALLINT type = p.Ind > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_BINARY, type,
                              std::max<SQLULEN>(static_cast<SQLULEN>(p.Ind), 1), 0, p.Bytes.data(),
                              p.Ind, &p.Ind);
        break;
      }
      case TVLValueKind::Date:
        p.Date = {static_cast<SQLSMALLINT>(v.Stamp.Year), static_cast<SQLUSMALLINT>(v.Stamp.Month),
                  static_cast<SQLUSMALLINT>(v.Stamp.Day)};
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0,
                              &p.Date, 0, nullptr);
        break;
      default: {  // Time, DateTime, TimeStamp: a timestamp keeps the milliseconds
        if (v.Kind == TVLValueKind::Time && v.Stamp.Millisecond == 0) {
          p.Time = {static_cast<SQLUSMALLINT>(v.Stamp.Hour),
                    static_cast<SQLUSMALLINT>(v.Stamp.Minute),
                    static_cast<SQLUSMALLINT>(v.Stamp.Second)};
          rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8, 0,
                                &p.Time, 0, nullptr);
          break;
        }
        if (v.Kind == TVLValueKind::Time) {  // as text: the drivers' time type has no fraction
          p.Wide = Utf8ToUtf16(TemporalIsoText(v));
          p.Ind = static_cast<SQLLEN>(p.Wide.size() * sizeof(SQLWCHAR));
          // No terminator is appended here; the indicator carries the byte length of the ISO text.
          rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, p.Wide.size(),
                                0, W(p.Wide), p.Ind, &p.Ind);
          break;
        }
        // ODBC's fraction is in nanoseconds: 250 ms becomes 250000000, and precision 23 with scale
        // 3 declares millisecond resolution.
        p.Stamp = {static_cast<SQLSMALLINT>(v.Stamp.Year),
                   static_cast<SQLUSMALLINT>(v.Stamp.Month),
                   static_cast<SQLUSMALLINT>(v.Stamp.Day),
                   static_cast<SQLUSMALLINT>(v.Stamp.Hour),
                   static_cast<SQLUSMALLINT>(v.Stamp.Minute),
                   static_cast<SQLUSMALLINT>(v.Stamp.Second),
                   static_cast<SQLUINTEGER>(v.Stamp.Millisecond) * 1000000u};
        rc = SQLBindParameter(FStmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                              23, 3, &p.Stamp, 0, nullptr);
        break;
      }
    }
    Check(rc, SQL_HANDLE_STMT, FStmt, "SQLBindParameter");
  }
}

// Close resets FOpen, and the extra SQL_CLOSE also drops a cursor left open while FOpen was false.
// SQL_NO_DATA (for example an UPDATE that matched no rows) is returned rather than raised.
SQLRETURN TOdbcQuery::Run() {
  Close();
  SQLFreeStmt(FStmt, SQL_CLOSE);
  BindParams();
  const SQLRETURN rc = FDirect
                           ? SQLExecDirectW(FStmt, W(FSQL), static_cast<SQLINTEGER>(FSQL.size()))
                           : SQLExecute(FStmt);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Raise(SQL_HANDLE_STMT, FStmt, "SQLExecute");
  return rc;
}

// The row count is read only when the first result has no columns; any further results are drained
// so the handle can run again. A count the driver reports as unknown (negative) becomes 0.
std::int64_t TOdbcQuery::Execute() {
  Run();
  SQLLEN n = 0;
  SQLSMALLINT cols = 0;
  SQLNumResultCols(FStmt, &cols);
  if (cols == 0 && !SQL_SUCCEEDED(SQLRowCount(FStmt, &n))) n = 0;
  while (SQL_SUCCEEDED(SQLMoreResults(FStmt))) {
  }
  SQLFreeStmt(FStmt, SQL_CLOSE);
  return n < 0 ? 0 : n;
}

void TOdbcQuery::Open() {
  Run();
  // Set before the column checks so that a later Close still closes the cursor if one of them
  // throws.
  FOpen = true;
  SQLSMALLINT cols = 0;
  Check(SQLNumResultCols(FStmt, &cols), SQL_HANDLE_STMT, FStmt, "SQLNumResultCols");
  // Skips results without columns, such as INSERT counts ahead of a SELECT in a batch; if the
  // results run out, no columns are described and Next returns false.
  while (cols == 0) {  // counts of leading statements before the result set
    const SQLRETURN rc = SQLMoreResults(FStmt);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, FStmt, "SQLMoreResults");
    Check(SQLNumResultCols(FStmt, &cols), SQL_HANDLE_STMT, FStmt, "SQLNumResultCols");
  }
  Describe();
}

// Every column starts as WText, so character columns and unknown types are fetched as UTF-16 even
// when reported as ftString or ftMemo.
void TOdbcQuery::Describe() {
  SQLSMALLINT n = 0;
  SQLNumResultCols(FStmt, &n);
  FColumns.assign(static_cast<std::size_t>(n), TVLColumn{});
  FFetch.assign(static_cast<std::size_t>(n), TFetch::WText);
  FBuffers.resize(static_cast<std::size_t>(n));
  const bool unicode = FConn.UseUnicode();
  for (SQLSMALLINT i = 0; i < n; ++i) {
    TVLColumn& c = FColumns[static_cast<std::size_t>(i)];
    TFetch& f = FFetch[static_cast<std::size_t>(i)];
    SQLWCHAR name[512];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
    SQLULEN size = 0;
    Check(SQLDescribeColW(FStmt, static_cast<SQLUSMALLINT>(i + 1), name,
                          static_cast<SQLSMALLINT>(std::size(name)), &nameLen, &type, &size,
                          &digits, &nullable),
          SQL_HANDLE_STMT, FStmt, "SQLDescribeCol");
    c.Name = FromUtf16(
        name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLen, 0)),
                                    std::size(name) - 1));
    c.Required = nullable == SQL_NO_NULLS;
    SQLLEN isUnsigned = SQL_FALSE;
    // The numeric attribute lands in the last argument; if the call fails, isUnsigned keeps
    // SQL_FALSE and the column counts as signed.
    SQLColAttributeW(FStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_UNSIGNED, nullptr, 0,
                     nullptr, &isUnsigned);
    // The reported size is clamped to the int32 range before it is stored as a character count.
    const auto chars = static_cast<std::int32_t>(std::min<SQLULEN>(size, 0x7FFFFFFF));
    // ADO types wide text by its SQL type; the providers by UseUnicode.
    const bool wideType = type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR;
    const bool wide = FConn.ADO() ? wideType : unicode;
    switch (type) {
      case SQL_BIT:
        c.DataType = ftBoolean;
        f = TFetch::Bit;
        break;
      case SQL_TINYINT:
      case SQL_SMALLINT:
        // An unsigned SMALLINT or INTEGER is widened one type because its upper half would not fit
        // the signed type; TINYINT stays ftSmallint either way.
        c.DataType = type == SQL_SMALLINT && isUnsigned == SQL_TRUE ? ftInteger : ftSmallint;
        f = TFetch::Int;
        break;
      case SQL_INTEGER:
        c.DataType = isUnsigned == SQL_TRUE ? ftLargeint : ftInteger;
        f = TFetch::Int;
        break;
      case SQL_BIGINT:
        c.DataType = ftLargeint;
        // Fetched as a signed 64-bit integer the values above 2^63-1 would wrap negative.
        f = isUnsigned == SQL_TRUE ? TFetch::Unsigned : TFetch::Int;
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        c.DataType = ftFloat;
        f = TFetch::Double;
        break;
      case SQL_DECIMAL:
      case SQL_NUMERIC:
        // Precision up to 18 and scale up to 4 fit ftBCD: DECIMAL(10,2) is ftBCD, while
        // DECIMAL(20,2) or DECIMAL(10,6) become ftFMTBcd. Size holds the scale, and the value is
        // read as its text.
        c.DataType = size <= 18 && digits <= 4 ? ftBCD : ftFMTBcd;
        c.Size = digits;
        f = TFetch::Ascii;
        break;
      case SQL_TYPE_DATE:
      case SQL_DATE:
        c.DataType = ftDate;
        f = TFetch::Date;
        break;
      case SQL_TYPE_TIME:
      case SQL_TIME:
        c.DataType = ftTime;
        f = TFetch::Time;
        break;
      case SQL_TYPE_TIMESTAMP:
      case SQL_TIMESTAMP:
        c.DataType = ftDateTime;
        f = TFetch::Stamp;
        break;
      case SQL_CHAR:
      case SQL_WCHAR:
        c.DataType = wide ? ftWideString : ftString;
        c.FixedChar = true;
        c.Size = chars;
        break;
      case SQL_VARCHAR:
      case SQL_WVARCHAR:
        // A size of 0 or over 0x3FFFFFFF means the driver reports no usable length, so the column
        // is treated as a memo.
        if (size == 0 || size > 0x3FFFFFFF) {
          c.DataType = wide ? ftWideMemo : ftMemo;
        } else {
          c.DataType = wide ? ftWideString : ftString;
          c.Size = chars;
        }
        break;
      case SQL_LONGVARCHAR:
      case SQL_WLONGVARCHAR:
        c.DataType = wide ? ftWideMemo : ftMemo;
        break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        c.DataType = ftBlob;
        f = TFetch::Binary;
        break;
      case SQL_GUID:
        c.DataType = ftGuid;
        // 38 characters: 32 hex digits, 4 dashes and the two braces Next adds.
        c.Size = 38;
        f = TFetch::Guid;
        break;
      default:  // intervals, XML and driver-specific types: their text
        c.DataType = wide ? ftWideMemo : ftMemo;
        break;
    }
  }
}

// SQLGetData of a variable-length value in pieces until it is complete.
void TOdbcQuery::GetLong(SQLUSMALLINT ACol, SQLSMALLINT ACType, std::string& AOut, bool& ANull) {
  // Binary data has a unit of 0, meaning no terminator takes room in the buffer; character data
  // loses one unit of each full piece to the terminator the driver writes.
  AOut.clear();
  ANull = false;
  const std::size_t unit = ACType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : ACType == SQL_C_CHAR ? 1 : 0;
  char buf[8192];
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(FStmt, ACol, ACType, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) Raise(SQL_HANDLE_STMT, FStmt, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      ANull = true;
      return;
    }
    std::size_t got;
    // A truncated piece fills the buffer minus its terminator: 8191 bytes for SQL_C_CHAR, 8190 for
    // SQL_C_WCHAR, 8192 for binary. A 20000-byte text thus arrives as 8191, 8191 and a final 3618
    // with SQL_SUCCESS.
    if (rc == SQL_SUCCESS_WITH_INFO &&
        (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) >= sizeof buf - unit))
      got = sizeof buf - unit;  // truncated: the buffer minus its terminator
    else
      got = static_cast<std::size_t>(ind);
    // Keeps only whole code units, so a wide piece never ends in half a character.
    got -= got % (unit ? unit : 1);
    AOut.append(buf, got);
    // SQL_SUCCESS marks the last piece; an empty non-NULL value ends here with an empty string
    // rather than NULL.
    if (rc == SQL_SUCCESS) break;
  }
}

// ACells must have room for every described column. Columns are read in ascending order, as
// SQLGetData requires of many drivers.
bool TOdbcQuery::Next(TVLCell* ACells) {
  if (!FOpen || FColumns.empty()) return false;
  const SQLRETURN rc = SQLFetch(FStmt);
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) Raise(SQL_HANDLE_STMT, FStmt, "SQLFetch");
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    TVLCell& c = ACells[i];
    const auto col = static_cast<SQLUSMALLINT>(i + 1);
    std::string& buf = FBuffers[i];
    SQLLEN ind = 0;
    SQLRETURN r = SQL_SUCCESS;
    bool isNull = false;
    switch (FFetch[i]) {
      case TFetch::Int:
      // Bit and every integer kind are read as 64-bit signed values.
      case TFetch::Bit: {
        SQLBIGINT v = 0;
        r = SQLGetData(FStmt, col, SQL_C_SBIGINT, &v, 0, &ind);
        c.Kind = TVLCellKind::Integer;
        c.Int = v;
        break;
      }
      case TFetch::Double:
        r = SQLGetData(FStmt, col, SQL_C_DOUBLE, &c.Float, 0, &ind);
        c.Kind = TVLCellKind::Float;
        break;
      case TFetch::Date: {
        SQL_DATE_STRUCT d{};
        r = SQLGetData(FStmt, col, SQL_C_TYPE_DATE, &d, 0, &ind);
        c.Kind = TVLCellKind::Date;
        c.Int = DateToDayNumber(d.year, d.month, d.day);
        break;
      }
      case TFetch::Unsigned: {
        GetLong(col, SQL_C_CHAR, buf, isNull);
        std::int64_t v = 0;
        // Digits beyond the int64 range, such as 18446744073709551615, make from_chars fail with
        // result_out_of_range and keep the text. A NULL leaves the buffer empty, which also fails
        // to parse, and is turned into Null after the switch.
        const auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
        if (ec == std::errc() && end == buf.data() + buf.size()) {
          c.Kind = TVLCellKind::Integer;
          c.Int = v;
        } else {  // beyond int64: its exact digits
          c.Kind = TVLCellKind::Text;
          c.Bytes = buf;
        }
        break;
      }
      case TFetch::Time: {
        // As the driver's text: the time structure has no sign and drivers wrap hours of 24
        // and more (MariaDB's TIME runs from -838:59:59 to 838:59:59). A time outside the day
        // fails in the packet writer; text that is no time at all is written as it is.
        GetLong(col, SQL_C_CHAR, buf, isNull);
        std::int64_t ms = 0;
        if (ParseSignedTime(buf, ms)) {
          c.Kind = TVLCellKind::Time;
          c.Int = ms;
        } else {
          c.Kind = TVLCellKind::Text;
          c.Bytes = buf;
        }
        break;
      }
      case TFetch::Stamp: {
        SQL_TIMESTAMP_STRUCT t{};
        r = SQLGetData(FStmt, col, SQL_C_TYPE_TIMESTAMP, &t, 0, &ind);
        // The fraction is truncated from nanoseconds to milliseconds (123456789 becomes 123) and
        // added to the day number scaled by kMsPerDay.
        const std::int64_t ms =
            ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 +
            t.fraction / 1000000;
        c.Kind = TVLCellKind::DateTime;
        c.Int = DateToDayNumber(t.year, t.month, t.day) * kMsPerDay + ms;
        break;
      }
      case TFetch::Binary:
        GetLong(col, SQL_C_BINARY, buf, isNull);
        c.Kind = TVLCellKind::Blob;
        c.Bytes = buf;
        break;
      case TFetch::Ascii:
        GetLong(col, SQL_C_CHAR, buf, isNull);
        c.Kind = TVLCellKind::Text;
        c.Bytes = buf;
        break;
      case TFetch::Guid: {
        GetLong(col, SQL_C_CHAR, buf, isNull);
        // Drops any braces, upper-cases the hex letters and wraps the result in braces, so
        // "a1b2-c3" and "{A1B2-C3}" give the same text.
        std::string g = "{";
        for (char ch : buf)
          if (ch != '{' && ch != '}')
            g += (ch >= 'a' && ch <= 'f') ? static_cast<char>(ch - 32) : ch;
        buf = g + "}";
        c.Kind = TVLCellKind::Text;
        c.Bytes = buf;
        break;
      }
      case TFetch::WText: {
        std::string wide;
        GetLong(col, SQL_C_WCHAR, wide, isNull);
        buf = Utf16LeToUtf8(
            std::span(reinterpret_cast<const std::uint8_t*>(wide.data()), wide.size()));
        c.Kind = TVLCellKind::Text;
        c.Bytes = buf;
        break;
      }
    }
    // r changes only for the fixed-size reads; GetLong raises its own errors.
    if (!SQL_SUCCEEDED(r)) Raise(SQL_HANDLE_STMT, FStmt, "SQLGetData");
    // A NULL from either path overrides whatever kind and value the switch set.
    if (isNull || ind == SQL_NULL_DATA) c.Kind = TVLCellKind::Null;
  }
  return true;
}

}  // namespace

// Braces the value when it holds ";", "{" or "}" or starts or ends with a space, and doubles each
// "}" inside it: key PWD with value a;b} becomes PWD={a;b}}};. An empty value gives "PWD=;".
std::string OdbcAttribute(std::string_view AKey, std::string_view AValue) {
  const bool brace = AValue.find_first_of(";{}") != std::string_view::npos ||
                     (!AValue.empty() && (AValue.front() == ' ' || AValue.back() == ' '));
  std::string out(AKey);
  out += '=';
  if (!brace) {
    out += AValue;
  } else {
    out += '{';
    for (char c : AValue) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  }
  out += ';';
  return out;
}

// Uses its own environment and connection handles, apart from any provider object, and holds the
// connect lock only around SQLDriverConnect.
TVLOdbcDatabaseInfo ProbeOdbcDatabase(const std::string& AConnectionString) {
  if (AConnectionString.empty()) throw TVLError("ADO: the connection string (Database) is empty");
  KeepOdbcInstLoaded();
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw TVLError("ODBC: the driver manager (unixODBC) could not be initialised");
  SQLHDBC dbc = SQL_NULL_HDBC;
  // Releases on every exit, including a throwing Raise; Connected is set only after a successful
  // connect, so SQLDisconnect runs only then.
  struct TFree {
    SQLHENV& Env;
    SQLHDBC& Dbc;
    bool Connected = false;
    ~TFree() {
      if (Connected) SQLDisconnect(Dbc);
      if (Dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
  } release{env, dbc};
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "SQLAllocHandle");
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);
  std::u16string wcs = Utf8ToUtf16(AConnectionString);
  {
    const std::lock_guard connecting(OdbcConnectLock());
    const SQLRETURN rc =
        SQLDriverConnectW(dbc, nullptr, W(wcs), static_cast<SQLSMALLINT>(wcs.size()), nullptr, 0,
                          nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) Raise(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
  }
  release.Connected = true;
  const auto text = [dbc](SQLUSMALLINT AItem) {
    SQLWCHAR buf[1024] = {};
    SQLSMALLINT len = 0;
    // SQLGetInfoW takes its buffer size and reports len in bytes, hence the division by
    // sizeof(SQLWCHAR) before clamping to the buffer.
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, AItem, buf, sizeof buf, &len)) || len < 0)
      return std::string();
    return FromUtf16(buf, std::min<std::size_t>(static_cast<std::size_t>(len) / sizeof(SQLWCHAR),
                                                std::size(buf) - 1));
  };
  TVLOdbcDatabaseInfo info;
  info.DbmsName = text(SQL_DBMS_NAME);
  info.DatabaseName = text(SQL_DATABASE_NAME);
  SQLUSMALLINT usage = SQL_FILE_NOT_SUPPORTED;
  if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_FILE_USAGE, &usage, sizeof usage, nullptr)))
    usage = SQL_FILE_NOT_SUPPORTED;
  std::string dbms = info.DbmsName;
  std::transform(dbms.begin(), dbms.end(), dbms.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A data source counts as file-based when the driver reports file usage at any level, or when
  // its DBMS name contains "sqlite" in any case.
  info.FileBased = usage != SQL_FILE_NOT_SUPPORTED || dbms.find("sqlite") != std::string::npos;
  return info;
}

// Replaces the first pair whose key equals any of AKeys (ignoring case) with that key, as spelled
// in the string, and AValue; later matches are dropped and AKey=AValue is appended when none
// matches. For example "DSN=x;Database=a" with the key Database and value b gives
// "DSN=x;Database=b;".
std::string SetOdbcAttribute(std::string_view AConnectionString,
                             std::initializer_list<std::string_view> AKeys, std::string_view AKey,
                             std::string_view AValue) {
  const auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const auto isKey = [&](std::string_view AName) {
    for (std::string_view k : AKeys)
      if (EqualsNoCase(k, AName)) return true;
    return false;
  };
  std::string out;
  bool done = false;
  const std::string_view s = AConnectionString;
  std::size_t p = 0;
  while (p < s.size()) {
    // One pair: the key up to "=", then a braced value (to its closing "}") or one up to ";".
    const std::size_t start = p;
    const std::size_t eq = s.find_first_of("=;", p);
    std::size_t end;
    // A segment with no "=" before its ";" has no value and runs to the semicolon, or to the end
    // of the text.
    if (eq == std::string_view::npos || s[eq] == ';') {
      end = eq == std::string_view::npos ? s.size() : eq;
    } else {
      std::size_t v = eq + 1;
      while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
      if (v < s.size() && s[v] == '{') {
        ++v;
        while (v < s.size()) {
          // Inside a braced value "}}" is an escaped brace and a single "}" closes the value; the
          // pair then ends at the first ";" after it, so semicolons inside the braces do not split
          // it.
          if (s[v] == '}' && v + 1 < s.size() && s[v + 1] == '}') {
            v += 2;
          } else if (s[v] == '}') {
            ++v;
            break;
          } else {
            ++v;
          }
        }
      }
      end = s.find(';', v);
      if (end == std::string_view::npos) end = s.size();
    }
    const std::string_view pair = s.substr(start, end - start);
    // Steps past the separating ";"; at the end of the text p equals the size and the loop stops.
    p = end < s.size() ? end + 1 : end;
    // Empty segments, such as a doubled ";" or a trailing one, are dropped; every kept pair is
    // written back with exactly one ";".
    if (trimmed(pair).empty()) continue;
    // The key is the text before the first "=", trimmed of spaces and tabs; a pair without "=" is
    // never treated as a key match and is kept as it is.
    const std::string_view key = trimmed(pair.substr(0, std::min(pair.find('='), pair.size())));
    if (pair.find('=') != std::string_view::npos && isKey(key)) {
      if (!done) out += OdbcAttribute(key, AValue);
      done = true;
      continue;
    }
    out += pair;
    out += ';';
  }
  if (!done) out += OdbcAttribute(AKey, AValue);
  return out;
}

std::string SQLServerConnectionString(const TVLConnSettings& ASettings) {
  // Server may carry its port after the last comma: "db1,1444" yields Server=db1 and Port=1444,
  // while a plain host keeps port 1433.
  std::string host = ASettings.Server, port = "1433";
  const auto comma = host.rfind(',');
  if (comma != std::string::npos) {
    port = host.substr(comma + 1);
    host.erase(comma);
  }
  return OdbcAttribute("Driver", "FreeTDS") + OdbcAttribute("Server", host) +
         OdbcAttribute("Port", port) + OdbcAttribute("Database", ASettings.Database) +
         OdbcAttribute("UID", ASettings.UserName) + OdbcAttribute("PWD", ASettings.Password) +
         "TDS_Version=7.4;ClientCharset=UTF-8;";
}

std::string OracleConnectionString(const TVLConnSettings& ASettings, std::string_view ADriver) {
  // "H:port:D" -> the easy-connect form //H:port/D.
  std::string dbq = ASettings.Server;
  // Splits at the last colon: "h:1521:ORCL" becomes //h:1521/ORCL and "h:ORCL" becomes //h/ORCL. A
  // server without a colon, or with one only at the start, goes into DBQ unchanged.
  const auto last = dbq.rfind(':');
  if (last != std::string::npos && last > 0)
    dbq = "//" + dbq.substr(0, last) + "/" + dbq.substr(last + 1);
  return OdbcAttribute("Driver", ADriver) + OdbcAttribute("DBQ", dbq) +
         OdbcAttribute("UID", ASettings.UserName) + OdbcAttribute("PWD", ASettings.Password);
}

// The connection string stays empty because Connect builds it from the settings in this mode.
std::unique_ptr<TVLProvider> NewSQLServerProvider() {
  return std::make_unique<TOdbcConnection>(TMode::SQLServer, std::string());
}

std::unique_ptr<TVLProvider> NewOracleProvider() {
  return std::make_unique<TOdbcConnection>(TMode::Oracle, std::string());
}

// Connect rejects an empty string in this mode before any handle is allocated.
std::unique_ptr<TVLProvider> NewADOConnection(const std::string& AConnectionString) {
  return std::make_unique<TOdbcConnection>(TMode::ADO, AConnectionString);
}

}  // namespace velmora
