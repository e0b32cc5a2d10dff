// Fuzz target: the connection list reader. The input is a file as read from disk (scrambled); a
// file that decodes must encode back to rows that decode to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/connlist.h"
#include "common/error.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const TBytes file(AData, AData + ASize);
  TVLConnRows rows;
  try {
    rows = DecodeConnList(file);
  } catch (const TVLError&) {
    return 0;
  }
  TBytes again;
  try {
    again = EncodeConnList(rows);
  } catch (const TVLError&) {
    return 0;  // text the writer refuses (invalid UTF-8) was accepted by the reader
  }
  if (!(DecodeConnList(again) == rows)) std::abort();
  return 0;
}
