// TVLStatusServer: the HTTP status endpoint of the service (/metrics, /health/live,
// /health/ready) on its own address and port, served by cpp-httplib on a small thread pool of
// its own. It never shares a port with the protocol listeners and keeps answering while the
// service drains.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/dbparam.h"
#include "service/metrics.h"

namespace httplib {
class Server;
}

namespace velmora {

// The answer of /health/ready for a state: 200 "ready" only in Ready with a passing (or no)
// connection check; 503 with the reason otherwise.
struct TVLReadyAnswer {
  int Status;
  std::string Text;
};
// ACheck: 0 no check configured, 1 passed, 2 failed, 3 not run yet.
TVLReadyAnswer ReadyAnswer(TVLServiceState AState, int ACheck);

// Threads: Start and Stop belong to the control thread; the handlers run on the server's pool
// and read only AMetrics (lock-free) and the check result (atomic).
class TVLStatusServer {
 public:
  explicit TVLStatusServer(TVLMetrics& AMetrics);
  ~TVLStatusServer();  // stops
  TVLStatusServer(const TVLStatusServer&) = delete;
  TVLStatusServer& operator=(const TVLStatusServer&) = delete;

  // Binds AAddress:APort (APort 0: a port the system picks) and starts serving; returns when
  // requests are answered. Raises TVLError when the address cannot be bound.
  void Start(const std::string& AAddress, int APort);
  // Stops serving and the connection check; waits for the threads. Repeated calls are harmless.
  void Stop() noexcept;
  int BoundPort() const noexcept { return FPort; }

  // Makes readiness also depend on connecting to AParam: a thread connects (and disconnects)
  // once now and then every AInterval. Call after Start, before the service turns ready.
  void StartConnectCheck(TVLDBParam AParam, std::chrono::milliseconds AInterval);

 private:
  void CheckLoop(TVLDBParam AParam, std::chrono::milliseconds AInterval);

  TVLMetrics& FMetrics;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  int FPort = 0;
  std::atomic<int> FCheck{0};  // see ReadyAnswer
  std::thread FCheckThread;
  std::mutex FCheckLock;  // guards FCheckStop
  std::condition_variable FCheckWake;
  bool FCheckStop = false;
};

}  // namespace velmora
