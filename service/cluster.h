// The cluster registry: several service nodes share their client list, the MultiAccess lock-out
// and the login throttle through one Redis server (docs/cluster.md).
//
// Threads: one registry thread of its own keeps the connection to Redis, writes this node's
// sessions, renews its heartbeat and receives the logins other nodes publish. The request
// functions (RemoteSessions, BeginLoginSequence/EndLoginSequence, LoginFailed) run on the
// server's workers, each on a pooled Redis connection of its own, and wait at most the
// configured timeout per round trip. While Redis is unreachable they return at once with "no
// answer", the caller works with its local state, and the registry thread retries every second;
// when Redis answers again it writes every session of this node again. Every public function may be
// called from any thread between Start and Stop; outside them they do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora {

class TVLMetrics;

struct TVLClusterConfig {
  std::string Host;  // Redis server
  int Port = 6379;
  std::string Password;  // empty: no AUTH
  std::string Node;      // this node's name, unique in the cluster
  std::chrono::seconds TTL{10};
  std::chrono::milliseconds TimeOut{200};
};

// One session of the cluster's client list.
struct TVLClusterSession {
  std::string Node;
  std::string SessionID;  // the session's ID text, "IP [yyyymmddhhnnsszzz]..."
  std::string IP;
  std::int64_t ConnTimeMs = 0;  // connect time, milliseconds since the Unix epoch
  std::string GroupID;
  std::string UserID;
};

// "host:port" (a bare host takes port 6379; "[v6]:port" for IPv6) into AConfig; false for a
// value that is not one.
bool ParseClusterAddress(std::string_view AText, TVLClusterConfig& AConfig);

class TVLCluster {
 public:
  // Registry thread: writes one line of the service log (a state change of the cluster).
  std::function<void(const std::string& AText, const std::string& AError)> OnLog;
  // Registry thread: a login of AGroupID/AUserID with sequence number ASeq happened somewhere
  // in the cluster (here too); the node locks out its sessions of that pair with a lower number.
  std::function<void(const std::string& AGroupID, const std::string& AUserID, std::uint64_t ASeq)>
      OnLogin;
  // The highest login sequence number this node has given (TVLDBConn::LastLoginSeq): written
  // to Redis on every (re)connect, so the shared sequence never falls below a live session's.
  std::function<std::uint64_t()> LocalLoginSeq;
  // Registry thread: a node started a login pause of AIP for ASeconds (the throttle's limit was
  // reached cluster-wide); the node pauses that address in its own throttle too.
  std::function<void(const std::string& AIP, int ASeconds)> OnPause;

  class TRedisHolder;
  // A login number being drawn: BeginLoginSequence sends the request and returns at once, so the
  // round trip overlaps the login's own work; EndLoginSequence reads the answer. A ticket given
  // up without EndLoginSequence (the login failed) reads and drops its number, which only leaves
  // a gap in the sequence.
  class TLoginTicket {
   public:
    TLoginTicket() = default;
    TLoginTicket(TLoginTicket&& AOther) noexcept;
    TLoginTicket& operator=(TLoginTicket&&) = delete;
    ~TLoginTicket();

   private:
    friend class TVLCluster;
    TVLCluster* FOwner = nullptr;
    TRedisHolder* FRedis = nullptr;
  };

  TVLCluster() = default;
  ~TVLCluster();
  TVLCluster(const TVLCluster&) = delete;
  TVLCluster& operator=(const TVLCluster&) = delete;

  // Starts the registry thread; returns at once (the first connect happens on that thread).
  // AMetrics, when given, must outlive Stop.
  void Start(TVLClusterConfig AConfig, TVLMetrics* AMetrics);
  // Removes this node's sessions from Redis (best effort) and ends the thread.
  void Stop();
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // Redis answered the latest round trip.
  bool Up() const noexcept { return FUp.load(std::memory_order_acquire); }
  const std::string& Node() const noexcept { return FConfig.Node; }

  // This node's sessions; written to Redis by the registry thread shortly after.
  std::uint64_t SessionAdd(std::string ASessionID, std::string AIP, std::int64_t AConnTimeMs);
  void SessionLogin(std::uint64_t AKey, std::string ASessionID, std::string AGroupID,
                    std::string AUserID);
  void SessionRemove(std::uint64_t AKey);

  // The sessions of every other live node into ARows; false (ARows empty) without an answer.
  bool RemoteSessions(std::vector<TVLClusterSession>& ARows);
  // The next number of the cluster-wide login sequence (see TLoginTicket); 0 without an answer.
  TLoginTicket BeginLoginSequence();
  std::uint64_t EndLoginSequence(TLoginTicket& ATicket);
  // Announces the login of the pair with its number to every node (OnLogin); does not wait
  // for Redis's answer.
  void PublishLogin(std::string_view AGroupID, std::string_view AUserID, std::uint64_t ASeq);
  // The highest sequence number heard for the pair (published by any node), 0 for none.
  std::uint64_t NewestLogin(std::string_view AGroupID, std::string_view AUserID);
  // Records a failed login of AIP cluster-wide: true when it starts a pause of APause seconds
  // (ALimit failures within one minute), which is then announced to every node (OnPause);
  // false otherwise or without an answer.
  bool LoginFailed(std::string_view AIP, int ALimit, int APause);

 private:
  using TRedis = TRedisHolder;  // a Redis connection (hiredis inside cluster.cpp only)
  struct TRow {
    std::string SessionID, IP, GroupID, UserID;
    std::int64_t ConnTimeMs = 0;
  };

  void Run();
  bool Connect();
  void Disconnect();
  // Writes what changed since the last flush (everything when AFull); renews the heartbeat
  // when ABeat.
  bool Flush(bool AFull, bool ABeat);
  void ReadMessages(std::chrono::milliseconds AWait);
  void Message(const std::string& APayload);
  // A request's failed round trip: the node works alone until the registry thread reconnects.
  void MarkDown(const std::string& AReason);
  // A pooled (or new) connection; nullptr while Redis is down. ADrain: the answers of commands
  // sent without waiting are read first.
  TRedis* Acquire(bool ADrain = true);
  // Reads the answers still unread on ARedis; false when the round trip failed.
  static bool DrainUnread(TRedis* ARedis);
  void Release(TRedis* ARedis, bool AOk);
  static std::string PairKey(std::string_view AGroupID, std::string_view AUserID);
  void RecordNewest(const std::string& APair, std::uint64_t ASeq);

  TVLClusterConfig FConfig;
  TVLMetrics* FMetrics = nullptr;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FUp{false};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FResync{true};            // the next flush writes every session
  std::atomic<bool> FDownLogged{false};       // the current outage is in the log
  std::atomic<std::uint64_t> FGeneration{0};  // counts the registry's reconnects
  std::thread FThread;
  std::mutex FWakeLock;
  std::condition_variable FWake;

  // The registry thread's own connections: commands, and the subscription.
  TRedis* FMain = nullptr;
  TRedis* FSub = nullptr;

  std::mutex FPoolLock;  // guards FPool
  std::vector<TRedis*> FPool;

  std::mutex FRowsLock;  // guards the four below
  std::map<std::uint64_t, TRow> FRows;
  std::set<std::uint64_t> FChanged, FRemoved;
  std::uint64_t FNextKey = 0;

  std::mutex FNewestLock;  // guards FNewest
  std::unordered_map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>
      FNewest;
  std::atomic<std::uint64_t> FFailSeq{0};  // members of the throttle's sets
};

}  // namespace velmora
