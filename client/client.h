// Blocking TCP client of the wire protocol.
//
// Frames, reply codes and the field separator are those of common/wire.h. Every request gets
// exactly one reply.
//
// Errors: every failure raises TVLError. A reply with code `E` or `e` raises TVLError with the
// reply's text and value; LastErrorReply() then tells the reply apart from a connection or
// protocol failure, and Locked() tells whether it was `e` (the server has closed the
// connection after it). A connection or protocol failure closes the connection.
//
// Thread safety: one object per thread; the object is movable, not copyable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/params.h"
#include "client/tlsclient.h"
#include "common/codec.h"
#include "common/wire.h"

namespace velmora {

// Largest reply length the client accepts: code, value and a payload of up to 2^31-1 bytes (the
// largest file the service sends).
inline constexpr std::int64_t kMaxReplyLength = 0x7FFFFFFFLL + 5;

// One decoded reply frame.
struct TVLReply {
  char Code = 0;
  std::int32_t Value = 0;
  TBytes Payload;

  std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// An `E` or `e` reply as received.
struct TVLErrorReply {
  char Code = rcError;
  std::int32_t Value = 0;
  std::string Text;  // UTF-8 as sent by the server
};

// Row count and data packet of a `K`, `O` or `L` reply.
struct TVLQueryResult {
  std::int32_t RowCount = 0;
  std::string Packet;  // the XML text, UTF-8
};

// Whole request frame for a command letter and payload: 8-byte length, then the scrambled body.
TBytes EncodeRequest(char ACommand, std::span<const std::uint8_t> APayload);
// Whole reply frame as the server builds it (used by tests and the echo baseline).
TBytes EncodeReply(char ACode, std::int32_t AValue, std::span<const std::uint8_t> APayload);
// Decodes a complete reply frame (length field included). Raises TVLError on a length that
// does not match the frame or is below 5.
TVLReply DecodeReply(std::span<const std::uint8_t> AFrame);

// Text fields joined by the separator 0x03. A field that itself contains 0x03 would shift every
// later field, so it raises TVLError naming the field.
TBytes JoinFields(
    std::initializer_list<std::pair<std::string_view, std::string_view>> ANamedFields);

struct TVLClientOptions {
  std::string Host = "localhost";
  int Port = kDefaultPort;
  int ConnectTimeoutMs = 10000;  // per address tried; 0 = the system's own limit
  int IoTimeoutMs = 0;           // per read or write; 0 = wait without limit
  // TLS to the service's TLS port. TLSContext, when given, is used instead of one made from
  // TLS per Connect: connections sharing it resume each other's sessions.
  TVLTLSClientOptions TLS;
  std::shared_ptr<TVLTLSClientContext> TLSContext;
};

class TVLClient {
 public:
  TVLClient() = default;
  ~TVLClient();
  TVLClient(TVLClient&& AOther) noexcept;
  TVLClient& operator=(TVLClient&& AOther) noexcept;
  TVLClient(const TVLClient&) = delete;
  TVLClient& operator=(const TVLClient&) = delete;

  // Resolves the host (IPv4 or IPv6), connects to the first address that answers, with TLS
  // completes the handshake (ConnectTimeoutMs bounds it), and reads the 13-byte greeting `C`.
  // An `E` greeting raises like any error reply.
  void Connect(const TVLClientOptions& AOptions);
  void Close() noexcept;
  bool Connected() const noexcept { return FSocket >= 0; }
  // The TLS channel of the connection, nullptr on a plain one (protocol, resumption, ...).
  const TVLTLSChannel* TLS() const noexcept { return FTLS.get(); }

  // One request, one reply, whatever its code (no error translation).
  TVLReply Call(char ACommand, std::span<const std::uint8_t> APayload = {});

  void Ping();  // D
  // S: connection ID (empty = the server's default) and database name override (empty = keep).
  void Select(std::string_view AConnID, std::string_view ADatabase = {});
  // K: group (may be empty), user, password; returns the login query's rows.
  TVLQueryResult Login(std::string_view AGroup, std::string_view AUser, std::string_view APassword);
  TVLQueryResult Open(const TVLStatement& AStatement);  // O
  TVLQueryResult Open(std::string_view ASQL, std::vector<TVLParam> AParams = {});
  // X: all statements in one transaction; one affected-row count per statement.
  std::vector<std::int32_t> Exec(const std::vector<TVLStatement>& AStatements);
  std::string Version(std::string_view AType);  // V
  // G / P: file names are relative to the server's folder, sub-folders separated by '\'.
  TBytes GetFile(std::string_view AName);
  void PutFile(std::string_view AName, std::span<const std::uint8_t> AContent);
  TVLQueryResult Clients();  // L

  // The `E`/`e` reply that made the latest call raise; empty when it succeeded or failed
  // for another reason.
  const std::optional<TVLErrorReply>& LastErrorReply() const noexcept { return FLastErrorReply; }
  // True once an `e` reply arrived (the server closes the connection after it).
  bool Locked() const noexcept { return FLocked; }

 private:
  // Sends the request and reads the reply; raises on `E`/`e` and on a code other than AExpect.
  // APacket, when given, receives the reply's payload instead of TVLReply::Payload, so a data
  // packet is read straight into its final text without a copy.
  TVLReply Request(char ACommand, std::span<const std::uint8_t> APayload, char AExpect,
                   std::string* APacket = nullptr);
  TVLReply ReadReply(std::string* APacket = nullptr);
  TVLQueryResult RequestPacket(char ACommand, std::span<const std::uint8_t> APayload);
  void WriteAll(const std::uint8_t* AData, std::size_t ASize);
  // Reads exactly ASize bytes into AOut, first from the receive buffer.
  void ReadExact(std::uint8_t* AOut, std::size_t ASize);
  [[noreturn]] void Fail(const std::string& AMessage, int AErrno = 0);

  int FSocket = -1;
  std::unique_ptr<TVLTLSChannel> FTLS;  // reads and writes go through it when set
  // The context FTLS was made from; kept while FTLS lives, since session tickets arriving with
  // later reads are handed to it.
  std::shared_ptr<TVLTLSClientContext> FTLSContext;
  TBytes FBuffer;  // bytes received but not consumed yet, from FBufferPos
  std::size_t FBufferPos = 0;
  std::optional<TVLErrorReply> FLastErrorReply;
  bool FLocked = false;
};

}  // namespace velmora
