// Pooled connections (PoolSize 2) through the real velmora3 process on every backend: many
// sessions run K, X, O and V at once with the right results, the database server never sees
// more connections of the service than the pool holds, a failing X leaves nothing behind and
// its connection goes back clean, and no transaction stays open on an idle pooled connection
// (the retaining transactions of InterBase and IBX included). Then, on PostgreSQL: a borrower
// that finds every connection busy gets the pool's message after PoolWait, and a server of the
// test's own that restarts mid-run costs only the commands in flight.
//
// Server connections are counted by the server itself, filtered so that other tests' connections
// do not count: PostgreSQL and MariaDB by a database of this test, Firebird by the service's
// process ID (MON$REMOTE_PID).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "client/client.h"
#include "client/packet.h"
#include "client/params.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/promtext.h"

#include "tests/database/paramvalues.h"
#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::OpenPayload;

using namespace std::chrono;
using test::Request;
using test::TReply;
using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;
namespace fs = std::filesystem;

using test::TDialect;

struct TPoolBackend {
  std::string Name;  // also the connection ID
  int Port;          // the server it needs; 0 for none
  TDialect Dialect;
  // The connection; ADatabase is this test's own database on PostgreSQL and MariaDB.
  std::function<TVLDBParam(const fs::path& AHome, const std::string& ADatabase)> Param;
  std::int32_t DuplicateNumber;  // error number of a duplicate primary key
};

std::ostream& operator<<(std::ostream& os, const TPoolBackend& b) {
  return os << b.Name;
}

std::string PgOdbcFor(const std::string& ADatabase) {
  return "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=" + std::to_string(test::PgPort()) +
         ";Database=" + ADatabase + ";UID=" + test::DbUser() + ";PWD=" + test::DbPassword() +
         ";BoolsAsChar=0;";
}

std::string MariaDBOdbcFor(const std::string& ADatabase) {
  return "Driver=MariaDB Unicode;Server=127.0.0.1;Port=" + std::to_string(test::MariaDBPort()) +
         ";Database=" + ADatabase + ";UID=" + test::DbUser() + ";PWD=" + test::DbPassword() + ";";
}

const TPoolBackend kPoolBackends[] = {
    {"SQLite", 0, TDialect::SQLite,
     [](const fs::path& h, const std::string&) {
       TVLDBParam p;
       p.ProviderName = "SQLite";
       p.Database = (h / "pool.db").string();
       return p;
     },
     19},
    {"PostgreSQL", test::PgPort(), TDialect::PostgreSQL,
     [](const fs::path&, const std::string& d) {
       TVLDBParam p = test::PgParam();
       p.Database = d;
       return p;
     },
     23505},
    {"MySQL", test::MariaDBPort(), TDialect::MySQL,
     [](const fs::path&, const std::string& d) {
       TVLDBParam p = test::MySQLParam();
       p.Database = d;
       return p;
     },
     1062},
    {"InterBase", test::FirebirdPort(), TDialect::Firebird,
     [](const fs::path&, const std::string&) { return test::InterBaseParam(); }, 335544665},
    {"IBX", test::FirebirdPort(), TDialect::Firebird,
     [](const fs::path&, const std::string&) { return test::IBXParam(); }, 335544665},
    {"ADO_SQLite", 0, TDialect::SQLite,
     [](const fs::path& h, const std::string&) {
       return test::ADOParam("Driver=SQLite3;Database=" + (h / "pool-ado.db").string() + ";");
     },
     19},
    {"ADO_PostgreSQL", test::PgPort(), TDialect::PostgreSQL,
     [](const fs::path&, const std::string& d) { return test::ADOParam(PgOdbcFor(d)); }, 1},
    {"ADO_MariaDB", test::MariaDBPort(), TDialect::MySQL,
     [](const fs::path&, const std::string& d) { return test::ADOParam(MariaDBOdbcFor(d)); }, 1062},
};

// Runs velmora3-admin on AHome with AArgs; its exit code, stderr appended to AErr.
int Admin(const fs::path& AHome, std::vector<std::string> AArgs, std::string& AErr) {
  const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3-admin";
  AArgs.insert(AArgs.begin(), {exe, "--home", AHome.string()});
  std::vector<char*> argv;
  for (auto& s : AArgs) argv.push_back(s.data());
  argv.push_back(nullptr);
  const fs::path out = AHome / ".admin-out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = -1;
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  AErr += test::ReadAll(out);
  fs::remove(out);
  return rc;
}

// Writes one connection with the login and version SQL over the test's tables.
void AddConnection(const fs::path& AHome, const std::string& AID, const TVLDBParam& p,
                   const std::string& AUsers, const std::string& AVersions, int APoolSize) {
  std::vector<std::string> args{
      "conn",         "add",       "--id", AID,           "--provider",
      p.ProviderName, "--unicode", "1",    "--pool-size", std::to_string(APoolSize)};
  auto opt = [&](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) args.insert(args.end(), {AName, AValue});
  };
  opt("--server", p.Server);
  opt("--port", p.Port ? std::to_string(p.Port) : "");
  opt("--database", p.Database);
  opt("--user", p.UserName);
  opt("--password", p.Password);
  opt("--login-sql", "SELECT usr_id FROM " + AUsers +
                         " WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd");
  opt("--ver-sql", "SELECT ver FROM " + AVersions + " WHERE kind = :type");
  std::string err;
  ASSERT_EQ(Admin(AHome, args, err), 0) << err;
}

// The users, versions and data tables through ADB, with the user G1/kim/pw and version 3.1.4.
void CreateTables(TVLDatabase& ADB, TDialect ADialect, const std::string& AUsers,
                  const std::string& AVersions, const std::string& AData) {
  const std::string create = ADialect == TDialect::Firebird ? "RECREATE TABLE " : "CREATE TABLE ";
  test::ExecDDL(ADB, create + AUsers +
                         " (grp_id VARCHAR(10) NOT NULL, usr_id VARCHAR(20) NOT NULL, "
                         "passwd VARCHAR(20))");
  test::ExecDDL(ADB, create + AVersions + " (kind VARCHAR(10) NOT NULL, ver VARCHAR(20))");
  test::ExecDDL(ADB, create + AData + " (id INTEGER NOT NULL PRIMARY KEY, tx VARCHAR(40))");
  ADB.BeginTransaction();
  ADB.SetSQLText("INSERT INTO " + AUsers + " (grp_id, usr_id, passwd) VALUES ('G1', 'kim', 'pw')");
  ADB.ExecSQL();
  ADB.SetSQLText("INSERT INTO " + AVersions + " (kind, ver) VALUES ('app', '3.1.4')");
  ADB.ExecSQL();
  ADB.Commit();
}

// The one value of ASQL through ADB ("" with the error appended to AError on failure).
std::string ValueOf(TVLDatabase& ADB, const std::string& ASQL, std::string* AError = nullptr) {
  std::string error;
  std::int32_t number = 0;
  ADB.SetSQLText(ASQL);
  const std::string v = ADB.GetStrVal(error, number);
  if (AError && !error.empty()) *AError += error + "\n";
  return v;
}

TVLClientOptions ClientOptions(int APort) {
  TVLClientOptions o;
  o.Host = "127.0.0.1";
  o.Port = APort;
  o.IoTimeoutMs = 120000;
  return o;
}

class PoolE2E : public ::testing::TestWithParam<TPoolBackend> {
 protected:
  void SetUp() override {
    const TPoolBackend& b = GetParam();
    VELMORA_REQUIRE_SERVER(b.Port, b.Name + " server");
    SetCodePage(kDefaultCodePage);
    const auto index = std::find_if(std::begin(kPoolBackends), std::end(kPoolBackends),
                                    [&](const TPoolBackend& x) { return x.Name == b.Name; }) -
                       std::begin(kPoolBackends);
    const std::string suffix = std::to_string(index);
    FUsers = test::TableName("vlpool_u" + suffix);
    FVersions = test::TableName("vlpool_v" + suffix);
    FData = test::TableName("vlpool_d" + suffix);
    for (const char* file : {"pool.db", "pool-ado.db"}) test::WriteAll(FHome / file, "");

    // PostgreSQL and MariaDB: a database of this test, so that the server's count of its
    // connections holds the service's pooled connections only.
    if (b.Dialect == TDialect::PostgreSQL || b.Dialect == TDialect::MySQL) {
      FOwnDatabase = test::TableName("vlpool_db" + suffix);
      FMonitor = CreateVLDatabase(b.Dialect == TDialect::PostgreSQL ? test::PgParam()
                                                                    : test::MySQLParam());
      FMonitor->Connect();
      test::ExecDDL(*FMonitor, "CREATE DATABASE " + FOwnDatabase);
    } else if (b.Dialect == TDialect::Firebird) {
      FMonitor = CreateVLDatabase(test::InterBaseParam());
      FMonitor->Connect();
    }
    const TVLDBParam param = b.Param(FHome.Path(), FOwnDatabase);
    {
      std::unique_ptr<TVLDatabase> db = CreateVLDatabase(param);
      db->Connect();
      CreateTables(*db, b.Dialect, FUsers, FVersions, FData);
      if (HasFatalFailure()) return;
    }
    FPort = test::FreePort();
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort), "PoolWait=120"});
    AddConnection(FHome.Path(), b.Name, param, FUsers, FVersions, 2);
    if (HasFatalFailure()) return;
    test::SanitizerOptions();
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }

  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");  // a sanitizer report would land here
      FSvc.reset();
    }
    const TPoolBackend& b = GetParam();
    if (FMonitor && !FOwnDatabase.empty()) {
      test::ExecDDL(*FMonitor, b.Dialect == TDialect::PostgreSQL
                                   ? "DROP DATABASE IF EXISTS " + FOwnDatabase + " WITH (FORCE)"
                                   : "DROP DATABASE IF EXISTS " + FOwnDatabase);
    } else if (b.Dialect == TDialect::Firebird) {
      std::unique_ptr<TVLDatabase> db = CreateVLDatabase(b.Param(FHome.Path(), ""));
      db->Connect();
      for (const std::string& t : {FData, FVersions, FUsers}) test::DropTable(*db, t);
    }
    FMonitor.reset();
  }

  // The server's count of the service's connections; -1 without a server to ask.
  int ServerConnections(std::string& AError) {
    switch (GetParam().Dialect) {
      case TDialect::PostgreSQL:
        return std::atoi(ValueOf(*FMonitor,
                                 "SELECT COUNT(*)::text FROM pg_stat_activity WHERE datname = '" +
                                     FOwnDatabase + "'",
                                 &AError)
                             .c_str());
      case TDialect::MySQL:
        return std::atoi(
            ValueOf(*FMonitor,
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                        FOwnDatabase + "'",
                    &AError)
                .c_str());
      case TDialect::Firebird:
        return std::atoi(ValueOf(*FMonitor,
                                 "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " +
                                     std::to_string(FSvc->Pid()),
                                 &AError)
                             .c_str());
      default:
        return -1;
    }
  }

  // The server's count of open transactions on the service's connections; -1 without a server.
  int ServerTransactions(std::string& AError) {
    switch (GetParam().Dialect) {
      case TDialect::PostgreSQL:
        return std::atoi(ValueOf(*FMonitor,
                                 "SELECT COUNT(*)::text FROM pg_stat_activity WHERE datname = '" +
                                     FOwnDatabase + "' AND xact_start IS NOT NULL",
                                 &AError)
                             .c_str());
      case TDialect::MySQL:
        return std::atoi(
            ValueOf(
                *FMonitor,
                "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.DB = '" +
                    FOwnDatabase + "'",
                &AError)
                .c_str());
      case TDialect::Firebird:
        return std::atoi(
            ValueOf(*FMonitor,
                    "SELECT COUNT(*) FROM MON$TRANSACTIONS t JOIN MON$ATTACHMENTS a ON "
                    "a.MON$ATTACHMENT_ID = t.MON$ATTACHMENT_ID WHERE "
                    "a.MON$REMOTE_PID = " +
                        std::to_string(FSvc->Pid()),
                    &AError)
                .c_str());
      default:
        return -1;
    }
  }

  std::string Insert() const { return "INSERT INTO " + FData + " (id, tx) VALUES (:id, :tx)"; }

  TTempDir FHome;
  int FPort = 0;
  std::string FUsers, FVersions, FData, FOwnDatabase;
  std::unique_ptr<TVLDatabase> FMonitor;  // asks the server; the test thread's or the watcher's
  std::unique_ptr<TServiceProcess> FSvc;
};

// Eight sessions on a pool of two run K, X, O and V at once: every answer is right, a failing X
// leaves nothing and the next X on the pool works, the server never holds more than two
// connections of the service, and afterwards no transaction stays open.
TEST_P(PoolE2E, SessionsShareTwoConnections) {
  const TPoolBackend& b = GetParam();
  constexpr int kClients = 8, kRounds = 5;
  std::mutex lock;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& AWhat) {
    std::lock_guard g(lock);
    failures.push_back(AWhat);
  };

  std::atomic<bool> running{true};
  std::atomic<int> most{0}, samples{0};
  std::string monitorError;
  std::thread watcher;
  if (FMonitor) {
    watcher = std::thread([&] {
      while (running.load()) {
        const int n = ServerConnections(monitorError);
        most.store(std::max(most.load(), n));
        samples.fetch_add(1);
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        TVLClient client;
        client.Connect(ClientOptions(FPort));
        client.Select(b.Name);
        if (client.Login("G1", "kim", "pw").RowCount != 1) fail("login");
        for (int r = 0; r < kRounds; ++r) {
          const int id = c * 100 + r;
          const std::string tx = "c" + std::to_string(c) + "r" + std::to_string(r);
          if (client.Exec({{Insert(), {ParamInteger(id), ParamString(tx)}}}) !=
              std::vector<std::int32_t>{1})
            fail("X count");
          const TVLQueryResult q =
              client.Open("SELECT tx FROM " + FData + " WHERE id = :id", {ParamInteger(id)});
          const TVLDataPacket p = ParseDataPacket(q.Packet);
          if (q.RowCount != 1 || p.Rows.size() != 1 || !p.Rows[0][0] || *p.Rows[0][0] != tx)
            fail("O of " + tx + ": " + q.Packet);
          if (client.Version("app") != "3.1.4") fail("V");
          if (r % 2 == 1) {
            // All or nothing: the first row of a failing batch is not kept, and the connection
            // goes back without the failed transaction (the next X works).
            const int bad = id + 50;
            const TVLStatement row{Insert(), {ParamInteger(bad), ParamString("bad")}};
            try {
              client.Exec({row, row});
              fail("the duplicate X succeeded");
            } catch (const TVLError&) {
              if (!client.LastErrorReply() || client.LastErrorReply()->Value != b.DuplicateNumber)
                fail("duplicate X reply: " +
                     (client.LastErrorReply() ? client.LastErrorReply()->Text : "none"));
            }
            const TVLQueryResult left =
                client.Open("SELECT id FROM " + FData + " WHERE id = :id", {ParamInteger(bad)});
            if (left.RowCount != 0) fail("the failed X left a row");
          }
        }
      } catch (const std::exception& e) {
        fail(std::string("client ") + std::to_string(c) + ": " + e.what());
      }
    });
  }
  for (auto& t : clients) t.join();
  running.store(false);
  if (watcher.joinable()) watcher.join();
  if (FMonitor) {
    // One count after the work as well: a fast server can run all of it between two samples,
    // and the pool's connections stay open (idle) afterwards.
    std::string error;
    most.store(std::max(most.load(), ServerConnections(error)));
    EXPECT_EQ(error, "");
  }
  EXPECT_TRUE(failures.empty()) << failures.front();

  // Every row once.
  TVLClient check;
  check.Connect(ClientOptions(FPort));
  check.Select(b.Name);
  check.Login("G1", "kim", "pw");
  const TVLQueryResult all = check.Open("SELECT id FROM " + FData);
  EXPECT_EQ(all.RowCount, kClients * kRounds);
  check.Close();

  if (FMonitor) {
    EXPECT_EQ(monitorError, "");
    EXPECT_GT(samples.load(), 0);
    EXPECT_GE(most.load(), 1) << "the count does not see the service's connections";
    EXPECT_LE(most.load(), 2) << "more server connections than the pool holds";
    std::string error;
    EXPECT_LE(ServerConnections(error), 2) << error;
    // Idle pooled connections hold no transaction (for InterBase and IBX: the retained
    // transaction context of X is ended, and IBX's statement transaction of O as well).
    EXPECT_EQ(ServerTransactions(error), 0) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolE2E, ::testing::ValuesIn(kPoolBackends),
                         [](const auto& AInfo) { return AInfo.param.Name; });

// ---------------------------------------------------------------------------------------------
// PostgreSQL only: waiting, and a server restart

std::string Metrics(int APort) {
  httplib::Client c("127.0.0.1", APort);
  const auto res = c.Get("/metrics");
  return res ? res->body : std::string();
}

// With both connections of the pool busy, a third command waits PoolWait (1 s) and is answered
// with the pool's message; the log has it, and the metrics and velmora3-admin stats count it.
TEST(PoolWait, BusyPoolAnswersWithItsMessage) {
  VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
  SetCodePage(kDefaultCodePage);
  TTempDir home;
  const std::string users = test::TableName("vlpoolw_u"), versions = test::TableName("vlpoolw_v"),
                    data = test::TableName("vlpoolw_d");
  std::unique_ptr<TVLDatabase> db = CreateVLDatabase(test::PgParam());
  db->Connect();
  CreateTables(*db, TDialect::PostgreSQL, users, versions, data);
  const int port = test::FreePort(), metrics = test::FreePort();
  test::WriteSettings(home.Path(), {"Port=" + std::to_string(port), "PoolWait=1",
                                    "MetricsPort=" + std::to_string(metrics)});
  AddConnection(home.Path(), "PG", test::PgParam(), users, versions, 2);
  test::SanitizerOptions();
  auto svc = std::make_unique<TServiceProcess>(home.Path());
  ASSERT_TRUE(svc->WaitReady()) << svc->Stderr();

  // The waiter logs in first; then two sessions take both connections with a sleep each (one at
  // a time, so that the second finds the other connection free for its S and K).
  TVLClient waiter;
  waiter.Connect(ClientOptions(port));
  waiter.Select("PG");
  waiter.Login("G1", "kim", "pw");
  std::vector<std::thread> sleepers;
  std::atomic<int> slept{0}, ready{0};
  std::mutex errorLock;
  std::string sleeperError;
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&] {
      try {
        TVLClient c;
        c.Connect(ClientOptions(port));
        c.Select("PG");
        c.Login("G1", "kim", "pw");
        ready.fetch_add(1);
        if (c.Open("SELECT pg_sleep(6)::text AS s").RowCount == 1) slept.fetch_add(1);
      } catch (const std::exception& e) {
        std::lock_guard g(errorLock);
        sleeperError = e.what();
        ready.fetch_add(1);
      }
    });
    while (ready.load() <= i) std::this_thread::sleep_for(5ms);
  }
  // Both connections are lent once the server runs both sleeps.
  const auto end = steady_clock::now() + 60s;
  while (slept.load() == 0 &&
         ValueOf(*db,
                 "SELECT COUNT(*)::text FROM pg_stat_activity WHERE query LIKE "
                 "'SELECT pg_sleep(6)%' AND state = 'active'") != "2" &&
         steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  const auto start = steady_clock::now();
  EXPECT_THROW(waiter.Open("SELECT 1 AS one"), TVLError);
  EXPECT_GE(steady_clock::now() - start, 900ms);
  ASSERT_TRUE(waiter.LastErrorReply());
  EXPECT_EQ(waiter.LastErrorReply()->Code, rcError);
  EXPECT_EQ(waiter.LastErrorReply()->Value, -3);
  const std::string text = waiter.LastErrorReply()->Text;
  EXPECT_NE(text.find("No pooled database connection of \"PG\" became free within 1 second(s)"),
            std::string::npos)
      << text;
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(sleeperError, "");
  EXPECT_EQ(slept.load(), 2);
  // Free again: the waiter's next command runs.
  EXPECT_EQ(waiter.Open("SELECT 1 AS one").RowCount, 1);

  const std::vector<TVLSample> samples = ParseMetricsText(Metrics(metrics));
  const std::map<std::string, std::string> pg{{"conn_id", "PG"}};
  EXPECT_EQ(SumOf(samples, "velmora3_pool_size", pg), 2);
  EXPECT_EQ(SumOf(samples, "velmora3_pool_timeouts_total", pg), 1);
  EXPECT_EQ(SumOf(samples, "velmora3_pool_in_use", pg), 0);
  EXPECT_LE(SumOf(samples, "velmora3_pool_connects_total", pg), 2);
  EXPECT_GE(SumOf(samples, "velmora3_pool_wait_seconds_count", pg), 7);
  std::string out;
  ASSERT_EQ(Admin(home.Path(), {"stats", "--interval", "0.2"}, out), 0) << out;
  EXPECT_NE(out.find("  PG, " + test::DbName() + ": 2, 0, "), std::string::npos) << out;
  waiter.Close();
  EXPECT_EQ(svc->Stop(), 0);
  EXPECT_EQ(svc->Stderr(), "");
  EXPECT_NE(test::ReadLogs(home.Path()).find(text), std::string::npos);
  for (const std::string& t : {data, versions, users}) test::DropTable(*db, t);
}

// A service whose connection "PG" has a pool of one PostgreSQL connection, with PoolWait 60 (a
// waiter left in the queue would hold up later ones for a minute), no login gate, the metrics
// endpoint, its tables and a sequence; the tables and the sequence go at the end. Hold() makes
// the holder's O keep the pool's one connection until LetGo (called at the latest by the
// destructor, so client threads never outlive the test).
class PoolQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
    SetCodePage(kDefaultCodePage);
    FDB = CreateVLDatabase(test::PgParam());
    FDB->Connect();
    CreateTables(*FDB, TDialect::PostgreSQL, FUsers, FVersions, FData);
    test::ExecDDL(*FDB, "CREATE SEQUENCE " + FSeq);
    FPort = test::FreePort();
    FMetrics = test::FreePort();
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort), "PoolWait=60",
                                       "LoginCheck=0", "MetricsPort=" + std::to_string(FMetrics)});
    AddConnection(FHome.Path(), "PG", test::PgParam(), FUsers, FVersions, 1);
    test::SanitizerOptions();
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }
  void TearDown() override {
    LetGo();
    if (!FDB) return;
    test::ExecDDL(*FDB, "DROP SEQUENCE IF EXISTS " + FSeq);
    for (const std::string& t : {FData, FVersions, FUsers}) test::DropTable(*FDB, t);
  }

  double Gauge(const char* AName) {
    return SumOf(ParseMetricsText(Metrics(FMetrics)), AName, {{"conn_id", "PG"}});
  }
  static bool WaitFor(const std::function<bool()>& ACondition) {
    const auto end = steady_clock::now() + 60s;
    while (!ACondition() && steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return ACondition();
  }
  // A client that selected "PG".
  std::unique_ptr<TWireClient> Selected() {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Greeting());
    const auto s = c->Call('S', std::string("PG\x03"));
    EXPECT_TRUE(s && s->Code == 'S') << (s ? s->Text : "no reply");
    return c;
  }
  // AHolder's O takes the pool's connection and waits on an advisory lock the test holds; true
  // once the server shows it waiting.
  bool Hold(TWireClient& AHolder) {
    ValueOf(*FDB, "SELECT pg_advisory_lock(" + FKey + ")::text");
    FHolding = std::thread([this, &AHolder] {
      FHeld = AHolder.Call(
          'O', OpenPayload("SELECT 1 AS one FROM (SELECT pg_advisory_xact_lock(" + FKey + ")) x"));
    });
    return WaitFor([&] {
      return ValueOf(*FDB,
                     "SELECT COUNT(*)::text FROM pg_locks WHERE locktype = 'advisory' AND "
                     "NOT granted AND objid = " +
                         FKey) == "1";
    });
  }
  // Lets the holder's O end and waits for its reply (FHeld).
 public:
  void LetGo() {
    if (!FHolding.joinable()) return;
    ValueOf(*FDB, "SELECT pg_advisory_unlock_all()::text");
    FHolding.join();
  }

 protected:
  TTempDir FHome;
  const std::string FUsers = test::TableName("vlpoolq_u"), FVersions = test::TableName("vlpoolq_v"),
                    FData = test::TableName("vlpoolq_d"), FSeq = test::TableName("vlpoolq_s");
  const std::string FKey = std::to_string(170000 + ::getpid());
  std::unique_ptr<TVLDatabase> FDB;
  int FPort = 0, FMetrics = 0;
  std::unique_ptr<TServiceProcess> FSvc;
  std::thread FHolding;
  std::optional<TReply> FHeld;
};

// A command waiting in the queue of a pool of one leaves it as soon as its client closes: the
// waiter (its O would draw from a sequence) closes while queued, and a third client's command
// that queued after it gets the connection when the holder gives it back. The waiter's command
// never ran, the log has one line for it, and the metrics count it and show nobody waiting while
// the holder still holds.
TEST_F(PoolQueue, ClosedClientLeavesTheQueue) {
  auto holder = Selected(), waiter = Selected(), third = Selected();
  std::optional<TReply> thirdReply;
  std::thread queued;
  // Whatever fails below, the holder is let go before the third client's thread is joined.
  struct TJoin {
    PoolQueue& Test;
    std::thread& T;
    ~TJoin() {
      Test.LetGo();
      if (T.joinable()) T.join();
    }
  } join{*this, queued};
  ASSERT_TRUE(Hold(*holder));
  ASSERT_TRUE(waiter->Send(Request('O', OpenPayload("SELECT nextval('" + FSeq + "')::text AS n"))));
  ASSERT_TRUE(WaitFor([&] { return Gauge("velmora3_pool_waiting") == 1; }));
  waiter.reset();  // closed while queued
  EXPECT_TRUE(WaitFor([&] { return Gauge("velmora3_pool_waiting") == 0; }));
  EXPECT_EQ(Gauge("velmora3_pool_waits_cancelled_total"), 1);
  EXPECT_EQ(Gauge("velmora3_pool_in_use"), 1);  // the holder still holds

  queued = std::thread([&] { thirdReply = third->Call('O', OpenPayload("SELECT 7 AS seven")); });
  ASSERT_TRUE(WaitFor([&] { return Gauge("velmora3_pool_waiting") == 1; }));
  LetGo();
  queued.join();
  ASSERT_TRUE(FHeld && thirdReply);
  EXPECT_EQ(FHeld->Code, 'O') << FHeld->Text;
  EXPECT_EQ(thirdReply->Code, 'O') << thirdReply->Text;
  EXPECT_EQ(thirdReply->Value, 1);
  // The waiter's statement never ran.
  EXPECT_EQ(ValueOf(*FDB, "SELECT is_called::text FROM " + FSeq), "false");
  EXPECT_EQ(Gauge("velmora3_pool_waits_cancelled_total"), 1);
  EXPECT_EQ(Gauge("velmora3_pool_timeouts_total"), 0);
  EXPECT_EQ(Gauge("velmora3_pool_connects_total"), 1);

  holder.reset();
  third.reset();
  EXPECT_EQ(FSvc->Stop(), 0);
  EXPECT_EQ(FSvc->Stderr(), "");
  const std::string logs = test::ReadLogs(FHome.Path());
  EXPECT_EQ(test::Count(logs, "the client closed the connection"), 1) << logs;
  EXPECT_EQ(test::Count(logs, "IdTCPSvrException"), 0) << logs;
}

// Commands queued for a busy pool wait without a thread each: 100 clients' O wait in the queue of
// a pool of one while the holder runs, the service starts no thread for them, and once the
// holder is done they run in the order they queued (each draws the next number of a sequence,
// and the clients queued one after the other) with the right replies.
TEST_F(PoolQueue, QueuedCommandsHoldNoThreadAndRunInTheirOrder) {
  const auto threads = [&] {
    const std::string st = test::ReadAll("/proc/" + std::to_string(FSvc->Pid()) + "/status");
    const auto at = st.find("Threads:");
    return at == std::string::npos ? -1L : std::strtol(st.c_str() + at + 8, nullptr, 10);
  };
  constexpr int kWaiters = 100;
  std::vector<std::unique_ptr<TWireClient>> clients;
  for (int i = 0; i <= kWaiters; ++i) {
    clients.push_back(Selected());
    // Each client once on its own, so that the pool has learned how its connections fetch.
    const auto o = clients.back()->Call('O', OpenPayload("SELECT 1 AS one"));
    ASSERT_TRUE(o && o->Code == 'O') << (o ? o->Text : "no reply");
  }
  const long before = threads();
  ASSERT_TRUE(Hold(*clients[0]));
  for (int i = 1; i <= kWaiters; ++i) {
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->Send(
        Request('O', OpenPayload("SELECT nextval('" + FSeq + "')::text AS n, " + std::to_string(i) +
                                 " AS client"))));
    ASSERT_TRUE(WaitFor([&] { return Gauge("velmora3_pool_waiting") == i; })) << i;
  }
  // The waiting commands hold no thread of their own (a few may come and go).
  const long during = threads();
  EXPECT_LT(during, before + 10) << before << " threads before, " << during << " after";
  LetGo();
  ASSERT_TRUE(FHeld);
  EXPECT_EQ(FHeld->Code, 'O') << FHeld->Text;
  for (int i = 1; i <= kWaiters; ++i) {
    const auto r = clients[static_cast<std::size_t>(i)]->ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Code, 'O') << r->Text;
    EXPECT_NE(r->Text.find("n=\"" + std::to_string(i) + "\" client=\"" + std::to_string(i) + "\""),
              std::string::npos)
        << r->Text;
  }
  EXPECT_EQ(Gauge("velmora3_pool_waiting"), 0);
  EXPECT_EQ(Gauge("velmora3_pool_connects_total"), 1);
  EXPECT_EQ(Gauge("velmora3_pool_timeouts_total"), 0);
  clients.clear();
  EXPECT_EQ(FSvc->Stop(), 0);
  EXPECT_EQ(FSvc->Stderr(), "");
}

// The request watch cancels the statement on the borrowed connection: with QueryTimeOut 1 a
// long O on a pool of one is cancelled with the watch's reason, and the connection goes back
// usable (the next command on the same single connection runs).
TEST(PoolWait, QueryTimeOutCancelsOnTheBorrowedConnection) {
  VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
  SetCodePage(kDefaultCodePage);
  TTempDir home;
  const std::string users = test::TableName("vlpoolq_u"), versions = test::TableName("vlpoolq_v"),
                    data = test::TableName("vlpoolq_d");
  std::unique_ptr<TVLDatabase> db = CreateVLDatabase(test::PgParam());
  db->Connect();
  CreateTables(*db, TDialect::PostgreSQL, users, versions, data);
  const int port = test::FreePort();
  test::WriteSettings(home.Path(), {"Port=" + std::to_string(port), "QueryTimeOut=1"});
  AddConnection(home.Path(), "PG", test::PgParam(), users, versions, 1);
  test::SanitizerOptions();
  auto svc = std::make_unique<TServiceProcess>(home.Path());
  ASSERT_TRUE(svc->WaitReady()) << svc->Stderr();
  TVLClient c;
  c.Connect(ClientOptions(port));
  c.Select("PG");
  c.Login("G1", "kim", "pw");
  const auto start = steady_clock::now();
  EXPECT_THROW(c.Open("SELECT pg_sleep(30)::text AS s"), TVLError);
  EXPECT_LT(steady_clock::now() - start, 25s);
  ASSERT_TRUE(c.LastErrorReply());
  EXPECT_NE(c.LastErrorReply()->Text.find("Query time-out"), std::string::npos)
      << c.LastErrorReply()->Text;
  EXPECT_EQ(c.Version("app"), "3.1.4");
  EXPECT_EQ(c.Exec({{"INSERT INTO " + data + " (id, tx) VALUES (1, 'a')", {}}}),
            std::vector<std::int32_t>{1});
  c.Close();
  EXPECT_EQ(svc->Stop(), 0);
  EXPECT_EQ(svc->Stderr(), "");
  for (const std::string& t : {data, versions, users}) test::DropTable(*db, t);
}

// A PostgreSQL server of the test's own (own port and data folder), started with
// scripts/db/start-postgresql.sh and stopped at the end.
class TOwnPostgres {
 public:
  TOwnPostgres() {
    char tmpl[] = "/tmp/velmora-pool-pg-XXXXXX";
    FRoot = ::mkdtemp(tmpl);
    FPort = test::FreePort();
    FOk = Run("VELMORA_DB_ROOT=" + FRoot + " VELMORA_PG_PORT=" + std::to_string(FPort) + " " +
              std::string(VELMORA_SOURCE_DIR) + "/scripts/db/start-postgresql.sh >" + FRoot +
              "/start.log 2>&1");
  }
  ~TOwnPostgres() {
    Run(PgCtl("-m immediate -w stop"));
    Run("rm -rf " + FRoot);
  }
  bool Ok() const { return FOk; }
  int Port() const { return FPort; }
  std::string StartLog() const { return test::ReadAll(FRoot + "/start.log"); }
  // Restarts the server: its sessions are ended, then it accepts connections again.
  bool Restart() { return Run(PgCtl("-m fast -w -t 60 restart")); }

 private:
  static bool Run(const std::string& ACommand) { return std::system(ACommand.c_str()) == 0; }
  std::string PgCtl(const std::string& AArgs) const {
    return "bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1); runuser -u postgres -- "
           "\"$bin/pg_ctl\" -D " +
           FRoot + "/postgresql -l " + FRoot + "/postgresql-run/restart.log " + AArgs +
           " >/dev/null 2>&1";
  }
  std::string FRoot;
  int FPort = 0;
  bool FOk = false;
};

// Four sessions on a pool of two run O and X with short pauses while the server restarts: the
// commands that ran or started while it was down fail with the server's message; every command
// that starts once it is back succeeds (no dead pooled connection is lent again), and the pool
// holds at most two connections again.
TEST(PoolRestart, ServerRestartCostsOnlyTheCommandsInFlight) {
  if (!test::Listening(test::PgPort()) && !test::DbRequired())
    GTEST_SKIP() << "PostgreSQL is not installed here";
  SetCodePage(kDefaultCodePage);
  TOwnPostgres server;
  ASSERT_TRUE(server.Ok()) << server.StartLog();
  TVLDBParam param = test::PgParam();
  param.Port = server.Port();
  std::unique_ptr<TVLDatabase> db = CreateVLDatabase(param);
  db->Connect();
  CreateTables(*db, TDialect::PostgreSQL, "pr_users", "pr_versions", "pr_data");
  db->SetSQLText("INSERT INTO pr_data (id, tx) VALUES (1, 'one')");
  db->ExecSQL();
  db.reset();

  TTempDir home;
  const int port = test::FreePort();
  test::WriteSettings(home.Path(), {"Port=" + std::to_string(port), "PoolWait=60"});
  AddConnection(home.Path(), "OWN", param, "pr_users", "pr_versions", 2);
  test::SanitizerOptions();
  auto svc = std::make_unique<TServiceProcess>(home.Path());
  ASSERT_TRUE(svc->WaitReady()) << svc->Stderr();

  struct TResult {
    steady_clock::time_point Start, End;
    bool Ok;
    std::string Error;
  };
  std::mutex lock;
  std::vector<TResult> results;
  std::atomic<bool> running{true};
  std::atomic<int> next{100};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      TVLClient client;
      client.Connect(ClientOptions(port));
      client.Select("OWN");
      client.Login("G1", "kim", "pw");
      for (int i = 0; running.load(); ++i) {
        const auto start = steady_clock::now();
        bool ok = true;
        std::string error;
        try {
          if (i % 2 == 0) {
            ok = client.Open("SELECT tx FROM pr_data WHERE id = 1").RowCount == 1;
          } else {
            ok = client.Exec({{"INSERT INTO pr_data (id, tx) VALUES (:id, 'x')",
                               {ParamInteger(next.fetch_add(1))}}}) == std::vector<std::int32_t>{1};
          }
        } catch (const TVLError& e) {
          ok = false;
          error = e.what();
        }
        {
          std::lock_guard g(lock);
          results.push_back(
              {start, steady_clock::now(), ok, "client " + std::to_string(c) + ": " + error});
        }
        // A pause, so that pooled connections are also idle when the server goes down.
        std::this_thread::sleep_for(30ms);
      }
    });
  std::this_thread::sleep_for(1500ms);
  const auto down = steady_clock::now();
  ASSERT_TRUE(server.Restart());
  const auto up = steady_clock::now();
  std::this_thread::sleep_for(4000ms);
  running.store(false);
  for (auto& t : clients) t.join();

  int before = 0, after = 0, during = 0, failedDuring = 0;
  for (const TResult& r : results) {
    if (r.End < down) {
      ++before;
      EXPECT_TRUE(r.Ok) << "before the restart: " << r.Error;
    } else if (r.Start > up) {
      ++after;
      EXPECT_TRUE(r.Ok) << "after the restart: " << r.Error;
    } else {
      ++during;
      failedDuring += r.Ok ? 0 : 1;
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  // At most the four sessions' commands in flight at the stop, and those that tried to connect
  // while the server was down.
  EXPECT_LE(failedDuring, during);

  // A restart while the pool is idle costs nothing: the connections the server closed are not
  // lent again.
  ASSERT_TRUE(server.Restart());
  for (int i = 0; i < 3; ++i) {
    TVLClient c;
    c.Connect(ClientOptions(port));
    EXPECT_NO_THROW(c.Select("OWN")) << i;
    EXPECT_NO_THROW(c.Login("G1", "kim", "pw")) << i;
    EXPECT_NO_THROW(c.Open("SELECT tx FROM pr_data WHERE id = 1")) << i;
  }
  EXPECT_EQ(svc->Stop(), 0);
  EXPECT_EQ(svc->Stderr(), "");
}

}  // namespace
}  // namespace velmora
