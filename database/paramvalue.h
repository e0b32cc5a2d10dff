// Decoding of statement parameter values: the byte layout of each data type code, the null
// marker, and the codes each backend refuses.
//
// The value buffer holds the value's size bytes followed by one zero byte that the caller appends
// (so 8-bit text always finds its end). The decoder never reads past the end of the buffer, nor
// past the size bytes: a value shorter than its layout needs is refused with TVLError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "database/vldatetime.h"

namespace velmora {

enum class TVLValueKind : std::uint8_t {
  Null,
  Integer,    // Int (signed; the unsigned codes fit as well)
  Boolean,    // Int 0 or 1
  Float,      // Float
  Currency,   // Int = value times 10000 (four decimals)
  Text,       // Bytes: UTF-8 text
  Blob,       // Bytes: raw bytes
  Decimal,    // Bytes: exact decimal text, "-" and "." only
  Date,       // Int = day number; Stamp = the date
  Time,       // Int = milliseconds since midnight; Stamp = 1899-12-30 and the time
  DateTime,   // Int = day number * 86400000 + milliseconds; Stamp = date and time
  TimeStamp,  // Stamp, HasOffset for the timestamp-with-offset record
};

struct TVLParamValue {
  TVLValueKind Kind = TVLValueKind::Null;
  std::uint8_t DataType = 0;  // the code the client sent
  std::int32_t Size = 0;      // the size the client sent
  bool IsMemo = false;        // Text that came as ftMemo or ftWideMemo
  std::int64_t Int = 0;
  double Float = 0;
  std::string Bytes;
  TVLDateTimeParts Stamp;
};

// How a backend decodes values. UniDAC (also IBX): blob kinds keep their bytes even for the null
// marker, ftCurrency and ftBCD become scaled currency, codes without a layout are refused with
// "Field '%s' is of an unknown/unsupported type". ADO: the null marker is tested first for every
// code, ftCurrency and ftSingle become doubles, and every code outside the converter's list is
// refused with "Field Type Error!(index)".
enum class TVLParamFlavor : std::uint8_t { UniDAC, ADO };

// Decodes one SetParams value. AName is the parameter's name in the statement (for messages),
// AIndex its position. Raises TVLError (number 0) for refused codes, negative sizes, a size
// beyond the buffer, values shorter than their layout, and values that are not a valid date,
// time, timestamp or number.
TVLParamValue DecodeParamValue(TVLParamFlavor AFlavor, std::string_view AName, std::int32_t AIndex,
                               std::uint8_t ACode, std::span<const std::uint8_t> ABuffer,
                               std::int32_t ASize);

// The 34-byte BCD record as exact decimal text ("-12.50" keeps its places); false when the
// record is not a valid number (bad precision, digit or special value).
bool BcdToDecimalText(std::span<const std::uint8_t, 34> ARecord, std::string& AText);

// Text form a provider stores for temporal values: "YYYY-MM-DD", "HH:MM:SS[.fff]",
// "YYYY-MM-DD HH:MM:SS[.fff]", with "+HH:MM"/"-HH:MM" for a timestamp with offset.
std::string TemporalIsoText(const TVLParamValue& AValue);

// A Currency value (AScaled: the value times 10000) as exact decimal text with four decimals:
// "-12.3400", "0.0001". The whole int64 range, its minimum included.
std::string CurrencyText(std::int64_t AScaled);

// UTF-16LE code units -> UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(std::span<const std::uint8_t> AUnits);

}  // namespace velmora
