// bench_cluster: the cost of the cluster, all on loopback. Starts its own redis-server, three
// cluster nodes (MultiAccess=0, ClusterRedis), one node without cluster settings and HAProxy
// (TCP, leastconn) in front of 1, 2 and 3 cluster nodes, then measures
//   - K latency (one login per connection): cluster node vs the single node;
//   - L latency with --sessions sessions spread over the three nodes vs the same number on the
//     single node;
//   - D and one-row O throughput of --clients clients through HAProxy to 1, 2 and 3 nodes vs
//     straight to one node.
// Usage: bench_cluster [--sessions N] [--clients N] [--seconds S]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/error.h"
#include "tests/support/files.h"
#include "tests/support/net.h"

extern char** environ;

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using velmora::TVLClient;
using velmora::TVLClientOptions;
using velmora::test::FreePort;

class TProc {
 public:
  explicit TProc(std::vector<std::string> AArgs, const fs::path& AOut) {
    std::vector<char*> argv;
    for (auto& s : AArgs) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, AOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&FPid, argv[0], &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TProc() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  int Wait() {
    int st = 0;
    ::waitpid(FPid, &st, 0);
    FPid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t FPid = -1;
};

bool Answers(int APort) {
  TVLClient c;
  TVLClientOptions o;
  o.Host = "127.0.0.1";
  o.Port = APort;
  o.ConnectTimeoutMs = 500;
  try {
    c.Connect(o);
    c.Ping();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WaitFor(const std::function<bool()>& ACondition) {
  for (int i = 0; i < 300; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

struct TNode {
  fs::path Home;
  int Port = FreePort();
  std::unique_ptr<TProc> Proc;
};

TVLClient LoggedIn(int APort, const std::string& AUser) {
  TVLClient c;
  TVLClientOptions o;
  o.Host = "127.0.0.1";
  o.Port = APort;
  c.Connect(o);
  c.Select("LITE");
  c.Login("G1", AUser, "pw");
  return c;
}

// Times of ACount calls of AStep, in microseconds, appended to AUs.
void Time(int ACount, const std::function<void()>& AStep, std::vector<double>& AUs) {
  for (int i = 0; i < ACount; ++i) {
    const auto t0 = steady_clock::now();
    AStep();
    AUs.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
}

// p50 and mean of times in microseconds.
std::pair<double, double> Summary(std::vector<double> us) {
  double sum = 0;
  for (double u : us) sum += u;
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], sum / static_cast<double>(us.size())};
}

// p50 and mean of ACount calls of AStep, in microseconds.
std::pair<double, double> Latency(int ACount, const std::function<void()>& AStep) {
  std::vector<double> us;
  Time(ACount, AStep, us);
  return Summary(std::move(us));
}

// The load average of the last minute, as uptime shows it.
std::string LoadAverage() {
  std::string s = velmora::test::ReadAll("/proc/loadavg");
  return s.substr(0, s.find(' '));
}

// Round trips per second of AClients clients for ASeconds against APort.
double Throughput(int APort, int AClients, double ASeconds, bool AQuery) {
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < AClients; ++i)
    threads.emplace_back([&, i] {
      TVLClient c = LoggedIn(APort, "u" + std::to_string(i));
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (AQuery)
          c.Open("SELECT 1 AS one");
        else
          c.Ping();
        ++n;
      }
      total += n;
    });
  std::this_thread::sleep_for(duration<double>(ASeconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / ASeconds;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 1000, clients = 8;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/velmora-bench-cluster-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path log = root / "out.log";
  const std::string bin = VELMORA_BIN_DIR;

  sqlite3* db = nullptr;
  sqlite3_open((root / "login.db").c_str(), &db);
  std::string sql = "CREATE TABLE users (grp TEXT, usr TEXT, pw TEXT);";
  for (int i = 0; i < std::max(sessions, clients) + 8; ++i)
    sql += "INSERT INTO users VALUES ('G1', 'u" + std::to_string(i) + "', 'pw');";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);

  const int redisPort = FreePort();
  TProc redis({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save",
               "", "--appendonly", "no", "--dir", root.string()},
              log);

  auto makeNode = [&](TNode& ANode, const std::string& AName, bool ACluster) {
    ANode.Home = root / AName;
    fs::create_directories(ANode.Home);
    TProc admin(
        {bin + "/velmora3-admin", "--home", ANode.Home.string(), "conn", "add", "--id", "LITE",
         "--provider", "SQLite", "--database", (root / "login.db").string(), "--login-sql",
         "SELECT usr FROM users WHERE grp = :grp_id AND usr = :usr_id AND pw = :passwd"},
        log);
    admin.Wait();
    std::ofstream ini(ANode.Home / "Velmora3.ini");
    ini << "[Setup]\nPort=" << ANode.Port << "\nMaxConn=0\nMultiAccess=0\nLoginFailLimit=0\n";
    if (ACluster) ini << "ClusterRedis=127.0.0.1:" << redisPort << "\nNodeName=" << AName << "\n";
    ini.close();
    ANode.Proc = std::make_unique<TProc>(
        std::vector<std::string>{bin + "/velmora3", "--home", ANode.Home.string()}, log);
  };
  TNode nodes[3], single;
  for (int i = 0; i < 3; ++i) makeNode(nodes[i], "node" + std::to_string(i), true);
  makeNode(single, "single", false);
  for (TNode* n : {&nodes[0], &nodes[1], &nodes[2], &single})
    if (!WaitFor([&] { return Answers(n->Port); })) {
      std::fprintf(stderr, "a node did not start; see %s\n", log.c_str());
      return 1;
    }

  // HAProxy in front of the first 1, 2 and 3 cluster nodes.
  int front[3];
  std::vector<std::unique_ptr<TProc>> haproxies;
  for (int k = 0; k < 3; ++k) {
    front[k] = FreePort();
    const fs::path cfg = root / ("haproxy" + std::to_string(k) + ".cfg");
    std::ofstream f(cfg);
    f << "global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 1s\n"
         "  timeout client 60s\n  timeout server 60s\nfrontend front\n  bind 127.0.0.1:"
      << front[k] << "\n  default_backend b\nbackend b\n  balance leastconn\n";
    for (int i = 0; i <= k; ++i) f << "  server n" << i << " 127.0.0.1:" << nodes[i].Port << "\n";
    f.close();
    haproxies.push_back(std::make_unique<TProc>(
        std::vector<std::string>{"haproxy", "-db", "-f", cfg.string()}, log));
    if (!WaitFor([&] { return Answers(front[k]); })) {
      std::fprintf(stderr, "HAProxy did not start; see %s\n", log.c_str());
      return 1;
    }
  }

  std::printf("bench_cluster: %d sessions for L, %d clients for D/O, %.1f s per figure\n", sessions,
              clients, seconds);
  std::printf("load average (1 min) at the start: %s\n", LoadAverage().c_str());
  // K: one login per fresh connection (connect and S untimed: a repeated K on one connection
  // lengthens the session's ID text every time, which would be measured as well), in
  // alternating rounds on the single node and the cluster node, so a change of the machine's
  // load during the run weighs on both alike.
  {
    auto login = [&](int APort, std::vector<double>& AUs) {
      TVLClient c;
      TVLClientOptions o;
      o.Host = "127.0.0.1";
      o.Port = APort;
      c.Connect(o);
      c.Select("LITE");
      Time(
          1, [&] { c.Login("G1", "u0", "pw"); }, AUs);
    };
    std::vector<double> usOff, usOn;
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 50; ++i) login(single.Port, usOff);
      for (int i = 0; i < 50; ++i) login(nodes[0].Port, usOn);
    }
    const auto kOff = Summary(std::move(usOff));
    const auto kOn = Summary(std::move(usOn));
    std::printf("K   single node  p50 %8.1f us  mean %8.1f us\n", kOff.first, kOff.second);
    std::printf("K   cluster node p50 %8.1f us  mean %8.1f us   ratio (p50) %.2f\n", kOn.first,
                kOn.second, kOn.first / kOff.first);
  }

  // L with AN sessions held open.
  auto listLatency = [&](const std::vector<int>& APorts, int AExpect) {
    std::vector<TVLClient> held;
    for (int i = 0; i < sessions; ++i)
      held.push_back(LoggedIn(APorts[static_cast<std::size_t>(i) % APorts.size()],
                              "u" + std::to_string(i + 8)));
    TVLClient c = LoggedIn(APorts[0], "u1");
    WaitFor([&] { return c.Clients().RowCount >= AExpect; });
    const int rows = c.Clients().RowCount;
    const auto r = Latency(50, [&] { c.Clients(); });
    return std::make_pair(r, rows);
  };
  const auto lOff = listLatency({single.Port}, sessions + 1);
  const auto lOn = listLatency({nodes[0].Port, nodes[1].Port, nodes[2].Port}, sessions + 1);
  std::printf("L   single node  %5d rows  p50 %8.1f us  mean %8.1f us\n", lOff.second,
              lOff.first.first, lOff.first.second);
  std::printf("L   3 nodes      %5d rows  p50 %8.1f us  mean %8.1f us   ratio (p50) %.2f\n",
              lOn.second, lOn.first.first, lOn.first.second, lOn.first.first / lOff.first.first);

  for (const bool query : {false, true}) {
    const char* what = query ? "O" : "D";
    const double direct = Throughput(nodes[0].Port, clients, seconds, query);
    std::printf("%s   direct to one node     %9.0f/s\n", what, direct);
    for (int k = 0; k < 3; ++k) {
      const double via = Throughput(front[k], clients, seconds, query);
      std::printf("%s   HAProxy to %d node(s)   %9.0f/s   ratio %.2f\n", what, k + 1, via,
                  via / direct);
    }
  }
  std::printf("load average (1 min) at the end: %s\n", LoadAverage().c_str());
  haproxies.clear();
  for (TNode* n : {&nodes[0], &nodes[1], &nodes[2], &single}) n->Proc.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
