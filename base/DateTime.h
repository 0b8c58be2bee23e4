#pragma once
// Date-times as the program stores them: days since 30 December 1899 (the fraction is the time of day),
// plus conversions to civil time and to FILETIME (100 ns ticks since 1 January 1601, UTC).
// No OS calls: local time is UTC shifted by a bias the caller supplies (the machine's time zone).
// Before 1899-12-30 the value is negative and, as in Delphi, the time fraction counts away from zero:
// -1.25 is 29 December 1899 06:00. All conversions round to the millisecond.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using TDateTime = double;

struct CivilTime {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 0; // 0 = Sunday, filled by DateTimeToCivil
    bool operator==(const CivilTime&) const = default;
};

// Proleptic Gregorian calendar, years 1..9999. EncodeDate/EncodeTime give 0 for invalid input (use
// TryEncodeDateTime to tell).
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int ms);
std::optional<TDateTime> TryEncodeDateTime(const CivilTime& c);
CivilTime DateTimeToCivil(TDateTime dt);
bool IsValidDate(int year, int month, int day);

// FILETIME <-> date-time, no time-zone change.
TDateTime FileTimeToDateTime(uint64_t fileTime);
uint64_t DateTimeToFileTime(TDateTime dt);

// Unix time (seconds, fraction allowed) <-> date-time, no time-zone change.
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime dt);

// Local = UTC - bias, with the bias in minutes as Windows' TIME_ZONE_INFORMATION gives it.
TDateTime UtcToLocal(TDateTime utc, int biasMinutes);
TDateTime LocalToUtc(TDateTime local, int biasMinutes);

// Whole days (Trunc) and the time-of-day fraction, as Delphi's DateOf/TimeOf; TimeOf is never negative.
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);

// Fixed formats used by the program's files ("yyyy-mm-dd hh:nn:ss" and similar); tokens:
// yyyy mm dd hh nn ss zzz (lower case; mm is always the month). Any other character is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime dt);

} // namespace base
