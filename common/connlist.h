// The connection list file "Velmora3.dat": the table of configured database connections, stored
// as one binary packet (magic, version, field descriptors, rows; see docs/file-formats.md) and
// scrambled whole (encode, start 0). Rows keep their file order.
#pragma once

#include <filesystem>
#include <vector>

#include "common/codec.h"
#include "common/dbparam.h"

namespace velmora {

using TVLConnRows = std::vector<TVLDBParam>;

// Packet bytes of ARows, scrambled, exactly as they are stored.
TBytes EncodeConnList(const TVLConnRows& ARows);
// Reverses EncodeConnList. A zero-length, unscrambled, truncated or otherwise damaged input
// raises TVLError whose message says what is wrong.
TVLConnRows DecodeConnList(const TBytes& AFile);

// Reads and decodes the file; a missing or unreadable file raises TVLError with the reason.
TVLConnRows LoadConnList(const std::filesystem::path& AFileName);
// Writes the file through a temporary file renamed over the old one; raises TVLError.
void SaveConnList(const std::filesystem::path& AFileName, const TVLConnRows& ARows);

}  // namespace velmora
