// Fuzz target: parameter decoding. Input byte 0 picks the flavour and the way the size relates to
// the buffer, byte 1 is the data type code, the rest is the value; every decode either gives a
// value or raises TVLError, and never reads outside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "database/paramvalue.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  const auto flavor = (AData[0] & 1) ? TVLParamFlavor::ADO : TVLParamFlavor::UniDAC;
  const std::uint8_t code = AData[1];
  // The value bytes and the zero after them that SetParams always passes; nothing more, so a
  // read past the buffer is caught by the sanitizer.
  std::vector<std::uint8_t> value(AData + 2, AData + ASize);
  auto size = static_cast<std::int32_t>(value.size());
  value.push_back(0);
  switch ((AData[0] >> 1) & 3) {
    case 1:
      size = size > 0 ? size - 1 : 0;  // a value that ends with a zero byte of its own
      break;
    case 2:
      size = -size - 1;  // negative sizes
      break;
    case 3:
      size += 2;  // a size beyond the buffer
      break;
  }
  try {
    const TVLParamValue v = DecodeParamValue(flavor, "p", 0, code, value, size);
    (void)v;
  } catch (const TVLError&) {
  }
  return 0;
}
