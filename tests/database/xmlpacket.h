// A strict reader of data packets for the tests: libexpat with nothing repaired beforehand, and
// values looked up by the FIELD's attrname, as a client dataset reads a packet. A packet that is
// not well-formed, two FIELDs with one attrname, or a row attribute that names no column make
// the read fail with the reason.
#pragma once

#include <expat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct TXmlField {
  std::string Name;  // attrname
  std::string Type;  // fieldtype
  std::string SubType;
  bool Required = false;
  int Width = 0;
  bool operator==(const TXmlField&) const = default;
};

struct TXmlPacket {
  std::string Error;  // empty when the packet was read
  std::vector<TXmlField> Fields;
  // Per row: attrname -> value with the entities and character references resolved.
  std::vector<std::map<std::string, std::string>> Rows;

  bool Ok() const { return Error.empty(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& f : Fields) n.push_back(f.Name);
    return n;
  }
  // The value of column AName in row ARow; nullopt for NULL.
  std::optional<std::string> Value(std::size_t ARow, const std::string& AName) const {
    const auto& r = Rows.at(ARow);
    auto it = r.find(AName);
    if (it == r.end()) return std::nullopt;
    return it->second;
  }
};

namespace xmlpacket_detail {

struct TState {
  XML_Parser Parser;
  TXmlPacket* Out;
  int Depth = 0;
  bool InFields = false, InRows = false;

  void Fail(std::string AWhy) {
    if (Out->Error.empty()) Out->Error = std::move(AWhy);
    XML_StopParser(Parser, XML_FALSE);
  }
};

inline void XMLCALL OnStart(void* AUser, const XML_Char* AName, const XML_Char** AAttrs) {
  auto* s = static_cast<TState*>(AUser);
  const std::string_view name = AName;
  ++s->Depth;
  if (s->Depth == 1 && name != "DATAPACKET")
    return s->Fail("root element <" + std::string(name) + ">");
  if (name == "FIELDS") s->InFields = true;
  if (name == "ROWDATA") s->InRows = true;
  if (name == "FIELD" && s->InFields) {
    TXmlField f;
    bool named = false;
    for (int i = 0; AAttrs[i]; i += 2) {
      const std::string_view k = AAttrs[i], v = AAttrs[i + 1];
      if (k == "attrname") f.Name = v, named = true;
      if (k == "fieldtype") f.Type = v;
      if (k == "SUBTYPE") f.SubType = v;
      if (k == "required") f.Required = v == "true";
      if (k == "WIDTH") f.Width = std::stoi(std::string(v));
    }
    if (!named) return s->Fail("FIELD without attrname");
    for (const auto& g : s->Out->Fields)
      if (g.Name == f.Name) return s->Fail("two FIELDs named \"" + f.Name + "\"");
    s->Out->Fields.push_back(std::move(f));
  }
  if (name == "ROW" && s->InRows) {
    std::map<std::string, std::string> row;
    for (int i = 0; AAttrs[i]; i += 2) {
      const std::string k = AAttrs[i];
      bool known = false;
      for (const auto& f : s->Out->Fields) known = known || f.Name == k;
      if (!known) return s->Fail("row attribute \"" + k + "\" names no FIELD");
      row[k] = AAttrs[i + 1];
    }
    s->Out->Rows.push_back(std::move(row));
  }
}

inline void XMLCALL OnEnd(void* AUser, const XML_Char* AName) {
  auto* s = static_cast<TState*>(AUser);
  --s->Depth;
  if (std::string_view(AName) == "FIELDS") s->InFields = false;
  if (std::string_view(AName) == "ROWDATA") s->InRows = false;
}

}  // namespace xmlpacket_detail

inline TXmlPacket ReadPacketStrict(std::string_view AXml) {
  TXmlPacket out;
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                      &XML_ParserFree);
  xmlpacket_detail::TState state{parser.get(), &out};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), xmlpacket_detail::OnStart, xmlpacket_detail::OnEnd);
  if (XML_Parse(parser.get(), AXml.data(), static_cast<int>(AXml.size()), XML_TRUE) !=
          XML_STATUS_OK &&
      out.Error.empty())
    out.Error = std::string("not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                " at column " + std::to_string(XML_GetCurrentColumnNumber(parser.get()));
  if (out.Error.empty() && AXml.find("<DATAPACKET") == std::string_view::npos)
    out.Error = "no DATAPACKET";
  return out;
}

}  // namespace velmora::test
