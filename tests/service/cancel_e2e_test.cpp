// Statements that would run for ever, through the real velmora3 process on every backend that
// runs here: QueryTimeOut answers with E and the session goes on; a client that closes its
// connection, the idle reaper and the service stop all cancel the running statement, so the
// connection thread ends and the stop completes within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::WaitFor;

using test::OpenPayload;

using namespace std::chrono;
using namespace std::chrono_literals;
using test::Count;
using test::ReadLogs;
using test::Request;
using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;

struct TEndless {
  std::string Name;  // also the connection ID
  int Port;
  TVLDBParam (*Param)(const std::string& AHome);
  std::string Endless;  // runs until cancelled
  std::string One;      // one row
};

std::ostream& operator<<(std::ostream& os, const TEndless& e) {
  return os << e.Name;
}

using test::kFbEndless;
using test::kMyEndless;
using test::kPgEndless;
using test::kSQLiteEndless;
const char* kFbOne = "SELECT 1 FROM RDB$DATABASE";

const TEndless kEndless[] = {
    {"SQLite", 0,
     [](const std::string& h) {
       TVLDBParam p;
       p.ProviderName = "SQLite";
       p.Database = "file:" + h + "/endless.db?mode=rwc";
       return p;
     },
     kSQLiteEndless, "SELECT 1"},
    {"PostgreSQL", test::PgPort(), [](const std::string&) { return test::PgParam(); }, kPgEndless,
     "SELECT 1"},
    {"MySQL", test::MariaDBPort(), [](const std::string&) { return test::MySQLParam(); },
     kMyEndless, "SELECT 1"},
    {"InterBase", test::FirebirdPort(), [](const std::string&) { return test::InterBaseParam(); },
     kFbEndless, kFbOne},
    {"IBX", test::FirebirdPort(), [](const std::string&) { return test::IBXParam(); }, kFbEndless,
     kFbOne},
    {"ADO_SQLite", 0,
     [](const std::string& h) {
       return test::ADOParam("Driver=SQLite3;Database=" + h + "/endless-ado.db;");
     },
     kSQLiteEndless, "SELECT 1"},
    {"ADO_PostgreSQL", test::PgPort(),
     [](const std::string&) { return test::ADOParam(test::PgOdbc()); }, kPgEndless, "SELECT 1"},
    {"ADO_MariaDB", test::MariaDBPort(),
     [](const std::string&) { return test::ADOParam(test::MariaDBOdbc()); }, kMyEndless,
     "SELECT 1"},
};

class CancelE2E : public ::testing::TestWithParam<TEndless> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(GetParam().Port, GetParam().Name + " server");
    SetCodePage(kDefaultCodePage);
    test::WriteAll(FHome / "endless-ado.db", "");
    TVLDBParam p = GetParam().Param(FHome.Path().string());
    p.ConnectionID = GetParam().Name;
    SaveConnList(FHome / "Velmora3.dat", {p});
    // The sanitizer builds' reports about the client libraries' own doings are suppressed for
    // the service, which inherits these options.
    test::AddEnvOption("LSAN_OPTIONS",
                       "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/service/lsan-third-party.supp:print_suppressions=0");
    test::AddEnvOption("TSAN_OPTIONS", "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                                           "/tests/service/tsan-third-party.supp");
  }

  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");
    }
  }

  void Start(std::vector<std::string> ASettings, std::vector<std::string> AArgs = {}) {
    FPort = test::FreePort();
    ASettings.push_back("Port=" + std::to_string(FPort));
    ASettings.push_back("LoginCheck=0");
    test::WriteSettings(FHome.Path(), ASettings);
    FSvc = std::make_unique<TServiceProcess>(FHome.Path(), AArgs);
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }

  // A client with the backend's connection selected.
  std::unique_ptr<TWireClient> Selected() {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Greeting());
    const auto s = c->Call('S', GetParam().Name + "\x03");
    EXPECT_TRUE(s && s->Code == 'S') << (s ? s->Text : "no reply");
    return c;
  }

  int Logged(const std::string& AText) { return Count(ReadLogs(FHome.Path()), AText); }

  TTempDir FHome;
  int FPort = 0;
  std::unique_ptr<TServiceProcess> FSvc;
};

// QueryTimeOut = 2: the endless query is answered with E naming the time-out, the session takes
// its next statement; a client that closes mid-statement has it cancelled and its thread ends.
TEST_P(CancelE2E, TimeOutAndClientClose) {
  Start({"QueryTimeOut=2"});
  {
    auto c = Selected();
    const auto start = steady_clock::now();
    const auto r = c->Call('O', OpenPayload(GetParam().Endless));
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->Code, 'E');
    EXPECT_EQ(r->Text.rfind("Query time-out", 0), 0u) << r->Text;
    EXPECT_LT(steady_clock::now() - start, 15s);
    const auto one = c->Call('O', OpenPayload(GetParam().One));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Code, 'O') << one->Text;
    EXPECT_EQ(one->Value, 1);
  }
  ASSERT_TRUE(WaitFor([&] { return Logged(" Disconnected!") >= 1; }, 10000));

  {
    auto c = Selected();
    ASSERT_TRUE(c->Send(Request('O', OpenPayload(GetParam().Endless))));
    std::this_thread::sleep_for(500ms);
  }  // closed by the client while the statement runs
  EXPECT_TRUE(WaitFor([&] { return Logged("the client closed the connection") >= 1; }, 10000))
      << ReadLogs(FHome.Path());
  EXPECT_TRUE(WaitFor([&] { return Logged(" Disconnected!") >= 2; }, 10000));
}

// Without a time limit, the service stop and the idle reaper end a running statement.
TEST_P(CancelE2E, StopAndReaperCancel) {
  // One idle "minute" is 1 s and the reaper looks every 300 ms.
  Start({"KillTime=2"}, {"--test-killtimer-ms", "300", "--test-idle-minute-ms", "1000"});
  {
    auto c = Selected();
    ASSERT_TRUE(c->Send(Request('O', OpenPayload(GetParam().Endless))));
    // Reaped after 2 idle "minutes", cancelled, disconnected.
    EXPECT_TRUE(WaitFor([&] { return Logged("closed by the service") >= 1; }, 15000))
        << ReadLogs(FHome.Path());
    EXPECT_TRUE(WaitFor([&] { return Logged(" Disconnected!") >= 1; }, 10000));
  }
  auto c = Selected();
  ASSERT_TRUE(c->Send(Request('O', OpenPayload(GetParam().Endless))));
  std::this_thread::sleep_for(500ms);
  const auto start = steady_clock::now();
  EXPECT_EQ(FSvc->Stop(), 0);
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_EQ(FSvc->Stderr(), "");
  EXPECT_EQ(Logged("The Service Stopped!"), 1);
  EXPECT_EQ(Logged("ServiceStop"), 0);  // no thread outlived the wait
  FSvc.reset();
}

INSTANTIATE_TEST_SUITE_P(Backends, CancelE2E, ::testing::ValuesIn(kEndless),
                         [](const auto& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace velmora
