// O against PostgreSQL runs its statement on the I/O thread, waiting for the result in the
// thread's epoll set: on an unpooled session, and on a pooled one (PoolSize 1), which also waits
// there for the pool's connection when it is busy; a large request runs on a worker with the
// blocking Fetch. Through the real velmora3 process: all of them give the same reply bytes and
// log entries for results and failures; many clients with pipelined requests get their own
// rows in order; a client that closes during a long statement has it cancelled on the server;
// a server connection ended by the database server gives the E of the blocking path.
//
// O against SQLite runs a kept, reading statement on the I/O thread within a bound of work, and
// gives the rest (a new text, writes, a statement past the bound) to a worker: the replies and
// log entries are those of the blocking path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"
#include "database/vldatabase.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::WaitFor;

using test::OpenPayload;

using namespace std::chrono_literals;
using test::Count;
using test::ReadLogs;
using test::Request;
using test::TReply;
using test::TServiceProcess;
using test::TTempDir;
using test::TWireClient;

// The first line of a text: the log escapes the line breaks of a database message.
std::string FirstLine(const std::string& AText) {
  return AText.substr(0, AText.find_first_of("\r\n"));
}

// A marker unique to this process, so that pg_stat_activity shows only this test's statements.
std::string Marker(const std::string& AWhat) {
  return "async_open_" + AWhat + "_" + std::to_string(::getpid());
}

// A velmora3 process on a home folder of the test's own, and its wire clients.
class ServiceFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");
    }
  }

  // Writes the settings (with a free port and LoginCheck=0) and starts the service.
  void Start(std::vector<std::string> ASettings = {}) {
    FPort = test::FreePort();
    ASettings.push_back("Port=" + std::to_string(FPort));
    ASettings.push_back("LoginCheck=0");
    test::WriteSettings(FHome.Path(), ASettings);
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }

  // A client that has selected the connection AConnID.
  std::unique_ptr<TWireClient> Selected(const std::string& AConnID) {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Greeting());
    const auto s = c->Call('S', AConnID + "\x03");
    EXPECT_TRUE(s && s->Code == 'S') << (s ? s->Text : "no reply");
    return c;
  }

  TTempDir FHome;
  int FPort = 0;
  std::unique_ptr<TServiceProcess> FSvc;
};

class AsyncOpenE2E : public ServiceFixture {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
    SetCodePage(kDefaultCodePage);
    TVLDBParam async = test::PgParam();
    async.ConnectionID = "PG";
    TVLDBParam blocking = test::PgParam();
    blocking.ConnectionID = "PGPOOL";
    blocking.PoolSize = 1;
    SaveConnList(FHome / "Velmora3.dat", {async, blocking});
    test::AddEnvOption("LSAN_OPTIONS",
                       "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/service/lsan-third-party.supp:print_suppressions=0");
    test::AddEnvOption("TSAN_OPTIONS", "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                                           "/tests/service/tsan-third-party.supp");
    FAdmin = CreateVLDatabase(test::PgParam());
    FAdmin->Connect();
  }

  // The number of this test's statements running on the server that contain AMarker.
  int Running(const std::string& AMarker) {
    FAdmin->SetSQLText(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + AMarker +
        "%' AND pid <> pg_backend_pid()");
    std::string error;
    std::int32_t no = 0;
    const std::string n = FAdmin->GetStrVal(error, no);
    EXPECT_EQ(error, "");
    return std::atoi(n.c_str());
  }

  int Logged(const std::string& AText) { return Count(ReadLogs(FHome.Path()), AText); }

  // AClient's O on the blocking path: the request carries 70,000 bytes after its statement
  // record (an O ignores what follows its record), so it is no small request that the I/O thread
  // reads whole, and a worker runs it with Fetch. A PGPOOL session borrows the pool's one
  // connection there, the same one its O's use on the I/O thread.
  std::optional<TReply> BlockingCall(TWireClient& AClient, const std::string& ASQL,
                                     const std::vector<std::string>& AParams = {}) {
    return AClient.Call('O', OpenPayload(ASQL, AParams) + std::string(70000, ' '));
  }

  std::unique_ptr<TVLDatabase> FAdmin;
};

// The reply of every statement, good or failing, is the same byte for byte on the I/O thread
// (PG, and PGPOOL) and on a worker (PGPOOL), and so is the log entry of a failure. The table covers
// the first statement of a connection on a table (its NOT NULL flags come from the catalog, which
// the I/O thread leaves to a worker), a result too large for the I/O thread, SQL errors, and
// parameters.
TEST_F(AsyncOpenE2E, SameRepliesAsTheBlockingPath) {
  const std::string table = test::TableName("async_open");
  test::ExecDDL(*FAdmin, "DROP TABLE IF EXISTS " + table);
  test::ExecDDL(*FAdmin, "CREATE TABLE " + table +
                             " (id integer NOT NULL PRIMARY KEY, name varchar(20), price "
                             "numeric(10,2) NOT NULL, at timestamp, data bytea)");
  test::ExecDDL(*FAdmin, "INSERT INTO " + table +
                             " SELECT g, 'n' || g, g * 1.5, timestamp '2024-05-01 13:45:07' + g * "
                             "interval '1 minute', decode('00ff10', 'hex') FROM "
                             "generate_series(1, 3000) g");
  Start();
  struct TCase {
    std::string SQL;
    std::vector<std::string> Params;
  };
  const TCase cases[] = {
      {"SELECT * FROM " + table + " WHERE id <= 3 ORDER BY id", {}},  // catalog asked first
      {"SELECT * FROM " + table + " WHERE id = :id", {"7"}},
      {"SELECT * FROM " + table + " ORDER BY id", {}},  // 3000 rows: finished on a worker
      {"SELECT 1 AS one, 'two'::text AS two, NULL::integer AS three, 4.5::float8 AS f", {}},
      {"SELECT * FROM " + table + " WHERE id < 0", {}},  // no rows
      {"SELECT * FROM no_such_table_async_open", {}},    // SQL error (42P01)
      {"SELECT 1 / 0", {}},                              // error while executing (22012)
      {"SELEC 1", {}},                                   // syntax error
      {"SELECT :a::integer + :b::integer AS s", {"2", "3"}},
      {"SELECT :a::integer AS s", {"not a number"}},
      {"", {}},  // empty statement
  };
  auto async = Selected("PG");
  auto blocking = Selected("PGPOOL");
  int errors = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    const auto a = async->Call('O', OpenPayload(c.SQL, c.Params));
    const auto b = BlockingCall(*blocking, c.SQL, c.Params);
    const auto p = blocking->Call('O', OpenPayload(c.SQL, c.Params));  // pooled, I/O thread
    ASSERT_TRUE(a && b && p);
    EXPECT_EQ(a->Code, b->Code) << a->Text << " / " << b->Text;
    EXPECT_EQ(a->Value, b->Value);
    EXPECT_EQ(a->Text, b->Text);
    EXPECT_TRUE(a->Raw == b->Raw);
    EXPECT_TRUE(p->Raw == b->Raw) << p->Text;
    if (a->Code == 'E') {
      // One " - Open Error" entry each, with the same error block.
      ++errors;
      const std::string log = ReadLogs(FHome.Path());
      EXPECT_EQ(Count(log, FirstLine(a->Text)), 3) << log;
    }
  }
  // The sessions go on after the failures.
  const auto again = async->Call('O', OpenPayload("SELECT 1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, 'O');
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(Logged(" - Open Error"), 3 * errors);
  test::ExecDDL(*FAdmin, "DROP TABLE " + table);
}

// Many clients at once, each with several requests sent before reading: every reply is the
// client's own, in the order asked. The statements take a moment (pg_sleep) so that the I/O
// threads have many waits in flight together.
TEST_F(AsyncOpenE2E, ConcurrentClientsGetTheirRowsInOrder) {
  Start();
  constexpr int kClients = 12;  // each holds a PostgreSQL backend of the shared test server
  constexpr int kPipelined = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      auto c = Selected("PG");
      for (int round = 0; round < 3; ++round) {
        test::TWire batch;
        for (int i = 0; i < kPipelined; ++i) {
          const std::string v = std::to_string(k * 1000 + round * 100 + i);
          // A D between the O's: the inline D and the waiting O keep their order.
          const auto o = Request('O', OpenPayload("SELECT CAST(:v AS integer) AS v, "
                                                  "repeat('x', :n::integer) AS pad, "
                                                  "pg_sleep(0.002) AS s",
                                                  {v, std::to_string(i * 10)}));
          batch.insert(batch.end(), o.begin(), o.end());
          const auto d = Request('D');
          batch.insert(batch.end(), d.begin(), d.end());
        }
        if (!c->Send(batch)) {
          failures[k] = "send failed";
          return;
        }
        for (int i = 0; i < kPipelined; ++i) {
          const std::string v = std::to_string(k * 1000 + round * 100 + i);
          const auto r = c->ReadReply();
          const auto d = c->ReadReply();
          if (!r || !d || r->Code != 'O' || r->Value != 1 || d->Code != 'D' ||
              r->Text.find("<ROW v=\"" + v + "\"") == std::string::npos) {
            failures[k] = "reply " + std::to_string(i) + " of round " + std::to_string(round) +
                          ": " +
                          (r ? std::string(1, static_cast<char>(r->Code)) + r->Text : "none");
            return;
          }
        }
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(failures[k], "") << "client " << k;
  EXPECT_EQ(good.load(), kClients);
}

// A client that closes during a long statement has it cancelled on the server, and the
// connection ends; the session of another client is not disturbed meanwhile.
TEST_F(AsyncOpenE2E, ClientCloseCancelsTheStatementOnTheServer) {
  Start();
  const std::string marker = Marker("close");
  auto other = Selected("PG");
  {
    auto c = Selected("PG");
    ASSERT_TRUE(c->Send(Request('O', OpenPayload("SELECT pg_sleep(600) AS " + marker))));
    ASSERT_TRUE(WaitFor([&] { return Running(marker) == 1; }, 10000));
    // The I/O thread that waits for it still serves others.
    const auto r = other->Call('O', OpenPayload("SELECT 2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 'O');
  }
  EXPECT_TRUE(WaitFor([&] { return Running(marker) == 0; }, 15000));
  EXPECT_TRUE(WaitFor(
      [&] { return Logged("127.0.0.1 - Statement cancelled: the client closed") == 1; }, 10000))
      << ReadLogs(FHome.Path());
  EXPECT_TRUE(WaitFor([&] { return Logged(" Disconnected!") == 1; }, 10000));
  // A reset instead of a close is seen as well.
  {
    auto c = Selected("PG");
    ASSERT_TRUE(c->Send(Request('O', OpenPayload("SELECT pg_sleep(600) AS " + marker))));
    ASSERT_TRUE(WaitFor([&] { return Running(marker) == 1; }, 10000));
    c->Reset();
  }
  EXPECT_TRUE(WaitFor([&] { return Running(marker) == 0; }, 15000));
  EXPECT_TRUE(WaitFor([&] { return Logged(" Disconnected!") == 2; }, 10000));
}

// A statement opened again runs through the statement the service keeps prepared on its server
// connection: its replies and log entries are those of the first run, on the I/O thread and on
// the blocking path alike, for results and failures. A table change that alters the result columns,
// and a client that deallocates every prepared statement, cost no failure: the statement runs as
// new.
TEST_F(AsyncOpenE2E, KeptStatementsAnswerAsTheFirstRun) {
  const std::string table = test::TableName("async_kept");
  test::ExecDDL(*FAdmin, "DROP TABLE IF EXISTS " + table);
  test::ExecDDL(*FAdmin, "CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar(20))");
  test::ExecDDL(*FAdmin,
                "INSERT INTO " + table + " SELECT g, 'n' || g FROM generate_series(1, 5) g");
  Start();
  const std::string all = "SELECT * FROM " + table + " ORDER BY id";
  struct TCase {
    std::string SQL;
    std::vector<std::string> Params;
  };
  const TCase cases[] = {
      {all, {}},
      {"SELECT * FROM " + table + " WHERE id = :id", {"3"}},
      {"SELECT :a::integer + :b::integer AS s", {"2", "40"}},
      {"SELEC 1", {}},             // syntax error: cannot be prepared
      {"SELECT 1; SELECT 2", {}},  // two statements: cannot be prepared
      {"SELECT 1 / id FROM " + table + " WHERE id = :id", {"0"}},        // no row: no error
      {"SELECT 1 / (id - 1) FROM " + table + " WHERE id = :id", {"1"}},  // division by zero
      {"", {}},
  };
  auto async = Selected("PG");
  auto blocking = Selected("PGPOOL");
  int errors = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    std::optional<TReply> first;
    for (int run = 0; run < 4; ++run) {
      for (TWireClient* client : {async.get(), blocking.get()}) {
        const auto r = client->Call('O', OpenPayload(c.SQL, c.Params));
        ASSERT_TRUE(r);
        if (!first) first = r;
        EXPECT_EQ(r->Code, first->Code) << "run " << run << ": " << r->Text;
        EXPECT_EQ(r->Text, first->Text) << "run " << run;
        EXPECT_TRUE(r->Raw == first->Raw) << "run " << run;
        if (r->Code == 'E') ++errors;
      }
    }
    // The kept statement on the blocking path, on the pool's same connection.
    const auto b = BlockingCall(*blocking, c.SQL, c.Params);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Raw == first->Raw) << b->Text;
    if (b->Code == 'E') ++errors;
  }
  EXPECT_EQ(errors, 3 * 9);
  EXPECT_EQ(Logged(" - Open Error"), errors);

  // The repeated statement is one the server holds prepared for the session's connection.
  const std::string one = "SELECT 1 AS k";
  const std::string kept =
      "SELECT 1 AS k WHERE EXISTS (SELECT 1 FROM pg_prepared_statements "
      "WHERE name LIKE 'velmora%' AND statement = '" +
      all + "')";
  const auto expect = async->Call('O', OpenPayload(one));
  const auto held = async->Call('O', OpenPayload(kept));
  ASSERT_TRUE(expect && held);
  EXPECT_TRUE(held->Raw == expect->Raw) << held->Text;

  // A new column changes the result of SELECT *: every session answers as a new session does.
  test::ExecDDL(*FAdmin, "ALTER TABLE " + table + " ADD COLUMN extra integer DEFAULT 5");
  const auto fresh = Selected("PG")->Call('O', OpenPayload(all));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->Code, 'O') << fresh->Text;
  for (TWireClient* client : {async.get(), blocking.get()}) {
    const auto r = client->Call('O', OpenPayload(all));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 'O') << r->Text;
    EXPECT_TRUE(r->Raw == fresh->Raw);
  }
  // The client drops every prepared statement of the connection; the kept one runs as new.
  for (TWireClient* client : {async.get(), blocking.get()}) {
    ASSERT_TRUE(client->Call('O', OpenPayload("DEALLOCATE ALL")));
    for (int run = 0; run < 3; ++run) {
      const auto r = client->Call('O', OpenPayload(all));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Code, 'O') << r->Text;
      EXPECT_TRUE(r->Raw == fresh->Raw);
    }
  }
  EXPECT_EQ(Logged(" - Open Error"), errors);
  test::ExecDDL(*FAdmin, "DROP TABLE " + table);
}

// A pooled O on the I/O thread gives its connection back clean: one that left a transaction open
// goes back through a worker (committed, as on the blocking path), and one whose client closed
// during the statement is cancelled and the pool serves the next session at once.
TEST_F(AsyncOpenE2E, PooledOpenGivesItsConnectionBackClean) {
  Start();
  // Two statements in one transaction see the same transaction ID; each statement outside one
  // gets its own. The pool has one connection, so every session's O runs on it.
  const std::string xid = "SELECT pg_current_xact_id()::text AS x";
  const auto twoTransactions = [&] {
    const auto a = Selected("PGPOOL")->Call('O', OpenPayload(xid));
    const auto b = Selected("PGPOOL")->Call('O', OpenPayload(xid));
    return a && b && a->Code == 'O' && b->Code == 'O' && !(a->Raw == b->Raw);
  };
  ASSERT_TRUE(twoTransactions());
  auto pooled = Selected("PGPOOL");
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(pooled->Call('O', OpenPayload("BEGIN")));
    EXPECT_TRUE(twoTransactions()) << "run " << run;
  }

  const std::string marker = Marker("pooled_close");
  {
    auto c = Selected("PGPOOL");
    ASSERT_TRUE(c->Send(Request('O', OpenPayload("SELECT pg_sleep(600) AS " + marker))));
    ASSERT_TRUE(WaitFor([&] { return Running(marker) == 1; }, 10000));
  }  // the client closes
  ASSERT_TRUE(WaitFor([&] { return Running(marker) == 0; }, 20000));
  EXPECT_TRUE(twoTransactions());
}

// QueryTimeOut ends a statement that waits on the I/O thread with the same E as on a worker.
TEST_F(AsyncOpenE2E, QueryTimeOutGivesTheSameReply) {
  Start({"QueryTimeOut=1"});
  auto async = Selected("PG");
  auto blocking = Selected("PGPOOL");
  const auto a = async->Call('O', OpenPayload("SELECT pg_sleep(600)"));
  const auto b = blocking->Call('O', OpenPayload("SELECT pg_sleep(600)"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Code, 'E');
  EXPECT_EQ(a->Text.rfind("Query time-out", 0), 0u) << a->Text;
  EXPECT_TRUE(a->Raw == b->Raw) << a->Text << " / " << b->Text;
  EXPECT_EQ(Logged(FirstLine(a->Text)), 2);
  const auto one = async->Call('O', OpenPayload("SELECT 1"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Code, 'O');
}

// The database server ends the service's connection in the middle of a statement: the same E
// and log entry as on the blocking path, and the session connects again for its next O.
TEST_F(AsyncOpenE2E, TerminatedServerConnectionGivesTheSameError) {
  Start();
  const std::string marker = Marker("kill");
  std::optional<TReply> replies[2];
  const char* ids[2] = {"PG", "PGPOOL"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    auto c = Selected(ids[i]);
    ASSERT_TRUE(c->Send(Request('O', OpenPayload("SELECT pg_sleep(600) AS " + marker))));
    ASSERT_TRUE(WaitFor([&] { return Running(marker) == 1; }, 10000));
    FAdmin->SetSQLText(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE '%" +
        marker + "%' AND pid <> pg_backend_pid()");
    std::string error;
    std::int32_t no = 0;
    EXPECT_EQ(FAdmin->GetStrVal(error, no), "1") << error;
    replies[i] = c->ReadReply();
    ASSERT_TRUE(replies[i]);
    EXPECT_EQ(replies[i]->Code, 'E') << replies[i]->Text;
    const auto next = c->Call('O', OpenPayload("SELECT 1"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Code, 'O') << next->Text;
  }
  EXPECT_EQ(replies[0]->Text, replies[1]->Text);
  EXPECT_EQ(replies[0]->Value, replies[1]->Value);
  EXPECT_EQ(Logged(FirstLine(replies[0]->Text)), 2) << ReadLogs(FHome.Path());
  EXPECT_EQ(Logged(" - Open Error"), 2);
}

// A service with an SQLite connection, unpooled ("SQ") and pooled ("SQPOOL", PoolSize 1).
class QuickSQLiteE2E : public ServiceFixture {
 protected:
  void SetUp() override {
    SetCodePage(kDefaultCodePage);
    TVLDBParam p;
    p.ProviderName = "SQLite";
    p.Database = (FHome / "quick.db").string();
    TVLDBParam plain = p;
    plain.ConnectionID = "SQ";
    TVLDBParam pooled = p;
    pooled.ConnectionID = "SQPOOL";
    pooled.PoolSize = 1;
    SaveConnList(FHome / "Velmora3.dat", {plain, pooled});
    p.Database = "file:" + p.Database + "?mode=rwc";
    auto db = CreateVLDatabase(p);
    db->Connect();
    for (const char* sql : {"CREATE TABLE q (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
                            "INSERT INTO q VALUES (1, 'one'), (2, '둘'), (3, 'three')"}) {
      db->SetSQLText(sql);
      db->ExecSQL();
    }
    Start();
  }
};

// Every statement answers the same bytes however often it runs (the first run of a text on a
// worker, the next ones on the I/O thread or given up to a worker), pooled or not, and as on the
// blocking path (a large request, which a worker runs with Fetch); failures log one entry each.
TEST_F(QuickSQLiteE2E, SameRepliesOnTheIOThreadAndOnAWorker) {
  struct TCase {
    std::string SQL;
    std::vector<std::string> Params;
  };
  const TCase cases[] = {
      {"SELECT id, name FROM q WHERE id = :id", {"2"}},
      {"SELECT id FROM q WHERE id > :id", {"9"}},  // no rows
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
       "SELECT count(*) AS n, sum(x) AS s FROM c",
       {}},  // past the bound of work: given up, run by a worker
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) "
       "SELECT x, 'row ' || x AS t FROM c",
       {}},                                                              // past the bound of rows
      {"SELECT zeroblob(300000) AS b, 7 AS n", {}},                      // past the bound of bytes
      {"UPDATE q SET name = name WHERE id = 1 RETURNING id, name", {}},  // a write: a worker
      {"SELECT * FROM no_such_table", {}},                               // fails when prepared
      {"SELECT abs(-9223372036854775807 - 1) AS a", {}},                 // fails while stepping
  };
  auto plain = Selected("SQ");
  auto pooled = Selected("SQPOOL");
  int errors = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    const auto first =
        plain->Call('O', OpenPayload(c.SQL, c.Params) + std::string(70000, ' '));  // blocking
    ASSERT_TRUE(first);
    if (first->Code == 'E') ++errors;
    for (int run = 0; run < 3; ++run) {
      for (TWireClient* client : {plain.get(), pooled.get()}) {
        const auto r = client->Call('O', OpenPayload(c.SQL, c.Params));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Code, first->Code) << "run " << run << ": " << r->Text;
        EXPECT_EQ(r->Text.substr(0, 200), first->Text.substr(0, 200)) << "run " << run;
        EXPECT_TRUE(r->Raw == first->Raw) << "run " << run;
        if (r->Code == 'E') ++errors;
      }
    }
  }
  EXPECT_EQ(errors, 2 * 7);
  EXPECT_EQ(Count(ReadLogs(FHome.Path()), " - Open Error"), errors);
  // The sessions go on.
  for (TWireClient* client : {plain.get(), pooled.get()}) {
    const auto d = client->Call('D', "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Code, 'D');
  }
}

// A reply larger than a megabyte is scrambled and sent a piece at a time: whatever its size
// against the pieces, the client unscrambles exactly the packet a Fetch of the same statement
// builds (the test's own decoder, not the service's).
TEST_F(QuickSQLiteE2E, LargeRepliesArriveWhole) {
  TVLDBParam p;
  p.ProviderName = "SQLite";
  p.Database = (FHome / "quick.db").string();
  auto local = CreateVLDatabase(p);
  local->Connect();
  auto plain = Selected("SQ");
  auto pooled = Selected("SQPOOL");
  constexpr long kMiB = 1024 * 1024;
  // One large value (a piece of its own), and many rows (many pieces, which the megabyte parts
  // of the reply cross).
  std::vector<std::string> texts;
  for (long size : {2 * kMiB - 500, 2 * kMiB + 100, 3 * kMiB + 12345})
    texts.push_back("SELECT id, printf('%.*c', " + std::to_string(size) +
                    ", 'x') || name AS t FROM q WHERE id = 2");
  texts.push_back(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000) "
      "SELECT x, printf('%.40c', 'y') AS t FROM c");
  for (const std::string& sql : texts) {
    SCOPED_TRACE(sql.substr(0, 60));
    local->SetSQLText(sql);
    TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    const std::int32_t rows = local->Fetch(packet, error, cxt);
    ASSERT_GE(rows, 1) << error;
    const std::string expected(packet.begin(), packet.end());
    for (TWireClient* client : {plain.get(), pooled.get()}) {
      const auto r = client->Call('O', OpenPayload(sql));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Code, 'O') << r->Text.substr(0, 200);
      EXPECT_EQ(r->Value, rows);
      EXPECT_EQ(r->Text.size(), expected.size());
      EXPECT_TRUE(r->Text == expected);
    }
  }
}

// A client that pipelines many statements, each of which takes most of a quick run's bound,
// gets a turn of a few requests on its I/O thread; the rest of them goes to a worker, so the
// other connections of that thread are answered meanwhile, not after the whole batch. (Without
// the turn, the D clients that share the batch's I/O thread wait for all of its 200 statements,
// some 150 ms of work.)
TEST_F(QuickSQLiteE2E, APipeliningClientDoesNotKeepItsIOThread) {
  const std::string heavy =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
      "SELECT count(*) AS n FROM c";
  constexpr int kBatch = 200;
  auto busy = Selected("SQ");
  // Its first run keeps the text (on a worker); the later ones are quick runs.
  const auto first = busy->Call('O', OpenPayload(heavy));
  ASSERT_TRUE(first && first->Code == 'O') << (first ? first->Text : "no reply");
  // Connections go to the I/O threads in turn: some of these share the busy client's.
  std::vector<std::unique_ptr<TWireClient>> others;
  for (int i = 0; i < 16; ++i) {
    others.push_back(std::make_unique<TWireClient>(FPort));
    ASSERT_TRUE(others.back()->Greeting());
  }
  test::TWire batch;
  for (int i = 0; i < kBatch; ++i) {
    const auto o = Request('O', OpenPayload(heavy));
    batch.insert(batch.end(), o.begin(), o.end());
  }
  std::atomic<int> answered{0};
  std::atomic<bool> allGood{true};
  ASSERT_TRUE(busy->Send(batch));
  std::thread reader([&] {
    for (int i = 0; i < kBatch; ++i) {
      const auto r = busy->ReadReply();
      if (!r || r->Code != 'O' || r->Raw != first->Raw) allGood = false;
      if (!r) return;
      answered.fetch_add(1);
    }
  });
  int seenAtTheEnd = 0;
  for (auto& o : others) {
    const auto d = o->Call('D', "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Code, 'D');
    seenAtTheEnd = answered.load();
  }
  reader.join();
  EXPECT_LT(seenAtTheEnd, kBatch / 2);
  EXPECT_EQ(answered.load(), kBatch);
  EXPECT_TRUE(allGood.load());
}

}  // namespace
}  // namespace velmora
