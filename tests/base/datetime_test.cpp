#include "base/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using base::CivilTime;
using base::EncodeDate;

CivilTime Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    CivilTime c;
    c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s, c.millisecond = ms;
    return c;
}

// Compares everything but the weekday.
void ExpectCivil(const CivilTime& got, const CivilTime& want) {
    CivilTime g = got;
    g.dayOfWeek = want.dayOfWeek;
    EXPECT_EQ(g, want) << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":"
                       << got.minute << ":" << got.second << "." << got.millisecond;
}

TEST(DateTime, KnownDayNumbers) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_EQ(EncodeDate(1899, 12, 31), 1);
    EXPECT_EQ(EncodeDate(1899, 12, 29), -1);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
    EXPECT_EQ(EncodeDate(1900, 3, 1), 61); // 1900 is not a leap year
    EXPECT_EQ(EncodeDate(1970, 1, 1), 25569);
    EXPECT_EQ(EncodeDate(2000, 1, 1), 36526);
    EXPECT_EQ(EncodeDate(1601, 1, 1), -109205);
    EXPECT_EQ(EncodeDate(1, 1, 1), -693593);
    EXPECT_EQ(EncodeDate(9999, 12, 31), 2958465);
    EXPECT_EQ(EncodeDate(2024, 3, 1) - EncodeDate(2024, 2, 28), 2);
    EXPECT_EQ(EncodeDate(2023, 3, 1) - EncodeDate(2023, 2, 28), 1);
}

TEST(DateTime, Validity) {
    EXPECT_TRUE(base::IsValidDate(2000, 2, 29));
    EXPECT_TRUE(base::IsValidDate(2024, 2, 29));
    EXPECT_FALSE(base::IsValidDate(1900, 2, 29));
    EXPECT_FALSE(base::IsValidDate(2100, 2, 29));
    EXPECT_FALSE(base::IsValidDate(2023, 4, 31));
    EXPECT_FALSE(base::IsValidDate(0, 1, 1));
    EXPECT_FALSE(base::IsValidDate(10000, 1, 1));
    EXPECT_FALSE(base::IsValidDate(2023, 13, 1));
    EXPECT_FALSE(base::TryEncodeDateTime(Civil(2023, 2, 29)).has_value());
    EXPECT_FALSE(base::TryEncodeDateTime(Civil(2023, 1, 1, 24)).has_value());
    EXPECT_FALSE(base::TryEncodeDateTime(Civil(2023, 1, 1, 0, 0, 0, 1000)).has_value());
    EXPECT_EQ(EncodeDate(2023, 2, 29), 0);
    EXPECT_EQ(base::EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(base::EncodeTime(12, 60, 0, 0), 0);
}

TEST(DateTime, NegativeValuesCountTimeAwayFromZero) {
    // 29 Dec 1899 06:00 is -1.25, not -0.75.
    EXPECT_EQ(*base::TryEncodeDateTime(Civil(1899, 12, 29, 6)), -1.25);
    ExpectCivil(base::DateTimeToCivil(-1.25), Civil(1899, 12, 29, 6));
    ExpectCivil(base::DateTimeToCivil(-0.25), Civil(1899, 12, 30, 6)); // -0 is day 0
    // Real time runs forwards: -1.75 (29 Dec 18:00) is later than -1.25 and earlier than 0.
    EXPECT_GT(base::DateTimeToFileTime(-1.75), base::DateTimeToFileTime(-1.25));
    EXPECT_LT(base::DateTimeToFileTime(-1.75), base::DateTimeToFileTime(0));
}

TEST(DateTime, CivilRoundTripIsExactToTheMillisecond) {
    const CivilTime samples[] = {
        Civil(1, 1, 1),
        Civil(1601, 1, 1, 0, 0, 0, 1),
        Civil(1899, 12, 29, 23, 59, 59, 999),
        Civil(1899, 12, 30),
        Civil(1899, 12, 30, 0, 0, 0, 1),
        Civil(1900, 2, 28, 12, 34, 56, 789),
        Civil(2000, 2, 29, 23, 59, 59, 999),
        Civil(2038, 1, 19, 3, 14, 7, 500),
        Civil(9999, 12, 31, 23, 59, 59, 999),
    };
    for (const CivilTime& c : samples) {
        const auto dt = base::TryEncodeDateTime(c);
        ASSERT_TRUE(dt.has_value());
        ExpectCivil(base::DateTimeToCivil(*dt), c);
    }
    // Every millisecond value of one second, and every minute of a day, on both sides of day 0.
    for (int day : {-40000, -1, 0, 45000}) {
        const CivilTime date = base::DateTimeToCivil(day);
        const int y = date.year, mo = date.month, d = date.day;
        for (int ms = 0; ms < 1000; ++ms) {
            const CivilTime c = Civil(y, mo, d, 23, 59, 59, ms);
            ExpectCivil(base::DateTimeToCivil(*base::TryEncodeDateTime(c)), c);
        }
        for (int minute = 0; minute < 24 * 60; ++minute) {
            const CivilTime c = Civil(y, mo, d, minute / 60, minute % 60, 30, 1);
            ExpectCivil(base::DateTimeToCivil(*base::TryEncodeDateTime(c)), c);
        }
    }
}

TEST(DateTime, RoundsToTheNearestMillisecond) {
    // 0.6 ms before midnight is midnight of the next day, not 23:59:59.999 and not 24:00.
    const double dt = EncodeDate(2020, 12, 31) + 86'399'999.6 / 86'400'000.0;
    ExpectCivil(base::DateTimeToCivil(dt), Civil(2021, 1, 1));
    const double justAfter = EncodeDate(2020, 1, 1) + 0.4 / 86'400'000.0;
    ExpectCivil(base::DateTimeToCivil(justAfter), Civil(2020, 1, 1));
}

TEST(DateTime, DayOfWeek) {
    EXPECT_EQ(base::DateTimeToCivil(0).dayOfWeek, 6);                        // Saturday
    EXPECT_EQ(base::DateTimeToCivil(EncodeDate(2020, 1, 1)).dayOfWeek, 3);   // Wednesday
    EXPECT_EQ(base::DateTimeToCivil(EncodeDate(1601, 1, 1)).dayOfWeek, 1);   // Monday
    EXPECT_EQ(base::DateTimeToCivil(EncodeDate(1899, 12, 24)).dayOfWeek, 0); // Sunday
}

TEST(DateTime, FileTime) {
    EXPECT_EQ(base::FileTimeToDateTime(0), EncodeDate(1601, 1, 1));
    EXPECT_EQ(base::DateTimeToFileTime(EncodeDate(1601, 1, 1)), 0u);
    EXPECT_EQ(base::DateTimeToFileTime(EncodeDate(2020, 1, 1)), 132223104000000000u);
    EXPECT_EQ(base::FileTimeToDateTime(132223104000000000u), EncodeDate(2020, 1, 1));
    // Sub-millisecond ticks round to the nearest millisecond.
    const uint64_t t = 132223104000000000u + 12'345'678; // +1.2345678 s
    EXPECT_EQ(base::DateTimeToFileTime(base::FileTimeToDateTime(t)), 132223104000000000u + 12'350'000);
    // Before 1601 there is no FILETIME.
    EXPECT_EQ(base::DateTimeToFileTime(EncodeDate(1600, 12, 31)), 0u);
    // Before 1899-12-30 the time fraction counts backwards in the number but forwards in time.
    const uint64_t morning = base::DateTimeToFileTime(-1.25); // 29 Dec 06:00
    const uint64_t evening = base::DateTimeToFileTime(-1.75); // 29 Dec 18:00
    EXPECT_EQ(evening - morning, 12ull * 3600 * 10'000'000);
    EXPECT_EQ(base::FileTimeToDateTime(evening), -1.75);
}

TEST(DateTime, UnixAndTimeZones) {
    EXPECT_EQ(base::UnixToDateTime(0), 25569);
    EXPECT_EQ(base::DateTimeToUnix(EncodeDate(2020, 1, 1)), 1577836800);
    EXPECT_DOUBLE_EQ(base::DateTimeToUnix(base::UnixToDateTime(1577836800.25)), 1577836800.25);
    // Bias -60 is UTC+1: local time is an hour later, also across day 0.
    const double utc = *base::TryEncodeDateTime(Civil(1899, 12, 29, 23, 30));
    ExpectCivil(base::DateTimeToCivil(base::UtcToLocal(utc, -60)), Civil(1899, 12, 30, 0, 30));
    ExpectCivil(base::DateTimeToCivil(base::LocalToUtc(base::UtcToLocal(utc, 300), 300)),
                Civil(1899, 12, 29, 23, 30));
}

TEST(DateTime, DateOfTimeOf) {
    const double dt = EncodeDate(2020, 5, 6) + 0.75;
    EXPECT_EQ(base::DateOf(dt), EncodeDate(2020, 5, 6));
    EXPECT_EQ(base::TimeOf(dt), 0.75);
    EXPECT_EQ(base::DateOf(-1.25), -1);
    EXPECT_EQ(base::TimeOf(-1.25), 0.25);
}

TEST(DateTime, Format) {
    const double dt = *base::TryEncodeDateTime(Civil(2021, 7, 4, 13, 5, 9, 7));
    EXPECT_EQ(base::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt), "2021-07-04 13:05:09.007");
    EXPECT_EQ(base::FormatDateTime("ddmmyyyy_hhnn", dt), "04072021_1305");
    EXPECT_EQ(base::FormatDateTime("[y] m:d", dt), "[y] m:d");
    EXPECT_EQ(base::FormatDateTime("yyyy", EncodeDate(33, 1, 1)), "0033");
}

} // namespace
