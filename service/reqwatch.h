// The watch over requests that run database statements: a statement must not outlive its
// client. It is cancelled when the client closes or resets its connection, when the connection
// is disconnected (idle reaper, lock gate, service stop), and when it runs longer than the
// QueryTimeOut setting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

class TVLContext;
class TVLDBConn;

// One request under the watch; guarded by the watch's lock.
struct TVLWatchedRequest {
  TVLContext* Context;
  TVLDBConn* Session;
  std::chrono::steady_clock::time_point Start;
  std::chrono::steady_clock::time_point LastCancel{};
  bool Cancelling = false;  // a cancel thread works on it
  bool Reported = false;    // OnCancel was called for it
};

// Threads: one watch thread looks at the running requests every Interval; each cancel runs on a
// short-lived thread of its own (a cancel may wait for a round trip to a database server that
// does not answer), so that one stuck cancel delays no other. Tickets are taken and dropped on
// the workers that run the requests.
class TVLRequestWatch {
 public:
  // Called on a cancel thread after a running statement accepted a cancel; AReason as given to
  // the statement. Set before Start.
  std::function<void(TVLContext& AContext, const std::string& AReason)> OnCancel;
  std::chrono::seconds QueryTimeOut{0};           // 0: statements may run for ever
  std::chrono::milliseconds Interval{200};        // how often the watch looks; set before Start
  std::chrono::milliseconds RetryInterval{1000};  // a condition that holds is cancelled again

  TVLRequestWatch() = default;
  ~TVLRequestWatch();  // Stop
  TVLRequestWatch(const TVLRequestWatch&) = delete;
  TVLRequestWatch& operator=(const TVLRequestWatch&) = delete;

  void Start();
  // Ends the watch thread and waits for the cancels in flight. Tickets may still be dropped
  // afterwards.
  void Stop();

  // Registers the request that AContext's thread runs for ASession from construction to
  // destruction. The destructor waits for a cancel of this request that is in flight, so the
  // session is never used by a cancel after the ticket is gone. Both must outlive the ticket.
  class TTicket {
   public:
    TTicket(TVLRequestWatch& AWatch, TVLContext& AContext, TVLDBConn& ASession);
    ~TTicket();
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;

   private:
    TVLRequestWatch& FWatch;
    std::list<TVLWatchedRequest>::iterator FEntry;
  };

 private:
  void Run();
  // The reason to cancel AEntry now, or "" (caller holds FLock).
  std::string ReasonFor(const TVLWatchedRequest& AEntry,
                        std::chrono::steady_clock::time_point ANow) const;

  std::mutex FLock;
  std::condition_variable FChanged;
  std::list<TVLWatchedRequest> FEntries;
  std::size_t FInFlight = 0;  // cancel threads running
  bool FQuit = false;
  std::thread FThread;
};

}  // namespace velmora
