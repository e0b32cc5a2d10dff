// The vocabulary of the wire protocol, shared by the service and the client library.
//
// A request is an 8-byte signed little-endian length L and L body bytes: the command letter,
// then the payload. A reply is the length (payload size + 5), then the code byte, a 32-bit
// little-endian value and the payload. Both are scrambled from the first body byte on (see
// common/codec.h). Text is UTF-8; text fields in a payload end with kFieldSeparator (the last
// one may end with the payload).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// The port the service listens on and the client connects to when none is configured.
inline constexpr int kDefaultPort = 15432;

// Reply codes; a success reply carries its command's own letter.
inline constexpr std::uint8_t rcConnected = 'C';    // greeting, value 0, no payload
inline constexpr std::uint8_t rcAcknowledge = 'D';  // answer to D, value 0, no payload
inline constexpr std::uint8_t rcError = 'E';        // payload = message, value = error number
inline constexpr std::uint8_t rcLocked = 'e';       // locked out by a newer login; closed after

inline constexpr std::uint8_t kFieldSeparator = 0x03;
inline constexpr std::size_t kFrameHeaderSize = 8;  // the length field
inline constexpr std::size_t kReplyPrefixSize = 5;  // code byte and 32-bit value
inline constexpr std::size_t kReplyHeaderSize = kFrameHeaderSize + kReplyPrefixSize;

}  // namespace velmora
