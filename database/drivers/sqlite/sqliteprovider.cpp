#include "database/drivers/sqlite/sqliteprovider.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "common/error.h"
#include "database/fieldtype.h"

namespace velmora {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Prepared statements a connection keeps for the next use of the same text (most recently used
// first out), and the longest text it keeps: a client that runs the same few statements again and
// again skips the parser, while one that sends ever new texts costs a bounded amount of memory.
constexpr std::size_t kKeptStatements = 16;
constexpr std::size_t kKeptTextMax = 4096;
// A query run on the caller's thread without a thread of its own (StartOpen) is given up when it
// would take more than about a millisecond of work: more than kQuickOps virtual machine steps (a
// step takes 20-30 ns; a one-row query by its key takes about a dozen), more than kQuickRows
// rows or kQuickBytes bytes of text and blobs. The bound counts work, not time, so that a thread
// the scheduler sets aside does not make a short query look long. The caller then runs it again
// on a thread that may block.
constexpr int kQuickOpsStep = 1000;  // how often SQLite's progress handler looks
constexpr int kQuickOps = 50 * kQuickOpsStep;
constexpr int kQuickRows = 2000;
constexpr std::size_t kQuickBytes = 256 * 1024;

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

// True when the declared type is missing or blank: the column's kind then follows the first row.
bool Undeclared(const char* ADecl) {
  if (ADecl == nullptr) return true;
  while (*ADecl == ' ' || *ADecl == '\t' || *ADecl == '\r' || *ADecl == '\n') ++ADecl;
  return *ADecl == 0;
}

// Whether a statement of this text may be kept prepared for its next use: queries and data
// changes only (SELECT, VALUES, WITH, INSERT, REPLACE, UPDATE, DELETE as the first word, after
// blanks and comments). Their program depends on nothing but the text and the schema, and SQLite
// prepares a kept one again by itself when the schema changed (also for a TEMP schema, an ATTACH
// or DETACH, and a pragma that alters the generated code). Everything else (PRAGMA, whose value a
// query may fix when it is prepared; transaction control; DDL; ATTACH; VACUUM ...) is prepared
// afresh every time.
bool KeepableText(std::string_view ASQL) {
  if (ASQL.size() > kKeptTextMax) return false;
  std::size_t i = 0;
  while (i < ASQL.size()) {
    const char c = ASQL[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++i;
    } else if (ASQL.compare(i, 2, "--") == 0) {
      const auto eol = ASQL.find('\n', i);
      i = eol == std::string_view::npos ? ASQL.size() : eol + 1;
    } else if (ASQL.compare(i, 2, "/*") == 0) {
      const auto end = ASQL.find("*/", i + 2);
      i = end == std::string_view::npos ? ASQL.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < ASQL.size() &&
         ((ASQL[j] >= 'a' && ASQL[j] <= 'z') || (ASQL[j] >= 'A' && ASQL[j] <= 'Z')))
    ++j;
  const std::string word = Upper(ASQL.substr(i, j - i));
  for (const char* w : {"SELECT", "VALUES", "WITH", "INSERT", "REPLACE", "UPDATE", "DELETE"})
    if (word == w) return true;
  return false;
}

// One prepared statement with the column description of its last run. The description stays
// valid while SQLite has not prepared the statement again (a schema change does that) and every
// column has a declared type; an undeclared column's kind follows the first row of each run.
struct TSQLiteStatement {
  std::string SQL;  // the text it was prepared from
  sqlite3_stmt* Stmt = nullptr;
  std::vector<TVLColumn> Columns;
  bool ColumnsKept = false;  // Columns hold for the next run as well (see above)
  int Reprepares = 0;        // SQLITE_STMTSTATUS_REPREPARE when Columns were described
  bool Long = false;         // a quick run of it passed the bound: it always runs with Open

  TSQLiteStatement() = default;
  TSQLiteStatement(const TSQLiteStatement&) = delete;
  TSQLiteStatement& operator=(const TSQLiteStatement&) = delete;
  ~TSQLiteStatement() { sqlite3_finalize(Stmt); }
};

// The bound of a connection's quick run (see kQuickOps). While armed, SQLite's progress
// handler interrupts the running statement once the bound is spent, and the busy handler is
// off, so that a lock held by another connection ends the run at once instead of waiting.
class TSQLiteQuick {
 public:
  void Arm(sqlite3* ADB) noexcept {
    FOps = 0;
    FSpent = false;
    sqlite3_progress_handler(ADB, kQuickOpsStep, &OnProgress, this);
    sqlite3_busy_timeout(ADB, 0);
  }
  void Disarm(sqlite3* ADB) noexcept {
    sqlite3_progress_handler(ADB, 0, nullptr, nullptr);
    sqlite3_busy_timeout(ADB, kBusyTimeoutMs);
  }
  // The progress handler interrupted the run.
  bool Spent() const noexcept { return FSpent; }

 private:
  static int OnProgress(void* AQuick) noexcept {
    auto* q = static_cast<TSQLiteQuick*>(AQuick);
    q->FOps += kQuickOpsStep;
    if (q->FOps > kQuickOps) q->FSpent = true;
    return q->FSpent ? 1 : 0;
  }

  int FOps = 0;
  bool FSpent = false;
};

// The statements a connection keeps (see kKeptStatements). Owner thread only, like the provider.
class TSQLiteStatementCache {
 public:
  // The kept statement of this text, taken out of the cache; null when none is kept.
  std::unique_ptr<TSQLiteStatement> Take(const std::string& ASQL) {
    for (auto it = FKept.rbegin(); it != FKept.rend(); ++it) {
      if ((*it)->SQL == ASQL) {
        std::unique_ptr<TSQLiteStatement> found = std::move(*it);
        FKept.erase(std::next(it).base());
        return found;
      }
    }
    return nullptr;
  }
  // Keeps a statement that is reset and holds no bound values, as the most recent; the least
  // recently used goes when the cache is full, and a second statement of a text already kept is
  // finalized.
  void Keep(std::unique_ptr<TSQLiteStatement> AStatement) noexcept {
    for (const auto& k : FKept)
      if (k->SQL == AStatement->SQL) return;
    if (FKept.size() >= kKeptStatements) FKept.erase(FKept.begin());
    try {
      FKept.push_back(std::move(AStatement));
    } catch (...) {
      // no room: the statement is finalized, the next use prepares it again
    }
  }
  // Whether a statement of this text is kept and has never been given up in a quick run.
  bool Quick(const std::string& ASQL) const noexcept {
    for (const auto& k : FKept)
      if (k->SQL == ASQL) return !k->Long;
    return false;
  }
  // Finalizes every kept statement; before the connection closes.
  void Clear() noexcept { FKept.clear(); }

 private:
  std::vector<std::unique_ptr<TSQLiteStatement>> FKept;  // least recently used first
};

class TSQLiteQuery : public TVLProviderQuery {
 public:
  // Takes the kept statement of the text from ACache, or prepares it; a statement of a keepable
  // text goes back to ACache when the query ends, unless a call of it failed.
  TSQLiteQuery(sqlite3* ADB, bool AUseUnicode, const TVLScannedSQL& ASQL,
               TSQLiteStatementCache& ACache, TSQLiteQuick& AQuick)
      : FDB(ADB), FUseUnicode(AUseUnicode), FCache(ACache), FQuick(AQuick) {
    const bool keepable = KeepableText(ASQL.NativeSQL);
    if (keepable) FEntry = FCache.Take(ASQL.NativeSQL);
    if (!FEntry) {
      auto entry = std::make_unique<TSQLiteStatement>();
      const char* tail = nullptr;
      const int rc =
          sqlite3_prepare_v2(FDB, ASQL.NativeSQL.c_str(),
                             static_cast<int>(ASQL.NativeSQL.size()) + 1, &entry->Stmt, &tail);
      if (rc != SQLITE_OK) Raise(FDB, rc);
      if (entry->Stmt == nullptr) throw TVLError("The SQL statement is empty");
      if (tail != nullptr && !OnlyTrailer(tail))
        throw TVLError("SQLite runs one statement per SQL text; found more after the first");
      if (keepable) entry->SQL = ASQL.NativeSQL;
      FEntry = std::move(entry);
    }
    FStmt = FEntry->Stmt;
    FKeep = keepable;
    FKeepable = keepable;
  }
  ~TSQLiteQuery() override {
    EndQuick();
    if (!FKeep) return;  // finalized with the entry
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);  // a kept statement holds no copy of the last values
    FCache.Keep(std::move(FEntry));
  }

  void Bind(std::span<const TVLParamValue> AValues) override {
    TFailGuard guard(*this);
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
    guard.Passed();
  }

  std::int64_t Execute() override {
    TFailGuard guard(*this);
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
    guard.Passed();
    // changes() keeps the count of the last data change, so it only counts when this statement
    // changed something.
    return sqlite3_total_changes64(FDB) != before ? sqlite3_changes64(FDB) : 0;
  }

  void Open() override {
    TFailGuard guard(*this);
    sqlite3_reset(FStmt);
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) {
      FPending = true;
    } else if (rc == SQLITE_DONE) {
      FPending = false;
    } else {
      TVLError e(sqlite3_errmsg(FDB), sqlite3_errcode(FDB));
      sqlite3_reset(FStmt);
      if (QuickGivesUp(rc)) GiveUp();
      throw e;
    }
    FAtEnd = !FPending;
    DescribeColumns();
    guard.Passed();
  }

  std::span<const TVLColumn> Columns() const override { return FEntry->Columns; }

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
      if (rc != SQLITE_ROW) {
        FKeep = false;
        if (QuickGivesUp(rc)) GiveUp();
        Raise(FDB);
      }
    }
    const int n = static_cast<int>(FEntry->Columns.size());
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
      if (c.Kind == TVLCellKind::Text || c.Kind == TVLCellKind::Blob) FQuickBytes += c.Bytes.size();
    }
    if (FQuickRun) {
      ++FQuickRows;
      if (PassedBound()) {
        sqlite3_reset(FStmt);
        GiveUp();
        throw TVLError("The query takes longer than a quick run allows");
      }
    }
    return true;
  }

  void Close() noexcept override {
    sqlite3_reset(FStmt);
    FPending = false;
    FAtEnd = true;
    EndQuick();
  }

  // A quick run: a kept query that reads only, outside a transaction, and has not been given
  // up before runs on the caller's thread within the quick bounds (FinishOpen and the Next calls
  // after it). Given up, it has read and changed nothing that counts: the caller runs it again
  // with Open (GaveUp). Anything else runs with Open at once.
  bool StartOpen(TVLWaitFor& AWait) override {
    if (!FKeepable || FEntry->Long || sqlite3_stmt_readonly(FStmt) == 0 ||
        sqlite3_get_autocommit(FDB) == 0)
      return false;
    FQuick.Arm(FDB);
    FQuickRun = true;
    FGaveUp = false;
    FQuickBytes = 0;
    FQuickRows = 0;
    AWait.Socket = -1;
    return true;
  }
  void FinishOpen() override { Open(); }
  bool GaveUp() const noexcept override { return FGaveUp; }

 private:
  // Marks the query failed unless Passed() is called: a statement whose call raised is never
  // kept, whatever state the failure left it in.
  class TFailGuard {
   public:
    explicit TFailGuard(TSQLiteQuery& AQuery) : FQuery(AQuery) {}
    ~TFailGuard() {
      if (!FPassed) FQuery.FKeep = false;
    }
    void Passed() noexcept { FPassed = true; }

   private:
    TSQLiteQuery& FQuery;
    bool FPassed = false;
  };

  // Whether a step that failed with ARc ended a quick run because it would have taken long (the
  // bound of steps spent, or a lock held elsewhere), not because the statement failed.
  bool QuickGivesUp(int ARc) noexcept {
    if (!FQuickRun) return false;
    const int rc = ARc & 0xFF;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED || (rc == SQLITE_INTERRUPT && FQuick.Spent());
  }
  // Whether the quick run has done more work than it may: steps, rows or bytes.
  bool PassedBound() const noexcept {
    return FQuick.Spent() || FQuickRows > kQuickRows || FQuickBytes > kQuickBytes;
  }
  // The quick run is over without a result; the statement stays kept. A text that passed the
  // bound of work runs with Open from now on; one that met a lock may run quick again.
  void GiveUp() noexcept {
    FGaveUp = true;
    FKeep = FKeepable;
    if (PassedBound()) FEntry->Long = true;
    EndQuick();
  }
  void EndQuick() noexcept {
    if (!FQuickRun) return;
    FQuickRun = false;
    FQuick.Disarm(FDB);
  }

  void DescribeColumns() {
    TSQLiteStatement& e = *FEntry;
    const int reprepares = sqlite3_stmt_status(FStmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (e.ColumnsKept && e.Reprepares == reprepares) return;
    const int n = sqlite3_column_count(FStmt);
    e.ColumnsKept = false;
    e.Columns.clear();
    e.Columns.reserve(static_cast<std::size_t>(n));
    bool declared = true;
    for (int i = 0; i < n; ++i) {
      const int firstType = FPending ? sqlite3_column_type(FStmt, i) : SQLITE_NULL;
      const char* decl = sqlite3_column_decltype(FStmt, i);
      if (Undeclared(decl)) declared = false;
      TVLColumn c = KindOfDeclType(decl, firstType, FUseUnicode);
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
      e.Columns.push_back(std::move(c));
    }
    e.Reprepares = reprepares;
    e.ColumnsKept = declared;
  }

  sqlite3* FDB;
  bool FUseUnicode;
  TSQLiteStatementCache& FCache;
  TSQLiteQuick& FQuick;
  std::unique_ptr<TSQLiteStatement> FEntry;  // owns the statement while the query lives
  sqlite3_stmt* FStmt = nullptr;
  bool FKeepable = false;
  bool FKeep = false;     // the statement goes back to FCache at the end
  bool FPending = false;  // the first row has been stepped but not handed out
  bool FAtEnd = true;
  bool FQuickRun = false;  // between StartOpen and the end of its run: FQuick is armed
  bool FGaveUp = false;    // the last quick run was given up
  std::size_t FQuickBytes = 0;
  int FQuickRows = 0;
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
    FStatements.Clear();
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
    return std::make_unique<TSQLiteQuery>(FDB, FUseUnicode, ASQL, FStatements, FQuick);
  }

  // Short queries run on the caller's thread, bounded (TSQLiteQuery::StartOpen); only kept
  // statements, since preparing a new text may wait for a lock (to read the schema).
  bool CanOpenAsync() const override { return Connected(); }
  bool PreparesAtOnce(const TVLScannedSQL& ASQL) const override {
    return FStatements.Quick(ASQL.NativeSQL);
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
  TSQLiteStatementCache FStatements;  // finalized before FDB closes
  TSQLiteQuick FQuick;
};

}  // namespace

std::unique_ptr<TVLProvider> NewSQLiteProvider() {
  return std::make_unique<TSQLiteProvider>();
}

}  // namespace velmora
