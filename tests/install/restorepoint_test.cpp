// Restore points: the newest usable one from the machine's WMI rows (or the registry value behind
// them), the once-a-day rule against the fake clock, and the point the client library creates.

#include "base/DateTime.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/RestorePoint.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/SystemRestore.h"
#include "tests/tools/RunTool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform;

// Runs install::LastRestorePointTime, AllowCreateRestorePoint and CreateRestorePoint on a
// temporary simulated machine, whose restore point rows each case replaces through the sim
// functions. Times are doubles counted in days, so kSecond is one 86400th of a day, and
// comparisons allow a thousandth of a second. Log lines are captured from SetUp to TearDown, and
// Log collects them so a test can search what the code wrote about rejected rows, its daily
// decision and time zone failures.
constexpr double kNow = 46000.5; // UTC of the fake clock; the minimal machine's zone is UTC
constexpr double kSecond = 1.0 / 86400;

// Holds a raw CreationTime string, so malformed values can be supplied, and a restorePointType;
// the cases below use 13 for a cancelled point.
struct Row {
    std::string time;
    uint32_t type = 0;
};

// machine_ and clock_ are members, so each test gets a fresh machine and a clock fixed at kNow
// before SetUp runs.
class RestorePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        AssignFolders();
        StartLogger(Folders().Work);
        StartCapture();
    }
    void TearDown() override {
        StopCapture(true);
        XLog::SaveAllLogs(true);
    }
    // Clears all rows first, so each call fully replaces the machine's list; a failure reports the
    // simulator's error text.
    static void Add(const std::vector<Row>& rows) {
        std::string error;
        ASSERT_TRUE(sim::ClearRestorePoints(error)) << error;
        for (const Row& r : rows) {
            sim::RestorePointRow row;
            row.creationTime = r.time;
            row.restorePointType = r.type;
            ASSERT_TRUE(sim::AddRestorePoint(row, error)) << error;
        }
    }
    // Formats a UTC day value the way the simulated WMI rows store it.
    static std::string At(double utc) { return sim::WmiDateTime(utc); }
    // Stores the double's eight raw bytes as a binary LastRestorePoint value.
    static void SetFallback(double value) {
        RegKey key;
        ASSERT_EQ(RegKey::Create(HKey::LocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSettings",
                                 KEY_ALL_ACCESS, key),
                  0u);
        std::string bytes(sizeof value, '\0');
        std::memcpy(bytes.data(), &value, sizeof value);
        ASSERT_EQ(key.SetValue("LastRestorePoint", RegValue::Binary(bytes)), 0u);
    }
    // Joins the captured lines with newlines so one find searches the whole log.
    static std::string Log() {
        std::string text;
        for (const std::string& line : StopCapture(false))
            text += line + "\n";
        return text;
    }

    testsupport::TempMachine machine_;
    ScopedFakeClock clock_{kNow};
};

TEST_F(RestorePointTest, TheNewestUsableRowWinsWhateverTheOrder) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        double expected;
    };
    // The short row, the month-13 row and the row with a letter in its day are rejected and
    // logged, leaving kNow - 4. An expected 0 means no usable point was found.
    const Case cases[] = {
        {"newest in the middle", {{At(kNow - 3)}, {At(kNow - 1)}, {At(kNow - 2)}}, kNow - 1},
        {"newest last", {{At(kNow - 3)}, {At(kNow - 2)}, {At(kNow - 0.5)}}, kNow - 0.5},
        {"cancelled newest ignored", {{At(kNow - 2)}, {At(kNow - 0.1), 13}}, kNow - 2},
        {"short and month-13 rows skipped",
         {{"2025121312000"}, {At(kNow - 4)}, {"20251313120000.000000+000"}, {"2025121x120000.000000+000"}},
         kNow - 4},
        {"only cancelled ones", {{At(kNow - 1), 13}}, 0},
        {"no rows", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Add(c.rows);
        EXPECT_NEAR(install::LastRestorePointTime(), c.expected, kSecond / 1000);
    }
    const std::string log = Log();
    // A 13-character value fails the first check; a full-length value with an impossible month
    // fails the second.
    EXPECT_NE(log.find("CreationTime incorrect PARAMS: 2025121312000"), std::string::npos) << log;
    EXPECT_NE(log.find("CreationTime incorrect 2 PARAMS: 20251313120000.000000+000"), std::string::npos)
        << log;
    // A digit that does not convert counts as 0: day 0 is no date either.
    EXPECT_NE(log.find("CreationTime incorrect 2 PARAMS: 2025121x120000"), std::string::npos) << log;
}

TEST_F(RestorePointTest, WithoutUsableRowsTheRegistryValueDecides) {
    // A cancelled row is not usable, so the stored value from ten days ago decides.
    SetFallback(kNow - 10);
    Add({{At(kNow - 1), 13}});
    EXPECT_DOUBLE_EQ(install::LastRestorePointTime(), kNow - 10);
    Add({{At(kNow - 20)}});
    EXPECT_NEAR(install::LastRestorePointTime(), kNow - 20, kSecond / 1000); // rows first, even older ones
}

TEST_F(RestorePointTest, OnceADay) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        bool allowed;
    };
    // The rule is strict: a point exactly one day old still forbids, one a second older allows,
    // and a point dated in the future forbids.
    const Case cases[] = {
        {"none known", {}, true},
        {"exactly 24 hours old", {{At(kNow - 1)}}, false},
        {"24 hours and a second", {{At(kNow - 1 - kSecond)}}, true},
        {"an hour old", {{At(kNow - 1.0 / 24)}}, false},
        {"in the future", {{At(kNow + 2)}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Add(c.rows);
        EXPECT_EQ(install::AllowCreateRestorePoint(), c.allowed);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("AllowCreateRestorePoint: Allow, it was created: "), std::string::npos) << log;
    EXPECT_NE(log.find("AllowCreateRestorePoint: Forbid, it was created recently: "), std::string::npos)
        << log;
}

// The stored times are universal: the bias in effect (daylight time here) turns them into local time.
TEST_F(RestorePointTest, CreationTimesAreShiftedByTheBiasInEffect) {
    RegKey tz;
    ASSERT_EQ(RegKey::Create(HKey::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                             KEY_ALL_ACCESS | KEY_WOW64_64KEY, tz),
              0u);
    tz.SetValue("Bias", RegValue::Dword(static_cast<uint32_t>(-60)));
    tz.SetValue("StandardBias", RegValue::Dword(0));
    tz.SetValue("DaylightBias", RegValue::Dword(static_cast<uint32_t>(-60)));
    // An active bias of -120 minutes puts local time two hours ahead, so a row at kNow - 1 UTC
    // reads as kNow - 1 + 2/24.
    tz.SetValue("ActiveTimeBias", RegValue::Dword(static_cast<uint32_t>(-120)));
    Add({{At(kNow - 1)}});
    EXPECT_NEAR(install::LastRestorePointTime(), kNow - 1 + 2.0 / 24, kSecond / 1000);

    // Only the active bias changed, yet the shift drops to one hour.
    tz.SetValue("ActiveTimeBias", RegValue::Dword(static_cast<uint32_t>(-60)));
    EXPECT_NEAR(install::LastRestorePointTime(), kNow - 1 + 1.0 / 24, kSecond / 1000);

    tz.SetValue("Bias", RegValue::Sz("-60")); // unreadable zone: logged, the bias alone counts
    EXPECT_NEAR(install::LastRestorePointTime(), kNow - 1, kSecond / 1000);
    EXPECT_NE(Log().find("TIME_ZONE_ID_INVALID"), std::string::npos);
}

TEST_F(RestorePointTest, TheCreatedPointIsListedByTheMachine) {
    // The new point is stamped with the fake clock's now, so the daily rule forbids another one at
    // once.
    ASSERT_TRUE(install::AllowCreateRestorePoint());
    ASSERT_TRUE(install::CreateRestorePoint());
    EXPECT_FALSE(install::AllowCreateRestorePoint());

    // The machine tool lists the points as JSON from a separate process, showing that the point
    // reached the simulated machine.
    const auto r = testsupport::RunProgram(testsupport::BinPath("vandrel-machine"), machine_.Folder(),
                                           {"restore-points", "--json"});
    ASSERT_EQ(r.code, 0) << r.out;
    const auto points = nlohmann::json::parse(r.out)["restorePoints"];
    ASSERT_EQ(points.size(), 1u) << r.out;
    EXPECT_EQ(points[0]["description"], "Vandrel restore point");
    EXPECT_EQ(points[0]["restorePointType"], 0);
    EXPECT_EQ(points[0]["eventType"], 101); // opened and closed
    EXPECT_EQ(points[0]["creationTime"], At(kNow));
}

TEST_F(RestorePointTest, CreationFailsWhenSystemRestoreIsOffOrItsLibraryMissing) {
    RegKey key;
    ASSERT_EQ(RegKey::Create(HKey::LocalMachine,
                             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore",
                             KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
              0u);
    key.SetValue("DisableSR", RegValue::Dword(1));
    // DisableSR=1 alone makes creation fail.
    EXPECT_FALSE(install::CreateRestorePoint());
    key.SetValue("DisableSR", RegValue::Dword(0));
    ASSERT_TRUE(DeleteFile("C:\\Windows\\System32\\srclient.dll"));
    ASSERT_TRUE(DeleteFile("C:\\Windows\\SysWOW64\\srclient.dll"));
    // With srclient.dll deleted from both system folders, creation fails even though System
    // Restore is enabled again.
    EXPECT_FALSE(install::CreateRestorePoint());

    std::vector<sim::RestorePointRow> rows;
    std::string error;
    ASSERT_TRUE(sim::ListRestorePoints(rows, error)) << error;
    EXPECT_TRUE(rows.empty());
    // Neither failed attempt left a row behind.
    EXPECT_TRUE(install::AllowCreateRestorePoint()); // none known: the installation may make one
}

} // namespace
