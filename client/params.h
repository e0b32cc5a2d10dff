// Statement records and typed parameter entries of the `O` and `X` requests.
//
// A statement record is: 32-bit text length, the UTF-8 statement text, 32-bit parameter count,
// then per parameter one type code byte, a 32-bit value size and the value bytes. All integers
// are little-endian. Parameters are positional: entry i binds the statement's i-th placeholder.
//
// The builders below produce the value bytes of each supported type code. Every builder raises
// TVLError (error number 0) for a value it cannot represent; none returns a partial value.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/fieldtype.h"

namespace velmora {

// Blob kinds (15, 17 to 21) and the large-object kinds (30, 31): values are raw bytes.
bool IsBlobType(TFieldType AType);

// One parameter entry: the type code and the exact value bytes (their count is the value size).
struct TVLParam {
  TFieldType Type = TFieldType::ftUnknown;
  TBytes Value;

  bool operator==(const TVLParam&) const = default;
};

// One statement with its positional parameters.
struct TVLStatement {
  std::string SQL;  // UTF-8
  std::vector<TVLParam> Params;
};

// Appends one statement record to AOut. Raises TVLError when the text or a value is too long
// for a 32-bit size.
void AppendStatement(TBytes& AOut, const TVLStatement& AStatement);
// Payload of `O`: exactly one statement record.
TBytes EncodeOpen(const TVLStatement& AStatement);
// Payload of `X`: the statement records back to back (no statements gives an empty payload).
TBytes EncodeExec(const std::vector<TVLStatement>& AStatements);

// Day number of a calendar date: 0001-01-01 is day 1, 1899-12-30 is day 693594.
std::int32_t DayNumber(std::chrono::year_month_day ADate);

// Timestamp record fields (Fractions are milliseconds).
struct TVLTimeStamp {
  std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::uint32_t Fractions = 0;
};

// --- Builders, one per supported type code ---

// 8-bit text (ftString, ftFixedChar, ftMemo): the UTF-8 text converted to the 8-bit code page,
// followed by the terminating zero. The empty text is sent with size 0, because a single zero
// byte is the null marker and would arrive as NULL instead of ''.
TVLParam ParamString(std::string_view AUtf8, TFieldType AType = TFieldType::ftString);
TVLParam ParamFixedChar(std::string_view AUtf8);
TVLParam ParamMemo(std::string_view AUtf8);
// UTF-16LE text followed by a zero code unit (ftWideString, ftFixedWideChar, ftWideMemo).
// Raises TVLError for invalid UTF-8.
TVLParam ParamWideString(std::string_view AUtf8, TFieldType AType = TFieldType::ftWideString);
TVLParam ParamSmallint(std::int16_t AValue);
TVLParam ParamInteger(std::int32_t AValue);  // also used for ftAutoInc with AType
TVLParam ParamAutoInc(std::int32_t AValue);
TVLParam ParamWord(std::uint16_t AValue);
TVLParam ParamBoolean(bool AValue);  // 16-bit, 1 or 0
TVLParam ParamFloat(double AValue);
TVLParam ParamCurrency(double AValue);
TVLParam ParamLargeint(std::int64_t AValue);
TVLParam ParamLongWord(std::uint32_t AValue);
// 8-bit integers: the value 0 is sent as two zero bytes, since the one-byte value 0 is the
// null marker and would arrive as NULL; the receiver reads the first byte.
TVLParam ParamShortint(std::int8_t AValue);
TVLParam ParamByte(std::uint8_t AValue);
TVLParam ParamSingle(float AValue);
// A decimal number "-123.45" as the 34-byte BCD record (ftBCD or ftFMTBcd): at most 64 digits
// and 63 decimals. Raises TVLError for any other text.
TVLParam ParamBCD(std::string_view ADecimal, TFieldType AType = TFieldType::ftBCD);
TVLParam ParamFMTBcd(std::string_view ADecimal);
TVLParam ParamDate(std::chrono::year_month_day ADate);     // raises for an invalid date
TVLParam ParamTime(std::chrono::milliseconds ATimeOfDay);  // 0 <= value < 24 h, else raises
// Day number times 86400000 plus the milliseconds since midnight, as a double.
TVLParam ParamDateTime(std::chrono::year_month_day ADate, std::chrono::milliseconds ATimeOfDay);
TVLParam ParamTimeStamp(const TVLTimeStamp& AValue);
TVLParam ParamTimeStampOffset(const TVLTimeStamp& AValue, std::int16_t ATimeZoneHour,
                              std::int16_t ATimeZoneMinute);
// Raw bytes for a blob or large-object kind; raises TVLError for any other code.
TVLParam ParamBlob(std::span<const std::uint8_t> ABytes, TFieldType AType = TFieldType::ftBlob);
// The null marker (one zero byte) for any code. For blob kinds some backends store it as a
// one-byte blob instead of NULL.
TVLParam ParamNull(TFieldType AType);

// --- Text form, as the command-line client takes it: "TYPE:VALUE" ---

// Parses one "TYPE:VALUE" argument (type names in docs/client.md; case-insensitive); "TYPE:"
// followed by nothing is an empty value, and "null:TYPE" gives the null marker of TYPE.
// Raises TVLError naming the problem for an unknown type or a malformed value.
TVLParam ParseParam(std::string_view AText);

}  // namespace velmora
