// OS identification, the in-box driver test, folders and the program's date formats.

#include "base/DateTime.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// A Windows that reports exactly what a test wants.
class FakeOs : public OsVersionSource {
public:
    platform::OsVersion runtime, kernel;
    bool wow64 = false;
    int kernelQueries = 0;
    platform::OsVersion RuntimeVersion() override { return runtime; }
    platform::OsVersion KernelVersion() override {
        ++kernelQueries;
        return kernel;
    }
    bool IsWow64Process() override { return wow64; }
};

class FakeOsScope {
public:
    explicit FakeOsScope(FakeOs& os) {
        SetOsVersionSourceForTesting(&os);
        InitVersions();
    }
    ~FakeOsScope() { SetOsVersionSourceForTesting(nullptr); }
};

struct OsCase {
    uint32_t major, minor, build;
    bool wow64;
    int code;
    const char* key;
    const char* keyWithBuild;
};

TEST(OsKey, GenerationCodesAndWindows10Releases) {
    const OsCase cases[] = {
        {5, 1, 2600, false, 5, "5_32", "5_32"},      {5, 2, 3790, true, 5, "5_64", "5_64"},
        {6, 0, 6002, false, 6, "6_32", "6_32"},      {6, 1, 7601, true, 7, "7_64", "7_64"},
        {6, 2, 9200, false, 8, "8_32", "8_32"},      {6, 3, 9600, true, 81, "81_64", "81_64"},
        {6, 3, 9600, false, 81, "81_32", "81_32"},   {6, 4, 9926, true, 10, "10_64", "10_64"},
        {10, 0, 10240, true, 10, "10_64", "10_64"},  {10, 0, 14392, true, 10, "10_64", "10_64"},
        {10, 0, 14393, true, 10, "10_64", "101_64"}, {10, 0, 15062, false, 10, "10_32", "101_32"},
        {10, 0, 15063, true, 10, "10_64", "102_64"}, {10, 0, 16298, true, 10, "10_64", "102_64"},
        {10, 0, 16299, true, 10, "10_64", "103_64"}, {10, 0, 17133, true, 10, "10_64", "103_64"},
        {10, 0, 17134, true, 10, "10_64", "104_64"}, {10, 0, 17762, true, 10, "10_64", "104_64"},
        {10, 0, 17763, true, 10, "10_64", "105_64"}, {10, 0, 22631, false, 10, "10_32", "105_32"},
    };
    for (const OsCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
        FakeOs os;
        os.runtime = {c.major, c.minor, c.build};
        os.wow64 = c.wow64;
        FakeOsScope scope(os);
        EXPECT_EQ(OsCode(), c.code);
        EXPECT_EQ(IsWow64(), c.wow64);
        EXPECT_EQ(GetOSKey(false), c.key);
        EXPECT_EQ(GetOSKey(true), c.keyWithBuild);
    }
}

// The program's processes are 32-bit, test binaries and stub64 are 64-bit: on 64-bit Windows both name
// the system "_64", and a 32-bit Windows stays "_32" whatever the process claims.
TEST(OsKey, ProcessBitnessDoesNotChangeTheKeyOfTheSystem) {
    struct Case {
        uint32_t major, minor, build;
        bool os64;
        int bits;
        const char* key;
        const char* keyWithBuild;
    } cases[] = {
        {10, 0, 17763, true, 32, "10_64", "105_64"},
        {10, 0, 17763, true, 64, "10_64", "105_64"},
        {6, 1, 7601, false, 32, "7_32", "7_32"},
        {6, 1, 7601, false, 64, "7_32", "7_32"},
    };
    const std::string root = testsupport::MakeTempDir("vandrel-oskey");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from a " + std::to_string(c.bits) + "-bit process");
        platform::MachineProfile profile;
        ASSERT_TRUE(platform::BuiltinProfile("minimal", profile));
        platform::sim::ApplyOsVersion(profile, c.major, c.minor, c.build, c.os64);
        const std::string folder = root + "/m" + std::to_string(++n);
        std::string error;
        ASSERT_TRUE(platform::sim::CreateMachine(folder, profile, error) &&
                    platform::Machine::UseFolder(folder, error))
            << error;
        platform::SetCurrentProcessBitnessForTesting(c.bits);
        SetOsVersionSourceForTesting(nullptr);
        InitVersions();
        EXPECT_EQ(IsWow64(), c.os64);
        EXPECT_EQ(GetOSKey(false), c.key);
        EXPECT_EQ(GetOSKey(true), c.keyWithBuild);
    }
    platform::SetCurrentProcessBitnessForTesting(0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST(OsKey, MissingBuildComesFromTheKernel) {
    FakeOs os;
    os.runtime = {10, 0, 0};
    os.kernel = {10, 0, 0xF0000000u | 17134u};
    os.wow64 = true;
    FakeOsScope scope(os);
    EXPECT_EQ(OsBuild(), 17134u);
    EXPECT_EQ(GetOSKey(true), "104_64");
    EXPECT_EQ(GetOSKey(false), "10_64");
    EXPECT_EQ(os.kernelQueries, 1);
}

TEST(OsKey, KnownBuildIsNotAskedOfTheKernel) {
    FakeOs os;
    os.runtime = {6, 1, 7601};
    os.kernel = {10, 0, 19045};
    FakeOsScope scope(os);
    EXPECT_EQ(OsBuild(), 7601u);
    EXPECT_EQ(os.kernelQueries, 0);
}

TEST(OsKey, ImplausibleKernelAnswerIsLoggedAndIgnored) {
    testsupport::TempMachine machine;
    AssignFolders();
    StartLogger(Folders().Work);
    StartCapture();
    for (uint32_t major : {4u, 12u}) {
        FakeOs os;
        os.runtime = {10, 0, 0};
        os.kernel = {major, 7, 0xF0004A61u};
        FakeOsScope scope(os);
        EXPECT_EQ(OsBuild(), 0u);
        EXPECT_EQ(GetOSKey(true), "10_32");
    }
    std::vector<std::string> lines = StopCapture(true);
    int wrong = 0;
    for (const std::string& l : lines)
        if (l.find("InitVersions") != std::string::npos && l.find("Wrong result") != std::string::npos &&
            l.find("dwMajorVersion=4, dwMinorVersion=7, dwBuildNumber=4026550881") != std::string::npos)
            ++wrong;
    EXPECT_EQ(wrong, 1) << ::testing::PrintToString(lines);
    XLog::SaveAllLogs(true);
}

TEST(OsKey, KeysAreCachedUntilTheSourceChanges) {
    FakeOs os;
    os.runtime = {6, 3, 9600};
    FakeOsScope scope(os);
    const std::string* first = &GetOSKey(false);
    os.runtime = {6, 1, 7601}; // a later change of the answer does not move the cached key
    EXPECT_EQ(&GetOSKey(false), first);
    EXPECT_EQ(GetOSKey(false), "81_32");
}

struct InboxCase {
    uint32_t major, minor;
    bool wow64;
    const char* version;
    const char* provider;
    base::TDateTime date;
    bool inbox;
};

TEST(InboxDriver, VersionPrefixesProviderAndWindowsDate) {
    const base::TDateTime other = base::EncodeDate(2015, 3, 4);
    const base::TDateTime stamp = base::EncodeDate(2006, 6, 21) + 0.75; // the time of day does not count
    const InboxCase cases[] = {
        {5, 1, false, "5.1.2600.5512", "MICROSOFT", other, true},
        {5, 1, true, "5.1.2600.5512", "MICROSOFT", other, false},
        {5, 2, true, "5.2.3790.3959", "MICROSOFT", other, true},
        {6, 0, false, "6.1.6002.18005", "MICROSOFT", other, true},
        {6, 0, false, "6.0.6003.1", "MICROSOFT", other, false},
        {6, 1, true, "6.1.7601.17514", "MICROSOFT", other, true},
        {6, 1, true, "6.1.7601.17514", "Microsoft", other, false},
        {6, 1, true, "6.1.7601.17514", "MICROSOFT ", other, false},
        {6, 1, true, "6.2.9200.16384", "MICROSOFT", other, false},
        {6, 2, false, "6.2.8400.0", "MICROSOFT", other, true},
        {6, 3, true, "6.3.9431.0", "MICROSOFT", other, true},
        {6, 3, true, "6.3.96000", "MICROSOFT", other, false},
        {10, 0, true, "10.0.19041.1", "MICROSOFT", other, false},
        {10, 0, true, "10.0.19041.1", "MICROSOFT", stamp, true},
        {10, 0, true, "10.0.19041.1", "Microsoft", stamp, false},
        {10, 0, true, "10.0.19041.1", "MICROSOFT", stamp + 1, false},
    };
    for (const InboxCase& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.provider + " on " + std::to_string(c.major) + "." +
                     std::to_string(c.minor));
        FakeOs os;
        os.runtime = {c.major, c.minor, 1};
        os.wow64 = c.wow64;
        FakeOsScope scope(os);
        EXPECT_EQ(IsInboxDriverVersion(c.version, c.provider, c.date), c.inbox);
    }
}

TEST(ProgramDates, FormatAndParse) {
    const base::TDateTime day = base::EncodeDate(2019, 6, 24);
    EXPECT_EQ(FormatProgramDate(false, day), "06-24-2019");
    EXPECT_EQ(FormatProgramDate(true, day + 0.5), "2019-06-24");
    EXPECT_EQ(FormatProgramDate(false, 0), "12-30-1899");
    EXPECT_EQ(FormatProgramDateTime(true, day), "2019-06-24 00-00-00");
    EXPECT_EQ(FormatProgramDateTime(false, day + base::EncodeTime(13, 30, 5, 0)), "06-24-2019 13-30-05 ");
    EXPECT_EQ(FormatProgramDateTime(true, day + base::EncodeTime(0, 0, 1, 0)), "2019-06-24 00-00-01 ");

    struct ParseCase {
        const char* text;
        bool iso;
        base::TDateTime expected;
    };
    const ParseCase cases[] = {
        {"06-24-2019", false, day},
        {"6-24-2019", false, day},
        {" 06-24-2019 ", false, day},
        {"2019-06-24", true, day},
        {"2019-6-4", true, base::EncodeDate(2019, 6, 4)},
        {"2019-06-24", false, 0},
        {"06-24-2019", true, 0},
        {"02-30-2019", false, 0},
        {"13-01-2019", false, 0},
        {"02-29-2020", false, base::EncodeDate(2020, 2, 29)},
        {"02-29-2019", false, 0},
        {"", false, 0},
        {"Unknown", false, 0},
        {"06/24/2019", false, 0},
        {"06-24-19", false, 0},
        {"06-24-2019-1", false, 0},
        {"0x-24-2019", false, 0},
        {"06-24-2019 13-30-00", false, 0},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(ParseProgramDate(c.text, c.iso), c.expected) << "'" << c.text << "' iso=" << c.iso;
    // What the program writes, it reads back.
    EXPECT_EQ(ParseProgramDate(FormatProgramDate(false, day), false), day);
    EXPECT_EQ(ParseProgramDate(FormatProgramDate(true, day), true), day);
}

TEST(ProgramDates, DeviceDateToDisplay) {
    testsupport::TempMachine machine; // en-US user: M/d/yyyy
    EXPECT_EQ(DeviceDateToDisplay("Unknown"), "Unknown");
    EXPECT_EQ(DeviceDateToDisplay("06-21-2006"), "6/21/2006");
    EXPECT_EQ(DeviceDateToDisplay("12-01-2019"), "12/1/2019");
    EXPECT_EQ(DeviceDateToDisplay("2006-06-21"), "2006-06-21");
    EXPECT_EQ(DeviceDateToDisplay("not a date"), "not a date");
    EXPECT_EQ(DeviceDateToDisplay(""), "");
    EXPECT_EQ(ShortDateFormatFor(0x0407), "dd.MM.yyyy");
    EXPECT_EQ(ShortDateFormatFor(0x0809), "dd/MM/yyyy");
}

class FoldersTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;
};

TEST_F(FoldersTest, AssignFoldersFormsEveryFolderWithABackslash) {
    AssignFolders(true);
    const TFolders& f = Folders();
    for (const std::string* folder : {&f.Program, &f.Windows, &f.System, &f.ProgramFiles, &f.AppData,
                                      &f.CommonAppData, &f.Work, &f.Download, &f.Backup}) {
        ASSERT_FALSE(folder->empty());
        EXPECT_EQ(folder->back(), '\\') << *folder;
    }
    EXPECT_EQ(f.Work, f.AppData + "Vandrel\\");
    EXPECT_TRUE(platform::DirectoryExists(f.Work));
    EXPECT_EQ(f.Download, f.CommonAppData + "Vandrel\\Drivers\\");
    EXPECT_EQ(f.Backup, f.CommonAppData + "Vandrel\\Backup\\");
    // Only the work folder is created here.
    EXPECT_FALSE(platform::DirectoryExists(f.Download));
    EXPECT_EQ(platform::ExtractFilePath(platform::GetModuleFileName()), f.Program);

    const std::vector<std::string>& attachments = CrashReportAttachments();
    ASSERT_EQ(attachments.size(), 8u);
    EXPECT_EQ(attachments.front(), f.Work + "Devices.ini");
    EXPECT_EQ(attachments.back(), f.Work + "report-fatal.zip");
}

TEST_F(FoldersTest, DownloadAndBackupPathsFromTheSettings) {
    struct PathCase {
        const char* stored;
        bool useDefault;
        const char* expected;
    };
    const PathCase cases[] = {
        {"   ", true, ""},
        {"", true, ""},
        {"D:\\Drivers", false, "D:\\Drivers\\"},
        {"  E:\\Saved\\  ", false, "E:\\Saved\\"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.stored + "'");
        RegWriteString(kSettingsRoot, kSettingsKey, kValueDownloadPath, c.stored);
        RegWriteString(kSettingsRoot, kSettingsKey, kValueBackupPath, c.stored);
        AssignFolders();
        const TFolders& f = Folders();
        EXPECT_EQ(f.Download, c.useDefault ? f.CommonAppData + "Vandrel\\Drivers\\" : c.expected);
        EXPECT_EQ(f.Backup, c.useDefault ? f.CommonAppData + "Vandrel\\Backup\\" : c.expected);
    }
}

TEST_F(FoldersTest, InitParamsMakesTheDeviceFormOfTheWindowsFolder) {
    AssignFolders();
    InitParams();
    const TFolders& f = Folders();
    std::string device;
    ASSERT_TRUE(platform::QueryDosDevice(f.Windows.substr(0, 2), device));
    ASSERT_EQ(f.Windows.substr(1, 2), ":\\");
    EXPECT_EQ(f.NtWindows, device + f.Windows.substr(2));
    EXPECT_EQ(f.NtWindows.back(), '\\');
    EXPECT_EQ(f.NtWindows.rfind("\\Device\\", 0), 0u) << f.NtWindows;
}

TEST_F(FoldersTest, DatabaseSwitchesFollowTheirExpiry) {
    const double now = platform::Now();
    InitParams();
    EXPECT_FALSE(NewDBSwitch());
    EXPECT_FALSE(OldDBSwitch());

    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueNewDB, now + 2);
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueOldDB, now - 0.01);
    InitParams();
    EXPECT_TRUE(NewDBSwitch());
    EXPECT_FALSE(OldDBSwitch());

    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueNewDB, now - 1);
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueOldDB, now + 1);
    InitParams();
    EXPECT_FALSE(NewDBSwitch());
    EXPECT_TRUE(OldDBSwitch());
}

TEST_F(FoldersTest, RealOsIdentificationOfTheMachine) {
    // The minimal machine's own answer, through the platform: whatever it is, the two keys agree on the
    // suffix and the plain key is the generation code.
    InitVersions();
    EXPECT_GE(OsMajor(), 5u);
    EXPECT_EQ(GetOSKey(false), std::to_string(OsCode()) + (IsWow64() ? "_64" : "_32"));
    EXPECT_EQ(GetOSKey(true).substr(GetOSKey(true).size() - 3),
              GetOSKey(false).substr(GetOSKey(false).size() - 3));
}

} // namespace
