// The database commands through the real velmora3 process on every backend that runs here:
// SQLite, PostgreSQL, MySQL (MariaDB), InterBase and IBX (Firebird), and ADO over the SQLite,
// PostgreSQL and MariaDB ODBC drivers. The home folder holds one connection per backend, written
// by velmora3-admin, each with a LoginSQL and a VerSQL over tables made for the test; the client
// library drives S, K, O, X and V against the backend of the test.
//
// The servers are those of scripts/db/start-all.sh: outside scripts/test.sh a missing server
// skips the test, under it (VELMORA_DB_REQUIRED=1) it fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "client/client.h"
#include "client/packet.h"
#include "client/params.h"
#include "common/codepage.h"
#include "common/error.h"

#include "../database/paramvalues.h"
#include "tests/support/servers.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using namespace std::chrono;
using test::TServiceProcess;
using test::TTempDir;
namespace fs = std::filesystem;

using test::TDialect;

struct TBackend {
  std::string Name;  // also the connection ID
  int Port;          // the server it needs; 0 for none
  TDialect Dialect;
  std::function<TVLDBParam(const fs::path& AHome)> Param;
  std::int32_t DuplicateNumber;  // error number of a duplicate primary key
  std::int32_t NoTableNumber;    // error number of a missing table
};

std::ostream& operator<<(std::ostream& os, const TBackend& b) {
  return os << b.Name;
}

const TBackend kBackends[] = {
    {"SQLite", 0, TDialect::SQLite,
     [](const fs::path& h) {
       TVLDBParam p;
       p.ProviderName = "SQLite";
       p.Database = (h / "e2e.db").string();
       return p;
     },
     19, 1},
    {"PostgreSQL", test::PgPort(), TDialect::PostgreSQL,
     [](const fs::path&) { return test::PgParam(); }, 23505, 0},
    {"MySQL", test::MariaDBPort(), TDialect::MySQL,
     [](const fs::path&) { return test::MySQLParam(); }, 1062, 1146},
    {"InterBase", test::FirebirdPort(), TDialect::Firebird,
     [](const fs::path&) { return test::InterBaseParam(); }, 335544665, 335544569},
    {"IBX", test::FirebirdPort(), TDialect::Firebird,
     [](const fs::path&) { return test::IBXParam(); }, 335544665, 335544569},
    {"ADO_SQLite", 0, TDialect::SQLite,
     [](const fs::path& h) {
       return test::ADOParam("Driver=SQLite3;Database=" + (h / "e2e-ado.db").string() + ";");
     },
     19, 1},
    {"ADO_PostgreSQL", test::PgPort(), TDialect::PostgreSQL,
     [](const fs::path&) { return test::ADOParam(test::PgOdbc()); }, 1, 1},
    {"ADO_MariaDB", test::MariaDBPort(), TDialect::MySQL,
     [](const fs::path&) { return test::ADOParam(test::MariaDBOdbc()); }, 1062, 1146},
};

// Runs velmora3-admin on AHome with AArgs; its exit code, stderr appended to AErr.
int Admin(const fs::path& AHome, std::vector<std::string> AArgs, std::string& AErr) {
  const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3-admin";
  AArgs.insert(AArgs.begin(), {exe, "--home", AHome.string()});
  std::vector<char*> argv;
  for (auto& s : AArgs) argv.push_back(s.data());
  argv.push_back(nullptr);
  const fs::path err = AHome / ".admin-err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = -1;
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  AErr += test::ReadAll(err);
  fs::remove(err);
  return rc;
}

// The first row of the packet, read by the client library: lower-case column name -> value
// (entities resolved, "bin.hex" values as their bytes); NULL values are left out.
std::map<std::string, std::string> FirstRow(const std::string& APacket) {
  std::map<std::string, std::string> row;
  const TVLDataPacket packet = ParseDataPacket(APacket);
  if (packet.Rows.empty()) return row;
  for (std::size_t i = 0; i < packet.Columns.size(); ++i) {
    std::string name = packet.Columns[i].Name;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (packet.Rows[0][i]) row[name] = *packet.Rows[0][i];
  }
  return row;
}

std::string Bytes256() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

const std::string kKoreanName = "김철수";
const std::string kKoreanText = "한글 & <\"텍스트\"> 'q'";

class BackendsE2E : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(GetParam().Port, GetParam().Name + " server");
    SetCodePage(kDefaultCodePage);
    const auto index = std::find_if(std::begin(kBackends), std::end(kBackends),
                                    [&](const TBackend& b) { return b.Name == GetParam().Name; }) -
                       std::begin(kBackends);
    // Tables of this process and backend: tests run in parallel against the same servers, and
    // Firebird names are at most 31 characters.
    const std::string suffix = std::to_string(index);
    FUsers = test::TableName("vle2e_u" + suffix);
    FVersions = test::TableName("vle2e_v" + suffix);
    FData = test::TableName("vle2e_d" + suffix);
    CreateTables();
    if (HasFatalFailure()) return;

    // One connection per backend, written by velmora3-admin; only this test's tables exist.
    FPort = test::FreePort();
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort)});
    for (const TBackend& b : kBackends) {
      const TVLDBParam p = b.Param(FHome.Path());
      std::vector<std::string> args{"conn",       "add",          "--id",      b.Name,
                                    "--provider", p.ProviderName, "--unicode", "1"};
      auto opt = [&](const char* AName, const std::string& AValue) {
        if (!AValue.empty()) args.insert(args.end(), {AName, AValue});
      };
      opt("--server", p.Server);
      opt("--port", p.Port ? std::to_string(p.Port) : "");
      opt("--database", p.Database);
      opt("--user", p.UserName);
      opt("--password", p.Password);
      opt("--login-sql", "SELECT usr_id, usr_nm FROM " + FUsers +
                             " WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd");
      opt("--ver-sql", "SELECT ver FROM " + FVersions + " WHERE kind = :type");
      std::string err;
      ASSERT_EQ(Admin(FHome.Path(), args, err), 0) << err;
    }
    // Under the sanitizer builds the service reports what the client libraries do inside
    // themselves (memory the Firebird client and OpenSSL keep at exit, the Firebird client's own
    // lock order); those reports are not about our code and are suppressed for the service
    // process, which inherits LSAN_OPTIONS and TSAN_OPTIONS.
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
      FClient.Close();
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");  // a sanitizer report would land here
      FSvc.reset();
    }
    if (FDB) {
      for (const std::string& t : {FData, FVersions, FUsers}) test::DropTable(*FDB, t);
      FDB.reset();
    }
  }

  std::string Type(const char* ASQLite, const char* APg, const char* AMy, const char* AFb) {
    switch (GetParam().Dialect) {
      case TDialect::SQLite:
        return ASQLite;
      case TDialect::PostgreSQL:
        return APg;
      case TDialect::MySQL:
        return AMy;
      default:
        return AFb;
    }
  }

  // The users, versions and data tables, made and filled directly through the backend.
  void CreateTables() {
    // The SQLite provider opens existing files only: an empty file is an empty database.
    for (const char* file : {"e2e.db", "e2e-ado.db"}) test::WriteAll(FHome / file, "");
    FDB = CreateVLDatabase(GetParam().Param(FHome.Path()));
    FDB->Connect();
    const std::string create =
        GetParam().Dialect == TDialect::Firebird ? "RECREATE TABLE " : "CREATE TABLE ";
    test::ExecDDL(*FDB, create + FUsers +
                            " (grp_id VARCHAR(10) NOT NULL, usr_id VARCHAR(20) NOT NULL, "
                            "passwd VARCHAR(20), usr_nm VARCHAR(40))");
    test::ExecDDL(*FDB, create + FVersions + " (kind VARCHAR(10) NOT NULL, ver VARCHAR(20))");
    test::ExecDDL(*FDB, create + FData + " (id INTEGER NOT NULL PRIMARY KEY, tx VARCHAR(40), " +
                            "n INTEGER, bl " +
                            Type("BLOB", "BYTEA", "LONGBLOB", "BLOB SUB_TYPE BINARY") + ", ts " +
                            Type("DATETIME", "TIMESTAMP(3)", "DATETIME(3)", "TIMESTAMP") + ")");
    FDB->BeginTransaction();
    FDB->SetSQLText("INSERT INTO " + FUsers +
                    " (grp_id, usr_id, passwd, usr_nm) VALUES (:g, :u, :p, :n)");
    const auto set = [&](std::int32_t AIndex, TFieldType AType, const TBytes& AValue) {
      FDB->SetParams(AIndex, static_cast<std::uint8_t>(AType), AValue, test::SizeOf(AValue));
    };
    set(0, TFieldType::ftString, test::Raw("G1"));
    set(1, TFieldType::ftString, test::Raw("kim"));
    set(2, TFieldType::ftString, test::Raw("pw'1"));
    set(3, TFieldType::ftWideString, test::Utf16(u"\uAE40\uCCA0\uC218"));  // 김철수
    ASSERT_EQ(FDB->ExecSQL(), 1);
    FDB->SetSQLText("INSERT INTO " + FVersions + " (kind, ver) VALUES ('app', '3.1.4')");
    ASSERT_EQ(FDB->ExecSQL(), 1);
    FDB->Commit();
  }

  // Connects, selects the backend's connection and logs in.
  void LogIn() {
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    o.IoTimeoutMs = 60000;
    FClient.Connect(o);
    FClient.Select(GetParam().Name);
    const TVLQueryResult k = FClient.Login("G1", "kim", "pw'1");
    EXPECT_EQ(k.RowCount, 1);
    EXPECT_NE(k.Packet.find("=\"" + kKoreanName + "\""), std::string::npos) << k.Packet;
  }

  std::string Insert() const {
    return "INSERT INTO " + FData + " (id, tx, n, bl, ts) VALUES (:id, :tx, :n, :bl, :ts)";
  }

  TTempDir FHome;
  int FPort = 0;
  std::string FUsers, FVersions, FData;
  std::unique_ptr<TVLDatabase> FDB;
  std::unique_ptr<TServiceProcess> FSvc;
  TVLClient FClient;
};

// S, then K refused for a wrong password (the designed text, number 0) and accepted for the right
// one (a quote inside the password); V with its value and with "1.0.0" for no row.
TEST_P(BackendsE2E, LoginAndVersion) {
  TVLClientOptions o;
  o.Host = "127.0.0.1";
  o.Port = FPort;
  o.IoTimeoutMs = 60000;
  FClient.Connect(o);
  FClient.Select(GetParam().Name);
  EXPECT_THROW(FClient.Login("G1", "kim", "pw"), TVLError);
  ASSERT_TRUE(FClient.LastErrorReply());
  EXPECT_EQ(FClient.LastErrorReply()->Code, rcError);
  EXPECT_EQ(FClient.LastErrorReply()->Text, "사용자인증에 실패했습니다!");
  EXPECT_EQ(FClient.LastErrorReply()->Value, 0);
  const TVLQueryResult k = FClient.Login("G1", "kim", "pw'1");
  EXPECT_EQ(k.RowCount, 1);
  const auto row = FirstRow(k.Packet);
  EXPECT_EQ(row.count("usr_id") ? row.at("usr_id") : "", "kim") << k.Packet;
  EXPECT_EQ(row.count("usr_nm") ? row.at("usr_nm") : "", kKoreanName) << k.Packet;
  EXPECT_EQ(FClient.Version("app"), "3.1.4");
  EXPECT_EQ(FClient.Version("none"), "1.0.0");
}

// X writes a row from typed parameters (integer, Korean text, NULL, every byte value as a blob,
// date-time); O finds it by an integer and a Korean text parameter and reads every value back.
TEST_P(BackendsE2E, TypedParametersRoundTrip) {
  LogIn();
  const std::string all = Bytes256();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
  const year_month_day day{year{2012}, month{12}, std::chrono::day{27}};
  const auto time = hours{13} + minutes{34} + seconds{49} + milliseconds{123};
  const std::vector<std::int32_t> counts =
      FClient.Exec({{Insert(),
                     {ParamInteger(1), ParamString(kKoreanText), ParamNull(TFieldType::ftInteger),
                      ParamBlob(bytes), ParamDateTime(day, time)}},
                    {Insert(),
                     {ParamInteger(2), ParamWideString("둘"), ParamInteger(-7), ParamBlob({}),
                      ParamNull(TFieldType::ftDateTime)}}});
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 1}));

  const TVLQueryResult q =
      FClient.Open("SELECT id, tx, n, bl, ts FROM " + FData + " WHERE id = :id AND tx = :tx",
                   {ParamInteger(1), ParamString(kKoreanText)});
  ASSERT_EQ(q.RowCount, 1) << q.Packet;
  const std::map<std::string, std::string> want{
      {"id", "1"}, {"tx", kKoreanText}, {"bl", all}, {"ts", "20121227T13:34:49123"}};
  EXPECT_EQ(FirstRow(q.Packet), want) << q.Packet;

  const TVLQueryResult q2 =
      FClient.Open("SELECT id, tx, n FROM " + FData + " WHERE id = :id", {ParamInteger(2)});
  ASSERT_EQ(q2.RowCount, 1);
  const std::map<std::string, std::string> want2{{"id", "2"}, {"tx", "둘"}, {"n", "-7"}};
  EXPECT_EQ(FirstRow(q2.Packet), want2) << q2.Packet;
}

// An X whose second statement fails leaves nothing behind and answers with the server's own
// message and number; so does an O on a missing table; the session goes on working after both.
TEST_P(BackendsE2E, ExecIsAllOrNothingAndErrorsComeFromTheServer) {
  const TBackend& b = GetParam();
  LogIn();
  const TVLStatement row10{Insert(),
                           {ParamInteger(10), ParamString("a"), ParamInteger(1),
                            ParamNull(TFieldType::ftBlob), ParamNull(TFieldType::ftDateTime)}};
  EXPECT_THROW(FClient.Exec({row10, row10}), TVLError);
  ASSERT_TRUE(FClient.LastErrorReply());
  EXPECT_EQ(FClient.LastErrorReply()->Code, rcError);
  EXPECT_EQ(FClient.LastErrorReply()->Value, b.DuplicateNumber) << FClient.LastErrorReply()->Text;
  EXPECT_NE(FClient.LastErrorReply()->Text, "");
  const std::string count = "SELECT id FROM " + FData + " WHERE id = :id";
  EXPECT_EQ(FClient.Open(count, {ParamInteger(10)}).RowCount, 0);

  EXPECT_THROW(FClient.Open("SELECT * FROM vl_no_such_table"), TVLError);
  ASSERT_TRUE(FClient.LastErrorReply());
  EXPECT_EQ(FClient.LastErrorReply()->Value, b.NoTableNumber) << FClient.LastErrorReply()->Text;
  std::string text = FClient.LastErrorReply()->Text;
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(text.find("vl_no_such_table"), std::string::npos) << text;

  EXPECT_EQ(FClient.Exec({row10}), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(FClient.Open(count, {ParamInteger(10)}).RowCount, 1);
  EXPECT_FALSE(FClient.LastErrorReply());
}

// With MaxMemory at 1 MiB, a result whose packet would not fit is refused while it is being
// written (on the PostgreSQL provider, which reads a result whole, with the memory libpq holds):
// the client gets E with the memory message and -1, the log an " - Open Error" entry, and the
// session and service go on; a result of a few hundred KiB still fits. The same through a pool
// (its lent connection is bounded by the borrowing session). Without the bound the packet grew
// without limit and was sent past MaxMemory.
TEST_P(BackendsE2E, AResultLargerThanMaxMemoryIsRefused) {
  // N x N rows of a 100-character text: a pair of numbers from a recursive count, which every
  // backend has (Firebird's recursion is bounded at 1024 levels, hence the cross join).
  const auto rows = [&](int AN) {
    const std::string from1 = GetParam().Dialect == TDialect::Firebird ? " FROM RDB$DATABASE" : "";
    const std::string text =
        Type("printf('%.100c', 'x')", "repeat('x', 100)", "REPEAT('x', 100)", "LPAD('', 100, 'x')");
    return "WITH RECURSIVE r(i) AS (SELECT 1" + from1 +
           " UNION ALL SELECT i + 1 FROM r WHERE i < " + std::to_string(AN) +
           ") SELECT a.i AS a, b.i AS b, " + text + " AS t FROM r a CROSS JOIN r b";
  };
  for (const char* pool : {"0", "2"}) {
    SCOPED_TRACE(std::string("PoolSize ") + pool);
    FClient.Close();
    ASSERT_EQ(FSvc->Stop(), 0);
    FSvc.reset();
    std::string err;
    ASSERT_EQ(Admin(FHome.Path(), {"conn", "set", GetParam().Name, "--pool-size", pool}, err), 0)
        << err;
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort), "MaxMemory=1"});
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
    LogIn();
    for (int round = 0; round < 2; ++round) {
      EXPECT_THROW(FClient.Open(rows(150)), TVLError);  // 22,500 rows, about 3 MiB of packet
      ASSERT_TRUE(FClient.LastErrorReply());
      EXPECT_EQ(FClient.LastErrorReply()->Code, rcError);
      EXPECT_EQ(FClient.LastErrorReply()->Value, -1);
      EXPECT_EQ(FClient.LastErrorReply()->Text,
                "서버 메모리 한도(MaxMemory)를 넘었습니다! 잠시 후 다시 시도하십시오.");
      const TVLQueryResult q = FClient.Open(rows(30));  // 900 rows, about 130 KiB
      EXPECT_EQ(q.RowCount, 900);
      EXPECT_EQ(test::Count(q.Packet, "<ROW "), 900);
    }
  }
  const std::string log = test::ReadLogs(FHome.Path());
  EXPECT_EQ(test::Count(log, " - Open Error"), 4) << log;
}

std::string CaseName(const ::testing::TestParamInfo<TBackend>& AInfo) {
  return AInfo.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendsE2E, ::testing::ValuesIn(kBackends), CaseName);

}  // namespace
}  // namespace velmora

// The test process connects to the servers itself (to make the tables): the same client library
// reports as in the service, suppressed the same way.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\nrace:libfbclient.so\n";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libtommath.so\nleak:__gconv_lookup_cache\nleak:libcrypto.so\n"
         "leak:_dlerror_run\n";
}
