// The scheduler's decisions: when the smart and daily scans are due.

#include "base/DateTime.h"
#include "scheduler/ScheduleRules.h"

#include <gtest/gtest.h>

namespace {

TEST(SmartScanRule, EnablingByModeAndDays) {
    struct Case {
        int mode, days;
        bool enabled;
    } cases[] = {
        {0, 0, true},   {0, 5, true},  {1, 1, false},  {1, 2, false},  {1, 3, true},   {1, 4, false},
        {2, 6, false},  {2, 7, false}, {2, 8, true},   {2, 13, true},  {2, 14, false}, {3, 29, false},
        {3, 30, false}, {3, 31, true}, {3, 60, false}, {4, 10, false}, {-1, 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SmartScanEnabled(c.mode, c.days), c.enabled) << "mode " << c.mode << " days " << c.days;
}

} // namespace

namespace {

constexpr double kMinute = 1.0 / 1440.0;
const base::TDateTime kMonday = base::EncodeDate(2026, 12, 14) + 10 * 60 * kMinute; // 10:00

TEST(SmartScanRule, DueOnAnotherWeekdayAMinuteAfterTheLoadAfterNineIdleMinutes) {
    struct Case {
        const char* what;
        base::TDateTime lastSmart, loadTime;
        uint32_t tickNow, lastInput;
        bool due;
    } cases[] = {
        {"all met", kMonday - 1, kMonday - 2 * kMinute, 10'000'000, 10'000'000 - 540'000, true},
        {"idle exactly 539 999 ms", kMonday - 1, kMonday - 2 * kMinute, 10'000'000, 10'000'000 - 539'999,
         false},
        {"same weekday a week ago", kMonday - 7, kMonday - 2 * kMinute, 10'000'000, 0, false},
        {"same day, earlier", kMonday - 0.3, kMonday - 2 * kMinute, 10'000'000, 0, false},
        {"loaded 30 s ago", kMonday - 1, kMonday - 0.5 * kMinute, 10'000'000, 0, false},
        {"tick count wrapped", kMonday - 1, kMonday - 2 * kMinute, 100'000, 0xFFFFFFFFu - 500'000, true},
        {"input after the wrap", kMonday - 1, kMonday - 2 * kMinute, 100'000, 50'000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SmartScanDue(kMonday, c.lastSmart, c.loadTime, c.tickNow, c.lastInput), c.due) << c.what;
}

TEST(DailyScanRule, OnceADayAfterItsTime) {
    const base::TDateTime nine = 9 * 60 * kMinute, eleven = 11 * 60 * kMinute;
    const base::TDateTime monday = base::DateOf(kMonday);
    struct Case {
        const char* what;
        base::TDateTime time, lastDate;
        bool due;
    } cases[] = {
        {"time passed, last ran yesterday", nine, monday - 1, true},
        {"time passed, never ran", nine, 0, true},
        {"time passed, ran today", nine, monday, false},
        {"time not yet reached", eleven, monday - 1, false},
        {"time stored with a date part", monday - 30 + nine, monday - 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DailyScanDue(c.time, c.lastDate, kMonday), c.due) << c.what;

    EXPECT_TRUE(DailyTimerWanted(true, 1, true));
    EXPECT_TRUE(DailyTimerWanted(true, 0, false));
    EXPECT_FALSE(DailyTimerWanted(true, 0, true)); // the single scan ran
    EXPECT_FALSE(DailyTimerWanted(false, 1, false));
}

} // namespace
