// Fuzz target: the data packet writer against the client's packet reader. The input describes
// columns (name, kind) and rows of values; the packet the service would send must parse in the
// client with the same columns, and every value must come back as it was written: text as its
// UTF-8, integers in decimal, blobs as their bytes, NULL as no value.
//
// The two sides live in separate files: the writer's and the reader's column types share a name
// (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/error.h"
#include "common/fieldtype.h"
#include "database/datapacket.h"

#include "packet_readback.h"

using namespace velmora;

namespace {

// Consumes the input front to back; zeros once it is used up.
class TInput {
 public:
  TInput(const std::uint8_t* AData, std::size_t ASize) : FData(AData), FSize(ASize) {}
  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::string Bytes(std::size_t AMax) {
    const std::size_t want = Byte() % (AMax + 1);
    const std::size_t n = std::min(want, FSize - FPos);
    std::string s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// True when the XML packet can carry ATextUtf8 unchanged in an attribute: no control characters
// (tab, line feed and carriage return are read back as spaces) and no U+FFFE or U+FFFF.
bool Carried(const std::string& AText) {
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c < 0x20) return false;
    if (c == 0xEF && i + 2 < AText.size() && static_cast<unsigned char>(AText[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(AText[i + 2]) & 0xFE) == 0xBE)
      return false;
  }
  return true;
}

struct TKind {
  std::uint8_t Type;
  TVLCellKind Cell;
};
const TKind kKinds[] = {{ftString, TVLCellKind::Text},     {ftWideString, TVLCellKind::Text},
                        {ftMemo, TVLCellKind::Text},       {ftWideMemo, TVLCellKind::Text},
                        {ftInteger, TVLCellKind::Integer}, {ftLargeint, TVLCellKind::Integer},
                        {ftBlob, TVLCellKind::Blob},       {ftGraphic, TVLCellKind::Blob}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  TInput in(AData, ASize);
  const auto flavor = static_cast<TVLPacketFlavor>(in.Byte() % 3);
  const std::size_t columns = 1 + in.Byte() % 6;
  std::vector<TVLColumn> cols;
  std::vector<TVLCellKind> kinds;
  bool carried = true;
  for (std::size_t i = 0; i < columns; ++i) {
    const TKind& k = kKinds[in.Byte() % std::size(kKinds)];
    TVLColumn c;
    c.Name = SanitizeUtf8(in.Bytes(12));
    // Names that differ only by what the reader cannot tell apart are outside the comparison.
    for (const auto& other : cols) carried = carried && other.Name != c.Name;
    carried = carried && Carried(c.Name);
    // Only names the writer keeps as they are take part, in ASCII, without "_x" (see
    // docs/reliability.md, fuzzing): the writer takes as XML names some that the reader's parser
    // (expat, XML 1.0 fourth edition) refuses, and keeps a name holding "_xHHHH_" as it is, which
    // the reader then decodes into another name.
    carried = carried && TVLPacketWriter::XmlAttributeName(c.Name) == c.Name &&
              c.Name.find("_x") == std::string::npos;
    for (unsigned char ch : c.Name) carried = carried && ch < 0x80;
    c.DataType = k.Type;
    c.Size = c.DataType == ftString || c.DataType == ftWideString ? 40 : 0;
    cols.push_back(c);
    kinds.push_back(k.Cell);
  }
  std::vector<std::vector<std::optional<std::string>>> expected;
  std::vector<std::vector<std::string>> storage;
  TVLPacketWriter w(flavor);
  w.Begin(cols);
  const std::size_t rows = in.Byte() % 5;
  for (std::size_t r = 0; r < rows; ++r) {
    storage.emplace_back(columns);
    std::vector<TVLCell> cells(columns);
    std::vector<std::optional<std::string>> want(columns);
    for (std::size_t i = 0; i < columns; ++i) {
      TVLCell& cell = cells[i];
      if (in.Byte() % 4 == 0) continue;  // NULL
      cell.Kind = kinds[i];
      switch (kinds[i]) {
        case TVLCellKind::Integer: {
          std::int64_t v = 0;
          for (int b = 0; b < 8; ++b) v = (v << 8) | in.Byte();
          cell.Int = v;
          want[i] = std::to_string(v);
          break;
        }
        case TVLCellKind::Blob:
          storage[r][i] = in.Bytes(40);
          cell.Bytes = storage[r][i];
          want[i] = storage[r][i];
          break;
        default:
          storage[r][i] = SanitizeUtf8(in.Bytes(40));
          carried = carried && Carried(storage[r][i]);
          cell.Bytes = storage[r][i];
          want[i] = storage[r][i];
          break;
      }
    }
    w.Row(cells.data());
    expected.push_back(std::move(want));
  }
  w.End();
  TBytes packet;
  w.Finish(packet);
  if (!carried) return 0;

  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> got;
  const std::string_view xml(reinterpret_cast<const char*>(packet.data()), packet.size());
  const std::string error = ReadBackPacket(xml, names, got);
  const auto fail = [&](const char* AWhat) {
    std::fprintf(stderr, "%s\nreader: %s\npacket: ", AWhat, error.c_str());
    std::fwrite(xml.data(), 1, xml.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
  };
  if (!error.empty()) fail("the client cannot read the packet");
  if (names.size() != cols.size()) fail("the column count differs");
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (names[i] != cols[i].Name) fail("a column name differs");
  if (got != expected) fail("a value differs");
  return 0;
}
