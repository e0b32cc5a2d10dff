/*
 * Turns a list of connection rows into the scrambled, checksummed packet described below, and
 * turns such a packet back into rows. TWriter collects little-endian integers and raw bytes in
 * memory. TReader reads them back with bounds checks, raising TVLError when the data ends early.
 * TextOf and IntOf map a field's position in kConnFields to the matching TVLDBParam member, so
 * both directions walk the same field table in the same order. LoadConnList and SaveConnList add
 * file reading and atomic replacement around the decoder and the encoder.
 */
#include "common/connlist.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"

namespace velmora {
namespace {

// Packet layout (all integers little-endian), before scrambling:
//   "VMCL"  u16 version  u16 field count
//   per field: u8 name length, name, u8 type, u16 width, u8 flags (bit 0 = required)
//   u32 row count
//   per row and field: u8 marker (0 = null, 1 = value), then for a value:
//     text: u32 byte length + UTF-8 bytes; Int32: 4 bytes; Boolean: u8 0 or 1
//   u32 CRC-32 of every byte before it
constexpr std::string_view kMagic = "VMCL";
// Version 2 added the field PoolSize; version 1 files (ten fields) are still read.
constexpr std::uint16_t kVersion = 2;
// The decoder accepts every version from this value up to kVersion; anything else is rejected
// before the field descriptors are read.
constexpr std::uint16_t kOldestVersion = 1;
// The encoder never writes this marker; the decoder skips a null value and leaves the member at
// its default.
constexpr std::uint8_t kNull = 0;
constexpr std::uint8_t kValue = 1;

// crc32_z(0, nullptr, 0) yields zlib's initial CRC value, so the result is the plain CRC-32 of the
// buffer.
std::uint32_t Crc32(const std::uint8_t* AData, std::size_t ASize) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), AData, ASize));
}

// Used only in the descriptor-mismatch message; a code outside the enum is shown as its number.
std::string TypeName(std::uint8_t AType) {
  switch (AType) {
    case static_cast<std::uint8_t>(TVLConnFieldType::Text):
      return "text";
    case static_cast<std::uint8_t>(TVLConnFieldType::Int32):
      return "32-bit integer";
    case static_cast<std::uint8_t>(TVLConnFieldType::Boolean):
      return "Boolean";
  }
  return "unknown type " + std::to_string(AType);
}

class TWriter {
 public:
  void U8(std::uint8_t v) { FOut.push_back(v); }
  // Low byte first: 0x0102 is written as 02 01.
  void U16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) FOut.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) FOut.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void Raw(std::string_view s) { FOut.insert(FOut.end(), s.begin(), s.end()); }
  TBytes& Bytes() { return FOut; }

 private:
  TBytes FOut;
};

// Bounds-checked reading; every failure names the offset and what was being read.
class TReader {
 public:
  explicit TReader(const TBytes& AData) : FData(AData) {}
  std::size_t Pos() const { return FPos; }
  std::size_t Left() const { return FData.size() - FPos; }

  // The message gives the total size, what was being read and the offset, e.g. "10 bytes end
  // inside the row count at byte 8".
  void Need(std::size_t n, const std::string& AWhat) const {
    if (Left() < n)
      throw TVLError("The connection list is truncated: " + std::to_string(FData.size()) +
                     " bytes end inside " + AWhat + " at byte " + std::to_string(FPos));
  }
  std::uint8_t U8(const std::string& AWhat) {
    Need(1, AWhat);
    return FData[FPos++];
  }
  std::uint16_t U16(const std::string& AWhat) {
    Need(2, AWhat);
    const auto v = static_cast<std::uint16_t>(FData[FPos] | (FData[FPos + 1] << 8));
    FPos += 2;
    return v;
  }
  std::uint32_t U32(const std::string& AWhat) {
    Need(4, AWhat);
    std::uint32_t v = 0;
    // The loop runs from the highest byte down, so the first byte ends up lowest: 01 00 00 00
    // reads as 1.
    for (int i = 3; i >= 0; --i) v = (v << 8) | FData[FPos + static_cast<std::size_t>(i)];
    FPos += 4;
    return v;
  }
  std::string Raw(std::size_t n, const std::string& AWhat) {
    Need(n, AWhat);
    std::string s(reinterpret_cast<const char*>(FData.data() + FPos), n);
    FPos += n;
    return s;
  }

 private:
  const TBytes& FData;
  std::size_t FPos = 0;
};

[[noreturn]] void Damaged(const std::string& AReason) {
  throw TVLError("The connection list is damaged: " + AReason);
}

// Rows are shown counting from 1, so ARow 0 with ConnID gives "row 1 field ConnID".
std::string RowField(std::size_t ARow, std::string_view AField) {
  return "row " + std::to_string(ARow + 1) + " field " + std::string(AField);
}

// Valid because SanitizeUtf8 returns valid input unchanged, so any replacement makes the strings
// differ.
bool IsUtf8(std::string_view s) {
  return SanitizeUtf8(s) == s;
}

// Indices follow kConnFields positions; 3, 7 and 10 are not text and give nullptr, so callers
// dereference the result only for Text fields.
const std::string* TextOf(const TVLDBParam& ARow, std::size_t AField) {
  switch (AField) {
    case 0:
      return &ARow.ConnectionID;
    case 1:
      return &ARow.ProviderName;
    case 2:
      return &ARow.Server;
    case 4:
      return &ARow.Database;
    case 5:
      return &ARow.UserName;
    case 6:
      return &ARow.Password;
    case 8:
      return &ARow.LoginSQL;
    case 9:
      return &ARow.VerSQL;
  }
  return nullptr;
}
std::string* TextOf(TVLDBParam& ARow, std::size_t AField) {
  return const_cast<std::string*>(TextOf(static_cast<const TVLDBParam&>(ARow), AField));
}

// Any index other than 3 gives PoolSize; correct only because 3 and 10 are the only Int32 fields.
const std::int32_t* IntOf(const TVLDBParam& ARow, std::size_t AField) {
  return AField == 3 ? &ARow.Port : &ARow.PoolSize;
}
std::int32_t* IntOf(TVLDBParam& ARow, std::size_t AField) {
  return const_cast<std::int32_t*>(IntOf(static_cast<const TVLDBParam&>(ARow), AField));
}

}  // namespace

// Always writes the current version with all fields, and marks every value present; null markers
// never appear in output.
TBytes EncodeConnList(const TVLConnRows& ARows) {
  TWriter w;
  w.Raw(kMagic);
  w.U16(kVersion);
  w.U16(static_cast<std::uint16_t>(kConnFields.size()));
  for (const auto& f : kConnFields) {
    w.U8(static_cast<std::uint8_t>(f.Name.size()));
    w.Raw(f.Name);
    w.U8(static_cast<std::uint8_t>(f.Type));
    w.U16(f.Width);
    w.U8(f.Required ? 1 : 0);
  }
  // The count is truncated to 32 bits, the width the decoder reads.
  w.U32(static_cast<std::uint32_t>(ARows.size()));
  for (std::size_t r = 0; r < ARows.size(); ++r) {
    const TVLDBParam& row = ARows[r];
    for (std::size_t f = 0; f < kConnFields.size(); ++f) {
      w.U8(kValue);
      switch (kConnFields[f].Type) {
        case TVLConnFieldType::Text: {
          const std::string& s = *TextOf(row, f);
          if (!IsUtf8(s))
            throw TVLError("Cannot store the connection list: " + RowField(r, kConnFields[f].Name) +
                           " is not valid UTF-8 text");
          w.U32(static_cast<std::uint32_t>(s.size()));
          w.Raw(s);
          break;
        }
        case TVLConnFieldType::Int32:
          // Negative numbers are stored as their two's-complement bits; the decoder's cast
          // restores them.
          w.U32(static_cast<std::uint32_t>(*IntOf(row, f)));
          break;
        case TVLConnFieldType::Boolean:
          // UseUnicode is the only Boolean field, so the field index is not consulted.
          w.U8(row.UseUnicode ? 1 : 0);
          break;
      }
    }
  }
  TBytes& out = w.Bytes();
  // The checksum covers every unscrambled byte before it; scrambling comes afterwards, so the
  // decoder must unscramble before checking it.
  const std::uint32_t crc = Crc32(out.data(), out.size());
  w.U32(crc);
  // The whole packet, checksum included, is scrambled in place (encode, start 0).
  ScrambleBytes(out, true, 0);
  return std::move(out);
}

TVLConnRows DecodeConnList(const TBytes& AFile) {
  // Rejected first, so an empty file gets its own message rather than an unknown-signature one.
  if (AFile.empty()) throw TVLError("The connection list is empty (0 bytes)");
  // Raw bytes that already begin with the signature mean the file was never scrambled, so it is
  // refused before any unscrambling.
  if (AFile.size() >= kMagic.size() &&
      std::string_view(reinterpret_cast<const char*>(AFile.data()), kMagic.size()) == kMagic)
    throw TVLError("The connection list is not scrambled; it was not written by this system");

  // Copied because ScrambleBytes works in place and AFile is const.
  TBytes data = AFile;
  ScrambleBytes(data, false, 0);
  TReader r(data);

  if (data.size() < kMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(data.data()), kMagic.size()) != kMagic)
    throw TVLError("The file is not a connection list (unknown signature)");
  r.Raw(kMagic.size(), "the signature");
  const std::uint16_t version = r.U16("the format version");
  if (version < kOldestVersion || version > kVersion)
    throw TVLError("The connection list has format version " + std::to_string(version) +
                   "; this program reads versions " + std::to_string(kOldestVersion) + " to " +
                   std::to_string(kVersion));
  // Version 1 holds the fields before PoolSize; the missing ones keep their defaults.
  const std::size_t fields = version == 1 ? kConnFieldsV1 : kConnFields.size();

  const std::uint16_t fieldCount = r.U16("the field count");
  if (fieldCount != fields)
    Damaged("it declares " + std::to_string(fieldCount) + " fields instead of " +
            std::to_string(fields));
  // Each descriptor must match kConnFields exactly: the flags byte is compared as a whole, so a
  // set bit other than bit 0 also counts as damage.
  for (std::size_t i = 0; i < fields; ++i) {
    const auto& want = kConnFields[i];
    const std::string what = "the descriptor of field " + std::to_string(i + 1);
    const std::uint8_t nameLen = r.U8(what);
    const std::string name = r.Raw(nameLen, what);
    const std::uint8_t type = r.U8(what);
    const std::uint16_t width = r.U16(what);
    const std::uint8_t flags = r.U8(what);
    if (name != want.Name || type != static_cast<std::uint8_t>(want.Type) || width != want.Width ||
        flags != (want.Required ? 1 : 0))
      Damaged("field " + std::to_string(i + 1) + " is '" + name + "' (" + TypeName(type) +
              ", width " + std::to_string(width) + (flags & 1 ? ", required" : "") +
              "), expected '" + std::string(want.Name) + "' (" +
              TypeName(static_cast<std::uint8_t>(want.Type)) + ", width " +
              std::to_string(want.Width) + (want.Required ? ", required" : "") + ")");
  }

  const std::uint32_t rowCount = r.U32("the row count");
  // With 110 bytes left and 11 fields, at most 10 rows are reserved, however large the stored
  // count is.
  TVLConnRows rows;
  // Every row takes at least one byte per field, which bounds a damaged count.
  rows.reserve(std::min<std::size_t>(rowCount, r.Left() / fields));
  for (std::uint32_t i = 0; i < rowCount; ++i) {
    // Null values and fields the version lacks stay as the defaults: empty text, Port 0,
    // UseUnicode false, PoolSize 0.
    TVLDBParam row;
    for (std::size_t f = 0; f < fields; ++f) {
      const std::string what = RowField(i, kConnFields[f].Name);
      const std::uint8_t marker = r.U8(what);
      if (marker == kNull) continue;
      if (marker != kValue) Damaged(what + " has an invalid value marker");
      switch (kConnFields[f].Type) {
        case TVLConnFieldType::Text: {
          // A length beyond the bytes left fails in Raw's bounds check before the string is
          // allocated.
          const std::uint32_t len = r.U32(what);
          std::string s = r.Raw(len, what);
          if (!IsUtf8(s)) Damaged(what + " is not valid UTF-8 text");
          *TextOf(row, f) = std::move(s);
          break;
        }
        // The unsigned value is cast back, so 0xFFFFFFFF becomes -1.
        case TVLConnFieldType::Int32:
          *IntOf(row, f) = static_cast<std::int32_t>(r.U32(what));
          break;
        case TVLConnFieldType::Boolean: {
          const std::uint8_t b = r.U8(what);
          // Only 0 and 1 are accepted; other byte values count as damage rather than true.
          if (b > 1) Damaged(what + " is not a Boolean value");
          row.UseUnicode = b == 1;
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }

  // The checksum is computed over the unscrambled bytes up to this offset, matching what the
  // encoder covered.
  const std::size_t crcAt = r.Pos();
  const std::uint32_t stored = r.U32("the checksum");
  // Trailing bytes are reported before the checksum is compared, so appended data gets its own
  // message.
  if (r.Left() != 0) Damaged(std::to_string(r.Left()) + " unexpected bytes follow the checksum");
  if (stored != Crc32(data.data(), crcAt)) Damaged("the checksum does not match the contents");
  return rows;
}

TVLConnRows LoadConnList(const std::filesystem::path& AFileName) {
  std::string content;
  // A missing file becomes an error with ENOENT; other open or read failures are raised by
  // ReadFileIfExists itself.
  if (!ReadFileIfExists(AFileName, content))
    throw TVLError("The connection list file '" + AFileName.string() + "' does not exist", ENOENT);
  try {
    return DecodeConnList(TBytes(content.begin(), content.end()));
  } catch (const TVLError& e) {
    throw TVLError(AFileName.string() + ": " + e.what(), e.ErrorNo());
  }
}

void SaveConnList(const std::filesystem::path& AFileName, const TVLConnRows& ARows) {
  const TBytes bytes = EncodeConnList(ARows);
  // A new file gets 0600; an existing file keeps its permission bits minus the group and other
  // bits (077).
  WriteFileAtomic(AFileName,
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600,
                  077);
}

}  // namespace velmora
