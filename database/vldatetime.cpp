/*
 * Converts between calendar dates and day numbers, reads ISO-style date and time text, and writes
 * dates and times back as text. The helpers in the anonymous namespace do the digit scanning:
 * Digits reads fixed-width fields, ParseTime reads the clock part, and ParseOffset reads an
 * optional trailing zone. ParseIsoDateTime chains these helpers with one shared cursor, and each
 * helper starts where the one before it stopped. DateToDayNumber and DayNumberToDate are inverses
 * over years 1 to 9999, and they share the epoch constant below. AppendIsoDate and AppendIsoTime
 * write fixed-width, zero-padded fields; both expect parts that have already been validated.
 */
#include "database/vldatetime.h"

namespace velmora {

namespace {

// Day number of 1970-01-01, counting 0001-01-01 as 1 (719162 days lie between them); both
// conversions shift by it to move between this count and a count from 1970.
constexpr std::int64_t kDayNumber19700101 = 719163;

bool IsLeap(int y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; the table is indexed without a check.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly ACount decimal digits at APos.
bool Digits(std::string_view s, std::size_t& APos, int ACount, int& AValue) noexcept {
  // All or nothing: APos and AValue change only when all ACount characters are digits, so a failed
  // read leaves the cursor where it was.
  if (APos + static_cast<std::size_t>(ACount) > s.size()) return false;
  int v = 0;
  for (int i = 0; i < ACount; ++i) {
    const char c = s[APos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  APos += static_cast<std::size_t>(ACount);
  AValue = v;
  return true;
}

bool ParseTime(std::string_view s, std::size_t& p, TVLDateTimeParts& t) noexcept {
  // Hour and minute must be exactly two digits each, so "9:05" fails.
  if (!Digits(s, p, 2, t.Hour) || p >= s.size() || s[p] != ':') return false;
  ++p;
  if (!Digits(s, p, 2, t.Minute)) return false;
  t.Second = 0;
  t.Millisecond = 0;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!Digits(s, p, 2, t.Second)) return false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int ms = 0, n = 0;
      // Any number of fraction digits is consumed, but only the first three count: ".123456" gives
      // 123.
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        if (n < 3) ms = ms * 10 + (s[p] - '0');
        ++n;
        ++p;
      }
      if (n == 0) return false;
      // Scales a short fraction up to milliseconds: ".5" gives 5 with n=1, then 50 and 500.
      for (; n < 3; ++n) ms *= 10;
      t.Millisecond = ms;
    }
  }
  return IsValidTime(t.Hour, t.Minute, t.Second, t.Millisecond);
}

bool ParseOffset(std::string_view s, std::size_t& p, TVLDateTimeParts& t) noexcept {
  // Reaching the end without a zone is accepted and leaves HasOffset false.
  if (p == s.size()) return true;
  if (s[p] == 'Z' || s[p] == 'z') {
    t.HasOffset = true;
    t.OffsetMinutes = 0;
    // "Z" must be the last character; anything after it fails the parse.
    return ++p == s.size();
  }
  if (s[p] != '+' && s[p] != '-') return false;
  const int sign = s[p] == '-' ? -1 : 1;
  ++p;
  int h = 0, m = 0;
  if (!Digits(s, p, 2, h) || p >= s.size() || s[p] != ':') return false;
  ++p;
  // The hour is capped at 14; the minutes must be 0 to 59.
  if (!Digits(s, p, 2, m) || h > 14 || m > 59) return false;
  t.HasOffset = true;
  t.OffsetMinutes = sign * (h * 60 + m);
  // Text left after the offset makes the whole parse fail.
  return p == s.size();
}

// Writes exactly two digits, so v must be 0 to 99.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

bool IsValidDate(int y, int m, int d) noexcept {
  // Year 0 and leap days of non-leap years are rejected here, for example February 29 in a year
  // divisible by 100 but not by 400.
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool IsValidTime(int h, int n, int s, int ms) noexcept {
  return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

// Civil-from-days over days since 1970-01-01 (H. Hinnant's algorithm).
bool DayNumberToDate(std::int64_t ADayNumber, int& AYear, int& AMonth, int& ADay) noexcept {
  // The lower bound keeps z positive below, so the era is never negative here.
  if (ADayNumber < 1 || ADayNumber > 3652059) return false;  // 0001-01-01 .. 9999-12-31
  // Moves the count so that z=0 is 0000-03-01; the leap day then falls at the end of each counted
  // year, and 146097 is the number of days in 400 Gregorian years.
  std::int64_t z = ADayNumber - kDayNumber19700101 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Example, day 719163: z=719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1 of
  // month 1 and year 369+1600+1=1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  AYear = static_cast<int>(y);
  AMonth = static_cast<int>(m);
  ADay = static_cast<int>(d);
  return true;
}

// Does not validate its input; for example, 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe
// 135080, and a result of 719163.
std::int64_t DateToDayNumber(int AYear, int AMonth, int ADay) noexcept {
  const std::int64_t y = AYear - (AMonth <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = AMonth > 2 ? AMonth - 3 : AMonth + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + ADay - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kDayNumber19700101;
}

bool ParseIsoDateTime(std::string_view s, TVLDateTimeParts& t, bool& AHasDate,
                      bool& AHasTime) noexcept {
  AHasDate = AHasTime = false;
  // Resets to the struct defaults, so a time-only text leaves the date at 1899-12-30.
  t = TVLDateTimeParts{};
  std::size_t p = 0;
  // Text whose third character is ':' is read as a clock time; everything else must start with a
  // four-digit year.
  if (s.size() >= 5 && s[2] == ':') {  // time only
    if (!ParseTime(s, p, t)) return false;
    AHasTime = true;
    return ParseOffset(s, p, t);
  }
  if (!Digits(s, p, 4, t.Year) || p >= s.size() || s[p] != '-') return false;
  ++p;
  if (!Digits(s, p, 2, t.Month) || p >= s.size() || s[p] != '-') return false;
  ++p;
  if (!Digits(s, p, 2, t.Day) || !IsValidDate(t.Year, t.Month, t.Day)) return false;
  AHasDate = true;
  if (p == s.size()) return true;
  // Any other character after the date goes straight to ParseOffset, so a zone may follow the date
  // directly.
  if (s[p] == ' ' || s[p] == 'T' || s[p] == 't') {
    ++p;
    if (!ParseTime(s, p, t)) return false;
    AHasTime = true;
  }
  return ParseOffset(s, p, t);
}

// "[-]h...h:mm:ss[.fff...]" as signed milliseconds (fraction digits beyond the third dropped);
// a zone offset after the seconds is ignored. False for anything else.
bool ParseSignedTime(std::string_view s, std::int64_t& AMs) noexcept {
  std::size_t p = 0;
  const bool neg = p < s.size() && s[p] == '-';
  if (neg) ++p;
  auto digits = [&](std::size_t AMin, std::size_t AMax, std::int64_t& AOut) {
    const std::size_t from = p;
    AOut = 0;
    while (p < s.size() && p - from < AMax && s[p] >= '0' && s[p] <= '9')
      AOut = AOut * 10 + (s[p++] - '0');
    return p - from >= AMin;
  };
  std::int64_t h = 0, m = 0, sec = 0, ms = 0;
  if (!digits(1, 9, h) || p >= s.size() || s[p++] != ':') return false;
  if (!digits(2, 2, m) || p >= s.size() || s[p++] != ':' || !digits(2, 2, sec)) return false;
  // Hours have no upper limit here, only minutes and seconds do.
  if (m > 59 || sec > 59) return false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n++ < 3) ms = ms * 10 + (s[p] - '0');
      ++p;
    }
    if (n == 0) return false;
    for (; n < 3; ++n) ms *= 10;
  }
  // Only the first character after the seconds is checked; here just an uppercase 'Z' counts as a
  // zone.
  if (p < s.size() && s[p] != '+' && s[p] != '-' && s[p] != 'Z') return false;
  // Example: "838:59:59.999999" gives ((838*60+59)*60+59)*1000+999 = 3020399999.
  const std::int64_t all = ((h * 60 + m) * 60 + sec) * 1000 + ms;
  AMs = neg ? -all : all;
  return true;
}

void AppendIsoDate(std::string& out, const TVLDateTimeParts& t) {
  const int y = t.Year;
  // The year is written as four digits with leading zeros, so year 99 becomes "0099".
  out.push_back(static_cast<char>('0' + y / 1000 % 10));
  out.push_back(static_cast<char>('0' + y / 100 % 10));
  Append2(out, y % 100);
  out.push_back('-');
  Append2(out, t.Month);
  out.push_back('-');
  Append2(out, t.Day);
}

void AppendIsoTime(std::string& out, const TVLDateTimeParts& t) {
  Append2(out, t.Hour);
  out.push_back(':');
  Append2(out, t.Minute);
  out.push_back(':');
  Append2(out, t.Second);
  if (t.Millisecond != 0) {
    out.push_back('.');
    // Example: 5 ms is written as ".005": 5/100 gives '0', then Append2 writes "05".
    out.push_back(static_cast<char>('0' + t.Millisecond / 100));
    Append2(out, t.Millisecond % 100);
  }
}

}  // namespace velmora
