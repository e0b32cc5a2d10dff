// Client text against the real velmora3 process on every backend and connection-string spelling
// the test servers allow: the login and version values (K, V) must never become SQL text, and the
// database name of S must never leave the configured kind and place of database.
//
// The servers are those of scripts/db/start-all.sh: outside scripts/test.sh a missing server
// skips the test, under it (VELMORA_DB_REQUIRED=1) it fails the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <functional>
#include <optional>
#include <set>

#include "common/codepage.h"
#include "common/connlist.h"
#include "common/error.h"
#include "common/fieldtype.h"
#include "database/datapacket.h"

#include "../database/paramvalues.h"
#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;
namespace fs = std::filesystem;

const std::string kSep("\x03");
const std::string kLoginFailed = "사용자인증에 실패했습니다!";
const std::string kDatabaseRefused = "허용되지 않는 데이터베이스 이름입니다!";

// The installed ODBC driver library AFile (below /usr/lib/<multiarch>/odbc), "" when missing.
std::string DriverPath(const std::string& AFile) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path p = e.path() / "odbc" / AFile;
    if (fs::exists(p, ec)) return p.string();
  }
  return {};
}

std::string MariaDBAttributes() {
  return "Server=127.0.0.1;Port=" + std::to_string(test::MariaDBPort()) +
         ";Database=" + test::DbName() + ";UID=" + test::DbUser() + ";PWD=" + test::DbPassword() +
         ";";
}

// The SQLite data source names a file in its home, so its name is the home's own: the ODBC
// driver manager of this process keeps what it read from an odbc.ini, and a later test's home
// with the same data source name would get an earlier home's file.
std::string SQLiteDsnName(const fs::path& AHome) {
  const std::string folder = AHome.filename().string();  // velmora-test-XXXXXX
  return "vl_sqlite_" + folder.substr(folder.rfind('-') + 1);
}

// The data sources of a home: odbc.ini (named by ODBCINI) with one MariaDB and one SQLite data
// source. (A FILEDSN= string cannot connect at all: unixODBC's wide connect call does not read
// file data sources.)
void WriteDsnFiles(const fs::path& AHome) {
  test::WriteAll(AHome / "odbc.ini",
                 "[vl_maria]\nDriver=MariaDB Unicode\nServer=127.0.0.1\nPort=" +
                     std::to_string(test::MariaDBPort()) + "\nDatabase=" + test::DbName() +
                     "\nUser=" + test::DbUser() + "\nPassword=" + test::DbPassword() + "\n\n[" +
                     SQLiteDsnName(AHome) + "]\nDriver=SQLite3\nDatabase=" +
                     (AHome / "db" / "ado-dsn.db").string() + "\n");
}

enum class TKind { SQLite, PostgreSQL, MySQL, Firebird };

struct TBackend {
  std::string Name;  // also the connection ID
  int Port;          // the server it needs; 0 for none
  TKind Kind;
  std::function<TVLDBParam(const fs::path& AHome)> Param;
};

std::ostream& operator<<(std::ostream& os, const TBackend& b) {
  return os << b.Name;
}

TVLDBParam SQLiteParam(const fs::path& AHome) {
  TVLDBParam p;
  p.ProviderName = "SQLite";
  p.Database = (AHome / "db" / "main.db").string();
  p.UseUnicode = true;
  return p;
}

// Every backend, and for ADO every way the test servers allow to name a driver.
const TBackend kBackends[] = {
    {"SQLite", 0, TKind::SQLite, SQLiteParam},
    {"PostgreSQL", test::PgPort(), TKind::PostgreSQL,
     [](const fs::path&) { return test::PgParam(true); }},
    {"MySQL", test::MariaDBPort(), TKind::MySQL,
     [](const fs::path&) { return test::MySQLParam(true); }},
    {"InterBase", test::FirebirdPort(), TKind::Firebird,
     [](const fs::path&) { return test::InterBaseParam(true); }},
    {"InterBase_KSC", test::FirebirdPort(), TKind::Firebird,
     [](const fs::path&) { return test::InterBaseParam(false); }},
    {"IBX", test::FirebirdPort(), TKind::Firebird,
     [](const fs::path&) { return test::IBXParam(true); }},
    {"IBX_KSC", test::FirebirdPort(), TKind::Firebird,
     [](const fs::path&) { return test::IBXParam(false); }},
    {"ADO_SQLite", 0, TKind::SQLite,
     [](const fs::path& h) {
       return test::ADOParam("Driver=SQLite3;Database=" + (h / "db" / "ado.db").string() + ";");
     }},
    {"ADO_SQLite_Path", 0, TKind::SQLite,
     [](const fs::path& h) {
       return test::ADOParam("Driver=" + DriverPath("libsqlite3odbc.so") +
                             ";Database=" + (h / "db" / "ado.db").string());
     }},
    {"ADO_SQLite_DSN", 0, TKind::SQLite,
     [](const fs::path& h) { return test::ADOParam("DSN=" + SQLiteDsnName(h)); }},
    {"ADO_PostgreSQL", test::PgPort(), TKind::PostgreSQL,
     [](const fs::path&) { return test::ADOParam(test::PgOdbc()); }},
    {"ADO_PostgreSQL_Path", test::PgPort(), TKind::PostgreSQL,
     [](const fs::path&) {
       std::string cs = test::PgOdbc();
       return test::ADOParam("Driver=" + DriverPath("psqlodbcw.so") + cs.substr(cs.find(';')));
     }},
    {"ADO_MariaDB", test::MariaDBPort(), TKind::MySQL,
     [](const fs::path&) { return test::ADOParam(test::MariaDBOdbc()); }},
    {"ADO_MariaDB_Lib", test::MariaDBPort(), TKind::MySQL,
     [](const fs::path&) { return test::ADOParam("Driver=libmaodbc.so;" + MariaDBAttributes()); }},
    {"ADO_MariaDB_Path", test::MariaDBPort(), TKind::MySQL,
     [](const fs::path&) {
       return test::ADOParam("DRIVER={" + DriverPath("libmaodbc.so") + "};" + MariaDBAttributes());
     }},
    {"ADO_MariaDB_DSN", test::MariaDBPort(), TKind::MySQL,
     [](const fs::path&) { return test::ADOParam("DSN=vl_maria"); }},
};

// A user whose every field is hostile text, and a version kind like it: both must match exactly
// as they are stored, so a bound value is neither cut nor re-quoted.
const std::string kOddGroup = "G\\'1";
const std::string kOddUser = "o'ne\\";
const std::string kOddPassword = "p\\'w\"--;%_#/*";
const std::string kOddKind = "k'\\\"%_;--";

class ClientTextE2E : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(GetParam().Port, GetParam().Name + " server");
    SetCodePage(kDefaultCodePage);
    fs::create_directories(FHome / "db");
    WriteDsnFiles(FHome.Path());
    FOdbcIniSet = true;
    if (const char* had = std::getenv("ODBCINI")) FOdbcIni = had;
    ::setenv("ODBCINI", (FHome / "odbc.ini").c_str(), 1);  // for the service too
    // The SQLite provider opens existing files only: an empty file is an empty database.
    for (const char* f : {"main.db", "ado.db", "ado-dsn.db"}) test::WriteAll(FHome / "db" / f, "");
    const auto index = std::find_if(std::begin(kBackends), std::end(kBackends),
                                    [&](const TBackend& b) { return b.Name == GetParam().Name; }) -
                       std::begin(kBackends);
    FUsers = test::TableName("vlct_u" + std::to_string(index));
    FVersions = test::TableName("vlct_v" + std::to_string(index));
    CreateTables();
    if (HasFatalFailure()) return;

    FPort = test::FreePort();
    // The hostile table fails many logins from one address on purpose: no login throttle here.
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort), "LoginFailLimit=0"});
    TVLDBParam p = GetParam().Param(FHome.Path());
    p.ConnectionID = GetParam().Name;
    p.LoginSQL = "SELECT usr_id, usr_nm FROM " + FUsers +
                 " WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd";
    p.VerSQL = "SELECT ver FROM " + FVersions + " WHERE kind = :type";
    SaveConnList(FHome / "Velmora3.dat", {p});
    test::AddEnvOption("LSAN_OPTIONS",
                       "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/service/lsan-third-party.supp:print_suppressions=0");
    test::AddEnvOption("TSAN_OPTIONS", "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                                           "/tests/service/tsan-third-party.supp");
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }

  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");  // a sanitizer report would land here
      FSvc.reset();
    }
    if (FDB) {
      for (const std::string& t : {FVersions, FUsers}) test::DropTable(*FDB, t);
      FDB.reset();
    }
    if (FOdbcIni)
      ::setenv("ODBCINI", FOdbcIni->c_str(), 1);
    else if (FOdbcIniSet)
      ::unsetenv("ODBCINI");
  }

  void Set(std::int32_t AIndex, const std::string& AText) {
    FDB->SetParams(AIndex, static_cast<std::uint8_t>(TFieldType::ftString), test::Raw(AText),
                   static_cast<std::int32_t>(AText.size()));
  }

  void CreateTables() {
    FDB = CreateVLDatabase(GetParam().Param(FHome.Path()));
    FDB->Connect();
    const std::string create =
        GetParam().Kind == TKind::Firebird ? "RECREATE TABLE " : "CREATE TABLE ";
    test::ExecDDL(*FDB, create + FUsers +
                            " (grp_id VARCHAR(20) NOT NULL, usr_id VARCHAR(40) NOT NULL, "
                            "passwd VARCHAR(40), usr_nm VARCHAR(40))");
    test::ExecDDL(*FDB, create + FVersions + " (kind VARCHAR(40) NOT NULL, ver VARCHAR(40))");
    FDB->BeginTransaction();
    const std::string users =
        "INSERT INTO " + FUsers + " (grp_id, usr_id, passwd, usr_nm) VALUES (:g, :u, :p, :n)";
    for (const auto& [g, u, pw, n] :
         std::vector<std::array<std::string, 4>>{{"G1", "kim", "pw'1", "kim-row"},
                                                 {"G1", "lee", "secret-lee", "lee-row"},
                                                 {kOddGroup, kOddUser, kOddPassword, "odd-row"}}) {
      FDB->SetSQLText(users);
      Set(0, g), Set(1, u), Set(2, pw), Set(3, n);
      ASSERT_EQ(FDB->ExecSQL(), 1);
    }
    const std::string versions = "INSERT INTO " + FVersions + " (kind, ver) VALUES (:k, :v)";
    for (const auto& [k, v] :
         std::vector<std::array<std::string, 2>>{{"app", "3.1.4"}, {kOddKind, "odd-ver"}}) {
      FDB->SetSQLText(versions);
      Set(0, k), Set(1, v);
      ASSERT_EQ(FDB->ExecSQL(), 1);
    }
    FDB->Commit();
  }

  std::int64_t UserRows() {
    FDB->SetSQLText("SELECT COUNT(*) FROM " + FUsers);
    std::string error;
    std::int32_t no = 0;
    const std::string n = FDB->GetStrVal(error, no);
    EXPECT_EQ(error, "");
    return std::atoll(n.c_str());
  }

  std::unique_ptr<TWireClient> Selected(const std::string& ADatabase = {}) {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Ok());
    EXPECT_TRUE(c->Greeting());
    const auto s = c->Call('S', GetParam().Name + (ADatabase.empty() ? "" : kSep + ADatabase));
    EXPECT_TRUE(s && s->Code == 'S') << (s ? s->Text : "no reply");
    return c;
  }

  TTempDir FHome;
  int FPort = 0;
  std::string FUsers, FVersions;
  std::unique_ptr<TVLDatabase> FDB;
  std::unique_ptr<TServiceProcess> FSvc;
  bool FOdbcIniSet = false;             // SetUp named the home's odbc.ini
  std::optional<std::string> FOdbcIni;  // ODBCINI before the test
};

// K and V with one table of hostile values: only the exact stored texts match, nothing ever
// logs in without its password, no other row or table is reached, and nothing is changed.
TEST_P(ClientTextE2E, LoginAndVersionValuesAreBoundNeverSQL) {
  auto c = Selected();
  const std::string nul("pw'1\0x", 6);
  const std::string longText(100000, 'x');
  const std::string quotes(3000, '\'');
  const std::string slashes(3000, '\\');
  struct TLogin {
    std::string Group, User, Password;
  };
  const TLogin refused[] = {
      {"G1", "\\' OR 1=1 -- ", "x"},
      {"G1", "\\' OR 1=1 #", "x"},
      {"G1", "kim\\' OR 1=1 -- ", "x"},
      {"\\' OR 1=1 -- ", "kim", "x"},
      {"G1", "kim", "\\' OR 1=1 -- "},
      {"G1", "kim", "' OR '1'='1"},
      {"G1", "kim", "x' OR 'a'='a' -- "},
      {"G1", "kim' -- ", "x"},
      {"G1", "kim'#", "x"},
      {"G1", "kim'/*", "*/ OR ''='"},
      {"G1", "kim'; DELETE FROM " + FUsers + "; --", "x"},
      {"G1", "kim", "x'; DROP TABLE " + FUsers + "; --"},
      {"G1", "%", "%"},
      {"G1", "k_m", "pw'1"},
      {"G_", "kim", "pw'1"},
      {"G1", "kim", "pw'%"},
      {"G1", "kim", "pw\\'1"},
      {"G1", "kim", "pw''1"},
      {"G1", "kim", nul},
      {"G1", "kim\xff\xfe", "pw'1"},
      {"G1", "kim", "pw'1\xc3"},
      {"G1", "kim", "pw'1" + longText},
      {"G1", quotes, quotes},
      {"G1", slashes, slashes + "'"},
      {":usr_id", "kim", "pw'1"},
      {"G1", ":usr_id", ":passwd"},
      {kOddGroup, kOddUser, "p\\\\'w\"--;%_#/*"},
      {kOddGroup, "o''ne\\", kOddPassword},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(testing::PrintToString(k.Group.substr(0, 40)) + " / " +
                 testing::PrintToString(k.User.substr(0, 40)) + " / " +
                 testing::PrintToString(k.Password.substr(0, 40)));
    const auto r = c->Call('K', k.Group + kSep + k.User + kSep + k.Password);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->Code, 'E') << r->Text;
    // A refused login is the designed failure, or an error of ours or of the database (a value
    // longer than the column, a NUL byte); never rows of the users table.
    EXPECT_EQ(r->Text.find("-row"), std::string::npos) << r->Text;
  }
  // The exact texts log in, and give their own row only.
  const auto kim = c->Call('K', "G1" + kSep + "kim" + kSep + "pw'1");
  ASSERT_TRUE(kim);
  EXPECT_EQ(kim->Code, 'K') << kim->Text;
  EXPECT_EQ(kim->Value, 1);
  EXPECT_NE(kim->Text.find("\"kim-row\""), std::string::npos) << kim->Text;
  const auto odd = c->Call('K', kOddGroup + kSep + kOddUser + kSep + kOddPassword);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Code, 'K') << odd->Text;
  EXPECT_EQ(odd->Value, 1);
  EXPECT_NE(odd->Text.find("\"odd-row\""), std::string::npos) << odd->Text;
  EXPECT_NE(odd->Text.find("\"" + EscapeXml(kOddUser) + "\""), std::string::npos) << odd->Text;

  // V needs no login: a fresh session.
  auto v = Selected();
  const std::string versionsOnly[] = {
      "\\' UNION SELECT MAX(passwd) FROM " + FUsers + " -- ",
      "\\' UNION SELECT MAX(passwd) FROM " + FUsers + " #",
      "' UNION SELECT MAX(passwd) FROM " + FUsers + " -- ",
      "x' OR '1'='1",
      "app' -- ",
      "app'; DELETE FROM " + FUsers + "; --",
      "%",
      "_pp",
      "app\\",
      "app\xc3",
      "\xff",
      longText,
      quotes,
      slashes,
      ":type",
  };
  for (const auto& t : versionsOnly) {
    SCOPED_TRACE(testing::PrintToString(t.substr(0, 60)));
    const auto r = v->Call('V', t);
    ASSERT_TRUE(r) << "no reply";
    // No row: "1.0.0"; or an error of the database (a value longer than the column). Never a
    // stored version or password.
    if (r->Code == 'V')
      EXPECT_EQ(r->Text, "1.0.0");
    else
      EXPECT_EQ(r->Code, 'E') << r->Text;
    EXPECT_EQ(r->Text.find("secret"), std::string::npos);
    EXPECT_EQ(r->Text.find("pw'"), std::string::npos);
  }
  const auto nulType = v->Call('V', std::string("app\0x", 5));
  ASSERT_TRUE(nulType);
  EXPECT_EQ(nulType->Code, 'E') << nulType->Text;
  EXPECT_NE(nulType->Text.find("NUL"), std::string::npos) << nulType->Text;
  EXPECT_EQ(v->Call('V', "app")->Text, "3.1.4");
  EXPECT_EQ(v->Call('V', kOddKind)->Text, "odd-ver");
  EXPECT_EQ(UserRows(), 3);
}

// The database name of S, for the backends where it is a file (SQLite, ADO over the SQLite
// driver) or a plain name on the configured server (ADO over PostgreSQL and MariaDB, also through
// a DSN), and the native PostgreSQL provider, whose override stays as designed.
class ClientDatabaseE2E : public ClientTextE2E {
 protected:
  enum class TExpect {
    Refused,      // E with our refusal text, nothing opened
    Other,        // selected the other file: V "app" gives "other"
    Configured,   // selected the configured database: V "app" gives "3.1.4"
    NoTable,      // selected another database of the server, which lacks the table
    ServerError,  // passed on; the server refuses the database (E with its own message)
  };
  struct TCase {
    std::string Name;
    TExpect Expect;
  };

  // A SQLite file with the versions table holding ("app", AVersion).
  void VersionsFile(const fs::path& AFile, const std::string& AVersion) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(AFile.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE " + FVersions + " (kind TEXT, ver TEXT); INSERT INTO " +
                            FVersions + " VALUES ('app', '" + AVersion + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Every name below the home folder, with its kind.
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(FHome.Path()))
      if (e.path().filename().string().rfind("Velmora3_", 0) != 0)  // the daily log grows
        out.insert(e.path().string() + (e.is_symlink() ? "@" : ""));
    return out;
  }

  void Run(const std::vector<TCase>& ACases) {
    const auto before = Files();
    int refusals = 0;
    for (const auto& k : ACases) {
      SCOPED_TRACE(testing::PrintToString(k.Name));
      TWireClient c(FPort);
      ASSERT_TRUE(c.Ok());
      ASSERT_TRUE(c.Greeting());
      const auto s = c.Call('S', GetParam().Name + kSep + k.Name);
      ASSERT_TRUE(s) << "no reply";
      switch (k.Expect) {
        case TExpect::Refused:
          ++refusals;
          EXPECT_EQ(s->Code, 'E');
          EXPECT_EQ(s->Value, 0);
          EXPECT_EQ(s->Text, kDatabaseRefused);
          // Not selected: V has no database, and a second S may still choose.
          EXPECT_EQ(c.Call('V', "app")->Text, "데이터베이스 연결이 선택되지 않았습니다!");
          break;
        case TExpect::ServerError:
          EXPECT_EQ(s->Code, 'E');
          EXPECT_NE(s->Text, kDatabaseRefused);
          break;
        default: {
          ASSERT_EQ(s->Code, 'S') << s->Text;
          const auto v = c.Call('V', "app");
          ASSERT_TRUE(v);
          if (k.Expect == TExpect::NoTable) {
            EXPECT_EQ(v->Code, 'E') << v->Text;
          } else {
            EXPECT_EQ(v->Code, 'V') << v->Text;
            EXPECT_EQ(v->Text, k.Expect == TExpect::Other ? "other" : "3.1.4");
          }
        }
      }
    }
    EXPECT_EQ(Files(), before);  // nothing created, nothing removed
    // Nor in the service's current folder (shared with other tests, so only the names tried).
    for (const char* name : {"created.db", "created-by-client.db"})
      EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    const std::string log = test::ReadLogs(FHome.Path());
    EXPECT_EQ(test::Count(log, " - SetVLDatabase Error\r\n"), refusals);
    EXPECT_EQ(test::Count(log, Utf8ToAnsi(kDatabaseRefused)), refusals);
  }
};

TEST_P(ClientDatabaseE2E, OnlyTheConfiguredKindAndPlace) {
  const fs::path db = FHome / "db";
  const std::string nul("other.db\0x", 10);
  // Refused everywhere: connection strings and what only a connection string can say.
  std::vector<TCase> cases = {
      {"Driver=SQLite3;Database=" + (db / "created.db").string(), TExpect::Refused},
      {"DSN=vl_maria", TExpect::Refused},
      {"velmora;Server=192.0.2.1", TExpect::Refused},
      {"{velmora}", TExpect::Refused},
      {"velmora}", TExpect::Refused},
      {"other.db;LoadExt=/tmp/evil.so", TExpect::Refused},
      {nul, TExpect::Refused},
  };
  if (GetParam().Name == "PostgreSQL") {
    // The native server providers keep the designed override: a database on their server.
    cases = {{test::DbName(), TExpect::Configured},
             {"postgres", TExpect::NoTable},
             {"vl_no_such_database", TExpect::ServerError},
             {"host=192.0.2.1 dbname=velmora", TExpect::ServerError}};
  } else if (GetParam().Kind == TKind::SQLite) {
    fs::create_directories(FHome / "outside");
    fs::create_directories(db / "sub");
    VersionsFile(db / "other.db", "other");
    VersionsFile(FHome / "outside" / "evil.db", "evil");
    fs::create_symlink("../outside/evil.db", db / "link.db");
    fs::create_symlink("../db/other.db", FHome / "outside" / "in.db");
    const std::vector<TCase> files = {
        {"other.db", TExpect::Other},
        {(db / "other.db").string(), TExpect::Other},
        {"../db/other.db", TExpect::Other},
        {"sub/../other.db", TExpect::Other},
        {(FHome / "outside" / "in.db").string(), TExpect::Other},  // resolves into the folder
        {"file:" + (db / "created.db").string() + "?mode=rwc", TExpect::Refused},
        {"file:created.db?mode=rwc", TExpect::Refused},
        {"FILE:other.db", TExpect::Refused},
        {"file:other.db", TExpect::Refused},
        {"../outside/evil.db", TExpect::Refused},
        {(FHome / "outside" / "evil.db").string(), TExpect::Refused},
        {"link.db", TExpect::Refused},  // a symbolic link out of the folder
        {"sub/../../outside/evil.db", TExpect::Refused},
        {"created.db", TExpect::Refused},
        {"sub/created.db", TExpect::Refused},
        {"sub", TExpect::Refused},
        {".", TExpect::Refused},
        {":memory:", TExpect::Refused},
        {"/etc/passwd", TExpect::Refused},
        {"/tmp", TExpect::Refused},
        {"created-by-client.db", TExpect::Refused},
    };
    cases.insert(cases.end(), files.begin(), files.end());
  } else {
    const bool pg = GetParam().Kind == TKind::PostgreSQL;
    const std::vector<TCase> names = {
        {test::DbName(), TExpect::Configured},
        {pg ? "postgres" : "information_schema", TExpect::NoTable},
        {"vl_no_such_database", TExpect::ServerError},
        {"../../etc/passwd", TExpect::ServerError},  // a plain name: the server refuses it
    };
    cases.insert(cases.end(), names.begin(), names.end());
  }
  Run(cases);
}

std::vector<TBackend> OverrideBackends() {
  std::vector<TBackend> out;
  for (const TBackend& b : kBackends)
    for (const char* name : {"SQLite", "PostgreSQL", "ADO_SQLite", "ADO_SQLite_DSN",
                             "ADO_PostgreSQL", "ADO_MariaDB", "ADO_MariaDB_DSN"})
      if (b.Name == name) out.push_back(b);
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<TBackend>& AInfo) {
  return AInfo.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTextE2E, ::testing::ValuesIn(kBackends), CaseName);
INSTANTIATE_TEST_SUITE_P(Backends, ClientDatabaseE2E, ::testing::ValuesIn(OverrideBackends()),
                         CaseName);

}  // namespace
}  // namespace velmora
