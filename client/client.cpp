/*
 * Blocking client side of the framed wire protocol. Each request is built by EncodeRequest: a
 * native-order 8-byte length, then a scrambled body holding the command letter and its payload.
 * Call and Request send the frame with WriteAll and read one reply through ReadReply, which pulls
 * bytes via ReadExact and its small receive buffer and hands large payloads to ReadPayload.
 * Connect must succeed first. Any transport or protocol failure goes through Fail, which closes
 * the socket and TLS channel before raising, so later calls see "Not connected".
 */
#include "client/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/error.h"

namespace velmora {
namespace {

// ReadPayload grows the output by this much at first when the announced size exceeds kDirectRead.
constexpr std::size_t kReadChunk = 64 * 1024;      // growth step of a reply body
constexpr std::size_t kDirectRead = 64 << 20;      // payloads up to this size are read in one piece
constexpr std::size_t kUnscramblePiece = 1 << 20;  // unscrambled while the next bytes arrive
// Receive buffer: small replies arrive in one call; an idle client holds no more than this.
constexpr std::size_t kBufferSize = 4096;

// Appends the length in host byte order, kFrameHeaderSize bytes wide; GetLength reads it back the
// same way.
void PutLength(TBytes& AOut, std::int64_t ALength) {
  const std::size_t at = AOut.size();
  AOut.resize(at + kFrameHeaderSize);
  std::memcpy(AOut.data() + at, &ALength, kFrameHeaderSize);
}

std::int64_t GetLength(const std::uint8_t* AData) {
  std::int64_t v;
  std::memcpy(&v, AData, kFrameHeaderSize);
  return v;
}

std::int32_t GetInt32(const std::uint8_t* AData) {
  std::int32_t v;
  std::memcpy(&v, AData, 4);
  return v;
}

// Printable codes appear quoted, for example 'C'; any other byte appears as hex, for example 0x07.
std::string CodeText(char ACode) {
  if (ACode >= 0x20 && ACode < 0x7F) return fmt::format("'{}'", ACode);
  return fmt::format("0x{:02X}", static_cast<unsigned char>(ACode));
}

// Connects one address, with a time-out when ATimeoutMs > 0. Returns the socket or -1 with
// AError set.
int ConnectOne(const addrinfo& AAddr, int ATimeoutMs, int& AError) {
  // SOCK_CLOEXEC keeps the socket from leaking into child processes started later.
  const int s = ::socket(AAddr.ai_family, AAddr.ai_socktype | SOCK_CLOEXEC, AAddr.ai_protocol);
  if (s < 0) {
    AError = errno;
    return -1;
  }
  const int flags = ::fcntl(s, F_GETFL);
  // Non-blocking mode is set only when there is a time-out. With 0, connect blocks for the
  // system's own limit and EINPROGRESS cannot occur.
  if (ATimeoutMs > 0) ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(s, AAddr.ai_addr, AAddr.ai_addrlen);
  if (rc < 0 && errno == EINPROGRESS) {
    // Writability means the connect attempt finished; SO_ERROR below tells whether it succeeded.
    pollfd p{s, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, ATimeoutMs);
    } while (rc < 0 && errno == EINTR);
    // poll returning 0 means the time-out expired, reported as ETIMEDOUT. A poll error keeps rc <
    // 0 and its own errno.
    if (rc == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
  }
  if (rc < 0) {
    AError = errno;
    ::close(s);
    return -1;
  }
  ::fcntl(s, F_SETFL, flags);
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

}  // namespace

// The length counts the command byte as well. A 10-byte payload gives length 11 and a 19-byte
// frame. Only the bytes after the length field are scrambled.
TBytes EncodeRequest(char ACommand, std::span<const std::uint8_t> APayload) {
  if (APayload.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw TVLError(fmt::format("Request too large ({} bytes)", APayload.size()));
  TBytes frame;
  frame.reserve(kFrameHeaderSize + 1 + APayload.size());
  PutLength(frame, static_cast<std::int64_t>(APayload.size()) + 1);
  frame.push_back(static_cast<std::uint8_t>(ACommand));
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  ScrambleBytes(frame, true, kFrameHeaderSize);
  return frame;
}

// The length covers the kReplyPrefixSize prefix (code and 4-byte value) plus the payload, so an
// empty payload gives length 5.
TBytes EncodeReply(char ACode, std::int32_t AValue, std::span<const std::uint8_t> APayload) {
  TBytes frame;
  frame.reserve(kReplyHeaderSize + APayload.size());
  PutLength(frame, static_cast<std::int64_t>(APayload.size() + kReplyPrefixSize));
  frame.push_back(static_cast<std::uint8_t>(ACode));
  std::uint8_t raw[4];
  std::memcpy(raw, &AValue, 4);
  frame.insert(frame.end(), raw, raw + 4);
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  ScrambleBytes(frame, true, kFrameHeaderSize);
  return frame;
}

// The whole body is unscrambled from position 0. ReadReply instead unscrambles piecewise at
// matching body offsets, and both give the same bytes.
TVLReply DecodeReply(std::span<const std::uint8_t> AFrame) {
  if (AFrame.size() < kReplyHeaderSize)
    throw TVLError(fmt::format("Reply frame shorter than {} bytes", kReplyHeaderSize));
  const std::int64_t len = GetLength(AFrame.data());
  if (len < static_cast<std::int64_t>(kReplyPrefixSize) ||
      static_cast<std::uint64_t>(len) != AFrame.size() - kFrameHeaderSize)
    throw TVLError(fmt::format("Reply length {} does not match the frame", len));
  TBytes body(AFrame.begin() + kFrameHeaderSize, AFrame.end());
  ScrambleBytes(body, false, 0);
  TVLReply r;
  r.Code = static_cast<char>(body[0]);
  r.Value = GetInt32(&body[1]);
  r.Payload.assign(body.begin() + kReplyPrefixSize, body.end());
  return r;
}

// Separators go only between fields, so {"a", "b"} yields a, 0x03, b. An empty value still takes
// its slot, and the name is used only in the error message.
TBytes JoinFields(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ANamedFields) {
  TBytes out;
  bool first = true;
  for (const auto& [name, value] : ANamedFields) {
    if (value.find(static_cast<char>(kFieldSeparator)) != std::string_view::npos)
      throw TVLError(
          fmt::format("The {} must not contain the byte 0x{:02X}", name, kFieldSeparator));
    if (!first) out.push_back(kFieldSeparator);
    first = false;
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TVLClient::~TVLClient() {
  Close();
}

// Members start from their defaults (FSocket -1), so the Close inside operator= has nothing to
// release here.
TVLClient::TVLClient(TVLClient&& AOther) noexcept {
  *this = std::move(AOther);
}

// The source is left with no socket and an empty buffer. FLocked is copied rather than cleared.
TVLClient& TVLClient::operator=(TVLClient&& AOther) noexcept {
  if (this != &AOther) {
    Close();
    FSocket = std::exchange(AOther.FSocket, -1);
    FTLS = std::move(AOther.FTLS);
    FTLSContext = std::move(AOther.FTLSContext);
    FBuffer = std::move(AOther.FBuffer);
    FBufferPos = std::exchange(AOther.FBufferPos, 0);
    FLastErrorReply = std::move(AOther.FLastErrorReply);
    FLocked = AOther.FLocked;
  }
  return *this;
}

// The TLS channel is closed before the socket it runs on. FLastErrorReply and FLocked survive
// Close, so Locked() stays readable after an `e`.
void TVLClient::Close() noexcept {
  if (FTLS) {
    FTLS->Close();
    FTLS.reset();
  }
  FTLSContext.reset();
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
  // Dropping unread bytes keeps a stale partial reply from being read on a later connection.
  FBuffer.clear();
  FBufferPos = 0;
}

void TVLClient::Fail(const std::string& AMessage, int AErrno) {
  Close();
  throw TVLError(AMessage, AErrno);
}

// State from any earlier connection or error is cleared first, so a reused object starts clean.
void TVLClient::Connect(const TVLClientOptions& AOptions) {
  Close();
  FLastErrorReply.reset();
  FLocked = false;
  if (AOptions.Port < 1 || AOptions.Port > 65535)
    throw TVLError(fmt::format("Port out of range: {}", AOptions.Port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(AOptions.Port);
  const int rc = ::getaddrinfo(AOptions.Host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    throw TVLError(fmt::format("Cannot resolve \"{}\": {}", AOptions.Host, ::gai_strerror(rc)));
  }
  int lastError = 0;
  // Addresses are tried in resolver order until one connects. lastError keeps only the latest
  // failure for the message.
  for (addrinfo* a = list; a && FSocket < 0; a = a->ai_next)
    FSocket = ConnectOne(*a, AOptions.ConnectTimeoutMs, lastError);
  ::freeaddrinfo(list);
  if (FSocket < 0)
    throw TVLError(fmt::format("Cannot connect to {} port {}: {}", AOptions.Host, AOptions.Port,
                               std::strerror(lastError)),
                   lastError);
  // 0 ms means no limit for SO_RCVTIMEO/SO_SNDTIMEO. For example, 2500 ms becomes {2 s, 500000
  // us}.
  const auto setTimeout = [this](int AMs) {
    // Socket time-outs instead of a poll per call: a round trip costs one send and one recv.
    timeval tv{AMs / 1000, (AMs % 1000) * 1000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  };
  if (AOptions.TLS.Enabled || AOptions.TLSContext) {
    try {
      std::shared_ptr<TVLTLSClientContext> ctx = AOptions.TLSContext;
      if (!ctx) ctx = std::make_shared<TVLTLSClientContext>(AOptions.TLS);
      // The handshake is bounded by ConnectTimeoutMs; the limit is lifted afterwards so
      // IoTimeoutMs alone applies from here on.
      setTimeout(AOptions.ConnectTimeoutMs);
      FTLS = ctx->Connect(FSocket, AOptions.Host);
      FTLSContext = std::move(ctx);
      setTimeout(0);
    } catch (const TVLError& e) {
      Close();
      // The TLS error is re-raised with host and port added, and its errno is kept.
      throw TVLError(fmt::format("{} port {}: {}", AOptions.Host, AOptions.Port, e.what()),
                     e.ErrorNo());
    }
  }
  if (AOptions.IoTimeoutMs > 0) setTimeout(AOptions.IoTimeoutMs);
  const TVLReply greeting = ReadReply();
  // An `E` or `e` greeting is recorded in LastErrorReply. FLocked is left false here, since only
  // Request sets it.
  if (greeting.Code == rcError || greeting.Code == rcLocked) {
    FLastErrorReply = TVLErrorReply{greeting.Code, greeting.Value, greeting.Text()};
    Close();
    throw TVLError(greeting.Text(), greeting.Value);
  }
  if (greeting.Code != rcConnected)
    Fail(fmt::format("Unexpected greeting {} from the server", CodeText(greeting.Code)));
}

void TVLClient::WriteAll(const std::uint8_t* AData, std::size_t ASize) {
  if (FTLS) {
    try {
      FTLS->Write(AData, ASize);
    } catch (const TVLError& e) {
      Fail(e.what(), e.ErrorNo());
    }
    return;
  }
  while (ASize > 0) {
    // MSG_NOSIGNAL makes a write to a connection closed by the peer return EPIPE instead of
    // raising SIGPIPE.
    const ssize_t n = ::send(FSocket, AData, ASize, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // EAGAIN here means SO_SNDTIMEO expired. Fail never returns, so the next line is not
      // reached.
      if (e == EAGAIN || e == EWOULDBLOCK) Fail("Timed out sending to the server", ETIMEDOUT);
      Fail(fmt::format("Send failed: {}", std::strerror(e)), e);
    }
    AData += n;
    ASize -= static_cast<std::size_t>(n);
  }
}

void TVLClient::ReadExact(std::uint8_t* AOut, std::size_t ASize) {
  while (ASize > 0) {
    // Buffered bytes from an earlier receive are used before any new read. One receive can hold
    // the tail of one reply and the head of the next.
    if (FBufferPos < FBuffer.size()) {
      const std::size_t n = std::min(ASize, FBuffer.size() - FBufferPos);
      std::memcpy(AOut, FBuffer.data() + FBufferPos, n);
      FBufferPos += n;
      AOut += n;
      ASize -= n;
      continue;
    }
    // Large remainders go straight to the caller's memory; small ones through the buffer so
    // that one receive call usually yields a whole reply.
    const bool direct = ASize >= kBufferSize;
    if (!direct) {
      // The buffer is refilled from position 0. It is shrunk to the count actually received below,
      // so the size check above marks the end of valid data.
      FBuffer.resize(kBufferSize);
      FBufferPos = 0;
    }
    ssize_t n;
    if (FTLS) {
      try {
        n = static_cast<ssize_t>(direct ? FTLS->Read(AOut, ASize)
                                        : FTLS->Read(FBuffer.data(), FBuffer.size()));
      } catch (const TVLError& e) {
        // Clearing the buffer after a failed read keeps its uninitialised bytes from counting as
        // received data.
        if (!direct) FBuffer.clear();
        Fail(e.what(), e.ErrorNo());
      }
    } else {
      n = direct ? ::recv(FSocket, AOut, ASize, 0)
                 : ::recv(FSocket, FBuffer.data(), FBuffer.size(), 0);
    }
    if (n < 0) {
      if (!direct) FBuffer.clear();
      // An interrupted receive is retried; the next pass re-sizes the buffer.
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) Fail("Timed out waiting for the server", ETIMEDOUT);
      Fail(fmt::format("Receive failed: {}", std::strerror(e)), e);
    }
    // recv or the TLS read returning 0 means the peer closed the connection mid-reply.
    if (n == 0) Fail("Connection closed by the server");
    if (direct) {
      AOut += n;
      ASize -= static_cast<std::size_t>(n);
    } else {
      FBuffer.resize(static_cast<std::size_t>(n));
    }
  }
}

namespace {

// Reads a reply payload of ASize bytes into AOut (TBytes or std::string) and unscrambles it.
// Up to kDirectRead the buffer takes the announced size at once; beyond it the buffer grows as
// bytes arrive, so a bogus length costs no memory up front. Each piece (of at most
// kUnscramblePiece up to kDirectRead) is unscrambled as soon as it is read, while the next bytes
// arrive.
template <class TBuffer, class TRead>
void ReadPayload(TBuffer& AOut, std::size_t ASize, TRead&& AReadExact) {
  // The data pointer is fetched again on each use, because resize in the growing branch may move
  // the storage.
  const auto bytes = [&AOut] { return reinterpret_cast<std::uint8_t*>(AOut.data()); };
  // The payload starts after the code byte and the 4-byte value.
  const auto unscramble = [&bytes](std::size_t AAt, std::size_t ACount) {
    // Unscrambling depends on the byte's position in the reply body, so each piece is offset by
    // the 5-byte prefix plus its place in the payload.
    ScrambleBytesAt(std::span<std::uint8_t>(bytes() + AAt, ACount), false, kReplyPrefixSize + AAt);
  };
  if (ASize <= kDirectRead) {
    AOut.resize(ASize);
    // For example, 2.5 MiB is read and unscrambled as 1 MiB, 1 MiB and 0.5 MiB. A size of 0 reads
    // nothing.
    for (std::size_t at = 0; at < ASize; at += kUnscramblePiece) {
      const std::size_t n = std::min(kUnscramblePiece, ASize - at);
      AReadExact(bytes() + at, n);
      unscramble(at, n);
    }
  } else {
    // The first 64 MiB of growth happen without reallocation.
    AOut.reserve(kDirectRead);
    while (AOut.size() < ASize) {
      const std::size_t have = AOut.size();
      // Each step equals the current size, starting at 64 KiB, so the buffer doubles: 64K, 64K,
      // 128K, 256K and so on, capped by what remains.
      const std::size_t step = std::min(ASize - have, std::max<std::size_t>(have, kReadChunk));
      AOut.resize(have + step);
      AReadExact(bytes() + have, step);
      unscramble(have, step);
    }
  }
}

}  // namespace

TVLReply TVLClient::ReadReply(std::string* APacket) {
  if (FSocket < 0) throw TVLError("Not connected");
  std::uint8_t head[kFrameHeaderSize];
  ReadExact(head, sizeof head);
  const std::int64_t len = GetLength(head);
  // The bound rejects a corrupt length before any payload memory is taken. Anything below 5 cannot
  // hold the code and value.
  if (len < static_cast<std::int64_t>(kReplyPrefixSize) || len > kMaxReplyLength)
    Fail(fmt::format("Bad reply length {} from the server", len));
  std::uint8_t codeValue[kReplyPrefixSize];
  ReadExact(codeValue, sizeof codeValue);
  // The prefix is the start of the body, so it unscrambles at offset 0.
  ScrambleBytesAt(codeValue, false, 0);
  TVLReply r;
  r.Code = static_cast<char>(codeValue[0]);
  r.Value = GetInt32(&codeValue[1]);
  const auto payloadSize = static_cast<std::size_t>(len) - kReplyPrefixSize;
  const auto read = [this](std::uint8_t* AOut, std::size_t ASize) { ReadExact(AOut, ASize); };
  // With APacket, the payload lands only there and r.Payload stays empty, so r.Text() is empty
  // too.
  if (APacket)
    ReadPayload(*APacket, payloadSize, read);
  else
    ReadPayload(r.Payload, payloadSize, read);
  return r;
}

// No check of the code and no change to LastErrorReply; the caller sees `E` and `e` as ordinary
// replies.
TVLReply TVLClient::Call(char ACommand, std::span<const std::uint8_t> APayload) {
  if (FSocket < 0) throw TVLError("Not connected");
  const TBytes frame = EncodeRequest(ACommand, APayload);
  WriteAll(frame.data(), frame.size());
  return ReadReply();
}

TVLReply TVLClient::Request(char ACommand, std::span<const std::uint8_t> APayload, char AExpect,
                            std::string* APacket) {
  // LastErrorReply is cleared first, so it describes only this call, even when it fails with "Not
  // connected".
  FLastErrorReply.reset();
  if (FSocket < 0) throw TVLError("Not connected");
  const TBytes frame = EncodeRequest(ACommand, APayload);
  WriteAll(frame.data(), frame.size());
  TVLReply r = ReadReply(APacket);
  if (r.Code == rcError || r.Code == rcLocked) {
    // When the payload went into APacket, the error text is taken from there, since r.Payload is
    // empty.
    const std::string text = APacket ? *APacket : r.Text();
    FLastErrorReply = TVLErrorReply{r.Code, r.Value, text};
    if (r.Code == rcLocked) {
      FLocked = true;
      // A locked reply is recorded in FLocked before the local side closes, so callers can tell it
      // apart after the connection is gone.
      Close();  // the server closes its side after `e`
    }
    throw TVLError(text, r.Value);
  }
  // An unexpected code is treated as a protocol failure and closes the connection through Fail.
  if (r.Code != AExpect)
    Fail(fmt::format("Unexpected reply {} to command '{}'", CodeText(r.Code), ACommand));
  return r;
}

TVLQueryResult TVLClient::RequestPacket(char ACommand, std::span<const std::uint8_t> APayload) {
  TVLQueryResult out;
  // The reply must carry the command's own letter. Its value is the row count, and its payload is
  // read straight into Packet.
  out.RowCount = Request(ACommand, APayload, ACommand, &out.Packet).Value;
  return out;
}

void TVLClient::Ping() {
  Request('D', {}, rcAcknowledge);
}

void TVLClient::Select(std::string_view AConnID, std::string_view ADatabase) {
  const TBytes payload = JoinFields({{"connection ID", AConnID}, {"database name", ADatabase}});
  Request('S', payload, 'S');
}

TVLQueryResult TVLClient::Login(std::string_view AGroup, std::string_view AUser,
                                std::string_view APassword) {
  const TBytes payload =
      JoinFields({{"group ID", AGroup}, {"user ID", AUser}, {"password", APassword}});
  return RequestPacket('K', payload);
}

TVLQueryResult TVLClient::Open(const TVLStatement& AStatement) {
  return RequestPacket('O', EncodeOpen(AStatement));
}

TVLQueryResult TVLClient::Open(std::string_view ASQL, std::vector<TVLParam> AParams) {
  return Open(TVLStatement{std::string(ASQL), std::move(AParams)});
}

std::vector<std::int32_t> TVLClient::Exec(const std::vector<TVLStatement>& AStatements) {
  TVLReply r = Request('X', EncodeExec(AStatements), 'X');
  // The payload must hold exactly Value 4-byte counts; for example, Value 3 needs 12 bytes. A
  // negative Value is rejected. This raises without closing the connection.
  if (r.Value < 0 || r.Payload.size() != static_cast<std::size_t>(r.Value) * 4)
    throw TVLError(
        fmt::format("Reply to 'X' holds {} bytes for {} statements", r.Payload.size(), r.Value));
  std::vector<std::int32_t> counts(static_cast<std::size_t>(r.Value));
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = GetInt32(&r.Payload[i * 4]);
  return counts;
}

std::string TVLClient::Version(std::string_view AType) {
  // The type is sent raw, without the separator check of JoinFields.
  const TBytes payload(AType.begin(), AType.end());
  return Request('V', payload, 'V').Text();
}

TBytes TVLClient::GetFile(std::string_view AName) {
  const TBytes payload(AName.begin(), AName.end());
  return Request('G', payload, 'G').Payload;
}

void TVLClient::PutFile(std::string_view AName, std::span<const std::uint8_t> AContent) {
  // Only the name is checked for 0x03. The content follows the separator as the last field, so it
  // may contain any byte.
  TBytes payload = JoinFields({{"file name", AName}});
  payload.push_back(kFieldSeparator);
  payload.insert(payload.end(), AContent.begin(), AContent.end());
  Request('P', payload, 'P');
}

TVLQueryResult TVLClient::Clients() {
  return RequestPacket('L', {});
}

}  // namespace velmora
