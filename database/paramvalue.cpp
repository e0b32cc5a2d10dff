/*
 * Turns one raw parameter value from the wire into a TVLParamValue, and supplies the text
 * conversions providers use for decimal, currency, UTF-16 and temporal values. DecodeParamValue
 * checks the size against the buffer, handles the one-byte zero null marker, and keeps blob bytes
 * as they are. It then tests the code against the flavor's layout list and reads each code's fixed
 * layout, refusing bad input with TVLError through Refuse and Need. BCD records go through
 * BcdToDecimalText, and through BcdToCurrency for scaled currency; day numbers and milliseconds
 * become Stamp parts through SetDayNumber and SetTimeOfDay.
 */
#include "database/paramvalue.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/codepage.h"
#include "common/error.h"
#include "database/fieldtype.h"

namespace velmora {

namespace {

template <typename T>
T ReadLE(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the platform is little-endian, as the wire is
  return v;
}

// Messages name the parameter and its type, as in "Parameter 'p' (Integer): ...".
[[noreturn]] void Refuse(std::string_view AName, std::uint8_t ACode, const std::string& AWhy) {
  throw TVLError("Parameter '" + std::string(AName) + "' (" + std::string(FieldTypeName(ACode)) +
                 "): " + AWhy);
}

// Sizes are compared as signed numbers; DecodeParamValue has already refused negative sizes before
// any call.
void Need(std::string_view AName, std::uint8_t ACode, std::int32_t ASize, std::int32_t ANeed) {
  if (ASize < ANeed)
    Refuse(AName, ACode,
           "the value has " + std::to_string(ASize) + " byte(s), its type needs " +
               std::to_string(ANeed));
}

// AValue with the fixed-width little-endian integer T read from p (after the size check).
template <typename T>
TVLParamValue IntegerValue(TVLParamValue AValue, std::string_view AName, std::uint8_t ACode,
                           std::int32_t ASize, const std::uint8_t* p) {
  Need(AName, ACode, ASize, static_cast<std::int32_t>(sizeof(T)));
  AValue.Kind = TVLValueKind::Integer;
  AValue.Int = ReadLE<T>(p);
  return AValue;
}

// Codes with a readable layout under the UniDAC flavor; DecodeParamValue refuses every other code
// before its switch.
bool UniDACHasLayout(std::uint8_t c) {
  switch (c) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftAutoInc:
    case ftMemo:
    case ftCursor:
    case ftFixedChar:
    case ftWideString:
    case ftLargeint:
    case ftTimeStamp:
    case ftFMTBcd:
    case ftFixedWideChar:
    case ftWideMemo:
    case ftLongWord:
    case ftShortint:
    case ftByte:
    case ftTimeStampOffset:
    case ftSingle:
      return true;
    default:
      return false;
  }
}

// The ADO converter's list: UniDAC's without the BCD kinds and the cursor.
bool ADOHasLayout(std::uint8_t c) {
  return UniDACHasLayout(c) && c != ftBCD && c != ftFMTBcd && c != ftCursor;
}

void SetDayNumber(TVLParamValue& v, std::string_view AName, std::uint8_t ACode, std::int64_t day) {
  if (!DayNumberToDate(day, v.Stamp.Year, v.Stamp.Month, v.Stamp.Day))
    Refuse(AName, ACode, "day number " + std::to_string(day) + " is not a date of years 1 to 9999");
}

// Splits milliseconds since midnight: 3661001 gives 01:01:01.001. Hours are not taken modulo 24,
// so callers pass values below kMsPerDay.
void SetTimeOfDay(TVLParamValue& v, std::int64_t ms) {
  v.Stamp.Hour = static_cast<int>(ms / 3600000);
  v.Stamp.Minute = static_cast<int>(ms / 60000 % 60);
  v.Stamp.Second = static_cast<int>(ms / 1000 % 60);
  v.Stamp.Millisecond = static_cast<int>(ms % 1000);
}

// Currency from a double: times 10000, rounded half away from zero.
std::int64_t ToCurrency(std::string_view AName, std::uint8_t ACode, double d) {
  // std::round rounds halves away from zero, and 12.34 gives 123400. The 9.2e18 bound lies below
  // the int64 maximum of about 9.22e18, so the cast stays in range; NaN and infinities are refused
  // as well.
  const double scaled = std::round(d * 10000.0);
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
    Refuse(AName, ACode, "the value is out of the currency range");
  return static_cast<std::int64_t>(scaled);
}

// BCD -> currency; false when the record is invalid or the value does not fit.
bool BcdToCurrency(std::span<const std::uint8_t, 34> r, std::int64_t& AOut) {
  // Works on the decimal text: v accumulates the magnitude as a 128-bit number, places counts the
  // decimals read (-1 until the point), and only the first four decimals enter v.
  std::string text;
  if (!BcdToDecimalText(r, text)) return false;
  const bool neg = !text.empty() && text[0] == '-';
  std::size_t p = neg ? 1 : 0;
  unsigned __int128 v = 0;
  int places = -1;
  bool roundUp = false;
  for (; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '.') {
      places = 0;
      continue;
    }
    // Tracing "1.23456": v reaches 12345 after four decimals, the 6 sets roundUp, and the result
    // is 12346, that is 1.2346.
    if (places >= 4) {  // the fifth decimal decides the rounding; the rest cannot change it
      if (places == 4) roundUp = c >= '5';
      ++places;
      continue;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Stops the accumulation well before 128-bit overflow; a magnitude this large cannot fit int64
    // after scaling anyway.
    if (v > static_cast<unsigned __int128>(INT64_MAX) * 10) return false;
    if (places >= 0) ++places;
  }
  if (places < 0) places = 0;
  // Pads to four decimals: "12.5" leaves v at 125 with places 1, and times 1000 gives 125000.
  for (int k = std::min(places, 4); k < 4; ++k) v *= 10;
  // Rounding acts on the magnitude, so a negative value also rounds away from zero.
  if (roundUp) ++v;
  if (v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  AOut = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

bool BcdToDecimalText(std::span<const std::uint8_t, 34> r, std::string& AText) {
  // Record layout: byte 0 holds the digit count; byte 1 holds the sign bit 0x80, the special bit
  // 0x40 and the decimal places in its low six bits. The digits follow, two per byte, high nibble
  // first.
  const int precision = r[0];
  const bool negative = (r[1] & 0x80) != 0;
  const bool special = (r[1] & 0x40) != 0;
  const int places = r[1] & 0x3F;
  if (precision < 1 || precision > 64 || special) return false;
  std::string digits;
  digits.reserve(static_cast<std::size_t>(precision + places));
  for (int i = 0; i < precision; ++i) {
    const std::uint8_t b = r[2 + static_cast<std::size_t>(i / 2)];
    const int d = i % 2 == 0 ? b >> 4 : b & 0x0F;
    // A nibble above 9 is not a digit and makes the record invalid.
    if (d > 9) return false;
    digits.push_back(static_cast<char>('0' + d));
  }
  // More places than digits: the missing leading digits are zeros.
  if (places > precision) digits.insert(0, static_cast<std::size_t>(places - precision), '0');
  // After padding, digits holds at least places characters, so both substrings are in range:
  // precision 3 and places 5 with digits 125 give "00125" and then "0.00125".
  std::string intPart = digits.substr(0, digits.size() - static_cast<std::size_t>(places));
  const std::string fracPart = digits.substr(digits.size() - static_cast<std::size_t>(places));
  const auto nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  // A negative zero such as -0.00 is written without its minus sign.
  const bool isZero = intPart == "0" && fracPart.find_first_not_of('0') == std::string::npos;
  AText.clear();
  if (negative && !isZero) AText.push_back('-');
  AText += intPart;
  if (!fracPart.empty()) {
    AText.push_back('.');
    AText += fracPart;
  }
  return true;
}

std::string CurrencyText(std::int64_t AScaled) {
  // Negating in unsigned arithmetic gives the magnitude even for the int64 minimum, whose negation
  // has no signed value.
  const std::uint64_t a =
      AScaled < 0 ? 0 - static_cast<std::uint64_t>(AScaled) : static_cast<std::uint64_t>(AScaled);
  char buf[32];
  // The remainder is padded to four digits: -123400 gives "-12.3400", and 1 gives "0.0001".
  const int len = std::snprintf(buf, sizeof buf, "%s%llu.%04llu", AScaled < 0 ? "-" : "",
                                static_cast<unsigned long long>(a / 10000),
                                static_cast<unsigned long long>(a % 10000));
  return std::string(buf, static_cast<std::size_t>(len));
}

std::string Utf16LeToUtf8(std::span<const std::uint8_t> AUnits) {
  std::string out;
  out.reserve(AUnits.size());
  // An odd trailing byte belongs to no code unit and is dropped.
  const std::size_t n = AUnits.size() / 2;
  // Encodes one code point as one to four UTF-8 bytes, chosen by its range.
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = ReadLE<std::uint16_t>(AUnits.data() + 2 * i);
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const std::uint32_t lo = ReadLE<std::uint16_t>(AUnits.data() + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone high or low surrogate is replaced by U+FFFD.
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string TemporalIsoText(const TVLParamValue& v) {
  std::string out;
  switch (v.Kind) {
    case TVLValueKind::Date:
      AppendIsoDate(out, v.Stamp);
      break;
    case TVLValueKind::Time:
      AppendIsoTime(out, v.Stamp);
      break;
    case TVLValueKind::DateTime:
    case TVLValueKind::TimeStamp:
      AppendIsoDate(out, v.Stamp);
      out.push_back(' ');
      AppendIsoTime(out, v.Stamp);
      if (v.Stamp.HasOffset) {
        // The offset is written as a sign, two-digit hours and two-digit minutes: -330 gives
        // "-05:30".
        const int off = v.Stamp.OffsetMinutes;
        const int a = off < 0 ? -off : off;
        out.push_back(off < 0 ? '-' : '+');
        out.push_back(static_cast<char>('0' + a / 600));
        out.push_back(static_cast<char>('0' + a / 60 % 10));
        out.push_back(':');
        out.push_back(static_cast<char>('0' + a % 60 / 10));
        out.push_back(static_cast<char>('0' + a % 10));
      }
      break;
    // Other kinds, Null included, give an empty string.
    default:
      break;
  }
  return out;
}

TVLParamValue DecodeParamValue(TVLParamFlavor AFlavor, std::string_view AName, std::int32_t AIndex,
                               std::uint8_t ACode, std::span<const std::uint8_t> ABuffer,
                               std::int32_t ASize) {
  TVLParamValue v;
  v.DataType = ACode;
  v.Size = ASize;
  // Both size checks run before any byte is read, so every later read stays within ABuffer.
  if (ASize < 0) Refuse(AName, ACode, "negative value size " + std::to_string(ASize));
  if (static_cast<std::size_t>(ASize) > ABuffer.size())
    Refuse(AName, ACode,
           "value size " + std::to_string(ASize) + " exceeds the " +
               std::to_string(ABuffer.size()) + " byte(s) supplied");
  const std::uint8_t* p = ABuffer.data();
  // The null marker is a value of exactly one zero byte.
  const bool nullMarker = ASize == 1 && p[0] == 0;

  // Under ADO the marker means null for every code, blobs included.
  if (AFlavor == TVLParamFlavor::ADO && nullMarker) return v;
  // Under UniDAC, blob and large-object kinds keep their bytes, so a single zero byte stays a
  // one-byte blob.
  if (IsBlobKind(ACode) || IsLargeObjectKind(ACode)) {
    v.Kind = TVLValueKind::Blob;
    v.Bytes.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(ASize));
    return v;
  }
  // From here on, the null marker also means null for the UniDAC flavor.
  if (nullMarker) return v;

  // The layout check comes before the switch; ADO's message carries the parameter's position,
  // UniDAC's its name.
  if (AFlavor == TVLParamFlavor::ADO) {
    if (!ADOHasLayout(ACode)) throw TVLError("Field Type Error!(" + std::to_string(AIndex) + ")");
  } else if (ACode == ftUnknown) {
    throw TVLError("Field '" + std::string(AName) + "' is of an unknown type");
  } else if (!UniDACHasLayout(ACode)) {
    throw TVLError("Field '" + std::string(AName) + "' is of an unsupported type");
  }

  switch (ACode) {
    case ftString:
    case ftFixedChar:
    case ftMemo: {
      // 8-bit text ends at the first zero byte within the size, or at the size, and AnsiToUtf8
      // converts those bytes.
      const auto* end =
          static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(ASize)));
      const std::size_t len =
          end ? static_cast<std::size_t>(end - p) : static_cast<std::size_t>(ASize);
      v.Kind = TVLValueKind::Text;
      v.IsMemo = ACode == ftMemo;
      v.Bytes = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(p), len));
      return v;
    }
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo: {
      // Wide text ends at the first all-zero code unit; an odd last byte is ignored.
      std::size_t units = static_cast<std::size_t>(ASize) / 2;
      for (std::size_t i = 0; i < units; ++i)
        if (p[2 * i] == 0 && p[2 * i + 1] == 0) {
          units = i;
          break;
        }
      v.Kind = TVLValueKind::Text;
      v.IsMemo = ACode == ftWideMemo;
      v.Bytes = Utf16LeToUtf8(std::span<const std::uint8_t>(p, units * 2));
      return v;
    }
    case ftSmallint:
      // Each integer code reads its own width and signedness; ftAutoInc shares the 32-bit signed
      // layout of ftInteger.
      return IntegerValue<std::int16_t>(v, AName, ACode, ASize, p);
    case ftWord:
      return IntegerValue<std::uint16_t>(v, AName, ACode, ASize, p);
    case ftInteger:
    case ftAutoInc:
      return IntegerValue<std::int32_t>(v, AName, ACode, ASize, p);
    case ftLongWord:
      return IntegerValue<std::uint32_t>(v, AName, ACode, ASize, p);
    case ftLargeint:
      return IntegerValue<std::int64_t>(v, AName, ACode, ASize, p);
    case ftShortint:
      return IntegerValue<std::int8_t>(v, AName, ACode, ASize, p);
    case ftByte:
      return IntegerValue<std::uint8_t>(v, AName, ACode, ASize, p);
    case ftBoolean:
      // Boolean takes two bytes, and any nonzero value becomes 1.
      Need(AName, ACode, ASize, 2);
      v.Kind = TVLValueKind::Boolean;
      v.Int = ReadLE<std::uint16_t>(p) != 0 ? 1 : 0;
      return v;
    case ftFloat:
      Need(AName, ACode, ASize, 8);
      v.Kind = TVLValueKind::Float;
      v.Float = ReadLE<double>(p);
      return v;
    case ftSingle:
      Need(AName, ACode, ASize, 4);
      v.Kind = TVLValueKind::Float;
      v.Float = static_cast<double>(ReadLE<float>(p));
      return v;
    case ftCurrency:
      Need(AName, ACode, ASize, 8);
      // ADO keeps the currency as the double it arrived as; UniDAC scales it through ToCurrency.
      if (AFlavor == TVLParamFlavor::ADO) {
        v.Kind = TVLValueKind::Float;
        v.Float = ReadLE<double>(p);
      } else {
        v.Kind = TVLValueKind::Currency;
        v.Int = ToCurrency(AName, ACode, ReadLE<double>(p));
      }
      return v;
    case ftBCD:
      Need(AName, ACode, ASize, 34);
      v.Kind = TVLValueKind::Currency;
      // An invalid or out-of-range BCD record gives currency 0 rather than an error, whereas
      // ftFMTBcd below refuses an invalid record.
      if (!BcdToCurrency(std::span<const std::uint8_t, 34>(p, 34), v.Int)) v.Int = 0;
      return v;
    case ftFMTBcd:
      Need(AName, ACode, ASize, 34);
      v.Kind = TVLValueKind::Decimal;
      if (!BcdToDecimalText(std::span<const std::uint8_t, 34>(p, 34), v.Bytes))
        Refuse(AName, ACode, "the BCD record is not a valid number");
      return v;
    case ftCursor:
      // A cursor reads no value bytes and becomes the integer 0.
      v.Kind = TVLValueKind::Integer;
      v.Int = 0;
      return v;
    case ftDate: {
      Need(AName, ACode, ASize, 4);
      v.Kind = TVLValueKind::Date;
      // The day number goes into Int and, through SetDayNumber, into the Stamp date.
      v.Int = ReadLE<std::int32_t>(p);
      SetDayNumber(v, AName, ACode, v.Int);
      return v;
    }
    case ftTime: {
      Need(AName, ACode, ASize, 4);
      const std::int32_t ms = ReadLE<std::int32_t>(p);
      // kMsPerDay itself is rejected, so the time stays below 24:00.
      if (ms < 0 || ms >= kMsPerDay)
        Refuse(AName, ACode, std::to_string(ms) + " ms is not a time of day");
      v.Kind = TVLValueKind::Time;
      v.Int = ms;
      SetTimeOfDay(v, ms);
      return v;
    }
    case ftDateTime: {
      Need(AName, ACode, ASize, 8);
      // The double counts milliseconds; it is rounded first, then must be at least one day and
      // below 3652060 days.
      const double d = std::round(ReadLE<double>(p));
      if (!std::isfinite(d) || d < static_cast<double>(kMsPerDay) ||
          d >= static_cast<double>(3652060LL * kMsPerDay))
        Refuse(AName, ACode, "the value is not a date-time of years 1 to 9999");
      const auto total = static_cast<std::int64_t>(d);
      v.Kind = TVLValueKind::DateTime;
      v.Int = total;
      // Integer division splits the total: 3 days plus 3661000 ms gives day 3 at 01:01:01.000.
      SetDayNumber(v, AName, ACode, total / kMsPerDay);
      SetTimeOfDay(v, total % kMsPerDay);
      return v;
    }
    case ftTimeStamp:
    case ftTimeStampOffset: {
      // The record holds six 16-bit fields (year, month, day, hour, minute, second) and a 32-bit
      // millisecond count; the offset form adds 16-bit offset hours and minutes.
      Need(AName, ACode, ASize, ACode == ftTimeStamp ? 16 : 20);
      TVLDateTimeParts& t = v.Stamp;
      t.Year = ReadLE<std::uint16_t>(p);
      t.Month = ReadLE<std::uint16_t>(p + 2);
      t.Day = ReadLE<std::uint16_t>(p + 4);
      t.Hour = ReadLE<std::uint16_t>(p + 6);
      t.Minute = ReadLE<std::uint16_t>(p + 8);
      t.Second = ReadLE<std::uint16_t>(p + 10);
      const std::uint32_t fractions = ReadLE<std::uint32_t>(p + 12);
      // Fractions are milliseconds and must be below 1000.
      if (!IsValidDate(t.Year, t.Month, t.Day) || fractions >= 1000 ||
          !IsValidTime(t.Hour, t.Minute, t.Second, static_cast<int>(fractions)))
        Refuse(AName, ACode, "the timestamp record is not a valid date and time");
      t.Millisecond = static_cast<int>(fractions);
      if (ACode == ftTimeStampOffset) {
        const int oh = ReadLE<std::int16_t>(p + 16);
        const int om = ReadLE<std::int16_t>(p + 18);
        // Offset hours and minutes must share a sign or be zero: -5 and -30 give -330 minutes,
        // while -5 and 30 are refused.
        if (oh < -14 || oh > 14 || om < -59 || om > 59 || (oh < 0 && om > 0) || (oh > 0 && om < 0))
          Refuse(AName, ACode, "the time zone offset is not valid");
        t.HasOffset = true;
        t.OffsetMinutes = oh * 60 + om;
      }
      v.Kind = TVLValueKind::TimeStamp;
      return v;
    }
    default:
      break;
  }
  throw TVLError("Field '" + std::string(AName) + "' is of an unsupported type");
}

}  // namespace velmora
