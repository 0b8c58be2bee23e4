// The scan and installation summary in the settings key, shared by the GUI pages and vandrel-cli.

#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "scan/Counters.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

namespace {

using matching::TInstallCount;

// Reads one integer value from the settings key, the same place the counter functions write to.
int32_t Read(std::string_view name) {
    return RegReadInteger(kSettingsRoot, kSettingsKey, name);
}

TEST(Counters, ScanWritesTheSummary) {
    testsupport::TempMachine machine;
    // The fake clock makes the time stored in `LastScan` equal what `platform::Now()` returns
    // afterwards, so the comparison can be exact.
    platform::ScopedFakeClock clock;
    matching::WriteScanCounters(7, 3, 42);
    const TSettings s = LoadSettings();
    EXPECT_TRUE(s.ScanExecuted);
    EXPECT_DOUBLE_EQ(s.LastScan, platform::Now());
    EXPECT_EQ(s.OutdatedDrivers, 7);
    EXPECT_EQ(s.OutdatedPackages, 3);
    EXPECT_EQ(s.TotalDrivers, 42);
}

// Starting from OutdatedDrivers = 3 each time.
TEST(Counters, InstallationOutcomes) {
    testsupport::TempMachine machine;
    // Outdated drops by the device count: a verified install of 2 devices goes from 3 to 1, and 5
    // devices stop at 0 rather than going negative. A verified install adds to both installed and
    // correct, an unverified one only to installed. A retry of a pending package leaves all three
    // unchanged.
    struct Case {
        const char* name;
        TInstallCount outcome;
        int32_t devices;
        bool wasPending;
        int32_t installed, correct, outdated;
    } cases[] = {
        {"verified", TInstallCount::icVerified, 2, false, 1, 1, 1},
        {"unverified", TInstallCount::icUnverified, 1, false, 1, 0, 2},
        {"more devices than outdated: not below 0", TInstallCount::icVerified, 5, false, 1, 1, 0},
        {"a retry of a pending package counts nothing", TInstallCount::icVerified, 2, true, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values are reset before each case so the cases do not build on one another.
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueInstalledDrivers, 0);
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueCorrectlyInstalled, 0);
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueOutdatedDrivers, 3);
        matching::WriteInstallCounters(c.outcome, c.devices, c.wasPending);
        EXPECT_EQ(Read(kValueInstalledDrivers), c.installed);
        EXPECT_EQ(Read(kValueCorrectlyInstalled), c.correct);
        EXPECT_EQ(Read(kValueOutdatedDrivers), c.outdated);
    }
    // Running counts accumulate across installations.
    matching::WriteInstallCounters(TInstallCount::icVerified, 0, false);
    matching::WriteInstallCounters(TInstallCount::icVerified, 0, false);
    EXPECT_EQ(Read(kValueInstalledDrivers), 2);
    EXPECT_EQ(Read(kValueCorrectlyInstalled), 2);
}

} // namespace
