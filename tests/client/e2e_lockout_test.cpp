// The client library against the real service with MultiAccess off: the newest login of a user
// locks the older session out, and the library reports it (Locked, the connection closed).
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
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::BinPath;
using test::RunProcess;

class LockoutE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    FHome = fs::temp_directory_path() / ("velmora-lockout-" + std::to_string(::getpid()));
    fs::remove_all(FHome);
    fs::create_directories(FHome);
    if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "the sqlite3 program is not installed";
    const std::string db = (FHome / "l.db").string();
    ASSERT_EQ(RunProcess({"/usr/bin/sqlite3", db},
                         "CREATE TABLE users (grp_id TEXT, usr_id TEXT, passwd TEXT);"
                         "INSERT INTO users VALUES ('G1','kim','pw'), ('G1','lee','pw');")
                  .ExitCode,
              0);
    const std::string admin = BinPath("velmora3-admin");
    ASSERT_EQ(RunProcess({admin, "--home", FHome.string(), "conn", "add", "--id", "L", "--provider",
                          "SQLite", "--database", db, "--login-sql",
                          "SELECT usr_id FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id "
                          "AND passwd = :passwd",
                          "--ver-sql", "SELECT 'v1' WHERE :type = 'x'"})
                  .ExitCode,
              0);
    FPort = test::FreePort();
    std::ofstream(FHome / "Velmora3.ini")
        << "[Setup]\nPort=" << FPort << "\nMultiAccess=0\nDefault=L\n";
    FService = std::make_unique<test::TServiceProcess>(FHome);
    ASSERT_TRUE(FService->WaitReady()) << FService->Stderr();
  }

  void TearDown() override {
    if (FService) {
      EXPECT_EQ(FService->Stop(), 0) << FService->Stderr();
    }
    FService.reset();
    fs::remove_all(FHome);
  }

  TVLClientOptions Options() const {
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    o.IoTimeoutMs = 10000;
    return o;
  }

  TVLClient LoggedIn(const char* AUser) {
    TVLClient c;
    c.Connect(Options());
    c.Select("");
    c.Login("G1", AUser, "pw");
    c.Ping();  // the lock-out of the older sessions is done once this is answered
    return c;
  }

  fs::path FHome;
  int FPort = 0;
  std::unique_ptr<test::TServiceProcess> FService;
};

TEST_F(LockoutE2E, NewestLoginWinsOtherUsersUntouched) {
  TVLClient a = LoggedIn("kim");
  TVLClient lee = LoggedIn("lee");
  EXPECT_EQ(a.Open("SELECT 1 AS one").RowCount, 1);

  TVLClient b = LoggedIn("kim");
  // The version query has no gate: still served for the locked session.
  EXPECT_EQ(a.Version("x"), "v1");
  try {
    a.Open("SELECT 1 AS one");
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_STREQ(e.what(), "다른 사용자에 의해 접속이 차단되었습니다!");
    EXPECT_EQ(e.ErrorNo(), -1);
  }
  EXPECT_TRUE(a.Locked());
  EXPECT_FALSE(a.Connected());

  // b in turn loses to a third login; lee is never touched.
  EXPECT_EQ(b.Exec({{"SELECT 1", {}}}).size(), 1u);
  TVLClient c = LoggedIn("kim");
  EXPECT_THROW(b.Clients(), TVLError);
  EXPECT_TRUE(b.Locked());
  // lee and c remain once the server has closed b.
  int rows = 0;
  for (int i = 0; i < 50 && rows != 2; ++i) {
    rows = lee.Clients().RowCount;
    if (rows != 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(c.Open("SELECT 2 AS two").RowCount, 1);
}

// Locking a user out takes the user's password: failed logins of the same user, or a login
// without one, leave the session alone.
TEST_F(LockoutE2E, LockoutNeedsThePassword) {
  TVLClient a = LoggedIn("kim");
  for (const char* password : {"wrong", "", "pw' OR '1'='1"}) {
    TVLClient intruder;
    intruder.Connect(Options());
    intruder.Select("");
    EXPECT_THROW(intruder.Login("G1", "kim", password), TVLError) << password;
    EXPECT_THROW(intruder.Open("SELECT 1 AS one"), TVLError);  // not logged in
    EXPECT_EQ(a.Open("SELECT 1 AS one").RowCount, 1) << password;
    EXPECT_FALSE(a.Locked());
  }
  TVLClient b = LoggedIn("kim");
  EXPECT_THROW(a.Open("SELECT 1 AS one"), TVLError);
  EXPECT_TRUE(a.Locked());
}

}  // namespace
}  // namespace velmora
