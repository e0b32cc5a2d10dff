// Database servers that die in the middle of an X batch, through the real velmora3 process: the
// client gets its E reply (no reply is lost, nothing hangs), the batch is all or nothing after
// the server's restart, the session's next command reconnects or fails cleanly, and a new
// session works.
//
// These cases kill servers: they run only against servers of their own, started by
// scripts/fault-test.sh (VELMORA_FAULT_SERVERS=1, with VELMORA_DB_ROOT and the ports of those
// servers), never against the shared test servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"
#include "common/error.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Request;
using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;
namespace fs = std::filesystem;

enum class TServer { PostgreSQL, MariaDB, Firebird };

struct TFaultCase {
  std::string Name;  // also the connection ID
  TServer Server;
  TVLDBParam (*Param)();
  std::string Long;  // a statement that runs for seconds
};

std::ostream& operator<<(std::ostream& os, const TFaultCase& c) {
  return os << c.Name;
}

const char* kPgLong = "SELECT pg_sleep(30)";
const char* kMyLong = "SELECT SLEEP(30)";
const char* kFbLong =
    "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 100000000) DO i = i + 1; END";

const TFaultCase kFaults[] = {
    {"PostgreSQL", TServer::PostgreSQL, [] { return test::PgParam(); }, kPgLong},
    {"ADO_PostgreSQL", TServer::PostgreSQL, [] { return test::ADOParam(test::PgOdbc()); }, kPgLong},
    {"MySQL", TServer::MariaDB, [] { return test::MySQLParam(); }, kMyLong},
    {"ADO_MariaDB", TServer::MariaDB, [] { return test::ADOParam(test::MariaDBOdbc()); }, kMyLong},
    {"InterBase", TServer::Firebird, [] { return test::InterBaseParam(); }, kFbLong},
    {"IBX", TServer::Firebird, [] { return test::IBXParam(); }, kFbLong},
};

std::string Root() {
  return test::EnvOr("VELMORA_DB_ROOT", "");
}

int PidFromFile(const fs::path& AFile) {
  return std::atoi(test::ReadAll(AFile).c_str());
}

// The processes whose parent is APid.
std::vector<int> Children(int APid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::ReadAll(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == APid)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The Firebird server whose root folder is ours.
int FirebirdPid() {
  const std::string want = "FIREBIRD=" + Root() + "/firebird";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test::ReadAll(e.path() / "comm") != "firebird\n") continue;
    std::string env = test::ReadAll(e.path() / "environ");
    for (auto& c : env)
      if (c == '\0') c = '\n';
    if (("\n" + env).find("\n" + want + "\n") != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// Kills the server as a crash would (SIGKILL, its worker processes too).
void Kill(TServer AServer) {
  std::vector<int> pids;
  switch (AServer) {
    case TServer::PostgreSQL: {
      const int pm = PidFromFile(Root() + "/postgresql/postmaster.pid");
      pids = Children(pm);
      pids.push_back(pm);
      break;
    }
    case TServer::MariaDB:
      pids.push_back(PidFromFile(Root() + "/mariadb-run/mysqld.pid"));
      break;
    case TServer::Firebird:
      pids.push_back(FirebirdPid());
      break;
  }
  for (int pid : pids)
    if (pid > 0) ::kill(pid, SIGKILL);
}

int PortOf(TServer AServer) {
  return AServer == TServer::PostgreSQL ? test::PgPort()
         : AServer == TServer::MariaDB  ? test::MariaDBPort()
                                        : test::FirebirdPort();
}

void Restart(TServer AServer) {
  const char* script = AServer == TServer::PostgreSQL ? "start-postgresql.sh"
                       : AServer == TServer::MariaDB  ? "start-mariadb.sh"
                                                      : "start-firebird.sh";
  // Until the killed server's port is free and its processes are gone.
  for (int i = 0; i < 100 && test::Listening(PortOf(AServer)); ++i)
    std::this_thread::sleep_for(100ms);
  // A killed postmaster leaves its socket lock, naming a process that may linger as a zombie
  // where nothing reaps it; the new server would take it for a running one.
  if (AServer == TServer::PostgreSQL)
    fs::remove(Root() + "/postgresql-run/.s.PGSQL." + std::to_string(test::PgPort()) + ".lock");
  const std::string cmd = std::string(VELMORA_SOURCE_DIR) + "/scripts/db/" + script + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string Record(const std::string& ASQL) {
  std::string p;
  const auto n = static_cast<std::uint32_t>(ASQL.size());
  for (int i = 0; i < 4; ++i) p += static_cast<char>(n >> (8 * i));
  return p + ASQL + std::string(4, '\0');
}

class FaultTest : public ::testing::TestWithParam<TFaultCase> {
 protected:
  void SetUp() override {
    if (test::EnvOr("VELMORA_FAULT_SERVERS", "") != "1")
      GTEST_SKIP() << "kills database servers: run it with scripts/fault-test.sh";
    VELMORA_REQUIRE_SERVER(PortOf(GetParam().Server), GetParam().Name + " server");
    SetCodePage(kDefaultCodePage);
    FTable = test::TableName("fault_" + GetParam().Name);
    Exec(GetParam().Server == TServer::Firebird ? "RECREATE TABLE " + FTable + " (id INTEGER)"
                                                : "CREATE TABLE " + FTable + " (id INTEGER)");
    TVLDBParam p = GetParam().Param();
    p.ConnectionID = GetParam().Name;
    SaveConnList(FHome / "Velmora3.dat", {p});
    FPort = test::FreePort();
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort), "LoginCheck=0"});
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }
  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
    }
  }

  // A statement on a connection of the test's own.
  void Exec(const std::string& ASQL) {
    auto db = CreateVLDatabase(GetParam().Param());
    db->Connect();
    test::ExecDDL(*db, ASQL);
  }
  std::vector<int> Ids() {
    auto db = CreateVLDatabase(GetParam().Param());
    db->Connect();
    db->SetSQLText("SELECT id FROM " + FTable + " ORDER BY id");
    TBytes packet;
    std::string error;
    std::int32_t no = 0;
    const std::int32_t n = db->Fetch(packet, error, no);
    EXPECT_GE(n, 0) << error;
    std::vector<int> ids;
    const std::string xml(packet.begin(), packet.end());
    for (auto p = xml.find("<ROW "); p != std::string::npos; p = xml.find("<ROW ", p + 1)) {
      const auto q = xml.find('"', p);
      ids.push_back(std::atoi(xml.c_str() + q + 1));
    }
    return ids;
  }
  std::string Insert(int AId) {
    return Record("INSERT INTO " + FTable + " (id) VALUES (" + std::to_string(AId) + ")");
  }

  TTempDir FHome;
  int FPort = 0;
  std::string FTable;
  std::unique_ptr<TServiceProcess> FSvc;
};

TEST_P(FaultTest, ServerKilledInTheMiddleOfABatch) {
  TWireClient a(FPort);
  ASSERT_TRUE(a.Greeting());
  const auto s = a.Call('S', GetParam().Name + "\x03");
  ASSERT_TRUE(s && s->Code == 'S') << (s ? s->Text : "no reply");

  // Two inserts, a statement that runs for seconds, one more insert: the server dies during the
  // third statement.
  ASSERT_TRUE(a.Send(Request('X', Insert(1) + Insert(2) + Record(GetParam().Long) + Insert(3))));
  std::this_thread::sleep_for(1500ms);
  Kill(GetParam().Server);
  const auto r = a.ReadReply(60000);
  ASSERT_TRUE(r) << "the batch's reply was lost";
  EXPECT_EQ(r->Code, 'E');
  std::cout << "[ batch    ] E " << r->Value << ": " << r->Text << "\n";

  Restart(GetParam().Server);
  EXPECT_EQ(Ids(), std::vector<int>{}) << "the batch was not all or nothing";

  // The session's next command: reconnected, or refused with E on an open connection.
  const auto next = a.Call('X', Insert(10));
  ASSERT_TRUE(next) << "no reply to the next command";
  EXPECT_TRUE(next->Code == 'X' || next->Code == 'E');
  std::cout << "[ next     ] " << next->Code << ": " << next->Text << "\n";
  const auto d = a.Call('D');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code, 'D');
  // A new session works.
  TWireClient b(FPort);
  ASSERT_TRUE(b.Greeting());
  ASSERT_EQ(b.Call('S', GetParam().Name + "\x03")->Code, 'S');
  const auto x = b.Call('X', Insert(11));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Code, 'X') << x->Text;
  std::vector<int> want{11};
  if (next->Code == 'X') want.insert(want.begin(), 10);
  EXPECT_EQ(Ids(), want);
}

INSTANTIATE_TEST_SUITE_P(Backends, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace velmora
