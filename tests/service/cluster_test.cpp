// Several velmora3 nodes sharing one Redis, behind HAProxy, all real and on loopback: the
// client list spans the nodes, a newer login on one node locks out the older session on
// another, the login throttle counts across nodes, a killed node leaves the list within the TTL,
// and the nodes survive a Redis restart. Each test starts its own redis-server, nodes and
// HAProxy on free ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "client/client.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/promtext.h"

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/servers.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using test::WaitFor;

using namespace std::chrono;
using test::TServiceProcess;
using test::TTempDir;
namespace fs = std::filesystem;

std::string HttpGet(int APort, const std::string& APath) {
  httplib::Client c("127.0.0.1", APort);
  c.set_url_encode(false);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  const auto r = c.Get(APath);
  return r && r->status == 200 ? r->body : std::string();
}

// The value of AName on a node's /metrics; -1 when the endpoint did not answer in three tries
// (a node under a sanitizer on a busy machine can miss one request's time-out).
double Metric(int AMetricsPort, const std::string& AName) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string body = HttpGet(AMetricsPort, "/metrics");
    if (!body.empty()) return SumOf(ParseMetricsText(body), AName, {});
  }
  return -1;
}

// The full path of program AName: on PATH, or in the sbin folders Debian installs haproxy into
// and a user's PATH often lacks; empty when it is not installed.
std::string FindProgram(const std::string& AName) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / AName;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Skips the test (fails it under VELMORA_DB_REQUIRED=1, as scripts/test.sh runs) when AName is
// not installed; its full path otherwise.
#define REQUIRE_PROGRAM(AVar, AName, APackage)                                                 \
  const std::string AVar = FindProgram(AName);                                                 \
  if (AVar.empty()) {                                                                          \
    if (test::DbRequired()) FAIL() << AName " is not installed (Debian package " APackage ")"; \
    GTEST_SKIP() << AName " is not installed (Debian package " APackage                        \
                          ", in scripts/packages.txt): the cluster tests need it";             \
  }

// A helper program (redis-server, haproxy) as a child process, output in a file of AScratch;
// killed with ASignal when the object goes.
class TChild {
 public:
  TChild(const std::vector<std::string>& AArgs, const fs::path& AScratch) {
    std::vector<std::string> args = AArgs;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    FOut = AScratch / (fs::path(AArgs[0]).filename().string() + ".out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&FPid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TChild() { Kill(SIGKILL); }
  // Waits for the end of the process; its exit code.
  int Wait() {
    int st = 0;
    ::waitpid(FPid, &st, 0);
    FPid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool Started() const { return FPid > 0; }
  // False once the process has ended (reaped here).
  bool Running() {
    if (FPid <= 0) return false;
    int st = 0;
    if (::waitpid(FPid, &st, WNOHANG) != FPid) return true;
    FPid = -1;
    return false;
  }
  void Kill(int ASignal) {
    if (FPid <= 0) return;
    ::kill(FPid, ASignal);
    int st = 0;
    ::waitpid(FPid, &st, 0);
    FPid = -1;
  }
  std::string Output() const { return test::ReadAll(FOut); }

 private:
  pid_t FPid = -1;
  fs::path FOut;
};

// redis-server (full path AProgram) on APort without persistence; waits until it answers PING.
// A restart on the port of an earlier server can find the port taken for a moment: any outgoing
// loopback connection of a process on this machine may draw it as its local port (it lies in
// the ephemeral range), a node's reconnect to the absent server among them. A server that ends
// at once is therefore started again until it stays up.
std::unique_ptr<TChild> StartRedis(const std::string& AProgram, int APort,
                                   const fs::path& AScratch) {
  const auto deadline = steady_clock::now() + seconds(30);
  std::unique_ptr<TChild> r;
  bool up = false;
  while (!up && steady_clock::now() < deadline) {
    r = std::make_unique<TChild>(
        std::vector<std::string>{AProgram, "--port", std::to_string(APort), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no", "--dir", AScratch.string()},
        AScratch);
    up = WaitFor(
        [&] {
          if (!r->Running()) return true;  // ended: start again below
          const int fd = test::Connect(APort);
          if (fd < 0) return false;
          const std::string ping = "PING\r\n";
          bool ok = ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == 6 &&
                    test::Probe(fd, 2000) == "data";
          char buf[16] = {};
          ok = ok && ::recv(fd, buf, sizeof buf - 1, 0) > 0 &&
               std::string(buf).rfind("+PONG", 0) == 0;
          ::close(fd);
          return ok;
        },
        duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (up && !r->Running()) {
      up = false;
      std::this_thread::sleep_for(milliseconds(250));
    }
  }
  if (!up) throw std::runtime_error("redis-server did not answer: " + r->Output());
  return r;
}

// HAProxy's status of each server of backend velmora ("UP", "DOWN", ...), by server name.
std::map<std::string, std::string> HaproxyStatus(int AStatsPort) {
  std::map<std::string, std::string> out;
  std::istringstream in(HttpGet(AStatsPort, "/stats;csv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("velmora,node", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() > 17) out[f[1]] = f[17];
  }
  return out;
}

void MakeLoginDb(const fs::path& AFile) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(AFile.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE users (grp TEXT, usr TEXT, pw TEXT);";
  for (const char* u : {"kim", "lee", "obs0", "obs1", "obs2", "u0", "u1", "u2", "u3", "u4", "u5"})
    sql += std::string("INSERT INTO users VALUES ('G1', '") + u + "', 'pw');";
  for (int i = 0; i < 10; ++i)
    sql += "INSERT INTO users VALUES ('G1', 'dup" + std::to_string(i) + "', 'pw');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

int RunAdmin(const fs::path& AHome, std::vector<std::string> AArgs, const fs::path& AScratch) {
  AArgs.insert(AArgs.begin(),
               {std::string(VELMORA_BIN_DIR) + "/velmora3-admin", "--home", AHome.string()});
  TChild c(AArgs, AScratch);
  return c.Wait();
}

// One node: its home, ports and process.
struct TNode {
  TTempDir Home;
  int Port = test::FreePort();
  int MetricsPort = test::FreePort();
  std::unique_ptr<TServiceProcess> Proc;
};

class Cluster : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;
  static constexpr int kTTL = 3;

  void SetUp() override {
    test::SanitizerOptions();
    REQUIRE_PROGRAM(redis, "redis-server", "redis-server");
    FRedisProgram = redis;
    SetCodePage(kDefaultCodePage);
    FRedisPort = test::FreePort();
    FRedis = StartRedis(FRedisProgram, FRedisPort, FScratch.Path());
    fs::create_directories(FShared / "Files");
    MakeLoginDb(FShared / "login.db");
  }

  // Every node still running stops cleanly; under the sanitizer builds none reported an error
  // (at the stop LeakSanitizer checks the process too).
  void TearDown() override {
    for (int i = 0; i < kNodes; ++i) {
      TNode& n = FNodes[i];
      if (!n.Proc) continue;
      if (!n.Proc->Exited()) {
        EXPECT_EQ(n.Proc->Stop(), 0) << "node" << i << ": " << n.Proc->Stderr();
      }
      EXPECT_FALSE(test::SanitizerReport(n.Proc->Stderr()))
          << "node" << i << ": " << n.Proc->Stderr();
    }
  }

  void WriteHome(TNode& ANode, int AIndex, const std::vector<std::string>& AExtra) {
    ASSERT_EQ(RunAdmin(ANode.Home.Path(),
                       {"conn", "add", "--id", "LITE", "--provider", "SQLite", "--database",
                        (FShared / "login.db").string(), "--login-sql",
                        "SELECT usr FROM users WHERE grp = :grp_id AND usr = :usr_id AND "
                        "pw = :passwd"},
                       FScratch.Path()),
              0);
    std::vector<std::string> lines{"Port=" + std::to_string(ANode.Port),
                                   "MetricsPort=" + std::to_string(ANode.MetricsPort),
                                   "PublicFolder=" + (FShared / "Files").string(),
                                   "PrivateFolder=" + (FShared / "Files").string(),
                                   "NodeName=node" + std::to_string(AIndex),
                                   "ClusterTTL=" + std::to_string(kTTL)};
    lines.insert(lines.end(), AExtra.begin(), AExtra.end());
    test::WriteSettings(ANode.Home.Path(), lines);
  }

  void StartNodes(const std::vector<std::string>& AExtra) {
    for (int i = 0; i < kNodes; ++i) {
      WriteHome(FNodes[i], i, AExtra);
      FNodes[i].Proc = std::make_unique<TServiceProcess>(FNodes[i].Home.Path());
    }
    for (auto& n : FNodes) ASSERT_TRUE(n.Proc->WaitReady()) << n.Proc->Stderr();
    for (auto& n : FNodes)
      ASSERT_TRUE(
          WaitFor([&] { return Metric(n.MetricsPort, "velmora3_cluster_up") == 1; }, seconds(20)))
          << test::ReadLogs(n.Home.Path());
  }

  std::string RedisAddress() const {
    return "ClusterRedis=127.0.0.1:" + std::to_string(FRedisPort);
  }

  void StartHaproxy(const std::string& AProgram) {
    FStatsPort = test::FreePort();
    FFrontPort = test::FreePort();
    std::string cfg =
        "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 60s\n"
        "  timeout server 60s\n"
        "listen stats\n  mode http\n  bind 127.0.0.1:" +
        std::to_string(FStatsPort) +
        "\n  stats enable\n  stats uri /stats\n"
        "frontend front\n  bind 127.0.0.1:" +
        std::to_string(FFrontPort) +
        "\n  default_backend velmora\n"
        "backend velmora\n  balance leastconn\n  option httpchk GET /health/ready\n"
        "  timeout check 5s\n";
    for (int i = 0; i < kNodes; ++i)
      cfg += "  server node" + std::to_string(i) + " 127.0.0.1:" + std::to_string(FNodes[i].Port) +
             " check port " + std::to_string(FNodes[i].MetricsPort) +
             " inter 300ms fall 3 rise 2\n";
    test::WriteAll(FScratch / "haproxy.cfg", cfg);
    FHaproxy = std::make_unique<TChild>(
        std::vector<std::string>{AProgram, "-db", "-f", (FScratch / "haproxy.cfg").string()},
        FScratch.Path());
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto s = HaproxyStatus(FStatsPort);
          return s.size() == kNodes &&
                 std::all_of(s.begin(), s.end(), [](const auto& e) { return e.second == "UP"; });
        },
        seconds(20)))
        << FHaproxy->Output();
  }

  static TVLClient Client(int APort, const std::string& AUser) {
    TVLClient c;
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = APort;
    o.IoTimeoutMs = 30000;
    c.Connect(o);
    c.Select("LITE");
    c.Login("G1", AUser, "pw");
    return c;
  }

  TTempDir FScratch, FShared;
  std::string FRedisProgram;
  int FRedisPort = 0, FStatsPort = 0, FFrontPort = 0;
  std::unique_ptr<TChild> FRedis, FHaproxy;
  TNode FNodes[kNodes];
};

// Through HAProxy: the clients spread over the nodes and L on every node lists all of them; a
// login of the same user on another node locks out the older session; kill -9 of a node: its
// clients reconnect through HAProxy and its sessions leave L within the TTL; a Redis restart:
// the nodes serve alone meanwhile and L is whole again once it is back.
TEST_F(Cluster, OneViewAcrossNodes) {
  REQUIRE_PROGRAM(haproxy, "haproxy", "haproxy");
  ASSERT_NO_FATAL_FAILURE(StartNodes({RedisAddress(), "MultiAccess=0"}));
  ASSERT_NO_FATAL_FAILURE(StartHaproxy(haproxy));

  std::vector<TVLClient> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Client(FFrontPort, "u" + std::to_string(i)));
  for (auto& n : FNodes)
    EXPECT_GE(Metric(n.MetricsPort, "velmora3_connections_open"), 1) << "leastconn spreads";

  std::vector<TVLClient> observers;
  for (int i = 0; i < kNodes; ++i)
    observers.push_back(Client(FNodes[i].Port, "obs" + std::to_string(i)));
  const int total = 6 + kNodes;
  for (int i = 0; i < kNodes; ++i)
    EXPECT_TRUE(WaitFor(
        [&] {
          // Every row, with the login of each (a login reaches the other nodes moments later).
          const TVLQueryResult r = observers[i].Clients();
          return r.RowCount == total && test::Count(r.Packet, "GroupID=\"G1\"") == total;
        },
        seconds(10)))
        << "node" << i << ": " << observers[i].Clients().Packet;
  // The rows of the other nodes carry the same fields as local ones.
  const std::string list = observers[0].Clients().Packet;
  for (int i = 0; i < kNodes; ++i)
    EXPECT_EQ(test::Count(list, "UserID=\"obs" + std::to_string(i) + "\""), 1) << list;
  EXPECT_EQ(test::Count(list, "GroupID=\"G1\""), total) << list;

  // Lock-out across nodes: kim on node0, then kim on node1; the older one is refused with e
  // and closed, the newer one works. Then the newest, on node0 again, wins over node1's.
  {
    TVLClient older = Client(FNodes[0].Port, "kim");
    TVLClient newer = Client(FNodes[1].Port, "kim");
    ASSERT_TRUE(
        WaitFor([&] { return Metric(FNodes[0].MetricsPort, "velmora3_lockouts_total") >= 1; },
                seconds(10)));
    EXPECT_THROW(older.Open("SELECT 1 AS one"), TVLError);
    EXPECT_TRUE(older.Locked());
    ASSERT_TRUE(older.LastErrorReply());
    EXPECT_EQ(older.LastErrorReply()->Code, 'e');
    EXPECT_EQ(newer.Open("SELECT 1 AS one").RowCount, 1);
    TVLClient newest = Client(FNodes[0].Port, "kim");
    ASSERT_TRUE(
        WaitFor([&] { return Metric(FNodes[1].MetricsPort, "velmora3_lockouts_total") >= 1; },
                seconds(10)));
    EXPECT_THROW(newer.Open("SELECT 1 AS one"), TVLError);
    EXPECT_TRUE(newer.Locked());
    EXPECT_EQ(newest.Open("SELECT 1 AS one").RowCount, 1);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(WaitFor([&] { return observers[i].Clients().RowCount == total; }, seconds(10)));

  // kill -9 node2: its clients' next command fails; they reconnect through HAProxy to a live
  // node and continue; its sessions leave L on the others within the TTL.
  FNodes[2].Proc->Stop(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return HaproxyStatus(FStatsPort)["node2"] == "DOWN"; }, seconds(10)));
  int moved = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    try {
      clients[i].Ping();
    } catch (const std::exception&) {
      clients[i] = Client(FFrontPort, "u" + std::to_string(i));
      clients[i].Ping();
      ++moved;
    }
  }
  EXPECT_GE(moved, 1);
  const auto killedAt = steady_clock::now();
  EXPECT_TRUE(
      WaitFor([&] { return observers[0].Clients().RowCount == total - 1; }, seconds(kTTL * 4)))
      << observers[0].Clients().Packet;
  EXPECT_LT(duration_cast<seconds>(steady_clock::now() - killedAt).count(), kTTL * 4);
  EXPECT_TRUE(WaitFor([&] { return observers[1].Clients().RowCount == total - 1; }, seconds(5)))
      << observers[1].Clients().Packet;

  // Redis restarts: the nodes notice, keep answering L with their own sessions, and the list is
  // whole again once they are back.
  FRedis->Kill(SIGKILL);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(WaitFor([&] { return Metric(FNodes[i].MetricsPort, "velmora3_cluster_up") == 0; },
                        seconds(10)));
  const int local0 = static_cast<int>(Metric(FNodes[0].MetricsPort, "velmora3_connections_open"));
  EXPECT_EQ(observers[0].Clients().RowCount, local0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return test::ReadLogs(FNodes[0].Home.Path()).find("Cluster Down!") != std::string::npos;
      },
      seconds(5)))
      << test::ReadLogs(FNodes[0].Home.Path());
  FRedis = StartRedis(FRedisProgram, FRedisPort, FScratch.Path());
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(WaitFor([&] { return observers[i].Clients().RowCount == total - 1; }, seconds(15)))
        << observers[i].Clients().Packet;
  EXPECT_GE(Metric(FNodes[0].MetricsPort, "velmora3_cluster_down_total"), 1);
  // The shared login sequence came back above the live sessions' numbers: a new login still
  // wins over the one before the restart.
  TVLClient first = Client(FNodes[0].Port, "lee");
  TVLClient second = Client(FNodes[1].Port, "lee");
  ASSERT_TRUE(WaitFor([&] { return Metric(FNodes[0].MetricsPort, "velmora3_lockouts_total") >= 2; },
                      seconds(10)));
  EXPECT_THROW(first.Open("SELECT 1 AS one"), TVLError);
  EXPECT_EQ(second.Open("SELECT 1 AS one").RowCount, 1);
}

// A node stopped with SIGTERM drains: HAProxy marks it down while its running command goes on,
// new clients land on the other nodes, and once it has ended its sessions leave L.
TEST_F(Cluster, DrainingNodeIsTakenOut) {
  REQUIRE_PROGRAM(haproxy, "haproxy", "haproxy");
  // The query below runs until QueryTimeOut cancels it, which keeps node1 draining meanwhile.
  ASSERT_NO_FATAL_FAILURE(StartNodes({RedisAddress(), "DrainTime=60", "QueryTimeOut=10"}));
  ASSERT_NO_FATAL_FAILURE(StartHaproxy(haproxy));
  TVLClient observer = Client(FNodes[0].Port, "obs0");
  TVLClient idle = Client(FNodes[1].Port, "u0");
  std::atomic<bool> ended{false};
  std::string outcome;
  std::thread query([&] {
    try {
      TVLClient c = Client(FNodes[1].Port, "u1");
      c.Open(test::kSQLiteEndless);
      outcome = "answered";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    ended = true;
  });
  ASSERT_TRUE(
      WaitFor([&] { return Metric(FNodes[1].MetricsPort, "velmora3_commands_in_flight") == 1; },
              seconds(20)));
  ASSERT_TRUE(WaitFor([&] { return observer.Clients().RowCount == 3; }, seconds(10)))
      << observer.Clients().Packet;
  ::kill(FNodes[1].Proc->Pid(), SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return HaproxyStatus(FStatsPort)["node1"] == "DOWN"; }, seconds(20)));
  EXPECT_FALSE(ended.load()) << "the running command was cut short: " << outcome;
  EXPECT_FALSE(FNodes[1].Proc->Exited());
  for (int i = 0; i < 4; ++i) {
    TVLClient c = Client(FFrontPort, "u" + std::to_string(2 + i));
    EXPECT_EQ(c.Open("SELECT 1 AS one").RowCount, 1);
  }
  // The idle session was closed by the drain; the running command's connection stays.
  EXPECT_TRUE(
      WaitFor([&] { return Metric(FNodes[1].MetricsPort, "velmora3_connections_open") == 1; },
              seconds(10)));
  query.join();
  EXPECT_NE(outcome, "answered");
  EXPECT_EQ(FNodes[1].Proc->Wait(), 0) << FNodes[1].Proc->Stderr();
  EXPECT_TRUE(WaitFor([&] { return observer.Clients().RowCount == 1; }, seconds(kTTL * 4)))
      << observer.Clients().Packet;
}

// Two logins of one user at the same moment, several rounds, on two nodes and on one cluster
// node: exactly one of the two sessions is locked out, never both and never neither.
TEST_F(Cluster, OverlappingLoginsNewestWins) {
  ASSERT_NO_FATAL_FAILURE(StartNodes({RedisAddress(), "MultiAccess=0"}));
  auto lockouts = [&] {
    return Metric(FNodes[0].MetricsPort, "velmora3_lockouts_total") +
           Metric(FNodes[1].MetricsPort, "velmora3_lockouts_total");
  };
  for (int round = 0; round < 10; ++round) {
    // Rounds 0-4: nodes 0 and 1; rounds 5-9: both on node 0.
    const int nodeB = round < 5 ? 1 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", nodes 0 and " + std::to_string(nodeB));
    const std::string user = "dup" + std::to_string(round);
    const double before = lockouts();
    TVLClient a, b;
    std::atomic<int> ready{0};
    auto login = [&](TVLClient& AClient, int ANode) {
      TVLClientOptions o;
      o.Host = "127.0.0.1";
      o.Port = FNodes[ANode].Port;
      AClient.Connect(o);
      AClient.Select("LITE");
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      AClient.Login("G1", user, "pw");
    };
    std::thread ta([&] { login(a, 0); });
    std::thread tb([&] { login(b, nodeB); });
    ta.join();
    tb.join();
    ASSERT_TRUE(WaitFor([&] { return lockouts() >= before + 1; }, seconds(10)));
    int works = 0;
    for (TVLClient* c : {&a, &b}) {
      try {
        if (c->Open("SELECT 1 AS one").RowCount == 1) ++works;
      } catch (const TVLError&) {
        EXPECT_TRUE(c->Locked());
      }
    }
    EXPECT_EQ(works, 1);
  }
}

// Failed logins of one address count across nodes: two on node0 and one on node1 reach the
// limit of three, and node0 then refuses even a correct login.
TEST_F(Cluster, LoginThrottleAcrossNodes) {
  ASSERT_NO_FATAL_FAILURE(StartNodes({RedisAddress(), "LoginFailLimit=3", "LoginFailPause=60"}));
  auto fail = [&](int ANode) {
    TVLClient c;
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FNodes[ANode].Port;
    c.Connect(o);
    c.Select("LITE");
    EXPECT_THROW(c.Login("G1", "kim", "wrong"), TVLError);
  };
  fail(0);
  fail(0);
  fail(1);
  // The pause node1 started reaches node0 by announcement, within moments; a correct login
  // tried meanwhile succeeds and counts nothing.
  std::optional<TVLErrorReply> refusal;
  EXPECT_TRUE(WaitFor(
      [&] {
        TVLClient c;
        TVLClientOptions o;
        o.Host = "127.0.0.1";
        o.Port = FNodes[0].Port;
        c.Connect(o);
        c.Select("LITE");
        try {
          c.Login("G1", "kim", "pw");
          return false;
        } catch (const TVLError&) {
          refusal = c.LastErrorReply();
          return true;
        }
      },
      seconds(10)));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Value, -2) << refusal->Text;
  EXPECT_NE(refusal->Text.find("Too many failed logins"), std::string::npos);
}

// A node whose Redis is not there starts and serves alone: L lists its own sessions, the
// metrics and the log say so, and no request waits for Redis.
TEST_F(Cluster, RedisAbsentNodeServesAlone) {
  FRedis->Kill(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(WriteHome(FNodes[0], 0, {RedisAddress(), "ClusterTimeOut=100"}));
  FNodes[0].Proc = std::make_unique<TServiceProcess>(FNodes[0].Home.Path());
  ASSERT_TRUE(FNodes[0].Proc->WaitReady()) << FNodes[0].Proc->Stderr();
  EXPECT_EQ(Metric(FNodes[0].MetricsPort, "velmora3_cluster_up"), 0);
  TVLClient a = Client(FNodes[0].Port, "u0");
  TVLClient b = Client(FNodes[0].Port, "u1");
  EXPECT_EQ(a.Clients().RowCount, 2);
  EXPECT_TRUE(WaitFor(
      [&] {
        return test::ReadLogs(FNodes[0].Home.Path()).find("Cluster Down!") != std::string::npos;
      },
      seconds(10)));
  // Redis appears: the node joins and writes its sessions.
  FRedis = StartRedis(FRedisProgram, FRedisPort, FScratch.Path());
  EXPECT_TRUE(WaitFor([&] { return Metric(FNodes[0].MetricsPort, "velmora3_cluster_up") == 1; },
                      seconds(15)));
  EXPECT_EQ(a.Clients().RowCount, 2);
}

// A bad ClusterRedis value refuses the start, as a bad port does.
TEST_F(Cluster, BadAddressRefusesStart) {
  ASSERT_NO_FATAL_FAILURE(WriteHome(FNodes[0], 0, {"ClusterRedis=127.0.0.1:notaport"}));
  TServiceProcess svc(FNodes[0].Home.Path());
  EXPECT_FALSE(svc.WaitReady());
  EXPECT_NE(svc.Wait(), 0);
}

}  // namespace
}  // namespace velmora
