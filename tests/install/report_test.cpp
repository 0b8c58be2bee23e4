// The installation report (".dul"): what it holds, what the server makes of it, and that a report which
// cannot be written leaves the last one whole.

#include "base/ReportCodec.h"
#include "core/CoreInit.h"
#include "install/ErrorNames.h"
#include "install/StatusFiles.h"
#include "net/InstallReports.h"
#include "net/ReportFile.h"
#include "net/Statistics.h"
#include "tests/install/InstallFixture.h"

#include "platform/Files.h"
#include "platform/Ipc.h"

#include <csignal>
#include <map>
#include <sys/resource.h>

namespace {

using installtest::InstallTest;

// Drives install::SaveInstallLogs against a fixture machine with one network device and checks the
// .dul it writes. It covers the Settings section, one numbered section per device with its -scan,
// -after and -snapshot companions, the setupapi lines added since MarkLogPositions, and the
// process list and attempt history. It also checks how net::TReportFile and the report codec read
// the file back. Other cases cover the staged saves that net::CheckUnfinishedInstallationsNow
// turns into broken verdicts, keeping the old file when a write fails, and how error and issue
// codes are named. SetUp must run first, because request_ points at the device list it collects.
constexpr const char* kId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";
constexpr const char* kPackage =
    "77_kestrel_net.7z"; // the server's file name; snapshots use "kestrel_net.7z"

class ReportTest : public InstallTest {
protected:
    // The device is added before the snapshot, and the snapshot is taken before Collect, so the
    // collected device carries snapshot data. request_.Devices holds the address of devices_, so a
    // test that collects again assigns into devices_ in place and the request follows.
    void SetUp() override {
        InstallTest::SetUp();
        Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
        TakeSnapshot({kId});
        devices_ = Collect();
        ASSERT_EQ(devices_.Count(), 1u);
        request_.PackageFileName = kPackage;
        request_.Devices = &devices_;
    }

    // Every report file is named after kPackage in the work folder, e.g. Work +
    // "77_kestrel_net.7z" + ".dul". The same helper gives the ".status" file that holds the
    // attempt history.
    static std::string Path(const std::string& ext) { return Folders().Work + kPackage + ext; }
    // Parses the .dul as UTF-8 INI; if it cannot be opened, a test failure is recorded and the
    // returned pointer is empty.
    static std::unique_ptr<base::IniFile> Report() {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, Path(".dul"), base::TextEncoding::Utf8));
        return ini;
    }
    // The lines of a section as written, up to the next header.
    static std::vector<std::string> Lines(const std::string& section) {
        std::vector<std::string> lines, out;
        EXPECT_TRUE(TryLoadStringList(lines, Path(".dul"), base::TextEncoding::Utf8));
        // Any line starting with '[' only switches the state and is never copied, so only lines
        // between the wanted header and the next header are collected. A repeated header for the
        // same section reopens collection.
        bool in = false;
        for (const std::string& line : lines) {
            if (!line.empty() && line.front() == '[') {
                in = line == "[" + section + "]";
                continue;
            }
            if (in)
                out.push_back(line);
        }
        // Blank lines before the next header are dropped, so a section followed by a separator
        // still equals the expected vector.
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }
    // The device log in the fixture's Windows folder; MarkLogPositions counts its lines and
    // SaveInstallLogs reads past that count.
    static std::string DevLog() { return Folders().Windows + "\\Inf\\setupapi.dev.log"; }

    install::TDeviceList devices_;
    install::TInstallLogRequest request_;
};

TEST_F(ReportTest, HoldsSnapshotsVerdictAndNewLogLines) {
    ASSERT_TRUE(TrySaveStringList({">>>  [Device Install]", "old line"}, DevLog()));
    // The log holds two lines at marking time, so Positions.Dev is 2 and only lines after the
    // second one may reach the report.
    request_.Positions = install::MarkLogPositions();
    EXPECT_EQ(request_.Positions.Dev, 2);
    const std::string profile = platform::ExcludeTrailingBackslash(
        platform::ExtractFilePath(platform::GetShellFolder(platform::Csidl::Personal)));
    // The rewrite keeps the first two lines and appends three: a blank line, a path under the
    // parent of the Personal folder, and a bracketed line that would open an INI section if copied
    // as is.
    ASSERT_TRUE(TrySaveStringList({">>>  [Device Install]", "old line", "", "copy " + profile + "\\x.sys",
                                   "[Boot Session: 2024/03/04]"},
                                  DevLog()));
    ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
    devices_[0].IsTriedInstall = true;
    ASSERT_TRUE(install::IsAnyDeviceUpdated(devices_, nullptr, false));
    // Issue 11 is written by name as "isSuccess", and AllowUpload becomes Upload=1.
    request_.InstallIssue = 11;
    request_.AcceptableInstallation = true;
    request_.AllowUpload = true;
    ASSERT_TRUE(install::SaveInstallLogs(request_));

    const auto r = Report();
    EXPECT_EQ(r->ReadString("Settings", "Version", ""), "9");
    EXPECT_EQ(r->ReadString("Settings", "Upload", ""), "1");
    EXPECT_EQ(r->ReadString("Settings", "InstallIssue", ""), "isSuccess");
    EXPECT_EQ(r->ReadString("Settings", "FileName", ""), "77_kestrel_net.7z");
    EXPECT_EQ(r->ReadString("Settings", "Base", ""), "2024-01-10");
    // Devices are numbered from 1 in collection order.
    EXPECT_EQ(r->ReadString("1", "EnumKey", ""), kId);
    EXPECT_EQ(r->ReadString("1", "DriverVersion", ""), "3.14.15.92");
    EXPECT_EQ(r->ReadString("1", "InstallError", ""), "NO_ERROR");
    EXPECT_EQ(r->ReadString("1", "DeviceStatus", ""), "INNC"); // runs the offered driver, connected
    EXPECT_EQ(r->ReadString("1", "IsInstalled", ""), "1");
    EXPECT_EQ(r->ReadString("1-scan", "DriverID", ""), "4242");
    EXPECT_EQ(r->ReadString("1-after", "DriverVersion", ""), "4.0.0.1");
    EXPECT_EQ(r->ReadString("1-snapshot", "DetectedUpdate", ""), "Date Version");
    EXPECT_FALSE(r->SectionExists("Processes")); // an acceptable installation needs no process list

    // The new lines only, with the profile folder and brackets masked; no section opened by a log line.
    EXPECT_EQ(Lines("DevLogs"),
              (std::vector<std::string>{".", "copy %userpath%\\x.sys", "{{Boot Session: 2024/03/04}}"}));
    // The blank log line is written as "." and the bracketed line as "{{...}}", so no section of
    // that name appears.
    EXPECT_FALSE(r->SectionExists("Boot Session: 2024/03/04"));
    EXPECT_FALSE(r->SectionExists("AppLogs")); // no such log on this machine
}

// Three lines were marked but the log now has only one. A log shorter than its mark yields no
// DevLogs section at all.
TEST_F(ReportTest, RotatedLogAddsNothing) {
    ASSERT_TRUE(TrySaveStringList({"a", "b", "c"}, DevLog()));
    request_.Positions = install::MarkLogPositions();
    ASSERT_TRUE(TrySaveStringList({"fresh"}, DevLog()));
    ASSERT_TRUE(install::SaveInstallLogs(request_));
    EXPECT_FALSE(Report()->SectionExists("DevLogs"));
}

TEST_F(ReportTest, FailedInstallationCarriesProcessesAttemptsAndTheError) {
    base::IniFile status;
    // The attempt history is written as INI text into the package's .status file; the report
    // copies its Attempts entries unchanged.
    status.WriteString("Attempts", "03-04-2024 10-00-00", "Pending+isFailed");
    ASSERT_TRUE(TrySaveStringList(base::SplitLines(status.GetText()), Path(".status")));
    // The raw code is stored by name, so the report reads ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH.
    devices_[0].InstallError = 0xE0000244;
    devices_[0].IsTriedInstall = true;
    // The process list is written because this installation is not marked acceptable; its brackets
    // are masked as in the log lines.
    request_.ProcessListLog = {"C:\\setup[1].exe   4242   Parent=1"};
    request_.InstallIssue = 15;
    ASSERT_TRUE(install::SaveInstallLogs(request_));
    const auto r = Report();
    EXPECT_EQ(r->ReadString("1", "InstallError", ""), "ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH");
    EXPECT_EQ(r->ReadString("1", "IsInstalled", ""), "0");
    EXPECT_EQ(Lines("Processes"), std::vector<std::string>{"C:\\setup{{1}}.exe   4242   Parent=1"});
    EXPECT_EQ(r->ReadString("Attempts", "03-04-2024 10-00-00", ""), "Pending+isFailed");
}

// The statistics the server gets from the report: one record per device, decoded by the server's codec.
TEST_F(ReportTest, DecodesOnTheServer) {
    ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
    devices_[0].IsTriedInstall = true;
    ASSERT_TRUE(install::IsAnyDeviceUpdated(devices_, nullptr, false));
    request_.AcceptableInstallation = true;
    ASSERT_TRUE(install::SaveInstallLogs(request_));

    // Read as the upload reads it.
    net::TReportFile report;
    ASSERT_TRUE(report.Load(Path(".dul")));
    EXPECT_TRUE(report.AcceptableInstallation());
    EXPECT_TRUE(report.Upload());
    std::vector<std::string> records;
    // Builds each record as CRLF-separated key=value pairs with fixed Free, Version, PC and Repair
    // values. Error and Status are added only for a device that did not install.
    for (const net::TReportDevice& d : report.Devices()) {
        EXPECT_TRUE(d.HasIsInstalled);
        EXPECT_TRUE(d.IsTriedInstall);
        EXPECT_EQ(d.EnumKey, kId);
        // The driver date was given as 3-4-2024 and comes back zero-padded.
        EXPECT_EQ(d.Date2, "03-04-2024");
        std::string record =
            "Driver_id=" + std::to_string(d.DriverID) + "\r\nSuccess=" + (d.IsInstalled ? "1" : "0");
        if (!d.IsInstalled)
            record += "\r\nError=" + d.InstallError + "\r\nStatus=" + d.DeviceStatus;
        record += "\r\nFree=0\r\nTime=" + (d.InstallTime.empty() ? "0" : d.InstallTime) +
                  "\r\nVersion=9\r\nPC=" + std::string(40, 'a') + "\r\nRepair=nothing";
        records.push_back(record);
    }
    ASSERT_EQ(records.size(), 1u);
    std::string decoded;
    // The record goes through EncodeReport and DecodeReport before parsing, so a field rejected by
    // the codec or the validity check fails here, with the reason in why.
    ASSERT_TRUE(base::DecodeReport(base::EncodeReport(records[0]), decoded));
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(base::ParseReportRecord(decoded, fields));
    std::string why;
    EXPECT_TRUE(base::IsValidReportRecord(fields, why)) << why;
    EXPECT_EQ(fields["Driver_id"], "4242");
    EXPECT_EQ(fields["Success"], "1");
}

// A run that dies leaves its last report before the end: the devices it had tried carry their verdict and
// the others none, so the next start's pass marks only those as broken by the installation.
TEST_F(ReportTest, ReportOfARunThatDiedMarksTheDevicesNotYetTriedAsBroken) {
    constexpr const char* kSecond = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&20";
    Add({installtest::NetDevice(kSecond, "PCI\\VEN_1AF4&DEV_1041")});
    TakeSnapshot({kId, kSecond});
    devices_ = Collect();
    ASSERT_EQ(devices_.Count(), 2u);
    devices_[0].IsTriedInstall = true;
    devices_[0].InstallError = 5;
    request_.AcceptableInstallation = true;

    // The end of a run gives every device its verdict.
    request_.Stage = 1;
    ASSERT_TRUE(install::SaveInstallLogs(request_));
    EXPECT_EQ(Report()->ReadString("2", "IsTriedInstall", ""), "0");

    // Stage 0 is a save during the run: only tried devices get IsTriedInstall, and the later check
    // relies on exactly that gap.
    request_.Stage = 0;
    ASSERT_TRUE(install::SaveInstallLogs(request_));
    EXPECT_EQ(Report()->ReadString("1", "IsTriedInstall", ""), "1");
    EXPECT_FALSE(Report()->ValueExists("2", "IsTriedInstall"));

    // Nothing is sent from a virtual machine.
    SetVirtualMachineProbe([] { return true; });
    // The .install_started marker beside the report shows that an installation started. After the
    // check has written its verdict, the marker is gone.
    const std::string marker = Folders().Work + "77_kestrel_net.install_started";
    ASSERT_TRUE(platform::WriteFileBytes(marker, ""));
    {
        // While an installation runs in some process, its marker is no sign of a broken one.
        bool existed = false;
        // The named installing mutex stays held for this block, so the check leaves the marker and
        // the report untouched. The mutex is released when installing goes out of scope.
        auto installing = platform::NamedMutex::Create(std::string(kMutexInstalling), existed);
        net::CheckUnfinishedInstallationsNow();
        EXPECT_TRUE(platform::FileExists(marker));
        EXPECT_EQ(Report()->ReadString("Settings", "AcceptableInstallation", ""), "1");
    }
    // The process is gone; the next start finds its marker.
    net::CheckUnfinishedInstallationsNow();
    // Restores the default probe so later tests are not affected.
    SetVirtualMachineProbe({});
    EXPECT_FALSE(platform::FileExists(marker));
    const auto r = Report();
    // The verdicts swap. The tried device loses IsTriedInstall but keeps its error 5, named
    // ERROR_ACCESS_DENIED. The device without a verdict is marked tried, not installed and
    // BREAKED_INSTALLATION.
    EXPECT_EQ(r->ReadString("Settings", "AcceptableInstallation", ""), "0");
    EXPECT_EQ(r->ReadString("1", "IsTriedInstall", ""), "0");
    EXPECT_EQ(r->ReadString("1", "InstallError", ""), "ERROR_ACCESS_DENIED");
    EXPECT_EQ(r->ReadString("2", "IsTriedInstall", ""), "1");
    EXPECT_EQ(r->ReadString("2", "IsInstalled", ""), "0");
    EXPECT_EQ(r->ReadString("2", "InstallError", ""), "BREAKED_INSTALLATION");
}

// A report that cannot be written (here: the file size limit of the process) keeps the last complete one.
TEST_F(ReportTest, FailedSaveKeepsTheOldReport) {
    // The first report is larger than 2 KB, so the 1 KB file size limit below is sure to cut off
    // the second write.
    ASSERT_TRUE(install::SaveInstallLogs(request_));
    std::string before;
    ASSERT_TRUE(platform::ReadFileBytes(Path(".dul"), before));
    ASSERT_GT(before.size(), 2048u);

    // Changing the error makes the second report differ, so an unchanged file proves the old one
    // was kept.
    devices_[0].InstallError = 5;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the oversized write fails instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = install::SaveInstallLogs(request_);
    // The limit and the handler are restored before any check, so a failing expectation cannot
    // leave the small limit in place for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    std::string after;
    ASSERT_TRUE(platform::ReadFileBytes(Path(".dul"), after));
    EXPECT_EQ(after, before);
    // No .tmp file may remain in the work folder after the failed save.
    for (const platform::FindData& f : platform::FindFiles(Folders().Work + "*.tmp"))
        ADD_FAILURE() << "left behind: " << f.name;
}

// The names leave the work folder, name a subfolder, use the reserved device name NUL, or end in a
// dot. Each one is refused, and no .dul appears above the work folder or under the device name.
TEST_F(ReportTest, PackageNameMustBeAFileOfTheWorkFolder) {
    for (const char* name : {"..\\kestrel_net.7z", "sub\\x.7z", "NUL.7z", "x.7z."}) {
        request_.PackageFileName = name;
        EXPECT_FALSE(install::SaveInstallLogs(request_)) << name;
    }
    EXPECT_FALSE(platform::FileExists(Folders().Work + "..\\kestrel_net.7z.dul"));
    EXPECT_FALSE(platform::FileExists(Folders().Work + "NUL.7z.dul"));
    // MarkDulAsInstalled applies the same rule to the package name.
    EXPECT_FALSE(install::MarkDulAsInstalled(devices_[0], "..\\kestrel_net.7z"));
}

// Known codes map to names. Unknown install errors fall back to eight hex digits, unknown issues
// to plain decimal, and unknown signature errors to their unsigned decimal value.
TEST(ReportNames, ErrorAndIssueNames) {
    EXPECT_EQ(install::GetInstallErrorName(0), "NO_ERROR");
    EXPECT_EQ(install::GetInstallErrorName(0x80070005), "ERROR_ACCESS_DENIED");
    EXPECT_EQ(install::GetInstallErrorName(350), "WERR_FAIL_NOACTION_REBOOT");
    EXPECT_EQ(install::GetInstallErrorName(0x1234ABCD), "1234ABCD");
    EXPECT_EQ(install::GetInstallErrorName(7), "00000007");
    EXPECT_EQ(install::InstallIssueName(19), "isBrokenHardwareIssue");
    EXPECT_EQ(install::InstallIssueName(255), "Nothing");
    EXPECT_EQ(install::InstallIssueName(13), "13");
    EXPECT_EQ(install::SignatureErrorName(0x800B0109), "CERT_E_UNTRUSTEDROOT");
    EXPECT_EQ(install::SignatureErrorName(0xE0000101), "3758096641");
}

} // namespace
