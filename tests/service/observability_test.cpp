// The HTTP status endpoint of the real velmora3 process, checked by the real consumers: a
// Prometheus server scrapes it and is queried for the counts of known traffic, promtool checks
// the exposition, HAProxy's httpchk follows /health/ready, and a SIGTERM with DrainTime lets a
// running query answer while new connections are refused. Prometheus and HAProxy are started
// here on loopback with their own configuration and data folders and free ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <regex>

#include "client/client.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/promtext.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using test::WaitFor;

using namespace std::chrono;
using test::TServiceProcess;
using test::TTempDir;
namespace fs = std::filesystem;

struct THttp {
  int Status = 0;  // 0: no answer
  std::string Body;
};

THttp Get(int APort, const std::string& APath) {
  httplib::Client c("127.0.0.1", APort);
  c.set_url_encode(false);  // HAProxy's "/stats;csv" is taken as written
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  const auto r = c.Get(APath);
  if (!r) return {};
  return {r->status, r->body};
}

double MetricValue(int AMetricsPort, const std::string& AName,
                   const std::map<std::string, std::string>& AMatch = {}) {
  const THttp h = Get(AMetricsPort, "/metrics");
  if (h.Status != 200) return -1;
  return SumOf(ParseMetricsText(h.Body), AName, AMatch);
}

// A helper program (prometheus, haproxy, promtool) as a child process; output in files of
// AScratch; ended with SIGTERM when the object goes.
class TChild {
 public:
  TChild(const std::vector<std::string>& AArgs, const fs::path& AScratch,
         const fs::path& AStdin = "/dev/null") {
    std::vector<std::string> args = AArgs;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    FOut = AScratch / (fs::path(AArgs[0]).filename().string() + ".out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, AStdin.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&FPid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TChild() {
    if (FPid > 0 && !FDone) {
      ::kill(FPid, SIGTERM);
      Wait();
    }
  }
  bool Started() const { return FPid > 0; }
  int Wait() {
    int st = 0;
    ::waitpid(FPid, &st, 0);
    FDone = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Output() const { return test::ReadAll(FOut); }

 private:
  pid_t FPid = -1;
  bool FDone = false;
  fs::path FOut;
};

// Runs velmora3-admin on AHome; its exit code.
int Admin(const fs::path& AHome, std::vector<std::string> AArgs, std::string& AOut) {
  TTempDir scratch;
  AArgs.insert(AArgs.begin(),
               {std::string(VELMORA_BIN_DIR) + "/velmora3-admin", "--home", AHome.string()});
  TChild c(AArgs, scratch.Path());
  const int rc = c.Wait();
  AOut = c.Output();
  return rc;
}

// A SQLite database file with the login table users (G1/kim/pw).
void MakeLoginDb(const fs::path& AFile) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(AFile.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE users (grp TEXT, usr TEXT, pw TEXT);"
                         "INSERT INTO users VALUES ('G1', 'kim', 'pw');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

void AddSQLite(const fs::path& AHome, const std::string& AID, const fs::path& AFile) {
  std::string out;
  ASSERT_EQ(Admin(AHome,
                  {"conn", "add", "--id", AID, "--provider", "SQLite", "--database", AFile.string(),
                   "--login-sql",
                   "SELECT usr FROM users WHERE grp = :grp_id AND usr = :usr_id AND pw = :passwd"},
                  out),
            0)
      << out;
}

class Observability : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCodePage(kDefaultCodePage);
    FPort = test::FreePort();
    FMetricsPort = test::FreePort();
  }
  TTempDir FHome;
  TTempDir FScratch;
  int FPort = 0, FMetricsPort = 0;
};

// Known traffic, then Prometheus' own record of it through its query API; promtool accepts the
// exposition; velmora3-admin stats prints the figures.
TEST_F(Observability, PrometheusRecordsKnownTraffic) {
  MakeLoginDb(FHome / "login.db");
  AddSQLite(FHome.Path(), "LITE", FHome / "login.db");
  test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort),
                                     "MetricsPort=" + std::to_string(FMetricsPort)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();

  const int promPort = test::FreePort();
  test::WriteAll(FScratch / "prometheus.yml",
                 "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                 "  - job_name: velmora3\n    scrape_interval: 1s\n    static_configs:\n"
                 "      - targets: ['127.0.0.1:" +
                     std::to_string(FMetricsPort) + "']\n");
  TChild prom({"prometheus", "--config.file=" + (FScratch / "prometheus.yml").string(),
               "--storage.tsdb.path=" + (FScratch / "data").string(),
               "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
              FScratch.Path());
  ASSERT_TRUE(prom.Started());

  {
    TVLClient client;
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    client.Connect(o);
    for (int i = 0; i < 25; ++i) client.Ping();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Call('Z').Code, 'E');
    client.Select("LITE");
    EXPECT_THROW(client.Login("G1", "kim", "wrong"), TVLError);
    EXPECT_EQ(client.Login("G1", "kim", "pw").RowCount, 1);
    EXPECT_GT(client.Open("SELECT 1 AS one").RowCount, 0);
  }
  {
    // A connection ID the list lacks: E, and the service closes the connection.
    TVLClient client;
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    client.Connect(o);
    EXPECT_THROW(client.Select("NOSUCH"), TVLError);
  }

  // The exposition passes promtool's format and naming checks.
  test::WriteAll(FScratch / "metrics.txt", Get(FMetricsPort, "/metrics").Body);
  TChild promtool({"promtool", "check", "metrics"}, FScratch.Path(), FScratch / "metrics.txt");
  EXPECT_EQ(promtool.Wait(), 0) << promtool.Output();

  struct TCase {
    std::string Query;
    std::string Expected;
  };
  const TCase cases[] = {
      {"up{job=\"velmora3\"}", "1"},
      {"sum(velmora3_commands_total{command=\"D\",outcome=\"success\"})", "25"},
      {"sum(velmora3_commands_total{command=\"other\",outcome=\"E\"})", "3"},
      {"sum(velmora3_commands_total{command=\"S\"})", "2"},
      {"sum(velmora3_commands_total{command=\"K\",outcome=\"E\"})", "1"},
      {"sum(velmora3_commands_total{command=\"O\",outcome=\"success\"})", "1"},
      {"sum(velmora3_login_failures_total)", "1"},
      {"sum(velmora3_db_connects_total{conn_id=\"LITE\"})", "1"},
      {"sum(velmora3_connections_accepted_total)", "2"},
      {"sum(velmora3_connections_open)", "0"},
      {"sum(velmora3_command_duration_seconds_count{command=\"D\"})", "25"},
      // S, both K and O ran on the selected connection.
      {"sum(velmora3_provider_command_duration_seconds_count{provider=\"SQLite\"})", "4"},
      {"sum(velmora3_result_packet_size_bytes_count)", "2"},
  };
  const std::regex value("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]");
  for (const TCase& c : cases) {
    std::string last;
    // Prometheus needs a scrape after the traffic: wait for the value to arrive.
    const bool ok = WaitFor(
        [&] {
          httplib::Client api("127.0.0.1", promPort);
          const auto r =
              api.Get("/api/v1/query", httplib::Params{{"query", c.Query}}, httplib::Headers{});
          std::smatch m;
          if (!r || r->status != 200 || !std::regex_search(r->body, m, value)) return false;
          last = m[1];
          return last == c.Expected;
        },
        seconds(60));
    EXPECT_TRUE(ok) << c.Query << " = " << last << " (expected " << c.Expected << ")\n"
                    << prom.Output();
  }

  std::string out;
  ASSERT_EQ(Admin(FHome.Path(), {"stats", "--interval", "0.2"}, out), 0) << out;
  EXPECT_NE(out.find("state                ready"), std::string::npos) << out;
  EXPECT_NE(out.find("open sessions        0"), std::string::npos) << out;
  EXPECT_NE(out.find("commands total       33"), std::string::npos) << out;
  EXPECT_NE(out.find("errors total         5"), std::string::npos) << out;
  EXPECT_EQ(svc.Stop(), 0);
}

// /health/live answers whenever the endpoint runs; /health/ready needs the listener and, with
// ReadyCheckConnect, the default connection. Bad endpoint settings stop the start.
TEST_F(Observability, HealthAndSettings) {
  MakeLoginDb(FHome / "login.db");
  AddSQLite(FHome.Path(), "GOOD", FHome / "login.db");
  AddSQLite(FHome.Path(), "GONE", FHome / "missing.db");  // SQLite opens existing files only
  struct TCase {
    std::vector<std::string> Settings;
    bool Starts;
    int Ready;
    std::string Text;  // of /health/ready, or part of the start error
  };
  const std::string port = "Port=" + std::to_string(FPort);
  const std::string metrics = "MetricsPort=" + std::to_string(FMetricsPort);
  const TCase cases[] = {
      {{port, metrics}, true, 200, "ready\n"},
      {{port, metrics, "ReadyCheckConnect=1", "Default=GOOD"}, true, 200, "ready\n"},
      {{port, metrics, "ReadyCheckConnect=1", "Default=GONE"},
       true,
       503,
       "default connection cannot connect\n"},
      {{port, "MetricsPort=" + std::to_string(FPort)}, false, 0, "must differ"},
      {{port, "MetricsPort=70000"}, false, 0, "Invalid metrics port 70000"},
      {{port, metrics, "MetricsAddress=192.0.2.1"}, false, 0, "Cannot listen on the metrics"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Settings.back());
    test::WriteSettings(FHome.Path(), c.Settings);
    TServiceProcess svc(FHome.Path());
    if (!c.Starts) {
      EXPECT_FALSE(svc.WaitReady());
      EXPECT_EQ(svc.Wait(), 1);
      EXPECT_NE(svc.Stderr().find(c.Text), std::string::npos) << svc.Stderr();
      continue;
    }
    ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
    EXPECT_EQ(Get(FMetricsPort, "/health/live").Status, 200);
    THttp ready;
    // The connection check answers within its first round.
    WaitFor(
        [&] {
          ready = Get(FMetricsPort, "/health/ready");
          return ready.Body.find("not checked") == std::string::npos;
        },
        seconds(10));
    EXPECT_EQ(ready.Status, c.Ready);
    EXPECT_EQ(ready.Body, c.Text);
    EXPECT_EQ(Get(FMetricsPort, "/nothing").Status, 404);
    EXPECT_EQ(svc.Stop(), 0);
    // The endpoint ends with the service.
    EXPECT_EQ(Get(FMetricsPort, "/health/live").Status, 0);
  }
}

// HAProxy's status of the node, from its CSV statistics ("UP", "DOWN", ...).
std::string HaproxyStatus(int AStatsPort) {
  const THttp h = Get(AStatsPort, "/stats;csv");
  std::istringstream in(h.Body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("velmora,node1,", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    return f.size() > 17 ? f[17] : "";
  }
  return "";
}

// SIGTERM while a 5-second query runs: with enough DrainTime the query answers, the node turns
// not-ready (HAProxy marks it down), metrics keep answering and a new connection is refused;
// with too little the drain ends at its limit and the query's connection is closed.
TEST_F(Observability, DrainOnStop) {
  VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
  const TVLDBParam pg = test::PgParam();
  std::string out;
  ASSERT_EQ(Admin(FHome.Path(),
                  {"conn", "add", "--id", "PG", "--provider", pg.ProviderName, "--server",
                   pg.Server, "--port", std::to_string(pg.Port), "--database", pg.Database,
                   "--user", pg.UserName, "--password", pg.Password},
                  out),
            0)
      << out;
  struct TCase {
    int DrainTime;
    bool Answers;
  };
  for (const TCase c : {TCase{30, true}, TCase{1, false}}) {
    SCOPED_TRACE("DrainTime=" + std::to_string(c.DrainTime));
    test::WriteSettings(FHome.Path(), {"Port=" + std::to_string(FPort),
                                       "MetricsPort=" + std::to_string(FMetricsPort),
                                       "DrainTime=" + std::to_string(c.DrainTime), "LoginCheck=0"});
    TServiceProcess svc(FHome.Path());
    ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();

    const int statsPort = test::FreePort(), frontPort = test::FreePort();
    test::WriteAll(FScratch / "haproxy.cfg",
                   "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 10s\n"
                   "  timeout server 10s\n"
                   "listen stats\n  mode http\n  bind 127.0.0.1:" +
                       std::to_string(statsPort) +
                       "\n  stats enable\n  stats uri /stats\n"
                       "frontend front\n  bind 127.0.0.1:" +
                       std::to_string(frontPort) +
                       "\n  default_backend velmora\n"
                       "backend velmora\n  option httpchk GET /health/ready\n"
                       "  timeout check 2s\n"
                       "  server node1 127.0.0.1:" +
                       std::to_string(FPort) + " check port " + std::to_string(FMetricsPort) +
                       " inter 200ms fall 1 rise 1\n");
    TChild haproxy({"haproxy", "-db", "-f", (FScratch / "haproxy.cfg").string()}, FScratch.Path());
    ASSERT_TRUE(haproxy.Started());
    ASSERT_TRUE(WaitFor([&] { return HaproxyStatus(statsPort) == "UP"; }, seconds(20)))
        << haproxy.Output();

    // SIGTERM goes only once the query runs: a drain closes a session that is between commands,
    // so S still connecting to PostgreSQL must not pass for the command in flight.
    std::atomic<bool> answered{false}, selected{false};
    std::string answer, failure;
    steady_clock::time_point queryEnd;
    std::thread query([&] {
      try {
        TVLClient client;
        TVLClientOptions o;
        o.Host = "127.0.0.1";
        o.Port = FPort;
        o.IoTimeoutMs = 60000;
        client.Connect(o);
        client.Select("PG");
        selected = true;
        const TVLQueryResult r = client.Open("SELECT pg_sleep(5) AS s, 42 AS answer");
        answer = r.Packet;
        answered = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      queryEnd = steady_clock::now();
    });
    ASSERT_TRUE(WaitFor(
        [&] {
          // S is counted after it leaves the in-flight gauge, so once it is counted the one
          // command in flight is the query.
          return selected.load() &&
                 MetricValue(FMetricsPort, "velmora3_commands_total", {{"command", "S"}}) >= 1 &&
                 MetricValue(FMetricsPort, "velmora3_commands_in_flight") == 1;
        },
        seconds(10)))
        << failure;
    const auto stopAt = steady_clock::now();
    ::kill(svc.Pid(), SIGTERM);

    ASSERT_TRUE(WaitFor([&] { return Get(FMetricsPort, "/health/ready").Body == "draining\n"; },
                        seconds(3)));
    EXPECT_EQ(Get(FMetricsPort, "/health/ready").Status, 503);
    EXPECT_EQ(Get(FMetricsPort, "/health/live").Status, 200);
    EXPECT_EQ(MetricValue(FMetricsPort, "velmora3_draining"), 1);
    EXPECT_EQ(test::Connect(FPort), -1) << "a new connection during the drain";
    EXPECT_TRUE(WaitFor([&] { return HaproxyStatus(statsPort) == "DOWN"; }, seconds(3)))
        << HaproxyStatus(statsPort);

    query.join();
    EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
    const double took = duration<double>(queryEnd - stopAt).count();
    EXPECT_EQ(answered.load(), c.Answers) << failure;
    if (c.Answers) {
      EXPECT_NE(answer.find("42"), std::string::npos) << answer;
      EXPECT_LT(took, 20);
    } else {
      // The connection is closed when the drain time is over, before the query would end; the
      // process itself still waits for the database call to return, as any stop does.
      EXPECT_LT(took, 3.5) << "the drain ends at DrainTime";
    }
    const std::string logs = test::ReadLogs(FHome.Path());
    EXPECT_NE(logs.find(c.Answers ? "Drained: every connection ended" : "Drain time over"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
