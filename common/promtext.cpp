/*
 * Parses the service's metrics text into samples and derives the figures of two scrapes from them.
 * StatsBetween reads counters and gauges through SumOf, which filters by name and label pairs. It
 * subtracts the old scrape's cumulative histogram buckets from the new one's before
 * HistogramQuantile interpolates the 99th percentile. Counters become deltas over ASeconds, while
 * gauges and pool figures come from the newer scrape alone. Parse failures go through Bad, so the
 * error text names the 1-based line.
 */
#include "common/promtext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/error.h"

namespace velmora {

namespace {

// Passes -1 as the code instead of an errno value.
[[noreturn]] void Bad(std::size_t ALine, const std::string& AWhy) {
  throw TVLError("metrics line " + std::to_string(ALine) + ": " + AWhy, -1);
}

// The exposition spellings of infinity and NaN are matched first. Anything else must be consumed
// by strtod entirely, so "12abc" or an empty field raises instead of giving a partial number.
double ParseValue(std::string_view AText, std::size_t ALine) {
  if (AText == "+Inf") return std::numeric_limits<double>::infinity();
  if (AText == "-Inf") return -std::numeric_limits<double>::infinity();
  if (AText == "NaN") return std::numeric_limits<double>::quiet_NaN();
  const std::string s(AText);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) Bad(ALine, "bad value \"" + s + "\"");
  return v;
}

// Letters, '_' and ':' are allowed anywhere, digits only after the first character; label names
// use the same rule.
bool NameChar(char c, bool AFirst) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!AFirst && c >= '0' && c <= '9');
}

}  // namespace

std::vector<TVLSample> ParseMetricsText(std::string_view AText) {
  std::vector<TVLSample> out;
  std::size_t lineNo = 0;
  while (!AText.empty()) {
    const auto nl = AText.find('\n');
    std::string_view line = AText.substr(0, nl);
    // Without a final newline the last line is the whole remainder, and the loop then ends.
    AText = nl == std::string_view::npos ? std::string_view() : AText.substr(nl + 1);
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // CR and surrounding spaces were stripped above, so CRLF text and indented comments are
    // handled too.
    if (line.empty() || line.front() == '#') continue;
    TVLSample s;
    std::size_t p = 0;
    while (p < line.size() && NameChar(line[p], p == 0)) ++p;
    if (p == 0) Bad(lineNo, "no metric name");
    s.Name = std::string(line.substr(0, p));
    // Labels are optional; a name followed by a space goes straight to the value.
    if (p < line.size() && line[p] == '{') {
      ++p;
      for (;;) {
        while (p < line.size() && (line[p] == ' ' || line[p] == ',')) ++p;
        if (p < line.size() && line[p] == '}') {
          ++p;
          break;
        }
        // Separators were skipped, so a trailing comma before '}' is accepted. A line ending
        // inside the braces fails here, because the key is empty.
        const std::size_t k = p;
        while (p < line.size() && NameChar(line[p], p == k)) ++p;
        if (p == k || p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"')
          Bad(lineNo, "bad label");
        const std::string key(line.substr(k, p - k));
        p += 2;
        std::string value;
        for (;; ++p) {
          if (p >= line.size()) Bad(lineNo, "unterminated label value");
          const char c = line[p];
          if (c == '"') break;
          if (c == '\\' && p + 1 < line.size()) {
            const char n = line[++p];
            value += n == 'n' ? '\n' : n;
          } else {
            value += c;
          }
        }
        ++p;
        // A repeated label key keeps its last value.
        s.Labels[key] = std::move(value);
      }
    }
    while (p < line.size() && line[p] == ' ') ++p;
    std::string_view rest = line.substr(p);
    const auto sp = rest.find(' ');  // an optional timestamp follows
    // Only the text up to the first space is parsed, so "x 1 1700000000000" gives 1. A line
    // without a value fails in ParseValue.
    s.Value = ParseValue(rest.substr(0, sp), lineNo);
    out.push_back(std::move(s));
  }
  return out;
}

// An empty AMatch matches every sample of AName. Labels a sample has beyond AMatch do not stop a
// match.
double SumOf(const std::vector<TVLSample>& ASamples, std::string_view AName,
             const std::map<std::string, std::string>& AMatch) {
  double sum = 0;
  for (const TVLSample& s : ASamples) {
    if (s.Name != AName) continue;
    bool match = true;
    for (const auto& [k, v] : AMatch) {
      const auto it = s.Labels.find(k);
      if (it == s.Labels.end() || it->second != v) {
        match = false;
        break;
      }
    }
    if (match) sum += s.Value;
  }
  return sum;
}

std::optional<double> HistogramQuantile(double AQ, const std::map<double, double>& ABuckets) {
  if (ABuckets.empty()) return std::nullopt;
  // The largest bound, normally +Inf, holds the number of observations; zero, negative or NaN
  // gives no answer.
  const double total = ABuckets.rbegin()->second;
  if (!(total > 0)) return std::nullopt;
  const double rank = AQ * total;
  double lowerBound = 0, lowerCount = 0, highestFinite = 0;
  // With {0.1:50, 0.5:90, +Inf:100}, AQ 0.7 gives rank 70 in bucket 0.5, so 0.1 + 0.4*(70-50)/40 =
  // 0.3. AQ 0.99 gives rank 99, reached only at +Inf, so the result is 0.5.
  for (const auto& [le, count] : ABuckets) {
    if (std::isinf(le)) {
      if (count >= rank) return highestFinite;
      break;
    }
    highestFinite = le;
    if (count >= rank) {
      const double inBucket = count - lowerCount;
      // Avoids dividing by a zero or negative bucket width.
      if (inBucket <= 0) return le;
      return lowerBound + (le - lowerBound) * (rank - lowerCount) / inBucket;
    }
    lowerBound = le;
    lowerCount = count;
  }
  return highestFinite;
}

TVLStatsFigures StatsBetween(const std::vector<TVLSample>& AOld, const std::vector<TVLSample>& ANew,
                             double ASeconds) {
  TVLStatsFigures f;
  f.Seconds = ASeconds;
  const char* kCommands = "velmora3_commands_total";
  auto errors = [&](const std::vector<TVLSample>& AS) {
    return SumOf(AS, kCommands, {{"outcome", "E"}}) + SumOf(AS, kCommands, {{"outcome", "e"}});
  };
  f.CommandsTotal = SumOf(ANew, kCommands);
  f.ErrorsTotal = errors(ANew);
  // Clamped at 0, so a new total smaller than the old one gives no commands rather than a negative
  // count.
  f.Commands = std::max(0.0, f.CommandsTotal - SumOf(AOld, kCommands));
  f.Errors = std::max(0.0, f.ErrorsTotal - errors(AOld));
  if (ASeconds > 0) {
    f.CommandsPerSecond = f.Commands / ASeconds;
    f.ErrorsPerSecond = f.Errors / ASeconds;
  }
  f.OpenSessions = SumOf(ANew, "velmora3_connections_open");
  f.InFlight = SumOf(ANew, "velmora3_commands_in_flight");
  f.DbConnectFailuresTotal = SumOf(ANew, "velmora3_db_connect_failures_total");
  // Each gauge is summed over its label sets, and the flag is on when the sum is positive.
  f.Ready = SumOf(ANew, "velmora3_ready") > 0;
  f.Draining = SumOf(ANew, "velmora3_draining") > 0;

  // The buckets of every command, summed by bound, as the difference of the two scrapes.
  std::map<double, double> buckets;
  // Each bound gets the new count minus the old, which is the cumulative histogram of the
  // interval. "+Inf" maps to infinity so it sorts last in the map.
  auto add = [&](const std::vector<TVLSample>& AS, double ASign) {
    for (const TVLSample& s : AS) {
      if (s.Name != "velmora3_command_duration_seconds_bucket") continue;
      const auto le = s.Labels.find("le");
      if (le == s.Labels.end()) continue;
      const double bound = le->second == "+Inf" ? std::numeric_limits<double>::infinity()
                                                : std::strtod(le->second.c_str(), nullptr);
      buckets[bound] += ASign * s.Value;
    }
  };
  add(ANew, 1);
  add(AOld, -1);
  f.P99 = HistogramQuantile(0.99, buckets);

  // The pools, by their pair of labels.
  for (const TVLSample& s : ANew) {
    // A pool is listed only when a size sample carries both labels; its other series are matched
    // by that pair.
    if (s.Name != "velmora3_pool_size") continue;
    TVLPoolFigures p;
    const auto id = s.Labels.find("conn_id");
    const auto db = s.Labels.find("database");
    if (id == s.Labels.end() || db == s.Labels.end()) continue;
    p.ConnID = id->second;
    p.Database = db->second;
    const std::map<std::string, std::string> match{{"conn_id", p.ConnID}, {"database", p.Database}};
    p.Size = s.Value;
    p.InUse = SumOf(ANew, "velmora3_pool_in_use", match);
    p.Idle = SumOf(ANew, "velmora3_pool_idle", match);
    p.Waiting = SumOf(ANew, "velmora3_pool_waiting", match);
    p.ConnectsTotal = SumOf(ANew, "velmora3_pool_connects_total", match);
    p.TimeoutsTotal = SumOf(ANew, "velmora3_pool_timeouts_total", match);
    std::map<double, double> wait;
    auto addWait = [&](const std::vector<TVLSample>& AS, double ASign) {
      for (const TVLSample& w : AS) {
        if (w.Name != "velmora3_pool_wait_seconds_bucket") continue;
        const auto c = w.Labels.find("conn_id");
        const auto d = w.Labels.find("database");
        const auto le = w.Labels.find("le");
        if (c == w.Labels.end() || d == w.Labels.end() || le == w.Labels.end() ||
            c->second != p.ConnID || d->second != p.Database)
          continue;
        const double bound = le->second == "+Inf" ? std::numeric_limits<double>::infinity()
                                                  : std::strtod(le->second.c_str(), nullptr);
        wait[bound] += ASign * w.Value;
      }
    };
    addWait(ANew, 1);
    addWait(AOld, -1);
    p.WaitP99 = HistogramQuantile(0.99, wait);
    f.Pools.push_back(std::move(p));
  }
  return f;
}

}  // namespace velmora
