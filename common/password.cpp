/*
 * Converts the manager password to and from its stored form. Decoding undoes the three encoding
 * steps in reverse order, so each pair must stay matched.
 */
#include "common/password.h"

#include "common/codec.h"
#include "common/codepage.h"

namespace velmora {

std::string EncodeManagerPassword(std::string_view APassword) {
  std::string bytes = Utf8ToAnsi(APassword);
  ScrambleStr(bytes, true, 1);
  return StrToHex(bytes);
}

std::string DecodeManagerPassword(std::string_view AStored) {
  std::string bytes = HexToStr(AStored);
  ScrambleStr(bytes, false, 1);
  return AnsiToUtf8(bytes);
}

}  // namespace velmora
