// The command handlers S K O X V G P L through the real velmora3 process, real sockets and real
// SQLite databases: replies checked as bytes where the bytes are the contract, log entries and
// test-mode lines as the daily log holds them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"
#include "database/datapacket.h"
#include "service/clienttext.h"
#include "service/tallylog.h"
#include "service/vlsvc.h"

#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::Count;
using test::ReadAll;
using test::ReadLogs;
using test::ReplyFrame;
using test::TReply;
using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;
namespace fs = std::filesystem;

const std::string kSep("\x03");
const std::string kLoginSQL =
    "SELECT usr_id, usr_name FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND "
    "passwd = :passwd";
const std::string kVerSQL = "SELECT ver FROM versions WHERE kind = :type";

// --- request payloads, built from the record layout alone ---

std::string Int32LE(std::int32_t AValue) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(AValue >> (8 * i));
  return s;
}

struct TParam {
  std::uint8_t Type;
  std::string Value;
};

std::string Record(const std::string& ASQL, const std::vector<TParam>& AParams = {}) {
  std::string s = Int32LE(static_cast<std::int32_t>(ASQL.size())) + ASQL +
                  Int32LE(static_cast<std::int32_t>(AParams.size()));
  for (const auto& p : AParams)
    s += std::string(1, static_cast<char>(p.Type)) +
         Int32LE(static_cast<std::int32_t>(p.Value.size())) + p.Value;
  return s;
}

TParam Int(std::int32_t AValue) {
  return {3, Int32LE(AValue)};
}

TParam Str(const std::string& AText) {
  return {1, AText + std::string(1, '\0')};
}

// The daily log's entries without their time stamps (an error block stays part of its entry).
std::vector<std::string> Entries(const std::string& ALog) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )");
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < ALog.size()) {
    auto end = ALog.find("\r\n", pos);
    if (end == std::string::npos) end = ALog.size();
    const std::string line = ALog.substr(pos, end - pos);
    if (std::regex_search(line, stamp))
      entries.push_back(line.substr(22));
    else if (!entries.empty())
      entries.back() += "\r\n" + line;
    pos = end + 2;
  }
  return entries;
}

// An entry with an error block, in the log's 8-bit code page.
std::string ErrorEntry(const std::string& AText, const std::string& AError, int AErrorNo) {
  std::string s = Utf8ToAnsi(AText) + "\r\n" + kLogRule + "\r\n";
  if (AErrorNo != 0) s += "Error No. " + std::to_string(AErrorNo) + "\r\n";
  return s + Utf8ToAnsi(AError) + "\r\n" + kLogRule;
}

bool Has(const std::vector<std::string>& AEntries, const std::string& AEntry) {
  return std::find(AEntries.begin(), AEntries.end(), AEntry) != AEntries.end();
}

void Sql(const fs::path& ADb, const std::string& ASQL) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(ADb.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, ASQL.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::int64_t CountRows(const fs::path& ADb, const std::string& ATable) {
  sqlite3* db = nullptr;
  sqlite3_open(ADb.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + ATable).c_str(), -1, &st, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TVLDBParam Conn(const std::string& AID, const std::string& ADatabase,
                const std::string& ALoginSQL = kLoginSQL, const std::string& AVerSQL = kVerSQL) {
  TVLDBParam p;
  p.ConnectionID = AID;
  p.ProviderName = "SQLite";
  p.Database = ADatabase;
  p.UseUnicode = true;
  p.LoginSQL = ALoginSQL;
  p.VerSQL = AVerSQL;
  return p;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCodePage(kDefaultCodePage);
    FDb = FHome / "t.db";
    Sql(FDb,
        "CREATE TABLE users (grp_id TEXT, usr_id TEXT, usr_name TEXT, passwd TEXT);"
        "INSERT INTO users VALUES ('G1','kim','김','pw'), ('G1','lee','Lee','ab''c'),"
        " ('G2','홍길동','홍길동','pw'), (':usr_id','kim','colon','pw'),"
        " ('A&B<1>','q\"uote','x','pw'), ('TWO','dup','one','pw'), ('TWO','dup','two','pw'),"
        " ('G1','back\\slash','b','pw'), ('G1','choi','Choi','pw');"
        "CREATE TABLE versions (kind TEXT, ver TEXT);"
        "INSERT INTO versions VALUES ('app','3.1.4'), ('o''k','quoted'), ('nul', NULL);"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20));"
        "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'),(7,'seven');");
    FConns = {Conn("DB1", FDb.string()),
              Conn("CAPS", FDb.string(),
                   "SELECT usr_id FROM users WHERE grp_id = :GRP_ID AND usr_id = :Usr_Id AND "
                   "passwd = :PASSWD",
                   "SELECT ver FROM versions WHERE kind = :TYPE"),
              Conn("BADSQL", FDb.string(), "SELECT * FROM nosuch WHERE u = :usr_id", "SELECT"),
              Conn("LATE", (FHome / "late.db").string())};
  }

  // Starts velmora3 with the connection list FConns (none when AConns is false) and section
  // Setup holding ASettings and the port.
  void Start(std::vector<std::string> ASettings = {}, bool AConns = true) {
    if (AConns) SaveConnList(FHome / "Velmora3.dat", FConns);
    FPort = test::FreePort();
    ASettings.push_back("Port=" + std::to_string(FPort));
    test::WriteSettings(FHome.Path(), ASettings);
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }

  std::unique_ptr<TWireClient> Client() {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Ok());
    EXPECT_TRUE(c->Greeting());
    return c;
  }

  // A client that selected AConnID and logged in.
  std::unique_ptr<TWireClient> LoggedIn(const std::string& AGroup, const std::string& AUser,
                                        const std::string& AConnID = "DB1") {
    auto c = Client();
    Expect(c->Call('S', AConnID), 'S', 0, "");
    const auto k = c->Call('K', AGroup + kSep + AUser + kSep + "pw");
    EXPECT_TRUE(k && k->Code == 'K') << (k ? k->Text : "no reply");
    // The login locks other sessions out after its reply, before its thread reads the next
    // request: once D is answered, the lock has been set.
    Expect(c->Call('D'), 'D', 0, "");
    return c;
  }

  std::vector<std::string> StopAndLog() {
    EXPECT_EQ(FSvc->Stop(), 0);
    EXPECT_EQ(FSvc->Stderr(), "");
    FStopped = true;
    return Entries(ReadLogs(FHome.Path()));
  }

  // Every test ends with a clean stop: exit code 0 and nothing on stderr (a sanitizer report
  // would land there).
  void TearDown() override {
    if (!FSvc || FStopped) return;
    EXPECT_EQ(FSvc->Stop(), 0);
    EXPECT_EQ(FSvc->Stderr(), "");
  }

  static void Expect(const std::optional<TReply>& AReply, std::uint8_t ACode, std::int32_t AValue,
                     const std::string& AText) {
    ASSERT_TRUE(AReply.has_value()) << "no reply";
    EXPECT_EQ(AReply->Code, ACode) << AReply->Text;
    EXPECT_EQ(AReply->Value, AValue);
    EXPECT_EQ(AReply->Text, AText);
    EXPECT_EQ(AReply->Raw, ReplyFrame(ACode, AValue, AText));
  }

  TTempDir FHome;
  fs::path FDb;
  std::vector<TVLDBParam> FConns;
  int FPort = 0;
  std::unique_ptr<TServiceProcess> FSvc;
  bool FStopped = false;
};

// S: the default, the exact ID, a second S, an ID that differs in case (closed), and the log.
TEST_F(HandlersTest, SelectConnection) {
  FConns.insert(FConns.begin() + 1, Conn("DB1", "/nonexistent/first-wins.db"));
  Start({"Default=CAPS"});
  auto a = Client();
  Expect(a->Call('S'), 'S', 0, "");  // empty payload: the default entry
  Expect(a->Call('V', "app"), 'V', 0, "3.1.4");
  Expect(a->Call('S', "DB1"), 'E', 0, "초기화 오류!");
  Expect(a->Call('D'), 'D', 0, "");  // still open

  auto b = Client();
  Expect(b->Call('S', "DB1" + kSep), 'S', 0, "");  // the first of two entries with this ID
  Expect(b->Call('V', "app"), 'V', 0, "3.1.4");

  auto c = Client();
  Expect(c->Call('S', "db1"), 'E', 0, "\"Connection ID\" 오류!");
  EXPECT_TRUE(test::Closed(c->Fd(), 5000));

  // A database name in the second field replaces the configured one.
  Sql(FHome / "other.db",
      "CREATE TABLE versions (kind TEXT, ver TEXT);"
      "INSERT INTO versions VALUES ('app','other');");
  auto d = Client();
  Expect(d->Call('S', "DB1" + kSep + (FHome / "other.db").string()), 'S', 0, "");
  Expect(d->Call('V', "app"), 'V', 0, "other");

  const auto log = StopAndLog();
  int selects = 0;
  for (const auto& e : log) {
    if (e.find(" - SetVLDatabase()") != std::string::npos) ++selects;
    if (e.find(" - SetVLDatabase(DB1)") != std::string::npos) ++selects;
  }
  EXPECT_EQ(selects, 3);
  int initErrors = 0, idErrors = 0;
  for (const auto& e : log) {
    if (e.find(" - SetVLDatabase Error\r\n") == std::string::npos) continue;
    if (e.find(Utf8ToAnsi("초기화 오류!")) != std::string::npos) ++initErrors;
    if (e.find(Utf8ToAnsi("\"Connection ID\" 오류!")) != std::string::npos) ++idErrors;
  }
  EXPECT_EQ(initErrors, 1);
  EXPECT_EQ(idErrors, 1);
}

// A Connect that fails is answered with the database's message; the next database command
// tries again, while a second S is refused.
TEST_F(HandlersTest, FailedConnectIsRetriedByTheNextCommand) {
  Start();
  auto c = Client();
  const auto s = c->Call('S', "LATE");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Code, 'E');
  EXPECT_EQ(s->Value, 14) << s->Text;  // SQLITE_CANTOPEN
  Expect(c->Call('S', "LATE"), 'E', 0, "초기화 오류!");
  fs::copy_file(FDb, FHome / "late.db");
  Expect(c->Call('V', "app"), 'V', 0, "3.1.4");
  const auto k = c->Call('K', "G1" + kSep + "kim" + kSep + "pw");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Code, 'K');
}

// K, O, X and V before S are refused with E and the connection stays open; with no connection
// configured at all, S of the default is refused the same way.
TEST_F(HandlersTest, DatabaseCommandsBeforeSelect) {
  Start({"LoginCheck=0"}, false);
  auto c = Client();
  const std::string noDb = "데이터베이스 연결이 선택되지 않았습니다!";
  Expect(c->Call('K', "G1" + kSep + "kim" + kSep + "pw"), 'E', -1, noDb);
  Expect(c->Call('O', Record("SELECT 1")), 'E', -1, noDb);
  Expect(c->Call('X', Record("SELECT 1")), 'E', -1, noDb);
  Expect(c->Call('V', "app"), 'E', -1, noDb);
  Expect(c->Call('S'), 'E', 0, "설정된 데이터베이스 연결이 없습니다!");
  Expect(c->Call('D'), 'D', 0, "");
}

// K: every failure row of the table, then the successes with their quoting rules.
TEST_F(HandlersTest, LoginFailuresAndQuoting) {
  Start();
  auto c = Client();
  Expect(c->Call('S', "DB1"), 'S', 0, "");
  const std::string missing = "\"사용자 ID\" 또는 \"암호\"가 입력되지 않았습니다!";
  Expect(c->Call('K', "G1" + kSep + "" + kSep + "pw"), 'E', 0, missing);
  Expect(c->Call('K', "G1" + kSep + "kim"), 'E', 0, missing);
  Expect(c->Call('K', "G1" + kSep + "kim" + kSep + "wrong"), 'E', 0, "사용자인증에 실패했습니다!");
  // Still not logged in: the gate refuses O.
  Expect(c->Call('O', Record("SELECT 1")), 'E', -1, "접근이 허용되지 않았습니다!");

  struct TCase {
    std::string Group, User, Password;
    std::int32_t Rows;
  } cases[] = {
      {"G1", "lee", "ab'c", 1},          // quotation mark doubled
      {":usr_id", "kim", "pw", 1},       // a value is never searched again for placeholders
      {"TWO", "dup", "pw", 2},           // two rows
      {"G2", "홍길동", "pw", 1},         // Korean user ID
      {"G1", "back\\slash", "pw", 1},    // SQLite reads a backslash as itself
      {"G1", "kim' OR '1'='1", "pw", 0}  // no way out of the literal
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.User);
    auto d = Client();
    Expect(d->Call('S', "DB1"), 'S', 0, "");
    const auto r = d->Call('K', k.Group + kSep + k.User + kSep + k.Password);
    ASSERT_TRUE(r);
    if (k.Rows == 0) {
      Expect(r, 'E', 0, "사용자인증에 실패했습니다!");
      continue;
    }
    EXPECT_EQ(r->Code, 'K') << r->Text;
    EXPECT_EQ(r->Value, k.Rows);
    EXPECT_EQ(Count(r->Text, "<ROW "), k.Rows);
    EXPECT_NE(r->Text.find("usr_id=\"" + EscapeXml(k.User) + "\""), std::string::npos) << r->Text;
  }

  // Placeholders in capitals; a login SQL that fails.
  auto e = Client();
  Expect(e->Call('S', "CAPS"), 'S', 0, "");
  EXPECT_EQ(e->Call('K', "G1" + kSep + "kim" + kSep + "pw")->Code, 'K');
  auto f = Client();
  Expect(f->Call('S', "BADSQL"), 'S', 0, "");
  const auto bad = f->Call('K', "G1" + kSep + "kim" + kSep + "pw");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Code, 'E');
  EXPECT_EQ(bad->Value, 1);  // SQLITE_ERROR
  EXPECT_NE(bad->Text.find("nosuch"), std::string::npos);

  const auto log = StopAndLog();
  int loginLines = 0, failLines = 0;
  for (const auto& e2 : log) {
    if (e2.find("]_<G2>_" + Utf8ToAnsi("홍길동") + " - Login(<G2>_" + Utf8ToAnsi("홍길동") + ")") !=
        std::string::npos)
      ++loginLines;
    if (e2.find(" - Login Error: " + Utf8ToAnsi("사용자인증에 실패했습니다!")) != std::string::npos)
      ++failLines;
  }
  EXPECT_EQ(loginLines, 1);
  EXPECT_EQ(failLines, 2);
}

// The test-mode log text: one pass, any letter case, quotes doubled for reading.
TEST(LoginSubstitution, LogTextOnePass) {
  EXPECT_EQ(LoginSQLForLog("a=:GRP_ID b=:usr_id c=:Passwd", ":usr_id", "k'm", "p"),
            "a=':usr_id' b='k''m' c='p'");
  EXPECT_EQ(LoginSQLForLog(":usr_id:usr_id", "", "x", "y"), "'x''x'");
  EXPECT_EQ(LoginSQLForLog("u=:usr_id", "", "a\\b", "p"), "u='a\\b'");
  EXPECT_EQ(VerSQLForLog("k=:type OR k=:TYPE", "o'k"), "k='o''k' OR k='o''k'");
  EXPECT_EQ(VerSQLForLog("SELECT 1", "x"), "SELECT 1");
  EXPECT_EQ(EscapeXml("A&B<1>\"x\""), "A&amp;B&lt;1&gt;&quot;x&quot;");
}

// MultiAccess off: the newest login of a group and user locks the older session out; another
// user of the same group is untouched.
TEST_F(HandlersTest, NewestLoginLocksOutTheOlderSession) {
  Start({"MultiAccess=0"});
  auto a = LoggedIn("G1", "kim");
  auto c = LoggedIn("G1", "choi");
  EXPECT_EQ(a->Call('O', Record("SELECT 1 AS x"))->Code, 'O');
  auto b = LoggedIn("G1", "kim");
  // Commands without the gates still work for the locked session.
  Expect(a->Call('V', "app"), 'V', 0, "3.1.4");
  Expect(a->Call('O', Record("SELECT 1")), 'e', -1, "다른 사용자에 의해 접속이 차단되었습니다!");
  EXPECT_TRUE(test::Closed(a->Fd(), 5000));
  EXPECT_EQ(b->Call('O', Record("SELECT 1 AS x"))->Code, 'O');
  EXPECT_EQ(c->Call('O', Record("SELECT 1 AS x"))->Code, 'O');
  EXPECT_EQ(c->Call('L')->Code, 'L');

  // The newer one is locked in turn by a third login of the same user.
  auto d = LoggedIn("G1", "kim");
  Expect(b->Call('L'), 'e', -1, "다른 사용자에 의해 접속이 차단되었습니다!");
  EXPECT_TRUE(test::Closed(b->Fd(), 5000));
  EXPECT_EQ(d->Call('X', "")->Code, 'X');
}

// Logins of one user on many connections at once, with client lists walking the sessions
// meanwhile: every reply is one of the expected ones, the newest login of each of the two users
// survives (logins whose lock walks overlap must not lock each other out), and the service stops
// cleanly (a ThreadSanitizer build reports races on stderr).
TEST_F(HandlersTest, ConcurrentLoginsAndLists) {
  Start({"MultiAccess=0"});
  constexpr int kThreads = 6;
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TWireClient c(FPort);
      if (!c.Ok() || !c.Greeting()) {
        ++bad;
        return;
      }
      const auto s = c.Call('S', "DB1");
      const auto k = c.Call(
          'K', std::string(t % 2 ? "G1" : "G2") + kSep + (t % 2 ? "kim" : "홍길동") + kSep + "pw");
      if (!s || s->Code != 'S' || !k || k->Code != 'K') {
        ++bad;
        return;
      }
      for (int i = 0; i < 20; ++i) {
        const auto r = c.Call(i % 2 ? 'L' : 'O', i % 2 ? std::string() : Record("SELECT 1 AS x"));
        if (!r) return;  // locked out and closed after its e
        if (r->Code == 'e') {
          if (!test::Closed(c.Fd(), 5000)) ++bad;
          return;
        }
        if (r->Code != (i % 2 ? 'L' : 'O')) ++bad;
      }
      ++served;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(served.load(), 2);
}

TEST_F(HandlersTest, MultiAccessOnNeverLocks) {
  Start();
  auto a = LoggedIn("G1", "kim");
  auto b = LoggedIn("G1", "kim");
  EXPECT_EQ(a->Call('O', Record("SELECT 1 AS x"))->Code, 'O');
  EXPECT_EQ(b->Call('O', Record("SELECT 1 AS x"))->Code, 'O');
}

// O: the worked example's bytes, no rows, N <= 0, and a packet of the rows.
TEST_F(HandlersTest, OpenQuery) {
  Start();
  auto c = LoggedIn("G1", "kim");
  const std::string sql = "SELECT NAME FROM EMP WHERE ID = :ID";
  ASSERT_EQ(sql.size(), 35u);
  Sql(FDb, "CREATE TABLE EMP (ID INTEGER, NAME VARCHAR(10)); INSERT INTO EMP VALUES (7, 'Kim');");
  const std::string payload = Record(sql, {Int(7)});
  ASSERT_EQ(payload.size(), 52u);
  const auto r = c->Call('O', payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 'O');
  EXPECT_EQ(r->Value, 1);
  EXPECT_NE(r->Text.find("<ROWDATA><ROW NAME=\"Kim\"/></ROWDATA>"), std::string::npos) << r->Text;

  const auto none = c->Call('O', Record("SELECT id FROM t WHERE id > :n", {Int(100)}));
  EXPECT_EQ(none->Value, 0);
  EXPECT_NE(none->Text.find("<ROWDATA></ROWDATA>"), std::string::npos);

  std::string negative = Int32LE(8) + "SELECT 5" + Int32LE(-3);  // N < 0: no parameters
  EXPECT_EQ(c->Call('O', negative)->Value, 1);
  // Bytes after the record are ignored.
  EXPECT_EQ(c->Call('O', Record("SELECT 5 AS v") + "trailing")->Value, 1);

  // Fetch failure: " - Open Error" with the database's message and number.
  const auto bad = c->Call('O', Record("SELECT * FROM nosuch"));
  EXPECT_EQ(bad->Code, 'E');
  EXPECT_EQ(bad->Value, 1);
  const auto log = StopAndLog();
  bool openError = false;
  for (const auto& e : log)
    openError = openError || (e.find(" - Open Error\r\n") != std::string::npos &&
                              e.find("no such table: nosuch") != std::string::npos);
  EXPECT_TRUE(openError);
}

// A session runs the same O again and again while its table changes under it (by its own X and
// by another session), and after a failure: every reply is the one a new session gets for the
// same request, byte for byte.
TEST_F(HandlersTest, RepeatedOpenFollowsTheSchema) {
  Start();
  auto c = LoggedIn("G1", "kim");
  auto other = LoggedIn("G1", "kim");
  const std::string open = Record("SELECT * FROM kept WHERE id = :id", {Int(1)});
  auto fresh = [&] {
    auto n = LoggedIn("G1", "kim");
    return n->Call('O', open);
  };
  auto same = [&](const char* AWhat) -> TReply {
    SCOPED_TRACE(AWhat);
    const auto r = c->Call('O', open);
    const auto f = fresh();
    EXPECT_TRUE(r && f) << "no reply";
    if (!r || !f) return TReply{};
    EXPECT_EQ(r->Raw, f->Raw);
    return *r;
  };
  const auto missing = same("no table yet");
  EXPECT_EQ(missing.Code, 'E');
  EXPECT_EQ(missing.Text, "no such table: kept");
  EXPECT_EQ(c->Call('X', Record("CREATE TABLE kept (id INTEGER, a VARCHAR(5))") +
                             Record("INSERT INTO kept VALUES (1, 'x')"))
                ->Code,
            'X');
  EXPECT_NE(same("made").Text.find("<ROW id=\"1\" a=\"x\"/>"), std::string::npos);
  EXPECT_EQ(c->Call('X', Record("ALTER TABLE kept ADD COLUMN b INTEGER NOT NULL DEFAULT 9"))->Code,
            'X');
  const auto added = same("column added");
  EXPECT_NE(added.Text.find("<FIELD attrname=\"b\" fieldtype=\"int\" required=\"true\""),
            std::string::npos)
      << added.Text;
  EXPECT_NE(added.Text.find("<ROW id=\"1\" a=\"x\" b=\"9\"/>"), std::string::npos);
  EXPECT_EQ(other
                ->Call('X', Record("DROP TABLE kept") +
                                Record("CREATE TABLE kept (id INTEGER, d DATE NOT NULL)") +
                                Record("INSERT INTO kept VALUES (1, '2024-05-06')"))
                ->Code,
            'X');
  EXPECT_NE(same("made again by another session").Text.find("<ROW id=\"1\" d=\"20240506\"/>"),
            std::string::npos);
}

// A parameter value longer than its layout needs is read from its leading bytes: the 8-bit
// integers sent with two bytes so that 0 is not the one-byte null marker.
TEST_F(HandlersTest, LongerValuesAndNullMarker) {
  Start();
  auto c = LoggedIn("G1", "kim");
  const auto r = c->Call(
      'O', Record("SELECT :a AS a, :b AS b, :c AS c, :d AS d", {{43, std::string("\0\0", 2)},
                                                                {44, std::string("\0\0", 2)},
                                                                {43, std::string(1, '\0')},
                                                                {1, ""}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Code, 'O') << r->Text;
  EXPECT_NE(r->Text.find("<ROW a=\"0\" b=\"0\" d=\"\"/>"), std::string::npos) << r->Text;
}

// Records that lie about their lengths are refused with E, never read outside the payload, and
// the connection stays usable.
TEST_F(HandlersTest, BadRecordsAreRefused) {
  Start();
  auto c = LoggedIn("G1", "kim");
  const std::string ok = Record("SELECT 1");
  const std::vector<std::pair<const char*, std::string>> cases{
      {"negative text length", Int32LE(-1) + "SELECT 1" + Int32LE(0)},
      {"text past the end", Int32LE(1000) + "SELECT 1"},
      {"huge text length", Int32LE(0x7FFFFFFF) + "x"},
      {"short length", std::string("\x08\x00", 2)},
      {"missing count", Int32LE(8) + "SELECT 1"},
      {"negative value size", Int32LE(9) + "SELECT :a" + Int32LE(1) + "\x03" + Int32LE(-4)},
      {"value past the end", Int32LE(9) + "SELECT :a" + Int32LE(1) + "\x03" + Int32LE(400) + "ab"},
      {"huge value size",
       Int32LE(9) + "SELECT :a" + Int32LE(1) + "\x03" + Int32LE(0x7FFFFFF0) + "abcd"},
      {"missing parameter", Int32LE(9) + "SELECT :a" + Int32LE(2) + "\x03" + Int32LE(4) + "abcd"},
  };
  for (const char cmd : {'O', 'X'})
    for (const auto& [what, payload] : cases) {
      SCOPED_TRACE(std::string(1, cmd) + ": " + what);
      const auto r = c->Call(static_cast<std::uint8_t>(cmd), payload);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Code, 'E');
      EXPECT_EQ(r->Value, -1);
      EXPECT_EQ(r->Text.rfind("Invalid statement record: ", 0), 0u) << r->Text;
      Expect(c->Call('D'), 'D', 0, "");
    }
  // A batch whose second record is bad leaves nothing of the first.
  const auto x = c->Call('X', Record("INSERT INTO t VALUES (50, 'x')") + Int32LE(-1));
  EXPECT_EQ(x->Code, 'E');
  EXPECT_EQ(CountRows(FDb, "t WHERE id = 50"), 0);
}

// X: one count per statement, an empty batch, all or nothing, refused type codes.
TEST_F(HandlersTest, ExecuteBatch) {
  Start();
  auto c = LoggedIn("G1", "kim");
  const auto r = c->Call('X', Record("UPDATE t SET name = name || '!' WHERE id <= :n", {Int(3)}) +
                                  Record("DELETE FROM t WHERE id = :id", {Int(7)}));
  Expect(r, 'X', 2, std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8));
  Expect(c->Call('X', ""), 'X', 0, "");

  const std::int64_t before = CountRows(FDb, "t");
  const auto fail = c->Call('X', Record("INSERT INTO t VALUES (:id, :n)", {Int(20), Str("new")}) +
                                     Record("INSERT INTO nosuch VALUES (1)"));
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->Code, 'E');
  EXPECT_NE(fail->Text.find("nosuch"), std::string::npos);
  EXPECT_EQ(CountRows(FDb, "t"), before);

  // Code 12 is refused by the provider; the batch is rolled back.
  const auto refused = c->Call('X', Record("INSERT INTO t VALUES (21, 'x')") +
                                        Record("UPDATE t SET name = :v", {{12, "ab"}}));
  Expect(refused, 'E', 0, "Field 'v' is of an unsupported type");
  EXPECT_EQ(CountRows(FDb, "t"), before);
  // The session goes on: a later batch commits.
  EXPECT_EQ(c->Call('X', Record("INSERT INTO t VALUES (22, 'y')"))->Code, 'X');
  EXPECT_EQ(CountRows(FDb, "t"), before + 1);
}

// V: the value, "1.0.0" for no row, quoting, NULL refused with an empty E.
TEST_F(HandlersTest, Version) {
  Start();
  auto c = Client();
  Expect(c->Call('S', "DB1"), 'S', 0, "");
  Expect(c->Call('V', "app"), 'V', 0, "3.1.4");
  Expect(c->Call('V', "none"), 'V', 0, "1.0.0");
  Expect(c->Call('V'), 'V', 0, "1.0.0");  // '' matches no row
  Expect(c->Call('V', "o'k"), 'V', 0, "quoted");
  Expect(c->Call('V', "nul"), 'E', 0, "");
  auto d = Client();
  Expect(d->Call('S', "CAPS"), 'S', 0, "");
  Expect(d->Call('V', "app"), 'V', 0, "3.1.4");
  auto e = Client();
  Expect(e->Call('S', "BADSQL"), 'S', 0, "");
  const auto bad = e->Call('V', "app");
  EXPECT_EQ(bad->Code, 'E');
  EXPECT_NE(bad->Text, "");
  const auto log = StopAndLog();
  int lines = 0;
  for (const auto& l : log)
    if (l.find(" - GetVer(o'k)") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

// G and P: the folder follows the login state; sub-folders one level; the error texts.
TEST_F(HandlersTest, FilesInBothFolders) {
  fs::create_directories(FHome / "pub");
  fs::create_directories(FHome / "priv");
  Start({"PublicFolder=pub", "PrivateFolder=priv"});
  auto anon = Client();
  Expect(anon->Call('P', "report.txt" + kSep + "hi"), 'P', 0, "");
  EXPECT_EQ(ReadAll(FHome / "pub" / "report.txt"), "hi");
  Expect(anon->Call('P', "report.txt" + kSep + std::string("a\x03\x00z", 4)), 'P', 0, "");
  EXPECT_EQ(ReadAll(FHome / "pub" / "report.txt"), std::string("a\x03\x00z", 4));
  Expect(anon->Call('G', "report.txt"), 'G', 0, std::string("a\x03\x00z", 4));

  auto user = LoggedIn("G1", "kim");
  Expect(user->Call('G', "report.txt"), 'E', 0, "파일이 존재하지 않습니다!");
  Expect(user->Call('P', "sub\\report.txt" + kSep + "private"), 'P', 0, "");
  EXPECT_EQ(ReadAll(FHome / "priv" / "sub" / "report.txt"), "private");
  Expect(user->Call('G', "sub\\report.txt"), 'G', 0, "private");
  const auto deep = user->Call('P', "a\\b\\report.txt" + kSep + "x");
  EXPECT_EQ(deep->Code, 'E');
  EXPECT_FALSE(fs::exists(FHome / "priv" / "a" / "b"));

  Expect(anon->Call('P', "report.txt" + kSep), 'E', 0, "처리할 자료가 없습니다!");
  Expect(anon->Call('P', "report.txt"), 'E', 0, "처리할 자료가 없습니다!");
  EXPECT_EQ(anon->Call('P', kSep + "x")->Code, 'E');  // the folder itself
  test::WriteAll(FHome / "pub" / "empty.txt", "");
  Expect(anon->Call('G', "empty.txt"), 'E', 0, "파일에 오류가 있습니다! ( Size = 0 )");
  fs::create_directories(FHome / "pub" / "dir");
  Expect(anon->Call('G', "dir"), 'E', 0, "파일이 존재하지 않습니다!");
  EXPECT_EQ(anon->Call('P', "dir" + kSep + "x")->Code, 'E');
  EXPECT_TRUE(fs::is_directory(FHome / "pub" / "dir"));

  // No temporary file is left behind by any of these.
  for (const auto& e : fs::recursive_directory_iterator(FHome / "pub"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  const auto log = StopAndLog();
  const std::string pub = (fs::absolute(FHome.Path()).lexically_normal() / "pub").string() + "/";
  EXPECT_TRUE(Has(log, "127.0.0.1 - PutFile(" + pub + "report.txt)"));
  EXPECT_TRUE(Has(log, "127.0.0.1 - GetFile(" + pub + "report.txt)"));
  EXPECT_TRUE(Has(log, ErrorEntry("127.0.0.1 - GetFile Error",
                                  pub + "empty.txt\r\n파일에 오류가 있습니다! ( Size = 0 )", 0)));
  EXPECT_TRUE(Has(log, ErrorEntry("127.0.0.1 - PutFile Error", "처리할 자료가 없습니다!", 0)));
}

// Names that leave the folder are refused with E and a log line, and nothing is written outside.
TEST_F(HandlersTest, TraversalIsRefused) {
  fs::create_directories(FHome / "top" / "files");
  fs::create_directories(FHome / "top" / "files" / "a");
  fs::create_symlink(FHome / "top", FHome / "top" / "files" / "up");
  test::WriteAll(FHome / "top" / "secret.txt", "secret");
  Start({"PublicFolder=top/files"});
  auto c = Client();
  const std::vector<std::string> names{
      "..\\..\\etc\\passwd", "/etc/passwd", "\\etc\\passwd",     "C:\\x",          "c:x",
      "a\\..\\..\\b",        "..",          "a\\..\\secret.txt", "up\\secret.txt", "up\\new.txt",
      std::string("x\0y", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Expect(c->Call('G', name), 'E', 0, "허용되지 않는 파일 이름입니다!");
    Expect(c->Call('P', name + kSep + "pwned"), 'E', 0, "허용되지 않는 파일 이름입니다!");
  }
  EXPECT_EQ(ReadAll(FHome / "top" / "secret.txt"), "secret");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(FHome / "top"))
    if (e.is_regular_file()) found.push_back(e.path().lexically_relative(FHome / "top").string());
  EXPECT_EQ(found, std::vector<std::string>{"secret.txt"});
  const auto log = StopAndLog();
  int refusals = 0;
  for (const auto& e : log)
    if (e.find(Utf8ToAnsi("허용되지 않는 파일 이름입니다!")) != std::string::npos) ++refusals;
  EXPECT_EQ(refusals, 2 * static_cast<int>(names.size()));
}

// A file of 2 GiB cannot travel in one frame: refused with E instead of a broken reply.
TEST_F(HandlersTest, FileOfTwoGiBIsRefused) {
  fs::create_directories(FHome / "Files");
  { std::ofstream(FHome / "Files" / "big.bin").put('x'); }
  fs::resize_file(FHome / "Files" / "big.bin", 0x80000000ULL);  // sparse: no disk space taken
  Start();
  auto c = Client();
  Expect(c->Call('G', "big.bin"), 'E', 0, "파일이 너무 큽니다! ( 2 GiB 이상 )");
  Expect(c->Call('D'), 'D', 0, "");
}

// The largest file that fits the frame, 2^31-1 bytes, is sent whole: header with its length,
// then every byte (read in pieces here, so the test holds none of it).
TEST_F(HandlersTest, FileOfTwoGiBMinusOneIsSent) {
#if defined(__SANITIZE_THREAD__)
  // The service holds the whole file; ThreadSanitizer's shadow of 2 GiB would take several
  // times that on a shared machine. The default and ASan runs cover it.
  GTEST_SKIP() << "moves 2 GiB; not run under ThreadSanitizer";
#endif
  constexpr std::uint64_t kSize = 0x7FFFFFFFULL;
  fs::create_directories(FHome / "Files");
  { std::ofstream(FHome / "Files" / "max.bin").put('x'); }
  fs::resize_file(FHome / "Files" / "max.bin", kSize);  // sparse: 'x' then zeros
  Start();
  auto c = Client();
  ASSERT_TRUE(c->Send(test::Request('G', "max.bin")));
  const auto head = c->Recv(14, 120000);
  ASSERT_TRUE(head);
  std::uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | (*head)[static_cast<std::size_t>(i)];
  ASSERT_EQ(len, kSize + 5);
  ASSERT_EQ(test::DecodeByte((*head)[8], 0), 'G');
  EXPECT_EQ(test::DecodeByte((*head)[13], 5), 'x');
  std::uint64_t got = 1;
  std::vector<std::uint8_t> chunk(1 << 20);
  while (got < kSize) {
    pollfd p{c->Fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 120000), 0) << "stalled after " << got << " bytes";
    const ssize_t n = ::recv(c->Fd(), chunk.data(), chunk.size(), 0);
    ASSERT_GT(n, 0) << "closed after " << got << " bytes";
    got += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(got, kSize);
  Expect(c->Call('D'), 'D', 0, "");
}

// L: the fixed packet, one row per connection in accept order, escaping, UTF-8, value = rows.
TEST_F(HandlersTest, ClientList) {
  Start();
  auto a = LoggedIn("A&B<1>", "q\"uote");
  auto anon = Client();
  auto k = LoggedIn("G2", "홍길동");
  const auto r = k->Call('L');
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 'L');
  EXPECT_EQ(r->Value, 3);
  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"IP\" fieldtype=\"string\" required=\"true\" WIDTH=\"32\"/>"
      "<FIELD attrname=\"ConnTime\" fieldtype=\"datetime\" required=\"true\"/>"
      "<FIELD attrname=\"GroupID\" fieldtype=\"string\" WIDTH=\"50\"/>"
      "<FIELD attrname=\"UserID\" fieldtype=\"string\" WIDTH=\"50\"/>"
      "</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>";
  ASSERT_EQ(r->Text.substr(0, head.size()), head);
  const std::string t = R"(\d{8}(T\d\d:\d\d:\d\d\d{2,3})?)";
  const std::regex rows("<ROW IP=\"127.0.0.1\" ConnTime=\"" + t +
                        "\" GroupID=\"A&amp;B&lt;1&gt;\" UserID=\"q&quot;uote\"/>"
                        "<ROW IP=\"127.0.0.1\" ConnTime=\"" +
                        t +
                        "\" GroupID=\"\" UserID=\"\"/>"
                        "<ROW IP=\"127.0.0.1\" ConnTime=\"" +
                        t +
                        "\" GroupID=\"G2\" UserID=\"홍길동\"/>"
                        "</ROWDATA></DATAPACKET>");
  EXPECT_TRUE(std::regex_match(r->Text.substr(head.size()), rows)) << r->Text;
  anon.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto r2 = a->Call('L');
  EXPECT_EQ(r2->Value, 2);
  EXPECT_EQ(Count(r2->Text, "<ROW "), 2);
  const auto log = StopAndLog();
  EXPECT_GE(std::count(log.begin(), log.end(), "127.0.0.1 - UserList"), 2);
}

// Test mode: the lines of S, K, O, X and V, as bytes of the log.
TEST_F(HandlersTest, TestModeLines) {
  Start({"TestMode=1"});
  auto c = Client();
  Expect(c->Call('S', "DB1"), 'S', 0, "");
  EXPECT_EQ(c->Call('K', "G1" + kSep + "kim" + kSep + "pw")->Code, 'K');
  EXPECT_EQ(c->Call('O', Record("SELECT :a AS a", {Int(5)}))->Code, 'O');
  EXPECT_EQ(
      c->Call('X', Record("UPDATE t SET name = :n WHERE id = :i", {Str("abc"), Int(1)}))->Code,
      'X');
  EXPECT_EQ(c->Call('V', "app")->Code, 'V');
  const auto log = StopAndLog();
  std::string id;
  for (const auto& e : log)
    if (e.find(" - Login(<G1>_kim)") != std::string::npos) id = e.substr(0, e.find(" - Login("));
  ASSERT_FALSE(id.empty());
  const std::string plain = id.substr(0, id.find("]_<") + 1);  // before the login suffix
  ASSERT_TRUE(std::regex_match(plain, std::regex(R"(127\.0\.0\.1\[\d{17}\])"))) << plain;

  const std::string db = FDb.string();
  EXPECT_TRUE(Has(log, plain + " ...Test - RCV_ConnectionID: DB1, RCV_DatabaseName: "));
  EXPECT_TRUE(Has(log, ErrorEntry(plain + " ...Test",
                                  "ConnectionID = DB1\r\nProviderName = SQLite\r\nServer = \r\n"
                                  "Database = " +
                                      db + "\r\nUseUnicode = True\r\nLoginSQL = " + kLoginSQL +
                                      "\r\nVerSQL = " + kVerSQL,
                                  0)));
  EXPECT_TRUE(Has(log, plain + " - SetVLDatabase(DB1)"));
  EXPECT_TRUE(Has(log, plain + " - VLDatabase.Connect"));
  EXPECT_TRUE(Has(log, ErrorEntry(plain + " ...Test - Login",
                                  "SELECT usr_id, usr_name FROM users WHERE grp_id = 'G1' AND "
                                  "usr_id = 'kim' AND passwd = 'pw'",
                                  0)));
  EXPECT_TRUE(Has(log, ErrorEntry(id + " ...Test - Open(14)", "SELECT :a AS a", 0)));
  EXPECT_TRUE(Has(log, id + " ...Test - Param[0].Size = 5, Type = Integer"));
  EXPECT_TRUE(
      Has(log, ErrorEntry(id + " ...Test - Exec(36)", "UPDATE t SET name = :n WHERE id = :i", 0)));
  EXPECT_TRUE(Has(log, id + " ...Test - Param[0].Siz: 5, Type: String"));
  EXPECT_TRUE(Has(log, id + " ...Test - Param[1].Siz: 5, Type: Integer"));
  EXPECT_TRUE(Has(
      log, ErrorEntry(id + " ...Test - GetVer", "SELECT ver FROM versions WHERE kind = 'app'", 0)));
  EXPECT_TRUE(Has(log, id + " - GetVer(app)"));
  // The dump never shows the password, the user name or the port of the connection.
  for (const auto& e : log) EXPECT_EQ(e.find("Password"), std::string::npos);
}

}  // namespace
}  // namespace velmora
