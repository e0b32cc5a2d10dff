// A plain client of the wire protocol for the service tests, written from the frame layout
// alone: its scrambler is its own, so the tests do not check the service against itself.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/service.h"

namespace velmora::test {

using TWire = std::vector<std::uint8_t>;

// Body byte at position j: complement, then rotate left by (j mod 7) + 1.
inline std::uint8_t EncodeByte(std::uint8_t AByte, std::size_t APos) {
  const auto c = static_cast<std::uint8_t>(~AByte);
  const unsigned s = static_cast<unsigned>(APos % 7) + 1;
  return static_cast<std::uint8_t>((c << s) | (c >> (8 - s)));
}
inline std::uint8_t DecodeByte(std::uint8_t AByte, std::size_t APos) {
  const unsigned s = static_cast<unsigned>(APos % 7) + 1;
  return static_cast<std::uint8_t>(~static_cast<std::uint8_t>((AByte >> s) | (AByte << (8 - s))));
}

inline TWire LengthBytes(std::int64_t ALength) {
  TWire w;
  const auto v = static_cast<std::uint64_t>(ALength);
  for (int i = 0; i < 8; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return w;
}

// A request frame: length, then command letter and payload scrambled from position 0.
inline TWire Request(std::uint8_t ACmd, const std::string& APayload = {}) {
  TWire w = LengthBytes(static_cast<std::int64_t>(APayload.size()) + 1);
  w.push_back(EncodeByte(ACmd, 0));
  for (std::size_t i = 0; i < APayload.size(); ++i)
    w.push_back(EncodeByte(static_cast<std::uint8_t>(APayload[i]), i + 1));
  return w;
}

// The payload of O: one statement record; AParams are text values (type 1, ftString) bound in
// order to the statement's placeholders.
inline std::string OpenPayload(const std::string& ASQL,
                               const std::vector<std::string>& AParams = {}) {
  std::string p;
  const auto put32 = [&p](std::uint32_t AValue) {
    for (int i = 0; i < 4; ++i) p += static_cast<char>(AValue >> (8 * i));
  };
  put32(static_cast<std::uint32_t>(ASQL.size()));
  p += ASQL;
  put32(static_cast<std::uint32_t>(AParams.size()));
  for (const std::string& v : AParams) {
    p += static_cast<char>(1);  // ftString
    put32(static_cast<std::uint32_t>(v.size()));
    p += v;
  }
  return p;
}

// A reply frame as the service must build it (the expected bytes of a reply).
inline TWire ReplyFrame(std::uint8_t ACode, std::int32_t AValue, const std::string& AText) {
  TWire body{ACode};
  const auto v = static_cast<std::uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  body.insert(body.end(), AText.begin(), AText.end());
  TWire w = LengthBytes(static_cast<std::int64_t>(body.size()));
  for (std::size_t j = 0; j < body.size(); ++j) w.push_back(EncodeByte(body[j], j));
  return w;
}

struct TReply {
  std::uint8_t Code = 0;
  std::int32_t Value = 0;
  std::string Text;
  TWire Raw;  // the whole frame as received
};

// Owns a client socket.
class TWireClient {
 public:
  explicit TWireClient(int APort, const char* AHost = "127.0.0.1") : FFd(Connect(APort, AHost)) {}
  ~TWireClient() { Close(); }
  TWireClient(const TWireClient&) = delete;
  TWireClient& operator=(const TWireClient&) = delete;

  int Fd() const { return FFd; }
  bool Ok() const { return FFd >= 0; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(const TWire& ABytes) {
    std::size_t done = 0;
    while (done < ABytes.size()) {
      const ssize_t n = ::send(FFd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly ACount bytes within ATimeoutMs, or nothing (closed, error or time-out).
  std::optional<TWire> Recv(std::size_t ACount, int ATimeoutMs = 20000) {
    TWire out(ACount);
    std::size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (done < ACount) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      pollfd p{FFd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      const ssize_t n = ::recv(FFd, out.data() + done, ACount - done, 0);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // One reply frame, decoded; nothing when the connection ended or nothing came in time.
  std::optional<TReply> ReadReply(int ATimeoutMs = 20000) {
    auto head = Recv(8, ATimeoutMs);
    if (!head) return std::nullopt;
    std::uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | (*head)[static_cast<std::size_t>(i)];
    if (len < 5 || len > (1u << 30)) return std::nullopt;
    auto body = Recv(static_cast<std::size_t>(len), ATimeoutMs);
    if (!body) return std::nullopt;
    TReply r;
    r.Raw.resize(head->size() + body->size());
    std::copy(head->begin(), head->end(), r.Raw.begin());
    std::copy(body->begin(), body->end(),
              r.Raw.begin() + static_cast<std::ptrdiff_t>(head->size()));
    for (std::size_t j = 0; j < body->size(); ++j) (*body)[j] = DecodeByte((*body)[j], j);
    r.Code = (*body)[0];
    std::uint32_t v = 0;
    for (int i = 4; i >= 1; --i) v = (v << 8) | (*body)[static_cast<std::size_t>(i)];
    r.Value = static_cast<std::int32_t>(v);
    r.Text.assign(body->begin() + 5, body->end());
    return r;
  }

  // Sends one request and reads its reply.
  std::optional<TReply> Call(std::uint8_t ACmd, const std::string& APayload = {}) {
    if (!Send(Request(ACmd, APayload))) return std::nullopt;
    return ReadReply();
  }

  // Reads the 13-byte greeting; true when it is exactly that.
  bool Greeting() {
    const auto g = Recv(13);
    return g && *g == ReplyFrame('C', 0, "");
  }

 private:
  int FFd;
};

}  // namespace velmora::test
