#include "service/tcpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

// Connection threads touch only a few pages of their stack while idle, so the reservation costs
// address space, not memory. Sanitizer builds need far deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 4 * 1024 * 1024;
#else
constexpr std::size_t kStackSize = 512 * 1024;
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

}  // namespace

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
    ssize_t n;
    if (FTransport) {
      try {
        n = static_cast<ssize_t>(FTransport->Read(ABuffer));
      } catch (const std::exception&) {
        TransportFailed();
      }
    } else {
      n = ::recv(FSocket, ABuffer.data(), ABuffer.size(), 0);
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
  const std::uint8_t* p = ABuffer.data();
  std::size_t left = ABuffer.size();
  while (left > 0) {
    if (FShutdown.load(std::memory_order_acquire)) WriteStopped(-1);
    const ssize_t n = ::send(FSocket, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      WriteStopped(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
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
  iovec* iov = parts;
  int count = 2;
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
    ssize_t n = ::sendmsg(FSocket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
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
  // Threads that outlived the bounded wait still use this object.
  std::unique_lock lock(FListLock);
  FThreadsDone.wait(lock, [this] { return FThreads == 0; });
}

void TVLTCPServer::Activate() {
  if (FActive) return;
  if (DefaultPort < 0 || DefaultPort > 65535)
    throw TVLError("Port " + std::to_string(DefaultPort) + " is outside 0..65535");

  FBoundPort = BindPair(DefaultPort, FListenV4, FListenV6);
  if (SecurePort >= 0) {
    if (SecurePort > 65535)
      throw TVLError("Port " + std::to_string(SecurePort) + " is outside 0..65535");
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

  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    const int err = errno;
    CloseListeners();
    RaiseErrno("Cannot create the server's wake-up event", err);
  }
  try {
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    CloseListeners();
    throw TVLError(std::string("Cannot start the accept thread: ") + e.what(), e.code().value());
  }
  FActive = true;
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
  for (int* fd : {&FListenV4, &FListenV6, &FSecureV4, &FSecureV6, &FWake}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TVLTCPServer::StopListening() {
  if (!FAcceptThread.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(FWake, &one, sizeof one);
  FAcceptThread.join();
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
    FThreadsDone.wait_for(lock, TerminateWaitTime, [this] { return FThreads == 0; });
    left = FThreads;
  }
  FActive = false;
  return left;
}

TVLContextList TVLTCPServer::LockList() {
  return TVLContextList(FListLock, FContexts);
}

std::size_t TVLTCPServer::ThreadCount() {
  std::lock_guard lock(FListLock);
  return FThreads;
}

void TVLTCPServer::AcceptLoop() {
  pollfd fds[5];
  nfds_t n = 0;
  fds[n++] = {FWake, POLLIN, 0};
  for (int fd : {FListenV4, FListenV6, FSecureV4, FSecureV6})
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  for (;;) {
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (OnListenException) {
        try {
          OnListenException(TVLError("poll: " + ErrnoText(err), err));
        } catch (...) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents) return;
    for (nfds_t i = 1; i < n; ++i)
      if (fds[i].revents) Accept(fds[i].fd, fds[i].fd == FSecureV4 || fds[i].fd == FSecureV6);
  }
}

void TVLTCPServer::Accept(int AListen, bool ASecure) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = ::accept4(AListen, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO)
      return;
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
      return;
    }
  }
  TVLContext* ctx;
  {
    std::lock_guard lock(FListLock);
    const auto sameAddress = [&ip](const TVLContext* c) { return c->PeerIP() == ip; };
    if ((MaxConnections > 0 && FContexts.size() >= static_cast<std::size_t>(MaxConnections)) ||
        (MaxConnectionsPerIP > 0 &&
         std::count_if(FContexts.begin(), FContexts.end(), sameAddress) >= MaxConnectionsPerIP)) {
      // Over a limit: closed before any event, byte or log line.
      ::close(fd);
      if (OnLimitRefused) {
        try {
          OnLimitRefused();
        } catch (...) {
        }
      }
      return;
    }
    ctx = new TVLContext(this, fd, std::move(ip), port);
    ctx->FSecure = ASecure;
    FContexts.push_back(ctx);
    ++FThreads;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, ThreadStackSize);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &TVLTCPServer::ThreadMain, ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard lock(FListLock);
      FContexts.erase(std::find(FContexts.begin(), FContexts.end(), ctx));
      --FThreads;
    }
    delete ctx;
    FThreadsDone.notify_all();
    if (OnListenException) {
      try {
        OnListenException(TVLError("Cannot start a connection thread: " + ErrnoText(rc), rc));
      } catch (...) {
      }
    }
  }
}

void* TVLTCPServer::ThreadMain(void* AArg) {
  auto* ctx = static_cast<TVLContext*>(AArg);
  ctx->FServer->RunConnection(ctx);
  return nullptr;
}

void TVLTCPServer::RunConnection(TVLContext* AContext) noexcept {
  if (AContext->FSecure) {
    try {
      AContext->FTransport = SecureTransport->Open(AContext->FSocket);
    } catch (const std::exception& e) {
      AContext->FClosed.store(true, std::memory_order_release);
      if (OnHandshakeException) {
        try {
          OnHandshakeException(*AContext, e);
        } catch (...) {
        }
      }
    }
  }
  // A secure connection whose handshake failed gets none of the events.
  std::exception_ptr error;
  const bool opened = !AContext->FSecure || AContext->FTransport;
  if (opened) {
    try {
      if (OnConnect) OnConnect(*AContext);
      std::uint8_t sink[4096];
      while (AContext->Connected()) {
        if (OnExecute)
          OnExecute(*AContext);
        else
          AContext->ReadSome(sink);
      }
    } catch (...) {
      error = std::current_exception();
    }
    try {
      if (OnDisconnect) OnDisconnect(*AContext);
    } catch (...) {
    }
  }
  if (error && OnException) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      try {
        OnException(*AContext, e);
      } catch (...) {
      }
    } catch (...) {
      try {
        OnException(*AContext, TVLError("Unknown exception"));
      } catch (...) {
      }
    }
  }

  // Leave the list first: from then on no other thread can reach the context.
  std::unique_ptr<TVLContextData> data;
  {
    std::lock_guard lock(FListLock);
    FContexts.erase(std::find(FContexts.begin(), FContexts.end(), AContext));
    data = std::move(AContext->FData);
  }
  data.reset();
  delete AContext;  // closes the socket
  // Last touch of the server: Deactivate and the destructor wait for this count.
  std::lock_guard lock(FListLock);
  --FThreads;
  FThreadsDone.notify_all();
}

}  // namespace velmora
