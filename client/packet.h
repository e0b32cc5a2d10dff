// Reader of XML data packets (the result sets of `K`, `O` and `L`) into columns and rows.
//
// A packet is DATAPACKET > METADATA > FIELDS > FIELD* (attributes attrname, fieldtype,
// SUBTYPE, required, WIDTH), then ROWDATA > ROW*, one attribute per non-NULL value. A missing
// attribute is NULL. Values of "bin.hex" columns are Base64 on the wire and are decoded here to
// their bytes; every other value is its UTF-8 text with the entities resolved.
//
// Row attributes are matched to columns by name. An attribute whose name is no column's (a
// name the writer had to change to keep the XML well-formed) is given to the first column,
// after the previously matched one, that no attribute of the row names exactly.
//
// Parsing uses libexpat; a packet that is not well-formed XML, has a document type
// declaration, misses DATAPACKET, or holds invalid Base64 raises TVLError naming the problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace velmora {

struct TVLColumn {
  std::string Name;
  std::string FieldType;  // "int", "string", "bin.hex", ...
  std::string SubType;    // "FixedChar", "TypedBinary" or empty
  std::int32_t Width = 0;
  bool Required = false;

  bool Binary() const { return FieldType == "bin.hex"; }
  bool operator==(const TVLColumn&) const = default;
};

// NULL or the value: UTF-8 text, or the decoded bytes of a "bin.hex" column.
using TVLValue = std::optional<std::string>;
using TVLRow = std::vector<TVLValue>;

struct TVLDataPacket {
  std::vector<TVLColumn> Columns;
  std::vector<TVLRow> Rows;  // each row has exactly Columns.size() values
};

TVLDataPacket ParseDataPacket(std::string_view AXml);

// Standard Base64 (RFC 4648, '=' padding, no line breaks); raises TVLError on bad input.
TBytes DecodeBase64(std::string_view AText);

}  // namespace velmora
