// Fuzz target: what a client sends. The input is frames back to back, each an 8-byte
// little-endian length and that many plain body bytes (command letter, payload); the target
// scrambles each body as a client would and hands it to the service's reading code: the frame
// split, the statement records of O and X with their parameter values decoded as each backend
// flavour decodes them, and the text fields of the other commands.
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "database/paramvalue.h"
#include "service/vlframe.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  constexpr std::int64_t kMaxBody = 1 << 20;
  std::size_t pos = 0;
  while (ASize - pos >= kFrameHeaderSize) {
    const std::int64_t length = ReadInt64LE(AData + pos);
    pos += kFrameHeaderSize;
    // The service refuses these lengths before it reads a body.
    if (length < 1 || length > kMaxBody) break;
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), ASize - pos);
    if (take == 0) break;
    TBytes body(AData + pos, AData + pos + take);
    pos += take;
    ScrambleBytes(body, true, 0);
    std::uint8_t cmd = 0;
    TBytes payload = SplitRequestBody(std::move(body), cmd);
    if (cmd == 'O' || cmd == 'X') {
      TVLRecordReader reader(payload);
      try {
        do {
          const TVLStatementRecord r = reader.Statement();
          std::int32_t index = 0;
          for (const TVLParamEntry& p : r.Params) {
            // The handler's value buffer: the bytes and one zero after them.
            TBytes value(p.Value.begin(), p.Value.end());
            value.push_back(0);
            for (auto flavor : {TVLParamFlavor::UniDAC, TVLParamFlavor::ADO}) {
              try {
                DecodeParamValue(flavor, "p", index, p.Type, value, p.Size);
              } catch (const TVLError&) {
              }
            }
            ++index;
          }
        } while (cmd == 'X' && !reader.AtEnd());
      } catch (const TVLError&) {
        // A bad record is answered with E.
      }
    } else {
      for (int i = 0; i < 4; ++i) GetField(payload);
    }
  }
  return 0;
}
