/*
 * Parses an XML data packet into columns and rows with expat. ParseDataPacket first escapes raw
 * line breaks inside attribute values, then feeds the text in chunks to a parser whose element
 * callbacks drive a TPacketReader. The reader builds columns from FIELD elements and a
 * name-to-column map when FIELDS closes. It then fills one row per ROW element, decoding Base64
 * for binary columns and falling back to position for unknown attribute names. Callbacks never
 * throw: the first problem is stored in the reader, the parser is stopped, and ParseDataPacket
 * turns it into a TVLError.
 */
#include "client/packet.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "common/error.h"

namespace velmora {
namespace {

// Returns -1 for '=' and every other non-alphabet character, which DecodeBase64 rejects.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// is_transparent together with std::equal_to<> lets FByName.find take a string_view without
// building a std::string key.
struct TNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view AName) const noexcept {
    return std::hash<std::string_view>{}(AName);
  }
};

// State of one parse. Handlers never throw through expat: they record the first error and stop
// the parser.
class TPacketReader {
 public:
  explicit TPacketReader(XML_Parser AParser) : FParser(AParser) {}

  // Filled in place as elements arrive, and moved out by ParseDataPacket on success.
  TVLDataPacket Packet;
  // Holds only the first failure; later Stop calls keep it.
  std::string Error;
  // Set once the root element is DATAPACKET.
  bool SawRoot = false;

  // FDepth is counted for every element, so depth 1 is the root whatever its name.
  void Start(std::string_view AName, const XML_Char** AAttrs) {
    ++FDepth;
    if (FDepth == 1) {
      if (AName != "DATAPACKET") return Stop(fmt::format("root element is <{}>", AName));
      SawRoot = true;
      return;
    }
    // FIELD and ROW are recognised at any depth inside FIELDS or ROWDATA. They return early, so
    // they never toggle those flags.
    if (AName == "FIELD" && FInFields) return AddColumn(AAttrs);
    if (AName == "ROW" && FInRowData) return AddRow(AAttrs);
    if (AName == "FIELDS") FInFields = true;
    if (AName == "ROWDATA") FInRowData = true;
  }

  void End(std::string_view AName) {
    --FDepth;
    if (AName == "FIELDS") {
      FInFields = false;
      FByName.clear();
      // The map is built only when FIELDS closes. A ROW seen before that finds no names and is
      // matched by position only. emplace keeps an existing key, which makes the first column win.
      for (std::size_t i = 0; i < FAttrNames.size(); ++i)
        FByName.emplace(FAttrNames[i], i);  // the first of equal names wins
    }
    if (AName == "ROWDATA") FInRowData = false;
  }

  // Exceptions must not cross expat's C frames, so every failure comes through here.
  void Stop(std::string AMessage) {
    if (Error.empty()) Error = std::move(AMessage);
    // XML_FALSE makes the stop final. XML_Parse then returns an error status and ParseDataPacket
    // reports Error in place of expat's own message.
    XML_StopParser(FParser, XML_FALSE);
  }

 private:
  void AddColumn(const XML_Char** AAttrs) {
    TVLPacketField c;
    bool named = false;
    // expat passes attributes as name, value pairs ending with a null name.
    for (int i = 0; AAttrs[i]; i += 2) {
      const std::string_view key = AAttrs[i];
      const std::string_view value = AAttrs[i + 1];
      if (key == "attrname") {
        c.Name = value;
        named = true;
      } else if (key == "fieldtype") {
        c.FieldType = value;
      } else if (key == "SUBTYPE") {
        c.SubType = value;
      } else if (key == "required") {
        // Only the exact text "true" sets Required; any other value leaves it false.
        c.Required = value == "true";
      } else if (key == "WIDTH") {
        // The whole text must be an int32: "12x", "" and values beyond int32 all stop the parse.
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), c.Width);
        if (ec != std::errc() || p != value.data() + value.size())
          return Stop(fmt::format("bad WIDTH \"{}\"", value));
      }
    }
    // A nameless FIELD stops the parse and is not added as a column.
    if (!named) return Stop("FIELD without attrname");
    // The raw attrname is kept for matching row attributes, while Name is decoded for display.
    FAttrNames.push_back(c.Name);
    c.Name = DecodeXmlName(c.Name);
    Packet.Columns.push_back(std::move(c));
  }

  void AddRow(const XML_Char** AAttrs) {
    const std::size_t n = Packet.Columns.size();
    TVLPacketRow row(n);
    // The first pass marks columns that some attribute names exactly, so that the positional
    // fallback in the second pass skips them.
    FNamed.assign(n, false);
    for (int i = 0; AAttrs[i]; i += 2)
      if (auto it = FByName.find(std::string_view(AAttrs[i])); it != FByName.end())
        FNamed[it->second] = true;
    // Example: columns "a", "b_1", "c" and a row with attributes a, q, c. Here a fills column 0
    // and sets next to 1. q names no column, so it takes column 1, the first one that is neither
    // named nor filled. c then fills column 2.
    std::size_t next = 0;  // columns before this one are behind the last matched attribute
    for (int i = 0; AAttrs[i]; i += 2) {
      const std::string_view name = AAttrs[i];
      std::size_t col;
      if (auto it = FByName.find(name); it != FByName.end()) {
        col = it->second;
      } else {
        col = next;
        while (col < n && (FNamed[col] || row[col])) ++col;
        if (col >= n) return Stop(fmt::format("row attribute \"{}\" names no column", name));
      }
      // Reached when two attributes map to one column, for example an unknown name landing on a
      // column that was already filled.
      if (row[col]) return Stop(fmt::format("row holds column \"{}\" twice", name));
      const std::string_view value = AAttrs[i + 1];
      if (Packet.Columns[col].Binary()) {
        try {
          // DecodeBase64 throws TVLError, which is caught here and turned into a Stop naming the
          // column.
          const TBytes bytes = DecodeBase64(value);
          row[col].emplace(bytes.begin(), bytes.end());
        } catch (const TVLError& e) {
          return Stop(fmt::format("column \"{}\": {}", Packet.Columns[col].Name, e.what()));
        }
      } else {
        row[col].emplace(value);
      }
      // The positional fallback resumes after the column just filled, whether that column was
      // matched by name or by position.
      next = col + 1;
    }
    Packet.Rows.push_back(std::move(row));
  }

  XML_Parser FParser;
  int FDepth = 0;
  bool FInFields = false;
  bool FInRowData = false;
  std::vector<std::string> FAttrNames;  // per column, as the packet names it
  // Key is the raw attrname and value is its index in Packet.Columns.
  std::unordered_map<std::string, std::size_t, TNameHash, std::equal_to<>> FByName;
  // Per-row scratch for AddRow, sized to the column count on each ROW.
  std::vector<bool> FNamed;
};

// Start can throw std::exception, for instance from allocation, and unwinding through expat is not
// allowed, so the message is stored via Stop.
void XMLCALL OnStart(void* AUser, const XML_Char* AName, const XML_Char** AAttrs) {
  auto* r = static_cast<TPacketReader*>(AUser);
  try {
    r->Start(AName, AAttrs);
  } catch (const std::exception& e) {
    r->Stop(e.what());
  }
}

void XMLCALL OnEnd(void* AUser, const XML_Char* AName) {
  static_cast<TPacketReader*>(AUser)->End(AName);
}

// Any DOCTYPE stops the parse before its declarations are processed.
void XMLCALL OnDoctype(void* AUser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<TPacketReader*>(AUser)->Stop("document type declarations are not accepted");
}

// Lets unique_ptr free the expat parser on every exit path, including throws.
struct TParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// XML turns a literal line break or tab inside an attribute value into a space, but the packet
// writer leaves them unescaped. Writing them as character references inside quoted attribute
// values keeps the value as stored. Only tags are scanned: the packet has no text content.
std::string KeepLineBreaks(std::string_view AXml) {
  std::string out;
  out.reserve(AXml.size() + 64);
  bool inTag = false;
  char quote = 0;
  for (char c : AXml) {
    // Inside a quoted value, the closing quote ends it. A line break or tab is replaced by its
    // character reference and not copied.
    if (quote) {
      if (c == quote)
        quote = 0;
      else if (c == '\n') {
        out += "&#10;";
        continue;
      } else if (c == '\r') {
        out += "&#13;";
        continue;
      } else if (c == '\t') {
        out += "&#9;";
        continue;
      }
    } else if (inTag) {
      // Only quotes that appear inside a tag start a value, and '>' ends the tag only when it is
      // outside quotes. For example, a="x<LF>y" becomes a="x&#10;y".
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '>')
        inTag = false;
    } else if (c == '<') {
      inTag = true;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Scans left to right; any "_x" that is not followed by a valid code point and a closing '_' is
// copied literally. For example, "a_x0020_b" gives "a b", while "_x12_" stays unchanged.
std::string DecodeXmlName(std::string_view AName) {
  std::string out;
  std::size_t i = 0;
  while (i < AName.size()) {
    // "_x" + 4 or 8 hex digits + "_"
    std::size_t digits = 0;
    if (AName[i] == '_' && i + 2 < AName.size() && AName[i + 1] == 'x') {
      for (std::size_t n : {std::size_t{4}, std::size_t{8}}) {
        // The four-digit form is tried first, then the eight-digit form. Each needs its closing
        // '_' inside the string.
        if (i + 2 + n >= AName.size() || AName[i + 2 + n] != '_') continue;
        std::uint32_t v = 0;
        const char* first = AName.data() + i + 2;
        const auto [end, ec] = std::from_chars(first, first + n, v, 16);
        // Surrogates and values above 0x10FFFF are not decoded, so the text stays as written.
        if (ec == std::errc() && end == first + n && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          digits = n;
          char buf[4];
          std::size_t len;
          // Standard UTF-8: the lead byte carries the top bits and each continuation byte carries
          // six. For example, 0xE9 becomes 0xC3 0xA9.
          if (v < 0x80) {
            buf[0] = static_cast<char>(v), len = 1;
          } else if (v < 0x800) {
            buf[0] = static_cast<char>(0xC0 | v >> 6), len = 2;
          } else if (v < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | v >> 12), len = 3;
          } else {
            buf[0] = static_cast<char>(0xF0 | v >> 18), len = 4;
          }
          for (std::size_t k = 1; k < len; ++k)
            buf[k] = static_cast<char>(0x80 | ((v >> (6 * (len - 1 - k))) & 0x3F));
          out.append(buf, len);
          break;
        }
      }
    }
    if (digits) {
      // Skips "_x", the digits and the closing '_': 7 or 11 characters.
      i += digits + 3;
    } else {
      out += AName[i];
      ++i;
    }
  }
  return out;
}

// Each group of four characters yields three bytes, fewer with padding. For example, "TWE=" gives
// digits 19, 22, 4 and one pad, so v = 0x4D6100 and the output is 0x4D 0x61. Empty text gives no
// bytes.
TBytes DecodeBase64(std::string_view AText) {
  if (AText.size() % 4 != 0) throw TVLError("Base64 text length is not a multiple of 4");
  TBytes out;
  out.reserve(AText.size() / 4 * 3);
  for (std::size_t i = 0; i < AText.size(); i += 4) {
    const bool last = i + 4 == AText.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = AText[i + static_cast<std::size_t>(k)];
      // '=' is accepted only in the third or fourth position of the last group. Anywhere else it
      // reaches Base64Digit and is rejected.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      d[k] = Base64Digit(c);
      // A digit after '=' is rejected, so "TW=E" fails at offset 3.
      if (d[k] < 0 || pad > 0) throw TVLError(fmt::format("Invalid Base64 at offset {}", i + k));
    }
    const std::uint32_t v =
        (static_cast<std::uint32_t>(d[0]) << 18) | (static_cast<std::uint32_t>(d[1]) << 12) |
        (static_cast<std::uint32_t>(d[2]) << 6) | static_cast<std::uint32_t>(d[3]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Fails with TVLError on malformed XML, a DOCTYPE, a wrong or missing root, a bad WIDTH, a
// nameless FIELD, unmatched or repeated row attributes, and bad Base64.
TVLDataPacket ParseDataPacket(std::string_view AXml) {
  std::string kept;
  // The copy is made only when the input holds a line break or tab, since otherwise KeepLineBreaks
  // would change nothing.
  if (AXml.find_first_of("\n\r\t") != std::string_view::npos) {
    kept = KeepLineBreaks(AXml);
    AXml = kept;
  }
  std::unique_ptr<XML_ParserStruct, TParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) throw TVLError("Out of memory creating the XML parser");
  TPacketReader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);

  // 16 MiB per call keeps each length well inside int.
  constexpr std::size_t kChunk = 16u << 20;  // XML_Parse takes an int length
  std::size_t pos = 0;
  // do-while runs at least once, so empty input still reaches XML_Parse with final set and fails
  // as malformed XML.
  do {
    const std::size_t n = std::min(kChunk, AXml.size() - pos);
    const bool final = pos + n == AXml.size();
    if (XML_Parse(parser.get(), AXml.data() + pos, static_cast<int>(n), final) != XML_STATUS_OK) {
      // A reader error is preferred over expat's message, because a stop caused by the reader also
      // makes XML_Parse fail.
      if (!reader.Error.empty()) throw TVLError("Data packet: " + reader.Error);
      throw TVLError(fmt::format(
          "Data packet: {} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
          XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
    }
    pos += n;
  } while (pos < AXml.size());
  if (!reader.SawRoot) throw TVLError("Data packet: no DATAPACKET element");
  return std::move(reader.Packet);
}

}  // namespace velmora
