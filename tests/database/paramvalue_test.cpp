/*
 * Tests DecodeParamValue, which turns a field type code, a byte buffer and a declared size into a
 * typed TVLParamValue under the UniDAC or ADO flavor. It also tests the field type name table and
 * CurrencyText. Buffers come from the shared helpers, which append one zero byte past the value,
 * so sizes are usually one less than the buffer length. Failures surface as TVLError and are
 * checked by message text through ErrorOf.
 */
#include "database/paramvalue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/codepage.h"
#include "common/error.h"
#include "database/fieldtype.h"
#include "paramvalues.h"

namespace velmora {
namespace {

using namespace velmora::test;

// Fixes the parameter name to P, which the error messages quote, and defaults to the UniDAC
// flavor.
TVLParamValue Decode(std::uint8_t code, const TBytes& buf, std::int32_t size,
                     TVLParamFlavor f = TVLParamFlavor::UniDAC) {
  return DecodeParamValue(f, "P", 2, code, buf, size);
}

// Returns the message of the TVLError the decode throws, after checking that its error number is
// 0. A decode that succeeds yields (no error), so checks that search for a phrase fail rather than
// pass.
std::string ErrorOf(std::uint8_t code, const TBytes& buf, std::int32_t size,
                    TVLParamFlavor f = TVLParamFlavor::UniDAC) {
  try {
    Decode(code, buf, size, f);
  } catch (const TVLError& e) {
    EXPECT_EQ(e.ErrorNo(), 0);
    return e.what();
  }
  return "(no error)";
}

// Several codes share a display name, such as ftTimeStamp and ftOraTimeStamp, and a code with no
// entry gives the empty name. The loop requires every code below kFieldTypeCount to have a name.
TEST(FieldType, TestModeNames) {
  EXPECT_EQ(FieldTypeName(ftUnknown), "Unknown");
  EXPECT_EQ(FieldTypeName(ftSmallint), "SmallInt");
  EXPECT_EQ(FieldTypeName(ftDBaseOle), "dBaseOle");
  EXPECT_EQ(FieldTypeName(ftOraBlob), "HugeBlob");
  EXPECT_EQ(FieldTypeName(ftTimeStamp), "SQLTimeStamp");
  EXPECT_EQ(FieldTypeName(ftFMTBcd), "FMTBcdField");
  EXPECT_EQ(FieldTypeName(ftOraTimeStamp), "SQLTimeStamp");
  EXPECT_EQ(FieldTypeName(ftOraInterval), "String");
  EXPECT_EQ(FieldTypeName(ftTimeStampOffset), "SQLTimeStampOffset");
  EXPECT_EQ(FieldTypeName(ftSingle), "Single");
  EXPECT_EQ(FieldTypeName(52), "");
  for (int i = 0; i < kFieldTypeCount; ++i)
    EXPECT_FALSE(FieldTypeName(static_cast<std::uint8_t>(i)).empty()) << i;
  // ftMemo does not count as a blob kind, and ftOraClob counts as a large object while plain
  // ftBlob does not.
  EXPECT_TRUE(IsBlobKind(ftBlob) && IsBlobKind(ftTypedBinary) && !IsBlobKind(ftMemo));
  EXPECT_TRUE(IsLargeObjectKind(ftOraClob) && !IsLargeObjectKind(ftBlob));
}

// Unsigned codes widen into the 64-bit Int without sign wrap, so ftLongWord 4000000000 stays
// positive. ftBoolean 0x0100, whose first byte is zero, still decodes as 1, and ftCursor decodes
// as Integer 0 whatever its bytes hold.
TEST(ParamValue, FixedWidthNumbers) {
  struct Case {
    std::uint8_t code;
    TBytes buf;
    TVLValueKind kind;
    std::int64_t i;
  } cases[] = {
      {ftSmallint, Value<std::int16_t>(-2), TVLValueKind::Integer, -2},
      {ftInteger, Value<std::int32_t>(-70000), TVLValueKind::Integer, -70000},
      {ftAutoInc, Value<std::int32_t>(7), TVLValueKind::Integer, 7},
      {ftWord, Value<std::uint16_t>(65535), TVLValueKind::Integer, 65535},
      {ftLongWord, Value<std::uint32_t>(4000000000u), TVLValueKind::Integer, 4000000000LL},
      {ftLargeint, Value<std::int64_t>(-9000000000000000000LL), TVLValueKind::Integer,
       -9000000000000000000LL},
      {ftShortint, Value<std::int8_t>(-5), TVLValueKind::Integer, -5},
      {ftByte, Value<std::uint8_t>(200), TVLValueKind::Integer, 200},
      {ftBoolean, Value<std::uint16_t>(0x0100), TVLValueKind::Boolean, 1},
      {ftBoolean, Value<std::uint16_t>(0), TVLValueKind::Boolean, 0},
      {ftCursor, Value<std::int32_t>(99), TVLValueKind::Integer, 0},
  };
  for (const auto& c : cases) {
    // SizeOf drops the appended zero, so a two-byte value is decoded with size 2 and never hits
    // the single-zero-byte NULL marker. That is why ftBoolean 0 decodes as false rather than NULL.
    const auto v = Decode(c.code, c.buf, SizeOf(c.buf));
    EXPECT_EQ(v.Kind, c.kind) << int(c.code);
    EXPECT_EQ(v.Int, c.i) << int(c.code);
    EXPECT_EQ(v.DataType, c.code);
  }
  EXPECT_DOUBLE_EQ(Decode(ftFloat, Value(2.5), 8).Float, 2.5);
  EXPECT_DOUBLE_EQ(Decode(ftSingle, Value(1.25f), 4).Float, 1.25);
}

// UniDAC scales the double by 10000 and rounds, so 1.23456 gives 12345.6 and then 12346. ADO keeps
// the double as Float. A value far beyond the scaled 64-bit range is refused.
TEST(ParamValue, CurrencyScaledForUniDACAndDoubleForADO) {
  const auto u = Decode(ftCurrency, Value(1.23456), 8);
  EXPECT_EQ(u.Kind, TVLValueKind::Currency);
  EXPECT_EQ(u.Int, 12346);
  EXPECT_EQ(Decode(ftCurrency, Value(-0.00005), 8).Int, -1);  // half away from zero
  const auto a = Decode(ftCurrency, Value(1.23456), 8, TVLParamFlavor::ADO);
  EXPECT_EQ(a.Kind, TVLValueKind::Float);
  EXPECT_DOUBLE_EQ(a.Float, 1.23456);
  const auto s = Decode(ftSingle, Value(0.1f), 4, TVLParamFlavor::ADO);
  // The float 0.1f widened to double keeps the float's own value, not the decimal 0.1.
  EXPECT_EQ(s.Float, static_cast<double>(0.1f));
  EXPECT_NE(ErrorOf(ftCurrency, Value(1e300), 8).find("currency range"), std::string::npos);
}

// The one decimal text of a currency value, which three providers bind.
TEST(ParamValue, CurrencyText) {
  // Four decimal places always print, with a leading 0 for values under one unit.
  EXPECT_EQ(CurrencyText(0), "0.0000");
  EXPECT_EQ(CurrencyText(1), "0.0001");
  EXPECT_EQ(CurrencyText(-1), "-0.0001");
  EXPECT_EQ(CurrencyText(123400), "12.3400");
  EXPECT_EQ(CurrencyText(-123456789), "-12345.6789");
  // Both 64-bit extremes print exactly, with the negative side ending in 8, one more than the
  // positive limit's 7.
  EXPECT_EQ(CurrencyText(INT64_MAX), "922337203685477.5807");
  EXPECT_EQ(CurrencyText(INT64_MIN), "-922337203685477.5808");
}

TEST(ParamValue, Bcd) {
  // ftBCD becomes currency (four decimals, rounded); 0 when the record does not convert.
  struct Case {
    const char* text;
    std::int64_t currency;
  } cases[] = {{"12.5", 125000},
               {"-12.34567", -123457},
               {"0.00004", 0},
               {"123456789.1234", 1234567891234},
               {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    // BcdRecord stores the digit count, then a sign bit 0x80 combined with the decimal places,
    // then two digits per byte, high nibble first. -12.34567 scales to -123456.7 and rounds to
    // -123457, 0.00004 rounds to 0, and the twenty-digit integer does not convert.
    const TBytes r = BcdRecord(c.text);
    const auto v = Decode(ftBCD, r, 34);
    EXPECT_EQ(v.Kind, TVLValueKind::Currency) << c.text;
    EXPECT_EQ(v.Int, c.currency) << c.text;
  }
  TBytes special = BcdRecord("1.5");
  // Setting the 0x40 bit in the sign-and-places byte gives a record that does not convert, so it
  // yields 0 rather than an error.
  special[1] |= 0x40;
  EXPECT_EQ(Decode(ftBCD, special, 34).Int, 0);

  // ftFMTBcd is exact.
  EXPECT_EQ(Decode(ftFMTBcd, BcdRecord("-0012.50"), 34).Bytes, "-12.50");
  // Leading zeros are dropped but trailing fraction zeros are kept, and digits beyond the 64-bit
  // currency range survive as text.
  EXPECT_EQ(Decode(ftFMTBcd, BcdRecord("12345678901234567890.123456789"), 34).Bytes,
            "12345678901234567890.123456789");
  TBytes badDigit = BcdRecord("1");
  // The first nibble becomes 10, which is not a decimal digit, so ftFMTBcd throws instead of
  // returning text.
  badDigit[2] = 0xA0;
  EXPECT_NE(ErrorOf(ftFMTBcd, badDigit, 34).find("BCD"), std::string::npos);
  // The BCD codes are refused by ADO.
  EXPECT_EQ(ErrorOf(ftBCD, BcdRecord("1"), 34, TVLParamFlavor::ADO), "Field Type Error!(2)");
  EXPECT_EQ(ErrorOf(ftFMTBcd, BcdRecord("1"), 34, TVLParamFlavor::ADO), "Field Type Error!(2)");
}

TEST(ParamValue, DatesAndTimes) {
  // Day numbers count from 1 as 0001-01-01, so 734864 is 2012-12-27, and 0 is refused.
  auto d = Decode(ftDate, Value<std::int32_t>(kDayNumber18991230), 4);
  EXPECT_EQ(TemporalIsoText(d), "1899-12-30");
  d = Decode(ftDate, Value<std::int32_t>(1), 4);
  EXPECT_EQ(TemporalIsoText(d), "0001-01-01");
  d = Decode(ftDate, Value<std::int32_t>(734864), 4);
  EXPECT_EQ(TemporalIsoText(d), "2012-12-27");

  // Time is milliseconds since midnight: 13*3600000 + 34*60000 + 49000 + 5 = 48889005. A zero
  // fraction is left out of the text.
  auto t = Decode(ftTime, Value<std::int32_t>(48889005), 4);
  EXPECT_EQ(TemporalIsoText(t), "13:34:49.005");
  t = Decode(ftTime, Value<std::int32_t>(0), 4);
  EXPECT_EQ(TemporalIsoText(t), "00:00:00");

  // ftDateTime: rounded to whole milliseconds, then split.
  const double ms = 734864.0 * 86400000.0 + 48889999.6;
  // 48889999.6 rounds up to 48890000, which carries into the seconds, so the result is 13:34:50
  // with no fraction; 48889004.5 rounds to 48889005.
  auto dt = Decode(ftDateTime, Value(ms), 8);
  EXPECT_EQ(TemporalIsoText(dt), "2012-12-27 13:34:50");
  dt = Decode(ftDateTime, Value(734864.0 * 86400000.0 + 48889004.5), 8);
  EXPECT_EQ(TemporalIsoText(dt), "2012-12-27 13:34:49.005");

  // The record holds six 16-bit fields and a 32-bit millisecond count, 16 bytes in all. A leap day
  // is valid in 2024 but refused in 2023.
  auto ts = Decode(ftTimeStamp, TimeStampRecord(2024, 2, 29, 23, 59, 59, 999), 16);
  EXPECT_EQ(TemporalIsoText(ts), "2024-02-29 23:59:59.999");
  TBytes off = TimeStampRecord(2024, 1, 2, 3, 4, 5, 0);
  // The two 16-bit offset fields go at bytes 16 to 19, before the helper's trailing zero, giving
  // the 20-byte size that ftTimeStampOffset is decoded with.
  off.insert(off.end() - 1, {0xF7, 0xFF, 0xE2, 0xFF});  // -9 h, -30 min
  auto tso = Decode(ftTimeStampOffset, off, 20);
  EXPECT_EQ(TemporalIsoText(tso), "2024-01-02 03:04:05-09:30");

  EXPECT_NE(ErrorOf(ftDate, Value<std::int32_t>(0), 4).find("day number 0"), std::string::npos);
  // 86400000 is a full day, one past the last valid millisecond of a day.
  EXPECT_NE(ErrorOf(ftTime, Value<std::int32_t>(86400000), 4).find("time of day"),
            std::string::npos);
  EXPECT_NE(ErrorOf(ftDateTime, Value(std::nan("")), 8).find("date-time"), std::string::npos);
  EXPECT_NE(ErrorOf(ftTimeStamp, TimeStampRecord(2023, 2, 29, 0, 0, 0, 0), 16).find("timestamp"),
            std::string::npos);
}

TEST(ParamValue, Text) {
  // SetCodePage selects the code page that 8-bit text is converted from into UTF-8.
  SetCodePage("CP949");
  // 8-bit text in the code page, up to the first zero byte.
  const TBytes korean = Raw("\xC7\xD1\xB1\xDB");  // "한글" in CP949
  auto v = Decode(ftString, korean, 4);
  EXPECT_EQ(v.Kind, TVLValueKind::Text);
  EXPECT_EQ(v.Bytes, "\xED\x95\x9C\xEA\xB8\x80");
  // The size of 5 covers cd, but decoding stops at the zero byte.
  EXPECT_EQ(Decode(ftFixedChar, Raw(std::string("ab\0cd", 5)), 5).Bytes, "ab");
  EXPECT_TRUE(Decode(ftMemo, Raw("memo"), 4).IsMemo);
  // Size 0 is the empty text; the single byte 0 is NULL.
  EXPECT_EQ(Decode(ftString, Raw(""), 0).Kind, TVLValueKind::Text);
  EXPECT_EQ(Decode(ftString, Raw(std::string(1, '\0')), 1).Kind, TVLValueKind::Null);
  // UTF-16LE up to the first zero unit or the end of the size bytes.
  const TBytes w = Utf16(u"A\uD55C\U0001F600");
  // The surrogate pair becomes a single four-byte UTF-8 sequence.
  EXPECT_EQ(Decode(ftWideString, w, SizeOf(w)).Bytes, "A\xED\x95\x9C\xF0\x9F\x98\x80");
  const TBytes noZero = Utf16(u"xy", false);
  // Without a zero unit, the whole size of 4 bytes, two units, is decoded.
  EXPECT_EQ(Decode(ftFixedWideChar, noZero, 4).Bytes, "xy");
  const TBytes lone = Utf16(u"\xD800z");
  // An unpaired high surrogate becomes a three-byte replacement sequence instead of failing the
  // decode.
  EXPECT_EQ(Decode(ftWideMemo, lone, SizeOf(lone)).Bytes, "\xEF\xBF\xBDz");
}

TEST(ParamValue, NullMarkerAndBlobs) {
  const TBytes zero = Raw(std::string(1, '\0'));
  // Non-blob codes: the single zero byte leaves the parameter NULL, not 0.
  for (std::uint8_t code : {ftShortint, ftByte, ftInteger, ftString, ftDate, ftWideString})
    EXPECT_EQ(Decode(code, zero, 1).Kind, TVLValueKind::Null) << int(code);
  // UniDAC: blob and large-object kinds keep the byte; ADO: NULL.
  for (std::uint8_t code : {ftBlob, ftGraphic, ftTypedBinary, ftOraBlob, ftOraClob}) {
    const auto u = Decode(code, zero, 1);
    EXPECT_EQ(u.Kind, TVLValueKind::Blob) << int(code);
    EXPECT_EQ(u.Bytes, std::string(1, '\0'));
    EXPECT_EQ(Decode(code, zero, 1, TVLParamFlavor::ADO).Kind, TVLValueKind::Null);
  }
  // Size 0 is an empty blob; the appended zero byte is never part of the blob.
  const auto empty = Decode(ftBlob, Raw(""), 0);
  EXPECT_EQ(empty.Kind, TVLValueKind::Blob);
  EXPECT_TRUE(empty.Bytes.empty());
  // Embedded zero bytes stay in the blob; only the size bounds it.
  EXPECT_EQ(Decode(ftBlob, Raw(std::string("a\0b", 3)), 3).Bytes, std::string("a\0b", 3));
  // The null marker comes before the type check: a refused code that is NULL is not refused.
  EXPECT_EQ(Decode(ftBytes, zero, 1).Kind, TVLValueKind::Null);
}

TEST(ParamValue, RefusedCodesWithExactMessages) {
  const TBytes v = Value<std::int32_t>(1);
  EXPECT_EQ(ErrorOf(ftUnknown, v, 4), "Field 'P' is of an unknown type");
  for (std::uint8_t code : std::initializer_list<std::uint8_t>{
           ftBytes, ftVarBytes, ftADT, ftArray, ftReference, ftDataSet, ftVariant, ftInterface,
           ftIDispatch, ftGuid, ftOraTimeStamp, ftOraInterval, ftExtended, ftConnection, ftParams,
           ftStream, ftObject, std::uint8_t{52}, std::uint8_t{255}})
    EXPECT_EQ(ErrorOf(code, v, 4), "Field 'P' is of an unsupported type") << int(code);
  // ADO refuses a different set of codes, including ftBCD, ftCursor and ftFMTBcd, which UniDAC
  // accepts. It uses one fixed message that does not name the parameter.
  for (std::uint8_t code : std::initializer_list<std::uint8_t>{ftUnknown, ftBCD, ftBytes, ftCursor,
                                                               ftFMTBcd, ftGuid, std::uint8_t{60}})
    EXPECT_EQ(ErrorOf(code, v, 4, TVLParamFlavor::ADO), "Field Type Error!(2)") << int(code);
  // Every code the ADO converter accepts decodes.
  for (std::uint8_t code : std::initializer_list<std::uint8_t>{
           1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 16, 23, 24, 25, 36, 38, 39, 42, 43, 44, 49, 51}) {
    // Every buffer has 21 bytes with size 20, enough for the widest fixed record. A zero-filled
    // date, date-time or timestamp would be an invalid day or calendar date, so those get valid
    // values padded back out to 21 bytes.
    TBytes buf(21, 0);
    buf[0] = 1;
    if (code == ftTimeStamp || code == ftTimeStampOffset) {
      buf = TimeStampRecord(2020, 1, 1, 0, 0, 0, 0);
      buf.insert(buf.end(), 4, 0);
    } else if (code == ftDate) {
      buf = Value<std::int32_t>(700000);
      buf.resize(21, 0);
    } else if (code == ftDateTime) {
      buf = Value(700000.0 * 86400000.0);
      buf.resize(21, 0);
    }
    EXPECT_NO_THROW(Decode(code, buf, 20, TVLParamFlavor::ADO)) << int(code);
  }
}

TEST(ParamValue, ShortOrOversizedValuesAreRefused) {
  struct Case {
    std::uint8_t code;
    std::int32_t size;
  } cases[] = {{ftSmallint, 1},         {ftInteger, 3}, {ftLargeint, 7}, {ftFloat, 4},
               {ftBoolean, 1},          {ftDate, 2},    {ftDateTime, 7}, {ftTimeStamp, 15},
               {ftTimeStampOffset, 16}, {ftBCD, 33},    {ftFMTBcd, 1},   {ftSingle, 2},
               {ftCurrency, 0},         {ftShortint, 0}};
  for (const auto& c : cases) {
    // Each size is too small for its type, and the 0x11 fill keeps a size-1 buffer from being the
    // NULL marker. Size 0 is refused for numbers, although it is the empty value for text and
    // blobs.
    TBytes buf(static_cast<std::size_t>(c.size) + 1, 0x11);  // never the null marker
    const std::string e = ErrorOf(c.code, buf, c.size);
    EXPECT_NE(e.find("its type needs"), std::string::npos) << int(c.code) << ": " << e;
  }
  // A size beyond the buffer or a negative size is refused before anything is read.
  const TBytes four = Value<std::int32_t>(5);
  // The buffer holds five bytes, so sizes 100 and 6 both exceed it.
  EXPECT_NE(ErrorOf(ftBlob, four, 100).find("exceeds"), std::string::npos);
  EXPECT_NE(ErrorOf(ftString, four, 6).find("exceeds"), std::string::npos);
  EXPECT_NE(ErrorOf(ftInteger, four, -1).find("negative"), std::string::npos);
  // 8-bit text without a zero byte inside the size bytes stops at the size.
  const TBytes noZero = {'a', 'b', 'c'};
  // A size equal to the buffer length is accepted, with no appended zero needed.
  EXPECT_EQ(Decode(ftString, noZero, 3).Bytes, "abc");
}

}  // namespace
}  // namespace velmora
