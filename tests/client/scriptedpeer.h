// A scripted protocol peer on a loopback socket: it answers the client library's requests as the
// test scripts them, and records what arrived.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/codec.h"

extern char** environ;

namespace velmora::test {

inline TBytes Bytes(std::initializer_list<int> AValues) {
  TBytes out;
  for (int v : AValues) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline TBytes Bytes(std::string_view AText) {
  return TBytes(AText.begin(), AText.end());
}

// A server side that speaks from a script: it accepts one connection on 127.0.0.1, sends the
// greeting bytes, then for every step reads one request frame (recorded, unscrambled) and
// writes the step's reply bytes as they are, so tests can also send what a correct server never
// would. Used where the real service cannot produce the bytes under test.
class TScriptedPeer {
 public:
  struct TStep {
    TBytes Reply;
    bool CloseAfter = false;  // close the connection after writing the reply
    bool Split = false;       // write the reply in single bytes with pauses
  };
  struct TRequest {
    char Command = 0;
    TBytes Payload;
  };

  // Listens on 127.0.0.1, or on ::1 when AIPv6 (raises when the machine has no IPv6).
  explicit TScriptedPeer(std::vector<TStep> ASteps, TBytes AGreeting = EncodeReply('C', 0, {}),
                         bool AIPv6 = false)
      : FSteps(std::move(ASteps)), FGreeting(std::move(AGreeting)) {
    FListen = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage st{};
    socklen_t len;
    if (AIPv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&st);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&st);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&st), len) != 0 ||
        ::listen(FListen, 4) != 0) {
      if (FListen >= 0) ::close(FListen);
      throw std::runtime_error("peer: cannot listen");
    }
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&st), &len);
    FPort = AIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    FThread = std::thread([this] { Serve(); });
  }

  ~TScriptedPeer() {
    Join();
    ::close(FListen);
  }

  int Port() const { return FPort; }

  // Waits for the script to end (the client closed or every step ran) and returns what the
  // client sent.
  std::vector<TRequest> Requests() {
    Join();
    return FRequests;
  }

 private:
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  bool ReadFull(int AFd, std::uint8_t* AOut, std::size_t ASize) {
    while (ASize > 0) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::recv(AFd, AOut, ASize, 0);
      if (n <= 0) return false;
      AOut += n;
      ASize -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve() {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (FGreeting.empty()) {  // like a server at its connection limit: close at once
      ::close(fd);
      return;
    }
    ::send(fd, FGreeting.data(), FGreeting.size(), MSG_NOSIGNAL);
    for (const auto& step : FSteps) {
      std::uint8_t head[8];
      if (!ReadFull(fd, head, 8)) break;
      std::int64_t len;
      std::memcpy(&len, head, 8);
      if (len < 1 || len > (64 << 20)) break;
      TBytes body(static_cast<std::size_t>(len));
      if (!ReadFull(fd, body.data(), body.size())) break;
      ScrambleBytes(body, false, 0);
      FRequests.push_back({static_cast<char>(body[0]), TBytes(body.begin() + 1, body.end())});
      if (step.Split) {
        for (std::uint8_t b : step.Reply) {
          ::send(fd, &b, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else {
        ::send(fd, step.Reply.data(), step.Reply.size(), MSG_NOSIGNAL);
      }
      if (step.CloseAfter) {
        ::close(fd);
        return;
      }
    }
    // Wait (bounded) for the client to close, so that it reads everything first.
    std::uint8_t sink[256];
    pollfd q{fd, POLLIN, 0};
    while (::poll(&q, 1, 2000) > 0 && ::recv(fd, sink, sizeof(sink), 0) > 0) {
    }
    ::close(fd);
  }

  std::vector<TStep> FSteps;
  TBytes FGreeting;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<TRequest> FRequests;
};

}  // namespace velmora::test
