// Calendar helpers shared by the parameter decoder and the data packet writer.
//
// A day number counts 0001-01-01 as day 1 in the proleptic Gregorian calendar, so 1899-12-30 is
// day 693594. Only years 1 to 9999 are valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::int32_t kDayNumber18991230 = 693594;
inline constexpr std::int64_t kMsPerDay = 86400000;

struct TVLDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  bool HasOffset = false;
  int OffsetMinutes = 0;  // signed; local time = UTC + offset
};

bool IsValidDate(int AYear, int AMonth, int ADay) noexcept;
bool IsValidTime(int AHour, int AMinute, int ASecond, int AMillisecond) noexcept;

// Day number -> date; false when the result lies outside years 1 to 9999.
bool DayNumberToDate(std::int64_t ADayNumber, int& AYear, int& AMonth, int& ADay) noexcept;
std::int64_t DateToDayNumber(int AYear, int AMonth, int ADay) noexcept;

// Reads ISO-8601 text as SQLite stores it: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" (or with
// "T" between date and time), "HH:MM[:SS[.fff]]", each optionally followed by "Z" or "+HH:MM" /
// "-HH:MM" (read and otherwise ignored: values are local time). Fractions beyond milliseconds
// are truncated. AHasDate/AHasTime tell which parts were present. False for anything else.
bool ParseIsoDateTime(std::string_view AText, TVLDateTimeParts& AParts, bool& AHasDate,
                      bool& AHasTime) noexcept;

// A server's text of a time value, "[-]h...h:mm:ss[.f...]" (any number of hour digits, up to
// nine), as signed milliseconds (fraction digits beyond the third dropped): "-01:00:00",
// "25:00:00", "838:59:59.999999". A zone offset after the seconds ("+09", "-05:30", "Z") is
// ignored. False for anything else. Times outside the day are kept, never wrapped.
bool ParseSignedTime(std::string_view AText, std::int64_t& AMs) noexcept;

// "YYYY-MM-DD"
void AppendIsoDate(std::string& AOut, const TVLDateTimeParts& AParts);
// "HH:MM:SS", plus ".fff" when the milliseconds are not 0.
void AppendIsoTime(std::string& AOut, const TVLDateTimeParts& AParts);

}  // namespace velmora
