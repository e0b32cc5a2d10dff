// velmora3-load: load program for the service on this machine.
//
// For each client count it runs N concurrent clients, each on its own thread and connection,
// doing round trips of one workload for a fixed time (bounded in time and in count), and prints
// round trips per second with the p50, p99 and p99.9 latency and the fewest and most round trips
// one client made (how evenly the target served its clients). In the same run it measures a minimal
// TCP echo server/client pair on loopback with the same frame sizes, the floor for the round
// trip on this machine. With --idle N it holds N idle connections and reports the resident
// memory growth of a given process per connection (from /proc/PID/status).
//
// Workloads (TLoadWorkload, registered in MakeWorkload):
//   ping   `D` round trips.
//   query  each client selects a connection and logs in once, then runs a one-row `O` with an
//          integer parameter per round trip. With --db (the SQLite file behind that connection)
//          the same statement is also run in-process with libsqlite3 (prepared once, then bind,
//          step, read every column, reset): the database's own floor. The report relates the
//          time per query at 1 client to echo round trip + direct query. With --large-rows N
//          one client also fetches an N-row table (made in the --db file when missing) and the
//          time until the whole packet has arrived is compared with the direct fetch of the
//          same rows.
//   pg     the query workload against a service connection to PostgreSQL, side by side with the
//          same statement sent with libpq straight to the server (--pg, a libpq connection
//          string) and through pgbouncer in session mode (--pgbouncer). Each libpq session
//          connects once, then per round trip sends the statement with its integer parameter
//          (PQexecParams, the way the service's provider sends one `O`) and reads every column.
//          The program makes the tables it needs through --pg (load_products with five rows,
//          load_users, load_versions) and reports the service's rate relative to the other two.
//
// Targets are restricted to loopback addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "client/client.h"
#include "client/params.h"
#include "common/error.h"

namespace velmora {
namespace {

using TClock = std::chrono::steady_clock;

struct TLoadOptions {
  std::string Host = "127.0.0.1";
  int Port = kDefaultPort;
  std::vector<int> Clients{1, 64};
  double Seconds = 3;
  std::int64_t MaxRoundTrips = 2'000'000;  // per client and level
  std::string Workload = "ping";
  bool EchoOnly = false;
  bool NoEcho = false;
  bool LibraryOnEcho = false;
  int Idle = 0;
  int Pid = 0;
  // query workload
  std::string ConnID;  // empty: the service's default connection
  std::string Group = "G1", User = "kim", Password = "demo";
  std::string QuerySQL = "SELECT id, name, price, stock FROM products WHERE id = :id";
  int IdMax = 5;        // the parameter runs 1, 2, ..., IdMax, 1, ...
  std::string DbPath;   // SQLite file of the connection, for the direct floor
  int LargeRows = 0;    // rows of the large-result run; 0: none
  int LargeRepeat = 3;  // the best of this many fetches counts
  // pg workload
  std::string PgDirect;   // libpq connection string of the server itself
  std::string PgBouncer;  // libpq connection string through pgbouncer; empty: not measured
  std::vector<std::string> MoreConns;  // pg: further service connection IDs measured after --conn
  bool Backends = false;  // pg: report the server's most client backends during each level
  int RssPid = 0;         // report this process's resident memory growth per client per level
  // TLS: the service's TLS port; each service measurement is then repeated over TLS.
  int TLSPort = 0;
  std::string TLSCA;                                // CA file of the service certificate
  bool TLSInsecure = false;                         // self-made certificate without --tls-ca
  bool TLSConnect = false;                          // also measure new connections per second
  std::shared_ptr<TVLTLSClientContext> TLSContext;  // shared by every TLS session of the run
};

TVLTLSClientOptions TLSOptionsOf(const TLoadOptions& AOptions, bool AResume) {
  TVLTLSClientOptions t;
  t.Enabled = true;
  t.CAFile = AOptions.TLSCA;
  t.InsecureSkipVerify = AOptions.TLSInsecure;
  t.Resume = AResume;
  return t;
}

inline constexpr const char* kPgQuerySQL =
    "SELECT id, name, price, stock FROM load_products WHERE id = :id";

// One kind of round trip against the service.
class TLoadWorkload {
 public:
  virtual ~TLoadWorkload() = default;
  // Runs once per connection after the greeting, before the clock starts.
  virtual void Prepare(TVLClient&) {}
  // One measured request and its reply; raises TVLError on failure.
  virtual void RoundTrip(TVLClient& AClient) = 0;
};

class TPingWorkload : public TLoadWorkload {
 public:
  void RoundTrip(TVLClient& AClient) override { AClient.Ping(); }
};

// Selects the connection and logs in once; then one `O` with an integer parameter that must
// return exactly one row.
class TQueryWorkload : public TLoadWorkload {
 public:
  explicit TQueryWorkload(const TLoadOptions& AOptions) : FOptions(AOptions) {}
  void Prepare(TVLClient& AClient) override {
    AClient.Select(FOptions.ConnID);
    AClient.Login(FOptions.Group, FOptions.User, FOptions.Password);
  }
  void RoundTrip(TVLClient& AClient) override {
    FId = FId % FOptions.IdMax + 1;
    const TVLQueryResult r = AClient.Open(FOptions.QuerySQL, {ParamInteger(FId)});
    if (r.RowCount != 1)
      throw TVLError(fmt::format("the query returned {} rows for id {}", r.RowCount, FId));
  }

 private:
  const TLoadOptions& FOptions;
  int FId = 0;
};

std::unique_ptr<TLoadWorkload> MakeWorkload(const TLoadOptions& AOptions) {
  if (AOptions.Workload == "ping") return std::make_unique<TPingWorkload>();
  if (AOptions.Workload == "query" || AOptions.Workload == "pg")
    return std::make_unique<TQueryWorkload>(AOptions);
  throw TVLError(fmt::format("Unknown workload \"{}\"", AOptions.Workload));
}

// --- measurement ---

struct TLevelResult {
  int Clients = 0;
  std::int64_t Count = 0;
  double Seconds = 0;
  double P50Us = 0, P99Us = 0, P999Us = 0;
  // Fewest and most round trips one client made: how evenly the target served its clients.
  std::int64_t PerClientMin = 0, PerClientMax = 0;
  // Most client backends of the database seen, by database user; empty: not asked.
  std::map<std::string, int> Backends;
  double KiBPerClient = -1;  // (most resident memory - before the level) / clients
  std::string Error;         // first failure of any client, empty when none

  double PerSecond() const { return Seconds > 0 ? static_cast<double>(Count) / Seconds : 0; }
};

// One client of a level: Connect runs before the clock starts, RoundTrip once per measured
// request.
class TLoadSession {
 public:
  virtual ~TLoadSession() = default;
  virtual void Connect() = 0;
  virtual void RoundTrip() = 0;
};

long ResidentKiB(int APid);
void ClientBackends(PGconn* AConn, std::map<std::string, int>& AMost);

TLevelResult RunLevel(int AClients, const TLoadOptions& AOptions,
                      const std::function<std::unique_ptr<TLoadSession>()>& AMake) {
  TLevelResult result;
  result.Clients = AClients;
  // Samples of the server's client backends and of a process's resident memory, every 50 ms
  // from before the clients connect until they have ended.
  std::atomic<bool> sampling{true};
  const long rssBefore = AOptions.RssPid > 0 ? ResidentKiB(AOptions.RssPid) : -1;
  std::atomic<long> rssMost{rssBefore};
  std::map<std::string, int> backendsMost;  // the sampler's until it is joined
  std::thread sampler;
  if (rssBefore >= 0 || (AOptions.Backends && !AOptions.PgDirect.empty())) {
    sampler = std::thread([&] {
      PGconn* pg = AOptions.Backends ? PQconnectdb(AOptions.PgDirect.c_str()) : nullptr;
      while (sampling.load()) {
        if (pg && PQstatus(pg) == CONNECTION_OK) ClientBackends(pg, backendsMost);
        if (rssBefore >= 0) rssMost.store(std::max(rssMost.load(), ResidentKiB(AOptions.RssPid)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pg) PQfinish(pg);
    });
  }
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(AClients));
  std::mutex errorLock;
  std::atomic<TClock::rep> deadline{0};
  // The clock starts once every client has connected (the barrier's completion), so that a slow
  // connect phase with many clients does not eat the measured time.
  TClock::time_point start;
  const auto measured =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(AOptions.Seconds));
  auto onReady = [&]() noexcept {
    start = TClock::now();
    deadline = (start + measured).time_since_epoch().count();
  };
  std::barrier ready(AClients + 1, onReady);
  // Connects (not measured) go at most 32 at a time: hundreds of simultaneous connects overflow
  // a listen queue of 64 and fail on the greeting's time-out, whatever the server.
  std::counting_semaphore<32> connecting(32);
  std::vector<std::thread> threads;
  for (int i = 0; i < AClients; ++i) {
    threads.emplace_back([&, i] {
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(1 << 16);
      std::unique_ptr<TLoadSession> s;
      bool ok = true;
      try {
        s = AMake();
        connecting.acquire();
        try {
          s->Connect();
        } catch (...) {
          connecting.release();
          throw;
        }
        connecting.release();
      } catch (const std::exception& e) {
        std::lock_guard g(errorLock);
        if (result.Error.empty()) result.Error = e.what();
        ok = false;
      }
      ready.arrive_and_wait();
      if (!ok) return;
      const TClock::time_point end{TClock::duration{deadline.load()}};
      try {
        for (std::int64_t n = 0; n < AOptions.MaxRoundTrips; ++n) {
          const auto t0 = TClock::now();
          if (t0 >= end) break;
          s->RoundTrip();
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - t0);
          lat.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns.count(), UINT32_MAX)));
        }
      } catch (const std::exception& e) {
        std::lock_guard g(errorLock);
        if (result.Error.empty()) result.Error = e.what();
      }
    });
  }
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  result.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  sampling.store(false);
  if (sampler.joinable()) sampler.join();
  result.Backends = std::move(backendsMost);
  if (rssBefore >= 0)
    result.KiBPerClient = static_cast<double>(rssMost.load() - rssBefore) / AClients;

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (!latencies.empty()) {
    const auto [fewest, most] =
        std::minmax_element(latencies.begin(), latencies.end(),
                            [](const auto& A, const auto& B) { return A.size() < B.size(); });
    result.PerClientMin = static_cast<std::int64_t>(fewest->size());
    result.PerClientMax = static_cast<std::int64_t>(most->size());
  }
  result.Count = static_cast<std::int64_t>(all.size());
  if (!all.empty()) {
    auto pct = [&](double p) {
      const auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return all[k] / 1000.0;
    };
    result.P50Us = pct(0.50);
    result.P99Us = pct(0.99);
    result.P999Us = pct(0.999);
  }
  return result;
}

// --- the service ---

class TServiceSession : public TLoadSession {
 public:
  TServiceSession(const TLoadOptions& AOptions, bool ATLS = false)
      : FOptions(AOptions), FTLS(ATLS) {}
  void Connect() override {
    TVLClientOptions o;
    o.Host = FOptions.Host;
    o.Port = FTLS ? FOptions.TLSPort : FOptions.Port;
    if (FTLS) o.TLSContext = FOptions.TLSContext;
    // Longer than the service's PoolWait (10 s by default): a command queued for a pooled
    // connection is answered by the service, not cut off by the client.
    o.IoTimeoutMs = 60000;
    FClient.Connect(o);
    FWorkload = MakeWorkload(FOptions);
    FWorkload->Prepare(FClient);
  }
  void RoundTrip() override { FWorkload->RoundTrip(FClient); }

 private:
  const TLoadOptions& FOptions;
  bool FTLS;
  TVLClient FClient;
  std::unique_ptr<TLoadWorkload> FWorkload;
};

// New connections per second (connect, handshake, greeting, close) on one thread for ASeconds.
double ConnectRate(const TLoadOptions& AOptions, const TVLClientOptions& AClient,
                   std::string& AError) {
  const auto end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                       std::chrono::duration<double>(AOptions.Seconds));
  const auto start = TClock::now();
  std::int64_t n = 0;
  try {
    while (TClock::now() < end) {
      TVLClient c;
      c.Connect(AClient);
      c.Close();
      ++n;
    }
  } catch (const std::exception& e) {
    AError = e.what();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(TClock::now() - start).count();
}

// --- the echo baseline: frames of the same sizes as `D` (9-byte request, 13-byte reply) ---

bool ReadFull(int AFd, std::uint8_t* AOut, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t n = ::recv(AFd, AOut, ASize, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    AOut += n;
    ASize -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int AFd, const std::uint8_t* AData, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t n = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    AData += n;
    ASize -= static_cast<std::size_t>(n);
  }
  return true;
}

void SetNoDelay(int AFd) {
  const int one = 1;
  ::setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Thread per connection, with a 64 KiB stack. The greeting is sent on
// accept; each request frame (length + body) is answered by the 13-byte `D` reply.
class TEchoServer {
 public:
  TEchoServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(FListen, 1024) != 0)
      throw TVLError(fmt::format("echo server: {}", std::strerror(errno)));
    socklen_t len = sizeof(a);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }

  ~TEchoServer() {
    FStopping = true;
    ::shutdown(FListen, SHUT_RDWR);
    FAccept.join();
    std::lock_guard g(FLock);
    for (int fd : FConns) ::shutdown(fd, SHUT_RDWR);
    for (pthread_t t : FThreads) pthread_join(t, nullptr);
    for (int fd : FConns) ::close(fd);
    ::close(FListen);
  }

  int Port() const { return FPort; }

 private:
  struct TConnArg {
    int Fd;
  };

  static void* Serve(void* AArg) {
    const int fd = static_cast<TConnArg*>(AArg)->Fd;
    delete static_cast<TConnArg*>(AArg);
    static const TBytes greeting = EncodeReply('C', 0, {});
    static const TBytes ack = EncodeReply('D', 0, {});
    if (!WriteFull(fd, greeting.data(), greeting.size())) return nullptr;
    std::uint8_t buf[256];
    for (;;) {
      if (!ReadFull(fd, buf, 8)) break;
      std::int64_t len;
      std::memcpy(&len, buf, 8);
      if (len < 1 || len > static_cast<std::int64_t>(sizeof(buf))) break;
      if (!ReadFull(fd, buf, static_cast<std::size_t>(len))) break;
      if (!WriteFull(fd, ack.data(), ack.size())) break;
    }
    return nullptr;
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (FStopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      SetNoDelay(fd);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 64 * 1024);
      pthread_t t;
      std::lock_guard g(FLock);
      if (pthread_create(&t, &attr, Serve, new TConnArg{fd}) == 0) {
        FThreads.push_back(t);
        FConns.push_back(fd);
      } else {
        ::close(fd);
      }
      pthread_attr_destroy(&attr);
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FAccept;
  std::mutex FLock;
  std::vector<pthread_t> FThreads;  // guarded by FLock
  std::vector<int> FConns;          // guarded by FLock
};

// Event-driven, the best loopback server this machine runs: one thread per core, each with its
// own epoll set and its own listening socket (SO_REUSEPORT spreads the connections); sockets are
// non-blocking, every readable connection is drained and each complete request frame answered
// with the 13-byte `D` reply in one send. A connection costs a buffer of a few bytes, no thread.
class TEventEchoServer {
 public:
  TEventEchoServer() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(FPort));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1024) != 0)
        throw TVLError(fmt::format("event echo server: {}", std::strerror(errno)));
      socklen_t len = sizeof(a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      FPort = ntohs(a.sin_port);
      auto loop = std::make_unique<TLoop>();
      loop->Listen = fd;
      loop->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
      loop->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ::epoll_ctl(loop->Epoll, EPOLL_CTL_ADD, fd, &ev);
      ev.data.ptr = &loop->Wake;
      ::epoll_ctl(loop->Epoll, EPOLL_CTL_ADD, loop->Wake, &ev);
      FLoops.push_back(std::move(loop));
    }
    for (auto& l : FLoops) l->Thread = std::thread([p = l.get()] { Run(*p); });
  }

  ~TEventEchoServer() {
    for (auto& l : FLoops) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(l->Wake, &one, sizeof(one));
      l->Thread.join();
      for (auto& [fd, conn] : l->Conns) ::close(fd);
      ::close(l->Listen);
      ::close(l->Wake);
      ::close(l->Epoll);
    }
  }

  int Port() const { return FPort; }

 private:
  struct TConn {
    int Fd;
    std::uint8_t In[256];
    std::size_t Have = 0;
  };
  struct TLoop {
    int Listen = -1, Epoll = -1, Wake = -1;
    std::thread Thread;
    std::unordered_map<int, std::unique_ptr<TConn>> Conns;  // this loop's thread only
  };

  static void Close(TLoop& ALoop, TConn* AConn) {
    const int fd = AConn->Fd;
    ::close(fd);
    ALoop.Conns.erase(fd);
  }

  // Answers every complete frame in the buffer; false when the connection must go.
  static bool Serve(TConn& AConn) {
    static const TBytes ack = EncodeReply('D', 0, {});
    for (;;) {
      const ssize_t n = ::recv(AConn.Fd, AConn.In + AConn.Have, sizeof(AConn.In) - AConn.Have, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      AConn.Have += static_cast<std::size_t>(n);
      std::size_t used = 0;
      while (AConn.Have - used >= 8) {
        std::int64_t len;
        std::memcpy(&len, AConn.In + used, 8);
        if (len < 1 || len > static_cast<std::int64_t>(sizeof(AConn.In) - 8)) return false;
        if (AConn.Have - used < 8 + static_cast<std::size_t>(len)) break;
        used += 8 + static_cast<std::size_t>(len);
        if (::send(AConn.Fd, ack.data(), ack.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(ack.size()))
          return false;
      }
      std::memmove(AConn.In, AConn.In + used, AConn.Have - used);
      AConn.Have -= used;
    }
  }

  static void Run(TLoop& ALoop) {
    static const TBytes greeting = EncodeReply('C', 0, {});
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(ALoop.Epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        if (p == &ALoop.Wake) return;
        if (p == nullptr) {
          for (;;) {
            const int fd = ::accept4(ALoop.Listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            SetNoDelay(fd);
            if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(greeting.size())) {
              ::close(fd);
              continue;
            }
            auto conn = std::make_unique<TConn>();
            conn->Fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = conn.get();
            ::epoll_ctl(ALoop.Epoll, EPOLL_CTL_ADD, fd, &ev);
            ALoop.Conns.emplace(fd, std::move(conn));
          }
          continue;
        }
        auto* conn = static_cast<TConn*>(p);
        if (!Serve(*conn)) Close(ALoop, conn);
      }
    }
  }

  int FPort = 0;
  std::vector<std::unique_ptr<TLoop>> FLoops;
};

// The event-driven echo server in a process of its own, as a real server is: a switch between a
// client thread and a server thread then changes address spaces, as it does for the service,
// instead of staying within this program. Must be started while this program has no thread (the
// child runs the server and ends when the pipe to this side closes).
class TEventEchoProcess {
 public:
  TEventEchoProcess() {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
      throw TVLError(fmt::format("event echo process: {}", std::strerror(errno)));
    FPid = ::fork();
    if (FPid < 0) throw TVLError(fmt::format("event echo process: {}", std::strerror(errno)));
    if (FPid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int port = 0;
      {
        TEventEchoServer server;
        port = server.Port();
        [[maybe_unused]] const ssize_t w = ::write(up[1], &port, sizeof(port));
        char c;
        while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    FDown = down[1];
    int port = 0;
    if (::read(up[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port)))
      throw TVLError("event echo process did not start");
    ::close(up[0]);
    FPort = port;
  }
  ~TEventEchoProcess() {
    ::close(FDown);
    int status;
    ::waitpid(FPid, &status, 0);
  }
  TEventEchoProcess(const TEventEchoProcess&) = delete;
  TEventEchoProcess& operator=(const TEventEchoProcess&) = delete;
  int Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  int FDown = -1;
  int FPort = 0;
};

// The echo client: the same frame as `D`, raw socket calls and nothing else.
class TEchoSession : public TLoadSession {
 public:
  explicit TEchoSession(int APort) : FPort(APort) {}
  ~TEchoSession() override {
    if (FFd >= 0) ::close(FFd);
  }
  void Connect() override {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(FPort));
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      throw TVLError(fmt::format("echo connect: {}", std::strerror(errno)));
    SetNoDelay(FFd);
    std::uint8_t greeting[13];
    if (!ReadFull(FFd, greeting, sizeof(greeting))) throw TVLError("echo greeting");
    FRequest = EncodeRequest('D', {});
  }
  void RoundTrip() override {
    std::uint8_t reply[13];
    if (!WriteFull(FFd, FRequest.data(), FRequest.size()) || !ReadFull(FFd, reply, sizeof(reply)))
      throw TVLError("echo round trip failed");
  }

 private:
  int FPort;
  int FFd = -1;
  TBytes FRequest;
};

// --- the database floor: the same statements in-process with libsqlite3 ---

class TSqlite {
 public:
  explicit TSqlite(const std::string& APath) {
    if (sqlite3_open_v2(APath.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      const std::string msg = FDb ? sqlite3_errmsg(FDb) : "out of memory";
      sqlite3_close(FDb);
      throw TVLError(fmt::format("direct: cannot open {}: {}", APath, msg));
    }
    sqlite3_busy_timeout(FDb, 5000);
  }
  ~TSqlite() { sqlite3_close(FDb); }
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  sqlite3_stmt* Prepare(const std::string& ASQL) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(FDb, ASQL.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw TVLError(fmt::format("direct: {}: {}", ASQL, sqlite3_errmsg(FDb)));
    return st;
  }
  void Exec(const std::string& ASQL) {
    char* err = nullptr;
    if (sqlite3_exec(FDb, ASQL.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string msg = err ? err : "";
      sqlite3_free(err);
      throw TVLError(fmt::format("direct: {}", msg));
    }
  }
  std::int64_t Scalar(const std::string& ASQL) {
    sqlite3_stmt* st = Prepare(ASQL);
    const std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* FDb = nullptr;
};

// Where the checksums of the reads go, so the compiler cannot drop them.
volatile std::size_t GSink = 0;

// Reads every column of the current row the way a client of the library would; returns a
// checksum so the reads cannot be dropped.
std::size_t ReadRow(sqlite3_stmt* AStmt) {
  std::size_t sum = 0;
  const int n = sqlite3_column_count(AStmt);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(AStmt, i)) {
      case SQLITE_INTEGER:
        sum += static_cast<std::size_t>(sqlite3_column_int64(AStmt, i));
        break;
      case SQLITE_FLOAT:
        sum += static_cast<std::size_t>(sqlite3_column_double(AStmt, i));
        break;
      case SQLITE_TEXT:
        sum += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(AStmt, i)));
        break;
      case SQLITE_BLOB:
        sum += static_cast<std::size_t>(sqlite3_column_bytes(AStmt, i));
        break;
      default:
        break;
    }
  }
  return sum;
}

// The one-row query with its ":id" placeholder as "?1", prepared once per session.
class TDirectSession : public TLoadSession {
 public:
  explicit TDirectSession(const TLoadOptions& AOptions) : FOptions(AOptions) {}
  ~TDirectSession() override { sqlite3_finalize(FStmt); }
  void Connect() override {
    FDb = std::make_unique<TSqlite>(FOptions.DbPath);
    std::string sql = FOptions.QuerySQL;
    const auto p = sql.find(":id");
    if (p == std::string::npos) throw TVLError("direct: the query has no :id placeholder");
    sql.replace(p, 3, "?1");
    FStmt = FDb->Prepare(sql);
  }
  void RoundTrip() override {
    FId = FId % FOptions.IdMax + 1;
    sqlite3_bind_int(FStmt, 1, FId);
    int rows = 0;
    while (sqlite3_step(FStmt) == SQLITE_ROW) {
      FSum += ReadRow(FStmt);
      ++rows;
    }
    sqlite3_reset(FStmt);
    GSink = FSum;
    if (rows != 1) throw TVLError(fmt::format("direct: {} rows for id {}", rows, FId));
  }

 private:
  const TLoadOptions& FOptions;
  std::unique_ptr<TSqlite> FDb;
  sqlite3_stmt* FStmt = nullptr;
  int FId = 0;
  std::size_t FSum = 0;
};

// --- PostgreSQL through libpq, directly or through pgbouncer ---

// One libpq connection sending the query's statement (":id" as "$1") with PQexecParams, text
// parameter, text results; every column of the one row is read.
class TLibpqSession : public TLoadSession {
 public:
  TLibpqSession(const TLoadOptions& AOptions, std::string AConnInfo)
      : FOptions(AOptions), FConnInfo(std::move(AConnInfo)) {}
  ~TLibpqSession() override { PQfinish(FConn); }
  void Connect() override {
    FConn = PQconnectdb(FConnInfo.c_str());
    if (PQstatus(FConn) != CONNECTION_OK)
      throw TVLError(fmt::format("libpq: {}", PQerrorMessage(FConn)));
    FSQL = FOptions.QuerySQL;
    const auto p = FSQL.find(":id");
    if (p == std::string::npos) throw TVLError("libpq: the query has no :id placeholder");
    FSQL.replace(p, 3, "$1");
  }
  void RoundTrip() override {
    FId = FId % FOptions.IdMax + 1;
    const std::string id = std::to_string(FId);
    const char* values[1] = {id.c_str()};
    PGresult* r = PQexecParams(FConn, FSQL.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) {
      for (int i = 0; i < PQnfields(r); ++i)
        FSum += static_cast<std::size_t>(PQgetlength(r, 0, i)) + (PQgetisnull(r, 0, i) ? 1 : 0);
      GSink = FSum;
    }
    const std::string error = ok ? "" : PQerrorMessage(FConn);
    PQclear(r);
    if (!ok) throw TVLError(fmt::format("libpq: no single row for id {}: {}", FId, error));
  }

 private:
  const TLoadOptions& FOptions;
  std::string FConnInfo;
  PGconn* FConn = nullptr;
  std::string FSQL;
  int FId = 0;
  std::size_t FSum = 0;
};

// Makes the tables of the pg workload through the direct connection (again when present): the
// five products the query reads, and the users and versions of the service connection's
// LoginSQL and VerSQL (group G1, user kim, password demo).
void MakePgTables(const std::string& AConnInfo) {
  PGconn* c = PQconnectdb(AConnInfo.c_str());
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(
        c,
        "SET client_min_messages = warning;"
        "DROP TABLE IF EXISTS load_products, load_users, load_versions;"
        "CREATE TABLE load_products (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, "
        "price NUMERIC(10,2), stock INTEGER);"
        "INSERT INTO load_products VALUES (1, '사과', 1.50, 10), (2, '배', 2.25, 0), "
        "(3, 'Pear', 0.99, 7), (4, '포도', 12.00, 3), (5, 'Kiwi', 0.45, 120);"
        "CREATE TABLE load_users (grp_id VARCHAR(10), usr_id VARCHAR(20), passwd VARCHAR(20), "
        "usr_nm VARCHAR(40));"
        "INSERT INTO load_users VALUES ('G1', 'kim', 'demo', '김철수');"
        "CREATE TABLE load_versions (kind VARCHAR(10), ver VARCHAR(20));"
        "INSERT INTO load_versions VALUES ('app', '1.0.0');");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  if (!error.empty()) throw TVLError("pg tables: " + error);
}

constexpr const char* kLargeSQL = "SELECT id, name, price, qty, created, note FROM load_rows";

// Makes the table load_rows with ARows rows in the database file (once; again when the count
// differs): integers, Korean text, doubles, date-times, and a note with characters that need
// escaping on every third row (NULL otherwise).
void MakeLargeTable(const std::string& APath, int ARows) {
  TSqlite db(APath);
  db.Exec(
      "CREATE TABLE IF NOT EXISTS load_rows (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, "
      "price REAL, qty INTEGER, created DATETIME, note VARCHAR(100))");
  if (db.Scalar("SELECT count(*) FROM load_rows") == ARows) return;
  db.Exec("BEGIN; DELETE FROM load_rows;");
  db.Exec(
      fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                  "INSERT INTO load_rows SELECT x, '상품 ' || x, x * 1.25, x % 97, "
                  "datetime('2026-01-01', '+' || (x % 100000) || ' minutes'), "
                  "CASE WHEN x % 3 = 0 THEN 'note <' || x || '> & \"more\"' END FROM c",
                  ARows));
  db.Exec("COMMIT");
}

struct TLargeResult {
  int Rows = 0;
  std::size_t PacketBytes = 0;
  double ServiceMs = 0, RawMs = 0, DirectMs = 0;
  double TLSMs = 0;  // through the client library over TLS; 0: not measured
};

// The least a client must do with a reply: read the frame into one buffer sized from its length
// and unscramble it. Used beside the client library to tell the library's own cost apart.
class TRawClient {
 public:
  TRawClient(const std::string& AHost, int APort) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &list) != 0 || !list)
      throw TVLError("raw client: cannot resolve " + AHost);
    FFd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rc = ::connect(FFd, list->ai_addr, list->ai_addrlen);
    ::freeaddrinfo(list);
    if (rc != 0) throw TVLError(fmt::format("raw client: connect: {}", std::strerror(errno)));
    SetNoDelay(FFd);
    Read();  // the greeting
  }
  ~TRawClient() { ::close(FFd); }

  // One request; the reply's code (the payload stays in Body() from byte 5).
  char Call(char ACommand, std::span<const std::uint8_t> APayload) {
    const TBytes frame = EncodeRequest(ACommand, APayload);
    if (!WriteFull(FFd, frame.data(), frame.size())) throw TVLError("raw client: write failed");
    return Read();
  }
  const TBytes& Body() const { return FBody; }

 private:
  char Read() {
    std::uint8_t head[8];
    if (!ReadFull(FFd, head, 8)) throw TVLError("raw client: read failed");
    std::int64_t len;
    std::memcpy(&len, head, 8);
    if (len < 5 || len > kMaxReplyLength) throw TVLError("raw client: bad length");
    FBody.resize(static_cast<std::size_t>(len));
    if (!ReadFull(FFd, FBody.data(), FBody.size())) throw TVLError("raw client: read failed");
    ScrambleBytes(FBody, false, 0);
    return static_cast<char>(FBody[0]);
  }

  int FFd = -1;
  TBytes FBody;
};

TLargeResult RunLarge(const TLoadOptions& AOptions) {
  MakeLargeTable(AOptions.DbPath, AOptions.LargeRows);
  TLargeResult r;
  r.ServiceMs = r.RawMs = r.DirectMs = 1e300;
  TVLClient client;
  TVLClientOptions o;
  o.Host = AOptions.Host;
  o.Port = AOptions.Port;
  o.IoTimeoutMs = 60000;
  client.Connect(o);
  client.Select(AOptions.ConnID);
  client.Login(AOptions.Group, AOptions.User, AOptions.Password);
  std::optional<TVLClient> tls;
  if (AOptions.TLSPort > 0) {
    TVLClientOptions t = o;
    t.Port = AOptions.TLSPort;
    t.TLSContext = AOptions.TLSContext;
    tls.emplace();
    tls->Connect(t);
    tls->Select(AOptions.ConnID);
    tls->Login(AOptions.Group, AOptions.User, AOptions.Password);
    r.TLSMs = 1e300;
  }
  TRawClient raw(AOptions.Host, AOptions.Port);
  if (raw.Call('S', JoinFields({{"connection ID", AOptions.ConnID}, {"database name", ""}})) !=
          'S' ||
      raw.Call('K', JoinFields({{"group ID", AOptions.Group},
                                {"user ID", AOptions.User},
                                {"password", AOptions.Password}})) != 'K')
    throw TVLError("raw client: select or login failed");
  const TBytes largeRequest = EncodeOpen(TVLStatement{kLargeSQL, {}});
  TSqlite db(AOptions.DbPath);
  std::size_t sum = 0;
  for (int i = 0; i < AOptions.LargeRepeat; ++i) {
    auto t0 = TClock::now();
    const TVLQueryResult q = client.Open(kLargeSQL);
    r.ServiceMs = std::min(r.ServiceMs,
                           std::chrono::duration<double, std::milli>(TClock::now() - t0).count());
    r.Rows = q.RowCount;
    r.PacketBytes = q.Packet.size();

    if (tls) {
      t0 = TClock::now();
      const TVLQueryResult qt = tls->Open(kLargeSQL);
      r.TLSMs =
          std::min(r.TLSMs, std::chrono::duration<double, std::milli>(TClock::now() - t0).count());
      if (qt.Packet != q.Packet) throw TVLError("large result: TLS and plain packets differ");
    }

    t0 = TClock::now();
    if (raw.Call('O', largeRequest) != 'O') throw TVLError("raw client: the query failed");
    r.RawMs =
        std::min(r.RawMs, std::chrono::duration<double, std::milli>(TClock::now() - t0).count());

    t0 = TClock::now();
    sqlite3_stmt* st = db.Prepare(kLargeSQL);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += ReadRow(st);
      ++rows;
    }
    sqlite3_finalize(st);
    r.DirectMs =
        std::min(r.DirectMs, std::chrono::duration<double, std::milli>(TClock::now() - t0).count());
    if (rows != r.Rows)
      throw TVLError(fmt::format("large result: service {} rows, direct {}", r.Rows, rows));
  }
  GSink = sum;
  return r;
}

// --- idle connections and resident memory ---

// Raises AMost[user] to the number of client backends of AConn's database by database user
// now (AConn's own not counted).
void ClientBackends(PGconn* AConn, std::map<std::string, int>& AMost) {
  PGresult* r = PQexec(AConn,
                       "SELECT usename, count(*) FROM pg_stat_activity WHERE backend_type = "
                       "'client backend' AND datname = current_database() AND pid <> "
                       "pg_backend_pid() GROUP BY usename");
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) {
      int& most = AMost[PQgetvalue(r, i, 0)];
      most = std::max(most, std::atoi(PQgetvalue(r, i, 1)));
    }
  PQclear(r);
}

// VmRSS of a process in KiB, or -1 when it cannot be read.
long ResidentKiB(int APid) {
  std::ifstream f(fmt::format("/proc/{}/status", APid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void RaiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

int RunIdle(const TLoadOptions& AOptions, const std::string& AHost, int APort, int APid) {
  const long before = ResidentKiB(APid);
  if (before < 0) {
    std::cerr << fmt::format("velmora3-load: cannot read /proc/{}/status\n", APid);
    return 2;
  }
  std::vector<TVLClient> held(static_cast<std::size_t>(AOptions.Idle));
  int opened = 0;
  std::string error;
  TVLClientOptions o;
  o.Host = AHost;
  o.Port = APort;
  o.IoTimeoutMs = 10000;
  for (auto& c : held) {
    try {
      c.Connect(o);
      ++opened;
    } catch (const TVLError& e) {
      error = e.what();
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let every thread settle
  const long after = ResidentKiB(APid);
  std::cout << fmt::format("idle connections: {} held (pid {}), resident {} KiB -> {} KiB", opened,
                           APid, before, after);
  if (opened > 0)
    std::cout << fmt::format(", {:.1f} KiB per connection",
                             static_cast<double>(after - before) / opened);
  std::cout << '\n';
  if (!error.empty()) std::cout << "  stopped early: " << error << '\n';
  held.clear();
  return opened == AOptions.Idle ? 0 : 1;
}

// --- output ---

void PrintHeader() {
  std::cout << fmt::format("{:<10} {:>8} {:>14} {:>10} {:>10} {:>12}\n", "target", "clients",
                           "round trips/s", "p50 us", "p99 us", "count");
}

void PrintLevel(const std::string& ATarget, const TLevelResult& AResult) {
  std::cout << fmt::format("{:<10} {:>8} {:>14.0f} {:>10.1f} {:>10.1f} {:>12}", ATarget,
                           AResult.Clients, AResult.PerSecond(), AResult.P50Us, AResult.P99Us,
                           AResult.Count);
  if (AResult.Count > 0)
    std::cout << fmt::format("  p99.9 {:.1f} us  per client {}-{}", AResult.P999Us,
                             AResult.PerClientMin, AResult.PerClientMax);
  for (const auto& [user, n] : AResult.Backends)
    std::cout << fmt::format("  backends({}) {}", user, n);
  if (AResult.KiBPerClient >= 0)
    std::cout << fmt::format("  resident +{:.1f} KiB/client", AResult.KiBPerClient);
  if (!AResult.Error.empty()) std::cout << "  error: " << AResult.Error;
  std::cout << '\n';
}

bool IsLoopback(const std::string& AHost) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(AHost.c_str(), nullptr, &hints, &list) != 0) return false;
  bool all = list != nullptr;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      all = all && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      all = false;
    }
  }
  ::freeaddrinfo(list);
  return all;
}

int Main(int argc, char** argv) {
  TLoadOptions opt;
  CLI::App app{"Load program: round trips against the service and a loopback echo baseline",
               "velmora3-load"};
  app.add_option("--host", opt.Host, "Service host (loopback only)")->capture_default_str();
  app.add_option("--port", opt.Port, "Service port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--clients", opt.Clients, "Client counts to measure, e.g. 1,8,64")
      ->delimiter(',')
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app.add_option("--seconds", opt.Seconds, "Measured time per client count")
      ->check(CLI::Range(0.05, 60.0))
      ->capture_default_str();
  app.add_option("--max-round-trips", opt.MaxRoundTrips, "Upper bound per client and count")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{100'000'000}))
      ->capture_default_str();
  app.add_option("--workload", opt.Workload, "Workload against the service")
      ->check(CLI::IsMember({"ping", "query", "pg"}))
      ->capture_default_str();
  app.add_option("--conn", opt.ConnID, "query: connection ID (default: the service's default)");
  app.add_option("--group", opt.Group, "query: login group")->capture_default_str();
  app.add_option("--user", opt.User, "query: login user")->capture_default_str();
  app.add_option("--password", opt.Password, "query: login password")->capture_default_str();
  app.add_option("--sql", opt.QuerySQL, "query: one-row statement with an integer :id")
      ->capture_default_str();
  app.add_option("--id-max", opt.IdMax, "query: the parameter runs 1 to this")
      ->check(CLI::Range(1, 1'000'000'000))
      ->capture_default_str();
  app.add_option("--db", opt.DbPath,
                 "query: the SQLite file behind the connection, for the in-process floor");
  app.add_option("--large-rows", opt.LargeRows,
                 "query: also fetch a table of this many rows (made in --db) with one client")
      ->check(CLI::Range(1, 10'000'000));
  app.add_option("--large-repeat", opt.LargeRepeat, "query: large fetches, the best counts")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_option("--pg", opt.PgDirect,
                 "pg: libpq connection string of the PostgreSQL server (direct floor, tables)");
  app.add_option("--pgbouncer", opt.PgBouncer,
                 "pg: libpq connection string through pgbouncer (its pool mode as configured)");
  app.add_option("--more-conns", opt.MoreConns,
                 "pg: further service connection IDs, each measured before --conn")
      ->delimiter(',');
  app.add_flag("--backends", opt.Backends,
               "pg: report the most client backends of the database during each level");
  app.add_option("--rss-pid", opt.RssPid,
                 "Report this process's resident memory growth per client during each level");
  app.add_option("--tls-port", opt.TLSPort,
                 "The service's TLS port: every service measurement is repeated over TLS")
      ->check(CLI::Range(1, 65535));
  app.add_option("--tls-ca", opt.TLSCA, "CA file of the service's TLS certificate");
  app.add_flag("--tls-insecure-skip-verify", opt.TLSInsecure,
               "Accept any TLS certificate (self-made test certificates without --tls-ca)");
  app.add_flag("--tls-connect", opt.TLSConnect,
               "Also measure new connections per second: plain, TLS, TLS with resumption");
  app.add_flag("--echo-only", opt.EchoOnly, "Measure only the echo baseline");
  app.add_flag("--no-echo", opt.NoEcho, "Skip the echo baseline");
  app.add_flag("--library-on-echo", opt.LibraryOnEcho,
               "Also run the ping workload through the client library against the echo server "
               "(the library's own cost)");
  app.add_option("--idle", opt.Idle, "Hold this many idle connections and report memory")
      ->check(CLI::Range(1, 5000));
  app.add_option("--pid", opt.Pid,
                 "Process whose resident memory --idle reports "
                 "(default: this program when --echo-only)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  if (!opt.EchoOnly && !IsLoopback(opt.Host)) {
    std::cerr << "velmora3-load: --host must name a loopback address\n";
    return 2;
  }
  if (opt.NoEcho && (opt.EchoOnly || opt.LibraryOnEcho)) {
    std::cerr << "velmora3-load: --no-echo excludes --echo-only and --library-on-echo\n";
    return 2;
  }
  if (opt.LargeRows > 0 && (opt.Workload != "query" || opt.DbPath.empty())) {
    std::cerr << "velmora3-load: --large-rows needs --workload query and --db\n";
    return 2;
  }
  const bool pg = opt.Workload == "pg" && !opt.EchoOnly;
  if (pg && opt.PgDirect.empty()) {
    std::cerr << "velmora3-load: --workload pg needs --pg\n";
    return 2;
  }
  if (pg && app.count("--sql") == 0) opt.QuerySQL = kPgQuerySQL;
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  if (pg) {
    try {
      MakePgTables(opt.PgDirect);
    } catch (const TVLError& e) {
      std::cerr << "velmora3-load: " << e.what() << '\n';
      return 1;
    }
  }

  if ((opt.TLSConnect || !opt.TLSCA.empty() || opt.TLSInsecure) && opt.TLSPort == 0) {
    std::cerr << "velmora3-load: the TLS options need --tls-port\n";
    return 2;
  }
  if (opt.TLSPort > 0) {
    try {
      opt.TLSContext = std::make_shared<TVLTLSClientContext>(TLSOptionsOf(opt, true));
    } catch (const TVLError& e) {
      std::cerr << "velmora3-load: " << e.what() << '\n';
      return 2;
    }
  }

  std::optional<TEchoServer> echo;
  std::optional<TEventEchoServer> evecho;
  std::optional<TEventEchoProcess> evproc;
  if (!opt.NoEcho) {
    evproc.emplace();  // first: forks while this program has no thread
    echo.emplace();
    evecho.emplace();
  }
  int rc = 0;

  if (opt.Idle > 0) {
    if (opt.EchoOnly)
      return RunIdle(opt, "127.0.0.1", echo->Port(), opt.Pid ? opt.Pid : ::getpid());
    if (opt.Pid <= 0) {
      std::cerr << "velmora3-load: --idle needs --pid of the service\n";
      return 2;
    }
    return RunIdle(opt, opt.Host, opt.Port, opt.Pid);
  }

  const bool direct = !opt.EchoOnly && opt.Workload == "query" && !opt.DbPath.empty();
  std::cout << fmt::format(
      "workload {}; {} s per client count; echo frames: 9-byte request, "
      "13-byte reply\n",
      opt.EchoOnly ? "echo" : opt.Workload, opt.Seconds);
  PrintHeader();
  std::optional<TLevelResult> echo1, direct1, service1;
  for (int n : opt.Clients) {
    // Two floors: the thread-per-connection echo and the event-driven one (the honest floor).
    std::optional<TLevelResult> base, evbase;
    if (echo) {
      const int port = echo->Port();
      base = RunLevel(n, opt, [port] { return std::make_unique<TEchoSession>(port); });
      PrintLevel("echo-tpc", *base);
      if (!base->Error.empty()) rc = 1;
      const int evport = evecho->Port();
      evbase = RunLevel(n, opt, [evport] { return std::make_unique<TEchoSession>(evport); });
      PrintLevel("echo-ev", *evbase);
      if (!evbase->Error.empty()) rc = 1;
      const int evpport = evproc->Port();
      const TLevelResult evp =
          RunLevel(n, opt, [evpport] { return std::make_unique<TEchoSession>(evpport); });
      PrintLevel("echo-evp", evp);
    }
    if (opt.LibraryOnEcho && echo) {
      TLoadOptions lib = opt;
      lib.Host = "127.0.0.1";
      lib.Port = echo->Port();
      lib.Workload = "ping";
      const TLevelResult r =
          RunLevel(n, lib, [&lib] { return std::make_unique<TServiceSession>(lib); });
      PrintLevel("library", r);
      if (!r.Error.empty()) rc = 1;
    }
    if (direct) {
      const TLevelResult d =
          RunLevel(n, opt, [&opt] { return std::make_unique<TDirectSession>(opt); });
      PrintLevel("direct", d);
      if (!d.Error.empty()) rc = 1;
      if (n == 1 && d.Count > 0) direct1 = d;
    }
    std::optional<TLevelResult> libpq, bouncer;
    if (pg) {
      libpq =
          RunLevel(n, opt, [&opt] { return std::make_unique<TLibpqSession>(opt, opt.PgDirect); });
      PrintLevel("libpq", *libpq);
      if (!libpq->Error.empty()) rc = 1;
      if (!opt.PgBouncer.empty()) {
        bouncer = RunLevel(n, opt,
                           [&opt] { return std::make_unique<TLibpqSession>(opt, opt.PgBouncer); });
        PrintLevel("pgbouncer", *bouncer);
        if (!bouncer->Error.empty()) rc = 1;
      }
    }
    if (!opt.EchoOnly) {
      for (const std::string& conn : opt.MoreConns) {
        TLoadOptions more = opt;
        more.ConnID = conn;
        const TLevelResult r =
            RunLevel(n, more, [&more] { return std::make_unique<TServiceSession>(more); });
        PrintLevel(conn, r);
        if (!r.Error.empty()) rc = 1;
      }
      const TLevelResult svc =
          RunLevel(n, opt, [&opt] { return std::make_unique<TServiceSession>(opt); });
      PrintLevel(opt.ConnID.empty() ? "service" : opt.ConnID, svc);
      if (!svc.Error.empty()) rc = 1;
      if (n == 1 && svc.Count > 0) service1 = svc;
      if (base && base->PerSecond() > 0 && svc.Count > 0)
        std::cout << fmt::format("{:<10} {:>8} {:>14.2f}x of the thread-per-connection echo\n",
                                 "ratio", n, svc.PerSecond() / base->PerSecond());
      if (evbase && evbase->PerSecond() > 0 && svc.Count > 0)
        std::cout << fmt::format(
            "{:<10} {:>8} {:>14.2f}x of the event-driven echo; p50 {:.0f} / {:.0f} us, p99 {:.0f} "
            "/ {:.0f} us\n",
            "ratio-ev", n, svc.PerSecond() / evbase->PerSecond(), svc.P50Us, evbase->P50Us,
            svc.P99Us, evbase->P99Us);
      if (opt.TLSPort > 0) {
        const TLevelResult tls =
            RunLevel(n, opt, [&opt] { return std::make_unique<TServiceSession>(opt, true); });
        PrintLevel("tls", tls);
        if (!tls.Error.empty()) rc = 1;
        if (svc.PerSecond() > 0 && tls.Count > 0)
          std::cout << fmt::format("{:<10} {:>8} {:>14.2f}x of plain (goal >= {})\n", "tls/plain",
                                   n, tls.PerSecond() / svc.PerSecond(), n > 1 ? "0.7" : "0.8");
      }
      // Queries per second relative to the service: 1.00 for the service itself.
      if (libpq && svc.PerSecond() > 0 && libpq->PerSecond() > 0) {
        std::string line = fmt::format("{} clients: service {:.0f} q/s = 1.00 : libpq {:.2f}", n,
                                       svc.PerSecond(), libpq->PerSecond() / svc.PerSecond());
        if (bouncer && bouncer->PerSecond() > 0)
          line += fmt::format(" : pgbouncer {:.2f}; service / pgbouncer = {:.2f}{}",
                              bouncer->PerSecond() / svc.PerSecond(),
                              svc.PerSecond() / bouncer->PerSecond(),
                              n >= 16 ? " (goal >= 1.20 at 16 and 64 clients)" : "");
        std::cout << line << '\n';
      }
    }
    if (n == 1 && evbase && evbase->Count > 0) echo1 = *evbase;
    std::cout << std::flush;
  }
  if (echo1 && direct1 && service1) {
    // Mean time per query, and the same from the medians, which a busy machine disturbs less.
    const auto us = [](const TLevelResult& r) { return 1e6 / r.PerSecond(); };
    std::cout << fmt::format(
        "small query at 1 client: {:.1f} us per query; event-driven echo round trip {:.1f} us + "
        "direct query {:.1f} us = {:.1f} us; {:.2f}x; medians {:.1f} / ({:.1f} + {:.1f}) us = "
        "{:.2f}x (goal <= 1.3x)\n",
        us(*service1), us(*echo1), us(*direct1), us(*echo1) + us(*direct1),
        us(*service1) / (us(*echo1) + us(*direct1)), service1->P50Us, echo1->P50Us, direct1->P50Us,
        service1->P50Us / (echo1->P50Us + direct1->P50Us));
  }
  if (opt.LargeRows > 0) {
    try {
      const TLargeResult l = RunLarge(opt);
      std::cout << fmt::format(
          "large result: {} rows, packet {:.1f} MB, best of {}; direct fetch {:.1f} ms; "
          "delivered through the client library {:.1f} ms ({:.2f}x), to a minimal client "
          "(one buffer, unscrambled) {:.1f} ms ({:.2f}x) (goal <= 1.6x)\n",
          l.Rows, static_cast<double>(l.PacketBytes) / 1e6, opt.LargeRepeat, l.DirectMs,
          l.ServiceMs, l.ServiceMs / l.DirectMs, l.RawMs, l.RawMs / l.DirectMs);
      if (l.TLSMs > 0)
        std::cout << fmt::format(
            "large result over TLS: {:.1f} ms; throughput {:.2f}x of plain (goal >= 0.8)\n",
            l.TLSMs, l.ServiceMs / l.TLSMs);
    } catch (const std::exception& e) {
      std::cout << "large result: error: " << e.what() << '\n';
      rc = 1;
    }
  }
  if (opt.TLSConnect) {
    TVLClientOptions plain;
    plain.Host = opt.Host;
    plain.Port = opt.Port;
    TVLClientOptions tls = plain;
    tls.Port = opt.TLSPort;
    tls.TLSContext = std::make_shared<TVLTLSClientContext>(TLSOptionsOf(opt, false));
    TVLClientOptions resumed = tls;
    resumed.TLSContext = std::make_shared<TVLTLSClientContext>(TLSOptionsOf(opt, true));
    std::string e1, e2, e3;
    const double p = ConnectRate(opt, plain, e1);
    const double f = ConnectRate(opt, tls, e2);
    const double r = ConnectRate(opt, resumed, e3);
    std::cout << fmt::format(
        "new connections/s, 1 client: plain {:.0f}; TLS full handshake {:.0f} ({:.2f}x of "
        "plain); TLS resumed {:.0f} ({:.2f}x of plain, {:.2f}x of full)\n",
        p, f, f / p, r, r / p, r / f);
    for (const std::string* e : {&e1, &e2, &e3})
      if (!e->empty()) {
        std::cout << "  error: " << *e << '\n';
        rc = 1;
      }
  }
  return rc;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::Main(argc, argv);
}
