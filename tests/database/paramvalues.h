// Helpers shared by the database tests: value buffers in the wire layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/codec.h"

namespace velmora::test {

// The value bytes of a fixed-width number, followed by the zero byte the handler appends.
template <typename T>
TBytes Value(T v) {
  TBytes b(sizeof(T) + 1, 0);
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

inline TBytes Raw(std::string_view bytes) {
  TBytes b(bytes.begin(), bytes.end());
  b.push_back(0);
  return b;
}

// UTF-16LE of an ASCII/BMP text given as code units.
inline TBytes Utf16(std::u16string_view s, bool AZero = true) {
  TBytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (AZero) {
    b.push_back(0);
    b.push_back(0);
  }
  b.push_back(0);
  return b;
}

inline std::int32_t SizeOf(const TBytes& AValue) {
  return static_cast<std::int32_t>(AValue.size()) - 1;
}

inline TBytes TimeStampRecord(int y, int mo, int d, int h, int mi, int s, std::uint32_t ms) {
  TBytes b(17, 0);
  const std::uint16_t f[6] = {static_cast<std::uint16_t>(y),  static_cast<std::uint16_t>(mo),
                              static_cast<std::uint16_t>(d),  static_cast<std::uint16_t>(h),
                              static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s)};
  std::memcpy(b.data(), f, 12);
  std::memcpy(b.data() + 12, &ms, 4);
  return b;
}

// A 34-byte BCD record from decimal text such as "-12.345".
inline TBytes BcdRecord(std::string_view text) {
  TBytes b(35, 0);
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  std::string digits;
  int places = 0;
  bool frac = false;
  for (char c : text) {
    if (c == '.') {
      frac = true;
      continue;
    }
    digits += c;
    if (frac) ++places;
  }
  b[0] = static_cast<std::uint8_t>(digits.size());
  b[1] = static_cast<std::uint8_t>((neg ? 0x80 : 0) | places);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int d = digits[i] - '0';
    b[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return b;
}

inline std::string Str(const TBytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace velmora::test
