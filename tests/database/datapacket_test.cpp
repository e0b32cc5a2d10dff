#include "database/datapacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "database/fieldtype.h"
#include "database/vldatetime.h"
#include "helpers.h"

namespace velmora {
namespace {

using test::Str;

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
constexpr const char* kMid = "</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>";
constexpr const char* kTail = "</ROWDATA></DATAPACKET>";

TVLCell Int(std::int64_t v) {
  return {TVLCellKind::Integer, v, 0, {}};
}
TVLCell Flt(double v) {
  return {TVLCellKind::Float, 0, v, {}};
}
TVLCell Txt(std::string_view v) {
  return {TVLCellKind::Text, 0, 0, v};
}
TVLCell Blob(std::string_view v) {
  return {TVLCellKind::Blob, 0, 0, v};
}
TVLCell Null() {
  return {};
}

std::string Packet(const std::vector<TVLColumn>& cols,
                   const std::vector<std::vector<TVLCell>>& rows,
                   TVLPacketFlavor f = TVLPacketFlavor::UniDAC) {
  TVLPacketWriter w(f);
  w.Begin(cols);
  for (const auto& r : rows) w.Row(r.data());
  w.End();
  TBytes out{1, 2, 3};
  w.Finish(out);
  return Str(out);
}

// The rows part of a one-column packet.
std::string RowsOf(const std::string& packet) {
  const auto a = packet.find("<ROWDATA>") + 9;
  return packet.substr(a, packet.find("</ROWDATA>") - a);
}

std::string OneValue(std::uint8_t kind, TVLCell cell, TVLPacketFlavor f = TVLPacketFlavor::UniDAC) {
  const std::string rows = RowsOf(Packet({{"V", kind, false, false, 0}}, {{cell}}, f));
  // <ROW V="..."/>
  if (rows == "<ROW />") return "(null)";
  return rows.substr(8, rows.size() - 8 - 3);
}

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

TEST(DataPacket, EmptyResultAndNullSpacing) {
  const std::vector<TVLColumn> two = {{"A", ftInteger, false, false, 0},
                                      {"B", ftInteger, false, false, 0}};
  EXPECT_EQ(RowsOf(Packet(two, {})), "");
  EXPECT_EQ(Packet({}, {}), std::string(kHead) + kMid + kTail);
  EXPECT_EQ(RowsOf(Packet(two, {{Int(1), Null()}})), "<ROW A=\"1\" />");
  EXPECT_EQ(RowsOf(Packet(two, {{Null(), Null()}})), "<ROW />");
  EXPECT_EQ(RowsOf(Packet(two, {{Null(), Int(2)}})), "<ROW B=\"2\"/>");
  EXPECT_EQ(RowsOf(Packet(two, {{Int(-3), Int(4)}})), "<ROW A=\"-3\" B=\"4\"/>");
}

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
    EXPECT_EQ(OneValue(ftOraClob, Txt("a<b"), f), "a&lt;b");
  }
  EXPECT_EQ(OneValue(ftOraClob, Txt("a<b")), "YTxi");
}

TEST(DataPacket, Escaping) {
  EXPECT_EQ(OneValue(ftString, Txt("&\"<>")), "&amp;&quot;&lt;&gt;");
  EXPECT_EQ(OneValue(ftString, Txt("&lt;")), "&amp;lt;");
  EXPECT_EQ(OneValue(ftString, Txt("it's\r\nok\t")), "it's\r\nok\t");
  EXPECT_EQ(OneValue(ftWideMemo, Txt("x>y")), "x&gt;y");
  // The vector path and the tail agree at every position and run length.
  std::string s, expected;
  for (int i = 0; i < 200; ++i) {
    const char c = "ab&c\"d<e>fghijklmnopq"[i % 21];
    s += c;
    expected += c == '&'   ? "&amp;"
                : c == '"' ? "&quot;"
                : c == '<' ? "&lt;"
                : c == '>' ? "&gt;"
                           : std::string(1, c);
    EXPECT_EQ(EscapeXml(s), expected) << i;
  }
  const std::string utf8 = "\xED\x95\x9C\xEA\xB8\x80 & \xF0\x9F\x98\x80";
  EXPECT_EQ(EscapeXml(utf8), "\xED\x95\x9C\xEA\xB8\x80 &amp; \xF0\x9F\x98\x80");
}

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
      {1.7976931348623157e308, "1.79769313486232E308"},
      {100, "100"},
      {std::nan(""), "NAN"},
      {-INFINITY, "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneralFloat(c.v), c.text) << c.v;
  EXPECT_EQ(OneValue(ftFloat, Flt(12.5)), "12.5");
  EXPECT_EQ(OneValue(ftCurrency, Flt(12.5)), "12.5");
  EXPECT_EQ(OneValue(ftCurrency, Flt(1.23456)), "1.2346");
  EXPECT_EQ(OneValue(ftCurrency, Int(7)), "7");
  EXPECT_EQ(OneValue(ftLargeint, Int(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(OneValue(ftInteger, Flt(1.5)), "1.5");  // stored as a float: written as one
  EXPECT_EQ(OneValue(ftSmallint, Txt("x&y")), "x&amp;y");
  EXPECT_EQ(OneValue(ftBoolean, Int(1)), "True");
  EXPECT_EQ(OneValue(ftBoolean, Int(0)), "False");
  EXPECT_EQ(OneValue(ftBoolean, Txt("true")), "True");
  EXPECT_EQ(OneValue(ftBoolean, Txt("f")), "False");
}

TEST(DataPacket, DateTimeForms) {
  const std::int64_t day = DateToDayNumber(2012, 12, 27);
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
  for (const auto& c : cases) {
    EXPECT_EQ(
        Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())),
        c.out);
    EXPECT_EQ(OneValue(ftBlob, Blob(c.in)), c.out);
  }
  // Every byte value, long enough for the wide path, one line.
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i & 0xFF);
  const std::string b64 = OneValue(ftBlob, Blob(all));
  EXPECT_EQ(b64.size(), 1024u);
  EXPECT_EQ(
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos);
  EXPECT_EQ(b64.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(OneValue(ftMemo, Txt("\xED\x95\x9C")), "7ZWc");
}

TEST(DataPacket, ColumnNamesThatWouldBreakTheXml) {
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

  const std::string p = Packet({{"A \"B\" <&>", ftInteger, false, false, 0},
                                {"x", ftInteger, false, false, 0},
                                {"x", ftInteger, false, false, 0},
                                {"x_1", ftInteger, false, false, 0}},
                               {{Int(1), Int(2), Int(3), Int(4)}});
  EXPECT_NE(p.find("<FIELD attrname=\"A &quot;B&quot; &lt;&amp;&gt;\" fieldtype"),
            std::string::npos);
  EXPECT_NE(p.find("<ROW A_x0020__x0022_B_x0022__x0020__x003C__x0026__x003E_=\"1\" x=\"2\" "
                   "x_1=\"3\" x_1_1=\"4\"/>"),
            std::string::npos)
      << p;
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
  EXPECT_TRUE(p == expected);
}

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
