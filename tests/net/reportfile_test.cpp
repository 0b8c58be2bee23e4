// The installation report file: reading its devices, escaping outside text, saving.

#include "core/FileUtils.h"
#include "core/Params.h"
#include "net/ReportFile.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ReportFile, EscapesOutsideText) {
    struct Case {
        const char* line;
        const char* profile;
        const char* want;
    } cases[] = {
        {"[Settings]", "", "{{Settings}}"},
        {"a [b] c]]", "", "a {{b}} c}}}}"},
        {"", "", "."},
        {"   ", "", "."},
        {"C:\\Users\\Bob\\AppData\\x.exe  12", "c:\\users\\bob", "%userpath%\\AppData\\x.exe  12"},
        {"c:\\USERS\\bob\\a c:\\users\\BOB\\b", "c:\\users\\bob", "%userpath%\\a %userpath%\\b"},
        // The profile is replaced first: a bracket in it must not keep it from matching.
        {"C:\\Users\\[x]\\f", "c:\\users\\[x]", "%userpath%\\f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net::EscapeReportLine(c.line, c.profile), c.want) << c.line;
}

TEST(ReportFile, ReadsDevicesInFileOrderAndSkipsOtherSections) {
    net::TReportFile r;
    r.SetText(
        "[Settings]\r\nAcceptableInstallation=1\r\nAllowUpload=0\r\nUpload=1\r\nGenerated=05-02-2024\r\n"
        "Base=2024-04-30\r\nIsNewSystem=1\r\nInstallIssue=NoDevice\r\n"
        "[7]\r\nEnumKey=PCI\\VEN_1\r\nIsInstalled=0\r\nInstallError=ERROR_X\r\nDeviceStatus=NFNC\r\n"
        "InstallTime=12\r\n"
        "[7-scan]\r\nDriverID=41\r\nDate2=03-01-2024\r\n"
        "[7-after]\r\nIsInstalled=1\r\n"
        "[3]\r\nEnumKey=USB\\VID_2\r\nIsTriedInstall=1\r\n"
        "[x3]\r\nIsInstalled=1\r\n"
        "[3-scan]\r\nDriverID=abc\r\n");
    EXPECT_TRUE(r.AcceptableInstallation());
    EXPECT_FALSE(r.AllowUpload());
    EXPECT_TRUE(r.Upload());
    EXPECT_TRUE(r.IsNewSystem());
    EXPECT_EQ(r.Generated(), "05-02-2024");
    EXPECT_EQ(r.Base(), "2024-04-30");
    EXPECT_EQ(r.InstallIssue(), "NoDevice");

    EXPECT_EQ(r.DeviceSections(), (std::vector<int64_t>{7, 3}));
    auto devices = r.Devices();
    ASSERT_EQ(devices.size(), 2u);
    const net::TReportDevice& a = devices[0];
    EXPECT_EQ(a.Section, 7);
    EXPECT_TRUE(a.HasIsInstalled);
    EXPECT_FALSE(a.IsInstalled); // "[7-after]" is another section
    EXPECT_FALSE(a.HasIsTriedInstall);
    EXPECT_EQ(a.InstallError, "ERROR_X");
    EXPECT_EQ(a.DeviceStatus, "NFNC");
    EXPECT_EQ(a.InstallTime, "12");
    EXPECT_EQ(a.EnumKey, "PCI\\VEN_1");
    EXPECT_EQ(a.DriverID, 41);
    EXPECT_EQ(a.Date2, "03-01-2024");
    const net::TReportDevice& b = devices[1];
    EXPECT_FALSE(b.HasIsInstalled);
    EXPECT_TRUE(b.HasIsTriedInstall);
    EXPECT_TRUE(b.IsTriedInstall);
    EXPECT_EQ(b.DriverID, -1); // unreadable
    EXPECT_EQ(b.Date2, "");

    for (const char* name : {"12-scan", "Settings", "", "1 2", "-", "12a", "99999999999999999999"})
        EXPECT_FALSE(net::TReportFile::DeviceSectionNumber(name).has_value()) << name;
    EXPECT_EQ(net::TReportFile::DeviceSectionNumber("0"), 0);
    EXPECT_EQ(net::TReportFile::DeviceSectionNumber("-2"), -2);
}

class ReportFileDisk : public ::testing::Test {
protected:
    void SetUp() override { AssignFolders(); }
    testsupport::TempMachine machine_;
};

TEST_F(ReportFileDisk, LogLinesNeverOpenSectionsAfterARoundTrip) {
    const std::string path = Folders().Work + "pkg.7z.dul";
    net::TReportFile r(path);
    r.SetText("[Settings]\r\nUpload=1\r\n[1]\r\nEnumKey=E\r\n");
    r.AppendRawSection("LogsAfter", {"line one", "[Settings]", "", "Upload=0", "[1]"}, "");
    r.SetUpload(false);
    ASSERT_TRUE(r.Save());

    net::TReportFile back;
    ASSERT_TRUE(back.Load(path));
    EXPECT_FALSE(back.Upload());
    EXPECT_EQ(back.DeviceSections(), (std::vector<int64_t>{1}));
    EXPECT_EQ(back.RawSection("LogsAfter"),
              (std::vector<std::string>{"line one", "{{Settings}}", ".", "Upload=0", "{{1}}"}));
    // No temporary file is left beside the report.
    EXPECT_EQ(platform::FindFiles(Folders().Work + "pkg.7z.dul*").size(), 1u);
}

TEST_F(ReportFileDisk, MissingOrOversizedReportsDoNotLoad) {
    net::TReportFile r;
    EXPECT_FALSE(r.Load(Folders().Work + "none.dul"));
    const std::string big = Folders().Work + "big.dul";
    ASSERT_TRUE(TrySaveMemoryStream(std::string(net::kMaxReportBytes + 1, 'a'), big));
    EXPECT_FALSE(r.Load(big));
    EXPECT_TRUE(r.DeviceSections().empty());
}

} // namespace
