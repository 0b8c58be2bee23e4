// The check at start-up of installations that waited for a reboot: the ".restart" marker and the boot
// time tell whether Windows restarted, the live reading whether the driver arrived.

#include "install/StatusFiles.h"
#include "tests/install/InstallFixture.h"

#include "platform/Clock.h"

namespace {

using installtest::InstallTest;

constexpr const char* kId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";
constexpr const char* kPackage = "kestrel_net.7z";   // snapshot, status and marker
constexpr const char* kReport = "77_kestrel_net.7z"; // the server's file name names the report

// The machine's clock: one session, then another that started later (a reboot).
class RebootTest : public InstallTest {
protected:
    void SetUp() override {
        platform::SetClockForTesting(&firstBoot_);
        InstallTest::SetUp();
        Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
        TakeSnapshot({kId});
        devices_ = Collect();
        ASSERT_EQ(devices_.Count(), 1u);
    }
    void TearDown() override { platform::SetClockForTesting(nullptr); }

    // What the installation leaves when it asks for a look after the next reboot.
    void InstallNeedingReboot() {
        install::TInstallLogRequest request;
        request.PackageFileName = kReport;
        request.Devices = &devices_;
        ASSERT_TRUE(install::SaveInstallLogs(request));
        base::IniFile status;
        status.WriteString("Settings", "Status", "Pending");
        status.WriteString("Settings", "CheckAfterRestart", "1");
        status.WriteFloat("Settings", "InstallTime", platform::Now());
        ASSERT_TRUE(TrySaveStringList(base::SplitLines(status.GetText()), Path(".status")));
        ASSERT_TRUE(TrySaveStringList({}, Path(".restart")));
    }

    void Reboot(bool markerDeleted = true) {
        platform::SetClockForTesting(&secondBoot_);
        if (markerDeleted)
            platform::DeleteFile(Path(".restart"));
    }

    static std::string Path(const std::string& ext) { return Folders().Work + kPackage + ext; }
    static std::unique_ptr<base::IniFile> Load(const std::string& ext) {
        std::unique_ptr<base::IniFile> ini;
        const std::string path = ext == ".dul" ? Folders().Work + kReport + ext : Path(ext);
        EXPECT_TRUE(TryOpenIniFile(ini, path, base::TextEncoding::Utf8));
        return ini;
    }
    static std::string Status() { return Load(".status")->ReadString("Settings", "Status", ""); }
    static bool CheckPending() { return Load(".status")->ReadBool("Settings", "CheckAfterRestart", false); }

    // Booted an hour before the installation; the second session booted a minute before its "now".
    platform::FakeClock firstBoot_{46000.5, 3600000};
    platform::FakeClock secondBoot_{46000.7, 60000};
    install::TDeviceList devices_;
};

TEST_F(RebootTest, DriverThatArrivedWithTheRebootMakesThePackageInstalled) {
    InstallNeedingReboot();
    ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});

    // Same session, marker still there: too early to judge.
    install::CheckInstallationAfterReboot();
    EXPECT_EQ(Status(), "Pending");
    EXPECT_TRUE(CheckPending());

    Reboot();
    install::CheckInstallationAfterReboot();
    EXPECT_EQ(Status(), "Installed");
    EXPECT_FALSE(CheckPending());
    EXPECT_EQ(devices::ReadPseudoEnumRegistryStringProperty(kId, "InstalledStatus"), "1");

    const auto report = Load(".dul");
    EXPECT_EQ(report->ReadString("Settings", "DetectedAfterRestart", ""), "1");
    EXPECT_EQ(report->ReadString("1", "IsInstalled", ""), "1");
    EXPECT_EQ(report->ReadString("1", "DetectedUpdate", ""), "Date Version");
    EXPECT_EQ(report->ReadString("1-after", "DriverVersion", ""), "4.0.0.1");
    EXPECT_EQ(report->ReadString("1-snapshot-restart", "VersionHashCurrent", ""), "4.0.0.1|4.0.0.1");
    EXPECT_EQ(report->ReadString("1-snapshot-restart", "IsInstalled", ""), "1");
    // The report as it was before stays: the start of the installation's serialized record.
    EXPECT_EQ(report->ReadString("1-snapshot", "IsInstalled", ""), "0");

    // Done once: a later start leaves the package alone.
    ChangeDriver(kId, {.version = "5.0.0.0"});
    install::CheckInstallationAfterReboot();
    EXPECT_EQ(Load(".dul")->ReadString("1-after", "DriverVersion", ""), "4.0.0.1");
}

TEST_F(RebootTest, WhenToLook) {
    struct Case {
        const char* name;
        bool rebooted, markerDeleted, driverChanged;
        const char* status;
        bool stillPending;
    };
    const Case cases[] = {
        {"same session, marker kept", false, false, true, "Pending", true},
        // Windows deleted the marker: it restarted, whatever the clock says.
        {"marker gone", false, true, true, "Installed", false},
        // A marker that Windows could not delete does not hold the check back.
        {"later boot, marker kept", true, false, true, "Installed", false},
        {"rebooted, nothing arrived", true, true, false, "Pending", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetClockForTesting(&firstBoot_);
        ChangeDriver(kId, {.version = "3.14.15.92", .date = "5-17-2021"});
        InstallNeedingReboot();
        if (c.driverChanged)
            ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
        if (c.rebooted)
            Reboot(c.markerDeleted);
        else if (c.markerDeleted)
            platform::DeleteFile(Path(".restart"));
        install::CheckInstallationAfterReboot();
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(CheckPending(), c.stillPending);
    }
}

// A package whose devices are all gone from the snapshot still gets its request cleared.
TEST_F(RebootTest, NoDeviceStillClearsTheRequest) {
    InstallNeedingReboot();
    ASSERT_TRUE(TrySaveStringList({"[Settings]", "FullFileName=77_kestrel_net.7z", ""}, Path(".pre")));
    Reboot();
    install::CheckInstallationAfterReboot();
    EXPECT_EQ(Status(), "Pending");
    EXPECT_FALSE(CheckPending());
}

// The server's file name in the snapshot names the report: one that leads out of the work folder is
// not followed.
TEST_F(RebootTest, ReportNameFromTheSnapshotStaysInTheWorkFolder) {
    InstallNeedingReboot();
    std::vector<std::string> pre;
    ASSERT_TRUE(TryLoadStringList(pre, Path(".pre")));
    for (std::string& line : pre)
        if (line.rfind("FullFileName=", 0) == 0)
            line = "FullFileName=77_..\\..\\escape";
    ASSERT_TRUE(TrySaveStringList(pre, Path(".pre")));
    ASSERT_TRUE(
        TrySaveStringList({"[1]", "EnumKey=" + std::string(kId), ""}, Folders().Work + "..\\..\\escape.dul"));
    ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
    Reboot();
    install::CheckInstallationAfterReboot();
    EXPECT_EQ(Status(), "Installed");
    std::unique_ptr<base::IniFile> outside;
    ASSERT_TRUE(TryOpenIniFile(outside, Folders().Work + "..\\..\\escape.dul"));
    EXPECT_FALSE(outside->ValueExists("1", "IsInstalled"));
}

} // namespace
