// velmora3-load: load program for the service on this machine.
//
// For each client count it runs N concurrent clients, each on its own thread and connection,
// doing round trips of one workload for a fixed time (bounded in time and in count), and prints
// round trips per second with the p50 and p99 latency. In the same run it measures a minimal
// TCP echo server/client pair on loopback with the same frame sizes, the floor for the round
// trip on this machine. With --idle N it holds N idle connections and reports the resident
// memory growth of a given process per connection (from /proc/PID/status).
//
// Targets are restricted to loopback addresses.
//
// Workloads are classes derived from TLoadWorkload, registered in MakeWorkload: "ping" (`D`)
// exists now; a query workload (select and log in once in Prepare, then one-row `O` with an
// integer parameter per round trip) and a large-result fetch plug in the same way, taking their
// settings from TLoadOptions.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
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
};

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

std::unique_ptr<TLoadWorkload> MakeWorkload(const TLoadOptions& AOptions) {
  if (AOptions.Workload == "ping") return std::make_unique<TPingWorkload>();
  throw TVLError(fmt::format("Unknown workload \"{}\"", AOptions.Workload));
}

// --- measurement ---

struct TLevelResult {
  int Clients = 0;
  std::int64_t Count = 0;
  double Seconds = 0;
  double P50Us = 0, P99Us = 0;
  std::string Error;  // first failure of any client, empty when none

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

TLevelResult RunLevel(int AClients, const TLoadOptions& AOptions,
                      const std::function<std::unique_ptr<TLoadSession>()>& AMake) {
  TLevelResult result;
  result.Clients = AClients;
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(AClients));
  std::mutex errorLock;
  std::atomic<TClock::rep> deadline{0};
  std::barrier ready(AClients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < AClients; ++i) {
    threads.emplace_back([&, i] {
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(1 << 16);
      std::unique_ptr<TLoadSession> s;
      bool ok = true;
      try {
        s = AMake();
        s->Connect();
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
  const auto start = TClock::now();
  deadline = (start + std::chrono::duration_cast<TClock::duration>(
                          std::chrono::duration<double>(AOptions.Seconds)))
                 .time_since_epoch()
                 .count();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  result.Seconds = std::chrono::duration<double>(TClock::now() - start).count();

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  result.Count = static_cast<std::int64_t>(all.size());
  if (!all.empty()) {
    auto pct = [&](double p) {
      const auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return all[k] / 1000.0;
    };
    result.P50Us = pct(0.50);
    result.P99Us = pct(0.99);
  }
  return result;
}

// --- the service ---

class TServiceSession : public TLoadSession {
 public:
  TServiceSession(const TLoadOptions& AOptions) : FOptions(AOptions) {}
  void Connect() override {
    TVLClientOptions o;
    o.Host = FOptions.Host;
    o.Port = FOptions.Port;
    o.IoTimeoutMs = 10000;
    FClient.Connect(o);
    FWorkload = MakeWorkload(FOptions);
    FWorkload->Prepare(FClient);
  }
  void RoundTrip() override { FWorkload->RoundTrip(FClient); }

 private:
  const TLoadOptions& FOptions;
  TVLClient FClient;
  std::unique_ptr<TLoadWorkload> FWorkload;
};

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

// Thread per connection, like the service, with a 64 KiB stack. The greeting is sent on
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

// --- idle connections and resident memory ---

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
      ->check(CLI::IsMember({"ping"}))
      ->capture_default_str();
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
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  std::optional<TEchoServer> echo;
  if (!opt.NoEcho) echo.emplace();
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

  std::cout << fmt::format(
      "workload {}; {} s per client count; frames: 9-byte request, "
      "13-byte reply\n",
      opt.EchoOnly ? "echo" : opt.Workload, opt.Seconds);
  PrintHeader();
  for (int n : opt.Clients) {
    std::optional<TLevelResult> base;
    if (echo) {
      const int port = echo->Port();
      base = RunLevel(n, opt, [port] { return std::make_unique<TEchoSession>(port); });
      PrintLevel("echo", *base);
      if (!base->Error.empty()) rc = 1;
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
    if (!opt.EchoOnly) {
      const TLevelResult svc =
          RunLevel(n, opt, [&opt] { return std::make_unique<TServiceSession>(opt); });
      PrintLevel("service", svc);
      if (!svc.Error.empty()) rc = 1;
      if (base && base->PerSecond() > 0 && svc.Count > 0)
        std::cout << fmt::format("{:<10} {:>8} {:>14.2f}x of the echo baseline\n", "ratio", n,
                                 svc.PerSecond() / base->PerSecond());
    }
    std::cout << std::flush;
  }
  return rc;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::Main(argc, argv);
}
