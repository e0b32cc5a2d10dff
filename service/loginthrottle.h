// Failed-login counting per peer address: after Limit failures within one minute, logins from
// that address are refused for Pause. Thread-safe (one lock); memory is bounded by dropping
// entries whose failures are older than a minute and whose pause has ended.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

class TVLLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  // ALimit <= 0 or APause <= 0 switches the throttle off.
  void Configure(int ALimit, std::chrono::seconds APause);
  bool Enabled() const noexcept { return FLimit > 0 && FPause.count() > 0; }

  // Seconds (rounded up, at least 1) logins from AAddress stay refused; 0 when allowed.
  long RefusedFor(std::string_view AAddress, TClock::time_point ANow = TClock::now());
  // Pauses logins from AAddress for AFor from ANow (a pause another cluster node started);
  // a longer pause already running stays.
  void Pause(std::string_view AAddress, std::chrono::seconds AFor,
             TClock::time_point ANow = TClock::now());
  // Records a failed login; true when this failure starts a pause.
  bool Failed(std::string_view AAddress, TClock::time_point ANow = TClock::now());

 private:
  struct TEntry {
    std::deque<TClock::time_point> Failures;  // within the last minute, oldest first
    TClock::time_point PausedUntil{};
  };
  void Prune(TClock::time_point ANow);

  int FLimit = 0;
  std::chrono::seconds FPause{0};
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  std::size_t FPruneAt = 1024;
};

}  // namespace velmora
