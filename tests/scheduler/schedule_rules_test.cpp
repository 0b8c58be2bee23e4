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
