// The service's side of the frames on the wire (layout, reply codes and separator in
// common/wire.h): splitting a request body, building and scrambling replies, taking fields.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/wire.h"

namespace velmora {

// The length error, sent and logged for a request length below 1 or above MaxFrameSize.
inline constexpr const char* kLengthError = "자료 길이 오류!";
// Sent (value -1) before the connection is closed when a request finds no room in the service's
// memory budget (setting MaxMemory) within the wait.
inline constexpr const char* kMemoryError =
    "서버 메모리 한도(MaxMemory)를 넘었습니다! 잠시 후 다시 시도하십시오.";

// Unscrambles a request body (from position 0) and splits it: the command letter into ACmd,
// the payload (body bytes 1 on, empty for a one-byte body) returned. ABody must not be empty.
TBytes SplitRequestBody(TBytes ABody, std::uint8_t& ACmd);

// The whole reply frame, already scrambled: ready for one write.
TBytes MakeReplyFrame(std::uint8_t ACode, std::int32_t AValue,
                      std::span<const std::uint8_t> APayload);

// Scrambles a reply payload in place as the bytes after the 13-byte reply header (payload byte i
// is body byte 5 + i), so a large payload can follow its header without being copied.
void ScrambleReplyPayload(std::span<std::uint8_t> APayload);
// The same for the piece of a payload that starts AOffset bytes into it.
void ScrambleReplyPayloadAt(std::span<std::uint8_t> APiece, std::size_t AOffset);
// The 13-byte header of a reply with APayloadSize payload bytes, scrambled.
std::array<std::uint8_t, kReplyHeaderSize> MakeReplyHeader(std::uint8_t ACode, std::int32_t AValue,
                                                           std::size_t APayloadSize);

// Removes the first field (up to and including its separator) from the front of APayload and
// returns it as UTF-8 text; invalid UTF-8 becomes U+FFFD. An empty payload gives the empty text
// and stays empty, so a handler may take more fields than were sent.
std::string GetField(TBytes& APayload);

// One parameter entry of a statement record; Value views the payload it was read from.
struct TVLParamEntry {
  std::uint8_t Type = 0;  // data type code
  std::int32_t Size = 0;  // value size S
  std::span<const std::uint8_t> Value;
};

// One statement record of O or X: text length L, the text (UTF-8; invalid sequences become
// U+FFFD), and the parameter entries (a count of 0 or less: none).
struct TVLStatementRecord {
  std::int32_t Length = 0;
  std::string SQL;
  std::vector<TVLParamEntry> Params;
};

// Reads the statement records of an O or X payload. Every length is checked against what is
// left of the payload before anything is read, so a bad record never reads outside it: a
// negative length or one that runs past the end raises TVLError ("Invalid statement record:
// ...", -1). The payload must outlive the reader and the records' views.
class TVLRecordReader {
 public:
  explicit TVLRecordReader(const TBytes& APayload) : FData(APayload) {}

  bool AtEnd() const { return FPos >= FData.size(); }
  // The record at the current position; the position moves past it.
  TVLStatementRecord Statement();

  std::int32_t Int32(const char* AWhat);
  std::uint8_t Byte(const char* AWhat);
  // ACount bytes from the current position; ACount is a length read from the record.
  std::span<const std::uint8_t> Bytes(std::int32_t ACount, const char* AWhat);

 private:
  [[noreturn]] static void Bad(const std::string& AWhy);

  const TBytes& FData;
  std::size_t FPos = 0;
};

// Reads and writes the little-endian integers of the frames.
std::int64_t ReadInt64LE(const std::uint8_t* ABytes) noexcept;
void AppendInt32LE(TBytes& AOut, std::int32_t AValue);
void AppendInt64LE(TBytes& AOut, std::int64_t AValue);

}  // namespace velmora
