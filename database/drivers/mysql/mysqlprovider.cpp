/*
 * Implements the MySQL provider on the MySQL/MariaDB C client, using server-side prepared
 * statements. TMyConnection opens a TCP session in utf8mb4, runs transaction commands as plain
 * text queries and hands out TMyQuery objects from Prepare. A query binds caller values into
 * MYSQL_BIND arrays backed by its own vectors, runs through Execute or Open, and after Open maps
 * the result metadata to column kinds with one receive buffer per column that Next reads row by
 * row. Bind comes before Execute or Open, and Next is only meaningful after Open. Cancel reaches
 * the server through a second, short-lived connection.
 */
#include "database/drivers/mysql/mysqlprovider.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/error.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"

namespace velmora {

namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr unsigned long kInitialBuffer = 256;

// Takes the message and code from the connection handle; used when no statement handle exists yet
// or the failure is on a plain query.
[[noreturn]] void RaiseConn(MYSQL* AConn) {
  throw TVLError(mysql_error(AConn), static_cast<std::int32_t>(mysql_errno(AConn)));
}

[[noreturn]] void RaiseStmt(MYSQL_STMT* AStmt) {
  throw TVLError(mysql_stmt_error(AStmt), static_cast<std::int32_t>(mysql_stmt_errno(AStmt)));
}

// Millisecond is scaled to microseconds, so 250 ms becomes second_part 250000. For a TIME the date
// fields are cleared, so only the time of day and the fraction are sent.
MYSQL_TIME ToMysqlTime(const TVLParamValue& v, enum_mysql_timestamp_type AType) {
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(v.Stamp.Year);
  t.month = static_cast<unsigned>(v.Stamp.Month);
  t.day = static_cast<unsigned>(v.Stamp.Day);
  t.hour = static_cast<unsigned>(v.Stamp.Hour);
  t.minute = static_cast<unsigned>(v.Stamp.Minute);
  t.second = static_cast<unsigned>(v.Stamp.Second);
  t.second_part = static_cast<unsigned long>(v.Stamp.Millisecond) * 1000;
  t.time_type = AType;
  if (AType == MYSQL_TIMESTAMP_TIME) t.year = t.month = t.day = 0;
  return t;
}

class TMyConnection;

// Wraps one prepared statement on a borrowed connection handle. The destructor closes only the
// statement, never FConn.
class TMyQuery : public TVLProviderQuery {
 public:
  TMyQuery(MYSQL* AConn, bool AUseUnicode, const TVLScannedSQL& ASQL)
      : FConn(AConn), FUseUnicode(AUseUnicode), FOccurrences(ASQL.Occurrences) {
    FStmt = mysql_stmt_init(FConn);
    if (FStmt == nullptr) RaiseConn(FConn);
    // The message and code are copied into the error before mysql_stmt_close, because closing
    // frees the handle that holds them. The statement is closed before the throw so a failed
    // constructor leaves nothing open.
    if (mysql_stmt_prepare(FStmt, ASQL.NativeSQL.data(), ASQL.NativeSQL.size()) != 0) {
      TVLError e(mysql_stmt_error(FStmt), static_cast<std::int32_t>(mysql_stmt_errno(FStmt)));
      mysql_stmt_close(FStmt);
      throw e;
    }
  }
  ~TMyQuery() override {
    Close();
    mysql_stmt_close(FStmt);
  }

  // One MYSQL_BIND per placeholder in the native SQL, with FOccurrences[i] giving the index into
  // AValues. For example, occurrences {0,1,0} bind value 0 at the first and third markers. An
  // index past the end, or a Null value, is sent as SQL NULL.
  void Bind(std::span<const TVLParamValue> AValues) override {
    const std::size_t n = FOccurrences.size();
    // Every vector is sized to n before any address is taken, so the pointers stored in the binds
    // stay valid. The vectors are members because the client reads these buffers when the
    // statement executes, not when it is bound.
    FParams.assign(n, MYSQL_BIND{});
    FTimes.assign(n, MYSQL_TIME{});
    FText.resize(n);
    FLongs.assign(n, 0);
    FDoubles.assign(n, 0);
    FLengths.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = FParams[i];
      const auto at = static_cast<std::size_t>(FOccurrences[i]);
      if (at >= AValues.size() || AValues[at].Kind == TVLValueKind::Null) {
        b.buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      const TVLParamValue& v = AValues[at];
      switch (v.Kind) {
        case TVLValueKind::Integer:
        // A Boolean travels as the 64-bit integer 0 or 1.
        case TVLValueKind::Boolean:
          FLongs[i] = v.Int;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &FLongs[i];
          break;
        case TVLValueKind::Float:
          FDoubles[i] = v.Float;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &FDoubles[i];
          break;
        case TVLValueKind::Currency: {
          // Currency is sent as decimal text, so the server parses an exact value rather than
          // receiving a double.
          FText[i] = CurrencyText(v.Int);
          b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
          break;
        }
        case TVLValueKind::Decimal:
          FText[i] = v.Bytes;
          b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
          break;
        case TVLValueKind::Text:
          FText[i] = v.Bytes;
          b.buffer_type = MYSQL_TYPE_STRING;
          break;
        case TVLValueKind::Blob:
          FText[i] = v.Bytes;
          b.buffer_type = MYSQL_TYPE_BLOB;
          break;
        case TVLValueKind::Date:
          FTimes[i] = ToMysqlTime(v, MYSQL_TIMESTAMP_DATE);
          b.buffer_type = MYSQL_TYPE_DATE;
          b.buffer = &FTimes[i];
          break;
        case TVLValueKind::Time:
          FTimes[i] = ToMysqlTime(v, MYSQL_TIMESTAMP_TIME);
          b.buffer_type = MYSQL_TYPE_TIME;
          b.buffer = &FTimes[i];
          break;
        default:  // DateTime, TimeStamp (an offset is dropped: the server has no such type)
          FTimes[i] = ToMysqlTime(v, MYSQL_TIMESTAMP_DATETIME);
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &FTimes[i];
          break;
      }
      if (b.buffer == nullptr) {  // text forms; an empty one still needs a buffer (not NULL)
        FLengths[i] = FText[i].size();
        b.buffer = FText[i].data();
        b.buffer_length = FText[i].size();
        b.length = &FLengths[i];
      }
    }
    // A statement without placeholders has nothing to bind, so mysql_stmt_bind_param is skipped.
    if (!FParams.empty() && mysql_stmt_bind_param(FStmt, FParams.data()) != 0) RaiseStmt(FStmt);
  }

  // Returns the affected row count. Because the connection uses CLIENT_FOUND_ROWS, an UPDATE
  // reports the rows it matched. A statement that yields rows returns 0.
  std::int64_t Execute() override {
    Close();
    if (mysql_stmt_execute(FStmt) != 0) RaiseStmt(FStmt);
    const my_ulonglong n = mysql_stmt_affected_rows(FStmt);
    if (mysql_stmt_field_count(FStmt) > 0) {
      // A query run as a statement: its rows are read and dropped. The server may compute them
      // after it sent the column list, so a failure (a cancel, an error in a row) shows here.
      int rc;
      // No result buffers are bound, so each fetch only consumes a row. MYSQL_NO_DATA ends the
      // loop normally, and 1 means an error.
      while ((rc = mysql_stmt_fetch(FStmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      }
      if (rc == 1) {
        TVLError e(mysql_stmt_error(FStmt), static_cast<std::int32_t>(mysql_stmt_errno(FStmt)));
        mysql_stmt_free_result(FStmt);
        // Freeing the result and resetting the statement leave it ready to run again, on both the
        // error path and the normal path.
        mysql_stmt_reset(FStmt);
        throw e;
      }
      mysql_stmt_free_result(FStmt);
      mysql_stmt_reset(FStmt);
      return 0;
    }
    // The client reports (my_ulonglong)-1 when no count applies; that is returned as 0.
    return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::int64_t>(n);
  }

  // Closes any previous result first, then executes; Describe must run after the execute, because
  // only then is the result metadata known.
  void Open() override {
    Close();
    if (mysql_stmt_execute(FStmt) != 0) RaiseStmt(FStmt);
    FOpen = true;
    Describe();
  }

  std::span<const TVLColumn> Columns() const override { return FColumns; }

  // ACells must hold at least Columns().size() entries. Each Bytes view points into the column's
  // buffer and stays valid only until the next fetch.
  bool Next(TVLCell* ACells) override {
    if (!FOpen || FColumns.empty()) return false;
    const int rc = mysql_stmt_fetch(FStmt);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) RaiseStmt(FStmt);
    const std::size_t n = FColumns.size();
    for (std::size_t i = 0; i < n; ++i) {
      TVLCell& c = ACells[i];
      TResultCol& r = FResult[i];
      if (r.IsNull) {
        c.Kind = TVLCellKind::Null;
        continue;
      }
      switch (r.Mode) {
        case TResultCol::mInt:
          c.Kind = TVLCellKind::Integer;
          c.Int = r.Long;
          // An unsigned BIGINT above the int64 range arrives as a negative value. For example,
          // 18446744073709551615 reads as -1 and is turned back into that text through the uint64
          // cast.
          if (r.IsUnsigned && r.Long < 0) {  // beyond int64: as text
            r.Buffer = std::to_string(static_cast<std::uint64_t>(r.Long));
            c.Kind = TVLCellKind::Text;
            c.Bytes = r.Buffer;
          }
          break;
        case TResultCol::mDouble:
          c.Kind = TVLCellKind::Float;
          c.Float = r.Double;
          break;
        case TResultCol::mTime: {
          const MYSQL_TIME& t = r.Time;
          // For example, 01:02:03.500 gives (3600 + 120 + 3) * 1000 + 500 = 3723500 ms.
          const std::int64_t ms =
              (static_cast<std::int64_t>(t.hour) * 3600 + t.minute * 60 + t.second) * 1000 +
              static_cast<std::int64_t>(t.second_part / 1000);
          if (FColumns[i].DataType == ftTime) {
            // By the column, not by time_type: the client library marks a zero TIME
            // (00:00:00) otherwise. A TIME runs from -838:59:59 to 838:59:59; the sign and the
            // whole hours are kept, so a time outside the day fails in the packet writer
            // instead of turning into another time.
            const std::int64_t all = ms + static_cast<std::int64_t>(t.day) * kMsPerDay;
            c.Kind = TVLCellKind::Time;
            c.Int = t.neg ? -all : all;
          } else if (t.year == 0 || t.month == 0 || t.day == 0) {  // zero dates: as text
            char buf[40];
            const int len =
                std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
            r.Buffer.assign(buf, static_cast<std::size_t>(len));
            c.Kind = TVLCellKind::Text;
            c.Bytes = r.Buffer;
          } else {
            const std::int64_t day = DateToDayNumber(
                static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day));
            // DATE and DATETIME columns share a DATETIME buffer, so time_type is what tells them
            // apart.
            if (t.time_type == MYSQL_TIMESTAMP_DATE) {
              c.Kind = TVLCellKind::Date;
              c.Int = day;
            } else {
              c.Kind = TVLCellKind::DateTime;
              // A DateTime is whole milliseconds counted from the day-number origin.
              c.Int = day * kMsPerDay + ms;
            }
          }
          break;
        }
        default: {  // bytes, fetched again in full when the buffer was too small
          // r.Length carries the full value length even when the buffer was too short. For
          // example, a 1000-byte TEXT value in a 256-byte buffer grows the buffer to 1000 and
          // re-reads column i from offset 0.
          if (r.Length > r.Buffer.size()) {
            r.Buffer.resize(r.Length);
            MYSQL_BIND b{};
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = r.Buffer.data();
            b.buffer_length = r.Length;
            b.length = &r.Length;
            if (mysql_stmt_fetch_column(FStmt, &b, static_cast<unsigned>(i), 0) != 0)
              RaiseStmt(FStmt);
            // The resize may have moved the data, so the stored bind is pointed at the new storage
            // and its new size.
            FBinds[i].buffer = r.Buffer.data();
            FBinds[i].buffer_length = r.Buffer.size();
            FRebind = true;
          }
          std::size_t len = r.Length;
          if (r.TrimBlanks)
            while (len > 0 && r.Buffer[len - 1] == ' ') --len;
          c.Kind = r.Mode == TResultCol::mBlob ? TVLCellKind::Blob : TVLCellKind::Text;
          c.Bytes = std::string_view(r.Buffer.data(), len);
          break;
        }
      }
    }
    if (FRebind) {  // grown buffers take effect from the next row on
      FRebind = false;
      if (mysql_stmt_bind_result(FStmt, FBinds.data()) != 0) RaiseStmt(FStmt);
    }
    return true;
  }

  // Does nothing when no result is open, which lets Execute, Open and the destructor call it
  // unconditionally.
  void Close() noexcept override {
    if (!FOpen) return;
    FOpen = false;
    mysql_stmt_free_result(FStmt);
    mysql_stmt_reset(FStmt);
  }

 private:
  // The receive side of one result column: the pointers in FBinds refer to these fields, so
  // FResult is never resized while the binds are in use.
  struct TResultCol {
    enum TMode : std::uint8_t { mInt, mDouble, mTime, mText, mBlob } Mode = mText;
    bool IsUnsigned = false;
    bool TrimBlanks = false;
    my_bool IsNull = 0;
    my_bool Error = 0;
    unsigned long Length = 0;
    long long Long = 0;
    double Double = 0;
    MYSQL_TIME Time{};
    std::string Buffer;
  };

  // A null metadata pointer means the statement produces no rows, unless the statement reports an
  // error, which is raised.
  void Describe() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(FStmt);
    FColumns.clear();
    if (meta == nullptr) {
      if (mysql_stmt_errno(FStmt) != 0) RaiseStmt(FStmt);
      return;
    }
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    FColumns.resize(n);
    FResult.assign(n, TResultCol{});
    FBinds.assign(n, MYSQL_BIND{});
    const std::uint8_t text = FUseUnicode ? ftWideString : ftString;
    const std::uint8_t memo = FUseUnicode ? ftWideMemo : ftMemo;
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      TVLColumn& c = FColumns[i];
      TResultCol& r = FResult[i];
      MYSQL_BIND& b = FBinds[i];
      c.Name.assign(f.name, f.name_length);
      c.Required = (f.flags & NOT_NULL_FLAG) != 0;
      const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
      const bool binary = f.charsetnr == kBinaryCharset;
      // Display length in characters (utf8mb4 results take up to 4 bytes per character).
      const auto chars = static_cast<std::int32_t>(binary ? f.length : f.length / 4);
      r.Mode = TResultCol::mText;
      switch (f.type) {
        case MYSQL_TYPE_TINY:
          // A TINYINT(1) has display length 1 and becomes ftBoolean; wider TINYINTs become
          // ftSmallint.
          c.DataType = f.length == 1 ? ftBoolean : ftSmallint;  // TINYINT(1) is a Boolean
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_YEAR:  // flagged unsigned, but 1901 to 2155 fit a smallint
          c.DataType = ftSmallint;
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_SHORT:
          // An unsigned SMALLINT reaches 65535, past the smallint range, so it widens to integer;
          // an unsigned INT widens to largeint for the same reason.
          c.DataType = isUnsigned ? ftInteger : ftSmallint;
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_INT24:
          c.DataType = ftInteger;
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_LONG:
          c.DataType = isUnsigned ? ftLargeint : ftInteger;
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_LONGLONG:
          c.DataType = ftLargeint;
          r.Mode = TResultCol::mInt;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          c.DataType = ftFloat;
          r.Mode = TResultCol::mDouble;
          break;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
          // Decimals are read as text, since the mode stays mText. For example, a signed
          // DECIMAL(10,2) reports length 12: 12 - 1 - 1 = 10, and with 2 decimals it becomes
          // ftBCD.
          const int precision =
              static_cast<int>(f.length) - (f.decimals > 0 ? 1 : 0) - (isUnsigned ? 0 : 1);
          c.DataType = precision <= 18 && f.decimals <= 4 ? ftBCD : ftFMTBcd;
          c.Size = static_cast<std::int32_t>(f.decimals);
          break;
        }
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
          c.DataType = ftDate;
          r.Mode = TResultCol::mTime;
          break;
        case MYSQL_TYPE_TIME:
          c.DataType = ftTime;
          r.Mode = TResultCol::mTime;
          break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
          c.DataType = ftDateTime;
          r.Mode = TResultCol::mTime;
          break;
        case MYSQL_TYPE_STRING:  // CHAR(n), BINARY(n), ENUM, SET
          if (binary) {
            c.DataType = ftBlob;
            r.Mode = TResultCol::mBlob;
          } else {
            c.DataType = text;
            c.Size = chars;
            // CHAR counts as fixed width, but ENUM and SET do not.
            c.FixedChar = (f.flags & (ENUM_FLAG | SET_FLAG)) == 0;
            r.TrimBlanks = false;  // the server already strips CHAR padding
          }
          break;
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
          if (binary) {
            c.DataType = ftBlob;
            r.Mode = TResultCol::mBlob;
          } else {
            c.DataType = text;
            c.Size = chars;
          }
          break;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
          if (binary) {
            c.DataType = ftBlob;
            r.Mode = TResultCol::mBlob;
          } else {
            c.DataType = memo;
          }
          break;
        default:  // JSON, NULL and others: their text
          c.DataType = memo;
          break;
      }
      r.IsUnsigned = isUnsigned;
      b.is_null = &r.IsNull;
      b.error = &r.Error;
      b.is_unsigned = isUnsigned;
      switch (r.Mode) {
        case TResultCol::mInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &r.Long;
          break;
        case TResultCol::mDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &r.Double;
          break;
        case TResultCol::mTime:
          // TIME keeps its own buffer type; DATE and DATETIME both fill a DATETIME buffer.
          b.buffer_type = f.type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
          b.buffer = &r.Time;
          break;
        default:
          // The initial buffer is the column length capped at 256 bytes, and never less than 1
          // byte. A LONGTEXT starts at 256 bytes and grows in Next on its first longer value.
          r.Buffer.resize(
              std::max<unsigned long>(1, std::min<unsigned long>(f.length, kInitialBuffer)));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = r.Buffer.data();
          b.buffer_length = r.Buffer.size();
          b.length = &r.Length;
          break;
      }
    }
    mysql_free_result(meta);
    // Result binds are set only when the statement has columns.
    if (n > 0 && mysql_stmt_bind_result(FStmt, FBinds.data()) != 0) RaiseStmt(FStmt);
  }

  MYSQL* FConn;
  bool FUseUnicode;
  // For each placeholder in the native SQL, the index of the caller value it takes.
  std::vector<int> FOccurrences;
  // Owned by this query: created in the constructor and closed in the destructor.
  MYSQL_STMT* FStmt = nullptr;
  std::vector<MYSQL_BIND> FParams;
  std::vector<MYSQL_TIME> FTimes;
  std::vector<std::string> FText;
  std::vector<long long> FLongs;
  std::vector<double> FDoubles;
  std::vector<unsigned long> FLengths;
  bool FOpen = false;
  // Set by Next when a buffer grew, so the result binds are registered again after the row.
  bool FRebind = false;
  std::vector<TVLColumn> FColumns;
  std::vector<TResultCol> FResult;
  std::vector<MYSQL_BIND> FBinds;
};

// One client session. FConn stays null until Connect succeeds and again after Disconnect.
class TMyConnection : public TVLProvider {
 public:
  ~TMyConnection() override { Disconnect(); }

  void Connect(const TVLConnSettings& ASettings) override {
    Disconnect();
    // UseUnicode decides only the column kinds (WideString or WideMemo); the session character set
    // is always utf8mb4.
    FUseUnicode = ASettings.Option("UseUnicode") == "True";
    // mysql_init initialises the library on first use, which is not thread-safe: sessions
    // connect from their own threads, so the library is initialised once, here.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* c = mysql_init(nullptr);
    if (c == nullptr) throw TVLError("MySQL: out of memory while connecting");
    // The connect timeout is 15 seconds. TCP is forced, so even "localhost" goes over the network
    // rather than a local socket.
    const unsigned timeout = 15;
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(c, MYSQL_OPT_PROTOCOL, &protocol);
    // FOUND_ROWS: an UPDATE counts the rows it matched, as the other providers do.
    if (mysql_real_connect(
            c, ASettings.Server.c_str(), ASettings.UserName.c_str(), ASettings.Password.c_str(),
            ASettings.Database.empty() ? nullptr : ASettings.Database.c_str(),
            ASettings.HasPort && ASettings.Port > 0 ? static_cast<unsigned>(ASettings.Port) : 0,
            nullptr, CLIENT_FOUND_ROWS) == nullptr) {
      TVLError e(mysql_error(c), static_cast<std::int32_t>(mysql_errno(c)));
      mysql_close(c);
      throw e;
    }
    FConn = c;
    // The server's id for this session and a copy of the settings are kept so Cancel can open a
    // second connection and kill the running statement.
    FThreadID = mysql_thread_id(c);
    FKill = ASettings;
  }

  // KILL QUERY from a second connection with the same settings: the statement fails with "Query
  // execution was interrupted" (1317). A query that only sleeps ends with its result instead.
  void Cancel() noexcept override {
    // mysql_thread_init and mysql_thread_end bracket the client calls, so Cancel can run on a
    // thread other than the one using the connection.
    if (FConn == nullptr || FThreadID == 0) return;
    mysql_thread_init();
    MYSQL* k = mysql_init(nullptr);
    if (k != nullptr) {
      const unsigned timeout = 5;
      const unsigned protocol = MYSQL_PROTOCOL_TCP;
      // Five-second limits on connecting, reading and writing bound how long an unreachable server
      // can hold up the caller.
      mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &timeout);
      mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
      mysql_options(k, MYSQL_OPT_PROTOCOL, &protocol);
      if (mysql_real_connect(
              k, FKill.Server.c_str(), FKill.UserName.c_str(), FKill.Password.c_str(), nullptr,
              FKill.HasPort && FKill.Port > 0 ? static_cast<unsigned>(FKill.Port) : 0, nullptr,
              0) != nullptr) {
        const std::string kill = "KILL QUERY " + std::to_string(FThreadID);
        // The result of KILL QUERY is ignored; if any step fails, the running statement simply
        // continues.
        mysql_real_query(k, kill.c_str(), kill.size());
      }
      mysql_close(k);
    }
    mysql_thread_end();
  }

  void Disconnect() noexcept override {
    if (FConn == nullptr) return;
    mysql_close(FConn);  // the server rolls back what is uncommitted
    FConn = nullptr;
  }

  bool Connected() const override { return FConn != nullptr; }
  // mysql_ping makes a round trip to the server, unlike Usable, which only looks at the socket.
  bool Ping() noexcept override { return FConn != nullptr && mysql_ping(FConn) == 0; }
  // Between commands the server sends nothing: anything readable on the socket is its close
  // (or the error packet before it).
  bool Usable() noexcept override {
    if (FConn == nullptr) return false;
    pollfd p{static_cast<int>(mysql_get_socket(FConn)), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0) return false;
    // With a zero timeout, poll returns 0 when nothing is pending, and only that counts as usable;
    // readable data, a hangup or a poll error all count as unusable.
    return ::poll(&p, 1, 0) == 0;
  }
  bool InTransaction() const override {
    if (FConn == nullptr) return false;
    unsigned status = 0;
    // The in-transaction flag comes from the server status of the last reply; if the status cannot
    // be read, the answer is false.
    if (mariadb_get_infov(FConn, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }
  void StartTransaction() override { Exec("START TRANSACTION"); }
  // AND CHAIN starts a new transaction at once, so with ARetaining the session stays inside a
  // transaction.
  void Commit(bool ARetaining) override { Exec(ARetaining ? "COMMIT AND CHAIN" : "COMMIT"); }
  void Rollback(bool ARetaining) override { Exec(ARetaining ? "ROLLBACK AND CHAIN" : "ROLLBACK"); }

  std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) override {
    if (FConn == nullptr) throw TVLError("MySQL: not connected");
    // The query borrows the raw handle.
    return std::make_unique<TMyQuery>(FConn, FUseUnicode, ASQL);
  }

 private:
  // Runs text without preparing it; used for the transaction commands.
  void Exec(const char* ASQL) {
    if (FConn == nullptr) throw TVLError("MySQL: not connected");
    if (mysql_real_query(FConn, ASQL, std::strlen(ASQL)) != 0) RaiseConn(FConn);
  }

  MYSQL* FConn = nullptr;
  bool FUseUnicode = false;
  unsigned long FThreadID = 0;  // the server's id of this connection, for KILL QUERY
  TVLConnSettings FKill;        // the settings of the connection that sends KILL QUERY
};

}  // namespace

// The provider starts unconnected; Connect must succeed before Prepare.
std::unique_ptr<TVLProvider> NewMySQLProvider() {
  return std::make_unique<TMyConnection>();
}

}  // namespace velmora
