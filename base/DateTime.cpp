#include "base/DateTime.h"

#include <cmath>

namespace base {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kFileTimeEpochDays = -109'205; // 1601-01-01
constexpr int64_t kUnixEpochDays = 25'569;       // 1970-01-01
// Days from 0000-03-01 (the civil-from-days era origin) to 1899-12-30.
constexpr int64_t kDaysTo1899 = 693'899;

// Days since 1899-12-30 of a proleptic Gregorian date (era arithmetic, exact for all years).
int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - kDaysTo1899;
}

void CivilFromDays(int64_t days, int& y, int& m, int& d) {
    const int64_t z = days + kDaysTo1899;
    const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// A date-time as milliseconds on a continuous axis from 1899-12-30 00:00. Delphi stores days before
// 1899-12-30 as negative whole days with a positive time fraction subtracted ("-1.25" is 29 Dec 06:00),
// so the whole part is the day and the fraction's magnitude the time, rounded to the millisecond.
int64_t ToLinearMs(TDateTime dt) {
    if (!std::isfinite(dt))
        return 0;
    const double whole = std::trunc(dt);
    const auto ms = static_cast<int64_t>(std::llround(std::fabs(dt - whole) * kMsPerDay));
    return static_cast<int64_t>(whole) * kMsPerDay + ms;
}

TDateTime FromLinearMs(int64_t linear) {
    int64_t days = linear / kMsPerDay;
    int64_t ms = linear % kMsPerDay;
    if (ms < 0)
        ms += kMsPerDay, --days;
    const double frac = static_cast<double>(ms) / kMsPerDay;
    return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool IsValidTime(int h, int n, int s, int ms) {
    return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

} // namespace

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

TDateTime EncodeDate(int year, int month, int day) {
    if (!IsValidDate(year, month, day))
        return 0;
    return static_cast<double>(DaysFromCivil(year, month, day));
}

TDateTime EncodeTime(int hour, int minute, int second, int ms) {
    if (!IsValidTime(hour, minute, second, ms))
        return 0;
    return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + ms) / kMsPerDay;
}

std::optional<TDateTime> TryEncodeDateTime(const CivilTime& c) {
    if (!IsValidDate(c.year, c.month, c.day) || !IsValidTime(c.hour, c.minute, c.second, c.millisecond))
        return std::nullopt;
    const int64_t ms = ((c.hour * 60LL + c.minute) * 60 + c.second) * 1000 + c.millisecond;
    return FromLinearMs(DaysFromCivil(c.year, c.month, c.day) * kMsPerDay + ms);
}

CivilTime DateTimeToCivil(TDateTime dt) {
    const int64_t linear = ToLinearMs(dt);
    int64_t days = linear / kMsPerDay;
    int64_t ms = linear % kMsPerDay;
    if (ms < 0)
        ms += kMsPerDay, --days;
    CivilTime c;
    CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(ms / 3'600'000);
    c.minute = static_cast<int>(ms / 60'000 % 60);
    c.second = static_cast<int>(ms / 1000 % 60);
    c.millisecond = static_cast<int>(ms % 1000);
    c.dayOfWeek = static_cast<int>(((days + 6) % 7 + 7) % 7); // 1899-12-30 was a Saturday
    return c;
}

TDateTime FileTimeToDateTime(uint64_t fileTime) {
    const auto ms = static_cast<int64_t>((fileTime + 5000) / 10'000);
    return FromLinearMs(ms + kFileTimeEpochDays * kMsPerDay);
}

uint64_t DateTimeToFileTime(TDateTime dt) {
    const int64_t ms = ToLinearMs(dt) - kFileTimeEpochDays * kMsPerDay;
    return ms <= 0 ? 0 : static_cast<uint64_t>(ms) * 10'000;
}

TDateTime UnixToDateTime(double unixSeconds) {
    if (!std::isfinite(unixSeconds))
        return 0;
    return FromLinearMs(std::llround(unixSeconds * 1000.0) + kUnixEpochDays * kMsPerDay);
}

double DateTimeToUnix(TDateTime dt) {
    return static_cast<double>(ToLinearMs(dt) - kUnixEpochDays * kMsPerDay) / 1000.0;
}

TDateTime UtcToLocal(TDateTime utc, int biasMinutes) {
    return FromLinearMs(ToLinearMs(utc) - int64_t{biasMinutes} * 60'000);
}

TDateTime LocalToUtc(TDateTime local, int biasMinutes) {
    return FromLinearMs(ToLinearMs(local) + int64_t{biasMinutes} * 60'000);
}

TDateTime DateOf(TDateTime dt) {
    return std::trunc(dt);
}

TDateTime TimeOf(TDateTime dt) {
    return std::fabs(dt - std::trunc(dt));
}

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
    const CivilTime c = DateTimeToCivil(dt);
    std::string out;
    const auto put = [&out](int value, int width) {
        std::string digits = std::to_string(value);
        if (digits.size() < static_cast<size_t>(width))
            out.append(width - digits.size(), '0');
        out += digits;
    };
    for (size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with("yyyy")) {
            put(c.year, 4), i += 4;
        } else if (rest.starts_with("zzz")) {
            put(c.millisecond, 3), i += 3;
        } else if (rest.starts_with("mm")) {
            put(c.month, 2), i += 2;
        } else if (rest.starts_with("dd")) {
            put(c.day, 2), i += 2;
        } else if (rest.starts_with("hh")) {
            put(c.hour, 2), i += 2;
        } else if (rest.starts_with("nn")) {
            put(c.minute, 2), i += 2;
        } else if (rest.starts_with("ss")) {
            put(c.second, 2), i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

} // namespace base
