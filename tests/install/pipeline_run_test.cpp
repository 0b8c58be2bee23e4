// The pipeline's other ways to end: the gates, the user's answers, the service fix and its retry, a
// full disk, an installer name that leaves its package, an executable setup with a child, an
// exception; and what outlives a run: the check after a reboot, the install thread's flags and marker,
// the setup log level.

#include "tests/install/PipelineFixture.h"

#include "core/CoreInit.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/StatusFiles.h"
#include "install/repair/ServiceControl.h"
#include "platform/Ipc.h"
#include "platform/Registry.h"
#include "platform/Services.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Services.h"
#include "tests/support/ServerProcess.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using installtest::kNicHwid;
using installtest::kNicId;
using installtest::kPipelinePackage;
using installtest::PipelineTest;
using platform::sim::InstallerAction;
using platform::sim::InstallerRule;

// The 64-bit view of this key holds the LogLevel and LogMask values that the pipeline raises
// during installers and puts back after.
constexpr const char* kSetupKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup";

// Returns nullopt when the value is absent, so a check can tell a removed value from one set to 0.
// Otherwise it gives the integer as uint32_t, so 0xFFFFFFFF compares as written.
std::optional<uint32_t> SetupValue(const char* name) {
    if (!RegValueExists(platform::HKey::LocalMachine, kSetupKey, name, platform::KEY_WOW64_64KEY))
        return std::nullopt;
    return static_cast<uint32_t>(
        RegReadInteger(platform::HKey::LocalMachine, kSetupKey, name, platform::KEY_WOW64_64KEY));
}

// A linear search, used to show that a run never reached a given status.
bool Contains(const std::vector<install::TInstallStatus>& v, install::TInstallStatus s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- Gates and answers ----

TEST_F(PipelineTest, NetworkPackageAsksFirstAndACancelThereChangesNothing) {
    PreparePackage();
    // The whole status file text is kept, so the final comparison proves the cancel wrote nothing
    // to it, not even an attempt line.
    const std::string statusBefore = StatusFile()->GetText();

    // The run is cancelled at the isNetworkDisable question, which comes before extraction.
    const Outcome out = Install(install::isNetworkDisable);

    EXPECT_FALSE(out.result);
    ASSERT_EQ(out.Finals(), 1u);
    EXPECT_EQ(out.statuses.front(), install::isNetworkDisable);
    EXPECT_EQ(out.Last(), install::isCancelled);
    EXPECT_FALSE(Contains(out.statuses, install::isExtracting));
    EXPECT_TRUE(Logged("isNetworkDisable: Cancelled"));
    EXPECT_EQ(StatusFile()->GetText(), statusBefore);
    EXPECT_EQ(CheckReport().UploadStatus(), "CancelScanning");
    // The device keeps the driver version it had before the run.
    EXPECT_EQ(DriverVersion(), "3.14.15.92");
}

// DeviceInstallDisabled=1 under the policy key makes each run end with isRebootRequiredError
// before isInstalling.
TEST_F(PipelineTest, AFixThatNeedsARestartStopsEveryInstallationOfTheRun) {
    PreparePackage();
    platform::RegKey policy;
    ASSERT_EQ(platform::RegKey::Create(platform::HKey::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\DeviceInstall\\Parameters",
                                       platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, policy),
              0u);
    ASSERT_EQ(policy.SetValue("DeviceInstallDisabled", platform::RegValue::Dword(1)), 0u);

    // Two runs show that the restart need found in the first run also stops the second.
    for (int run = 0; run < 2; ++run) {
        const Outcome out = Install();
        EXPECT_FALSE(out.result);
        ASSERT_EQ(out.Finals(), 1u);
        EXPECT_EQ(out.Last(), install::isRebootRequiredError);
        EXPECT_FALSE(Contains(out.statuses, install::isInstalling));
    }
    EXPECT_TRUE(install::RestartRequiredAnyway());
    EXPECT_EQ(DriverVersion(), "3.14.15.92");
    const auto attempts = StatusFile()->ReadSectionValues("Attempts");
    ASSERT_FALSE(attempts.empty());
    // "Bypass+" marks an attempt that left the status file's Status as it was.
    EXPECT_TRUE(attempts.back().ends_with("=Bypass+isRebootRequiredError")) << attempts.back();
}

TEST_F(PipelineTest, MissingPackageOrNoDeviceEndsAtTheGate) {
    PreparePackage();
    // With the downloaded package gone, the gate ends the run with isSecurityIssue and exactly one
    // final status.
    ASSERT_TRUE(platform::DeleteFile(Folders().Download + kPipelinePackage));
    Outcome out = Install();
    EXPECT_EQ(out.Last(), install::isSecurityIssue);
    EXPECT_EQ(out.Finals(), 1u);

    // other.7z exists, but no device in this test was offered it, so the pipeline finds no
    // devices, logs the package name and ends with isUnexpectedError.
    WritePackage("other.7z", {{"kestrel.inf", "x"}});
    out = Install(std::nullopt, "other.7z");
    EXPECT_EQ(out.Last(), install::isUnexpectedError);
    EXPECT_EQ(out.Finals(), 1u);
    EXPECT_TRUE(Logged("no devices found: other.7z"));
}

// ---- Windows fixes and limits ----

// A disabled service of the machine.
void AddDisabledService(const std::string& name, const std::string& displayName = "",
                        const std::string& image = "") {
    // Writes the service key straight into the 64-bit registry view: shared-process type, Start
    // disabled. DisplayName and ImagePath are set only when given, so a scan sees them empty
    // otherwise.
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Create(platform::HKey::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\" + name,
                                       platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, key),
              0u);
    key.SetValue("Type", platform::RegValue::Dword(platform::SERVICE_WIN32_SHARE_PROCESS));
    key.SetValue("Start", platform::RegValue::Dword(platform::SERVICE_DISABLED));
    if (!displayName.empty())
        key.SetValue("DisplayName", platform::RegValue::Sz(displayName));
    if (!image.empty())
        key.SetValue("ImagePath", platform::RegValue::Sz(image));
}

TEST_F(PipelineTest, ServiceErrorStartsWindowsUpdateAndTheRetryInstalls) {
    PreparePackage();
    // wuauserv is disabled but has a Normal service script, so once the pipeline enables and
    // starts it, it reaches the running state.
    AddDisabledService("wuauserv");
    std::string error;
    ASSERT_TRUE(platform::sim::SetServiceScript("wuauserv", platform::sim::ServiceScript::Normal, error))
        << error;
    // Both stages of the first try fail with 1058, then the rule is used up. The retry after the
    // service fix runs with no rule and installs.
    Script({{InstallerAction::Fail, 1058, 2}});

    const Outcome out = Install();

    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.Last(), install::isSuccess);
    EXPECT_EQ(XService::ServiceGetStatus("", "wuauserv"), platform::SERVICE_RUNNING);
    EXPECT_EQ(DriverVersion(), "4.0.0.1");
    EXPECT_EQ(Status(), "Installed");
    // After a verified install, the device's pseudo-enum properties record InstalledStatus "1" and
    // the fixed InstalledVersion string below.
    EXPECT_EQ(devices::ReadPseudoEnumRegistryStringProperty(kNicId, "InstalledStatus"), "1");
    EXPECT_EQ(devices::ReadPseudoEnumRegistryStringProperty(kNicId, "InstalledVersion"),
              "5d41402abc4b2a76b9719d911017c592");
}

// The minimal profile with drive C cut to 64 << 10 = 65536 free bytes; other drives stay as the
// profile has them.
platform::MachineProfile SmallDisk() {
    platform::MachineProfile p;
    EXPECT_TRUE(platform::BuiltinProfile("minimal", p));
    for (auto& d : p.drives)
        if (d.letter == 'C')
            d.freeBytes = 64 << 10;
    return p;
}

class SmallDiskTest : public PipelineTest {
protected:
    SmallDiskTest() : PipelineTest(SmallDisk()) {}
};

// Less than three times the package free, and the unpacked files do not fit.
TEST_F(SmallDiskTest, PackageThatDoesNotFitIsNoFreeDiskSize) {
    // 30000 bytes taken from the top byte of each step of a linear congruential sequence seeded
    // with 12345. Irregular bytes keep the packed size large enough for the assert below.
    std::string noise(30000, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) {
        x = x * 1103515245 + 12345;
        ch = static_cast<char>(x >> 24);
    }
    // kestrel.dat is 4 << 20 = 4194304 bytes of 'k', which cannot fit in 65536 free bytes once
    // unpacked.
    PreparePackage(true, {{"kestrel.sys", noise}, {"kestrel.dat", std::string(4 << 20, 'k')}});
    // Three times the package is more than the 65536 free bytes, so the first condition of the
    // test's comment holds before the run.
    ASSERT_GT(3 * GetFileSize64(Folders().Download + kPipelinePackage), 64 << 10);

    const Outcome out = Install();

    EXPECT_EQ(out.Last(), install::isNoFreeDiskSize);
    EXPECT_EQ(out.Finals(), 1u);
    EXPECT_FALSE(Contains(out.statuses, install::isInstalling));
    EXPECT_FALSE(platform::DirectoryExists(Folders().Download + "kestrelnet"));
    EXPECT_TRUE(platform::FileExists(Folders().Download + kPipelinePackage)); // a later try may fit
    // The last attempt line records the disk outcome with the status file's Status left as it was.
    EXPECT_TRUE(StatusFile()->ReadSectionValues("Attempts").back().ends_with("=Bypass+isNoFreeDiskSize"));
}

TEST_F(PipelineTest, BrokenArchiveWithRoomEnoughIsUnexpectedAndGoes) {
    PreparePackage();
    // The package keeps its name but its bytes are no archive. With room enough, extraction fails
    // and the package is deleted, unlike the small-disk case, where it stays.
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + kPipelinePackage, "7z but not really"));
    const Outcome out = Install();
    EXPECT_EQ(out.Last(), install::isUnexpectedError);
    EXPECT_TRUE(Logged("UnZipFile fail"));
    EXPECT_FALSE(platform::FileExists(Folders().Download + kPipelinePackage));
    EXPECT_FALSE(platform::DirectoryExists(Folders().Download + "kestrelnet"));
}

// The installer's name comes from the scan's files: a name that leaves the package runs nothing.
TEST_F(PipelineTest, InstallerOutsideTheExtractionFolderIsNotRun) {
    PreparePackage();
    // The work folder's .pre snapshot holds the scan's answers, and the installer name is read
    // from its "1-scan" section.
    const std::string pre = Folders().Work + kPipelinePackage + ".pre";
    std::unique_ptr<base::IniFile> snapshot;
    ASSERT_TRUE(TryOpenIniFile(snapshot, pre, base::TextEncoding::Utf8));
    snapshot->WriteString("1-scan", "Installer", "\\..\\evil\\kestrel.inf");
    // Writes the edited snapshot back, so the run reads the changed name.
    ASSERT_TRUE(TryUpdateIniFile(*snapshot));
    ASSERT_TRUE(platform::ForceDirectories(Folders().Download + "evil"));
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + "evil\\kestrel.inf",
                                         installtest::NicInf("03/04/2024", "6.6.6.6")));

    const Outcome out = Install();

    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.Finals(), 1u);
    EXPECT_TRUE(Logged("Installer outside the package folder"));
    EXPECT_FALSE(Logged("InstallInfDriver: begin"));
    // The version is unchanged, so the INF outside the package was never installed.
    EXPECT_EQ(DriverVersion(), "3.14.15.92");
}

// ---- Executable setups ----

TEST_F(PipelineTest, ExecutableSetupWhoseChildInstallsTheDriver) {
    const std::string setup = "kestrelsetup.exe";
    PrepareSetupSnapshot(setup);
    // The helper and its INF sit in a Download subfolder outside the setup itself.
    const std::string tools = Folders().Download + "kestrel-tools\\";
    ASSERT_TRUE(platform::ForceDirectories(tools));
    ASSERT_TRUE(
        platform::WriteFileBytes(tools + "kestrel.inf", installtest::NicInf("03/04/2024", "4.0.0.1")));
    // fake_setup serves twice: as the helper in kestrel-tools and as the package's setup file in
    // Download.
    std::filesystem::copy_file(testsupport::BinPath("fake_setup"),
                               platform::ToHostPath(tools + "helper.exe"));
    std::filesystem::copy_file(testsupport::BinPath("fake_setup"),
                               platform::ToHostPath(Folders().Download + setup));
    // The setup starts its helper and ends; the helper installs a moment later. Its window keeps the
    // wait going: on the fake clock the 30 s without windows pass long before a real 300 ms.
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + setup + ".args",
                                         "spawn \"" + tools +
                                             "helper.exe\" \"window 400 300 sleep 300 install-inf " +
                                             kNicHwid + " " + tools + "kestrel.inf\" sleep 100"));

    const Outcome out = Install(std::nullopt, setup);

    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.Last(), install::isSuccess);
    // An executable package is run as it is, so the run never extracts.
    EXPECT_FALSE(Contains(out.statuses, install::isExtracting));
    EXPECT_EQ(DriverVersion(), "4.0.0.1");
    EXPECT_EQ(Status(setup), "Installed");
    // The setup's report carries the upload status "AllowUploadNow".
    EXPECT_EQ(CheckReport(setup).UploadStatus(), "AllowUploadNow");
}

// ---- After the run ----

TEST_F(PipelineTest, RebootCompletesThePendingCheck) {
    PreparePackage();
    // RebootRequired for two uses leaves the installation waiting for a restart, so the run ends
    // with isCheckAfterRestart and Status "Pending".
    Script({{InstallerAction::RebootRequired, 0, 2}});
    const Outcome out = Install();
    ASSERT_EQ(out.Last(), install::isCheckAfterRestart);
    EXPECT_EQ(Status(), "Pending");

    std::string error;
    // The simulated machine completes the driver installs and file operations that waited for a
    // reboot.
    ASSERT_TRUE(platform::sim::CompletePendingDriverInstalls(error)) << error;
    ASSERT_TRUE(platform::sim::CompleteDelayedFileOperations(error)) << error;
    // The check runs on a later fake clock. The fixture's clock is put back afterwards, so the
    // rest of the test and the teardown use it again.
    platform::FakeClock later{46000.7, 60000};
    platform::SetClockForTesting(&later);
    install::CheckInstallationAfterReboot();
    platform::SetClockForTesting(&clock_.clock());

    EXPECT_EQ(Status(), "Installed");
    // The default is true, so this passes only if CheckAfterRestart was written as false, not
    // merely left absent.
    EXPECT_FALSE(StatusFile()->ReadBool("Settings", "CheckAfterRestart", true));
    EXPECT_EQ(DriverVersion(), "4.0.0.1");
}

TEST_F(PipelineTest, DeviceBrokenBeforeAndAfterIsBrokenHardware) {
    PreparePackage();
    platform::sim::DeviceChange failed;
    // The device already shows a problem before the run, and the snapshot taken after this change
    // records it that way.
    failed.problem = 10;
    ASSERT_EQ(platform::sim::ChangeDevice(kNicId, failed), platform::ERROR_SUCCESS);
    installtest::Offer offer;
    offer.package = kPipelinePackage;
    offer.newSystem = true;
    offer.fullHid = true;
    TakeSnapshot({kNicId}, offer);
    Script({{InstallerAction::DeviceFailsAfter, 0, 2}});

    const Outcome out = Install();

    // Failed before and after, the device counts as broken hardware. Its instance ID goes under
    // BrokenHardware with key "0".
    EXPECT_EQ(out.Last(), install::isBrokenHardwareIssue);
    EXPECT_EQ(StatusFile()->ReadString("BrokenHardware", "0", ""), kNicId);
}

// A driver that leaves the device failed is taken back with the earlier driver's INF of the store.
TEST_F(PipelineTest, DriverThatBreaksTheDeviceIsTakenBack) {
    Add({installtest::NetDevice(kNicId, kNicHwid)});
    // The adapter's present driver came from the store, so its INF is there to go back to.
    ASSERT_TRUE(platform::ForceDirectories("C:\\Old"));
    ASSERT_TRUE(
        platform::WriteFileBytes("C:\\Old\\kestrel.inf", installtest::NicInf("05/17/2021", "3.14.15.92")));
    // fake_setup runs on the host to install C:\Old\kestrel.inf, so the present driver comes from
    // the store. "2>&1" puts any usage message into old.out for the assert.
    const auto old = testsupport::RunCommandLine(testsupport::BinPath("fake_setup") + " install-inf " +
                                                 testsupport::ShellQuote(kNicHwid) + " " +
                                                 testsupport::ShellQuote("C:\\Old\\kestrel.inf") + " 2>&1");
    ASSERT_EQ(old.code, 0) << old.out;
    installtest::Offer offer;
    offer.package = kPipelinePackage;
    offer.newSystem = true;
    offer.fullHid = true;
    TakeSnapshot({kNicId}, offer);
    WritePackage(kPipelinePackage, {{"kestrel.inf", installtest::NicInf("03/04/2024", "4.0.0.1")}});
    // The new driver leaves the device failed, so the pipeline rolls back to the earlier driver's
    // INF.
    Script({{InstallerAction::DeviceFailsAfter, 0, 2}});

    const Outcome out = Install();

    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.Finals(), 1u);
    EXPECT_EQ(out.Last(), install::isFailed);
    EXPECT_TRUE(Logged(std::string("Rollback the driver for ") + kNicHwid));
    // Two begin lines: one InstallInfDriver call for the package and one for the rollback.
    EXPECT_EQ(Count("InstallInfDriver: begin: FName=kestrel.inf"), 2u);
    EXPECT_TRUE(Logged(std::string("Rollback success for ") + kNicHwid));
}

// ---- The install thread ----

TEST_F(PipelineTest, ThreadReportsOnTheInterfaceThreadAndClearsItsFlags) {
    PreparePackage();
    TEventLoop loop;
    Outcome out;
    std::vector<bool> onMainThread;
    std::vector<bool> inProgress;
    // The callback collects each status, whether it arrived on the main thread and what
    // InstallInProgress said at that moment.
    install::InstallDriver(kPipelinePackage, true, [&](install::TInstallStatus s, int64_t, int64_t, bool&) {
        out.statuses.push_back(s);
        onMainThread.push_back(TMainThread::IsMainThread());
        inProgress.push_back(install::InstallInProgress());
        if (s == install::isInstalling) {
            // A second installation while this one runs is refused.
            install::InstallDriver(kPipelinePackage, true, {});
            // A marker file in the work folder exists while the installation runs.
            EXPECT_TRUE(platform::FileExists(Folders().Work + "kestrelnet.install_started"));
        }
        if (install::IsFinalInstallStatus(s))
            loop.Quit();
    });
    // InstallDriver returns with the thread started, so the flag is already set here.
    EXPECT_TRUE(install::InstallInProgress());
    // Statuses reach the interface thread through this loop; the callback quits it on the final
    // status. The thread is then waited for, since it may still run after sending that status.
    ASSERT_TRUE(loop.Run(120000));
    ASSERT_TRUE(install::WaitForInstallThread(60000));

    EXPECT_EQ(out.statuses.front(), install::isPreparing);
    EXPECT_EQ(out.Last(), install::isSuccess);
    EXPECT_EQ(out.Finals(), 1u);
    // No entry is false, so every status was delivered on the main thread.
    EXPECT_EQ(std::count(onMainThread.begin(), onMainThread.end(), false), 0);
    EXPECT_FALSE(inProgress.back()); // cleared before the final status reaches the page
    EXPECT_FALSE(install::InstallInProgress());
    EXPECT_FALSE(install::RestartNeeded());
    EXPECT_TRUE(Logged("IsInstallInProgressVar"));
    // The marker is removed by the end of the run.
    EXPECT_FALSE(platform::FileExists(Folders().Work + "kestrelnet.install_started"));
}

TEST_F(PipelineTest, CancelWhenAskedToPrepareStartsNoThread) {
    PreparePackage();
    std::vector<install::TInstallStatus> got;
    // No loop runs here, yet both statuses are in got when the call returns. The cancel at
    // isPreparing ends everything inside InstallDriver, and the flag is already clear afterwards.
    install::InstallDriver(kPipelinePackage, true,
                           [&](install::TInstallStatus s, int64_t, int64_t, bool& cancel) {
                               got.push_back(s);
                               cancel = true;
                           });
    EXPECT_EQ(got, (std::vector<install::TInstallStatus>{install::isPreparing, install::isCancelled}));
    EXPECT_FALSE(install::InstallInProgress());
}

// Windows shutting down: every wait ends, nobody is told the outcome, and the shutdown waits for the
// thread to end.
TEST_F(PipelineTest, ForceFinishStopsTheWaitsAndSendsNoFinalStatus) {
    PreparePackage();
    // NoChange for both stages keeps the run from succeeding, and the run reaches isChecking,
    // where the shutdown is started.
    Script({{InstallerAction::NoChange, 0, 2}});
    Outcome out;
    std::thread shutdown;
    install::InstallDriver(kPipelinePackage, true, [&](install::TInstallStatus s, int64_t, int64_t, bool&) {
        out.statuses.push_back(s);
        // ForceFinishInstall runs on its own thread, as a shutdown would. joinable() keeps a
        // second isChecking from starting another one.
        if (s == install::isChecking && !shutdown.joinable())
            shutdown = std::thread([] { install::ForceFinishInstall(); });
    });
    ASSERT_TRUE(install::WaitForInstallThread(120000));
    ASSERT_TRUE(shutdown.joinable());
    shutdown.join();

    // Nobody gets a final status. CheckAfterRestart is set, so the outcome is checked after
    // Windows restarts.
    EXPECT_EQ(out.Finals(), 0u);
    EXPECT_FALSE(install::InstallInProgress());
    EXPECT_TRUE(Logged("Restart of Windows detected"));
    EXPECT_TRUE(Logged("ForceFinishInstall: success"));
    EXPECT_TRUE(StatusFile()->ReadBool("Settings", "CheckAfterRestart", false));
}

// An exception anywhere ends the run as any other end: one final status, nothing left in progress, the
// setup log level back.
TEST_F(PipelineTest, ExceptionEndsWithUnexpectedErrorAndNothingInProgress) {
    PreparePackage();
    Outcome out;
    bool thrown = false;
    install::InstallDriver(kPipelinePackage, true, [&](install::TInstallStatus s, int64_t, int64_t, bool&) {
        out.statuses.push_back(s);
        // Only the first isInstalling throws; thrown keeps any later callback from throwing again.
        if (s == install::isInstalling && !thrown) {
            thrown = true;
            throw std::runtime_error("page gone");
        }
    });
    ASSERT_TRUE(install::WaitForInstallThread(120000));

    EXPECT_TRUE(thrown);
    EXPECT_EQ(out.Finals(), 1u);
    EXPECT_EQ(out.Last(), install::isUnexpectedError);
    EXPECT_FALSE(install::InstallInProgress());
    // The pipeline catches the callback's exception and logs its message.
    EXPECT_TRUE(Logged("InstallInfDriver common error: page gone"));
    // LogLevel was absent before the run, so putting it back means removing it.
    EXPECT_EQ(SetupValue("LogLevel"), std::nullopt);
    // The saved-level flag in the user's settings is cleared as well.
    EXPECT_FALSE(RegReadBool(platform::HKey::CurrentUser, kSettingsKey, "SetupLogLevelSaved", false));
    EXPECT_TRUE(StatusFile()->ReadSectionValues("Attempts").back().ends_with("=Bypass+isUnexpectedError"));
    // The next installation may start.
    const Outcome again = Install();
    EXPECT_EQ(again.Last(), install::isSuccess);
}

// ---- The setup log level ----

TEST_F(PipelineTest, SetupLogLevelIsRaisedDuringTheInstallersAndRestoredAfter) {
    PreparePackage();
    // LogLevel starts at 0x20, which the run must restore.
    ASSERT_TRUE(RegWriteInteger(platform::HKey::LocalMachine, kSetupKey, "LogLevel", 0x20,
                                platform::KEY_WOW64_64KEY));
    std::optional<uint32_t> levelWhileInstalling, maskWhileInstalling;
    bool installingMutex = false;
    Outcome out;
    // The checks follow the call directly, with no thread wait, so InstallDriverLL returns only
    // after the run.
    install::InstallDriverLL(
        kPipelinePackage, false, [&](install::TInstallStatus s, int64_t, int64_t, bool&) {
            out.statuses.push_back(s);
            if (s == install::isInstalling) {
                levelWhileInstalling = SetupValue("LogLevel");
                maskWhileInstalling = SetupValue("LogMask");
                // Records whether the installing mutex exists during isInstalling.
                installingMutex = platform::NamedMutex::Exists(std::string(kMutexInstalling));
            }
        });
    EXPECT_EQ(levelWhileInstalling, 0x7070u);
    EXPECT_EQ(maskWhileInstalling, 0xFFFFFFFFu);
    EXPECT_EQ(SetupValue("LogLevel"), 0x20u);
    // LogMask was absent before, so it is removed again, not left at 0xFFFFFFFF.
    EXPECT_EQ(SetupValue("LogMask"), std::nullopt);
    // Other processes see that an installation runs, and no longer once it is over.
    EXPECT_TRUE(installingMutex);
    EXPECT_FALSE(platform::NamedMutex::Exists(std::string(kMutexInstalling)));
}

// A run that dies with the level raised leaves what was in force in the settings; the next start puts it
// back, once.
TEST_F(PipelineTest, SetupLogLevelOfARunThatDiedIsRestoredAtTheNextStart) {
    // LogMask 0x4 is set and LogLevel is absent before the raise. Both must come back exactly so.
    ASSERT_TRUE(
        RegWriteInteger(platform::HKey::LocalMachine, kSetupKey, "LogMask", 0x4, platform::KEY_WOW64_64KEY));
    install::UpdateSetupApiLogLevel(true);
    ASSERT_EQ(SetupValue("LogLevel"), 0x7070u);
    // Raising the level records SetupLogLevelSaved in the user's settings, so a later process can
    // restore it.
    EXPECT_TRUE(RegReadBool(platform::HKey::CurrentUser, kSettingsKey, "SetupLogLevelSaved", false));

    install::ResetPipelineForTesting(); // the process is gone: its memory of the level with it
    // With no installing mutex and the flag set, the saved values come back and the flag is
    // cleared.
    install::RestoreSetupApiLogLevelAfterCrash();
    EXPECT_EQ(SetupValue("LogLevel"), std::nullopt);
    EXPECT_EQ(SetupValue("LogMask"), 0x4u);
    EXPECT_FALSE(RegReadBool(platform::HKey::CurrentUser, kSettingsKey, "SetupLogLevelSaved", false));

    // Nothing saved: a level set by someone else stays.
    ASSERT_TRUE(RegWriteInteger(platform::HKey::LocalMachine, kSetupKey, "LogLevel", 0x7070,
                                platform::KEY_WOW64_64KEY));
    // The flag is clear now, so the hand-set 0x7070 stays.
    install::RestoreSetupApiLogLevelAfterCrash();
    EXPECT_EQ(SetupValue("LogLevel"), 0x7070u);
}

// While another process installs, the saved level is that installation's: a start leaves it raised, and
// an installation here puts back what was in force before both.
TEST_F(PipelineTest, SetupLogLevelOfAnInstallationInAnotherProcessStays) {
    ASSERT_TRUE(RegWriteInteger(platform::HKey::LocalMachine, kSetupKey, "LogLevel", 0x20,
                                platform::KEY_WOW64_64KEY));
    bool existed = false;
    // other holds the installing mutex, as another process's installation would.
    auto other = platform::NamedMutex::Create(std::string(kMutexInstalling), existed);
    install::UpdateSetupApiLogLevel(true); // the other process's installation
    install::ResetPipelineForTesting();    // this process is another one
    install::RestoreSetupApiLogLevelAfterCrash();
    // The mutex is held, so the restore leaves the raised level alone.
    EXPECT_EQ(SetupValue("LogLevel"), 0x7070u);

    install::UpdateSetupApiLogLevel(true);
    EXPECT_EQ(SetupValue("LogLevel"), 0x7070u);
    install::UpdateSetupApiLogLevel(false);
    // Lowering puts back 0x20, the value saved before the other installation raised it, not the
    // 0x7070 found when this process raised it.
    EXPECT_EQ(SetupValue("LogLevel"), 0x20u);

    // The other process died with the level raised: the next start restores it once nobody installs.
    install::ResetPipelineForTesting();
    // Raised and then forgotten again, as after a crash, while the other process still holds the
    // mutex.
    install::UpdateSetupApiLogLevel(true);
    install::ResetPipelineForTesting();
    install::RestoreSetupApiLogLevelAfterCrash();
    EXPECT_EQ(SetupValue("LogLevel"), 0x7070u);
    // Once the mutex is released, the next restore puts 0x20 back.
    other.reset();
    install::RestoreSetupApiLogLevelAfterCrash();
    EXPECT_EQ(SetupValue("LogLevel"), 0x20u);
}

// ---- Around the pipeline ----

TEST_F(PipelineTest, DeletePackageTakesItsFilesAndNothingElse) {
    PreparePackage();
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + "other.7z", "x"));
    // Removes the downloaded package and the work folder's .pre and .status files; other.7z stays.
    install::DeletePackage(kPipelinePackage);
    EXPECT_FALSE(platform::FileExists(Folders().Download + kPipelinePackage));
    EXPECT_FALSE(platform::FileExists(Folders().Work + kPipelinePackage + ".pre"));
    EXPECT_FALSE(platform::FileExists(Folders().Work + kPipelinePackage + ".status"));
    EXPECT_TRUE(platform::FileExists(Folders().Download + "other.7z"));
    // A second delete finds nothing and logs "Not exists".
    install::DeletePackage(kPipelinePackage);
    EXPECT_TRUE(Logged("Not exists"));
    install::DeletePackage("..\\other.7z");
    EXPECT_TRUE(platform::FileExists(Folders().Download + "other.7z"));
}

TEST_F(PipelineTest, DisabledServicesAreLogged) {
    AddDisabledService("Spooler", "Print Spooler", "C:\\Windows\\System32\\spoolsv.exe");
    install::ScanForDisabledServices();
    // The fields are joined with " | ". The empty third field leaves two spaces between its bars.
    EXPECT_TRUE(Logged("Found Spooler | Print Spooler |  | C:\\Windows\\System32\\spoolsv.exe"));
}

TEST(InstallIssueNameTest, NamesAndNumbers) {
    EXPECT_EQ(install::InstallIssueName(install::isSuccess), "isSuccess");
    EXPECT_EQ(install::InstallIssueName(install::isNoFreeDiskSize), "isNoFreeDiskSize");
    // 255 prints as "Nothing". isChecking has no name here and prints as its number, 10; an
    // unknown 300 prints as "300".
    EXPECT_EQ(install::InstallIssueName(255), "Nothing");
    EXPECT_EQ(install::InstallIssueName(install::isChecking), "10");
    EXPECT_EQ(install::InstallIssueName(300), "300");
}

// ---- Against the server ----

// The reference server on a catalog of its own making; what it stored is the oracle.
class PipelineServerTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // The INF goes into the server's "kestrel" package folder before Start, so the catalog the
        // server builds includes it.
        std::ofstream(catalog_.PackageDir("kestrel") + "/kestrel.inf")
            << installtest::NicInf("03/04/2024", "4.0.0.1");
        std::string error;
        ASSERT_TRUE(catalog_.Start(error)) << error;
    }
    // Returns the reports the reference server stored; these decide the expected records.
    std::vector<testsupport::StoredReport> Stored() const { return catalog_.Reports(); }

    testsupport::CatalogServer catalog_;
};

TEST_F(PipelineServerTest, InstallerThatChangedNothingIsReportedWithTheFile) {
    PreparePackage();
    Script({{InstallerAction::NoChange, 0, 2}});
    const Outcome out = Install();
    ASSERT_EQ(out.Last(), install::isFailed);
    ASSERT_TRUE(net::WaitForReportUploads(120000));

    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    // Each stored report is a kind, the record text and an attachment.
    const auto& [kind, record, attachment] = stored[0];
    EXPECT_EQ(kind, "install"); // an acceptable installation that did not update
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(base::ParseReportRecord(record, fields)) << record;
    EXPECT_EQ(fields["Success"], "0");
    EXPECT_EQ(fields["Error"], "isFailed"); // the device installer reported no error
    EXPECT_EQ(fields["Driver_id"], "4242");
    EXPECT_FALSE(attachment.empty()); // the packed report
    // Sent once: the report is no longer pending.
    net::TReportFile report;
    ASSERT_TRUE(report.Load(Folders().Work + kPipelinePackage + ".dul"));
    // Upload() is false after the send, so the report is not sent again.
    EXPECT_FALSE(report.Upload());
}

// An executable setup has no Windows error to give: its records name how the run ended.
TEST_F(PipelineServerTest, ExecutableSetupThatChangedNothingIsReportedByItsOutcome) {
    const std::string setup = "kestrelsetup.exe";
    PrepareSetupSnapshot(setup);
    ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
    std::filesystem::copy_file(testsupport::BinPath("fake_setup"),
                               platform::ToHostPath(Folders().Download + setup));
    // The setup ends at once with 1603 and changes nothing, so the comparison finds no update.
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + setup + ".args", "exit 1603"));

    ASSERT_EQ(Install(std::nullopt, setup).Last(), install::isFailed);
    ASSERT_TRUE(net::WaitForReportUploads(120000));

    const auto attempts = StatusFile(setup)->ReadSectionValues("Attempts");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(attempts[0].ends_with("=Pending+isFailed")) << attempts[0];
    net::TReportFile report;
    ASSERT_TRUE(report.Load(Folders().Work + setup + ".dul"));
    // The report's section "1" names the outcome as its InstallError, since there is no Windows
    // error code.
    EXPECT_EQ(report.Ini().ReadString("1", "InstallError", ""), "isFailed");
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(base::ParseReportRecord(stored[0].record, fields)) << stored[0].record;
    EXPECT_EQ(fields["Success"], "0");
    EXPECT_EQ(fields["Error"], "isFailed");
}

TEST_F(PipelineServerTest, VerifiedInstallationIsReportedAsSuccess) {
    PreparePackage();
    ASSERT_EQ(Install().Last(), install::isSuccess);
    ASSERT_TRUE(net::WaitForReportUploads(120000));
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "install");
    EXPECT_NE(stored[0].record.find("Success=1"), std::string::npos) << stored[0].record;
    // Unlike the failed installation above, the verified success carries no attachment.
    EXPECT_TRUE(stored[0].attachment.empty());
}

} // namespace
