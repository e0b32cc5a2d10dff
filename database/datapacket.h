// The XML data packet: the result set of a query as the data packet of an in-memory client
// dataset (metadata section, then one ROW element per row).
//
// TVLPacketWriter appends every piece into chunks of memory that it maps itself and hands the
// whole packet over at Finish, copying chunk by chunk and releasing each chunk at once, so the
// peak memory stays close to the packet's own size. Not thread-safe; one writer per Fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace velmora {

// One result column as a provider describes it.
struct TVLColumn {
  std::string Name;
  std::uint8_t DataType = 0;  // TFieldType
  bool Required = false;      // NOT NULL
  bool FixedChar = false;     // text declared with a fixed length
  std::int32_t Size = 0;      // declared length of text columns, 0 for fixed-size kinds
};

// One value of the current row as a provider hands it over. Text and Blob views stay valid
// until the provider moves to the next row.
enum class TVLCellKind : std::uint8_t { Null, Integer, Float, Text, Blob, Date, Time, DateTime };

struct TVLCell {
  TVLCellKind Kind = TVLCellKind::Null;
  std::int64_t Int = 0;    // Integer; Date: day number; Time: ms since midnight;
                           // DateTime: day number * 86400000 + ms since midnight
  double Float = 0;        // Float
  std::string_view Bytes;  // Text (UTF-8) or Blob
};

// Which backend writes: kinds 30, 31 and 40 differ between them.
enum class TVLPacketFlavor : std::uint8_t { UniDAC, ADO, IBX };

// A finished data packet as the pieces it was written in, in order, without a joined copy (a
// reply sends them as they are). Move-only; frees its pieces when it goes. Not thread-safe.
class TVLPacket {
 public:
  TVLPacket() = default;
  ~TVLPacket() { Clear(); }
  TVLPacket(TVLPacket&& AOther) noexcept;
  TVLPacket& operator=(TVLPacket&& AOther) noexcept;
  TVLPacket(const TVLPacket&) = delete;
  TVLPacket& operator=(const TVLPacket&) = delete;

  std::size_t Size() const noexcept;
  // Calls AVisit with each piece's bytes (std::span<std::uint8_t>, none empty), in order;
  // writable, so that a reply can scramble them in place.
  template <class F>
  void ForEachPiece(F AVisit) {
    for (const auto& c : FChunks)
      if (c.Used > 0) AVisit(std::span<std::uint8_t>(c.Data, c.Used));
  }
  // Moves the bytes into AOut (replacing its content), releasing each piece as it is copied;
  // the packet is empty afterwards.
  void Join(TBytes& AOut);
  void Clear() noexcept;

 private:
  friend class TVLPacketWriter;
  struct TChunk {
    std::uint8_t* Data;
    std::size_t Capacity;
    std::size_t Used;
    bool Mapped;
  };
  static void Free(TChunk& AChunk) noexcept;
  std::vector<TChunk> FChunks;
};

// Bounds the memory a packet takes while it is written. Grow is called before the writer takes
// more memory, with the total the packet then holds; it raises (a TVLError the request's reply
// carries) to refuse it. Done is called once the packet has been handed over or abandoned: what
// was granted may be given back. Called on the thread that writes the packet's rows (a fetch's
// second thread, see WriteQueryPacket), one call at a time.
class TVLPacketBudget {
 public:
  virtual ~TVLPacketBudget() = default;
  virtual void Grow(std::size_t ATotal) = 0;
  virtual void Done() noexcept = 0;
};

class TVLPacketWriter {
 public:
  explicit TVLPacketWriter(TVLPacketFlavor AFlavor = TVLPacketFlavor::UniDAC);
  ~TVLPacketWriter();
  TVLPacketWriter(const TVLPacketWriter&) = delete;
  TVLPacketWriter& operator=(const TVLPacketWriter&) = delete;

  // Starts a packet: the XML declaration, DATAPACKET and METADATA, one FIELD element per column,
  // the PARAMS element and the opening of ROWDATA.
  void Begin(std::span<const TVLColumn> AColumns);
  // One ROW element; ACells holds one cell per column, in column order. Raises TVLError naming
  // the column for a value the packet has no form for (a time outside the day).
  void Row(const TVLCell* ACells);
  // Closes ROWDATA and DATAPACKET. When text values held characters written as U+FFFD, one line
  // through DatabaseLog says how many and where the first was.
  void End();
  // Moves the packet into AOut (replacing its content) and resets the writer.
  void Finish(TVLPacket& AOut);
  void Finish(TBytes& AOut);
  std::size_t Size() const noexcept;
  // Every piece of memory the writer takes from now on is asked of ABudget first (not owned;
  // nullptr: unbounded), on top of ABase bytes held elsewhere for the same reply (a result the
  // client library read whole). A refusal raises out of Begin, Row or End.
  void SetBudget(TVLPacketBudget* ABudget, std::size_t ABase = 0) noexcept {
    FBudget = ABudget;
    FBudgetBase = ABase;
  }

  // The XML name a column name is encoded to (see docs/database.md): the name itself when it is
  // an XML name without ":", else every character that may not stand at its place written as
  // "_xHHHH_" (code point in upper-case hex, four digits or eight above U+FFFF; a byte that is
  // not valid UTF-8 as "_x00HH_"), the empty name as "_".
  static std::string XmlAttributeName(std::string_view AName);
  // The one name per column that the packet uses both as the FIELD's attrname and as the ROW
  // attribute: distinct XML names. Names that are XML names keep their bytes (the first of equal
  // ones); the others are encoded by XmlAttributeName; a name still taken gets "_1", "_2", ...
  // skipping every name another column has.
  static std::vector<std::string> PacketNames(std::span<const TVLColumn> AColumns);

 private:
  using TChunk = TVLPacket::TChunk;
  struct TColumnOut {
    std::uint8_t Mode;
    std::string Head;  // NAME="
    std::string Tail;  // " plus a space unless the column is the last
    std::string Name;  // the column's own name, for messages
  };

  void Reserve(std::size_t ABytes);
  void NewChunk(std::size_t AMin);
  void Put(std::string_view AText);
  void FreeChunks() noexcept;
  void WriteValue(const TColumnOut& AColumn, const TVLCell& ACell);
  void WriteAsText(const TVLCell& ACell);

  TVLPacketFlavor FFlavor;
  std::vector<TChunk> FChunks;
  std::uint8_t* FCur = nullptr;
  std::uint8_t* FEnd = nullptr;
  std::size_t FNextChunk;
  std::size_t FTaken = 0;  // bytes of the chunks held
  TVLPacketBudget* FBudget = nullptr;
  std::size_t FBudgetBase = 0;
  std::vector<TColumnOut> FColumns;
  std::size_t FRow = 0;             // rows written
  std::size_t FReplaced = 0;        // characters written as U+FFFD
  std::size_t FReplacedColumn = 0;  // where the first of them was
  std::size_t FReplacedRow = 0;
};

// Appends UTF-8 text as an attribute value: "&", the double quote, "<" and ">" as their
// entities, TAB, LF and CR as the character references "&#9;", "&#10;" and "&#13;" (so that
// attribute-value normalisation keeps them), and every character XML 1.0 cannot carry (the other
// C0 controls, U+FFFE, U+FFFF, and each byte that is not part of valid UTF-8) as U+FFFD, counted
// in AReplaced. Everything else is copied unchanged. AOut must have room for 6 * size + 8 bytes
// (the last 8 are scratch). Returns the position after the escaped text.
char* EscapeXmlTo(char* AOut, std::string_view AText, std::size_t& AReplaced) noexcept;
char* EscapeXmlTo(char* AOut, std::string_view AText) noexcept;
std::string EscapeXml(std::string_view AText);

// Standard Base64 (RFC 4648, "+", "/", "=" fill), one line. Writes exactly
// Base64Length(size) bytes and returns the position after them.
constexpr std::size_t Base64Length(std::size_t ABytes) noexcept {
  return (ABytes + 2) / 3 * 4;
}
char* Base64EncodeTo(char* AOut, std::span<const std::uint8_t> AData) noexcept;
std::string Base64Encode(std::span<const std::uint8_t> AData);

// General floating-point form: the value rounded to 15 significant digits, trailing zeros
// dropped, "." as separator; plain decimal notation when 0.00001 <= |v| < 1E15, otherwise
// mantissa, "E", an optional "-" and the exponent without leading zeros (1E15, 1.5E-6).
// Where the 15 digits would round beyond the largest double, the shortest digits that read
// back as the value (1.7976931348623157E308). 0 (and -0) gives "0"; NaN "NAN"; infinities
// "INF" and "-INF". AOut needs 32 bytes.
char* FormatGeneralFloatTo(char* AOut, double AValue) noexcept;
std::string FormatGeneralFloat(double AValue);

// Packet forms of temporal values: date "yyyymmdd"; time "hhnnss" (milliseconds dropped);
// date-time the date alone at midnight, else date "T" hh:nn:ss and the milliseconds with at
// least two digits. AOut needs 24 bytes.
char* FormatPacketDateTo(char* AOut, int AYear, int AMonth, int ADay) noexcept;
char* FormatPacketTimeTo(char* AOut, int AHour, int AMinute, int ASecond) noexcept;
char* FormatPacketDateTimeTo(char* AOut, int AYear, int AMonth, int ADay, int AHour, int AMinute,
                             int ASecond, int AMillisecond) noexcept;

// The value as text, as GetStrVal returns it: integers in decimal, floats in the general form,
// text and blob bytes unchanged, dates "YYYY-MM-DD", times "HH:MM:SS" (outside the day with the
// sign and all the hours: "-01:00:00", "25:00:00"), date-times "YYYY-MM-DD HH:MM:SS" (with
// ".fff" when the milliseconds are not 0); NULL gives "".
std::string CellText(const TVLCell& ACell);

}  // namespace velmora
