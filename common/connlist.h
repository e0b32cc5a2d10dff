// The connection list file "Velmora3.dat": the table of configured database connections, stored
// as one binary packet (magic, version, field descriptors, rows; see docs/file-formats.md) and
// scrambled whole (encode, start 0). Rows keep their file order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/dbparam.h"

namespace velmora {

using TVLConnRows = std::vector<TVLDBParam>;

// The fields of a row in stored order (format version 2; version 1 files hold the first ten).
// Widths count bytes of the text in the 8-bit code page; they are enforced by the editors (the file
// itself holds UTF-8 text of any length).
enum class TVLConnFieldType : std::uint8_t { Text = 1, Int32 = 2, Boolean = 3 };
struct TVLConnField {
  std::string_view Name;
  TVLConnFieldType Type;
  std::uint16_t Width;  // 0 for the non-text fields
  bool Required;
};
inline constexpr std::array<TVLConnField, 11> kConnFields{{
    {"ConnID", TVLConnFieldType::Text, 32, true},
    {"ProviderName", TVLConnFieldType::Text, 32, true},
    {"Server", TVLConnFieldType::Text, 32, false},
    {"Port", TVLConnFieldType::Int32, 0, false},
    {"Database", TVLConnFieldType::Text, 254, false},
    {"UserName", TVLConnFieldType::Text, 50, false},
    {"Password", TVLConnFieldType::Text, 50, false},
    {"UseUnicode", TVLConnFieldType::Boolean, 0, false},
    {"LoginSQL", TVLConnFieldType::Text, 254, false},
    {"VerSQL", TVLConnFieldType::Text, 254, false},
    {"PoolSize", TVLConnFieldType::Int32, 0, false},
}};
// Fields of a version 1 file (written before PoolSize existed); its rows load with PoolSize 0.
inline constexpr std::size_t kConnFieldsV1 = 10;

// Packet bytes of ARows, scrambled, exactly as they are stored. Text that is not valid UTF-8
// raises TVLError naming the row and field (such a file could not be read back).
TBytes EncodeConnList(const TVLConnRows& ARows);
// Reverses EncodeConnList. A zero-length, unscrambled, truncated or otherwise damaged input
// raises TVLError whose message says what is wrong.
TVLConnRows DecodeConnList(const TBytes& AFile);

// Reads and decodes the file; a missing or unreadable file raises TVLError with the reason.
TVLConnRows LoadConnList(const std::filesystem::path& AFileName);
// Writes the file through a temporary file renamed over the old one; raises TVLError. The file
// holds database passwords: a new file gets mode 0600 and an existing one loses its group and
// other bits.
void SaveConnList(const std::filesystem::path& AFileName, const TVLConnRows& ARows);

}  // namespace velmora
