/*
 * Turns a parsed data packet into terminal text, either as an aligned table or as CSV. Both
 * writers get each cell's text from CellText, which passes text through unchanged and shows a
 * binary value as hex unless its bytes are printable UTF-8. WriteTable first renders every cell
 * into memory to find each column's widest display width, measured by DisplayWidth in terminal
 * columns rather than bytes, and only then writes the header, rule and rows. WriteCsv streams
 * fields directly and quotes only those that need it.
 */
#include "client/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/codepage.h"

namespace velmora {
namespace {

// Matches the packet's fieldtype strings exactly. Cells of a matching column are right-aligned by
// WriteTable, while headers and all other cells stay left-aligned.
bool IsNumeric(const TVLPacketField& AColumn) {
  static constexpr std::string_view kNumeric[] = {"i1",  "i2",  "i4",  "i8", "int",
                                                  "ui1", "ui2", "ui4", "r8", "r4"};
  return std::find(std::begin(kNumeric), std::end(kNumeric), AColumn.FieldType) !=
         std::end(kNumeric);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t NextCodePoint(std::string_view s, std::size_t i, char32_t& cp) {
  return DecodeUtf8(s, i, cp);
}

// Fails on any invalid UTF-8 sequence, on C0 control characters other than tab, LF and CR, and on
// DEL. An empty text passes, so an empty binary value prints as empty text rather than "0x".
bool IsPrintableUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = NextCodePoint(s, i, cp);
    if (len == 0) return false;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F) return false;
    i += len;
  }
  return true;
}

// Code points in these ranges count as two terminal columns in DisplayWidth.
bool IsWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Code points in these ranges add no width in DisplayWidth.
bool IsCombining(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1160 && cp <= 0x11FF) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

// A table cell stays on one line: line breaks and tabs are shown as escapes.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

void Pad(std::ostream& AOut, std::size_t ACount) {
  for (std::size_t i = 0; i < ACount; ++i) AOut.put(' ');
}

}  // namespace

// Sums per code point: 0 for combining, 2 for wide, 1 otherwise. For example, U+AC00 followed by
// 'a' and U+0301 gives 2 + 1 + 0 = 3. Control characters count 1 like any other narrow code point.
std::size_t DisplayWidth(std::string_view AText) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < AText.size();) {
    char32_t cp;
    std::size_t len = NextCodePoint(AText, i, cp);
    if (len == 0) {
      ++w;  // an invalid byte shows as one replacement character
      // Advancing one byte, not a whole sequence, lets decoding resynchronise on the next byte.
      ++i;
      continue;
    }
    i += len;
    if (IsCombining(cp)) continue;
    w += IsWide(cp) ? 2 : 1;
  }
  return w;
}

// The column decides the rendering: non-binary values are returned as stored. A binary value falls
// back to hex only when its bytes fail IsPrintableUtf8.
std::string CellText(const TVLPacketField& AColumn, const TVLPacketValue& AValue) {
  if (!AValue) return {};
  if (!AColumn.Binary() || IsPrintableUtf8(*AValue)) return *AValue;
  std::string out = "0x";
  out.reserve(2 + AValue->size() * 2);
  // Two upper-case digits per byte, so bytes 0x00 0xFF give "0x00FF".
  for (unsigned char c : *AValue) out += fmt::format("{:02X}", c);
  return out;
}

void WriteTable(std::ostream& AOut, const TVLDataPacket& APacket) {
  const std::size_t n = APacket.Columns.size();
  std::vector<std::vector<std::string>> cells;
  cells.reserve(APacket.Rows.size());
  std::vector<std::size_t> width(n);
  for (std::size_t c = 0; c < n; ++c) width[c] = DisplayWidth(APacket.Columns[c].Name);
  for (const auto& row : APacket.Rows) {
    auto& line = cells.emplace_back(n);
    for (std::size_t c = 0; c < n; ++c) {
      // CellText gives "" for NULL, so NULL is spelled out here to tell it apart from an empty
      // value. Widths are measured after OneLine so that escapes such as "\n" are counted.
      line[c] = row[c] ? OneLine(CellText(APacket.Columns[c], row[c])) : "NULL";
      width[c] = std::max(width[c], DisplayWidth(line[c]));
    }
  }
  auto writeCell = [&](std::size_t c, const std::string& text, bool right) {
    if (c > 0) AOut << " | ";
    // Never underflows, because width[c] is the maximum over the header and every cell of the
    // column.
    const std::size_t pad = width[c] - DisplayWidth(text);
    if (right) Pad(AOut, pad);
    AOut << text;
    // The last column is not padded after its text, so lines carry no trailing spaces.
    if (!right && c + 1 < n) Pad(AOut, pad);
  };
  for (std::size_t c = 0; c < n; ++c) writeCell(c, APacket.Columns[c].Name, false);
  AOut << '\n';
  for (std::size_t c = 0; c < n; ++c) {
    // "-+-" has the same three columns as the " | " separator, so the rule lines up with the
    // cells.
    if (c > 0) AOut << "-+-";
    AOut << std::string(width[c], '-');
  }
  AOut << '\n';
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < n; ++c) writeCell(c, line[c], IsNumeric(APacket.Columns[c]));
    AOut << '\n';
  }
  // Uses the singular only for exactly one row: "(1 row)", "(0 rows)", "(3 rows)".
  AOut << '(' << APacket.Rows.size() << (APacket.Rows.size() == 1 ? " row)" : " rows)") << '\n';
}

void WriteCsv(std::ostream& AOut, const TVLDataPacket& APacket) {
  // With quoteEmpty, an empty value is written as "" so it differs from NULL, which writes
  // nothing. Header names never get this treatment. Leading or trailing spaces also force quotes
  // so that readers do not trim them.
  auto field = [&](std::string_view s, bool quoteEmpty) {
    const bool quote = (quoteEmpty && s.empty()) || s.find_first_of(",\"\r\n") != s.npos ||
                       (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!quote) {
      AOut << s;
      return;
    }
    AOut << '"';
    for (char c : s) {
      // Quotes are doubled inside a quoted field: a"b is written as "a""b".
      if (c == '"') AOut << '"';
      AOut << c;
    }
    AOut << '"';
  };
  const std::size_t n = APacket.Columns.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (c > 0) AOut << ',';
    field(APacket.Columns[c].Name, false);
  }
  AOut << "\r\n";
  for (const auto& row : APacket.Rows) {
    for (std::size_t c = 0; c < n; ++c) {
      if (c > 0) AOut << ',';
      if (row[c]) field(CellText(APacket.Columns[c], row[c]), true);  // "" = empty, nothing = NULL
    }
    AOut << "\r\n";
  }
}

}  // namespace velmora
