// The installation pipeline from the downloaded package to its final status, for each outcome the
// simulated device installer can script: one final status per run, the status file, the install
// record, a report the server's codec takes, and nothing written outside the work, download and Windows
// folders.

#include "tests/install/PipelineFixture.h"

#include "devices/CoreDevicesHelpers.h"
#include "install/repair/ServiceControl.h"
#include "platform/Services.h"
#include "platform/sim/Services.h"
#include "tests/support/LogSearch.h"

namespace {

using installtest::kNicId;
using installtest::kPipelinePackage;
using installtest::PipelineTest;
using platform::sim::InstallerAction;
using platform::sim::InstallerRule;

InstallerRule Rule(InstallerAction a, int uses = -1, uint32_t code = 0) {
    return {a, code, uses};
}

struct Case {
    const char* name;
    std::vector<InstallerRule> script;
    bool result;
    install::TInstallStatus final;
    const char* status; // of the status file: "Installed", "Pending", or "" for unchanged
    const char* attempt;
    bool checkAfterRestart = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PipelineOutcomeTest : public PipelineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PipelineOutcomeTest, EndsWithOneFinalStatusAndItsRecords) {
    const Case& c = GetParam();
    PreparePackage();
    const std::set<std::string> before = DriveFiles();
    Script(c.script);

    const Outcome out = Install();

    EXPECT_EQ(out.result, c.result);
    ASSERT_EQ(out.Finals(), 1u) << testing::PrintToString(out.statuses);
    EXPECT_EQ(out.Last(), c.final);
    const auto status = StatusFile();
    if (*c.status) {
        EXPECT_EQ(status->ReadString("Settings", "Status", ""), c.status);
    }
    const auto attempts = status->ReadSectionValues("Attempts");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(attempts[0].ends_with(c.attempt)) << attempts[0];
    // Its time in the program's date format, the same in every locale (the clock stands at noon).
    const std::string when = attempts[0].substr(0, attempts[0].find('='));
    EXPECT_TRUE(when.starts_with("12-09-2025 12-") && when.size() == 19) << when;
    EXPECT_EQ(status->ReadBool("Settings", "CheckAfterRestart", false), c.checkAfterRestart);
    EXPECT_EQ(platform::FileExists(Folders().Work + kPipelinePackage + ".restart"), c.checkAfterRestart);
    CheckReport();
    // The extraction is gone; the package stays for another try.
    EXPECT_FALSE(platform::DirectoryExists(Folders().Download + "kestrelnet"));
    EXPECT_TRUE(platform::FileExists(Folders().Download + kPipelinePackage));
    EXPECT_EQ(NewFilesOutsideItsFolders(before), std::vector<std::string>{});
    // The setup log level is back as it was.
    EXPECT_FALSE(RegValueExists(platform::HKey::LocalMachine,
                                "Software\\Microsoft\\Windows\\CurrentVersion\\Setup", "LogLevel",
                                platform::KEY_WOW64_64KEY));
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, PipelineOutcomeTest,
    ::testing::Values(Case{"installed", {}, true, install::isSuccess, "Installed", "Installed+Nothing"},
                      Case{"reboot_needed",
                           {Rule(InstallerAction::RebootRequired, 2)},
                           false,
                           install::isCheckAfterRestart,
                           "Pending",
                           "Pending+isCheckAfterRestart",
                           true},
                      Case{"nothing_changed",
                           {Rule(InstallerAction::NoChange, 2)},
                           false,
                           install::isFailed,
                           "Pending",
                           "Pending+isFailed"},
                      Case{"cancelled_by_windows",
                           {Rule(InstallerAction::Fail, 2, 1223)},
                           false,
                           install::isCancelled,
                           "",
                           "Bypass+isCancelled"},
                      Case{"device_fails_after",
                           {Rule(InstallerAction::DeviceFailsAfter, 2)},
                           false,
                           install::isFailed,
                           "Pending",
                           "Pending+isFailed"},
                      Case{"access_denied",
                           {Rule(InstallerAction::Fail, 2, 5)},
                           false,
                           install::isSecurityIssue,
                           "",
                           "Bypass+isSecurityIssue"},
                      // Tried once more after a pause; the driver-store stage of that try installs.
                      Case{"sharing_violation_once",
                           {Rule(InstallerAction::Fail, 3, 32)},
                           true,
                           install::isSuccess,
                           "Installed",
                           "Installed+Nothing"},
                      Case{"sharing_violation",
                           {Rule(InstallerAction::Fail, -1, 32)},
                           false,
                           install::isWindowsIssues,
                           "",
                           "Bypass+isWindowsIssues"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
