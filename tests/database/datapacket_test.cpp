/*
 * Checks the XML data packets written by TVLPacketWriter and the formatting helpers they use.
 * Packet runs the writer's required order (Begin with the columns, Row once per row, End, Finish)
 * and makes sure a strict parser accepts the result. RowsOf and OneValue then cut out just the
 * ROWDATA text, or one attribute value, so each test compares only the bytes it is about. The
 * tests cover type attributes per flavor, text escaping checked against a per-character reference
 * and random inputs, numbers, dates and times, Base64, column-name encoding and de-duplication,
 * the replacement log, errors for out-of-day times, and chunked output through TVLPacket.
 */
#include "database/datapacket.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/error.h"
#include "database/dblog.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"
#include "paramvalues.h"
#include "xmlpacket.h"

namespace velmora {
namespace {

using test::Str;

// Fixed bytes around the FIELDS and ROWDATA sections. Expected packets are built by joining these
// with field and row text, so any change to the writer's header or footer must be made here as
// well.
constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
// Closes FIELDS, writes a PARAMS element with LCID 0 and opens ROWDATA; field elements go before
// it and rows after it.
constexpr const char* kMid = "</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>";
constexpr const char* kTail = "</ROWDATA></DATAPACKET>";

// Cell builders. The aggregate order is kind, integer slot, float slot, text slot, and each helper
// fills only the slot its kind uses.
TVLCell Int(std::int64_t v) {
  return {TVLCellKind::Integer, v, 0, {}};
}
TVLCell Flt(double v) {
  return {TVLCellKind::Float, 0, v, {}};
}
TVLCell Txt(std::string_view v) {
  return {TVLCellKind::Text, 0, 0, v};
}
// Blob carries the same bytes as Txt and differs only in its kind tag.
TVLCell Blob(std::string_view v) {
  return {TVLCellKind::Blob, 0, 0, v};
}
// The default cell is a NULL, which the writer leaves out of the ROW element entirely.
TVLCell Null() {
  return {};
}

// Row receives no length, only a pointer to the first cell, so each inner vector must hold one
// cell per column, in the order given to Begin.
std::string Packet(const std::vector<TVLColumn>& cols,
                   const std::vector<std::vector<TVLCell>>& rows,
                   TVLPacketFlavor f = TVLPacketFlavor::UniDAC) {
  TVLPacketWriter w(f);
  w.Begin(cols);
  for (const auto& r : rows) w.Row(r.data());
  w.End();
  // The output starts non-empty, and the tests compare it for exact equality, so Finish must
  // replace the buffer's contents rather than append to them.
  TBytes out{1, 2, 3};
  w.Finish(out);
  // Every packet a test writes must be read by a strict parser.
  const test::TXmlPacket strict = test::ReadPacketStrict(Str(out));
  // Only the first 2000 bytes go into the failure message, so the multi-megabyte packets do not
  // flood the log.
  EXPECT_TRUE(strict.Ok()) << strict.Error << "\n" << Str(out).substr(0, 2000);
  return Str(out);
}

// The rows part of a one-column packet.
std::string RowsOf(const std::string& packet) {
  // The +9 skips the 9 characters of "<ROWDATA>". With no rows the closing tag follows at once,
  // and the result is "".
  const auto a = packet.find("<ROWDATA>") + 9;
  return packet.substr(a, packet.find("</ROWDATA>") - a);
}

// Builds a one-column packet with column V and one row. Returns the still-escaped attribute text,
// or "(null)" when the cell was omitted.
std::string OneValue(std::uint8_t kind, TVLCell cell, TVLPacketFlavor f = TVLPacketFlavor::UniDAC) {
  const std::string rows = RowsOf(Packet({{"V", kind, false, false, 0}}, {{cell}}, f));
  // <ROW V="..."/>
  if (rows == "<ROW />") return "(null)";
  // Drops the 8 characters of the ROW opening up to the quote and the 3 characters after the
  // value. For example, <ROW V="12.5"/> gives 12.5.
  return rows.substr(8, rows.size() - 8 - 3);
}

// Shows that required=true carries through, that WIDTH is written for every column, that & in a
// value becomes &amp;, and that a trailing NULL leaves a space before "/>".
TEST(DataPacket, WorkedExampleByteForByte) {
  const std::vector<TVLColumn> cols = {{"ID", ftInteger, true, false, 0},
                                       {"NAME", ftString, false, false, 20}};
  const std::string expected =
      std::string(kHead) +
      "<FIELD attrname=\"ID\" fieldtype=\"int\" required=\"true\" WIDTH=\"0\"/>"
      "<FIELD attrname=\"NAME\" fieldtype=\"string\" required=\"false\" WIDTH=\"20\"/>" +
      kMid + "<ROW ID=\"1\" NAME=\"A&amp;B\"/><ROW ID=\"2\" />" + kTail;
  EXPECT_EQ(Packet(cols, {{Int(1), Txt("A&B")}, {Int(2), Null()}}), expected);
}

// In the cases shown, a space before "/>" appears exactly when the last column is NULL: (1, NULL)
// and (NULL, NULL) both get one, while (NULL, 2) does not.
TEST(DataPacket, EmptyResultAndNullSpacing) {
  const std::vector<TVLColumn> two = {{"A", ftInteger, false, false, 0},
                                      {"B", ftInteger, false, false, 0}};
  EXPECT_EQ(RowsOf(Packet(two, {})), "");
  // Even with no columns and no rows the packet is complete: head, mid and tail with nothing in
  // between.
  EXPECT_EQ(Packet({}, {}), std::string(kHead) + kMid + kTail);
  EXPECT_EQ(RowsOf(Packet(two, {{Int(1), Null()}})), "<ROW A=\"1\" />");
  EXPECT_EQ(RowsOf(Packet(two, {{Null(), Null()}})), "<ROW />");
  EXPECT_EQ(RowsOf(Packet(two, {{Null(), Int(2)}})), "<ROW B=\"2\"/>");
  EXPECT_EQ(RowsOf(Packet(two, {{Int(-3), Int(4)}})), "<ROW A=\"-3\" B=\"4\"/>");
}

// The fixed flag adds SUBTYPE FixedChar for ftString and ftWideString, but not for ftFixedChar.
// Kinds without a packet type of their own, such as ftGuid and ftBCD, are written as string.
TEST(DataPacket, TypePieces) {
  struct Case {
    std::uint8_t kind;
    bool fixed;
    const char* piece;
  } cases[] = {
      {ftString, false, "fieldtype=\"string\" "},
      {ftString, true, "fieldtype=\"string\" SUBTYPE=\"FixedChar\" "},
      {ftWideString, true, "fieldtype=\"string\" SUBTYPE=\"FixedChar\" "},
      {ftFixedChar, true, "fieldtype=\"string\" "},
      {ftSmallint, false, "fieldtype=\"i2\" "},
      {ftInteger, false, "fieldtype=\"int\" "},
      {ftAutoInc, false, "fieldtype=\"int\" "},
      {ftWord, false, "fieldtype=\"ui2\" "},
      {ftBoolean, false, "fieldtype=\"boolean\" "},
      {ftFloat, false, "fieldtype=\"r8\" "},
      {ftCurrency, false, "fieldtype=\"i8\" "},
      {ftLargeint, false, "fieldtype=\"i8\" "},
      {ftDate, false, "fieldtype=\"date\" "},
      {ftTime, false, "fieldtype=\"time\" "},
      {ftDateTime, false, "fieldtype=\"datetime\" "},
      {ftTimeStamp, false, "fieldtype=\"datetime\" "},
      {ftOraTimeStamp, false, "fieldtype=\"datetime\" "},
      {ftBlob, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftMemo, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftGraphic, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftFmtMemo, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftOraBlob, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftOraClob, false, "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "},
      {ftWideMemo, false, "fieldtype=\"string\" "},
      {ftGuid, false, "fieldtype=\"string\" "},
      {ftBCD, false, "fieldtype=\"string\" "},
      {ftSingle, false, "fieldtype=\"string\" "},
  };
  for (const auto& c : cases) {
    // The width 5 appears verbatim for every kind, numeric and binary included.
    const std::string p = Packet({{"C", c.kind, false, c.fixed, 5}}, {});
    EXPECT_NE(p.find(std::string("<FIELD attrname=\"C\" ") + c.piece +
                     "required=\"false\" WIDTH=\"5\"/>"),
              std::string::npos)
        << int(c.kind) << ": " << p;
  }
  // ADO and IBX write kinds 30, 31 and 40 as strings with the value as text.
  for (auto f : {TVLPacketFlavor::ADO, TVLPacketFlavor::IBX}) {
    for (std::uint8_t k : {ftOraBlob, ftOraClob, ftOraTimeStamp})
      EXPECT_NE(Packet({{"C", k, false, false, 0}}, {}, f).find("fieldtype=\"string\" required"),
                std::string::npos);
    // In these two flavors an ftOraClob value is escaped as text.
    EXPECT_EQ(OneValue(ftOraClob, Txt("a<b"), f), "a&lt;b");
  }
  // In the default UniDAC flavor the same kind is bin.hex, so the bytes 61 3C 62 of "a<b" are
  // Base64-encoded as YTxi.
  EXPECT_EQ(OneValue(ftOraClob, Txt("a<b")), "YTxi");
}

// What the escaper must do, one character at a time (the obvious way).
std::string ReferenceEscape(std::string_view s, std::size_t& replaced) {
  // DecodeUtf8 returns the number of bytes it consumed, or 0 when the sequence at i is not valid
  // UTF-8, and stores the code point in cp.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(s, i, cp);
    // Anything XML 1.0 cannot carry becomes one U+FFFD per offending unit and is counted in
    // replaced.
    if (n == 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
        cp == 0xFFFF) {
      out += "\xEF\xBF\xBD";
      ++replaced;
      // An invalid sequence advances only one byte, so a cut-off two-byte tail gives two
      // replacements, as the "cut" case expects.
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // Any other character, including the apostrophe and DEL, is copied as its original bytes.
        out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Text values: the four entities; TAB, LF and CR as character references, so that a parser's
// attribute-value normalisation gives them back instead of spaces; characters XML 1.0 cannot
// carry as U+FFFD, so one bad value never makes the packet unreadable.
TEST(DataPacket, Escaping) {
  const struct {
    std::string In;
    const char* Out;
    std::size_t Replaced;
  } cases[] = {
      {"&\"<>", "&amp;&quot;&lt;&gt;", 0},
      {"&lt;", "&amp;lt;", 0},
      {"it's", "it's", 0},
      {"crlf\r\nend", "crlf&#13;&#10;end", 0},
      {"a\tb\nc", "a&#9;b&#10;c", 0},
      {"ctl\x01\x1B!", "ctl\xEF\xBF\xBD\xEF\xBF\xBD!", 2},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx", 1},
      {"del\x7F c1\xC2\x85", "del\x7F c1\xC2\x85", 0},  // allowed in XML 1.0
      {"\xED\x95\x9C\xEA\xB8\x80 & \xF0\x9F\x98\x80",
       "\xED\x95\x9C\xEA\xB8\x80 &amp; \xF0\x9F\x98\x80", 0},
      {"\xEF\xBF\xBD\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       2},  // U+FFFE, U+FFFF
      {"\xFF"
       "a\xC0\xAF",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD\xEF\xBF\xBD",
       3},  // not UTF-8, overlong
      {"\xED\xA0\xBD\xED\xB8\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       6},  // surrogate halves
      {"cut\xEA\xB8", "cut\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"del\x7F"
       "c",
       "del\x7F"
       "c",
       0},
  };
  for (const auto& c : cases) {
    // One input byte grows to at most 6 output bytes ("&quot;"), so In*6 plus some slack is
    // enough. EscapeXmlTo returns the end of what it wrote, and the resize trims the string to
    // that length.
    std::string out(c.In.size() * 6 + 8, '\0');
    std::size_t replaced = 0;
    out.resize(static_cast<std::size_t>(EscapeXmlTo(out.data(), c.In, replaced) - out.data()));
    EXPECT_EQ(out, c.Out) << c.In;
    EXPECT_EQ(replaced, c.Replaced) << c.In;
    // The same text written through a whole packet must produce exactly the same attribute bytes
    // as the direct call.
    EXPECT_EQ(OneValue(ftString, Txt(c.In)), c.Out);
  }
  // ftWideMemo is escaped text, unlike ftMemo, which is Base64 (see the Base64 test).
  EXPECT_EQ(OneValue(ftWideMemo, Txt("x>y")), "x&gt;y");
  // Blobs are Base64, untouched by any of this.
  EXPECT_EQ(OneValue(ftBlob, Blob(std::string("\x01\n\xFF", 3))), "AQr/");

  // The vector path and the byte loop agree at every position and run length, also where a
  // multi-byte sequence or something to replace straddles a 16-byte block.
  const std::vector<std::string> pieces = {"ab",
                                           "&",
                                           "\"",
                                           "<",
                                           ">",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\x01",
                                           "\x7F",
                                           "cdef",
                                           "\xED\x95\x9C",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xC3\xA9",
                                           "\xEF\xBF\xBF",
                                           "ghijklmnopq"};
  std::string s;
  for (int i = 0; i < 400; ++i) {
    // Because 7 and 17 share no factor, i*7%17 cycles through all 17 pieces. The string grows one
    // piece per step, so every kind of piece lands at many offsets against the 16-byte blocks.
    s += pieces[static_cast<std::size_t>(i * 7 % 17)];
    std::size_t want = 0, got = 0;
    // The reference output is recomputed for the whole prefix on each of the 400 steps.
    const std::string expected = ReferenceEscape(s, want);
    std::string out(s.size() * 6 + 8, '\0');
    out.resize(static_cast<std::size_t>(EscapeXmlTo(out.data(), s, got) - out.data()));
    ASSERT_EQ(out, expected) << i;
    ASSERT_EQ(got, want) << i;
    // A cut-off sequence at the very end of the text.
    const std::string cut = s + "\xF0\x9F\x98";
    want = got = 0;
    out.assign(cut.size() * 6 + 8, '\0');
    out.resize(static_cast<std::size_t>(EscapeXmlTo(out.data(), cut, got) - out.data()));
    // For the cut-off case only the output bytes are compared, not the replacement count.
    ASSERT_EQ(out, ReferenceEscape(cut, want)) << i;
  }
  // Random texts of valid and invalid pieces, at every alignment against the 16-byte blocks.
  const std::vector<std::string> mixed = {"a",
                                          "bcdefgh",
                                          "&",
                                          "\t",
                                          "\x01",
                                          "\xC3\xA9",
                                          "\xED\x95\x9C",
                                          "\xEA\xB8\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xF4\x8F\xBF\xBF",
                                          "\xE0\xA0\x80",
                                          "\xEF\xBF\xBD",
                                          "\xEF\xBF\xBE",
                                          "\xED\xA0\x80",
                                          "\xE0\x80\x80",
                                          "\xF4\x90\x80\x80",
                                          "\xF0\x80\x80\x80",
                                          "\xC0\x80",
                                          "\xC1",
                                          "\xF5",
                                          "\xFF",
                                          "\x80",
                                          "\xBF",
                                          "\xE2\x82",
                                          "\xF0\x9F",
                                          "\xED",
                                          "\xED\x9F\xBF"};
  // The fixed seed makes the random texts repeatable, so a failing index i can be reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // Each text has 0 to 39 pieces, so the empty text is among the cases.
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) t += mixed[rng() % mixed.size()];
    std::size_t want = 0, got = 0;
    const std::string expected = ReferenceEscape(t, want);
    std::string out(t.size() * 6 + 8, '\0');
    out.resize(static_cast<std::size_t>(EscapeXmlTo(out.data(), t, got) - out.data()));
    ASSERT_EQ(out, expected) << i;
    ASSERT_EQ(got, want) << i;
  }

  // The whole text comes back unchanged from a strict parser, but for the replaced characters.
  const std::string text = "line1\r\nline2\tend \"q\" <&> \xED\x95\x9C\xEA\xB8\x80";
  const test::TXmlPacket p = test::ReadPacketStrict(
      Packet({{"T", ftWideString, false, false, 0}}, {{Txt(text)}, {Txt("a\x01z")}}));
  ASSERT_TRUE(p.Ok()) << p.Error;
  EXPECT_EQ(p.Value(0, "T"), text);
  EXPECT_EQ(p.Value(1, "T"), "a\xEF\xBF\xBDz");
}

// One log line per packet in which characters were replaced, naming the first place.
TEST(DataPacket, ReplacedCharactersAreLoggedOncePerPacket) {
  std::vector<std::string> lines;
  int owner = 0;
  // The log writer is keyed by the owner pointer; ClearDatabaseLog with the same pointer removes
  // it.
  SetDatabaseLog(&owner, [&lines](std::string_view t) { lines.emplace_back(t); });
  const std::vector<TVLColumn> cols = {{"ID", ftInteger, false, false, 0},
                                       {"V", ftString, false, false, 0}};
  // Three replacements in one packet (two in the second row, one in the third) give one line. The
  // row number is counted from 1, and CR LF in the first row is not replaced.
  Packet(cols, {{Int(1), Txt("fine\r\n")},
                {Int(2), Txt("a\x01"
                             "b\x02")},
                {Int(3), Txt("\xFF")}});
  // Neither a clean text packet nor a blob packet logs anything, because blob bytes go to Base64
  // and are never replaced.
  Packet(cols, {{Int(1), Txt("clean")}});
  Packet({{"B", ftBlob, false, false, 0}}, {{Blob("\x01\xFF")}});
  ClearDatabaseLog(&owner);
  Packet(cols, {{Int(1), Txt("\x01")}});  // no writer: nothing, and no failure
  // Exactly one line over all five packets.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Data packet: 3 character(s) that XML 1.0 cannot carry written as U+FFFD (the first in "
            "column \"V\", row 2)");
}

// FormatGeneralFloat writes 15 significant digits and drops trailing zeros. It uses an E exponent,
// with no plus sign or leading zeros, from 1E15 upward and below 0.00001. It writes -0 as 0, NaN
// as NAN and infinity as INF.
TEST(DataPacket, Numbers) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {12.5, "12.5"},
      {-1.25, "-1.25"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.1 + 0.2, "0.3"},
      {123456789012345, "123456789012345"},
      {999999999999999.4, "999999999999999"},
      {1e15, "1E15"},
      {1234567890123456789.0, "1.23456789012346E18"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.0000099, "9.9E-6"},
      {-1.5e-300, "-1.5E-300"},
      // Where 15 digits would round beyond the largest double: the shortest exact digits.
      {1.7976931348623157e308, "1.7976931348623157E308"},
      {-1.7976931348623157e308, "-1.7976931348623157E308"},
      {1.7976931348623155e308, "1.7976931348623155E308"},
      {1.7976931348623e308, "1.7976931348623E308"},
      {1.79769313486231e308, "1.79769313486231E308"},
      {9.99999999999999e307, "9.99999999999999E307"},
      {2.2250738585072014e-308, "2.2250738585072E-308"},
      {100, "100"},
      {std::nan(""), "NAN"},
      {-INFINITY, "-INF"},
  };
  // For example, 2.2250738585072014e-308 rounded to 15 digits is 2.22507385850720, and dropping
  // the trailing zero gives 2.2250738585072E-308.
  for (const auto& c : cases) EXPECT_EQ(FormatGeneralFloat(c.v), c.text) << c.v;
  // Every finite double at the top of the range reads back finite.
  double v = 1.7976931348623157e308;
  // Walks 2000 steps down from the largest double. A 15-digit text rounded above the maximum would
  // make from_chars report out of range, which the errc() check catches.
  for (int i = 0; i < 2000; ++i, v = std::nextafter(v, 0.0)) {
    const std::string t = FormatGeneralFloat(v);
    double back = 0;
    ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), back).ec, std::errc()) << t;
    ASSERT_TRUE(std::isfinite(back)) << t;
  }
  EXPECT_EQ(OneValue(ftFloat, Flt(-1.7976931348623157e308)), "-1.7976931348623157E308");
  EXPECT_EQ(OneValue(ftFloat, Flt(12.5)), "12.5");
  EXPECT_EQ(OneValue(ftCurrency, Flt(12.5)), "12.5");
  // Currency floats are rounded to four decimals (1.23456 gives 1.2346); integer cells are written
  // as they are.
  EXPECT_EQ(OneValue(ftCurrency, Flt(1.23456)), "1.2346");
  EXPECT_EQ(OneValue(ftCurrency, Int(7)), "7");
  EXPECT_EQ(OneValue(ftLargeint, Int(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(OneValue(ftInteger, Flt(1.5)), "1.5");  // stored as a float: written as one
  // A text cell in a numeric column is written as escaped text, not converted.
  EXPECT_EQ(OneValue(ftSmallint, Txt("x&y")), "x&amp;y");
  // Booleans are written as True and False, whether the cell holds an integer or text.
  EXPECT_EQ(OneValue(ftBoolean, Int(1)), "True");
  EXPECT_EQ(OneValue(ftBoolean, Int(0)), "False");
  EXPECT_EQ(OneValue(ftBoolean, Txt("true")), "True");
  EXPECT_EQ(OneValue(ftBoolean, Txt("f")), "False");
}

TEST(DataPacket, DateTimeForms) {
  const std::int64_t day = DateToDayNumber(2012, 12, 27);
  // 13:34:49 in milliseconds: 46800000 + 2040000 + 49000 = 48889000.
  const std::int64_t t = 13 * 3600000 + 34 * 60000 + 49000;
  struct Case {
    std::uint8_t kind;
    TVLCell cell;
    const char* text;
  } cases[] = {
      {ftDate, TVLCell{TVLCellKind::Date, day, 0, {}}, "20121227"},
      {ftDate, Txt("2012-12-27 13:34:49"), "20121227"},
      {ftTime, Txt("13:34:49.999"), "133449"},
      {ftTime, TVLCell{TVLCellKind::Time, t + 999, 0, {}}, "133449"},
      {ftTime, Txt("2012-12-27T00:00:01"), "000001"},
      {ftDateTime, Txt("2012-12-27"), "20121227"},
      {ftDateTime, Txt("2012-12-27 00:00:00.000"), "20121227"},
      {ftDateTime, Txt("2012-12-27 13:34:49"), "20121227T13:34:4900"},
      {ftDateTime, Txt("2012-12-27 13:34:49.005"), "20121227T13:34:4905"},
      {ftDateTime, Txt("2012-12-27T13:34:49.07"), "20121227T13:34:4970"},
      {ftDateTime, Txt("2012-12-27 13:34:49.123456"), "20121227T13:34:49123"},
      {ftDateTime, Txt("2012-12-27 00:00:00.001"), "20121227T00:00:0001"},
      {ftDateTime, Txt("2012-12-27 13:34:49+09:00"), "20121227T13:34:4900"},
      {ftDateTime, TVLCell{TVLCellKind::DateTime, day * kMsPerDay + t + 45, 0, {}},
       "20121227T13:34:4945"},
      {ftTimeStamp, Txt("0001-01-01 23:59:59.999"), "00010101T23:59:59999"},
      {ftDateTime, Txt("not a <date>"), "not a &lt;date&gt;"},
      {ftDate, Int(20121227), "20121227"},
      {ftDate, Txt("2023-02-29"), "2023-02-29"},
  };
  // Dates are written as yyyymmdd. Times are hhmmss with milliseconds cut off, not rounded. A
  // datetime at exact midnight is written as the date alone. Otherwise milliseconds follow the
  // seconds with no separator and at least two digits (5 gives 05, 70 gives 70, 123 gives 123),
  // extra fraction digits are dropped, and a zone offset is ignored. Text that does not parse, or
  // that names a day that does not exist, is written escaped as it is.
  for (const auto& c : cases) EXPECT_EQ(OneValue(c.kind, c.cell), c.text) << c.text;
}

TEST(DataPacket, Base64) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xFF\xFE", 3), "AP/+"},
               {"foobarfoobarfoobar!", "Zm9vYmFyZm9vYmFyZm9vYmFyIQ=="}};
  // The standard Base64 alphabet with = padding, checked against the well-known foobar vectors
  // both directly and through a blob column.
  for (const auto& c : cases) {
    EXPECT_EQ(
        Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())),
        c.out);
    EXPECT_EQ(OneValue(ftBlob, Blob(c.in)), c.out);
  }
  // Every byte value, long enough for the wide path, one line.
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i & 0xFF);
  // 768 bytes are 256 groups of three, giving 1024 characters with no padding, and no line breaks
  // appear anywhere.
  const std::string b64 = OneValue(ftBlob, Blob(all));
  EXPECT_EQ(b64.size(), 1024u);
  EXPECT_EQ(
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos);
  // The bytes 00 01 02 03 04 05 encode to AAECAwQF.
  EXPECT_EQ(b64.substr(0, 8), "AAECAwQF");
  // An ftMemo column Base64-encodes even a text cell's UTF-8 bytes.
  EXPECT_EQ(OneValue(ftMemo, Txt("\xED\x95\x9C")), "7ZWc");
}

TEST(DataPacket, ColumnNamesThatWouldBreakTheXml) {
  // Characters not allowed at their position become _xHHHH_, with four uppercase hex digits. A
  // byte that is not valid UTF-8 is encoded by its byte value (_x00FF_). An empty name becomes
  // "_". Digits and '-' are kept inside a name but encoded at its start, and ':' is always
  // encoded.
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("ID"), "ID");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("이름"), "이름");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("a.b-c_1"), "a.b-c_1");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("count(*)"), "count_x0028__x002A__x0029_");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("A B"), "A_x0020_B");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("1st"), "_x0031_st");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("a:b"), "a_x003A_b");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("q\"x"), "q_x0022_x");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName(""), "_");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("\xFF"
                                              "a"),
            "_x00FF_a");

  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("a\x01"
                                              "b"),
            "a_x0001_b");
  // Valid four-byte characters are kept whole when they are allowed in a name.
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("\xF0\x9D\x84\x9E"), "\xF0\x9D\x84\x9E");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("\xEF\xBF\xBEx"), "_xFFFE_x");
  EXPECT_EQ(TVLPacketWriter::XmlAttributeName("-\xF0\x9F\x98\x80"), "_x002D_\xF0\x9F\x98\x80");
}

// One name per column, the same in FIELD attrname and in ROW: names that are XML names and
// unique keep their bytes; others are encoded; repeats get "_<k>" that no other column has.
TEST(DataPacket, OneNamePerColumnInBothPlaces) {
  const struct {
    const char* Name;
    std::vector<std::string> In;
    std::vector<std::string> Out;
  } cases[] = {
      {"plain", {"ID", "NAME", "이름", "a.b-c_1"}, {"ID", "NAME", "이름", "a.b-c_1"}},
      {"repeated", {"id", "id"}, {"id", "id_1"}},
      {"repeat next to its made-up name", {"id", "id", "id_1"}, {"id", "id_2", "id_1"}},
      {"made-up name further on", {"id_1", "id", "id", "id_2"}, {"id_1", "id", "id_3", "id_2"}},
      {"three", {"x", "x", "x"}, {"x", "x_1", "x_2"}},
      {"letter case differs", {"ID", "id"}, {"ID", "id"}},
      {"not XML names",
       {"count(*)", "A B", "1st",
        "a\x01"
        "b",
        "A \"B\" <&>"},
       {"count_x0028__x002A__x0029_", "A_x0020_B", "_x0031_st", "a_x0001_b",
        "A_x0020__x0022_B_x0022__x0020__x003C__x0026__x003E_"}},
      {"encoded equals a real name", {"A B", "A_x0020_B"}, {"A_x0020_B_1", "A_x0020_B"}},
      {"encoded repeats",
       {"A B", "A B", "A_x0020_B_1"},
       {"A_x0020_B", "A_x0020_B_2", "A_x0020_B_1"}},
      {"empty names", {"", "", "_"}, {"__1", "__2", "_"}},
  };
  // Each column gets its own value "v<i>", so reading the row back shows which name ended up on
  // which column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TVLColumn> cols;
    std::vector<TVLCell> row;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < c.In.size(); ++i) values.push_back("v" + std::to_string(i));
    for (std::size_t i = 0; i < c.In.size(); ++i) {
      cols.push_back({c.In[i], ftString, false, false, 10});
      row.push_back(Txt(values[i]));
    }
    // Names that are valid XML names and unique keep their bytes and take priority, even over
    // earlier columns: in the case "A B" then "A_x0020_B", the encoded first name gets _1.
    // Suffixes skip any name already taken, and the comparison is case-sensitive.
    EXPECT_EQ(TVLPacketWriter::PacketNames(cols), c.Out);
    const std::string xml = Packet(cols, {row});
    const test::TXmlPacket p = test::ReadPacketStrict(xml);
    ASSERT_TRUE(p.Ok()) << p.Error << "\n" << xml;
    EXPECT_EQ(p.Names(), c.Out);
    // The parser must find every value under the same name that PacketNames returned, so FIELD
    // attrname and the ROW attributes agree.
    for (std::size_t i = 0; i < c.Out.size(); ++i) EXPECT_EQ(p.Value(0, c.Out[i]), values[i]);
  }
  // Many repeats stay quick (a suffix is never tried twice) and distinct.
  std::vector<TVLColumn> many(20000, TVLColumn{"c", ftInteger, false, false, 0});
  // Column 5 really is called c_3, so the repeats at columns 1 to 3 get c_1, c_2 and then c_4.
  many[5].Name = "c_3";
  const std::vector<std::string> manyNames = TVLPacketWriter::PacketNames(many);
  EXPECT_EQ(manyNames[0], "c");
  EXPECT_EQ(manyNames[1], "c_1");
  EXPECT_EQ(manyNames[3], "c_4");  // c_3 is another column's
  EXPECT_EQ(manyNames[5], "c_3");
  // All 20000 names are distinct.
  EXPECT_EQ(std::set<std::string>(manyNames.begin(), manyNames.end()).size(), many.size());
  // The worked example's names and bytes do not change (WorkedExampleByteForByte), nor do
  // those of unique XML names next to a NULL.
  EXPECT_EQ(RowsOf(Packet({{"a", ftInteger, false, false, 0}, {"a", ftInteger, false, false, 0}},
                          {{Int(1), Int(2)}})),
            "<ROW a=\"1\" a_1=\"2\"/>");
}

// A time outside the day has no packet form: the row fails, naming the column, instead of
// wrapping round to another time. As text (GetStrVal) it keeps its sign and hours.
TEST(DataPacket, TimesOutsideTheDayFail) {
  const std::int64_t h = 3600000;
  // The two ends of the day that still have a packet form: 0 and 24 hours minus 1 ms.
  EXPECT_EQ(OneValue(ftTime, TVLCell{TVLCellKind::Time, 0, 0, {}}), "000000");
  EXPECT_EQ(OneValue(ftTime, TVLCell{TVLCellKind::Time, 24 * h - 1, 0, {}}), "235959");
  const struct {
    std::int64_t Ms;
    const char* Text;
  } outside[] = {{-h, "-01:00:00"},
                 {24 * h, "24:00:00"},
                 {25 * h, "25:00:00"},
                 {-(838 * h + 59 * 60000 + 59000), "-838:59:59"},
                 {-1, "-00:00:00"}};
  // CellText keeps the sign and hours past 24, while Row throws TVLError naming the column. A
  // value of -1 ms still reads as -00:00:00.
  for (const auto& c : outside) {
    const TVLCell cell{TVLCellKind::Time, c.Ms, 0, {}};
    EXPECT_EQ(CellText(cell), c.Text);
    // A default-constructed writer; the throw comes from Row, before End or Finish, and the writer
    // is then discarded.
    TVLPacketWriter w;
    const std::vector<TVLColumn> cols = {{"id", ftInteger, false, false, 0},
                                         {"tm", ftTime, false, false, 0}};
    w.Begin(cols);
    const TVLCell cells[] = {Int(1), cell};
    try {
      w.Row(cells);
      ADD_FAILURE() << c.Text << " was written";
    } catch (const TVLError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Column \"tm\" holds the time ") + c.Text +
                    ", which is not a time of day (00:00:00 to 23:59:59) and has no form in a "
                    "data packet");
    }
  }
}

TEST(DataPacket, LargePacketSpansChunks) {
  // Several chunks, and a single value larger than any chunk, come out whole and in order.
  const std::string big(3 * 1024 * 1024, '&');
  std::vector<std::vector<TVLCell>> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({Int(i), Txt("abcdefghij")});
  rows.push_back({Int(-1), Txt(big)});
  const std::string p =
      Packet({{"I", ftInteger, false, false, 0}, {"S", ftString, false, false, 10}}, rows);
  std::string expected =
      std::string(kHead) +
      "<FIELD attrname=\"I\" fieldtype=\"int\" required=\"false\" WIDTH=\"0\"/>"
      "<FIELD attrname=\"S\" fieldtype=\"string\" required=\"false\" WIDTH=\"10\"/>" +
      kMid;
  for (int i = 0; i < 20000; ++i)
    expected += "<ROW I=\"" + std::to_string(i) + "\" S=\"abcdefghij\"/>";
  expected += "<ROW I=\"-1\" S=\"";
  for (std::size_t i = 0; i < big.size(); ++i) expected += "&amp;";
  expected += std::string("\"/>") + kTail;
  EXPECT_EQ(p.size(), expected.size());
  // EXPECT_TRUE on == keeps gtest from printing both multi-megabyte strings when the comparison
  // fails.
  EXPECT_TRUE(p == expected);

  // The same packet kept as its pieces: in order, the same bytes; moved and joined.
  TVLPacketWriter w;
  w.Begin(
      std::vector<TVLColumn>{{"I", ftInteger, false, false, 0}, {"S", ftString, false, false, 10}});
  for (const auto& r : rows) w.Row(r.data());
  w.End();
  TVLPacket pieces;
  // Finishing into a TVLPacket keeps the chunks. ForEachPiece visits them in order, none of them
  // empty, and their total is Size.
  w.Finish(pieces);
  EXPECT_EQ(pieces.Size(), expected.size());
  std::string concat;
  int count = 0;
  pieces.ForEachPiece([&](std::span<std::uint8_t> APiece) {
    EXPECT_FALSE(APiece.empty());
    concat.append(APiece.begin(), APiece.end());
    ++count;
  });
  EXPECT_GT(count, 5);
  EXPECT_TRUE(concat == expected);
  // After the move the source reports Size 0.
  TVLPacket moved(std::move(pieces));
  EXPECT_EQ(pieces.Size(), 0u);
  TBytes joined{9, 9};
  // Join replaces the existing bytes with the whole packet and leaves the packet empty.
  moved.Join(joined);
  EXPECT_TRUE(Str(joined) == expected);
  EXPECT_EQ(moved.Size(), 0u);
  // Joining an empty packet empties the target.
  TVLPacket().Join(joined);
  EXPECT_TRUE(joined.empty());
}

// CellText drops milliseconds from a Time (3723004 ms gives 01:02:03), but writes a DateTime with
// three millisecond digits (5 gives .005), unlike the packet form.
TEST(DataPacket, CellText) {
  EXPECT_EQ(CellText(Null()), "");
  EXPECT_EQ(CellText(Int(-42)), "-42");
  EXPECT_EQ(CellText(Flt(0.5)), "0.5");
  EXPECT_EQ(CellText(Txt("3.1.4")), "3.1.4");
  EXPECT_EQ(CellText(TVLCell{TVLCellKind::Date, DateToDayNumber(2024, 2, 29), 0, {}}),
            "2024-02-29");
  EXPECT_EQ(CellText(TVLCell{TVLCellKind::Time, 3723004, 0, {}}), "01:02:03");
  EXPECT_EQ(
      CellText(TVLCell{TVLCellKind::DateTime, DateToDayNumber(2024, 2, 29) * kMsPerDay + 5, 0, {}}),
      "2024-02-29 00:00:00.005");
}

}  // namespace
}  // namespace velmora
