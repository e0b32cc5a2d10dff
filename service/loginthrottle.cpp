/*
 * Implements the login throttle: each peer address maps to an entry of recent failure times and a
 * pause end, all guarded by one mutex. Failed and Pause create entries and prune when the map
 * reaches FPruneAt; RefusedFor only reads.
 */
#include "service/loginthrottle.h"

namespace velmora {

void TVLLoginThrottle::Configure(int ALimit, std::chrono::seconds APause) {
  std::lock_guard lock(FLock);
  FLimit = ALimit;
  FPause = APause;
  FEntries.clear();
}

long TVLLoginThrottle::RefusedFor(std::string_view AAddress, TClock::time_point ANow) {
  if (!Enabled()) return 0;
  std::lock_guard lock(FLock);
  const auto it = FEntries.find(std::string(AAddress));
  if (it == FEntries.end() || it->second.PausedUntil <= ANow) return 0;
  const auto left = it->second.PausedUntil - ANow;
  // Rounds up: 1.2 s left reports 2, and the guard reports at least 1 whenever the pause has not
  // ended.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds > 0 ? static_cast<long>(seconds) : 1;
}

bool TVLLoginThrottle::Failed(std::string_view AAddress, TClock::time_point ANow) {
  if (!Enabled()) return false;
  std::lock_guard lock(FLock);
  if (FEntries.size() >= FPruneAt) Prune(ANow);
  TEntry& e = FEntries[std::string(AAddress)];
  while (!e.Failures.empty() && ANow - e.Failures.front() >= kWindow) e.Failures.pop_front();
  e.Failures.push_back(ANow);
  if (e.Failures.size() < static_cast<std::size_t>(FLimit)) return false;
  // Clearing the failures means a new pause needs ALimit fresh failures after this one ends.
  e.Failures.clear();
  e.PausedUntil = ANow + FPause;
  return true;
}

void TVLLoginThrottle::Pause(std::string_view AAddress, std::chrono::seconds AFor,
                             TClock::time_point ANow) {
  if (!Enabled()) return;
  std::lock_guard lock(FLock);
  if (FEntries.size() >= FPruneAt) Prune(ANow);
  TEntry& e = FEntries[std::string(AAddress)];
  e.PausedUntil = std::max(e.PausedUntil, ANow + AFor);
}

void TVLLoginThrottle::Prune(TClock::time_point ANow) {
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    const TEntry& e = it->second;
    // An entry survives while it is paused or holds a failure from the last minute.
    const bool stale =
        e.PausedUntil <= ANow && (e.Failures.empty() || ANow - e.Failures.back() >= kWindow);
    it = stale ? FEntries.erase(it) : std::next(it);
  }
  // Many live entries: the next prune waits until the map has doubled.
  FPruneAt = std::max<std::size_t>(1024, FEntries.size() * 2);
}

}  // namespace velmora
