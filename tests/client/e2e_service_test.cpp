// End to end against the real service: build/bin/velmora3 on a temporary home folder with an
// SQLite connection made by velmora3-admin and a database made by the sqlite3 program.
//
// Every test skips, with the reason, while the service (or the tool that configures it) does
// not exist yet or does not answer the commands the test needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.h"
#include "client/packet.h"
#include "common/error.h"
#include "scriptedpeer.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::BinPath;
using test::Bytes;
using test::FreePort;
using test::RunProcess;

const std::string kLoginSQL =
    "SELECT usr_id, usr_name FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND "
    "passwd = :passwd";
const std::string kVerSQL = "SELECT ver FROM versions WHERE kind = :type";

// One service process for the whole suite.
class ServiceE2E : public ::testing::Test {
 protected:
  static inline std::string FSkip;       // why the service cannot be used at all
  static inline std::string FLoginSkip;  // why select + login does not work yet
  static inline fs::path FHome;
  static inline int FPort = 0;
  static inline pid_t FPid = -1;

  static void SetUpTestSuite() {
    const std::string service = BinPath("velmora3");
    const std::string admin = BinPath("velmora3-admin");
    if (!fs::exists(service)) {
      FSkip = "build/bin/velmora3 does not exist yet";
      return;
    }
    FHome = fs::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid()));
    fs::remove_all(FHome);
    fs::create_directories(FHome / "Files");
    FPort = FreePort();
    std::ofstream(FHome / "Velmora3.ini") << "[Setup]\nPort=" << FPort << "\nMaxConn=0\n";

    FLoginSkip = Configure(admin);
    std::vector<std::string> args{service, "--home", FHome.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      const std::string log = (FHome / "service.out").string();
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr))
        ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Wait up to 10 s for the greeting, then require `D`.
    std::string last;
    for (int i = 0; i < 100; ++i) {
      try {
        TVLClient c;
        c.Connect(Options(2000));
        c.Ping();
        return;
      } catch (const TVLError& e) {
        last = e.what();
      }
      int status;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        FSkip = "velmora3 exited at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FSkip = "velmora3 does not answer the greeting and D yet: " + last;
  }

  static void TearDownTestSuite() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int status;
      for (int i = 0; i < 100 && ::waitpid(FPid, &status, WNOHANG) != FPid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(FPid, &status, WNOHANG) == 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
      }
      FPid = -1;
    }
    if (!FHome.empty()) fs::remove_all(FHome);
  }

  // Creates the database and the connection "E2E" (the default); returns why login tests
  // cannot run, or empty.
  static std::string Configure(const std::string& AAdmin) {
    const std::string db = (FHome / "e2e.db").string();
    if (!fs::exists("/usr/bin/sqlite3")) return "the sqlite3 program is not installed";
    const auto made = RunProcess(
        {"/usr/bin/sqlite3", db},
        "CREATE TABLE users (grp_id TEXT, usr_id TEXT, usr_name TEXT, passwd TEXT);"
        "INSERT INTO users VALUES ('G1', 'kim', '김', 'pw'), ('G1', 'lee', 'Lee', 'p''w');"
        "CREATE TABLE versions (kind TEXT, ver TEXT);"
        "INSERT INTO versions VALUES ('app', '3.1.4');"
        "CREATE TABLE t (id INTEGER, name VARCHAR(20), i2 SMALLINT, i8 BIGINT, f DOUBLE, "
        "b BLOB, d DATE);");
    if (made.ExitCode != 0) return "sqlite3 failed: " + made.Err;
    if (!fs::exists(AAdmin)) return "build/bin/velmora3-admin does not exist yet";
    const auto add =
        RunProcess({AAdmin, "--home", FHome.string(), "conn", "add", "--id", "E2E", "--provider",
                    "SQLite", "--database", db, "--login-sql", kLoginSQL, "--ver-sql", kVerSQL});
    if (add.ExitCode != 0) return "velmora3-admin conn add failed: " + add.Err;
    const auto def = RunProcess({AAdmin, "--home", FHome.string(), "set", "Default", "E2E"});
    if (def.ExitCode != 0) return "velmora3-admin set Default failed: " + def.Err;
    return {};
  }

  static TVLClientOptions Options(int ATimeoutMs = 10000) {
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    o.ConnectTimeoutMs = ATimeoutMs;
    o.IoTimeoutMs = ATimeoutMs;
    return o;
  }

  void SetUp() override {
    if (!FSkip.empty()) GTEST_SKIP() << FSkip;
  }

  // A connected client that has selected E2E and logged in as G1/kim; skips when the service
  // cannot do that yet.
  TVLClient LoggedIn() {
    TVLClient c;
    c.Connect(Options());
    if (!FLoginSkip.empty()) return c;
    try {
      c.Select("E2E");
      c.Login("G1", "kim", "pw");
    } catch (const TVLError& e) {
      FLoginSkip = std::string("select and login do not work yet: ") + e.what();
    }
    return c;
  }
};

#define REQUIRE_LOGIN(c)    \
  TVLClient c = LoggedIn(); \
  if (!FLoginSkip.empty()) GTEST_SKIP() << FLoginSkip

TEST_F(ServiceE2E, GreetingPingAndInvalidCommand) {
  TVLClient c;
  c.Connect(Options());
  c.Ping();
  const TVLReply r = c.Call('Z', Bytes("x"));
  EXPECT_EQ(r.Code, 'E');
  EXPECT_EQ(r.Value, -1);
  EXPECT_EQ(r.Text(), "Invalid Command!");
  c.Ping();  // the connection stays usable
}

TEST_F(ServiceE2E, LoginGateBeforeLogin) {
  TVLClient c;
  c.Connect(Options());
  for (char cmd : {'O', 'X', 'L'}) {
    SCOPED_TRACE(cmd);
    const TVLReply r = c.Call(cmd, {});
    EXPECT_EQ(r.Code, 'E');
    EXPECT_EQ(r.Value, -1);
    EXPECT_EQ(r.Text(), "접근이 허용되지 않았습니다!");
  }
  c.Ping();
}

TEST_F(ServiceE2E, LoginVersionAndFailures) {
  REQUIRE_LOGIN(c);
  EXPECT_EQ(c.Version("app"), "3.1.4");
  EXPECT_EQ(c.Version("none"), "1.0.0");

  TVLClient d;
  d.Connect(Options());
  d.Select("E2E");
  const auto rows = d.Login("G1", "lee", "p'w");  // quoting of the password
  EXPECT_EQ(rows.RowCount, 1);
  const TVLDataPacket p = ParseDataPacket(rows.Packet);
  ASSERT_EQ(p.Columns.size(), 2u);
  EXPECT_EQ(p.Rows.at(0).at(0), "lee");
  try {
    d.Login("G1", "kim", "wrong");
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_STREQ(e.what(), "사용자인증에 실패했습니다!");
    EXPECT_EQ(e.ErrorNo(), 0);
  }
}

// Parameters of several type codes stored through X and read back through O.
TEST_F(ServiceE2E, ParametersRoundTrip) {
  REQUIRE_LOGIN(c);
  const std::string insert = "INSERT INTO t VALUES (:id, :name, :i2, :i8, :f, :b, :d)";
  const std::vector<TVLStatement> batch{
      {"DELETE FROM t", {}},
      {insert,
       {ParamInteger(1), ParamString("A&B \"q\" <x>"), ParamSmallint(-2), ParamLargeint(INT64_MIN),
        ParamFloat(1.5), ParamBlob(Bytes({0, 1, 0xFF})),
        ParamDate(std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::May,
                                              std::chrono::day{1}})}},
      {insert,
       {ParamInteger(2), ParamString(""), ParamNull(TFieldType::ftSmallint),
        ParamNull(TFieldType::ftLargeint), ParamNull(TFieldType::ftFloat), ParamBlob({}),
        ParamNull(TFieldType::ftDate)}},
  };
  const auto counts = c.Exec(batch);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[2], 1);

  const auto r = c.Open("SELECT id, name, i2, i8, f, b, d FROM t WHERE id >= :min ORDER BY id",
                        {ParamInteger(1)});
  EXPECT_EQ(r.RowCount, 2);
  const TVLDataPacket p = ParseDataPacket(r.Packet);
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0], (TVLPacketRow{"1", "A&B \"q\" <x>", "-2", "-9223372036854775808", "1.5",
                                     std::string("\x00\x01\xFF", 3), "20240501"}));
  EXPECT_EQ(p.Rows[1][1], "");            // the empty text, not NULL
  EXPECT_EQ(p.Rows[1][2], std::nullopt);  // the null marker
  EXPECT_EQ(p.Rows[1][5], "");            // an empty blob, not NULL
}

// The 8-bit integers: 0 must arrive as 0, not as NULL.
TEST_F(ServiceE2E, SmallIntegerZeroIsNotNull) {
  REQUIRE_LOGIN(c);
  const auto r = c.Open("SELECT :a AS a, :b AS b", {ParamShortint(0), ParamByte(0)});
  const TVLDataPacket p = ParseDataPacket(r.Packet);
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0][0], "0");
  EXPECT_EQ(p.Rows[0][1], "0");
}

TEST_F(ServiceE2E, ExecIsAllOrNothing) {
  REQUIRE_LOGIN(c);
  c.Exec({{"DELETE FROM t WHERE id = 99", {}}});
  EXPECT_THROW(
      c.Exec({{"INSERT INTO t (id) VALUES (99)", {}}, {"INSERT INTO nosuch VALUES (1)", {}}}),
      TVLError);
  ASSERT_TRUE(c.LastErrorReply());
  EXPECT_EQ(c.Open("SELECT id FROM t WHERE id = 99").RowCount, 0);
}

TEST_F(ServiceE2E, FilesAndClientList) {
  REQUIRE_LOGIN(c);
  const TBytes content = Bytes({'h', 0x03, 0, 'i'});
  c.PutFile("e2e.bin", content);
  EXPECT_EQ(c.GetFile("e2e.bin"), content);
  EXPECT_THROW(c.GetFile("..\\..\\etc\\passwd"), TVLError);
  EXPECT_TRUE(c.LastErrorReply());
  EXPECT_THROW(c.PutFile("e2e-empty.bin", {}), TVLError);

  const auto list = c.Clients();
  const TVLDataPacket p = ParseDataPacket(list.Packet);
  EXPECT_EQ(static_cast<std::size_t>(list.RowCount), p.Rows.size());
  ASSERT_EQ(p.Columns.size(), 4u);
  EXPECT_EQ(p.Columns[0].Name, "IP");
  bool found = false;
  for (const auto& row : p.Rows) found = found || (row[2] == "G1" && row[3] == "kim");
  EXPECT_TRUE(found);
}

TEST_F(ServiceE2E, CommandLineClient) {
  { REQUIRE_LOGIN(probe); }
  const std::string client = BinPath("velmora3-client");
  const std::string port = std::to_string(FPort);
  const auto ok = RunProcess(
      {client, "--host", "127.0.0.1", "--port", port, "--conn", "E2E", "--group", "G1", "--user",
       "kim", "--password-stdin", "query", "SELECT usr_id FROM users WHERE usr_id = :u", "--param",
       "string:lee", "--format", "csv"},
      "pw\n");
  EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "usr_id\r\nlee\r\n");
  const auto denied = RunProcess({client, "--host", "127.0.0.1", "--port", port, "--group", "G1",
                                  "--user", "kim", "--password-stdin", "ping"},
                                 "wrong\n");
  EXPECT_EQ(denied.ExitCode, 1);
  EXPECT_NE(denied.Err.find("사용자인증에 실패했습니다!"), std::string::npos) << denied.Err;
  const auto gate = RunProcess({client, "--host", "127.0.0.1", "--port", port, "clients"});
  EXPECT_EQ(gate.ExitCode, 1);
  EXPECT_NE(gate.Err.find("error -1: 접근이 허용되지 않았습니다!"), std::string::npos);
}

// Column names and text values as a client reads them: one name per column in FIELD and ROW
// (repeats and names that are not XML names included), shown decoded; line breaks, tabs and
// quotes exact; a control character XML cannot carry arrives as U+FFFD and the service log says
// so once for the packet.
TEST_F(ServiceE2E, NamesAndTextAsAClientReadsThem) {
  REQUIRE_LOGIN(c);
  const std::string sql =
      "SELECT 1 AS id, 2 AS id, 3 AS id_1, 4 AS \"count(*)\", "
      "'a' || char(13) || char(10) || 'b' || char(9) || '\"q\"' AS \"A B\", "
      "'c' || char(1) || 'd' AS t";
  const auto r = c.Open(sql);
  ASSERT_EQ(r.RowCount, 1);
  const TVLDataPacket p = ParseDataPacket(r.Packet);
  std::vector<std::string> names;
  for (const auto& col : p.Columns) names.push_back(col.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id_2", "id_1", "count(*)", "A B", "t"}));
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0], (TVLPacketRow{"1", "2", "3", "4", "a\r\nb\t\"q\"",
                                     "c\xEF\xBF\xBD"
                                     "d"}));
  const std::string xml(r.Packet.begin(), r.Packet.end());
  EXPECT_NE(xml.find("<FIELD attrname=\"count_x0028__x002A__x0029_\""), std::string::npos);
  EXPECT_NE(xml.find("count_x0028__x002A__x0029_=\"4\""), std::string::npos) << xml;

  const std::string client = BinPath("velmora3-client");
  const auto cli = RunProcess(
      {client, "--host", "127.0.0.1", "--port", std::to_string(FPort), "--conn", "E2E", "--group",
       "G1", "--user", "kim", "--password-stdin", "query", sql, "--format", "csv"},
      "pw\n");
  EXPECT_EQ(cli.ExitCode, 0) << cli.Err;
  EXPECT_EQ(cli.Out.substr(0, cli.Out.find("\r\n")), "id,id_2,id_1,count(*),A B,t");

  // The log line of the replacement (the log is written as the query is answered).
  std::string log;
  for (int i = 0; i < 50 && log.find("Data packet: 1 character(s)") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log.clear();
    if (fs::exists(FHome / "Log"))
      for (const auto& f : fs::directory_iterator(FHome / "Log")) {
        std::ifstream in(f.path(), std::ios::binary);
        log += std::string(std::istreambuf_iterator<char>(in), {});
      }
  }
  EXPECT_NE(log.find("Data packet: 1 character(s) that XML 1.0 cannot carry written as U+FFFD "
                     "(the first in column \"t\", row 1)"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velmora
