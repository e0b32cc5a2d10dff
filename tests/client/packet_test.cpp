// The data packet reader and its table and CSV renderings.
#include <gtest/gtest.h>

#include <sstream>

#include "client/format.h"
#include "client/packet.h"
#include "common/error.h"

namespace velmora {
namespace {

// The fixed XML text around every test packet: kHead opens the FIELDS list, kMid closes the
// metadata and opens ROWDATA, and kTail closes both, so a test writes only its FIELD and ROW
// elements.
const std::string kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><DATAPACKET Version="2.0">)"
    R"(<METADATA><FIELDS>)";
const std::string kMid = R"(</FIELDS><PARAMS LCID="0"/></METADATA><ROWDATA>)";
const std::string kTail = R"(</ROWDATA></DATAPACKET>)";

// Builds a complete packet from FIELD and ROW elements; an empty ARows gives a packet with columns
// and no rows.
std::string Packet(const std::string& AFields, const std::string& ARows) {
  return kHead + AFields + kMid + ARows + kTail;
}

TEST(ClientPacket, WorkedExample) {
  const std::string xml =
      Packet(R"(<FIELD attrname="ID" fieldtype="int" required="true" WIDTH="0"/>)"
             R"(<FIELD attrname="NAME" fieldtype="string" required="false" WIDTH="20"/>)",
             R"(<ROW ID="1" NAME="A&amp;B"/><ROW ID="2" />)");
  // The second ROW has no NAME attribute, so its NAME is std::nullopt, which keeps a NULL apart
  // from an empty string; "&amp;" decodes to a single "&".
  const TVLDataPacket p = ParseDataPacket(xml);
  ASSERT_EQ(p.Columns.size(), 2u);
  // Fields compare as name, type, SubType, width and required, with SubType empty when the FIELD
  // has no SUBTYPE attribute.
  EXPECT_EQ(p.Columns[0], (TVLPacketField{"ID", "int", "", 0, true}));
  EXPECT_EQ(p.Columns[1], (TVLPacketField{"NAME", "string", "", 20, false}));
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0], (TVLPacketRow{"1", "A&B"}));
  EXPECT_EQ(p.Rows[1], (TVLPacketRow{"2", std::nullopt}));
}

TEST(ClientPacket, TrickyValues) {
  const std::string xml = Packet(
      R"(<FIELD attrname="A" fieldtype="string" SUBTYPE="FixedChar" required="false" WIDTH="5"/>)"
      R"(<FIELD attrname="B" fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="C" fieldtype="string" required="false" WIDTH="10"/>)",
      // entities (a stored "&lt;" arrives as "&amp;lt;"), apostrophe and line break unescaped
      R"(<ROW A="&amp;&quot;&lt;&gt;&amp;lt;" B="AAEC/w==" C="it's
x"/>)"
      // NULL first, empty blob, empty text
      R"(<ROW B="" C=""/>)"
      // all NULL, and a last-column NULL with the trailing space
      R"(<ROW />)"
      R"(<ROW A="가나" B="YQ==" />)");
  // Entities are decoded once, so "&amp;lt;" becomes the text "&lt;"; the bin.hex column holds
  // Base64 that decodes to raw bytes, here four including a zero and 0xFF, and the line break
  // inside C is kept as "\n".
  const TVLDataPacket p = ParseDataPacket(xml);
  EXPECT_EQ(p.Columns[0].SubType, "FixedChar");
  EXPECT_TRUE(p.Columns[1].Binary());
  ASSERT_EQ(p.Rows.size(), 4u);
  EXPECT_EQ(p.Rows[0][0], "&\"<>&lt;");
  EXPECT_EQ(p.Rows[0][1], std::string("\x00\x01\x02\xFF", 4));
  EXPECT_EQ(p.Rows[0][2], "it's\nx");
  EXPECT_EQ(p.Rows[1], (TVLPacketRow{std::nullopt, "", ""}));  // empty blob is not NULL
  EXPECT_EQ(p.Rows[2], (TVLPacketRow{std::nullopt, std::nullopt, std::nullopt}));
  // Hangul text passes through unchanged, "YQ==" decodes to "a", and the missing C becomes NULL
  // even though the ROW has a space before "/>".
  EXPECT_EQ(p.Rows[3], (TVLPacketRow{"가나", "a", std::nullopt}));
}

TEST(ClientPacket, EmptyResultAndClientList) {
  const TVLDataPacket empty = ParseDataPacket(
      Packet(R"(<FIELD attrname="X" fieldtype="i8" required="false" WIDTH="0"/>)", ""));
  // With an empty ROWDATA the columns are still read from the metadata and Rows is empty.
  EXPECT_EQ(empty.Columns.size(), 1u);
  EXPECT_TRUE(empty.Rows.empty());

  // The client list: no encoding in the declaration, no WIDTH or required on some fields.
  const std::string list =
      R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)"
      R"(<FIELD attrname="IP" fieldtype="string" required="true" WIDTH="32"/>)"
      R"(<FIELD attrname="ConnTime" fieldtype="datetime" required="true"/>)"
      R"(<FIELD attrname="GroupID" fieldtype="string" WIDTH="50"/>)"
      R"(<FIELD attrname="UserID" fieldtype="string" WIDTH="50"/>)"
      R"(</FIELDS><PARAMS LCID="0"/></METADATA><ROWDATA>)"
      R"(<ROW IP="127.0.0.1" ConnTime="20240501T13:45:0705" GroupID="A&amp;B&lt;1&gt;" UserID=""/>)"
      R"(</ROWDATA></DATAPACKET>)";
  // A FIELD without WIDTH gets width 0 and one without required gets Required false; the XML
  // declaration here has no encoding attribute and is still accepted.
  const TVLDataPacket p = ParseDataPacket(list);
  ASSERT_EQ(p.Columns.size(), 4u);
  EXPECT_EQ(p.Columns[1], (TVLPacketField{"ConnTime", "datetime", "", 0, true}));
  EXPECT_FALSE(p.Columns[2].Required);
  // UserID="" stays an empty string, not NULL, and the escaped group name decodes to "A&B<1>".
  EXPECT_EQ(p.Rows.at(0), (TVLPacketRow{"127.0.0.1", "20240501T13:45:0705", "A&B<1>", ""}));
}

// Row attributes whose names differ from the column names are placed by position.
TEST(ClientPacket, RenamedRowAttributes) {
  const std::string xml =
      Packet(R"x(<FIELD attrname="count(*)" fieldtype="int" required="false" WIDTH="0"/>)x"
             R"(<FIELD attrname="N" fieldtype="int" required="false" WIDTH="0"/>)"
             R"(<FIELD attrname="a b" fieldtype="string" required="false" WIDTH="0"/>)",
             R"(<ROW count___="3" N="4" a_b="x"/><ROW N="5" a_b="y"/><ROW count___="6"/>)");
  // Row 1 shows that placement does not follow the order of attributes in the ROW: its first
  // attribute N still lands in column 1, leaving column 0 NULL, and row 2 fills only column 0.
  const TVLDataPacket p = ParseDataPacket(xml);
  EXPECT_EQ(p.Columns[0].Name, "count(*)");
  ASSERT_EQ(p.Rows.size(), 3u);
  EXPECT_EQ(p.Rows[0], (TVLPacketRow{"3", "4", "x"}));
  EXPECT_EQ(p.Rows[1], (TVLPacketRow{std::nullopt, "5", "y"}));
  EXPECT_EQ(p.Rows[2], (TVLPacketRow{"6", std::nullopt, std::nullopt}));
}

// The service's names: FIELD attrname and ROW attribute are the same; names that are not XML
// names arrive encoded and are shown decoded; repeats keep their "_<k>".
TEST(ClientPacket, EncodedAndRepeatedNames) {
  const std::string xml = Packet(
      R"(<FIELD attrname="id" fieldtype="int" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="id_2" fieldtype="int" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="id_1" fieldtype="int" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="count_x0028__x002A__x0029_" fieldtype="int" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="A_x0020_B" fieldtype="string" required="false" WIDTH="0"/>)"
      R"(<FIELD attrname="_x0031_st" fieldtype="string" required="false" WIDTH="0"/>)",
      R"(<ROW id="1" id_2="2" id_1="3" count_x0028__x002A__x0029_="4" A_x0020_B="a&#13;&#10;b" _x0031_st="&#9;"/>)"
      R"(<ROW id_1="5" _x0031_st="x"/>)");
  // Column order follows the FIELD elements, so id_2 stays before id_1 and both keep their suffix,
  // while _xHHHH_ escapes such as _x0020_ are decoded; the character references "&#13;&#10;" and
  // "&#9;" become CR LF and a tab.
  const TVLDataPacket p = ParseDataPacket(xml);
  std::vector<std::string> names;
  for (const auto& c : p.Columns) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id_2", "id_1", "count(*)", "A B", "1st"}));
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0], (TVLPacketRow{"1", "2", "3", "4", "a\r\nb", "\t"}));
  EXPECT_EQ(p.Rows[1],
            (TVLPacketRow{std::nullopt, std::nullopt, "5", std::nullopt, std::nullopt, "x"}));
  // Only the table's header line is compared; it shows the decoded names as column titles.
  std::ostringstream table;
  WriteTable(table, p);
  EXPECT_EQ(table.str().substr(0, table.str().find('\n')),
            "id   | id_2 | id_1 | count(*) | A B    | 1st");

  // Pairs of encoded and expected names for DecodeXmlName: four or eight hex digits between "_x"
  // and "_" decode to that code point as UTF-8 in either letter case, while two digits, non-hex
  // digits, a missing closing underscore or a lone surrogate such as D800 leave the text
  // unchanged, and "__x0041__" shows the underscores around an escape are kept.
  const struct {
    const char* In;
    const char* Out;
  } names2[] = {{"plain", "plain"},
                {"a_x0020_b", "a b"},
                {"_x00e9_t_x00E9_", "\xC3\xA9t\xC3\xA9"},
                {"_x0001F600_", "\xF0\x9F\x98\x80"},
                {"_x0001_", "\x01"},
                {"_x00FF_", "\xC3\xBF"},
                {"_x12_", "_x12_"},
                {"_xZZZZ_", "_xZZZZ_"},
                {"_x0041", "_x0041"},
                {"_xD800_", "_xD800_"},
                {"__x0041__", "_A_"},
                {"_", "_"}};
  for (const auto& n : names2) EXPECT_EQ(DecodeXmlName(n.In), n.Out) << n.In;
}

TEST(ClientPacket, MalformedPacketsAreRefused) {
  const std::string field =
      R"(<FIELD attrname="B" fieldtype="bin.hex" required="false" WIDTH="0"/>)";
  // Each input must throw TVLError: an unclosed ROW, a row attribute that is not an XML name,
  // Base64 with a bad character, a length not a multiple of four or padding before the end, a ROW
  // with more attributes than columns, a root other than DATAPACKET, a DOCTYPE, a non-numeric
  // WIDTH, and a FIELD without attrname.
  const struct {
    const char* Name;
    std::string Xml;
  } cases[] = {
      {"empty", ""},
      {"not XML", "hello"},
      {"truncated", Packet(field, R"(<ROW B="AA==")")},
      {"unescaped name in a row", Packet(field, R"x(<ROW count(*)="1"/>)x")},
      {"bad Base64", Packet(field, R"(<ROW B="A*=="/>)")},
      {"Base64 length", Packet(field, R"(<ROW B="AAA"/>)")},
      {"padding inside", Packet(field, R"(<ROW B="A=AA"/>)")},
      {"more attributes than columns", Packet(field, R"(<ROW B="" X="1"/>)")},
      {"other root", "<ROOT/>"},
      {"document type", R"(<!DOCTYPE d [<!ENTITY e "x">]><DATAPACKET/>)"},
      {"bad WIDTH", Packet(R"(<FIELD attrname="X" fieldtype="int" WIDTH="w"/>)", "")},
      {"FIELD without name", Packet(R"(<FIELD fieldtype="int"/>)", "")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    EXPECT_THROW(ParseDataPacket(tc.Xml), TVLError);
  }
}

// "TQ==" decodes to one byte and "TWE=" to two, while a length of three, three padding characters,
// or padding followed by another group all throw.
TEST(ClientPacket, Base64) {
  EXPECT_TRUE(DecodeBase64("").empty());
  EXPECT_EQ(DecodeBase64("TWFu"), (TBytes{'M', 'a', 'n'}));
  EXPECT_EQ(DecodeBase64("TWE="), (TBytes{'M', 'a'}));
  EXPECT_EQ(DecodeBase64("TQ=="), (TBytes{'M'}));
  EXPECT_EQ(DecodeBase64("+/+/"), (TBytes{0xFB, 0xFF, 0xBF}));
  EXPECT_THROW(DecodeBase64("TQ="), TVLError);
  EXPECT_THROW(DecodeBase64("T==="), TVLError);
  EXPECT_THROW(DecodeBase64("TQ==TQ=="), TVLError);
}

TEST(ClientFormat, TableAndCsv) {
  const std::string xml = Packet(
      R"(<FIELD attrname="ID" fieldtype="int" required="true" WIDTH="0"/>)"
      R"(<FIELD attrname="NAME" fieldtype="string" required="false" WIDTH="20"/>)"
      R"(<FIELD attrname="B" fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0"/>)",
      R"(<ROW ID="1" NAME="가나" B="AP8="/><ROW ID="22" NAME="a,&quot;b&quot;" B="aGk="/>)"
      R"(<ROW ID="3" B=""/>)");
  // ID is right-aligned and NAME is padded by display width, where each Hangul syllable counts two
  // columns (DisplayWidth("가a") is 3), so "가나" fills 4 of NAME's 5; NULL prints as "NULL", and the
  // blob with bytes 00 FF prints as 0x00FF while the one decoding to "hi" prints as text.
  const TVLDataPacket p = ParseDataPacket(xml);
  std::ostringstream table;
  WriteTable(table, p);
  EXPECT_EQ(table.str(),
            "ID | NAME  | B\n"
            "---+-------+-------\n"
            " 1 | 가나  | 0x00FF\n"
            "22 | a,\"b\" | hi\n"
            " 3 | NULL  | \n"
            "(3 rows)\n");
  std::ostringstream csv;
  // CSV ends lines with CRLF, quotes a field holding a comma or quote and doubles its quotes, and
  // writes NULL as nothing but an empty value as "" so the two stay distinct.
  WriteCsv(csv, p);
  EXPECT_EQ(csv.str(),
            "ID,NAME,B\r\n"
            "1,가나,0x00FF\r\n"
            "22,\"a,\"\"b\"\"\",hi\r\n"
            "3,,\"\"\r\n");
  EXPECT_EQ(DisplayWidth("가a"), 3u);
}

}  // namespace
}  // namespace velmora
