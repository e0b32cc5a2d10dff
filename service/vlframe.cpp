/*
 * Builds and parses the bytes of the wire frames. It reads and writes little-endian integers,
 * unscrambles a request into its command byte and payload, and builds a reply either as one
 * scrambled frame or as a header whose payload is scrambled on its own. It also cuts
 * separator-delimited text fields off the front of a payload. TVLRecordReader walks a statement
 * payload with a cursor and checks each length against the bytes left before reading.
 */
#include "service/vlframe.h"

#include <algorithm>

#include "common/codepage.h"
#include "common/error.h"

namespace velmora {

std::int64_t ReadInt64LE(const std::uint8_t* ABytes) noexcept {
  std::uint64_t v = 0;
  // Starts from the last byte and shifts left, so byte 0 ends up least significant.
  for (int i = 7; i >= 0; --i) v = (v << 8) | ABytes[i];
  return static_cast<std::int64_t>(v);
}

void AppendInt32LE(TBytes& AOut, std::int32_t AValue) {
  const auto v = static_cast<std::uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void AppendInt64LE(TBytes& AOut, std::int64_t AValue) {
  const auto v = static_cast<std::uint64_t>(AValue);
  for (int i = 0; i < 8; ++i) AOut.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TBytes SplitRequestBody(TBytes ABody, std::uint8_t& ACmd) {
  ScrambleBytes(ABody, false, 0);
  // front() needs a non-empty body; callers must reject a zero length first.
  ACmd = ABody.front();
  ABody.erase(ABody.begin());
  return ABody;
}

TBytes MakeReplyFrame(std::uint8_t ACode, std::int32_t AValue,
                      std::span<const std::uint8_t> APayload) {
  TBytes frame;
  frame.reserve(kReplyHeaderSize + APayload.size());
  // The length counts the code byte and the 4-byte value as well as the payload, so a 20-byte
  // payload gives 25.
  AppendInt64LE(frame, static_cast<std::int64_t>(APayload.size() + kReplyPrefixSize));
  frame.push_back(ACode);
  AppendInt32LE(frame, AValue);
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  ScrambleBytes(frame, true, kFrameHeaderSize);
  return frame;
}

void ScrambleReplyPayload(std::span<std::uint8_t> APayload) {
  ScrambleReplyPayloadAt(APayload, 0);
}

void ScrambleReplyPayloadAt(std::span<std::uint8_t> APiece, std::size_t AOffset) {
  // The payload starts after the code byte and the 4-byte value.
  ScrambleBytesAt(APiece, true, kReplyPrefixSize + AOffset);
}

std::array<std::uint8_t, kReplyHeaderSize> MakeReplyHeader(std::uint8_t ACode, std::int32_t AValue,
                                                           std::size_t APayloadSize) {
  TBytes head;
  head.reserve(kReplyHeaderSize);
  // Built and scrambled exactly like the first bytes of MakeReplyFrame, so this header followed by
  // a payload scrambled with ScrambleReplyPayload gives the same bytes as one MakeReplyFrame call.
  AppendInt64LE(head, static_cast<std::int64_t>(APayloadSize + kReplyPrefixSize));
  head.push_back(ACode);
  AppendInt32LE(head, AValue);
  ScrambleBytes(head, true, kFrameHeaderSize);
  std::array<std::uint8_t, kReplyHeaderSize> out{};
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

std::string GetField(TBytes& APayload) {
  if (APayload.empty()) return {};
  // Without a separator, the whole payload is the field and the payload is cleared. Example: "ab",
  // separator, "cd" gives "ab" and leaves "cd".
  const auto sep = std::find(APayload.begin(), APayload.end(), kFieldSeparator);
  std::string field =
      SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(APayload.data()),
                                    static_cast<std::size_t>(sep - APayload.begin())));
  if (sep == APayload.end())
    APayload.clear();
  else
    APayload.erase(APayload.begin(), sep + 1);
  return field;
}

void TVLRecordReader::Bad(const std::string& AWhy) {
  throw TVLError("Invalid statement record: " + AWhy, -1);
}

std::int32_t TVLRecordReader::Int32(const char* AWhat) {
  // Every advance of FPos is checked, so FPos never passes the size and this subtraction cannot
  // wrap.
  if (FData.size() - FPos < 4)
    Bad(std::string("the ") + AWhat + " needs 4 bytes, " + std::to_string(FData.size() - FPos) +
        " left");
  std::uint32_t v = 0;
  // Reads little-endian, like ReadInt64LE.
  for (int i = 3; i >= 0; --i) v = (v << 8) | FData[FPos + static_cast<std::size_t>(i)];
  FPos += 4;
  return static_cast<std::int32_t>(v);
}

std::uint8_t TVLRecordReader::Byte(const char* AWhat) {
  if (FPos >= FData.size()) Bad(std::string("the ") + AWhat + " is missing");
  return FData[FPos++];
}

std::span<const std::uint8_t> TVLRecordReader::Bytes(std::int32_t ACount, const char* AWhat) {
  if (ACount < 0) Bad(std::string("negative ") + AWhat + " " + std::to_string(ACount));
  // Compares against the bytes left rather than adding to FPos, so a huge count cannot overflow
  // the check.
  if (static_cast<std::size_t>(ACount) > FData.size() - FPos)
    Bad(std::string("the ") + AWhat + " " + std::to_string(ACount) +
        " runs past the end of the request (" + std::to_string(FData.size() - FPos) +
        " byte(s) left)");
  std::span<const std::uint8_t> s(FData.data() + FPos, static_cast<std::size_t>(ACount));
  FPos += static_cast<std::size_t>(ACount);
  return s;
}

TVLStatementRecord TVLRecordReader::Statement() {
  TVLStatementRecord r;
  r.Length = Int32("text length");
  // A negative length raises inside Bytes before anything is read.
  const auto text = Bytes(r.Length, "text length");
  r.SQL = SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  const std::int32_t count = Int32("parameter count");
  // A count of 0 or less skips the loop, so the record has no parameters.
  for (std::int32_t i = 0; i < count; ++i) {
    TVLParamEntry p;
    p.Type = Byte("parameter type");
    p.Size = Int32("value size");
    p.Value = Bytes(p.Size, "value size");
    // The stored span still views FData, so the payload must outlive the record.
    r.Params.push_back(p);
  }
  return r;
}

}  // namespace velmora
