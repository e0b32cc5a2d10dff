// TVLMetrics: the service's counters, gauges and histograms, and their rendering in the
// Prometheus text exposition format (version 0.0.4).
//
// Threads: every Record/Count/Observe call is lock-free (relaxed atomic increments) and may run
// on any I/O or worker thread at any time. Configure runs on the control thread while no
// connection event and no renderer runs (ServiceStart, before the server and the HTTP endpoint
// start); it fixes the per-connection and per-provider series. Render may run on any thread
// concurrently with the recording calls: each value it prints is one atomic read, so a scrape is a
// consistent view of each series, not of all series at one instant.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbparam.h"

namespace velmora {

// Cumulative histogram with fixed upper bounds. Values are observed as integers of a unit
// (nanoseconds, bytes) and rendered in the base unit (seconds, bytes) by dividing by AScale.
class TVLHistogram {
 public:
  // ABounds: ascending upper bounds in the observed unit; must outlive the histogram.
  TVLHistogram(std::span<const std::int64_t> ABounds, double AScale);
  TVLHistogram(const TVLHistogram&) = delete;
  TVLHistogram& operator=(const TVLHistogram&) = delete;

  void Observe(std::int64_t AValue) noexcept;

  // Appends the _bucket, _sum and _count lines of series AName with the labels ALabels
  // ("a=\"x\"" or empty) to AOut.
  void Render(std::string& AOut, std::string_view AName, std::string_view ALabels) const;

 private:
  std::span<const std::int64_t> FBounds;
  double FScale;
  std::unique_ptr<std::atomic<std::uint64_t>[]>
      FBuckets;  // FBounds.size() + 1 (+Inf), not cumulative
  std::atomic<std::uint64_t> FSum{0};
};

// State of one session for the sessions gauge. A session only moves forward through these
// states; Gone is set once, by the disconnect.
enum class TVLSessionState : std::uint8_t { Connected, Selected, LoggedIn, LockedOut, Gone };

// State of the service for the health answers.
enum class TVLServiceState : std::uint8_t { Stopped, Starting, Ready, Draining };

// Why a connection was closed before its first event.
enum class TVLRefuseReason : std::uint8_t { MaxConn, PlainAllow };

class TVLMetrics {
 public:
  TVLMetrics();
  TVLMetrics(const TVLMetrics&) = delete;
  TVLMetrics& operator=(const TVLMetrics&) = delete;

  // Control thread, nothing else running (see the file comment): the configured connections,
  // in list order, give the conn_id series and their providers the provider series.
  void Configure(const std::vector<TVLDBParam>& AConnections);

  // Connections and sessions.
  void CountAccepted() noexcept { FAccepted.fetch_add(1, std::memory_order_relaxed); }
  void CountRefused(TVLRefuseReason AReason) noexcept;
  // Moves a session forward to AState (never back; LockedOut is final until Gone). AState is the
  // session's own slot; the first call with Connected starts it, Gone ends it.
  void SessionMove(std::atomic<std::uint8_t>& ASlot, TVLSessionState AState) noexcept;

  // Commands. Index of a command letter for RecordCommand: D G K L O P S V X, anything else
  // counts as "other".
  static std::size_t CommandIndex(std::uint8_t ACmd) noexcept;
  // One finished command: its reply code ('E', 'e' or any other for success), its duration and,
  // for a command that ran on a selected connection, that connection's index (else -1).
  void RecordCommand(std::size_t ACommand, std::uint8_t AReplyCode, std::chrono::nanoseconds ATime,
                     std::int32_t AConnIndex) noexcept;
  void CommandStarted() noexcept { FInFlight.fetch_add(1, std::memory_order_relaxed); }
  void CommandEnded() noexcept { FInFlight.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t InFlight() const noexcept { return FInFlight.load(std::memory_order_relaxed); }

  // Database connects of the connection with list index AConnIndex (ignored when out of range).
  void CountConnect(std::int32_t AConnIndex, bool AOk) noexcept;
  void CountLoginFailure() noexcept { FLoginFailures.fetch_add(1, std::memory_order_relaxed); }
  void CountLoginThrottled() noexcept { FLoginsThrottled.fetch_add(1, std::memory_order_relaxed); }
  void CountLockOut() noexcept { FLockOuts.fetch_add(1, std::memory_order_relaxed); }
  void CountReaperClose() noexcept { FReaperCloses.fetch_add(1, std::memory_order_relaxed); }

  // Traffic.
  void CountReceived(std::uint64_t ABytes) noexcept {
    FReceived.fetch_add(ABytes, std::memory_order_relaxed);
  }
  void CountSent(std::uint64_t ABytes) noexcept {
    FSent.fetch_add(ABytes, std::memory_order_relaxed);
  }
  void ObserveResultPacket(std::uint64_t ABytes) noexcept;
  void CountFileUp(std::uint64_t ABytes) noexcept {
    FFileUp.fetch_add(ABytes, std::memory_order_relaxed);
  }
  void CountFileDown(std::uint64_t ABytes) noexcept {
    FFileDown.fetch_add(ABytes, std::memory_order_relaxed);
  }

  // Service state, for the health answers and the gauges.
  std::atomic<TVLServiceState> State{TVLServiceState::Stopped};
  // The cluster registry (TVLCluster): -1 without a cluster, 0 while Redis cannot be reached,
  // 1 while it can.
  std::atomic<int> ClusterUp{-1};
  void CountClusterDown() noexcept { FClusterDowns.fetch_add(1, std::memory_order_relaxed); }

  // The whole exposition: every series above, the series of RenderMore, build information and
  // the process figures (/proc/self). Any thread.
  std::string Render() const;
  // Appends further series (the connection pools); set before the endpoint starts.
  std::function<void(std::string&)> RenderMore;

 private:
  struct TConnSeries {
    std::string Label;  // escaped conn_id value
    std::size_t Provider;
    std::atomic<std::uint64_t> Connects{0};
    std::atomic<std::uint64_t> Failures{0};
  };
  struct TProviderSeries {
    std::string Label;  // escaped provider value
    std::unique_ptr<TVLHistogram> Duration;
  };
  static constexpr std::size_t kCommands = 10;  // D G K L O P S V X other
  static constexpr std::size_t kOutcomes = 3;   // success E e
  static constexpr std::size_t kStates = 4;     // the session states before Gone

  std::chrono::system_clock::time_point FStartTime;
  std::atomic<std::uint64_t> FAccepted{0};
  std::array<std::atomic<std::uint64_t>, 2> FRefused{};
  std::array<std::atomic<std::int64_t>, kStates> FSessions{};
  std::array<std::array<std::atomic<std::uint64_t>, kOutcomes>, kCommands> FCommands{};
  std::vector<std::unique_ptr<TVLHistogram>> FCommandDuration;  // kCommands, fixed
  std::atomic<std::int64_t> FInFlight{0};
  std::unique_ptr<TConnSeries[]> FConns;
  std::size_t FConnCount = 0;
  std::vector<TProviderSeries> FProviders;
  std::atomic<std::uint64_t> FLoginFailures{0};
  std::atomic<std::uint64_t> FLoginsThrottled{0};
  std::atomic<std::uint64_t> FLockOuts{0};
  std::atomic<std::uint64_t> FReaperCloses{0};
  std::atomic<std::uint64_t> FReceived{0};
  std::atomic<std::uint64_t> FSent{0};
  std::unique_ptr<TVLHistogram> FResultSize;
  std::atomic<std::uint64_t> FFileUp{0};
  std::atomic<std::uint64_t> FFileDown{0};
  std::atomic<std::uint64_t> FClusterDowns{0};
};

// A label value escaped for the exposition format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view AValue);

}  // namespace velmora
