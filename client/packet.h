// Reader of XML data packets (the result sets of `K`, `O` and `L`) into columns and rows.
//
// A packet is DATAPACKET > METADATA > FIELDS > FIELD* (attributes attrname, fieldtype,
// SUBTYPE, required, WIDTH), then ROWDATA > ROW*, one attribute per non-NULL value. A missing
// attribute is NULL. Values of "bin.hex" columns are Base64 on the wire and are decoded here to
// their bytes; every other value is its UTF-8 text with the entities resolved.
//
// Row attributes are matched to columns by the FIELD's attrname, as the service writes them.
// A column's Name is its attrname with every "_xHHHH_" / "_xHHHHHHHH_" turned back into its
// character (the service encodes names that are not XML names that way:
// "count_x0028__x002A__x0029_" reads as "count(*)"; a repeated name carries "_1", "_2", ...). Older
// services wrote other row names than the attrname for such columns: an attribute whose name is no
// column's is given to the first column, after the previously matched one, that no attribute of the
// row names.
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

// One FIELD element as read from a packet (what the writer side calls a column, TVLColumn of
// database/datapacket.h, is the provider's description it was written from).
struct TVLPacketField {
  std::string Name;
  std::string FieldType;  // "int", "string", "bin.hex", ...
  std::string SubType;    // "FixedChar", "TypedBinary" or empty
  std::int32_t Width = 0;
  bool Required = false;

  bool Binary() const { return FieldType == "bin.hex"; }
  bool operator==(const TVLPacketField&) const = default;
};

// NULL or the value: UTF-8 text, or the decoded bytes of a "bin.hex" column.
using TVLPacketValue = std::optional<std::string>;
using TVLPacketRow = std::vector<TVLPacketValue>;

struct TVLDataPacket {
  std::vector<TVLPacketField> Columns;
  std::vector<TVLPacketRow> Rows;  // each row has exactly Columns.size() values
};

TVLDataPacket ParseDataPacket(std::string_view AXml);

// AName with each "_xHHHH_" and "_xHHHHHHHH_" (hex code point) replaced by its character, in
// UTF-8; everything else unchanged.
std::string DecodeXmlName(std::string_view AName);

// Standard Base64 (RFC 4648, '=' padding, no line breaks); raises TVLError on bad input.
TBytes DecodeBase64(std::string_view AText);

}  // namespace velmora
