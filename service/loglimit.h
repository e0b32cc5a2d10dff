// Rate limit of the daily log per client address: a client cannot make the log grow without
// bound by repeating what it does (a connect-and-reset storm, the same bad request again and
// again). Entries whose text begins with a client address are counted per address in windows of
// a fixed length: an entry identical to one already written AIdentical times in its window, and
// any error entry of an address beyond AErrors in its window, is suppressed; when the window has
// passed, one line "<text> - N similar entries suppressed" tells how many went.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Threads: any; one mutex guards the counters.
class TVLLogLimiter {
 public:
  using TClock = std::chrono::steady_clock;

  struct TLimits {
    int Identical = 10;  // identical entries of an address per window
    int Errors = 100;    // entries with an error block of an address per window
    std::chrono::seconds Window{60};
    std::size_t MaxKeys = 4096;  // counters kept at most (then one shared counter)
  };

  TVLLogLimiter() = default;
  explicit TVLLogLimiter(const TLimits& ALimits) : FLimits(ALimits) {}

  // Whether the entry is written. ASummaries receives the summary lines (entry texts, without
  // timestamp) to write before it, for windows of the same key that have passed. Entries whose
  // text does not begin with an address are always written.
  bool Admit(std::string_view AText, std::string_view AError, std::int32_t AErrorNo,
             TClock::time_point ANow, std::vector<std::string>& ASummaries);
  // Summaries of every window that has passed by ANow (all windows when AAll), whose counters are
  // then dropped. For the periodic tick and the stop.
  void Flush(TClock::time_point ANow, bool AAll, std::vector<std::string>& ASummaries);

  // The client address an entry text begins with ("192.168.0.7 Connected!", "::1[2026...]",
  // "10.0.0.1 - GetFile Error"), or "" when it begins with none.
  static std::string AddressOf(std::string_view AText);

 private:
  struct TCounter {
    TClock::time_point Start;
    int Written = 0;
    long long Suppressed = 0;
    std::string Text;  // the text the summary line starts with
  };
  // Counts one entry under AKey; true when it is written. Caller holds FLock.
  bool Count(const std::string& AKey, std::string_view ASummaryText, int ALimit,
             TClock::time_point ANow, std::vector<std::string>& ASummaries);
  static void Summarise(const TCounter& ACounter, std::vector<std::string>& ASummaries);
  void FlushLocked(TClock::time_point ANow, bool AAll, std::vector<std::string>& ASummaries);

  TLimits FLimits;
  std::mutex FLock;
  std::map<std::string, TCounter> FCounters;
};

}  // namespace velmora
