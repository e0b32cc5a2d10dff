// Text renderings of a data packet for the command-line client.
//
// Cell text: NULL is shown as "NULL" in tables and as an empty unquoted field in CSV. A value
// of a "bin.hex" column is shown as text when its bytes are valid UTF-8 without control
// characters other than tab and line breaks, else as "0x" and upper-case hexadecimal digits.
#pragma once

#include <ostream>
#include <string>

#include "client/packet.h"

namespace velmora {

// The text of one cell (empty for NULL).
std::string CellText(const TVLPacketField& AColumn, const TVLPacketValue& AValue);

// Terminal columns taken by a UTF-8 text (East Asian wide characters count 2).
std::size_t DisplayWidth(std::string_view AText);

// Aligned table: header, rule, rows; left-aligned text, right-aligned numbers.
void WriteTable(std::ostream& AOut, const TVLDataPacket& APacket);
// RFC 4180 CSV with a header line, CR LF line ends.
void WriteCsv(std::ostream& AOut, const TVLDataPacket& APacket);

}  // namespace velmora
