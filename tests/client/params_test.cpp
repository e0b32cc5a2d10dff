// Value bytes of every parameter builder, and the TYPE:VALUE text form of the command line.
#include <gtest/gtest.h>

#include "client/params.h"
#include "common/error.h"
#include "scriptedpeer.h"

namespace velmora {
namespace {

using namespace std::chrono;
using test::Bytes;

// Turns hex text into bytes, two digits per byte; a space makes the loop step back one so the next
// += 2 moves past only the space, e.g. "0A 0B" gives {0x0A, 0x0B}, and a trailing odd digit is
// ignored.
TBytes Hex(std::string_view AHex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) {
    if (AHex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// BCD values are compared as 34 bytes: the given head bytes followed by zeros up to that length.
TBytes Bcd(std::initializer_list<int> AHead) {
  TBytes out = Bytes(AHead);
  out.resize(34, 0);
  return out;
}

constexpr year_month_day kDelphiZero{year{1899}, December, day{30}};
// kStamp is 2024-05-01 13:45:07.123, matching the text "timestamp:2024-05-01 13:45:07.123", and
// kStampBytes is its expected 16-byte value; the offset builder's value is these bytes followed by
// four more holding the offset.
constexpr TVLTimeStamp kStamp{2024, 5, 1, 13, 45, 7, 123};
const TBytes kStampBytes = Hex("E8070500 01000D00 2D000700 7B000000");

// Takes a by value so it can append b and return the joined copy.
TBytes Concat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case checks both the field type and the exact value bytes. A null parameter is the single
// byte 00, so an empty string has no bytes and a zero shortint or byte is two bytes to stay
// distinct from it; narrow strings end with one zero byte, wide strings are UTF-16 low byte first
// with a two-byte terminator even when empty, and 49507123 ms is 13:45:07.123 (13×3600000 +
// 45×60000 + 7123).
TEST(ClientParams, BuilderBytes) {
  using enum TFieldType;
  const struct {
    const char* Name;
    TVLParam Param;
    TFieldType Type;
    TBytes Value;
  } cases[] = {
      {"string", ParamString("abc"), ftString, Bytes({'a', 'b', 'c', 0})},
      {"empty string is size 0, not the null marker", ParamString(""), ftString, {}},
      {"fixed char in CP949", ParamFixedChar("가"), ftFixedChar, Hex("B0A100")},
      {"memo", ParamMemo("x"), ftMemo, Bytes({'x', 0})},
      {"wide string", ParamWideString("A가"), ftWideString, Hex("4100 00AC 0000")},
      {"wide surrogate pair", ParamWideString("😀", ftFixedWideChar), ftFixedWideChar,
       Hex("3DD8 00DE 0000")},
      {"empty wide memo", ParamWideString("", ftWideMemo), ftWideMemo, Hex("0000")},
      {"smallint", ParamSmallint(-2), ftSmallint, Hex("FEFF")},
      {"integer", ParamInteger(7), ftInteger, Hex("07000000")},
      {"autoinc", ParamAutoInc(1), ftAutoInc, Hex("01000000")},
      {"word", ParamWord(65535), ftWord, Hex("FFFF")},
      {"boolean true", ParamBoolean(true), ftBoolean, Hex("0100")},
      {"boolean false", ParamBoolean(false), ftBoolean, Hex("0000")},
      {"float", ParamFloat(1.5), ftFloat, Hex("000000000000F83F")},
      {"currency", ParamCurrency(1.5), ftCurrency, Hex("000000000000F83F")},
      {"largeint", ParamLargeint(-1), ftLargeint, Hex("FFFFFFFFFFFFFFFF")},
      {"longword", ParamLongWord(0x01020304u), ftLongWord, Hex("04030201")},
      {"shortint", ParamShortint(-1), ftShortint, Hex("FF")},
      {"shortint 0 is not the null marker", ParamShortint(0), ftShortint, Hex("0000")},
      {"byte", ParamByte(200), ftByte, Hex("C8")},
      {"byte 0 is not the null marker", ParamByte(0), ftByte, Hex("0000")},
      {"single", ParamSingle(1.5f), ftSingle, Hex("0000C03F")},
      {"bcd", ParamBCD("-123.45"), ftBCD, Bcd({5, 0x82, 0x12, 0x34, 0x50})},
      {"fmtbcd below one", ParamFMTBcd("0.5"), ftFMTBcd, Bcd({1, 0x01, 0x50})},
      {"bcd zero", ParamBCD("-000"), ftBCD, Bcd({1, 0x00, 0x00})},
      {"bcd keeps trailing decimals", ParamBCD("+7.10"), ftBCD, Bcd({3, 0x02, 0x71, 0x00})},
      {"date 1899-12-30", ParamDate(kDelphiZero), ftDate, Hex("5A950A00")},
      {"date 0001-01-01", ParamDate(year_month_day{year{1}, January, day{1}}), ftDate,
       Hex("01000000")},
      {"time", ParamTime(milliseconds{49507123}), ftTime, Hex("336BF302")},
      {"datetime", ParamDateTime(kDelphiZero, milliseconds{0}), ftDateTime,
       Hex("00002C845D40CB42")},
      {"datetime with time",
       ParamDateTime(year_month_day{year{2024}, May, day{1}}, milliseconds{49507500}), ftDateTime,
       Hex("005608DD2509CD42")},
      {"timestamp", ParamTimeStamp(kStamp), ftTimeStamp, kStampBytes},
      {"timestamp offset", ParamTimeStampOffset(kStamp, 9, 30), ftTimeStampOffset,
       Concat(kStampBytes, Hex("09001E00"))},
      {"negative offset", ParamTimeStampOffset(kStamp, -3, -30), ftTimeStampOffset,
       Concat(kStampBytes, Hex("FDFFE2FF"))},
      {"blob", ParamBlob(Bytes({0, 1, 0})), ftBlob, Hex("000100")},
      {"empty ora blob", ParamBlob({}, ftOraBlob), ftOraBlob, {}},
      {"null integer", ParamNull(ftInteger), ftInteger, Hex("00")},
      {"null string", ParamNull(ftString), ftString, Hex("00")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    EXPECT_EQ(tc.Param.Type, tc.Type);
    EXPECT_EQ(tc.Param.Value, tc.Value);
  }
}

// Builders throw TVLError for a type that does not fit the builder, truncated UTF-8, or an
// out-of-range value. BCD text rejects empty input, a lone sign or point, an exponent, a trailing
// or second point, letters and a leading space, and takes 64 digits but not 65; Feb 29 of 2023,
// times outside [0, 86400000) ms, month 13, 1000 ms and an offset hour of 15 also throw.
TEST(ClientParams, BuildersRefuseWhatTheyCannotEncode) {
  using enum TFieldType;
  EXPECT_THROW(ParamString("a", ftInteger), TVLError);
  EXPECT_THROW(ParamWideString("a", ftString), TVLError);
  EXPECT_THROW(ParamWideString("\xC3"), TVLError);  // truncated UTF-8
  EXPECT_THROW(ParamBlob(Bytes({1}), ftInteger), TVLError);
  EXPECT_THROW(ParamBCD("1", ftFloat), TVLError);
  for (const char* bad : {"", ".", "-", "1e5", "1.", "1.2.3", "12a", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParamBCD(bad), TVLError);
  }
  EXPECT_NO_THROW(ParamBCD(std::string(64, '9')));
  EXPECT_THROW(ParamBCD(std::string(65, '9')), TVLError);
  EXPECT_THROW(ParamDate(year_month_day{year{2023}, February, day{29}}), TVLError);
  EXPECT_THROW(ParamTime(milliseconds{86400000}), TVLError);
  EXPECT_THROW(ParamTime(milliseconds{-1}), TVLError);
  EXPECT_THROW(ParamTimeStamp({2024, 13, 1, 0, 0, 0, 0}), TVLError);
  EXPECT_THROW(ParamTimeStamp({2024, 1, 1, 0, 0, 0, 1000}), TVLError);
  EXPECT_THROW(ParamTimeStampOffset(kStamp, 15, 0), TVLError);
  EXPECT_EQ(DayNumber(year_month_day{year{2024}, May, day{1}}), 739007);
}

// ParseParam splits on the first colon only, so "string:a:b" keeps "a:b"; type names ignore case
// and have aliases such as int, bool and bigint, and an empty value gives an empty string or blob.
// A time fraction is decimal seconds, so ".5" is 500 ms, and "13:45" is 49500000 ms; -03:30 gives
// hours -3 and minutes -30, Z gives 0 and 0, and blob hex may start with 0x.
TEST(ClientParams, TextForm) {
  using enum TFieldType;
  const struct {
    const char* Text;
    TVLParam Param;
  } cases[] = {
      {"int:7", ParamInteger(7)},
      {"INTEGER:-5", ParamInteger(-5)},
      {"integer:+5", ParamInteger(5)},
      {"string:", ParamString("")},
      {"string:a:b", ParamString("a:b")},
      {"fixedchar:가", ParamFixedChar("가")},
      {"memo:x", ParamMemo("x")},
      {"widestring:가", ParamWideString("가")},
      {"widememo:", ParamWideString("", ftWideMemo)},
      {"null:integer", ParamNull(ftInteger)},
      {"NULL:Blob", ParamNull(ftBlob)},
      {"bool:yes", ParamBoolean(true)},
      {"boolean:False", ParamBoolean(false)},
      {"smallint:-32768", ParamSmallint(-32768)},
      {"word:65535", ParamWord(65535)},
      {"largeint:-9223372036854775808", ParamLargeint(INT64_MIN)},
      {"bigint:1", ParamLargeint(1)},
      {"longword:4294967295", ParamLongWord(4294967295u)},
      {"shortint:0", ParamShortint(0)},
      {"byte:255", ParamByte(255)},
      {"float:-2.5e3", ParamFloat(-2500)},
      {"currency:1.23456", ParamCurrency(1.23456)},
      {"single:1.5", ParamSingle(1.5f)},
      {"bcd:-123.45", ParamBCD("-123.45")},
      {"fmtbcd:0.5", ParamFMTBcd("0.5")},
      {"date:1899-12-30", ParamDate(kDelphiZero)},
      {"time:13:45:07.123", ParamTime(milliseconds{49507123})},
      {"time:13:45", ParamTime(milliseconds{49500000})},
      {"time:00:00:00.5", ParamTime(milliseconds{500})},
      {"datetime:2024-05-01T13:45:07.5",
       ParamDateTime(year_month_day{year{2024}, May, day{1}}, milliseconds{49507500})},
      {"datetime:1899-12-30", ParamDateTime(kDelphiZero, milliseconds{0})},
      {"timestamp:2024-05-01 13:45:07.123", ParamTimeStamp(kStamp)},
      {"timestampoffset:2024-05-01T13:45:07.123+09:30", ParamTimeStampOffset(kStamp, 9, 30)},
      {"timestampoffset:2024-05-01T13:45:07.123-03:30", ParamTimeStampOffset(kStamp, -3, -30)},
      {"timestampoffset:2024-05-01T13:45:07.123Z", ParamTimeStampOffset(kStamp, 0, 0)},
      {"blob:0x0001FF", ParamBlob(Bytes({0, 1, 0xFF}))},
      {"blob:", ParamBlob({})},
      {"oraclob:4142", ParamBlob(Bytes({'A', 'B'}), ftOraClob)},
      {"graphic:00", ParamBlob(Bytes({0}), ftGraphic)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Text);
    EXPECT_EQ(ParseParam(tc.Text), tc.Param);
  }
}

// Each text must throw TVLError: a missing colon or value, an int beyond 32 bits or with a
// fraction, an unknown type, integers outside their type's range, an invalid date or one without
// two-digit month and day, 24:00, four fraction digits, an odd count or non-hex blob digits, an
// unknown boolean word, NaN, a single beyond float range, an offset timestamp without a time, and
// a cursor type.
TEST(ClientParams, TextFormErrors) {
  for (const char* bad : {"int",
                          "int:",
                          "int:x",
                          "int:2147483648",
                          "int:1.5",
                          "nosuch:1",
                          "smallint:40000",
                          "byte:-1",
                          "shortint:128",
                          "date:2023-02-29",
                          "date:2024-5-1",
                          "time:24:00",
                          "time:12:00:00.1234",
                          "blob:abc",
                          "blob:zz",
                          "bool:maybe",
                          "float:nan",
                          "float:",
                          "single:1e40",
                          "timestampoffset:2024-05-01",
                          "null:nosuch",
                          "cursor:1",
                          "blob:@/nonexistent/file"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseParam(bad), TVLError);
  }
}

}  // namespace
}  // namespace velmora
