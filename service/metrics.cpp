/*
 * Collects the service's counters, gauges and histograms in relaxed atomics and writes them out as
 * Prometheus text. Recording calls on any thread only touch atomics. Configure, run before any of
 * them, fixes the per-connection and per-provider series that RecordCommand and CountConnect index
 * by position in the connection list. Render walks every series in a fixed order, calls RenderMore
 * in the middle, and ends with figures read from /proc/self at scrape time. Histograms store raw
 * per-bucket counts and build the cumulative le buckets only while rendering.
 */
#include "service/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/version.h"
#include "common/wire.h"

namespace velmora {

namespace {

// Nanoseconds in one millisecond, so kMs / 10 is 100 us and kMs * 60000 is 60 s.
constexpr std::int64_t kMs = 1000000;  // nanoseconds
// Upper bounds of the duration histograms: 100 us to 60 s.
constexpr std::int64_t kDurationBounds[] = {
    kMs / 10,   kMs / 4,    kMs / 2,    kMs,         kMs * 5 / 2, kMs * 5,
    kMs * 10,   kMs * 25,   kMs * 50,   kMs * 100,   kMs * 250,   kMs * 500,
    kMs * 1000, kMs * 2500, kMs * 5000, kMs * 10000, kMs * 30000, kMs * 60000};
// Upper bounds of the result packet sizes: 256 B to 64 MiB.
constexpr std::int64_t kSizeBounds[] = {256,    1024,    4096,    16384,    65536,
                                        262144, 1048576, 4194304, 16777216, 67108864};

// Ordered as CommandIndex returns its indexes, so kCommandLabels[CommandIndex('K')] is "K".
// kOutcomeLabels follows the outcome index of RecordCommand, and kStateLabels follows the first
// four TVLSessionState values.
constexpr const char* kCommandLabels[] = {"D", "G", "K", "L", "O", "P", "S", "V", "X", "other"};
constexpr const char* kOutcomeLabels[] = {"success", "E", "e"};
constexpr const char* kStateLabels[] = {"connected", "selected", "logged_in", "locked_out"};

// Time the process (this library) was loaded: the process start time as near as it is known.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

#ifndef VELMORA_BUILD_COMMIT
// A build that does not define the commit still renders build_info, with commit="unknown".
#define VELMORA_BUILD_COMMIT "unknown"
#endif

// A bound or a sum in the base unit, in the shortest form that reads back exactly enough.
std::string Number(double AValue) {
  // fmt's default form of a double is the shortest text that reads back to the same value, so a
  // 500000 ns bound scaled by 1e9 prints as 0.0005.
  return fmt::format("{}", AValue);
}

void Header(std::string& AOut, std::string_view AName, std::string_view AType,
            std::string_view AHelp) {
  // HELP comes before TYPE, and the caller writes both once per metric name, ahead of all of that
  // name's lines.
  fmt::format_to(std::back_inserter(AOut), "# HELP {} {}\n# TYPE {} {}\n", AName, AHelp, AName,
                 AType);
}

template <typename T>
void Line(std::string& AOut, std::string_view AName, std::string_view ALabels, T AValue) {
  // A series without labels is written bare, as "name 5". With labels, the doubled braces in the
  // format give "name{a=\"x\"} 5".
  if (ALabels.empty())
    fmt::format_to(std::back_inserter(AOut), "{} {}\n", AName, AValue);
  else
    fmt::format_to(std::back_inserter(AOut), "{}{{{}}} {}\n", AName, ALabels, AValue);
}

// Figures of /proc/self; -1 where the file cannot be read.
struct TProcessFigures {
  // A figure that could not be read stays -1 and is rendered as it is.
  std::int64_t Resident = -1;
  std::int64_t Descriptors = -1;
  std::int64_t Threads = -1;
};

TProcessFigures ReadProcess() {
  TProcessFigures f;
  {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    // The second field of statm is the resident set in pages: 5000 pages of 4096 bytes give
    // 20480000 bytes.
    if (statm >> size >> resident) f.Resident = resident * ::sysconf(_SC_PAGESIZE);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    // Skips "." and "..". Every other entry is one open descriptor.
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    // The directory stream opened here holds a descriptor of its own, which shows up in the
    // listing and is taken off.
    f.Descriptors = n - 1;  // the directory stream's own descriptor
  }
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) {
        // The text after "Threads:" is whitespace and then the count; stoll skips the leading
        // whitespace.
        f.Threads = std::stoll(line.substr(8));
        break;
      }
  }
  return f;
}

}  // namespace

// Backslash, double quote and line feed become two-character escapes, so a"b becomes a\"b and the
// label stays one quoted value on one line. Every other byte passes through unchanged.
std::string EscapeLabelValue(std::string_view AValue) {
  std::string out;
  out.reserve(AValue.size());
  for (char c : AValue) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TVLHistogram

TVLHistogram::TVLHistogram(std::span<const std::int64_t> ABounds, double AScale)
    : FBounds(ABounds),
      FScale(AScale),
      FBuckets(std::make_unique<std::atomic<std::uint64_t>[]>(ABounds.size() + 1)) {}

void TVLHistogram::Observe(std::int64_t AValue) noexcept {
  // lower_bound picks the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket, as le requires. A value of 300 us (300000 ns) lands in the 500 us bucket,
  // and anything past the last bound goes to the extra +Inf slot.
  const auto at = static_cast<std::size_t>(
      std::lower_bound(FBounds.begin(), FBounds.end(), AValue) - FBounds.begin());
  FBuckets[at].fetch_add(1, std::memory_order_relaxed);
  // A negative value is counted in the first bucket but adds 0 to the sum, which is unsigned.
  FSum.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(AValue, 0)),
                 std::memory_order_relaxed);
}

void TVLHistogram::Render(std::string& AOut, std::string_view AName,
                          std::string_view ALabels) const {
  // Existing labels get a trailing comma so that le can be appended inside the same braces.
  const std::string sep = ALabels.empty() ? "" : std::string(ALabels) + ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= FBounds.size(); ++i) {
    // Buckets are stored apart and summed here, so each le line counts every observation up to its
    // bound and the +Inf line counts all of them.
    cumulative += FBuckets[i].load(std::memory_order_relaxed);
    const std::string le =
        i < FBounds.size() ? Number(static_cast<double>(FBounds[i]) / FScale) : "+Inf";
    fmt::format_to(std::back_inserter(AOut), "{}_bucket{{{}le=\"{}\"}} {}\n", AName, sep, le,
                   cumulative);
  }
  const double sum = static_cast<double>(FSum.load(std::memory_order_relaxed)) / FScale;
  Line(AOut, std::string(AName) + "_sum", ALabels, Number(sum));
  // The count is the running total after the +Inf bucket, so it equals that bucket's line in the
  // same output. The sum is read separately and may include an observation that the buckets were
  // read without.
  Line(AOut, std::string(AName) + "_count", ALabels, cumulative);
}

// ---------------------------------------------------------------------------------------------
// TVLMetrics

TVLMetrics::TVLMetrics()
    : FStartTime(kProcessStart), FResultSize(std::make_unique<TVLHistogram>(kSizeBounds, 1.0)) {
  // Creates one duration histogram per command index, "other" included. Nothing in this file adds
  // to or removes from the vector afterwards.
  for (std::size_t i = 0; i < kCommands; ++i)
    FCommandDuration.push_back(std::make_unique<TVLHistogram>(kDurationBounds, 1e9));
}

void TVLMetrics::Configure(const std::vector<TVLDBParam>& AConnections) {
  // Clearing and reallocating drops every earlier per-connection and per-provider count, which is
  // why no recorder or renderer may run during Configure.
  FProviders.clear();
  FConnCount = AConnections.size();
  FConns = std::make_unique<TConnSeries[]>(FConnCount);
  for (std::size_t i = 0; i < FConnCount; ++i) {
    const std::string provider = EscapeLabelValue(AConnections[i].ProviderName);
    // Connections with the same provider share one histogram. The escaped name is looked up
    // linearly, and only a name not seen yet adds a series.
    auto it = std::find_if(FProviders.begin(), FProviders.end(),
                           [&](const TProviderSeries& p) { return p.Label == provider; });
    if (it == FProviders.end()) {
      FProviders.push_back({provider, std::make_unique<TVLHistogram>(kDurationBounds, 1e9)});
      it = std::prev(FProviders.end());
    }
    FConns[i].Label = EscapeLabelValue(AConnections[i].ConnectionID);
    // Stored as an index rather than a pointer because FProviders may reallocate as later
    // providers are added.
    FConns[i].Provider = static_cast<std::size_t>(it - FProviders.begin());
  }
}

void TVLMetrics::CountRefused(TVLRefuseReason AReason) noexcept {
  // The reason's numeric value is the array index: MaxConn is 0 and PlainAllow is 1, matching the
  // max_conn and plain_allow lines Render prints.
  FRefused[static_cast<std::size_t>(AReason)].fetch_add(1, std::memory_order_relaxed);
}

void TVLMetrics::SessionMove(std::atomic<std::uint8_t>& ASlot, TVLSessionState AState) noexcept {
  const auto to = static_cast<std::uint8_t>(AState);
  std::uint8_t from = ASlot.load(std::memory_order_relaxed);
  // Connected is the start: the slot holds Gone (the value of a fresh slot is set to Gone by
  // its owner) or Connected already.
  do {
    // Only forward moves pass, with one exception: a slot still holding Gone may move to
    // Connected, which is how a fresh slot starts. A repeated Connected, or any call after Gone,
    // returns without touching the gauges.
    if (from >= to && !(AState == TVLSessionState::Connected &&
                        from == static_cast<std::uint8_t>(TVLSessionState::Gone)))
      return;
  } while (!ASlot.compare_exchange_weak(from, to, std::memory_order_relaxed));
  // Gone equals kStates, so leaving a fresh slot decrements nothing and moving to Gone increments
  // nothing. Moving from Selected to LoggedIn shifts one count from FSessions[1] to FSessions[2].
  if (from < kStates) FSessions[from].fetch_sub(1, std::memory_order_relaxed);
  if (to < kStates) FSessions[to].fetch_add(1, std::memory_order_relaxed);
}

std::size_t TVLMetrics::CommandIndex(std::uint8_t ACmd) noexcept {
  switch (ACmd) {
    case 'D':
      return 0;
    case 'G':
      return 1;
    case 'K':
      return 2;
    case 'L':
      return 3;
    case 'O':
      return 4;
    case 'P':
      return 5;
    case 'S':
      return 6;
    case 'V':
      return 7;
    case 'X':
      return 8;
    default:
      return 9;
  }
}

void TVLMetrics::RecordCommand(std::size_t ACommand, std::uint8_t AReplyCode,
                               std::chrono::nanoseconds ATime, std::int32_t AConnIndex) noexcept {
  // The outcome is 1 for rcError, 2 for rcLocked and 0 for any other code, matching the order of
  // kOutcomeLabels.
  const std::size_t outcome = AReplyCode == rcError ? 1 : AReplyCode == rcLocked ? 2 : 0;
  FCommands[ACommand][outcome].fetch_add(1, std::memory_order_relaxed);
  FCommandDuration[ACommand]->Observe(ATime.count());
  // Only a command on a connection known to Configure feeds a provider histogram. With -1, or an
  // index past the list, the command is counted by letter alone.
  if (AConnIndex >= 0 && static_cast<std::size_t>(AConnIndex) < FConnCount)
    FProviders[FConns[static_cast<std::size_t>(AConnIndex)].Provider].Duration->Observe(
        ATime.count());
}

void TVLMetrics::CountConnect(std::int32_t AConnIndex, bool AOk) noexcept {
  // Indexes outside the configured list, -1 included, are dropped.
  if (AConnIndex < 0 || static_cast<std::size_t>(AConnIndex) >= FConnCount) return;
  TConnSeries& c = FConns[static_cast<std::size_t>(AConnIndex)];
  (AOk ? c.Connects : c.Failures).fetch_add(1, std::memory_order_relaxed);
}

void TVLMetrics::ObserveResultPacket(std::uint64_t ABytes) noexcept {
  // Sizes above the 64 MiB bound go to the +Inf bucket.
  FResultSize->Observe(static_cast<std::int64_t>(ABytes));
}

std::string TVLMetrics::Render() const {
  std::string o;
  // Reserved up front so that the many appends below rarely reallocate.
  o.reserve(16384);
  auto counter = [&](std::string_view AName, std::string_view AHelp,
                     const std::atomic<std::uint64_t>& AValue) {
    Header(o, AName, "counter", AHelp);
    Line(o, AName, "", AValue.load(std::memory_order_relaxed));
  };

  Header(o, "velmora3_build_info", "gauge", "Version and commit of this build; always 1.");
  Line(o, "velmora3_build_info",
       fmt::format("version=\"{}\",commit=\"{}\"", EscapeLabelValue(kVersion),
                   EscapeLabelValue(VELMORA_BUILD_COMMIT)),
       1);
  // Read once, so ready and draining come from the same state value and never both print 1.
  const auto state = State.load(std::memory_order_relaxed);
  Header(o, "velmora3_ready", "gauge",
         "1 while the service listens and is not stopping (the state of /health/ready without "
         "the connection check).");
  Line(o, "velmora3_ready", "", state == TVLServiceState::Ready ? 1 : 0);
  Header(o, "velmora3_draining", "gauge", "1 while a stop waits for running commands to finish.");
  Line(o, "velmora3_draining", "", state == TVLServiceState::Draining ? 1 : 0);

  counter("velmora3_connections_accepted_total", "Client connections accepted.", FAccepted);
  Header(o, "velmora3_connections_refused_total", "counter",
         "Client connections closed before their first event, by reason.");
  Line(o, "velmora3_connections_refused_total", "reason=\"max_conn\"",
       FRefused[0].load(std::memory_order_relaxed));
  Line(o, "velmora3_connections_refused_total", "reason=\"plain_allow\"",
       FRefused[1].load(std::memory_order_relaxed));
  // Open connections are the sum of the four session-state gauges. Gone has no slot, so a
  // disconnected session drops out of the sum.
  std::int64_t open = 0;
  for (const auto& s : FSessions) open += s.load(std::memory_order_relaxed);
  Header(o, "velmora3_connections_open", "gauge", "Client connections open now.");
  // Clamped at 0: the gauges move by separate relaxed decrements and increments, and the max keeps
  // any negative read from being printed.
  Line(o, "velmora3_connections_open", "", std::max<std::int64_t>(open, 0));
  Header(o, "velmora3_sessions", "gauge",
         "Open sessions by state: connected (no connection selected), selected, logged_in, "
         "locked_out.");
  for (std::size_t i = 0; i < kStates; ++i)
    Line(o, "velmora3_sessions", fmt::format("state=\"{}\"", kStateLabels[i]),
         std::max<std::int64_t>(FSessions[i].load(std::memory_order_relaxed), 0));

  Header(o, "velmora3_commands_total", "counter",
         "Commands answered, by command letter and outcome (success, E: error reply, e: locked "
         "out).");
  // Every command and outcome pair is printed, zeros included, so each series exists from the
  // first scrape on.
  for (std::size_t c = 0; c < kCommands; ++c)
    for (std::size_t r = 0; r < kOutcomes; ++r)
      Line(o, "velmora3_commands_total",
           fmt::format("command=\"{}\",outcome=\"{}\"", kCommandLabels[c], kOutcomeLabels[r]),
           FCommands[c][r].load(std::memory_order_relaxed));
  Header(o, "velmora3_commands_in_flight", "gauge", "Commands running now.");
  Line(o, "velmora3_commands_in_flight", "",
       std::max<std::int64_t>(FInFlight.load(std::memory_order_relaxed), 0));
  Header(o, "velmora3_command_duration_seconds", "histogram",
         "Time from a complete request to its reply, by command letter.");
  for (std::size_t c = 0; c < kCommands; ++c)
    FCommandDuration[c]->Render(o, "velmora3_command_duration_seconds",
                                fmt::format("command=\"{}\"", kCommandLabels[c]));
  Header(o, "velmora3_provider_command_duration_seconds", "histogram",
         "Time of the commands that ran on a selected connection, by its provider.");
  for (const auto& p : FProviders)
    p.Duration->Render(o, "velmora3_provider_command_duration_seconds",
                       fmt::format("provider=\"{}\"", p.Label));

  Header(o, "velmora3_db_connects_total", "counter",
         "Database connects that succeeded, by connection ID.");
  for (std::size_t i = 0; i < FConnCount; ++i)
    Line(o, "velmora3_db_connects_total", fmt::format("conn_id=\"{}\"", FConns[i].Label),
         FConns[i].Connects.load(std::memory_order_relaxed));
  Header(o, "velmora3_db_connect_failures_total", "counter",
         "Database connects that failed, by connection ID.");
  for (std::size_t i = 0; i < FConnCount; ++i)
    Line(o, "velmora3_db_connect_failures_total", fmt::format("conn_id=\"{}\"", FConns[i].Label),
         FConns[i].Failures.load(std::memory_order_relaxed));
  // Series from RenderMore come between the connect counters and the login counters. Render writes
  // no header for them, so the callback writes its own.
  if (RenderMore) RenderMore(o);
  counter("velmora3_login_failures_total",
          "Logins refused for a missing or wrong user ID or password.", FLoginFailures);
  counter("velmora3_logins_throttled_total", "Logins refused by the login throttle.",
          FLoginsThrottled);
  counter("velmora3_lockouts_total", "Sessions locked out by a newer login of the same user.",
          FLockOuts);
  counter("velmora3_reaper_closes_total", "Idle connections closed by the reaper.", FReaperCloses);
  // The cluster series appear only when ClusterUp is not -1. Without a cluster, both the gauge and
  // the down counter are left out.
  if (const int cluster = ClusterUp.load(std::memory_order_relaxed); cluster >= 0) {
    Header(o, "velmora3_cluster_up", "gauge",
           "1 while the cluster's Redis answers; 0 while this node serves alone.");
    Line(o, "velmora3_cluster_up", "", cluster);
    counter("velmora3_cluster_down_total", "Times this node lost the cluster's Redis.",
            FClusterDowns);
  }

  counter("velmora3_received_bytes_total", "Request bytes received, frame headers included.",
          FReceived);
  counter("velmora3_sent_bytes_total", "Reply bytes sent, frame headers included.", FSent);
  Header(o, "velmora3_result_packet_size_bytes", "histogram",
         "Size of the data packets of O and K replies.");
  FResultSize->Render(o, "velmora3_result_packet_size_bytes", "");
  counter("velmora3_file_upload_bytes_total", "File bytes stored by P.", FFileUp);
  counter("velmora3_file_download_bytes_total", "File bytes sent by G.", FFileDown);

  // Read at scrape time, so the three process gauges show the process as it is now, and -1 where a
  // /proc file could not be read.
  const TProcessFigures p = ReadProcess();
  Header(o, "velmora3_process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch.");
  // Seconds since the Unix epoch as a double, with the fractional part kept.
  Line(o, "velmora3_process_start_time_seconds", "",
       Number(std::chrono::duration<double>(FStartTime.time_since_epoch()).count()));
  Header(o, "velmora3_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  Line(o, "velmora3_process_resident_memory_bytes", "", p.Resident);
  Header(o, "velmora3_process_open_fds", "gauge", "Open file descriptors of the process.");
  Line(o, "velmora3_process_open_fds", "", p.Descriptors);
  Header(o, "velmora3_process_threads", "gauge", "Threads of the process.");
  Line(o, "velmora3_process_threads", "", p.Threads);
  return o;
}

}  // namespace velmora
