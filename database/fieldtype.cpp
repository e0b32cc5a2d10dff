/*
 * Maps a one-byte data type code to its test-mode log name by indexing a constant table with the
 * code; codes at or beyond the table's length yield an empty view.
 */
#include "database/fieldtype.h"

#include <array>

namespace velmora {

namespace {
// Entries are in code order, so a code's position is its index: index 3 is "Integer", and both 36
// and 40 read "SQLTimeStamp".
constexpr std::array<std::string_view, kFieldTypeCount> kNames = {
    "Unknown",      "String",       "SmallInt",    "Integer",       "Word",
    "Boolean",      "Float",        "Currency",    "BCD",           "Date",
    "Time",         "DateTime",     "Bytes",       "VarBytes",      "AutoInc",
    "Blob",         "Memo",         "Graphic",     "FmtMemo",       "ParadoxOle",
    "dBaseOle",     "TypedBinary",  "Cursor",      "FixedChar",     "WideString",
    "LargeInt",     "ADT",          "Array",       "Reference",     "DataSet",
    "HugeBlob",     "HugeClob",     "Variant",     "Interface",     "Dispatch",
    "Guid",         "SQLTimeStamp", "FMTBcdField", "FixedWideChar", "WideMemo",
    "SQLTimeStamp", "String",       "LongWord",    "ShortInt",      "Byte",
    "Extended",     "Connection",   "Params",      "Stream",        "SQLTimeStampOffset",
    "Object",       "Single",
};
}  // namespace

std::string_view FieldTypeName(std::uint8_t ACode) noexcept {
  return ACode < kFieldTypeCount ? kNames[ACode] : std::string_view();
}

}  // namespace velmora
