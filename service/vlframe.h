// Frames on the wire. A request is an 8-byte signed little-endian length L and L body bytes,
// scrambled from the first body byte: body byte 0 is the command letter, the rest the payload.
// A reply is the length (payload size + 5, never scrambled), then the code byte, a 32-bit
// little-endian value and the payload, scrambled from byte 8 on. Text is UTF-8; text fields in
// a payload end with the separator 0x03 (the last one may end with the payload).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/codec.h"

namespace velmora {

// Reply codes; a success reply carries its command's own letter.
inline constexpr std::uint8_t rcConnected = 'C';    // greeting, value 0, no payload
inline constexpr std::uint8_t rcAcknowledge = 'D';  // answer to D, value 0, no payload
inline constexpr std::uint8_t rcError = 'E';        // payload = message, value = error number
inline constexpr std::uint8_t rcLocked = 'e';       // locked out by a newer login; closed after

inline constexpr std::uint8_t kFieldSeparator = 0x03;
inline constexpr std::size_t kFrameHeaderSize = 8;   // the length field
inline constexpr std::size_t kReplyHeaderSize = 13;  // length, code, value

// The length error, sent and logged for a request length below 1 or above MaxFrameSize.
inline constexpr const char* kLengthError = "자료 길이 오류!";

// Unscrambles a request body (from position 0) and splits it: the command letter into ACmd,
// the payload (body bytes 1 on, empty for a one-byte body) returned. ABody must not be empty.
TBytes SplitRequestBody(TBytes ABody, std::uint8_t& ACmd);

// The whole reply frame, already scrambled: ready for one write.
TBytes MakeReplyFrame(std::uint8_t ACode, std::int32_t AValue,
                      std::span<const std::uint8_t> APayload);

// Removes the first field (up to and including its separator) from the front of APayload and
// returns it as UTF-8 text; invalid UTF-8 becomes U+FFFD. An empty payload gives the empty text
// and stays empty, so a handler may take more fields than were sent.
std::string GetField(TBytes& APayload);

// Reads and writes the little-endian integers of the frames.
std::int64_t ReadInt64LE(const std::uint8_t* ABytes) noexcept;
void AppendInt32LE(TBytes& AOut, std::int32_t AValue);
void AppendInt64LE(TBytes& AOut, std::int64_t AValue);

}  // namespace velmora
