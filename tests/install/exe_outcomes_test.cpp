// A vendor setup that installs its INF through the machine's device installer, run by the EXE runner
// for every scripted outcome of the installer; the before/after comparison decides, not the setup.

#include "install/InstallState.h"
#include "install/Runners.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"
#include "platform/sim/InstallerScript.h"
#include "tests/install/InstallFixture.h"

#include <filesystem>
#include <optional>

namespace {

using installtest::InstallTest;

// kId is the instance the snapshot and ChangeDevice act on. kHwid is the hardware ID that both
// Models sections of the INF list and that fake_setup is told to install for.
constexpr const char* kId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";
constexpr const char* kHwid = "PCI\\VEN_1AF4&DEV_1041";
const std::string kPkg = "C:\\ProgramData\\Vandrel\\Drivers\\kestrel_net";

std::string KestrelInf() {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=" +
           std::string(devtest::kNetClass) +
           "\r\nProvider=%Prov%\r\nDriverVer=03/04/"
           "2024,4.0.0.1\r\n\r\n[Manufacturer]\r\n%Mfg%=Models,NTamd64,NTx86"
           "\r\n\r\n[Models.NTamd64]\r\n%Desc%=Inst, " +
           kHwid + "\r\n\r\n[Models.NTx86]\r\n%Desc%=Inst, " + kHwid +
           "\r\n\r\n[Inst]\r\nCopyFiles=Files\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[Files]"
           "\r\n"
           "kestrel.sys\r\n\r\n[SourceDisksNames]\r\n1=%Disk%\r\n\r\n[SourceDisksFiles]\r\nkestrel.sys="
           "1\r\n\r\n"
           "[Strings]\r\nProv=\"Kestrel\"\r\nMfg=\"Kestrel Networks\"\r\nDesc=\"Kestrel Gigabit Adapter\"\r\n"
           "Disk=\"disk\"\r\n";
}

class ExeOutcomeTest : public InstallTest {
protected:
    // The device is added and snapshotted before any package file exists, so the snapshot holds
    // the first driver that each case is compared against.
    void SetUp() override {
        InstallTest::SetUp();
        InitParams();
        Add({installtest::NetDevice(kId, kHwid)});
        TakeSnapshot({kId});
        ASSERT_TRUE(platform::ForceDirectories(kPkg));
        ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\kestrel.inf", KestrelInf()));
        ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\kestrel.sys", "driver 4.0.0.1"));
        // std::filesystem works on host paths, so the machine path of Setup.exe is turned into its
        // host path before fake_setup is copied there.
        std::string host = platform::ToHostPath(kPkg + "\\Setup.exe");
        std::filesystem::copy_file(testsupport::BinPath("fake_setup"), host);
        // Setup.exe is started without arguments, so it reads this file: it opens a 400x300
        // window, then installs kestrel.inf for kHwid through the device installer and ends with 1
        // if that fails.
        ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\Setup.exe.args", "window 400 300 install-inf " +
                                                                            std::string(kHwid) + " " + kPkg +
                                                                            "\\kestrel.inf"));
        // The waiting state starts from the fake clock's now; clock_ was built with the fixture,
        // before SetUp ran.
        install::ResetWaitingState(platform::Now());
    }

    // The fake clock holds time for the fixture's whole life, so the runner's waits advance on it
    // and not on real time.
    platform::ScopedFakeClock clock_{46000.5};
};

TEST_F(ExeOutcomeTest, TheComparisonDecidesForEveryInstallerOutcome) {
    using platform::sim::InstallerAction;
    // Each case has an optional rule added to the installer script, with none for success, and
    // whether the before/after comparison must find an update.
    struct Case {
        const char* name;
        std::optional<platform::sim::InstallerRule> rule;
        bool updated;
    } cases[] = {
        {"no change", platform::sim::InstallerRule{InstallerAction::NoChange, 0, 1}, false},
        {"reboot needed", platform::sim::InstallerRule{InstallerAction::RebootRequired, 0, 1}, false},
        {"signature refused", platform::sim::InstallerRule{InstallerAction::Fail, 0xE0000244, 1}, false},
        {"access denied", platform::sim::InstallerRule{InstallerAction::Fail, 5, 1}, false},
        {"device failed after", platform::sim::InstallerRule{InstallerAction::DeviceFailsAfter, 0, 1}, false},
        {"success", std::nullopt, true},
    };
    // The installs of earlier cases stay on the machine: the ones that change nothing come first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rule) {
            std::string error;
            // Rules are only added, never cleared. Each has a use count of 1, so it is meant for
            // this case's install alone.
            ASSERT_TRUE(platform::sim::AddInstallerRule(*c.rule, error)) << error;
        }
        install::TCollectResult collected;
        // A fresh device list for each case, so IsTriedInstall and the comparison below reflect
        // this case's run, not an earlier one.
        install::TDeviceList devices = install::CollectDevices("kestrel_net.7z", false, collected);
        ASSERT_EQ(devices.Count(), 1u);
        bool closed = false;
        int32_t ms = 0;
        // Started and ended in every case: the runner reports only that.
        EXPECT_TRUE(install::InstallExeOrMsiDriver(kPkg + "\\Setup.exe", kPkg, &devices[0], closed, ms));
        // closed is an out-value, and it must come back true in every case, the failing ones
        // included.
        EXPECT_TRUE(closed);
        EXPECT_TRUE(devices[0].IsTriedInstall);
        // Reboot-needed and device-failed-after also give false. Only the last case, run with no
        // rule, changes the driver, so the rule-free success must come last.
        EXPECT_EQ(install::IsAnyDeviceUpdated(devices, nullptr, false), c.updated);
        // Started again with a working device for the cases after it.
        if (std::string(c.name) == "device failed after") {
            // A DeviceChange with only problem set to 0 clears the failure that DeviceFailsAfter
            // left.
            platform::sim::DeviceChange ok;
            ok.problem = 0;
            ASSERT_EQ(platform::sim::ChangeDevice(kId, ok), platform::ERROR_SUCCESS);
        }
    }
}

} // namespace
