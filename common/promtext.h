// Reading the service's /metrics answer (Prometheus text exposition format) into samples, and
// the figures velmora3-admin stats and the manager's live panel show: commands and errors per
// second, open sessions and the 99th percentile of the command time, from two scrapes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct TVLSample {
  std::string Name;
  std::map<std::string, std::string> Labels;  // label values unescaped
  double Value = 0;
};

// Every sample line of AText; comments and blank lines are skipped. Raises TVLError naming the
// line for a line that is not a sample.
std::vector<TVLSample> ParseMetricsText(std::string_view AText);

// Sum of the samples named AName whose labels include every pair of AMatch.
double SumOf(const std::vector<TVLSample>& ASamples, std::string_view AName,
             const std::map<std::string, std::string>& AMatch = {});

// The quantile AQ (0..1) of a histogram from its cumulative buckets (upper bound -> count),
// interpolated linearly inside the bucket as Prometheus' histogram_quantile does; empty when
// the buckets hold no observation. A quantile in the +Inf bucket gives the highest finite bound.
std::optional<double> HistogramQuantile(double AQ, const std::map<double, double>& ABuckets);

// One connection pool (velmora3_pool_* series) at the second scrape.
struct TVLPoolFigures {
  std::string ConnID;
  std::string Database;
  double Size = 0;
  double InUse = 0;
  double Idle = 0;
  double Waiting = 0;
  double ConnectsTotal = 0;
  double TimeoutsTotal = 0;
  std::optional<double> WaitP99;  // seconds, over the borrows between the scrapes
};

struct TVLStatsFigures {
  double Seconds = 0;   // between the two scrapes
  double Commands = 0;  // commands answered in that time
  double Errors = 0;    // of them answered with E or e
  double CommandsPerSecond = 0;
  double ErrorsPerSecond = 0;
  double OpenSessions = 0;    // at the second scrape
  double InFlight = 0;        // at the second scrape
  std::optional<double> P99;  // seconds, over the commands between the scrapes
  double CommandsTotal = 0;   // since the start, at the second scrape
  double ErrorsTotal = 0;
  double DbConnectFailuresTotal = 0;
  bool Ready = false;
  bool Draining = false;
  std::vector<TVLPoolFigures> Pools;  // in the order of the exposition
};

// The figures between scrape AOld and scrape ANew taken ASeconds later.
TVLStatsFigures StatsBetween(const std::vector<TVLSample>& AOld, const std::vector<TVLSample>& ANew,
                             double ASeconds);

}  // namespace velmora
