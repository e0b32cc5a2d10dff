/*
 * Rate-limits log lines that begin with a peer IP address. Admit counts each line under a key made
 * of the address, text, error number and error; lines that carry an error are also counted under a
 * per-address error key. Each counter allows a set number of lines per window. Suppressed counts
 * become summary strings when a window passes or counters are flushed, and callers receive them in
 * ASummaries. Lines without a leading address always pass.
 */
#include "service/loglimit.h"

#include <arpa/inet.h>

namespace velmora {

std::string TVLLogLimiter::AddressOf(std::string_view AText) {
  const std::size_t end = AText.find_first_of(" [");
  const std::string token(AText.substr(0, end));
  // Tokens too long for any IPv6 text form are rejected before parsing.
  if (token.empty() || token.size() >= INET6_ADDRSTRLEN) return {};
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, token.c_str(), buf) == 1 ||
      ::inet_pton(AF_INET6, token.c_str(), buf) == 1)
    return token;
  return {};
}

void TVLLogLimiter::Summarise(const TCounter& ACounter, std::vector<std::string>& ASummaries) {
  if (ACounter.Suppressed > 0)
    ASummaries.push_back(ACounter.Text + " - " + std::to_string(ACounter.Suppressed) +
                         " similar entries suppressed");
}

bool TVLLogLimiter::Count(const std::string& AKey, std::string_view ASummaryText, int ALimit,
                          TClock::time_point ANow, std::vector<std::string>& ASummaries) {
  auto it = FCounters.find(AKey);
  if (it == FCounters.end()) {
    // A full map first drops the counters whose window has passed, together with their summaries.
    if (FCounters.size() >= FLimits.MaxKeys) FlushLocked(ANow, false, ASummaries);
    // Still full: every new key shares one counter until windows pass.
    const bool shared = FCounters.size() >= FLimits.MaxKeys;
    const std::string key = shared ? std::string("\x01shared") : AKey;
    it = FCounters.find(key);
    if (it == FCounters.end())
      it = FCounters
               .emplace(key, TCounter{ANow, 0, 0,
                                      shared ? std::string("(many addresses)")
                                             : std::string(ASummaryText)})
               .first;
  }
  TCounter& c = it->second;
  // A passed window reports what was suppressed and starts fresh; e.g. with a limit of 3, the
  // fourth identical line in one window is refused and the next window writes again.
  if (ANow - c.Start >= FLimits.Window) {
    Summarise(c, ASummaries);
    c.Start = ANow;
    c.Written = 0;
    c.Suppressed = 0;
  }
  if (c.Written < ALimit) {
    ++c.Written;
    return true;
  }
  ++c.Suppressed;
  return false;
}

bool TVLLogLimiter::Admit(std::string_view AText, std::string_view AError, std::int32_t AErrorNo,
                          TClock::time_point ANow, std::vector<std::string>& ASummaries) {
  const std::string address = AddressOf(AText);
  if (address.empty()) return true;
  std::lock_guard lock(FLock);
  std::string key = address;
  key += '\x1F';
  key += AText;
  key += '\x1F';
  key += std::to_string(AErrorNo);
  key += '\x1F';
  key += AError;
  // A refused identical line returns here, before the error counter, so it does not use up the
  // address's error budget.
  if (!Count(key, AText, FLimits.Identical, ANow, ASummaries)) return false;
  // Lines that carry an error also share one per-address counter, so varied errors from one
  // address are capped by Errors as well.
  if (!AError.empty() && !Count(address + "\x1F"
                                          "errors",
                                address, FLimits.Errors, ANow, ASummaries))
    return false;
  return true;
}

void TVLLogLimiter::Flush(TClock::time_point ANow, bool AAll,
                          std::vector<std::string>& ASummaries) {
  std::lock_guard lock(FLock);
  FlushLocked(ANow, AAll, ASummaries);
}

// The caller must hold FLock; Count reaches this from inside Admit's lock.
void TVLLogLimiter::FlushLocked(TClock::time_point ANow, bool AAll,
                                std::vector<std::string>& ASummaries) {
  for (auto it = FCounters.begin(); it != FCounters.end();) {
    if (AAll || ANow - it->second.Start >= FLimits.Window) {
      Summarise(it->second, ASummaries);
      it = FCounters.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora
