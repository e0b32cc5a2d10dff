// Test support: free ports and plain client sockets on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace velmora::test {

// True when APort can be bound now on IPv4 and (where the machine has it) IPv6.
inline bool PortBindable(int APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(APort));
  const int rc4 = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  if (rc4 != 0) return false;
  const int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd6 < 0) return true;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = htons(static_cast<uint16_t>(APort));
  const int one = 1;
  ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const int rc = ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  const int err = errno;
  ::close(fd6);
  return rc == 0 || err == EADDRNOTAVAIL || err == EAFNOSUPPORT;
}

// A TCP port that was free a moment ago on both families. It is drawn below the kernel's
// ephemeral range (ip_local_port_range): a port from that range can be taken at any moment as
// the local port of some outgoing connection (a node's reconnect, a health check) between this
// call and the bind of the server the test starts on it.
inline int FreePort() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr int kFirst = 20000;
  if (low - kFirst >= 2000) {
    static thread_local std::mt19937 pick{std::random_device{}() ^
                                          static_cast<unsigned>(::getpid())};
    std::uniform_int_distribution<int> range(kFirst, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = range(pick);
      if (PortBindable(port)) return port;
    }
  }
  // A machine whose ephemeral range starts low: a port the kernel hands out.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    if (PortBindable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

// A connected client socket (IPv4 loopback unless AHost says otherwise); -1 when refused.
inline int Connect(int APort, const char* AHost = "127.0.0.1") {
  const bool v6 = std::string(AHost).find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(APort));
    ::inet_pton(AF_INET6, AHost, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    ::inet_pton(AF_INET, AHost, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a client socket sees within AWaitMs: "open" (nothing arrived, still connected), "eof"
// (closed without a byte), "data" (bytes arrived) or "error".
inline std::string Probe(int AFd, int AWaitMs) {
  pollfd p{AFd, POLLIN, 0};
  const int rc = ::poll(&p, 1, AWaitMs);
  if (rc == 0) return "open";
  char c;
  const ssize_t n = ::recv(AFd, &c, 1, MSG_PEEK);
  if (n == 0) return "eof";
  if (n > 0) return "data";
  return "error";
}

// True when the peer ended the connection within AWaitMs, by FIN or by reset (a connection the
// server had not accepted yet when it stopped listening is reset by the system).
inline bool Closed(int AFd, int AWaitMs) {
  const std::string s = Probe(AFd, AWaitMs);
  return s == "eof" || s == "error";
}

// As Closed, after reading and dropping whatever arrived before the end (a greeting, replies).
inline bool ClosedAfterDrain(int AFd, int AWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{AFd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    if (::recv(AFd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// A free port below the kernel's ephemeral range (32768 and up), so that no socket another test
// binds to port 0 meanwhile can take it before a program started later does; 0 when none is
// found.
inline int FreeServicePort() {
  for (int i = 0; i < 5000; ++i) {
    const int port = 20000 + static_cast<int>((::getpid() * 7 + i * 13) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// True when a client socket connects to APort on IPv4 loopback (closed again at once).
inline bool CanConnect(int APort) {
  const int fd = Connect(APort);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A socket listening on a free port of every address, as another program holding a port; APort
// gets the port. The caller closes the socket.
inline int ListenOnFreePort(int& APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  APort = ntohs(a.sin_port);
  return fd;
}

}  // namespace velmora::test
