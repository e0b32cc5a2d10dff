#include "database/drivers/sqlite/sqliteprovider.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "common/error.h"
#include "database/fieldtype.h"

namespace velmora {

namespace {

constexpr int kBusyTimeoutMs = 5000;

[[noreturn]] void Raise(sqlite3* ADB) {
  throw TVLError(sqlite3_errmsg(ADB), sqlite3_errcode(ADB));
}

[[noreturn]] void Raise(sqlite3* ADB, int ARc) {
  if (ADB != nullptr && sqlite3_errcode(ADB) == (ARc & 0xFF)) Raise(ADB);
  throw TVLError(sqlite3_errstr(ARc), ARc & 0xFF);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// The column kind of a declared type (see docs/database.md for the rules).
TVLColumn KindOfDeclType(const char* ADecl, int AFirstRowType, bool AUseUnicode) {
  TVLColumn c;
  const std::uint8_t memo = AUseUnicode ? ftWideMemo : ftMemo;
  const std::uint8_t text = AUseUnicode ? ftWideString : ftString;
  std::string decl = ADecl ? Upper(ADecl) : std::string();
  decl.erase(0, decl.find_first_not_of(" \t\r\n"));
  if (decl.empty()) {
    switch (AFirstRowType) {
      case SQLITE_INTEGER:
        c.DataType = ftLargeint;
        break;
      case SQLITE_FLOAT:
        c.DataType = ftFloat;
        break;
      case SQLITE_BLOB:
        c.DataType = ftBlob;
        break;
      default:
        c.DataType = memo;
        break;
    }
    return c;
  }
  // Name: the words before "("; size: the first number inside the parentheses.
  const auto paren = decl.find('(');
  std::string name = decl.substr(0, paren);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  std::int32_t size = -1;
  if (paren != std::string::npos) {
    std::size_t p = paren + 1;
    while (p < decl.size() && decl[p] == ' ') ++p;
    if (p < decl.size() && decl[p] >= '0' && decl[p] <= '9') {
      std::int64_t v = 0;
      while (p < decl.size() && decl[p] >= '0' && decl[p] <= '9' && v < 1000000000)
        v = v * 10 + (decl[p++] - '0');
      size = static_cast<std::int32_t>(v);
    }
  }
  std::string first = name.substr(0, name.find_first_of(" \t"));
  auto is = [&first](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return first == n; });
  };
  if (name == "CHARACTER VARYING" || name == "VARYING CHARACTER" || name == "NATIVE CHARACTER")
    first = "VARCHAR";
  if (is({"INT", "INTEGER", "MEDIUMINT"})) {
    c.DataType = ftInteger;
  } else if (is({"BIGINT", "INT8"})) {
    c.DataType = ftLargeint;
  } else if (is({"SMALLINT", "TINYINT", "INT2"})) {
    c.DataType = ftSmallint;
  } else if (is({"BOOLEAN", "BOOL"})) {
    c.DataType = ftBoolean;
  } else if (is({"REAL", "DOUBLE", "FLOAT", "NUMERIC", "DECIMAL"})) {
    c.DataType = ftFloat;
  } else if (is({"MONEY", "CURRENCY"})) {
    c.DataType = ftCurrency;
  } else if (is({"DATE"})) {
    c.DataType = ftDate;
  } else if (is({"TIME"})) {
    c.DataType = ftTime;
  } else if (is({"DATETIME", "TIMESTAMP"})) {
    c.DataType = ftDateTime;
  } else if (is({"CHAR", "NCHAR", "CHARACTER"})) {
    c.DataType = text;
    c.FixedChar = true;
    c.Size = size < 0 ? 1 : size;
  } else if (is({"VARCHAR", "NVARCHAR", "VARCHAR2", "NVARCHAR2"})) {
    if (size < 0) {
      c.DataType = memo;
    } else {
      c.DataType = text;
      c.Size = size;
    }
  } else if (is({"TEXT", "CLOB", "NTEXT"})) {
    c.DataType = memo;
  } else if (is({"BLOB"})) {
    c.DataType = ftBlob;
  } else if (decl.find("INT") != std::string::npos) {  // SQLite's affinity rules
    c.DataType = ftLargeint;
  } else if (decl.find("CHAR") != std::string::npos || decl.find("CLOB") != std::string::npos ||
             decl.find("TEXT") != std::string::npos) {
    c.DataType = memo;
  } else if (decl.find("BLOB") != std::string::npos) {
    c.DataType = ftBlob;
  } else {
    c.DataType = ftFloat;  // REAL and NUMERIC affinity
  }
  return c;
}

// True when only blanks, semicolons and comments follow.
bool OnlyTrailer(const char* p) {
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
      if (*p) p += 2;
    } else {
      return false;
    }
  }
  return true;
}

class TSQLiteQuery : public TVLProviderQuery {
 public:
  TSQLiteQuery(sqlite3* ADB, bool AUseUnicode, const TVLScannedSQL& ASQL)
      : FDB(ADB), FUseUnicode(AUseUnicode) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(FDB, ASQL.NativeSQL.c_str(),
                                      static_cast<int>(ASQL.NativeSQL.size()) + 1, &FStmt, &tail);
    if (rc != SQLITE_OK) Raise(FDB, rc);
    if (FStmt == nullptr) throw TVLError("The SQL statement is empty");
    if (tail != nullptr && !OnlyTrailer(tail)) {
      sqlite3_finalize(FStmt);
      FStmt = nullptr;
      throw TVLError("SQLite runs one statement per SQL text; found more after the first");
    }
  }
  ~TSQLiteQuery() override { sqlite3_finalize(FStmt); }

  void Bind(std::span<const TVLParamValue> AValues) override {
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
    const int count = sqlite3_bind_parameter_count(FStmt);
    for (std::size_t i = 0; i < AValues.size() && static_cast<int>(i) < count; ++i) {
      const TVLParamValue& v = AValues[i];
      const int at = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      switch (v.Kind) {
        case TVLValueKind::Null:
          rc = sqlite3_bind_null(FStmt, at);
          break;
        case TVLValueKind::Integer:
        case TVLValueKind::Boolean:
          rc = sqlite3_bind_int64(FStmt, at, v.Int);
          break;
        case TVLValueKind::Float:
          rc = sqlite3_bind_double(FStmt, at, v.Float);
          break;
        case TVLValueKind::Currency:
          rc = v.Int % 10000 == 0
                   ? sqlite3_bind_int64(FStmt, at, v.Int / 10000)
                   : sqlite3_bind_double(FStmt, at, static_cast<double>(v.Int) / 1e4);
          break;
        case TVLValueKind::Text:
        case TVLValueKind::Decimal:
          rc = sqlite3_bind_text64(FStmt, at, v.Bytes.data(), v.Bytes.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case TVLValueKind::Blob:
          // An empty blob must stay a blob: a null pointer would bind NULL.
          rc = v.Bytes.empty() ? sqlite3_bind_zeroblob(FStmt, at, 0)
                               : sqlite3_bind_blob64(FStmt, at, v.Bytes.data(), v.Bytes.size(),
                                                     SQLITE_TRANSIENT);
          break;
        case TVLValueKind::Date:
        case TVLValueKind::Time:
        case TVLValueKind::DateTime:
        case TVLValueKind::TimeStamp: {
          const std::string iso = TemporalIsoText(v);
          rc =
              sqlite3_bind_text64(FStmt, at, iso.data(), iso.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) Raise(FDB, rc);
    }
  }

  std::int64_t Execute() override {
    const sqlite3_int64 before = sqlite3_total_changes64(FDB);
    int rc;
    while ((rc = sqlite3_step(FStmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      TVLError e(sqlite3_errmsg(FDB), sqlite3_errcode(FDB));
      sqlite3_reset(FStmt);
      throw e;
    }
    sqlite3_reset(FStmt);
    // changes() keeps the count of the last data change, so it only counts when this statement
    // changed something.
    return sqlite3_total_changes64(FDB) != before ? sqlite3_changes64(FDB) : 0;
  }

  void Open() override {
    sqlite3_reset(FStmt);
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) {
      FPending = true;
    } else if (rc == SQLITE_DONE) {
      FPending = false;
    } else {
      TVLError e(sqlite3_errmsg(FDB), sqlite3_errcode(FDB));
      sqlite3_reset(FStmt);
      throw e;
    }
    FAtEnd = !FPending;
    DescribeColumns();
  }

  std::span<const TVLColumn> Columns() const override { return FColumns; }

  bool Next(TVLCell* ACells) override {
    if (FAtEnd) return false;
    if (FPending) {
      FPending = false;
    } else {
      const int rc = sqlite3_step(FStmt);
      if (rc == SQLITE_DONE) {
        FAtEnd = true;
        return false;
      }
      if (rc != SQLITE_ROW) Raise(FDB);
    }
    const int n = static_cast<int>(FColumns.size());
    for (int i = 0; i < n; ++i) {
      TVLCell& c = ACells[i];
      switch (sqlite3_column_type(FStmt, i)) {
        case SQLITE_INTEGER:
          c.Kind = TVLCellKind::Integer;
          c.Int = sqlite3_column_int64(FStmt, i);
          break;
        case SQLITE_FLOAT:
          c.Kind = TVLCellKind::Float;
          c.Float = sqlite3_column_double(FStmt, i);
          break;
        case SQLITE_TEXT: {
          c.Kind = TVLCellKind::Text;
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, i));
          c.Bytes = std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(FStmt, i)));
          break;
        }
        case SQLITE_BLOB: {
          c.Kind = TVLCellKind::Blob;
          const auto* p = static_cast<const char*>(sqlite3_column_blob(FStmt, i));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(FStmt, i));
          c.Bytes = n == 0 ? std::string_view() : std::string_view(p, n);
          break;
        }
        default:
          c.Kind = TVLCellKind::Null;
          break;
      }
    }
    return true;
  }

  void Close() noexcept override {
    sqlite3_reset(FStmt);
    FPending = false;
    FAtEnd = true;
  }

 private:
  void DescribeColumns() {
    const int n = sqlite3_column_count(FStmt);
    FColumns.clear();
    FColumns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int firstType = FPending ? sqlite3_column_type(FStmt, i) : SQLITE_NULL;
      TVLColumn c = KindOfDeclType(sqlite3_column_decltype(FStmt, i), firstType, FUseUnicode);
      const char* name = sqlite3_column_name(FStmt, i);
      c.Name = name ? name : "";
      const char* dbName = sqlite3_column_database_name(FStmt, i);
      const char* table = sqlite3_column_table_name(FStmt, i);
      const char* origin = sqlite3_column_origin_name(FStmt, i);
      int notNull = 0;
      if (dbName && table && origin &&
          sqlite3_table_column_metadata(FDB, dbName, table, origin, nullptr, nullptr, &notNull,
                                        nullptr, nullptr) == SQLITE_OK)
        c.Required = notNull != 0;
      FColumns.push_back(std::move(c));
    }
  }

  sqlite3* FDB;
  bool FUseUnicode;
  sqlite3_stmt* FStmt = nullptr;
  bool FPending = false;  // the first row has been stepped but not handed out
  bool FAtEnd = true;
  std::vector<TVLColumn> FColumns;
};

class TSQLiteProvider : public TVLProvider {
 public:
  ~TSQLiteProvider() override { Disconnect(); }

  void Connect(const TVLConnSettings& ASettings) override {
    Disconnect();
    if (ASettings.Database.empty()) throw TVLError("SQLite: no database file is configured");
    FUseUnicode = ASettings.Option("UseUnicode") == "True";
    // A plain path must name an existing file, so a mistyped path fails instead of creating an
    // empty database. A "file:" URI decides itself: its mode parameter (ro, rw, rwc) is honoured.
    const bool uri = ASettings.Database.rfind("file:", 0) == 0;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (uri) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(ASettings.Database.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      TVLError e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc & 0xFF);
      sqlite3_close_v2(db);
      throw e;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    FDB = db;
  }

  void Disconnect() noexcept override {
    if (FDB == nullptr) return;
    sqlite3_close_v2(FDB);  // an open transaction is rolled back
    FDB = nullptr;
  }

  bool Connected() const override { return FDB != nullptr; }
  bool InTransaction() const override { return FDB != nullptr && sqlite3_get_autocommit(FDB) == 0; }

  void StartTransaction() override { Exec("BEGIN"); }
  void Commit(bool ARetaining) override { Exec(ARetaining ? "COMMIT; BEGIN" : "COMMIT"); }
  void Rollback(bool ARetaining) override { Exec(ARetaining ? "ROLLBACK; BEGIN" : "ROLLBACK"); }

  std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) override {
    if (FDB == nullptr) throw TVLError("SQLite: not connected");
    return std::make_unique<TSQLiteQuery>(FDB, FUseUnicode, ASQL);
  }

  // The running step fails with SQLITE_INTERRUPT ("interrupted").
  void Cancel() noexcept override {
    if (FDB != nullptr) sqlite3_interrupt(FDB);
  }

 private:
  void Exec(const char* ASQL) {
    if (FDB == nullptr) throw TVLError("SQLite: not connected");
    if (sqlite3_exec(FDB, ASQL, nullptr, nullptr, nullptr) != SQLITE_OK) Raise(FDB);
  }

  sqlite3* FDB = nullptr;
  bool FUseUnicode = false;
};

}  // namespace

std::unique_ptr<TVLProvider> NewSQLiteProvider() {
  return std::make_unique<TSQLiteProvider>();
}

}  // namespace velmora
