#include "service/cluster.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/program.h"
#include "service/metrics.h"

namespace velmora {

namespace {

// Keys and channel in Redis. Per node: a hash of its sessions (field: the session's key,
// value: the packed row), renewed with a time to live by every heartbeat, so the rows of a node
// that died expire on their own. A sorted set names the nodes with the time their heartbeat
// ends.
constexpr std::string_view kNodesKey = "velmora3:nodes";
constexpr std::string_view kSessionsPrefix = "velmora3:sessions:";
constexpr std::string_view kLoginSeqKey = "velmora3:loginseq";
constexpr std::string_view kLoginChannel = "velmora3:logins";
constexpr std::string_view kFailPrefix = "velmora3:loginfail:";
constexpr std::string_view kPausePrefix = "velmora3:loginpause:";

// Heartbeat: the node's entry in the node set ends TTL from now (Redis's clock, so the nodes'
// clocks need not agree), entries gone for an hour are dropped; 1 when the session hash exists.
constexpr const char* kHeartbeatScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[1]), ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - 3600000)
return redis.call('PEXPIRE', KEYS[2], ARGV[1])
)";

// The rows of every live node but ARGV[1]: node name, then its rows, per node.
constexpr const char* kListScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local out = {}
for _, n in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], now, '+inf')) do
  if n ~= ARGV[1] then
    out[#out + 1] = n
    out[#out + 1] = redis.call('HVALS', ARGV[2] .. n)
  end
end
return out
)";

// The shared sequence raised to at least ARGV[1].
constexpr const char* kRaiseSeqScript = R"(
local s = tonumber(redis.call('GET', KEYS[1]) or '0')
if s < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end
return 0
)";

// A failed login of one address: failures of the last minute in a sorted set by time; at the
// limit the set is emptied and the pause key set for the pause. 1 when the pause starts.
constexpr const char* kFailScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - 60000)
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], 60000)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  redis.call('SET', KEYS[2], '1', 'EX', ARGV[2])
  redis.call('PUBLISH', ARGV[4], 'P' .. ARGV[2] .. '\n' .. ARGV[5])
  return 1
end
return 0
)";

// Pairs heard from the login channel are kept this long (far beyond any delivery delay).
constexpr std::chrono::minutes kNewestKeep{10};
constexpr std::size_t kPoolMax = 8;
constexpr int kUnreadMax = 16;
// Row changes are written at most this often (one batch for all logins meanwhile), so a burst of
// logins costs Redis one write, not one per login.
constexpr std::chrono::milliseconds kFlushEvery{100};

// Fields packed as "<length>:<bytes>" each, so any byte may occur in them.
std::string Pack(std::initializer_list<std::string_view> AFields) {
  std::string out;
  for (std::string_view f : AFields) {
    out += std::to_string(f.size());
    out += ':';
    out += f;
  }
  return out;
}

bool Unpack(std::string_view AText, std::vector<std::string>& AFields) {
  AFields.clear();
  while (!AText.empty()) {
    std::size_t n = 0;
    const auto [p, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), n);
    if (ec != std::errc() || p == AText.data() + AText.size() || *p != ':') return false;
    AText.remove_prefix(static_cast<std::size_t>(p - AText.data()) + 1);
    if (n > AText.size()) return false;
    AFields.emplace_back(AText.substr(0, n));
    AText.remove_prefix(n);
  }
  return true;
}

template <typename T>
bool ParseNumber(std::string_view AText, T& AValue) {
  const auto [p, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return ec == std::errc() && p == AText.data() + AText.size();
}

timeval ToTimeval(std::chrono::milliseconds AMs) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(AMs.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((AMs.count() % 1000) * 1000);
  return tv;
}

struct TReplyFree {
  void operator()(redisReply* AReply) const noexcept { freeReplyObject(AReply); }
};
using TReply = std::unique_ptr<redisReply, TReplyFree>;

}  // namespace

bool ParseClusterAddress(std::string_view AText, TVLClusterConfig& AConfig) {
  std::string_view host = AText;
  std::string_view port;
  if (!AText.empty() && AText.front() == '[') {
    const auto close = AText.find(']');
    if (close == std::string_view::npos) return false;
    host = AText.substr(1, close - 1);
    const std::string_view rest = AText.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = AText.rfind(':'); colon != std::string_view::npos) {
    host = AText.substr(0, colon);
    port = AText.substr(colon + 1);
  }
  if (host.empty()) return false;
  int p = 6379;
  if (!port.empty() && (!ParseNumber(port, p) || p < 1 || p > 65535)) return false;
  AConfig.Host = std::string(host);
  AConfig.Port = p;
  return true;
}

// One Redis connection; its commands wait at most the configured timeout for an answer.
class TVLCluster::TRedisHolder {
 public:
  redisContext* C = nullptr;
  std::uint64_t Generation = 0;  // FGeneration when opened; older ones are not pooled again
  int Unread = 0;                // answers still to read of commands sent without waiting
  ~TRedisHolder() {
    if (C) redisFree(C);
  }

  // Connects and authenticates; nullptr with AError on failure.
  static TRedis* Open(const TVLClusterConfig& AConfig, std::string& AError) {
    auto r = std::make_unique<TRedis>();
    r->C = redisConnectWithTimeout(AConfig.Host.c_str(), AConfig.Port, ToTimeval(AConfig.TimeOut));
    if (!r->C || r->C->err) {
      AError = r->C ? r->C->errstr : "cannot allocate a Redis connection";
      return nullptr;
    }
    if (redisSetTimeout(r->C, ToTimeval(AConfig.TimeOut)) != REDIS_OK) {
      AError = r->C->errstr;
      return nullptr;
    }
    if (!AConfig.Password.empty()) {
      TReply reply = r->Run({"AUTH", AConfig.Password}, AError);
      if (!reply) return nullptr;
    }
    return r.release();
  }

  // One command; nullptr with AError for a failed round trip or an error reply.
  TReply Run(std::initializer_list<std::string_view> AArgs, std::string& AError) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (std::string_view a : AArgs) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    TReply reply(static_cast<redisReply*>(
        redisCommandArgv(C, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) {
      AError = C->errstr[0] ? C->errstr : "no answer from Redis";
      return nullptr;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      AError = std::string(reply->str, reply->len);
      return nullptr;
    }
    return reply;
  }
};

TVLCluster::~TVLCluster() {
  Stop();
}

void TVLCluster::Start(TVLClusterConfig AConfig, TVLMetrics* AMetrics) {
  Stop();
  FConfig = std::move(AConfig);
  FMetrics = AMetrics;
  FStop = false;
  FUp = false;
  FResync = true;
  {
    std::lock_guard lock(FRowsLock);
    FRows.clear();
    FChanged.clear();
    FRemoved.clear();
  }
  if (FMetrics) FMetrics->ClusterUp.store(0);
  FActive.store(true, std::memory_order_release);
  FThread = std::thread([this] { Run(); });
}

void TVLCluster::Stop() {
  if (!FThread.joinable()) return;
  FActive.store(false, std::memory_order_release);
  {
    std::lock_guard lock(FWakeLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
  FUp = false;
  std::lock_guard lock(FPoolLock);
  for (TRedis* r : FPool) delete r;
  FPool.clear();
  if (FMetrics) FMetrics->ClusterUp.store(-1);
}

std::uint64_t TVLCluster::SessionAdd(std::string ASessionID, std::string AIP,
                                     std::int64_t AConnTimeMs) {
  if (!Active()) return 0;
  std::lock_guard lock(FRowsLock);
  const std::uint64_t key = ++FNextKey;
  TRow& row = FRows[key];
  row.SessionID = std::move(ASessionID);
  row.IP = std::move(AIP);
  row.ConnTimeMs = AConnTimeMs;
  FChanged.insert(key);
  return key;
}

void TVLCluster::SessionLogin(std::uint64_t AKey, std::string ASessionID, std::string AGroupID,
                              std::string AUserID) {
  if (!Active() || AKey == 0) return;
  std::lock_guard lock(FRowsLock);
  const auto it = FRows.find(AKey);
  if (it == FRows.end()) return;
  it->second.SessionID = std::move(ASessionID);
  it->second.GroupID = std::move(AGroupID);
  it->second.UserID = std::move(AUserID);
  FChanged.insert(AKey);
}

void TVLCluster::SessionRemove(std::uint64_t AKey) {
  if (AKey == 0) return;
  std::lock_guard lock(FRowsLock);
  if (FRows.erase(AKey) == 0) return;
  FChanged.erase(AKey);
  FRemoved.insert(AKey);
}

std::string TVLCluster::PairKey(std::string_view AGroupID, std::string_view AUserID) {
  return Pack({AGroupID, AUserID});
}

// ---------------------------------------------------------------------------------------------
// Request side: pooled connections

TVLCluster::TRedis* TVLCluster::Acquire(bool ADrain) {
  if (!Active() || !Up()) return nullptr;
  TRedis* r = nullptr;
  {
    std::lock_guard lock(FPoolLock);
    if (!FPool.empty()) {
      r = FPool.back();
      FPool.pop_back();
    }
  }
  if (r) {
    if (ADrain && !DrainUnread(r)) {
      const std::string error = r->C->errstr;
      delete r;
      MarkDown(error);
      return nullptr;
    }
    return r;
  }
  std::string error;
  const std::uint64_t generation = FGeneration.load();
  r = TRedis::Open(FConfig, error);
  if (!r) MarkDown(error);
  if (r) r->Generation = generation;
  return r;
}

bool TVLCluster::DrainUnread(TRedis* ARedis) {
  for (; ARedis->Unread > 0; --ARedis->Unread) {
    void* raw = nullptr;
    if (redisGetReply(ARedis->C, &raw) != REDIS_OK || !raw) return false;
    freeReplyObject(raw);
  }
  return true;
}

void TVLCluster::Release(TRedis* ARedis, bool AOk) {
  if (!ARedis) return;
  if (AOk && Active() && ARedis->Generation == FGeneration.load()) {
    std::lock_guard lock(FPoolLock);
    if (FPool.size() < kPoolMax) {
      FPool.push_back(ARedis);
      return;
    }
  }
  delete ARedis;
}

void TVLCluster::MarkDown(const std::string& AReason) {
  if (!FUp.exchange(false)) return;
  // The log line comes first: whoever sees the metric fall finds the reason in the log.
  if (!FDownLogged.exchange(true) && OnLog)
    OnLog("Cluster Down!",
          "Redis " + FConfig.Host + ":" + std::to_string(FConfig.Port) + ": " + AReason +
              "; this node keeps serving with its own client list, lock-out and login throttle");
  if (FMetrics) {
    FMetrics->ClusterUp.store(0);
    FMetrics->CountClusterDown();
  }
  std::lock_guard lock(FWakeLock);
  FWake.notify_all();
}

bool TVLCluster::RemoteSessions(std::vector<TVLClusterSession>& ARows) {
  ARows.clear();
  TRedis* r = Acquire();
  if (!r) return false;
  std::string error;
  const std::string prefix(kSessionsPrefix);
  TReply reply = r->Run({"EVAL", kListScript, "1", kNodesKey, FConfig.Node, prefix}, error);
  const bool ok = reply && reply->type == REDIS_REPLY_ARRAY;
  Release(r, ok);
  if (!ok) {
    MarkDown(error.empty() ? "unexpected answer to the client list" : error);
    return false;
  }
  std::vector<std::string> fields;
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* node = reply->element[i];
    const redisReply* rows = reply->element[i + 1];
    if (node->type != REDIS_REPLY_STRING || rows->type != REDIS_REPLY_ARRAY) continue;
    for (std::size_t j = 0; j < rows->elements; ++j) {
      const redisReply* v = rows->element[j];
      if (v->type != REDIS_REPLY_STRING || !Unpack({v->str, v->len}, fields) || fields.size() != 5)
        continue;
      TVLClusterSession s;
      s.Node.assign(node->str, node->len);
      s.SessionID = fields[0];
      s.IP = fields[1];
      if (!ParseNumber(fields[2], s.ConnTimeMs)) continue;
      s.GroupID = fields[3];
      s.UserID = fields[4];
      ARows.push_back(std::move(s));
    }
  }
  return true;
}

TVLCluster::TLoginTicket::TLoginTicket(TLoginTicket&& AOther) noexcept
    : FOwner(AOther.FOwner), FRedis(AOther.FRedis) {
  AOther.FRedis = nullptr;
}

TVLCluster::TLoginTicket::~TLoginTicket() {
  // A login given up: its number is read and dropped, so the connection can be pooled again.
  if (!FOwner || !FRedis) return;
  try {
    FOwner->EndLoginSequence(*this);
  } catch (...) {
    // Only the log line of a lost Redis can throw here; the node is marked down regardless.
  }
}

TVLCluster::TLoginTicket TVLCluster::BeginLoginSequence() {
  TLoginTicket t;
  t.FOwner = this;
  // The answers still unread (an earlier login's announcement) are read by EndLoginSequence,
  // ahead of this one's: the INCR is sent at once, without a wait.
  TRedis* r = Acquire(false);
  if (!r) return t;
  const std::string key(kLoginSeqKey);
  const char* argv[] = {"INCR", key.c_str()};
  const std::size_t lens[] = {4, key.size()};
  int done = 0;
  bool ok = redisAppendCommandArgv(r->C, 2, argv, lens) == REDIS_OK;
  while (ok && !done) ok = redisBufferWrite(r->C, &done) == REDIS_OK;
  if (!ok) {
    const std::string error = r->C->errstr;
    Release(r, false);
    MarkDown(error);
    return t;
  }
  t.FRedis = r;
  return t;
}

std::uint64_t TVLCluster::EndLoginSequence(TLoginTicket& ATicket) {
  TRedis* r = ATicket.FRedis;
  ATicket.FRedis = nullptr;
  if (!r) return 0;
  void* raw = nullptr;
  const bool read = DrainUnread(r) && redisGetReply(r->C, &raw) == REDIS_OK && raw;
  TReply reply(static_cast<redisReply*>(raw));
  const bool ok = read && reply->type == REDIS_REPLY_INTEGER && reply->integer > 0;
  const std::string error = read ? std::string() : std::string(r->C->errstr);
  Release(r, ok);
  if (!ok) {
    MarkDown(error.empty() ? "unexpected answer to the login sequence" : error);
    return 0;
  }
  return static_cast<std::uint64_t>(reply->integer);
}

void TVLCluster::PublishLogin(std::string_view AGroupID, std::string_view AUserID,
                              std::uint64_t ASeq) {
  if (ASeq == 0) return;
  const std::string pair = PairKey(AGroupID, AUserID);
  // Recorded here rather than when the announcement comes back to this node, which skips its
  // own: a concurrent login of the pair on this node that stores a lower number after this
  // one's walk finds the entry and locks itself out (see CmdLogin).
  RecordNewest(pair, ASeq);
  TRedis* r = Acquire(false);
  if (!r) return;
  // Sent without waiting: the answer is read by the next user of this connection.
  const std::string channel(kLoginChannel);
  const std::string message = "L" + std::to_string(ASeq) + "\n" + Pack({FConfig.Node}) + pair;
  const char* argv[] = {"PUBLISH", channel.c_str(), message.c_str()};
  const std::size_t lens[] = {7, channel.size(), message.size()};
  int done = 0;
  bool ok = redisAppendCommandArgv(r->C, 3, argv, lens) == REDIS_OK;
  while (ok && !done) ok = redisBufferWrite(r->C, &done) == REDIS_OK;
  if (ok) ++r->Unread;
  // Logins alone never leave more than one answer behind; a bound all the same.
  if (ok && r->Unread > kUnreadMax) ok = DrainUnread(r);
  const std::string error = ok ? std::string() : std::string(r->C->errstr);
  Release(r, ok);
  if (!ok) MarkDown(error);
}

void TVLCluster::RecordNewest(const std::string& APair, std::uint64_t ASeq) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(FNewestLock);
  auto& entry = FNewest[APair];
  entry.first = std::max(entry.first, ASeq);
  entry.second = now;
  if (FNewest.size() > 4096)
    std::erase_if(FNewest, [&](const auto& e) { return now - e.second.second > kNewestKeep; });
}

std::uint64_t TVLCluster::NewestLogin(std::string_view AGroupID, std::string_view AUserID) {
  std::lock_guard lock(FNewestLock);
  const auto it = FNewest.find(PairKey(AGroupID, AUserID));
  return it == FNewest.end() ? 0 : it->second.first;
}

bool TVLCluster::LoginFailed(std::string_view AIP, int ALimit, int APause) {
  if (ALimit <= 0 || APause <= 0) return false;
  TRedis* r = Acquire();
  if (!r) return false;
  std::string error;
  const std::string member =
      FConfig.Node + ":" + std::to_string(FFailSeq.fetch_add(1, std::memory_order_relaxed));
  TReply reply = r->Run({"EVAL", kFailScript, "2", std::string(kFailPrefix) + std::string(AIP),
                         std::string(kPausePrefix) + std::string(AIP), std::to_string(ALimit),
                         std::to_string(APause), member, kLoginChannel, AIP},
                        error);
  const bool ok = reply && reply->type == REDIS_REPLY_INTEGER;
  Release(r, ok);
  if (!ok) {
    MarkDown(error.empty() ? "unexpected answer to the login throttle" : error);
    return false;
  }
  return reply->integer == 1;
}

// ---------------------------------------------------------------------------------------------
// Registry thread

void TVLCluster::Run() {
  NameThisThread("vl-cluster");
  const auto beat = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(FConfig.TTL) / 3,
      std::chrono::milliseconds(200));
  auto nextBeat = std::chrono::steady_clock::now();
  auto nextFlush = nextBeat;
  while (!FStop) {
    if (!FMain) {
      if (!Connect()) {
        std::unique_lock lock(FWakeLock);
        FWake.wait_for(lock, std::chrono::seconds(1), [this] { return FStop.load(); });
        continue;
      }
      nextBeat = std::chrono::steady_clock::now();
    }
    if (!FUp.load()) {
      // A request found Redis gone: start over with fresh connections.
      Disconnect();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool full = FResync.exchange(false);
    bool changed = false;
    {
      std::lock_guard lock(FRowsLock);
      changed = !FChanged.empty() || !FRemoved.empty();
    }
    const bool due = now >= nextBeat;
    if (full || due || (changed && now >= nextFlush)) {
      if (!Flush(full, full || due)) {
        FResync = true;
        Disconnect();
        continue;
      }
      if (due) nextBeat = now + beat;
      nextFlush = now + kFlushEvery;
    }
    // Awake again when waiting changes are due at the latest.
    auto wait = std::chrono::milliseconds(50);
    if (changed && now < nextFlush)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(nextFlush - now));
    ReadMessages(wait);
  }
  // A clean leave: the node's rows go at once instead of after the TTL.
  if (FMain && FUp.load()) {
    std::string error;
    const std::string hash = std::string(kSessionsPrefix) + FConfig.Node;
    FMain->Run({"DEL", hash}, error);
    FMain->Run({"ZREM", kNodesKey, FConfig.Node}, error);
  }
  Disconnect();
}

bool TVLCluster::Connect() {
  std::string error;
  std::unique_ptr<TRedis> main(TRedis::Open(FConfig, error));
  std::unique_ptr<TRedis> sub;
  if (main) sub.reset(TRedis::Open(FConfig, error));
  if (sub) {
    if (!sub->Run({"SUBSCRIBE", kLoginChannel}, error)) sub.reset();
  }
  if (main && sub && LocalLoginSeq) {
    if (!main->Run({"EVAL", kRaiseSeqScript, "1", kLoginSeqKey, std::to_string(LocalLoginSeq())},
                   error))
      main.reset();
  }
  if (!main || !sub) {
    // Logged once per outage, not once per retry.
    if (!FDownLogged.exchange(true) && OnLog)
      OnLog("Cluster Down!", "Redis " + FConfig.Host + ":" + std::to_string(FConfig.Port) + ": " +
                                 error + "; this node serves alone and retries every second");
    return false;
  }
  FMain = main.release();
  FSub = sub.release();
  FResync = true;
  FDownLogged = false;
  FUp = true;
  if (FMetrics) FMetrics->ClusterUp.store(1);
  if (OnLog)
    OnLog("Cluster Up: node " + FConfig.Node + ", Redis " + FConfig.Host + ":" +
              std::to_string(FConfig.Port),
          {});
  return true;
}

void TVLCluster::Disconnect() {
  delete FMain;
  FMain = nullptr;
  delete FSub;
  FSub = nullptr;
  FGeneration.fetch_add(1);
  std::lock_guard lock(FPoolLock);
  for (TRedis* r : FPool) delete r;
  FPool.clear();
}

bool TVLCluster::Flush(bool AFull, bool ABeat) {
  std::vector<std::pair<std::uint64_t, std::string>> writes;
  std::vector<std::uint64_t> removes;
  {
    std::lock_guard lock(FRowsLock);
    auto pack = [](const TRow& r) {
      return Pack({r.SessionID, r.IP, std::to_string(r.ConnTimeMs), r.GroupID, r.UserID});
    };
    if (AFull) {
      for (const auto& [key, row] : FRows) writes.emplace_back(key, pack(row));
    } else {
      for (std::uint64_t key : FChanged) {
        const auto it = FRows.find(key);
        if (it != FRows.end()) writes.emplace_back(key, pack(it->second));
      }
      removes.assign(FRemoved.begin(), FRemoved.end());
    }
    FChanged.clear();
    FRemoved.clear();
  }
  const std::string hash = std::string(kSessionsPrefix) + FConfig.Node;
  const std::string ttl =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(FConfig.TTL).count());
  // One pipeline: the writes, then the heartbeat.
  redisContext* c = FMain->C;
  int pending = 0;
  auto append = [&](std::vector<std::string> AArgs) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : AArgs) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    ++pending;
  };
  if (AFull) append({"DEL", hash});
  constexpr std::size_t kBatch = 256;
  for (std::size_t i = 0; i < writes.size(); i += kBatch) {
    std::vector<std::string> args{"HSET", hash};
    for (std::size_t j = i; j < std::min(writes.size(), i + kBatch); ++j) {
      args.push_back(std::to_string(writes[j].first));
      args.push_back(std::move(writes[j].second));
    }
    append(std::move(args));
  }
  for (std::size_t i = 0; i < removes.size(); i += kBatch) {
    std::vector<std::string> args{"HDEL", hash};
    for (std::size_t j = i; j < std::min(removes.size(), i + kBatch); ++j)
      args.push_back(std::to_string(removes[j]));
    append(std::move(args));
  }
  if (ABeat)
    append({"EVAL", kHeartbeatScript, "2", std::string(kNodesKey), hash, ttl, FConfig.Node});
  if (pending == 0) return true;
  bool ok = true;
  bool hashExists = true;
  std::string error;
  for (int i = 0; i < pending; ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
      error = c->errstr[0] ? c->errstr : "no answer from Redis";
      ok = false;
      break;
    }
    TReply reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      error = std::string(reply->str, reply->len);
      ok = false;
    } else if (ABeat && i == pending - 1 && reply->type == REDIS_REPLY_INTEGER) {
      hashExists = reply->integer == 1;
    }
  }
  if (!ok) {
    MarkDown(error);
    return false;
  }
  // Redis lost the rows (restarted, or they expired while this node could not reach it).
  if (!hashExists) {
    std::lock_guard lock(FRowsLock);
    if (!FRows.empty()) FResync = true;
  }
  return true;
}

void TVLCluster::ReadMessages(std::chrono::milliseconds AWait) {
  redisContext* c = FSub->C;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) {
      MarkDown(c->errstr);
      return;
    }
    if (raw) {
      TReply reply(static_cast<redisReply*>(raw));
      // ["message", channel, payload]
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
          reply->element[2]->type == REDIS_REPLY_STRING)
        Message(std::string(reply->element[2]->str, reply->element[2]->len));
      AWait = std::chrono::milliseconds(0);
      continue;
    }
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(AWait.count())) <= 0) return;
    if (redisBufferRead(c) != REDIS_OK) {
      MarkDown(c->errstr[0] ? c->errstr : "Redis closed the connection");
      return;
    }
  }
}

void TVLCluster::Message(const std::string& APayload) {
  const auto nl = APayload.find('\n');
  if (APayload.size() < 2 || nl == std::string::npos) return;
  const std::string_view number = std::string_view(APayload).substr(1, nl - 1);
  const std::string rest = APayload.substr(nl + 1);
  if (APayload[0] == 'P') {
    // "P<seconds>\n<address>": a pause started on some node.
    int seconds = 0;
    if (ParseNumber(number, seconds) && seconds > 0 && OnPause) OnPause(rest, seconds);
    return;
  }
  // "L<number>\n<packed node, group and user>": a login. This node's own were recorded by
  // PublishLogin and walked by the login itself.
  std::uint64_t seq = 0;
  std::vector<std::string> fields;
  if (APayload[0] != 'L' || !ParseNumber(number, seq) || !Unpack(rest, fields) ||
      fields.size() != 3 || fields[0] == FConfig.Node)
    return;
  // Recorded before the walk of OnLogin: a login of this node that draws a lower number and
  // stores it after the walk passed its session finds this entry and locks itself out.
  RecordNewest(PairKey(fields[1], fields[2]), seq);
  if (OnLogin) OnLogin(fields[1], fields[2], seq);
}

}  // namespace velmora
