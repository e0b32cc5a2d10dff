/*
 * Serves the HTTP status endpoint. Start builds a cpp-httplib server with three GET routes, binds
 * it, and runs its accept loop on a named thread. An optional check thread keeps an atomic result
 * from trial database connections. /health/ready combines the service state in the metrics with
 * that result through ReadyAnswer. Stop ends the check thread first, then the server, and resets
 * the result to 0.
 */
#include "service/httpstatus.h"

#include <httplib.h>

#include "common/error.h"
#include "common/program.h"
#include "database/vldatabase.h"

namespace velmora {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

TVLReadyAnswer ReadyAnswer(TVLServiceState AState, int ACheck) {
  switch (AState) {
    case TVLServiceState::Stopped:
      return {503, "stopped\n"};
    case TVLServiceState::Starting:
      return {503, "starting\n"};
    case TVLServiceState::Draining:
      return {503, "draining\n"};
    case TVLServiceState::Ready:
      break;
  }
  // Codes 2 and 3 only matter once the service is Ready; 0 (no check) and 1 (passed) both give
  // 200.
  if (ACheck == 2) return {503, "default connection cannot connect\n"};
  if (ACheck == 3) return {503, "starting: default connection not checked yet\n"};
  return {200, "ready\n"};
}

TVLStatusServer::TVLStatusServer(TVLMetrics& AMetrics) : FMetrics(AMetrics) {}

TVLStatusServer::~TVLStatusServer() {
  Stop();
}

void TVLStatusServer::Start(const std::string& AAddress, int APort) {
  auto server = std::make_unique<httplib::Server>();
  // A few threads are plenty for scrapes and health checks; idle keep-alive connections give
  // their thread back soon.
  server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // Timeouts in seconds keep a slow or silent client from holding one of the four pool threads for
  // long.
  server->set_keep_alive_timeout(2);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(FMetrics.Render(), kMetricsType);
  });
  server->Get("/health/live", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("live\n", kTextType);
  });
  server->Get("/health/ready", [this](const httplib::Request&, httplib::Response& r) {
    const TVLReadyAnswer a = ReadyAnswer(FMetrics.State.load(std::memory_order_relaxed),
                                         FCheck.load(std::memory_order_relaxed));
    r.status = a.Status;
    r.set_content(a.Text, kTextType);
  });
  int port = APort;
  bool bound;
  if (APort == 0) {
    // With port 0 the system picks the port; bind_to_any_port returns it, or a value not above 0
    // on failure, so FPort later holds the real port for BoundPort.
    port = server->bind_to_any_port(AAddress);
    bound = port > 0;
  } else {
    bound = server->bind_to_port(AAddress, APort);
  }
  if (!bound)
    throw TVLError("Cannot listen on the metrics address " + AAddress + " port " +
                       std::to_string(APort) + " (settings keys MetricsAddress, MetricsPort)",
                   -1);
  // FServer and FPort are set only after a successful bind, so after a failed Start, Stop finds no
  // server to stop.
  FServer = std::move(server);
  FPort = port;
  // The thread gets a raw pointer; FServer keeps owning the server until Stop has joined this
  // thread.
  FThread = std::thread([s = FServer.get()] {
    NameThisThread("vl-http");
    s->listen_after_bind();
  });
  // stop() is only effective once the loop runs.
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TVLStatusServer::Stop() noexcept {
  // The flag is set under the lock so the check thread cannot miss it between its predicate test
  // and its wait.
  if (FCheckThread.joinable()) {
    {
      std::lock_guard lock(FCheckLock);
      FCheckStop = true;
    }
    FCheckWake.notify_all();
    FCheckThread.join();
  }
  if (FServer) {
    FServer->stop();
    if (FThread.joinable()) FThread.join();
    FServer.reset();
  }
  FCheck.store(0);
}

void TVLStatusServer::StartConnectCheck(TVLDBParam AParam, std::chrono::milliseconds AInterval) {
  // 3 makes /health/ready report "not checked yet" until the first attempt finishes.
  FCheck.store(3);
  FCheckStop = false;
  FCheckThread = std::thread([this, p = std::move(AParam), AInterval] { CheckLoop(p, AInterval); });
}

void TVLStatusServer::CheckLoop(TVLDBParam AParam, std::chrono::milliseconds AInterval) {
  NameThisThread("vl-health");
  for (;;) {
    bool ok;
    try {
      // Any exception from creating, connecting or disconnecting counts as a failed check.
      auto db = CreateVLDatabase(AParam);
      db->Connect();
      db->Disconnect();
      ok = true;
    } catch (...) {
      ok = false;
    }
    FCheck.store(ok ? 1 : 2);
    std::unique_lock lock(FCheckLock);
    // With the predicate, wait_for returns true as soon as FCheckStop is set, so the loop ends
    // without waiting out the interval; a spurious wake-up only tests the flag again.
    if (FCheckWake.wait_for(lock, AInterval, [this] { return FCheckStop; })) return;
  }
}

}  // namespace velmora
