// CancelStatement from another thread on every backend that runs here: a statement that would
// run for ever (Fetch and ExecSQL) ends with an error carrying the reason, soon after the
// cancel, and the connection stays usable for the next statement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/error.h"
#include "database/vldatabase.h"
#include "paramvalues.h"
#include "tests/support/servers.h"

namespace velmora {
namespace {

using namespace velmora::test;
using namespace std::chrono;
namespace fs = std::filesystem;

struct TCancelCase {
  std::string Name;
  int Port;
  TVLDBParam (*Param)(const std::string& ADir);
  std::string Endless;           // a query that runs until it is cancelled
  std::string One;               // a query of one row
  std::string EndlessExec = {};  // for ExecSQL when Endless returns at once there
};

std::ostream& operator<<(std::ostream& os, const TCancelCase& c) {
  return os << c.Name;
}

using test::kFbEndless;
using test::kMyEndless;
using test::kPgEndless;
using test::kSQLiteEndless;
// A block that returns rows ends at once under ExecSQL, which fetches nothing.
const char* kFbEndlessExec =
    "EXECUTE BLOCK AS DECLARE n INTEGER = 0; BEGIN WHILE (1 = 1) DO n = 0; END";

const TCancelCase kCases[] = {
    {"SQLite", 0,
     [](const std::string& d) {
       TVLDBParam p;
       p.ProviderName = "SQLite";
       p.Database = "file:" + d + "/cancel.db?mode=rwc";
       return p;
     },
     kSQLiteEndless, "SELECT 1"},
    {"PostgreSQL", PgPort(), [](const std::string&) { return PgParam(); }, kPgEndless, "SELECT 1"},
    {"MySQL", MariaDBPort(), [](const std::string&) { return MySQLParam(); }, kMyEndless,
     "SELECT 1"},
    {"InterBase", FirebirdPort(), [](const std::string&) { return InterBaseParam(); }, kFbEndless,
     "SELECT 1 FROM RDB$DATABASE", kFbEndlessExec},
    {"IBX", FirebirdPort(), [](const std::string&) { return IBXParam(); }, kFbEndless,
     "SELECT 1 FROM RDB$DATABASE", kFbEndlessExec},
    {"ADO_SQLite", 0,
     [](const std::string& d) { return ADOParam("Driver=SQLite3;Database=" + d + "/ado.db;"); },
     kSQLiteEndless, "SELECT 1"},
    {"ADO_PostgreSQL", PgPort(), [](const std::string&) { return ADOParam(PgOdbc()); }, kPgEndless,
     "SELECT 1"},
    {"ADO_MariaDB", MariaDBPort(), [](const std::string&) { return ADOParam(MariaDBOdbc()); },
     kMyEndless, "SELECT 1"},
};

class CancelTest : public ::testing::TestWithParam<TCancelCase> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(GetParam().Port, GetParam().Name + " server");
    char tmpl[] = "/tmp/velmora-cancel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    // The SQLite ODBC driver opens existing files only: an empty file is an empty database.
    std::ofstream(fs::path(FDir) / "ado.db").flush();
    FDB = CreateVLDatabase(GetParam().Param(FDir));
    FDB->Connect();
  }
  void TearDown() override {
    FDB.reset();
    std::error_code ec;
    if (!FDir.empty()) fs::remove_all(FDir, ec);
  }

  // Runs ARun on this thread while another thread cancels with AReason until it returns; the
  // time from the first accepted cancel to the end of ARun.
  template <typename F>
  milliseconds RunCancelled(F ARun, const std::string& AReason) {
    std::atomic<bool> done{false};
    std::atomic<steady_clock::rep> cancelledAt{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      while (!done.load()) {
        if (FDB->CancelStatement(AReason) && cancelledAt.load() == 0)
          cancelledAt.store(steady_clock::now().time_since_epoch().count());
        std::this_thread::sleep_for(500ms);
      }
    });
    ARun();
    const auto end = steady_clock::now();
    done.store(true);
    canceller.join();
    EXPECT_NE(cancelledAt.load(), 0) << "no cancel was accepted";
    return duration_cast<milliseconds>(
        end - steady_clock::time_point(steady_clock::duration(cancelledAt.load())));
  }

  void ExpectUsable() {
    FDB->SetSQLText(GetParam().One);
    TBytes packet;
    std::string error;
    std::int32_t no = 0;
    EXPECT_EQ(FDB->Fetch(packet, error, no), 1) << error;
  }

  std::string FDir;
  std::unique_ptr<TVLDatabase> FDB;
};

TEST_P(CancelTest, FetchEndsWithTheReason) {
  // Nothing runs: nothing to cancel.
  EXPECT_FALSE(FDB->CancelStatement("idle"));
  FDB->SetSQLText(GetParam().Endless);
  TBytes packet;
  std::string error;
  std::int32_t no = 0, rows = 0;
  const auto took = RunCancelled([&] { rows = FDB->Fetch(packet, error, no); }, "Test cancel");
  EXPECT_EQ(rows, -1);
  EXPECT_EQ(error.rfind("Test cancel: ", 0), 0u) << error;
  EXPECT_LT(took, 10s);
  ExpectUsable();
}

TEST_P(CancelTest, ExecSQLInATransactionRaises) {
  FDB->BeginTransaction();
  FDB->SetSQLText(GetParam().EndlessExec.empty() ? GetParam().Endless : GetParam().EndlessExec);
  std::string error;
  const auto took = RunCancelled(
      [&] {
        try {
          FDB->ExecSQL();
        } catch (const TVLError& e) {
          error = e.what();
        }
      },
      "Exec cancel");
  EXPECT_EQ(error.rfind("Exec cancel: ", 0), 0u) << error;
  EXPECT_LT(took, 10s);
  if (FDB->GetInTransaction()) FDB->Rollback();
  ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Backends, CancelTest, ::testing::ValuesIn(kCases),
                         [](const auto& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace velmora
