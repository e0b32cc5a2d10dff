// Byte scrambler and hexadecimal text codec shared by every program.
//
// The scrambler is keyless and position dependent: byte i (counted from AStart) is complemented
// and rotated by ((i - AStart) mod 7) + 1 bits, left to encode, right to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using TBytes = std::vector<std::uint8_t>;

// Transforms ABytes[AStart..] in place (0-based start). Does nothing when AStart >= size.
void ScrambleBytes(std::span<std::uint8_t> ABytes, bool AEncode, std::size_t AStart);
inline void ScrambleBytes(TBytes& ABytes, bool AEncode, std::size_t AStart) {
  ScrambleBytes(std::span<std::uint8_t>(ABytes), AEncode, AStart);
}

// Transforms every byte of ABytes as if it stood at body position APosition + i, so the first
// byte is rotated by (APosition mod 7) + 1. Lets a frame be scrambled in separate pieces.
void ScrambleBytesAt(std::span<std::uint8_t> ABytes, bool AEncode, std::size_t APosition);

// The same transform on an 8-bit string with a 1-based start position; AStart < 1 is treated as 1.
void ScrambleStr(std::string& AStr, bool AEncode, std::size_t AStart);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string StrToHex(std::string_view AStr);

// Reverses StrToHex (either case); an odd trailing digit is ignored. A pair that is not two
// hexadecimal digits raises TVLError naming the bad text; no partial result is returned.
std::string HexToStr(std::string_view AHex);

}  // namespace velmora
