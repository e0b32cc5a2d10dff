#include "service/tcpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/program.h"

namespace velmora {
namespace {

// Worker threads run the handlers and the database client libraries. Sanitizer builds need far
// deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 4 * 1024 * 1024;
#else
constexpr std::size_t kStackSize = 512 * 1024;
#endif

// ThreadSanitizer takes an epoll_ctl add for a release that the set's epoll_wait acquires, but
// not a modify, although the kernel orders both alike: a thread that arms a descriptor again with
// a modify and the I/O thread that takes its event would look unordered (the event's first touch
// of the connection, or a close after it, reported as a race). ArmRelease before every arming
// epoll_ctl and WaitAcquire after every epoll_wait tell the sanitizer what the kernel does;
// other builds compile them to nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* AAddr);
extern "C" void __tsan_release(void* AAddr);
inline void ArmRelease(void* ALoop) noexcept {
  __tsan_release(ALoop);
}
inline void WaitAcquire(void* ALoop) noexcept {
  __tsan_acquire(ALoop);
}
#else
inline void ArmRelease(void*) noexcept {}
inline void WaitAcquire(void*) noexcept {}
#endif

std::string ErrnoText(int AErr) {
  char buf[256];
  // GNU strerror_r returns the text, not necessarily in buf.
  return ::strerror_r(AErr, buf, sizeof buf);
}

[[noreturn]] void RaiseErrno(const std::string& AWhat, int AErr) {
  throw TVLError(AWhat + ": " + ErrnoText(AErr), AErr);
}

// An IPv6 socket or bind that fails for one of these means the host has no usable IPv6.
bool NoIPv6(int AErr) {
  return AErr == EAFNOSUPPORT || AErr == EPROTONOSUPPORT || AErr == EADDRNOTAVAIL;
}

// A bound, listening, non-blocking socket, or -1 with AErr set.
int MakeListener(int AFamily, int APort, int ABacklog, int& AErr) {
  const int fd = ::socket(AFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    AErr = errno;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (AFamily == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(APort));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(APort));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, ABacklog) != 0) {
    AErr = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int AFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(AFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void PeerOf(const sockaddr_storage& ASs, std::string& AIP, std::uint16_t& APort) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ASs.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ASs);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    APort = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ASs);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    APort = ntohs(a->sin_port);
  }
  AIP = buf;
}

// Kinds of the tasks handed to the workers.
enum : int { kTaskOpen, kTaskExecute, kTaskFlush, kTaskAwait, kTaskFinish };

// Tags of the epoll entries that are not connections (a context's address is never this small).
constexpr std::uint64_t kTagWake = 1;
constexpr std::uint64_t kTagListenFirst = 2;  // 2..5: plain v4, plain v6, secure v4, secure v6
// A context's address with this bit set tags its await's descriptor (contexts are aligned);
// with kTagOwn as well, a descriptor the connection owns (TVLAwait::Own). Two tags, because an
// own descriptor may still be armed (its await was taken over) while the connection waits for
// another one: its event must not pass for the other's.
constexpr std::uint64_t kTagAwait = 1;
constexpr std::uint64_t kTagOwn = 2;

// What a context is armed for (TVLContext::FArmed); an event claims the context only when it is
// armed for what the event's tag says.
enum TVLArmed : std::uint8_t { kArmedNone, kArmedSocket, kArmedAwait, kArmedAwaitOwn };
static_assert(alignof(TVLContext) >= 4, "the two low bits of a context's address are tags");

}  // namespace

void TVLTCPServer::WaitArmed(TVLContext* AContext) noexcept {
  while (AContext->FArming.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

bool TVLTCPServer::ClaimArmed(TVLContext* AContext, std::uint8_t AKind) noexcept {
  std::uint8_t expected = AKind;
  return AContext->FArmed.compare_exchange_strong(expected, kArmedNone, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed);
}

namespace {

// The scheduler slice the I/O threads ask for (RequestShortSlice): about one batch of events.
constexpr std::chrono::microseconds kIOSlice{100};

// One read of the I/O thread takes at most this much.
constexpr std::size_t kReadAhead = 64 * 1024;
// Reads an I/O thread tries after a reply before it arms the connection again (Drive).
constexpr int kReadAgain = 4;
// Requests of one connection an I/O thread runs in a row (pipelined ones, or ones read again
// after a reply) before the rest goes to a worker (Drive): a client with many requests at hand,
// each of which may take its full bound (a quick SQLite run), does not keep the thread from its
// other connections. Counted, not timed: a thread that the scheduler sets aside has not worked.
constexpr int kTurnRequests = 8;
// A read-ahead buffer larger than this is given back once its bytes are consumed, so an idle
// connection holds no buffer of its own.
constexpr std::size_t kKeepBuffer = 4 * 1024;
// Requests have waited and no worker finished a task for this long: every worker is blocked, and
// one more worker is started for each waiting request.
constexpr std::chrono::milliseconds kStallTime{50};
// A worker that answered a request waits this long on the connection for its next one before
// it arms the connection, saving the hand-over through the I/O thread for a busy client.
constexpr std::chrono::milliseconds kLinger{1};
// An extra worker idle for this long ends.
constexpr std::chrono::seconds kExtraIdle{30};

void ReleaseIfLarge(TBytes& ABuffer) {
  if (ABuffer.capacity() > kKeepBuffer) TBytes().swap(ABuffer);
}

}  // namespace

// One I/O thread: its epoll set and the eventfd that stops it.
struct TIOLoop {
  int Epoll = -1;
  int Wake = -1;
  std::atomic<bool> Stop{false};
  std::thread Thread;
  // Descriptors of other owners (a pooled database connection's socket) whose one-shot event
  // fired in this set: they stay in it, disabled, so that the next wait on one of them here arms
  // it with one MOD instead of an ADD for the wait and a DEL after it. A hint only: a descriptor
  // closed meanwhile has left the set (the MOD fails with ENOENT and it is added), and one
  // missing here is added (EEXIST then arms it). Any thread, under LeftLock.
  std::mutex LeftLock;
  std::unordered_set<int> Left;
  // Takes AFd out of the hint; whether it was in.
  bool TakeLeft(int AFd) {
    std::lock_guard lock(LeftLock);
    return Left.erase(AFd) > 0;
  }
  void PutLeft(int AFd) {
    std::lock_guard lock(LeftLock);
    Left.insert(AFd);
  }
};

// ---------------------------------------------------------------------------------------------
// TVLContext

TVLContext::TVLContext(TVLTCPServer* AServer, int ASocket, std::string APeerIP,
                       std::uint16_t APeerPort)
    : FServer(AServer), FSocket(ASocket), FPeerIP(std::move(APeerIP)), FPeerPort(APeerPort) {}

TVLContext::~TVLContext() {
  if (FTransport) {
    FTransport->Close();
    FTransport.reset();
  }
  if (FSocket >= 0) ::close(FSocket);
}

void TVLContext::TransportFailed() {
  FClosed.store(true, std::memory_order_release);
  // A read or write cut off by Disconnect from another thread is a close, not a failure.
  if (FShutdown.load(std::memory_order_acquire)) throw EVLConnClosedGracefully();
  throw;
}

std::size_t TVLContext::ReadSome(std::span<std::uint8_t> ABuffer) {
  if (ABuffer.empty()) return 0;
  for (;;) {
    if (FShutdown.load(std::memory_order_acquire)) {
      FClosed.store(true, std::memory_order_release);
      throw EVLConnClosedGracefully();
    }
    if (Buffered() > 0) {
      const std::size_t n = std::min(ABuffer.size(), Buffered());
      std::memcpy(ABuffer.data(), FIn.data() + FInPos, n);
      FInPos += n;
      if (FInPos == FIn.size()) {
        FIn.clear();
        FInPos = 0;
        ReleaseIfLarge(FIn);
      }
      return n;
    }
    ssize_t n;
    if (FReadError != 0) {
      // The I/O thread's read took the socket's error; it is this read's.
      errno = FReadError;
      n = -1;
    } else if (FTransport) {
      try {
        n = static_cast<ssize_t>(FTransport->Read(ABuffer));
      } catch (const std::exception&) {
        TransportFailed();
      }
    } else {
      // An inline event has its whole request at hand; it never waits for more.
      n = ::recv(FSocket, ABuffer.data(), ABuffer.size(), FInline ? MSG_DONTWAIT : 0);
    }
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      FClosed.store(true, std::memory_order_release);
      throw EVLConnClosedGracefully();
    }
    const int err = errno;
    if (err == EINTR) continue;
    FClosed.store(true, std::memory_order_release);
    if (FShutdown.load(std::memory_order_acquire)) throw EVLConnClosedGracefully();
    RaiseErrno("Socket read error", err);
  }
}

void TVLContext::ReadBytes(void* ABuffer, std::size_t ACount) {
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::size_t n = ReadSome(std::span<std::uint8_t>(p, ACount));
    p += n;
    ACount -= n;
  }
}

void TVLContext::Write(std::span<const std::uint8_t> ABuffer) {
  if (FTransport) {
    if (FShutdown.load(std::memory_order_acquire)) {
      FClosed.store(true, std::memory_order_release);
      throw EVLConnClosedGracefully();
    }
    try {
      FTransport->Write(ABuffer);
    } catch (const std::exception&) {
      // The socket's SO_SNDTIMEO ran out under the TLS layer as well.
      const int err = errno;
      if (!FShutdown.load(std::memory_order_acquire) && (err == EAGAIN || err == EWOULDBLOCK))
        SendTimedOut();
      TransportFailed();
    }
    return;
  }
  iovec part{const_cast<std::uint8_t*>(ABuffer.data()), ABuffer.size()};
  SendParts(&part, 1);
}

void TVLContext::Write(std::span<const std::uint8_t> AHead, std::span<const std::uint8_t> ABody) {
  if (FTransport) {
    // A small reply goes as one record; a large one as two writes, without a joining copy.
    constexpr std::size_t kJoinLimit = 16 * 1024;
    if (AHead.size() + ABody.size() <= kJoinLimit) {
      std::uint8_t joined[kJoinLimit];
      std::memcpy(joined, AHead.data(), AHead.size());
      if (!ABody.empty()) std::memcpy(joined + AHead.size(), ABody.data(), ABody.size());
      Write(std::span<const std::uint8_t>(joined, AHead.size() + ABody.size()));
    } else {
      Write(AHead);
      Write(ABody);
    }
    return;
  }
  iovec parts[2] = {{const_cast<std::uint8_t*>(AHead.data()), AHead.size()},
                    {const_cast<std::uint8_t*>(ABody.data()), ABody.size()}};
  SendParts(parts, 2);
}

void TVLContext::Write(std::span<const std::span<const std::uint8_t>> AParts) {
  if (AParts.size() <= 2) {
    if (AParts.size() == 2)
      Write(AParts[0], AParts[1]);
    else if (AParts.size() == 1)
      Write(AParts[0]);
    return;
  }
  if (FTransport) {
    // Small neighbouring parts go as one record, large ones as they are.
    constexpr std::size_t kJoinLimit = 16 * 1024;
    std::uint8_t joined[kJoinLimit];
    std::size_t have = 0;
    for (const auto& part : AParts) {
      if (have + part.size() > kJoinLimit && have > 0) {
        Write(std::span<const std::uint8_t>(joined, have));
        have = 0;
      }
      if (part.size() >= kJoinLimit) {
        Write(part);
      } else if (!part.empty()) {
        std::memcpy(joined + have, part.data(), part.size());
        have += part.size();
      }
    }
    if (have > 0) Write(std::span<const std::uint8_t>(joined, have));
    return;
  }
  // A few dozen parts at a time, gathered on the stack.
  constexpr std::size_t kGather = 32;
  iovec iov[kGather];
  for (std::size_t i = 0; i < AParts.size(); i += kGather) {
    const std::size_t n = std::min(kGather, AParts.size() - i);
    for (std::size_t k = 0; k < n; ++k)
      iov[k] = {const_cast<std::uint8_t*>(AParts[i + k].data()), AParts[i + k].size()};
    SendParts(iov, static_cast<int>(n));
  }
}

void TVLContext::SendParts(iovec* AParts, int ACount) {
  iovec* iov = AParts;
  int count = ACount;
  const auto keepRest = [&] {
    for (; count > 0; ++iov, --count) {
      const auto* p = static_cast<const std::uint8_t*>(iov->iov_base);
      FOut.insert(FOut.end(), p, p + iov->iov_len);
    }
  };
  // Bytes kept earlier go first.
  if (FInline && !FOut.empty()) {
    keepRest();
    return;
  }
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    if (FShutdown.load(std::memory_order_acquire)) WriteStopped(-1);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(FSocket, &msg, MSG_NOSIGNAL | (FInline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (FInline && (err == EAGAIN || err == EWOULDBLOCK)) {
        keepRest();
        return;
      }
      WriteStopped(err);
    }
    while (n > 0 && count > 0) {
      const auto take = std::min(static_cast<std::size_t>(n), iov->iov_len);
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + take;
      iov->iov_len -= take;
      n -= static_cast<ssize_t>(take);
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
}

void TVLContext::WriteStopped(int AErrNo) {
  if (AErrNo != -1 && (AErrNo == EAGAIN || AErrNo == EWOULDBLOCK)) SendTimedOut();
  FClosed.store(true, std::memory_order_release);
  // A write cut off by Disconnect from another thread is a close, not a failure.
  if (FShutdown.load(std::memory_order_acquire)) throw EVLConnClosedGracefully();
  RaiseErrno("Socket write error", AErrNo);
}

// SO_SNDTIMEO ran out without progress: the reply cannot be delivered. The connection goes at
// once, so that the handler's error reply does not wait for the same time again.
void TVLContext::SendTimedOut() {
  Disconnect();
  throw EVLSendTimeOut(static_cast<long>(FServer->SendTimeout.count()));
}

bool TVLContext::PeerClosed() const noexcept {
  pollfd p{FSocket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  const short closedMask = FReadShut.load(std::memory_order_acquire)
                               ? static_cast<short>(POLLHUP | POLLERR)
                               : static_cast<short>(POLLRDHUP | POLLHUP | POLLERR);
  return (p.revents & closedMask) != 0;
}

void TVLContext::Disconnect() noexcept {
  FClosed.store(true, std::memory_order_release);
  if (!FShutdown.exchange(true, std::memory_order_acq_rel)) ::shutdown(FSocket, SHUT_RDWR);
}

void TVLContext::SetData(std::unique_ptr<TVLContextData> AData) {
  std::unique_ptr<TVLContextData> old;
  {
    std::lock_guard lock(FServer->FListLock);
    old = std::move(FData);
    FData = std::move(AData);
  }
  // A replaced object is freed outside the lock.
}

void TVLContext::ShutdownRead() noexcept {
  FReadShut.store(true, std::memory_order_release);
  if (!FShutdown.load(std::memory_order_acquire)) ::shutdown(FSocket, SHUT_RD);
}

std::unique_ptr<TVLContextData> TVLContext::TakeData() {
  std::lock_guard lock(FServer->FListLock);
  return std::move(FData);
}

// ---------------------------------------------------------------------------------------------
// TVLTCPServer

TVLTCPServer::TVLTCPServer() : ThreadStackSize(kStackSize) {}

TVLTCPServer::~TVLTCPServer() {
  if (FActive) Deactivate();
  // Connections that outlived the bounded wait still use this object.
  {
    std::unique_lock lock(FListLock);
    FThreadsDone.wait(lock, [this] { return FLive == 0; });
  }
  StopThreads();
}

std::size_t TVLTCPServer::ChooseMinWorkers() const {
  // Workers mostly wait for a database server, not for a core: enough of them that a few dozen
  // busy clients each find one (fewer halved the rate of one-row PostgreSQL queries at 16
  // clients on two cores, see docs/database.md).
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(32, 16 * cores);
}

void TVLTCPServer::Activate() {
  if (FActive) return;
  if (DefaultPort < 0 || DefaultPort > 65535)
    throw TVLError("Port " + std::to_string(DefaultPort) + " is outside 0..65535");

  FBoundPort = BindPair(DefaultPort, FListenV4, FListenV6);
  if (SecurePort >= 0) {
    if (SecurePort > 65535) {
      CloseListeners();
      throw TVLError("Port " + std::to_string(SecurePort) + " is outside 0..65535");
    }
    if (!SecureTransport) {
      CloseListeners();
      throw TVLError("The secure port has no transport");
    }
    try {
      FSecureBoundPort = BindPair(SecurePort, FSecureV4, FSecureV6);
    } catch (...) {
      CloseListeners();
      throw;
    }
  }
  try {
    StartThreads();
  } catch (...) {
    CloseListeners();
    throw;
  }
  {
    std::lock_guard lock(FAcceptLock);
    FListening = true;
    const int fds[] = {FListenV4, FListenV6, FSecureV4, FSecureV6};
    for (std::uint64_t i = 0; i < 4; ++i) {
      if (fds[i] < 0) continue;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kTagListenFirst + i;
      ::epoll_ctl(FLoops[0]->Epoll, EPOLL_CTL_ADD, fds[i], &ev);
    }
  }
  FActive = true;
}

void TVLTCPServer::StartThreads() {
  if (!FLoops.empty()) return;  // still running for connections a bounded wait left behind
  // One I/O thread per core: fewer, busier threads collect more ready descriptors per
  // epoll_wait and are woken less often; measured against four per core (docs/database.md,
  // "How many I/O threads"), one per core gave the better D rates at 64 and 512 clients, the
  // shorter PostgreSQL tail and the better pooled rate.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned loops = std::min(cores, 64u);
  const auto fail = [this](const std::string& AWhat, int AErr) {
    StopThreads();
    RaiseErrno(AWhat, AErr);
  };
  for (unsigned i = 0; i < loops; ++i) {
    auto loop = std::make_unique<TIOLoop>();
    loop->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->Epoll < 0) fail("Cannot create an epoll set", errno);
    loop->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->Wake < 0) {
      const int err = errno;
      ::close(loop->Epoll);
      fail("Cannot create the server's wake-up event", err);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagWake;
    ::epoll_ctl(loop->Epoll, EPOLL_CTL_ADD, loop->Wake, &ev);
    FLoops.push_back(std::move(loop));
  }
  {
    std::lock_guard lock(FPoolLock);
    FPoolStop = false;
    FMinWorkers = MinWorkers > 0 ? MinWorkers : ChooseMinWorkers();
  }
  try {
    for (auto& loop : FLoops) {
      TIOLoop* l = loop.get();
      l->Thread = std::thread([this, l] { IOLoop(*l); });
    }
    FWatchdog = std::thread([this] { Watchdog(); });
  } catch (const std::system_error& e) {
    StopThreads();
    throw TVLError(std::string("Cannot start the server's threads: ") + e.what(), e.code().value());
  }
  std::unique_lock lock(FPoolLock);
  while (FWorkers < FMinWorkers) {
    const int rc = SpawnWorker();
    if (rc != 0) {
      lock.unlock();
      fail("Cannot start a worker thread", rc);
    }
    ++FWorkers;
  }
}

void TVLTCPServer::StopThreads() noexcept {
  for (auto& loop : FLoops) {
    if (loop->Thread.joinable()) {
      loop->Stop.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(loop->Wake, &one, sizeof one);
      loop->Thread.join();
    }
    ::close(loop->Wake);
    ::close(loop->Epoll);
  }
  FLoops.clear();
  std::unique_lock lock(FPoolLock);
  FPoolStop = true;
  FPoolWake.notify_all();
  FWatchWake.notify_all();
  FWorkersGone.wait(lock, [this] { return FWorkers == 0; });
  lock.unlock();
  if (FWatchdog.joinable()) FWatchdog.join();
}

int TVLTCPServer::BindPair(int APort, int& AV4, int& AV6) {
  // With port 0 the system picks the IPv4 port and IPv6 must then get the same one; a clash
  // there is retried with a new pick.
  for (int attempt = 0;; ++attempt) {
    int err4 = 0, err6 = 0;
    AV4 = MakeListener(AF_INET, APort, ListenQueue, err4);
    if (AV4 < 0 && !NoIPv6(err4) && err4 != EAFNOSUPPORT)
      RaiseErrno("Cannot listen on port " + std::to_string(APort) + " (IPv4)", err4);
    const int port = AV4 >= 0 ? LocalPort(AV4) : APort;
    AV6 = MakeListener(AF_INET6, port, ListenQueue, err6);
    if (AV6 < 0 && !NoIPv6(err6)) {
      if (AV4 >= 0) ::close(AV4);
      AV4 = -1;
      if (APort == 0 && err6 == EADDRINUSE && attempt < 10) continue;
      RaiseErrno("Cannot listen on port " + std::to_string(port) + " (IPv6)", err6);
    }
    if (AV4 < 0 && AV6 < 0) RaiseErrno("Cannot listen on port " + std::to_string(APort), err4);
    return AV4 >= 0 ? port : LocalPort(AV6);
  }
}

void TVLTCPServer::CloseListeners() noexcept {
  for (int* fd : {&FListenV4, &FListenV6, &FSecureV4, &FSecureV6}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TVLTCPServer::StopListening() {
  std::lock_guard lock(FAcceptLock);
  if (!FListening) return;
  FListening = false;
  // Closing a descriptor takes it out of the epoll set; an event of it still queued finds
  // FListening false.
  CloseListeners();
}

std::size_t TVLTCPServer::Deactivate() {
  if (!FActive) return 0;
  StopListening();
  {
    std::lock_guard lock(FListLock);
    for (TVLContext* c : FContexts) c->Disconnect();
  }
  std::size_t left;
  {
    std::unique_lock lock(FListLock);
    FThreadsDone.wait_for(lock, TerminateWaitTime, [this] { return FLive == 0; });
    left = FLive;
  }
  if (left == 0) StopThreads();
  FActive = false;
  return left;
}

TVLContextList TVLTCPServer::LockList() {
  return TVLContextList(FListLock, FContexts);
}

std::size_t TVLTCPServer::ThreadCount() {
  std::lock_guard lock(FListLock);
  return FLive;
}

std::size_t TVLTCPServer::WorkerCount() {
  std::lock_guard lock(FPoolLock);
  return FWorkers;
}

// ---------------------------------------------------------------------------------------------
// I/O threads

namespace {

// The awaits the I/O thread took over during its current event (TakeOverAwait); empty outside
// I/O threads' events and for other threads.
thread_local bool tlIOThread = false;
thread_local std::vector<TVLContext*> tlTakenOver;

}  // namespace

bool TVLTCPServer::OnIOThread() noexcept {
  return tlIOThread;
}

bool TVLTCPServer::TakeOverAwait(TVLContext* AContext) noexcept {
  if (!tlIOThread) return false;
  // Winning the exchange is what the I/O thread that watches the descriptor would have done;
  // its descriptor then stays as it is (armed, but nobody makes it ready), and the step's
  // UnwatchAwait takes it out of the set unless the connection owns it.
  std::uint8_t armed = AContext->FArmed.load(std::memory_order_relaxed);
  do {
    if (armed != kArmedAwait && armed != kArmedAwaitOwn) return false;
  } while (!AContext->FArmed.compare_exchange_weak(armed, kArmedNone, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
  try {
    tlTakenOver.push_back(AContext);
  } catch (...) {
    AContext->FServer->Post(AContext, kTaskAwait);  // no memory: a worker runs the step
  }
  return true;
}

void TVLTCPServer::StepTakenOver() noexcept {
  // A step may take over further awaits (a connection it gives back): they run in turn.
  for (std::size_t i = 0; i < tlTakenOver.size(); ++i) StepAwait(tlTakenOver[i], false);
  tlTakenOver.clear();
}

void TVLTCPServer::IOLoop(TIOLoop& ALoop) noexcept {
  NameThisThread("vl-io");
  // Every connection's requests and replies pass through this thread in short bursts: picked
  // first when it wakes, it no longer waits behind the clients and database processes it serves
  // (the PostgreSQL p99 at 64 clients about halved; docs/database.md, "How many I/O threads").
  RequestShortSlice(kIOSlice);
  tlIOThread = true;
  epoll_event events[128];
  for (;;) {
    const int n = ::epoll_wait(ALoop.Epoll, events, 128, -1);
    WaitAcquire(&ALoop);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (OnListenException) {
        try {
          OnListenException(TVLError("epoll_wait: " + ErrnoText(err), err));
        } catch (...) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kTagWake) {
        if (ALoop.Stop.load(std::memory_order_acquire)) return;
        std::uint64_t v;
        [[maybe_unused]] const ssize_t r = ::read(ALoop.Wake, &v, sizeof v);
      } else if (tag >= kTagListenFirst && tag < kTagListenFirst + 4) {
        Accept(static_cast<int>(tag - kTagListenFirst), tag - kTagListenFirst >= 2);
      } else if ((tag & kTagAwait) != 0) {
        auto* c = reinterpret_cast<TVLContext*>(tag & ~(kTagAwait | kTagOwn));
        if (ClaimArmed(c, (tag & kTagOwn) != 0 ? kArmedAwaitOwn : kArmedAwait))
          StepAwait(c, false, true);
      } else {
        Readable(reinterpret_cast<TVLContext*>(tag));
      }
      if (!tlTakenOver.empty()) StepTakenOver();
    }
  }
}

void TVLTCPServer::Accept(int AWhich, bool ASecure) {
  // A bounded batch, so that a stream of new connections does not starve this thread's others.
  // The lock is held until the new connection is in the list: once StopListening has returned,
  // no connection is half accepted.
  std::lock_guard acceptLock(FAcceptLock);
  for (int batch = 0; batch < 64; ++batch) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!FListening) return;
    const int listen = AWhich == 0   ? FListenV4
                       : AWhich == 1 ? FListenV6
                       : AWhich == 2 ? FSecureV4
                                     : FSecureV6;
    if (listen < 0) return;
    const int fd = ::accept4(listen, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (OnListenException) {
        try {
          OnListenException(TVLError("accept: " + ErrnoText(err), err));
        } catch (...) {
        }
      }
      // Out of descriptors or memory: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    // Replies are written whole; don't hold their last segment back for an acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (SendTimeout.count() > 0) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(SendTimeout.count());
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    std::string ip;
    std::uint16_t port = 0;
    PeerOf(ss, ip, port);
    if (!ASecure && PlainFilter) {
      bool allowed = false;
      try {
        allowed = PlainFilter(ip);
      } catch (...) {
      }
      if (!allowed) {
        ::close(fd);
        continue;
      }
    }
    TVLContext* ctx;
    {
      std::lock_guard lock(FListLock);
      const auto same = FPerIP.find(ip);
      if ((MaxConnections > 0 && FContexts.size() >= static_cast<std::size_t>(MaxConnections)) ||
          (MaxConnectionsPerIP > 0 && same != FPerIP.end() &&
           same->second >= MaxConnectionsPerIP)) {
        // Over a limit: closed before any event, byte or log line.
        ::close(fd);
        if (OnLimitRefused) {
          try {
            OnLimitRefused();
          } catch (...) {
          }
        }
        continue;
      }
      ++FPerIP[ip];
      ctx = new TVLContext(this, fd, std::move(ip), port);
      ctx->FSecure = ASecure;
      ctx->FListPos = FContexts.insert(FContexts.end(), ctx);
      ++FLive;
    }
    ctx->FLoop = FLoops[FNextLoop.fetch_add(1, std::memory_order_relaxed) % FLoops.size()].get();
    Post(ctx, kTaskOpen);
  }
}

void TVLTCPServer::Arm(TVLContext* AContext) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(AContext);
  const int op = AContext->FRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  AContext->FRegistered = true;
  const int epoll = AContext->FLoop->Epoll;
  const int fd = AContext->FSocket;
  // From here the I/O thread may own the context (and arm it again itself); Finish frees it (and
  // closes the socket) only once no Arm is inside its epoll_ctl, so that call never races with
  // the close.
  AContext->FArming.fetch_add(1, std::memory_order_relaxed);
  AContext->FArmed.store(kArmedSocket, std::memory_order_release);
  ArmRelease(AContext->FLoop);
  if (::epoll_ctl(epoll, op, fd, &ev) != 0) {
    const int err = errno;
    if (AContext->FArmed.exchange(kArmedNone, std::memory_order_acq_rel) != kArmedNone)
      Post(
          AContext, kTaskFinish,
          std::make_exception_ptr(TVLError("Cannot watch the connection: " + ErrnoText(err), err)));
  }
  AContext->FArming.fetch_sub(1, std::memory_order_release);
}

void TVLTCPServer::WatchAwait(TVLContext* AContext) noexcept {
  TVLContext* c = AContext;
  if (c->FAwait->Fd < 0) {  // nothing to wait for: a worker goes on with the request at once
    Post(c, kTaskAwait);
    return;
  }
  epoll_event ev{};
  ev.events = (c->FAwait->Write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(c) | kTagAwait | (c->FAwait->Own ? kTagOwn : 0);
  // A descriptor whose event fired before stayed in the set, disabled, and is armed again: the
  // connection's own one as it remembers it (FKeptFd), another (a pooled connection's socket)
  // as the loop noted it (TIOLoop::Left). Any other is added.
  const int fd = c->FAwait->Fd;
  const bool own = c->FAwait->Own;
  const bool kept = own && fd == c->FKeptFd;
  c->FAwaitFd = fd;
  c->FAwaitOwn = own;
  if (own) c->FKeptFd = fd;
  // As in Arm: from the store on, the I/O thread may own the context, so nothing of it is
  // written below unless the exchange after a failure gives it back.
  c->FArming.fetch_add(1, std::memory_order_relaxed);
  c->FArmed.store(own ? kArmedAwaitOwn : kArmedAwait, std::memory_order_release);
  ArmRelease(c->FLoop);
  bool ok;
  if (kept || (!own && c->FLoop->TakeLeft(fd))) {
    // ENOENT: the descriptor was closed since (which took it out of the set) and its number
    // reused; added anew. No event can come from a failed MOD.
    ok = ::epoll_ctl(c->FLoop->Epoll, EPOLL_CTL_MOD, fd, &ev) == 0 ||
         (errno == ENOENT && ::epoll_ctl(c->FLoop->Epoll, EPOLL_CTL_ADD, fd, &ev) == 0);
  } else {
    ok = ::epoll_ctl(c->FLoop->Epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    // Still in the set, disabled (a kept descriptor of the same number, or one left there):
    // armed again instead.
    if (!ok && errno == EEXIST) ok = ::epoll_ctl(c->FLoop->Epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
  }
  if (!ok) {
    // Not watchable: a worker finishes the request, waiting as it may.
    if (c->FArmed.exchange(kArmedNone, std::memory_order_acq_rel) != kArmedNone) {
      c->FAwaitFd = -1;
      if (own) c->FKeptFd = -1;
      Post(c, kTaskAwait);
    }
  }
  c->FArming.fetch_sub(1, std::memory_order_release);
}

void TVLTCPServer::UnwatchAwait(TVLContext* AContext, bool AFired) noexcept {
  if (AContext->FAwaitFd < 0) return;
  // A descriptor the connection owns stays in the set (its one-shot event disabled it) until it
  // is closed. Any other may be handed on: once its event fired it is disabled and can report
  // nothing more, so it stays too, noted for the next wait on it here; one still armed (its
  // await was taken over) leaves, so that no later readiness reports this connection.
  if (!AContext->FAwaitOwn) {
    if (AFired)
      AContext->FLoop->PutLeft(AContext->FAwaitFd);
    else
      ::epoll_ctl(AContext->FLoop->Epoll, EPOLL_CTL_DEL, AContext->FAwaitFd, nullptr);
  }
  AContext->FAwaitFd = -1;
}

void TVLTCPServer::StepAwait(TVLContext* AContext, bool AOnWorker, bool AFired) noexcept {
  TVLContext* c = AContext;
  // Claimed by its event, taken over or handed to a worker while the thread that armed the await
  // may still be in its epoll_ctl: the step may close or hand on that descriptor, so it waits for
  // that call's end.
  WaitArmed(c);
  // The watch ends before the step: a last step may give its database connection on (a pooled
  // one goes to other connections' requests, and may be closed and its number reused
  // meanwhile), so nothing of this connection touches that descriptor afterwards; what stays in
  // the set is disabled (UnwatchAwait). A step that waits again arms it anew.
  UnwatchAwait(c, AFired);
  // The step runs out of the context's slot, so that it may hand the request on to a new await
  // (Await) while it runs; the new one is then watched and this one ends.
  std::unique_ptr<TVLAwait> running = std::move(c->FAwait);
  TVLAwait::TStep step = TVLAwait::TStep::Done;
  std::exception_ptr error;
  c->FInline = !AOnWorker;
  try {
    step = running->Step(*c, AOnWorker);
  } catch (...) {
    error = std::current_exception();
  }
  c->FInline = false;
  if (error) {
    running.reset();
    Raised(c, std::move(error), AOnWorker);
    return;
  }
  if (c->FAwait) {
    running.reset();
    WatchAwait(c);
    return;
  }
  if (step == TVLAwait::TStep::Wait && !AOnWorker) {
    c->FAwait = std::move(running);
    WatchAwait(c);
    return;
  }
  if (step != TVLAwait::TStep::Done) {
    c->FAwait = std::move(running);
    Post(c, kTaskAwait);
    return;
  }
  running.reset();
  Drive(c, AOnWorker, !c->Connected(), true);
}

void TVLTCPServer::Raised(TVLContext* AContext, std::exception_ptr AError,
                          bool AOnWorker) noexcept {
  // The request's state goes before the last events, as the stack of an event that raised. On
  // an I/O thread a worker runs the last events. AError was taken out of its handler, so this
  // thread holds no part of the exception once another thread has it.
  AContext->FAwait.reset();
  if (AOnWorker)
    Finish(AContext, std::move(AError), true);
  else
    Post(AContext, kTaskFinish, std::move(AError));
}

TVLTCPServer::TReadAhead TVLTCPServer::ReadAhead(TVLContext* AContext) noexcept {
  thread_local std::uint8_t scratch[kReadAhead];
  ssize_t n;
  do {
    n = ::recv(AContext->FSocket, scratch, sizeof scratch, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TReadAhead::Nothing;
  if (n <= 0) {
    // The peer closed or the socket failed: the next read (a worker's) sees it after the bytes
    // at hand. A socket reports its error once, so the error is kept for that read.
    if (n < 0) AContext->FReadError = errno;
    return TReadAhead::Ended;
  }
  TBytes& in = AContext->FIn;
  if (AContext->FInPos > 0) {
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(AContext->FInPos));
    AContext->FInPos = 0;
  }
  in.insert(in.end(), scratch, scratch + n);
  return TReadAhead::Got;
}

void TVLTCPServer::Readable(TVLContext* AContext) noexcept {
  if (!ClaimArmed(AContext, kArmedSocket)) return;
  WaitArmed(AContext);
  // A secure connection reads through its transport, which may block: a worker reads it. So
  // does one that was disconnected: its read raises the close for the last events.
  if (AContext->FSecure || !AContext->Connected()) {
    Post(AContext, kTaskExecute);
    return;
  }
  if (ReadAhead(AContext) == TReadAhead::Ended) {
    Post(AContext, kTaskExecute);
    return;
  }
  Drive(AContext, false);
}

void TVLTCPServer::Post(TVLContext* AContext, int AKind, std::exception_ptr AError) {
  std::lock_guard lock(FPoolLock);
  FTasks.push_back(TTask{AContext, AKind, std::move(AError)});
  if (FIdleWorkers > 0) FPoolWake.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Worker pool

// Starts one detached worker thread (WorkerMain) with the server's stack size; the
// pthread_create result (0 on success). The caller holds FPoolLock and counts FWorkers.
int TVLTCPServer::SpawnWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, ThreadStackSize);
  pthread_t tid;
  const int rc = pthread_create(
      &tid, &attr,
      [](void* AServer) -> void* {
        static_cast<TVLTCPServer*>(AServer)->WorkerMain();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  return rc;
}

void TVLTCPServer::WorkerMain() noexcept {
  NameThisThread("vl-worker");
  std::unique_lock lock(FPoolLock);
  for (;;) {
    while (FTasks.empty() && !FPoolStop) {
      ++FIdleWorkers;
      const bool woke =
          FPoolWake.wait_for(lock, kExtraIdle, [this] { return !FTasks.empty() || FPoolStop; });
      --FIdleWorkers;
      if (!woke && FWorkers > FMinWorkers) {
        --FWorkers;
        return;
      }
    }
    if (FTasks.empty()) {  // stopping
      if (--FWorkers == 0) FWorkersGone.notify_all();
      return;
    }
    const TTask task = std::move(FTasks.front());
    FTasks.pop_front();
    lock.unlock();
    RunTask(task);
    lock.lock();
    ++FDoneTasks;
  }
}

void TVLTCPServer::Watchdog() noexcept {
  NameThisThread("vl-watchdog");
  std::unique_lock lock(FPoolLock);
  std::uint64_t done = FDoneTasks;
  while (!FPoolStop) {
    FWatchWake.wait_for(lock, kStallTime);
    if (FPoolStop) break;
    if (!FTasks.empty() && FIdleWorkers == 0 && FDoneTasks == done) {
      // Every worker is blocked: one more for each waiting request, up to the bound.
      std::size_t want = std::min(FTasks.size(), MaxWorkers > FWorkers ? MaxWorkers - FWorkers : 0);
      for (; want > 0; --want) {
        if (SpawnWorker() != 0) break;
        ++FWorkers;
      }
    }
    done = FDoneTasks;
  }
}

void TVLTCPServer::RunTask(const TTask& ATask) noexcept {
  TVLContext* c = ATask.Context;
  switch (ATask.Kind) {
    case kTaskOpen: {
      if (c->FSecure) {
        try {
          c->FTransport = SecureTransport->Open(c->FSocket);
        } catch (const std::exception& e) {
          c->FClosed.store(true, std::memory_order_release);
          if (OnHandshakeException) {
            try {
              OnHandshakeException(*c, e);
            } catch (...) {
            }
          }
          // A secure connection whose handshake failed gets none of the events.
          Finish(c, nullptr, false);
          return;
        }
      }
      try {
        if (OnConnect) OnConnect(*c);
      } catch (...) {
        Finish(c, std::current_exception(), true);
        return;
      }
      Drive(c, true, !c->Connected());
      return;
    }
    case kTaskExecute:
      if (RunEvent(c)) Drive(c, true, !c->Connected());
      return;
    case kTaskAwait:
      StepAwait(c, true);
      return;
    case kTaskFlush: {
      TBytes out;
      out.swap(c->FOut);
      try {
        c->Write(out);
      } catch (...) {
        Finish(c, std::current_exception(), true);
        return;
      }
      Drive(c, true, !c->Connected());
      return;
    }
    default:
      Finish(c, ATask.Error, true);
      return;
  }
}

bool TVLTCPServer::RunEvent(TVLContext* AContext) noexcept {
  try {
    if (OnExecute) {
      OnExecute(*AContext);
    } else {
      std::uint8_t sink[4096];
      AContext->ReadSome(sink);
    }
  } catch (...) {
    AContext->FInline = false;
    Finish(AContext, std::current_exception(), true);
    return false;
  }
  return true;
}

void TVLTCPServer::Drive(TVLContext* AContext, bool AOnWorker, bool AClosedByEvent,
                         bool AAnswered) noexcept {
  bool closedByEvent = AClosedByEvent;
  // On an I/O thread, after a reply: a client that answers at once (the reply's send usually
  // lets it run right away) has its next request in the socket already, and reading it now
  // spares re-arming the socket and the trip through epoll_wait. A few times per connection,
  // so that one busy client does not keep the thread from the others.
  bool answered = AAnswered;
  int readAgain = kReadAgain;
  int turn = kTurnRequests;
  // A worker lingers for the next request only after one that needed it (a blocking one, or the
  // first after the connect); after a request that runs as on the I/O thread the connection
  // goes back to the I/O thread, so that a busy client does not hold a worker as its own.
  bool lingerFits = true;
  for (;;) {
    TVLContext* c = AContext;
    if (!c->FOut.empty()) {  // an inline event's reply waits: a worker sends it, then goes on
      Post(c, kTaskFlush);
      return;
    }
    if (!c->Connected()) {
      // Closed by the event that just ran: the connection simply ends. Closed from elsewhere
      // while it waited for its next request: that request's read would have seen the close.
      std::exception_ptr error;
      if (!closedByEvent) error = std::make_exception_ptr(EVLConnClosedGracefully());
      if (AOnWorker)
        Finish(c, error, true);
      else
        Post(c, kTaskFinish, error);
      return;
    }
    closedByEvent = false;
    TVLFrameState state = TVLFrameState::NeedMore;
    if (c->FSecure) {
      if (c->FTransport && c->FTransport->Pending()) state = TVLFrameState::Worker;
    } else if (c->Buffered() > 0) {
      state = FrameCheck ? FrameCheck(*c, std::span<const std::uint8_t>(c->FIn.data() + c->FInPos,
                                                                        c->Buffered()))
                         : TVLFrameState::Worker;
    }
    if (state == TVLFrameState::NeedMore) {
      if (AOnWorker && !c->FSecure && lingerFits) {
        const TLinger l = Linger(c);
        if (l == TLinger::Gone) return;
        if (l == TLinger::Again) continue;
      } else if (!AOnWorker && !c->FSecure && answered && readAgain > 0) {
        --readAgain;
        const TReadAhead r = ReadAhead(c);
        if (r == TReadAhead::Got) continue;
        if (r == TReadAhead::Ended) {
          Post(c, kTaskExecute);
          return;
        }
      }
      Arm(c);
      return;
    }
    if (state == TVLFrameState::Worker && !AOnWorker) {
      Post(c, kTaskExecute);
      return;
    }
    if (state == TVLFrameState::Inline && !AOnWorker && --turn < 0) {
      // This connection's turn on the I/O thread is over: a worker goes on with its requests.
      Post(c, kTaskExecute);
      return;
    }
    if (state == TVLFrameState::Inline) {
      // A request that never blocks runs as on the I/O thread even when a worker found it (after
      // the connection's previous request, or lingering): what it waits for goes to the I/O
      // thread's epoll set, so the connection does not keep a worker as long as it is busy.
      c->FInline = true;
      std::exception_ptr error;
      try {
        if (OnExecute) OnExecute(*c);
      } catch (...) {
        error = std::current_exception();
      }
      c->FInline = false;
      if (error) {
        Raised(c, std::move(error), AOnWorker);
        return;
      }
      if (c->FAwait) {
        WatchAwait(c);
        return;
      }
      answered = true;
    } else if (!RunEvent(c)) {
      return;
    }
    lingerFits = state != TVLFrameState::Inline;
    closedByEvent = !c->Connected();
  }
}

TVLTCPServer::TLinger TVLTCPServer::Linger(TVLContext* AContext) noexcept {
  {
    // Only while another worker is idle: a request of another connection never waits for this.
    std::lock_guard lock(FPoolLock);
    if (FIdleWorkers == 0 || FPoolStop) return TLinger::Arm;
  }
  pollfd p{AContext->FSocket, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(kLinger.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return TLinger::Arm;
  switch (ReadAhead(AContext)) {
    case TReadAhead::Got:
      return TLinger::Again;
    case TReadAhead::Nothing:
      return TLinger::Arm;
    case TReadAhead::Ended:
      break;
  }
  // The close or the error is the next read's, as on the I/O thread.
  return RunEvent(AContext) ? TLinger::Again : TLinger::Gone;
}

void TVLTCPServer::Finish(TVLContext* AContext, std::exception_ptr AError, bool AEvents) noexcept {
  TVLContext* c = AContext;
  // The thread that armed the connection or its await may still be inside its epoll_ctl (a
  // system call's moment): nothing it watched is closed before it has left, neither the
  // session's descriptors (its database connection and pool eventfd, closed when the last
  // events free the session) nor the connection's own socket.
  WaitArmed(c);
  c->FInline = false;
  if (!c->FOut.empty()) {
    // The rest of an inline event's reply goes before anything the last events send.
    TBytes out;
    out.swap(c->FOut);
    try {
      if (c->Connected()) c->Write(out);
    } catch (...) {
      if (!AError) AError = std::current_exception();
    }
  }
  if (AEvents) {
    try {
      if (OnDisconnect) OnDisconnect(*c);
    } catch (...) {
    }
    if (AError && OnException) {
      try {
        std::rethrow_exception(AError);
      } catch (const std::exception& e) {
        try {
          OnException(*c, e);
        } catch (...) {
        }
      } catch (...) {
        try {
          OnException(*c, TVLError("Unknown exception"));
        } catch (...) {
        }
      }
    }
  }
  // Leave the list first: from then on no other thread can reach the context.
  std::unique_ptr<TVLContextData> data;
  {
    std::lock_guard lock(FListLock);
    FContexts.erase(c->FListPos);
    const auto same = FPerIP.find(c->PeerIP());
    if (same != FPerIP.end() && --same->second <= 0) FPerIP.erase(same);
    data = std::move(c->FData);
  }
  data.reset();
  delete c;  // closes the socket, which leaves its epoll set with it
  // Last touch of the server: Deactivate and the destructor wait for this count.
  std::lock_guard lock(FListLock);
  --FLive;
  FThreadsDone.notify_all();
}

}  // namespace velmora
