/*
 * Runs a watch thread that, every Interval, scans the registered requests under FLock. For each
 * request whose connection has closed, or whose statement has run past QueryTimeOut, it starts a
 * detached thread to cancel the statement. Tickets add and remove entries in FEntries. A ticket's
 * destructor waits while its entry's Cancelling flag is set, so a cancel thread never outlives the
 * entry, context or session it uses. FInFlight counts cancel threads, and Stop waits for it to
 * reach zero after joining the watch thread.
 */
#include "service/reqwatch.h"

#include "common/program.h"
#include "service/tcpserver.h"
#include "service/vldbconn.h"

namespace velmora {

TVLRequestWatch::~TVLRequestWatch() {
  Stop();
}

void TVLRequestWatch::Start() {
  std::lock_guard lock(FLock);
  // A second Start while the thread runs does nothing. FQuit is reset so that a stopped watch can
  // be started again.
  if (FThread.joinable()) return;
  FQuit = false;
  FThread = std::thread([this] { Run(); });
}

void TVLRequestWatch::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(FLock);
    FQuit = true;
    // The thread is moved out under the lock but joined after releasing it, because Run needs
    // FLock to see FQuit and leave.
    thread = std::move(FThread);
  }
  FChanged.notify_all();
  if (thread.joinable()) thread.join();
  std::unique_lock lock(FLock);
  // Cancel threads are detached, so this wait on FInFlight is what keeps them from using the
  // object after Stop returns.
  FChanged.wait(lock, [this] { return FInFlight == 0; });
}

TVLRequestWatch::TTicket::TTicket(TVLRequestWatch& AWatch, TVLContext& AContext,
                                  TVLDBConn& ASession)
    : FWatch(AWatch) {
  std::lock_guard lock(FWatch.FLock);
  FEntry = FWatch.FEntries.insert(
      FWatch.FEntries.end(),
      TVLWatchedRequest{&AContext, &ASession, std::chrono::steady_clock::now()});
}

TVLRequestWatch::TTicket::~TTicket() {
  std::unique_lock lock(FWatch.FLock);
  // A cancel thread clears Cancelling and notifies FChanged, so the entry is erased only after
  // that thread is done with it.
  FWatch.FChanged.wait(lock, [this] { return !FEntry->Cancelling; });
  FWatch.FEntries.erase(FEntry);
}

std::string TVLRequestWatch::ReasonFor(const TVLWatchedRequest& AEntry,
                                       std::chrono::steady_clock::time_point ANow) const {
  if (!AEntry.Context->Connected())
    return "Statement cancelled: the connection was closed by the service";
  if (AEntry.Context->PeerClosed()) return "Statement cancelled: the client closed the connection";
  if (QueryTimeOut.count() > 0 && ANow - AEntry.Start >= QueryTimeOut)
    return "Query time-out: the statement ran longer than QueryTimeOut (" +
           std::to_string(QueryTimeOut.count()) + " s) and was cancelled";
  return {};
}

void TVLRequestWatch::Run() {
  NameThisThread("vl-reqwatch");
  std::unique_lock lock(FLock);
  while (!FQuit) {
    FChanged.wait_for(lock, Interval, [this] { return FQuit; });
    if (FQuit) break;
    const auto now = std::chrono::steady_clock::now();
    for (TVLWatchedRequest& e : FEntries) {
      // With RetryInterval 1000 ms, a condition still true 1200 ms after its last cancel is
      // cancelled again, but not one 800 ms after.
      if (e.Cancelling || now - e.LastCancel < RetryInterval) continue;
      std::string reason = ReasonFor(e, now);
      if (reason.empty()) continue;
      e.Cancelling = true;
      e.LastCancel = now;
      // Counted before the thread exists, so Stop cannot see zero while it is being started. If
      // creation fails, the count is undone below.
      ++FInFlight;
      TVLWatchedRequest* entry = &e;
      try {
        std::thread([this, entry, reason = std::move(reason)] {
          NameThisThread("vl-cancel");
          // The ticket waits while Cancelling is set, so context and session stay alive here.
          const bool cancelled = entry->Session->CancelStatement(reason);
          bool report = false;
          {
            std::lock_guard guard(FLock);
            // Only the first accepted cancel of an entry reports, even when a condition that still
            // holds is cancelled again.
            report = cancelled && !entry->Reported;
            if (cancelled) entry->Reported = true;
          }
          // OnCancel runs without FLock, so a slow callback does not hold up the watch or the
          // tickets.
          if (report && OnCancel) {
            try {
              OnCancel(*entry->Context, reason);
            } catch (...) {
            }
          }
          std::lock_guard guard(FLock);
          entry->Cancelling = false;
          --FInFlight;
          FChanged.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread now: the next look tries again.
        e.Cancelling = false;
        --FInFlight;
      }
    }
  }
}

}  // namespace velmora
