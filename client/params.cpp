/*
 * Builds the binary parameter records and statement buffers sent over the wire. A parameter is its
 * field type plus value bytes: fixed-size little-endian numbers, zero-terminated text, packed BCD,
 * day and millisecond counts, or raw blob bytes. A single zero byte means NULL, so several
 * builders avoid producing exactly that. ParseParam turns command-line text "TYPE:VALUE" into a
 * parameter by looking up the type name and running the matching text parser, whose result goes to
 * the typed Param builder. AppendStatement then writes length-prefixed SQL and the parameter list,
 * and EncodeOpen and EncodeExec wrap it for one statement or many.
 */
#include "client/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/codec.h"
#include "common/codepage.h"
#include "common/error.h"

namespace velmora {
namespace {

using namespace std::chrono;

// Put copies native bytes, so the build is limited to hosts whose order already matches the wire.
static_assert(std::endian::native == std::endian::little, "wire integers are little-endian");

// Appends the object representation of AValue, for example int32 1 as 01 00 00 00.
template <typename T>
void Put(TBytes& AOut, T AValue) {
  const std::size_t at = AOut.size();
  AOut.resize(at + sizeof(T));
  std::memcpy(AOut.data() + at, &AValue, sizeof(T));
}

template <typename T>
TVLParam Fixed(TFieldType AType, T AValue) {
  TVLParam p{AType, {}};
  Put(p.Value, AValue);
  return p;
}

// Wire sizes and counts are int32, so anything above 2147483647 bytes or entries throws instead of
// wrapping.
std::int32_t CheckedSize(std::size_t ASize, const char* AWhat) {
  if (ASize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw TVLError(fmt::format("{} is too long ({} bytes)", AWhat, ASize));
  return static_cast<std::int32_t>(ASize);
}

// Decodes UTF-8 into code points; raises on invalid input.
std::u32string Utf8ToUtf32(std::string_view AText) {
  std::u32string out;
  for (std::size_t i = 0; i < AText.size();) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(AText, i, cp);
    // The error gives the byte offset of the bad sequence.
    if (len == 0) throw TVLError(fmt::format("Invalid UTF-8 at byte {}", i));
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::int64_t TimeOfDayMs(milliseconds ATimeOfDay) {
  const auto ms = ATimeOfDay.count();
  // Valid range is [0, 86400000): midnight is 0, and a full day is rejected.
  if (ms < 0 || ms >= 86400000) throw TVLError(fmt::format("Time of day out of range: {} ms", ms));
  return ms;
}

void CheckDate(year_month_day ADate) {
  // ok() rejects impossible days such as a 30th of February. Years are limited to 1 through 9999.
  if (!ADate.ok() || ADate.year() < year{1} || ADate.year() > year{9999})
    throw TVLError("Invalid date");
}

// --- text parsing helpers for ParseParam ---

std::string Lower(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char avoids undefined behaviour from tolower on negative char values. The
  // result is used for case-insensitive type names and Boolean words.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename T>
T ParseInt(std::string_view AText) {
  T v{};
  std::string_view s = AText;
  // from_chars does not accept a leading '+', so it is stripped first. "+" alone and "" then fail
  // the empty check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An out-of-range value fails through ec, so "40000" is rejected as int16. For unsigned T, "-1"
  // fails because from_chars rejects the sign.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    throw TVLError(fmt::format("Not an integer in range: \"{}\"", AText));
  return v;
}

double ParseDouble(std::string_view AText) {
  double v = 0;
  const auto [p, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), v);
  // from_chars accepts "inf" and "nan", which isfinite then rejects. "1e999" fails as out of
  // range, and a leading '+' is not accepted.
  if (AText.empty() || ec != std::errc() || p != AText.data() + AText.size() || !std::isfinite(v))
    throw TVLError(fmt::format("Not a number: \"{}\"", AText));
  return v;
}

// Fixed-width decimal field of exactly ADigits digits.
unsigned Digits(std::string_view AText, std::size_t APos, std::size_t ADigits, const char* AWhat) {
  // Exactly ADigits ASCII digits with no sign or spaces. A field running past the end throws
  // instead of reading out of bounds.
  if (APos + ADigits > AText.size()) throw TVLError(fmt::format("Bad {}: \"{}\"", AWhat, AText));
  unsigned v = 0;
  for (std::size_t i = APos; i < APos + ADigits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(AText[i])))
      throw TVLError(fmt::format("Bad {}: \"{}\"", AWhat, AText));
    v = v * 10 + static_cast<unsigned>(AText[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD"
year_month_day ParseDate(std::string_view AText) {
  // Separators are checked before the digits. Year 0 is rejected below, and four digits cap the
  // year at 9999.
  if (AText.size() != 10 || AText[4] != '-' || AText[7] != '-')
    throw TVLError(fmt::format("Bad date (YYYY-MM-DD): \"{}\"", AText));
  const year_month_day d{year{static_cast<int>(Digits(AText, 0, 4, "date"))},
                         month{Digits(AText, 5, 2, "date")}, day{Digits(AText, 8, 2, "date")}};
  if (!d.ok() || d.year() < year{1}) throw TVLError(fmt::format("Invalid date: \"{}\"", AText));
  return d;
}

struct TClock {
  unsigned H = 0, M = 0, S = 0, Ms = 0;
};

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff" (1 to 3 fraction digits, read as milliseconds).
TClock ParseClock(std::string_view AText) {
  TClock c;
  // Hours and minutes are always two digits, so "9:30" is rejected. Each optional part must follow
  // exactly at its position.
  if (AText.size() < 5 || AText[2] != ':') throw TVLError(fmt::format("Bad time: \"{}\"", AText));
  c.H = Digits(AText, 0, 2, "time");
  c.M = Digits(AText, 3, 2, "time");
  std::size_t pos = 5;
  if (pos < AText.size()) {
    if (AText[pos] != ':') throw TVLError(fmt::format("Bad time: \"{}\"", AText));
    c.S = Digits(AText, pos + 1, 2, "time");
    pos += 3;
    if (pos < AText.size()) {
      if (AText[pos] != '.' || AText.size() - pos - 1 < 1 || AText.size() - pos - 1 > 3)
        throw TVLError(fmt::format("Bad time: \"{}\"", AText));
      const std::size_t n = AText.size() - pos - 1;
      c.Ms = Digits(AText, pos + 1, n, "time");
      // The fraction is scaled to milliseconds by its digit count: ".5" gives 500, ".05" gives 50,
      // ".123" gives 123.
      for (std::size_t k = n; k < 3; ++k) c.Ms *= 10;
    }
  }
  if (c.H > 23 || c.M > 59 || c.S > 59) throw TVLError(fmt::format("Bad time: \"{}\"", AText));
  return c;
}

milliseconds ClockMs(const TClock& c) {
  // For example, 01:02:03.4 gives ((1*60+2)*60+3)*1000+400 = 3723400. The largest value, 86399999,
  // fits in unsigned.
  return milliseconds{((c.H * 60 + c.M) * 60 + c.S) * 1000 + c.Ms};
}

// "YYYY-MM-DD", optionally followed by ' ' or 'T' and a clock.
std::pair<year_month_day, TClock> ParseDateTime(std::string_view AText) {
  // Text shorter than 10 characters is passed whole, so ParseDate reports it as a bad date.
  const auto d = ParseDate(AText.substr(0, std::min<std::size_t>(10, AText.size())));
  TClock c;
  if (AText.size() > 10) {
    // ' ', 'T' and 't' separate date and clock. Without a clock the time is midnight.
    if (AText[10] != ' ' && AText[10] != 'T' && AText[10] != 't')
      throw TVLError(fmt::format("Bad date-time: \"{}\"", AText));
    c = ParseClock(AText.substr(11));
  }
  return {d, c};
}

TVLTimeStamp MakeTimeStamp(const year_month_day& d, const TClock& c) {
  TVLTimeStamp t;
  t.Year = static_cast<std::uint16_t>(static_cast<int>(d.year()));
  t.Month = static_cast<std::uint16_t>(static_cast<unsigned>(d.month()));
  t.Day = static_cast<std::uint16_t>(static_cast<unsigned>(d.day()));
  t.Hour = static_cast<std::uint16_t>(c.H);
  t.Minute = static_cast<std::uint16_t>(c.M);
  t.Second = static_cast<std::uint16_t>(c.S);
  // Fractions receives milliseconds, matching the 0 to 999 range that PutTimeStamp checks.
  t.Fractions = c.Ms;
  return t;
}

TBytes ParseHex(std::string_view AText) {
  std::string_view s = AText;
  // The "0x" or "0X" prefix is optional, so "0x" alone gives zero bytes.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() % 2 != 0) throw TVLError(fmt::format("Odd number of hex digits: \"{}\"", AText));
  TBytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    // Each pair is parsed separately, so a sign or non-hex character in either position fails.
    const auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc() || p != s.data() + i + 2)
      throw TVLError(fmt::format("Bad hex digits: \"{}\"", AText));
    out.push_back(b);
  }
  return out;
}

TBytes ReadWholeFile(const std::string& AName) {
  std::ifstream f(AName, std::ios::binary);
  if (!f) throw TVLError(fmt::format("Cannot read file \"{}\"", AName));
  // Reads in binary mode so no line-end translation alters the bytes. bad() after reading catches
  // I/O errors that the open check cannot.
  TBytes out{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (f.bad()) throw TVLError(fmt::format("Cannot read file \"{}\"", AName));
  return out;
}

struct TTypeName {
  const char* Name;
  TFieldType Type;
};

// Lower-case names, some with aliases such as "int", "bool", "double" and "bigint". TypeByName
// lowers its input, so lookup ignores case.
constexpr TTypeName kTypeNames[] = {
    {"string", TFieldType::ftString},
    {"fixedchar", TFieldType::ftFixedChar},
    {"memo", TFieldType::ftMemo},
    {"widestring", TFieldType::ftWideString},
    {"fixedwidechar", TFieldType::ftFixedWideChar},
    {"widememo", TFieldType::ftWideMemo},
    {"smallint", TFieldType::ftSmallint},
    {"integer", TFieldType::ftInteger},
    {"int", TFieldType::ftInteger},
    {"autoinc", TFieldType::ftAutoInc},
    {"word", TFieldType::ftWord},
    {"boolean", TFieldType::ftBoolean},
    {"bool", TFieldType::ftBoolean},
    {"float", TFieldType::ftFloat},
    {"double", TFieldType::ftFloat},
    {"currency", TFieldType::ftCurrency},
    {"bcd", TFieldType::ftBCD},
    {"fmtbcd", TFieldType::ftFMTBcd},
    {"date", TFieldType::ftDate},
    {"time", TFieldType::ftTime},
    {"datetime", TFieldType::ftDateTime},
    {"timestamp", TFieldType::ftTimeStamp},
    {"timestampoffset", TFieldType::ftTimeStampOffset},
    {"largeint", TFieldType::ftLargeint},
    {"bigint", TFieldType::ftLargeint},
    {"longword", TFieldType::ftLongWord},
    {"shortint", TFieldType::ftShortint},
    {"byte", TFieldType::ftByte},
    {"single", TFieldType::ftSingle},
    {"blob", TFieldType::ftBlob},
    {"graphic", TFieldType::ftGraphic},
    {"fmtmemo", TFieldType::ftFmtMemo},
    {"paradoxole", TFieldType::ftParadoxOle},
    {"dbaseole", TFieldType::ftDBaseOle},
    {"typedbinary", TFieldType::ftTypedBinary},
    {"orablob", TFieldType::ftOraBlob},
    {"oraclob", TFieldType::ftOraClob},
};

TFieldType TypeByName(std::string_view AName) {
  const std::string n = Lower(AName);
  // Linear scan; the first equal name wins.
  for (const auto& t : kTypeNames)
    if (n == t.Name) return t.Type;
  throw TVLError(fmt::format("Unknown parameter type \"{}\"", AName));
}

}  // namespace

bool IsBlobType(TFieldType AType) {
  return IsBlobKind(AType) || IsLargeObjectKind(AType);
}

// Layout: int32 SQL length, SQL bytes, int32 parameter count, then per parameter one type byte, an
// int32 value length and the value. For example, "SELECT 1" with no parameters takes 4 + 8 + 4 =
// 16 bytes.
void AppendStatement(TBytes& AOut, const TVLStatement& AStatement) {
  Put(AOut, CheckedSize(AStatement.SQL.size(), "Statement text"));
  AOut.insert(AOut.end(), AStatement.SQL.begin(), AStatement.SQL.end());
  Put(AOut, CheckedSize(AStatement.Params.size(), "Parameter list"));
  for (const auto& p : AStatement.Params) {
    AOut.push_back(static_cast<std::uint8_t>(p.Type));
    Put(AOut, CheckedSize(p.Value.size(), "Parameter value"));
    AOut.insert(AOut.end(), p.Value.begin(), p.Value.end());
  }
}

TBytes EncodeOpen(const TVLStatement& AStatement) {
  TBytes out;
  AppendStatement(out, AStatement);
  return out;
}

// Statements are concatenated with no leading count.
TBytes EncodeExec(const std::vector<TVLStatement>& AStatements) {
  TBytes out;
  for (const auto& s : AStatements) AppendStatement(out, s);
  return out;
}

std::int32_t DayNumber(year_month_day ADate) {
  CheckDate(ADate);
  const auto days = sys_days(ADate) - sys_days(year_month_day{year{1}, January, day{1}});
  // Counts days from the first day of year 1, which is day 1, so the following day is 2.
  return static_cast<std::int32_t>(days.count() + 1);
}

TVLParam ParamString(std::string_view AUtf8, TFieldType AType) {
  if (AType != TFieldType::ftString && AType != TFieldType::ftFixedChar &&
      AType != TFieldType::ftMemo)
    throw TVLError("8-bit text needs type String, FixedChar or Memo");
  TVLParam p{AType, {}};
  if (AUtf8.empty()) return p;  // size 0 = the empty text; one zero byte would mean NULL
  // Converted to the 8-bit code page and followed by a terminating zero byte.
  const std::string ansi = Utf8ToAnsi(AUtf8);
  p.Value.assign(ansi.begin(), ansi.end());
  p.Value.push_back(0);
  return p;
}
TVLParam ParamFixedChar(std::string_view AUtf8) {
  return ParamString(AUtf8, TFieldType::ftFixedChar);
}
TVLParam ParamMemo(std::string_view AUtf8) {
  return ParamString(AUtf8, TFieldType::ftMemo);
}

TVLParam ParamWideString(std::string_view AUtf8, TFieldType AType) {
  if (AType != TFieldType::ftWideString && AType != TFieldType::ftFixedWideChar &&
      AType != TFieldType::ftWideMemo)
    throw TVLError("UTF-16 text needs type WideString, FixedWideChar or WideMemo");
  TVLParam p{AType, {}};
  // Writes UTF-16 code units, little-endian through Put, ending in one zero unit. Even empty text
  // gives two bytes, which differs from the one-byte NULL. Invalid UTF-8 throws in Utf8ToUtf32.
  for (char32_t cp : Utf8ToUtf32(AUtf8)) {
    if (cp < 0x10000) {
      Put(p.Value, static_cast<std::uint16_t>(cp));
    } else {
      // Splits into a surrogate pair. For example, 0x10400 becomes 0x400, giving 0xD801 followed
      // by 0xDC00.
      cp -= 0x10000;
      Put(p.Value, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      Put(p.Value, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  Put(p.Value, std::uint16_t{0});
  return p;
}

TVLParam ParamSmallint(std::int16_t AValue) {
  return Fixed(TFieldType::ftSmallint, AValue);
}
TVLParam ParamInteger(std::int32_t AValue) {
  return Fixed(TFieldType::ftInteger, AValue);
}
TVLParam ParamAutoInc(std::int32_t AValue) {
  return Fixed(TFieldType::ftAutoInc, AValue);
}
TVLParam ParamWord(std::uint16_t AValue) {
  return Fixed(TFieldType::ftWord, AValue);
}
TVLParam ParamBoolean(bool AValue) {
  // Two bytes for both values, so false is 00 00 and not the one-byte NULL.
  return Fixed(TFieldType::ftBoolean, static_cast<std::uint16_t>(AValue ? 1 : 0));
}
TVLParam ParamFloat(double AValue) {
  return Fixed(TFieldType::ftFloat, AValue);
}
TVLParam ParamCurrency(double AValue) {
  return Fixed(TFieldType::ftCurrency, AValue);
}
TVLParam ParamLargeint(std::int64_t AValue) {
  return Fixed(TFieldType::ftLargeint, AValue);
}
TVLParam ParamLongWord(std::uint32_t AValue) {
  return Fixed(TFieldType::ftLongWord, AValue);
}
TVLParam ParamShortint(std::int8_t AValue) {
  // A one-byte zero would equal ParamNull's value, so zero is sent as two zero bytes. Other values
  // take one byte.
  if (AValue == 0) return TVLParam{TFieldType::ftShortint, {0, 0}};
  return Fixed(TFieldType::ftShortint, AValue);
}
TVLParam ParamByte(std::uint8_t AValue) {
  // As with Shortint, zero gets two bytes so it is not read as NULL.
  if (AValue == 0) return TVLParam{TFieldType::ftByte, {0, 0}};
  return Fixed(TFieldType::ftByte, AValue);
}
TVLParam ParamSingle(float AValue) {
  return Fixed(TFieldType::ftSingle, AValue);
}

// Record of 34 bytes: precision (digit count), scale in the low bits with 0x80 for negative, then
// 32 bytes holding 64 digits, two per byte with the high nibble first. For example, "-12.5" gives
// digits "125", bytes 03 81 12 50 and zeros.
TVLParam ParamBCD(std::string_view ADecimal, TFieldType AType) {
  if (AType != TFieldType::ftBCD && AType != TFieldType::ftFMTBcd)
    throw TVLError("A BCD record needs type BCD or FMTBcd");
  std::string_view s = ADecimal;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto dot = s.find('.');
  std::string_view intPart = s.substr(0, dot);
  std::string_view fracPart =
      dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  auto allDigits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  // Accepts "5", ".5" and "+5.25". Rejects "", ".", "5." and any other character.
  if ((intPart.empty() && fracPart.empty()) || !allDigits(intPart) || !allDigits(fracPart) ||
      (dot != std::string_view::npos && fracPart.empty()))
    throw TVLError(fmt::format("Not a decimal number: \"{}\"", ADecimal));
  while (!intPart.empty() && intPart.front() == '0') intPart.remove_prefix(1);
  std::string digits = std::string(intPart) + std::string(fracPart);
  // Leading integer zeros are dropped, so "000" becomes digits "0" and "0.05" keeps "05" with
  // scale 2.
  if (digits.empty()) digits = "0";
  if (digits.size() > 64 || fracPart.size() > 63)
    throw TVLError(fmt::format("Decimal number too long for a BCD record: \"{}\"", ADecimal));
  const bool isZero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
  TVLParam p{AType, TBytes(34, 0)};
  p.Value[0] = static_cast<std::uint8_t>(digits.size());
  // A zero value never carries the sign bit, so "-0.00" encodes like "0.00".
  p.Value[1] = static_cast<std::uint8_t>((negative && !isZero ? 0x80 : 0) | fracPart.size());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto d = static_cast<std::uint8_t>(digits[i] - '0');
    p.Value[2 + i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(d << 4) : d;
  }
  return p;
}
TVLParam ParamFMTBcd(std::string_view ADecimal) {
  return ParamBCD(ADecimal, TFieldType::ftFMTBcd);
}

TVLParam ParamDate(year_month_day ADate) {
  // int32 day number as given by DayNumber.
  return Fixed(TFieldType::ftDate, DayNumber(ADate));
}

TVLParam ParamTime(milliseconds ATimeOfDay) {
  // int32 milliseconds since midnight.
  return Fixed(TFieldType::ftTime, static_cast<std::int32_t>(TimeOfDayMs(ATimeOfDay)));
}

TVLParam ParamDateTime(year_month_day ADate, milliseconds ATimeOfDay) {
  // Milliseconds counted from day 0 as a double. For example, noon on day 1 gives 86400000 +
  // 43200000 = 129600000.
  const double v = static_cast<double>(DayNumber(ADate)) * 86400000.0 +
                   static_cast<double>(TimeOfDayMs(ATimeOfDay));
  return Fixed(TFieldType::ftDateTime, v);
}

namespace {
void PutTimeStamp(TBytes& AOut, const TVLTimeStamp& t) {
  // Checks the date and clock fields before any byte is written, so a bad timestamp appends
  // nothing.
  CheckDate(year_month_day{year{t.Year}, month{t.Month}, day{t.Day}});
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Fractions > 999)
    throw TVLError("Invalid time in timestamp");
  // Six uint16 fields in the order year, month, day, hour, minute, second, followed by Fractions.
  for (std::uint16_t v : {t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second}) Put(AOut, v);
  Put(AOut, t.Fractions);
}
}  // namespace

TVLParam ParamTimeStamp(const TVLTimeStamp& AValue) {
  TVLParam p{TFieldType::ftTimeStamp, {}};
  PutTimeStamp(p.Value, AValue);
  return p;
}

TVLParam ParamTimeStampOffset(const TVLTimeStamp& AValue, std::int16_t ATimeZoneHour,
                              std::int16_t ATimeZoneMinute) {
  // Hours must be within -14 to 14 and minutes within -59 to 59. Both are appended as int16 after
  // the timestamp.
  if (ATimeZoneHour < -14 || ATimeZoneHour > 14 || ATimeZoneMinute < -59 || ATimeZoneMinute > 59)
    throw TVLError("Invalid time zone offset");
  TVLParam p{TFieldType::ftTimeStampOffset, {}};
  PutTimeStamp(p.Value, AValue);
  Put(p.Value, ATimeZoneHour);
  Put(p.Value, ATimeZoneMinute);
  return p;
}

TVLParam ParamBlob(std::span<const std::uint8_t> ABytes, TFieldType AType) {
  // Raw bytes are accepted only for types that IsBlobType allows.
  if (!IsBlobType(AType)) throw TVLError("Raw bytes need a blob type");
  return TVLParam{AType, TBytes(ABytes.begin(), ABytes.end())};
}

TVLParam ParamNull(TFieldType AType) {
  // A single zero byte with the requested type stands for NULL.
  return TVLParam{AType, {0}};
}

TVLParam ParseParam(std::string_view AText) {
  // Splits at the first colon, so values such as times may contain further colons.
  const auto colon = AText.find(':');
  if (colon == std::string_view::npos)
    throw TVLError(fmt::format("Parameter \"{}\" is not TYPE:VALUE", AText));
  const std::string_view name = AText.substr(0, colon);
  const std::string_view value = AText.substr(colon + 1);
  // "null:TYPE" gives a NULL of that type, matched case-insensitively.
  if (Lower(name) == "null") return ParamNull(TypeByName(value));
  const TFieldType type = TypeByName(name);
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftMemo:
      return ParamString(value, type);
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
    case TFieldType::ftWideMemo:
      return ParamWideString(value, type);
    case TFieldType::ftSmallint:
      return ParamSmallint(ParseInt<std::int16_t>(value));
    case TFieldType::ftInteger:
      return ParamInteger(ParseInt<std::int32_t>(value));
    case TFieldType::ftAutoInc:
      return ParamAutoInc(ParseInt<std::int32_t>(value));
    case TFieldType::ftWord:
      return ParamWord(ParseInt<std::uint16_t>(value));
    case TFieldType::ftBoolean: {
      const std::string v = Lower(value);
      if (v == "true" || v == "1" || v == "yes") return ParamBoolean(true);
      if (v == "false" || v == "0" || v == "no") return ParamBoolean(false);
      throw TVLError(fmt::format("Not a Boolean: \"{}\"", value));
    }
    case TFieldType::ftFloat:
      return ParamFloat(ParseDouble(value));
    case TFieldType::ftCurrency:
      return ParamCurrency(ParseDouble(value));
    case TFieldType::ftSingle: {
      const double d = ParseDouble(value);
      // Checked before the cast, because converting a double beyond float's range to float is
      // undefined.
      if (std::fabs(d) > std::numeric_limits<float>::max())
        throw TVLError(fmt::format("Out of range for single: \"{}\"", value));
      return ParamSingle(static_cast<float>(d));
    }
    case TFieldType::ftBCD:
    case TFieldType::ftFMTBcd:
      return ParamBCD(value, type);
    case TFieldType::ftDate:
      return ParamDate(ParseDate(value));
    case TFieldType::ftTime:
      return ParamTime(ClockMs(ParseClock(value)));
    case TFieldType::ftDateTime: {
      const auto [d, c] = ParseDateTime(value);
      return ParamDateTime(d, ClockMs(c));
    }
    case TFieldType::ftTimeStamp: {
      const auto [d, c] = ParseDateTime(value);
      return ParamTimeStamp(MakeTimeStamp(d, c));
    }
    case TFieldType::ftTimeStampOffset: {
      // Date-time followed by "Z", "+HH:MM" or "-HH:MM".
      std::string_view v = value;
      std::int16_t h = 0, m = 0;
      if (!v.empty() && (v.back() == 'Z' || v.back() == 'z')) {
        v.remove_suffix(1);
      } else if (v.size() > 16 && (v[v.size() - 6] == '+' || v[v.size() - 6] == '-') &&
                 v[v.size() - 3] == ':') {
        const std::string_view off = v.substr(v.size() - 6);
        // The sign applies to both parts, so "-05:30" gives hour -5 and minute -30, while "Z"
        // gives 0 and 0.
        const int sign = off[0] == '-' ? -1 : 1;
        h = static_cast<std::int16_t>(sign * static_cast<int>(Digits(off, 1, 2, "offset")));
        m = static_cast<std::int16_t>(sign * static_cast<int>(Digits(off, 4, 2, "offset")));
        v.remove_suffix(6);
      } else {
        throw TVLError(fmt::format("Timestamp offset needs Z or +HH:MM: \"{}\"", value));
      }
      const auto [d, c] = ParseDateTime(v);
      return ParamTimeStampOffset(MakeTimeStamp(d, c), h, m);
    }
    case TFieldType::ftLargeint:
      return ParamLargeint(ParseInt<std::int64_t>(value));
    case TFieldType::ftLongWord:
      return ParamLongWord(ParseInt<std::uint32_t>(value));
    case TFieldType::ftShortint:
      return ParamShortint(ParseInt<std::int8_t>(value));
    case TFieldType::ftByte:
      return ParamByte(ParseInt<std::uint8_t>(value));
    default:
      if (IsBlobType(type)) {
        // "@path" reads the blob from a file in binary. Any other value is parsed as hex.
        if (!value.empty() && value.front() == '@')
          return ParamBlob(ReadWholeFile(std::string(value.substr(1))), type);
        return ParamBlob(ParseHex(value), type);
      }
      // Known type names without a text syntax here end up in this error.
      throw TVLError(fmt::format("Unsupported parameter type \"{}\"", name));
  }
}

}  // namespace velmora
