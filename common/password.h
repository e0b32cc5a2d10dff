// The stored form of the manager password (settings key Setup/Manager): the password converted to
// the 8-bit code page, scrambled (ScrambleStr, encode, start 1) and written as upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// UTF-8 password -> stored text (two hex digits per byte of its 8-bit form; empty for empty).
std::string EncodeManagerPassword(std::string_view APassword);
// Stored text -> UTF-8 password. A pair that is not hexadecimal raises TVLError; an odd last
// digit is ignored.
std::string DecodeManagerPassword(std::string_view AStored);

}  // namespace velmora
