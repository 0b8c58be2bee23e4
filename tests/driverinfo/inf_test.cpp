#include "driverinfo/InfParser.h"

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace driverinfo;

namespace {

base::IniFile Inf(const std::string& text) {
    base::IniFile inf;
    inf.SetText(text);
    return inf;
}

std::vector<TDriver> Parse(const std::string& text, const std::vector<std::string>& keys) {
    std::vector<TDriver> rows;
    EXPECT_TRUE(ParseInfFile(Inf(text), "test.inf", keys, rows));
    return rows;
}

// "OS HID ModelSection" per row, sorted, for compact comparisons.
std::vector<std::string> Summary(const std::vector<TDriver>& rows) {
    std::vector<std::string> out;
    for (const TDriver& r : rows)
        out.push_back(r.OS + " " + r.HID + " " + r.ModelSection);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExpandInfValue, CommentsQuotesAndStrings) {
    base::IniFile inf = Inf("[Strings]\na=x\nb=y\nnested=%a%-%b%\nspaced=\"  padded  \"\nself=%self%!\n"
                            "ping=%pong%\npong=%ping%\ndouble=%double%%double%\n");
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%a%%b%", "xy"},
        {"%a% and %b%", "x and y"},
        {"%missing%", "%missing%"},
        {"%missing%%a%", "%missing%x"},
        {"%nested%", "x-y"},
        {"; only a comment", ""},
        {"value ; comment", "value"},
        {"\"quoted ; semicolon\"", "quoted ; semicolon"},
        {"\";starts with one\"", ";starts with one"},
        {"  \"  inner  \"  ", "inner"},
        {"%spaced%", "padded"},
        {"50%", "50%"},
        {"%%", "%%"},
        {"\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandInfValue(c.in, inf), c.out) << c.in;

    // Self-reference, direct or through others, ends and keeps the innermost token literally.
    std::string self = ExpandInfValue("%self%", inf);
    EXPECT_NE(self.find("%self%"), std::string::npos);
    EXPECT_EQ(self.substr(self.size() - 1), "!");
    std::string cycle = ExpandInfValue("%ping%", inf);
    EXPECT_TRUE(cycle == "%ping%" || cycle == "%pong%") << cycle;
    // Doubling at every level stays bounded.
    EXPECT_LT(ExpandInfValue("%double%", inf).size(), 1u << 20);
}

TEST(NormalizeDriverVersion, Forms) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"1.2", "1.2.0.0"},
        {"01.02.0003", "1.2.3.0"},
        {"2.1a", "2.0.0.0"},
        {"1.2.3.4.", "1.2.3.4"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"7", "7.0.0.0"},
        {"1..3", "1.0.3.0"},
        {"99999999999.1", "0.1.0.0"},
        {"6.1.7600.16385", "6.1.7600.16385"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeDriverVersion(c.in), c.out) << c.in;
}

TEST(NormalizeClassName, Aliases) {
    EXPECT_EQ(NormalizeClassName("SECURITY"), "SecurityDevices");
    EXPECT_EQ(NormalizeClassName("biometric"), "BiometricDevice");
    EXPECT_EQ(NormalizeClassName("Media Center Extenders"), "Media Center Extender");
    EXPECT_EQ(NormalizeClassName("digital media devices"), "DigitalMediaDevices");
    EXPECT_EQ(NormalizeClassName("Net"), "Net");
}

TEST(ParseDriverVer, DateAndVersionForms) {
    base::IniFile inf = Inf("[Strings]\nver=1.2.3\ndate=01/02/2003\n");
    struct {
        const char* in;
        const char* version;
        const char* date;
    } cases[] = {
        {"06/21/2006,6.1.7600.16385", "6.1.7600.16385", "06-21-2006"},
        {"6/21/2006", "0.0.0.0", "06-21-2006"},
        {"6/21/2006,", "0.0.0.0", "06-21-2006"},
        {"%date%,%ver%", "1.2.3.0", "01-02-2003"},
        {"06/21/2006,1.0 ; comment", "1.0.0.0", "06-21-2006"},
        {"06/21/2006,[x]", "0.0.0.0", "06-21-2006"},
        {"06/21/2006,\"5.1,extra\"", "5.1.0.0", "06-21-2006"},
        {"2006-06-21,1.0", "1.0.0.0", "12-30-1899"},
        {"13/01/2006,1.0", "1.0.0.0", "12-30-1899"},
        {"", "0.0.0.0", "12-30-1899"},
    };
    for (const auto& c : cases) {
        std::string version, date;
        ParseDriverVer(c.in, inf, version, date);
        EXPECT_EQ(version, c.version) << c.in;
        EXPECT_EQ(date, c.date) << c.in;
    }
}

TEST(OsToNumbers, Table) {
    int major = 0, minor = 0;
    ASSERT_TRUE(OsToNumbers("81_64", major, minor));
    EXPECT_EQ(major * 10 + minor, 63);
    ASSERT_TRUE(OsToNumbers("5_64", major, minor));
    EXPECT_EQ(major * 10 + minor, 52);
    ASSERT_TRUE(OsToNumbers("4_32", major, minor));
    EXPECT_EQ(major * 10 + minor, 50);
    EXPECT_FALSE(OsToNumbers("101_64", major, minor));
    EXPECT_FALSE(OsToNumbers("4_64", major, minor));
}

TEST(GetSectionForOS, ProbeOrder) {
    struct {
        const char* key;
        const char* list;
        const char* expected;
    } cases[] = {
        // an older decoration serves a newer system; a newer one never serves an older system
        {"10_64", ",ntamd64,,ntamd64.6.1,", "ntamd64.6.1"},
        {"10_64", ",ntamd64,,ntamd64.6.1,,ntamd64.10.0,", "ntamd64.10.0"},
        {"7_64", ",ntamd64.10.0,", ""},
        {"7_64", ",ntamd64.6.1,,ntamd64.6.1.1,", "ntamd64.6.1.1"},
        {"7_64", ",ntamd64.6.1,,ntamd64.6.1.0x01,", "ntamd64.6.1.0x01"},
        {"7_64", ",ntamd64.6,,ntamd64.6.0,", "ntamd64.6.0"},
        {"7_64", ",ntamd64.6,,ntamd64.5.2,", "ntamd64.6"},
        {"7_64", ",ntamd64,,ntamd64.5.1,", "ntamd64.5.1"},
        {"7_64", ",ntamd64.5,,ntamd64,", "ntamd64.5"},
        {"7_64", ",ntamd64...1,,ntamd64,", "ntamd64...1"},
        {"7_64", ",ntamd64,", "ntamd64"},
        {"7_64", ",ntx86,,nt,", ""}, // no "nt" fallback for 64-bit keys
        {"7_32", ",nt,,ntx86.5.1,", "ntx86.5.1"},
        {"7_32", ",nt.6.1,,ntx86,", "nt.6.1"},
        {"7_32", ",nt,,ntx86,", "ntx86"},
        {"7_32", ",nt,", "nt"},
        {"81_32", ",ntx86.6.3,,ntx86.6.2,", "ntx86.6.3"},
        {"5_32", ",ntx86.5.0,", "ntx86.5.0"}, // only at depth 2
        {"4_32", ",ntx86.5.1,", ""},
        {"10_32", ",ntx86.10.0...14393,", ""}, // build decorations belong to release keys
        {"101_64", ",ntamd64.10.0...14393,,ntamd64.10.0...14310,", "ntamd64.10.0...14393"},
        {"101_64", ",ntamd64.10.0.1..14310,", "ntamd64.10.0.1..14310"},
        {"102_32", ",ntx86.10.0...15000,,ntx86.10.0...15063,", "ntx86.10.0...15063"},
        {"103_64", ",ntamd64.10.0...16000,,ntamd64.10.0...16299,", "ntamd64.10.0...16299"},
        {"104_64", ",ntamd64.10.0...17134,,ntamd64.10.0,", "ntamd64.10.0...17134"},
        {"105_64", ",ntamd64.10.0,", ""},
        {"bogus", ",ntamd64,", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetSectionForOS(c.key, c.list), c.expected) << c.key << " " << c.list;
}

const char* const kBasicInf = R"([Version]
Signature="$WINDOWS NT$"
Class=Net
Provider=%Prov%
DriverVer=06/21/2006,6.1.7600.16385

[Manufacturer]
%Mfg%=Models,NTamd64,NTamd64.6.1
Standalone
Missing

[Models]
%Desc%=Inst, PCI\VEN_1234&DEV_0001 ; comment
"Quoted desc"=Inst_Nt, pci\ven_1234&dev_0002
NoHid=Inst,
OneField=Inst
Orphan=NotThere, PCI\VEN_1234&DEV_0003

[Models.NTamd64]
%Desc%=Inst, PCI\VEN_1234&DEV_00A0

[Models.NTamd64.6.1]
%Desc%=Inst, PCI\VEN_1234&DEV_00A1

[Standalone]
Stand=Inst, USB\VID_0001&PID_0002

[Inst]
CopyFiles=Files

[Inst.ntamd64]
DriverVer=01/02/2010,2.0
CopyInf=other.inf

[Inst_Nt.NT]
AddReg=x

[Strings]
Prov="Contoso; Ltd"
Mfg=Contoso
Desc="Contoso Adapter"
)";

TEST(ParseInfFile, ModelsInstallSectionsAndFields) {
    std::vector<TDriver> rows = Parse(kBasicInf, {"7_32"});
    // The standalone manufacturer line reads as Standalone=Standalone; "Missing" names no section.
    EXPECT_EQ(Summary(rows), (std::vector<std::string>{"7_32 PCI\\VEN_1234&DEV_0001 Models",
                                                       "7_32 PCI\\VEN_1234&DEV_0002 Models",
                                                       "7_32 USB\\VID_0001&PID_0002 Standalone"}));
    const TDriver& r = rows[0];
    EXPECT_EQ(r.Provider, "Contoso; Ltd");
    EXPECT_EQ(r.ClassName, "Net");
    EXPECT_EQ(r.Manufacturer, "Contoso");
    EXPECT_EQ(r.InstallSection, "Inst");
    EXPECT_EQ(r.SectionWindows, "Inst");
    EXPECT_EQ(r.Decorator, "");
    EXPECT_EQ(r.Description, "Contoso Adapter");
    EXPECT_EQ(r.Version, "6.1.7600.16385");
    EXPECT_EQ(r.Date, "06-21-2006");
    EXPECT_FALSE(r.HasCopyInf);
    EXPECT_FALSE(r.IsHidCompatible);
    EXPECT_EQ(rows[1].Description, "Quoted desc");
    EXPECT_EQ(rows[1].SectionWindows, "Inst_Nt.NT");
}

TEST(ParseInfFile, DecorationChoicePerKey) {
    std::vector<TDriver> rows = Parse(kBasicInf, {"10_64", "6_64", "5_64"});
    // 10_64 takes the 6.1 section, 6_64 and 5_64 the plain ntamd64 one; the undecorated sections give
    // no 64-bit rows.
    EXPECT_EQ(Summary(rows), (std::vector<std::string>{"10_64 PCI\\VEN_1234&DEV_00A1 Models.ntamd64.6.1",
                                                       "5_64 PCI\\VEN_1234&DEV_00A0 Models.ntamd64",
                                                       "6_64 PCI\\VEN_1234&DEV_00A0 Models.ntamd64"}));
    for (const TDriver& r : rows) {
        EXPECT_EQ(r.SectionWindows, "Inst.ntamd64");
        EXPECT_EQ(r.Version, "2.0.0.0"); // install-section DriverVer wins
        EXPECT_EQ(r.Date, "01-02-2010");
        EXPECT_TRUE(r.HasCopyInf);
    }
    EXPECT_EQ(rows[0].Decorator, "ntamd64.6.1");
}

TEST(ParseInfFile, NewerDecorationWinsForSameHardwareId) {
    const std::string text = R"([Version]
Provider=P
[Manufacturer]
A=Old,NTamd64.6.1
B=New,NTamd64.10.0
C=Old2,NTamd64.6.1
[Old.NTamd64.6.1]
Dev=Inst,PCI\VEN_1&DEV_1
[New.NTamd64.10.0]
Dev=Inst,PCI\VEN_1&DEV_1
[Old2.NTamd64.6.1]
Dev=Inst,PCI\VEN_1&DEV_1
[Inst]
)";
    std::vector<TDriver> rows = Parse(text, {"10_64", "7_64"});
    EXPECT_EQ(Summary(rows), (std::vector<std::string>{"10_64 PCI\\VEN_1&DEV_1 New.ntamd64.10.0",
                                                       "7_64 PCI\\VEN_1&DEV_1 Old.ntamd64.6.1",
                                                       "7_64 PCI\\VEN_1&DEV_1 Old2.ntamd64.6.1"}));
}

TEST(ParseInfFile, NoAmd64DecorationGivesNo64BitRows) {
    const std::string text =
        "[Manufacturer]\nM=Models,NTx86\n[Models]\nD=I,H1\n[Models.NTx86]\nD=I,H2\n[I]\n";
    EXPECT_EQ(Summary(Parse(text, {"10_64", "7_64"})), std::vector<std::string>{});
    EXPECT_EQ(Summary(Parse(text, {"7_32"})), std::vector<std::string>{"7_32 H2 Models.ntx86"});
    EXPECT_EQ(Summary(Parse("[Manufacturer]\nM=Models\n[Models]\nD=I,H1\n[I]\n", {"7_32"})),
              std::vector<std::string>{"7_32 H1 Models"});
}

TEST(ParseInfFile, DefaultKeysAreTheTwelveGenerations) {
    const std::string text =
        "[Manufacturer]\nM=Models,NTamd64\n[Models]\nD=I,H\n[Models.NTamd64]\nD=I,H\n[I]\n";
    std::vector<TDriver> rows = Parse(text, {});
    EXPECT_EQ(rows.size(), 12u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const TDriver& r) { return r.OS == "4_32"; }), 0);
}

const char* const kReleaseInf = R"([Manufacturer]
M=Models,NTamd64.10.0,NTamd64.10.0...16299
[Models.NTamd64.10.0]
Both=I,PCI\BOTH
Dropped=I,PCI\DROPPED
[Models.NTamd64.10.0...16299]
Both=I,PCI\BOTH
New=I,PCI\ONLYNEW
[I]
)";

TEST(ParseInfFile, ReleaseSectionPrunesDroppedHardwareIds) {
    // The generic section serves 10_64, the build section release 103; a device the build section
    // dropped loses its Windows 10 row, and release rows not asked for are not returned.
    EXPECT_EQ(Summary(Parse(kReleaseInf, {"10_64"})),
              (std::vector<std::string>{"10_64 PCI\\BOTH Models.ntamd64.10.0"}));
    EXPECT_EQ(Summary(Parse(kReleaseInf, {"10_64", "103_64"})),
              (std::vector<std::string>{"103_64 PCI\\BOTH Models.ntamd64.10.0...16299",
                                        "103_64 PCI\\ONLYNEW Models.ntamd64.10.0...16299",
                                        "10_64 PCI\\BOTH Models.ntamd64.10.0"}));
    // A missing build section takes the Windows 10 keys away from the line.
    const std::string missing = "[Manufacturer]\nM=Models,NTamd64.10.0...16299,NTamd64.6.1\n"
                                "[Models.NTamd64.6.1]\nD=I,H\n[I]\n";
    EXPECT_EQ(Summary(Parse(missing, {"10_64", "7_64"})),
              std::vector<std::string>{"7_64 H Models.ntamd64.6.1"});
    EXPECT_EQ(Summary(Parse(missing, {"10_64"})), std::vector<std::string>{});
}

TEST(ParseInfFile, MissingFileAndDegenerateInput) {
    testsupport::TempMachine machine;
    std::vector<TDriver> rows(1);
    EXPECT_FALSE(ParseInfFile("C:\\nowhere\\none.inf", {}, rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(Parse("", {}).empty());
    EXPECT_TRUE(Parse("[Manufacturer]\n=Models\nM=\nN=,ntamd64\n", {}).empty());

    ASSERT_TRUE(platform::ForceDirectories("C:\\pkg"));
    // UTF-16 with a byte-order mark reads like the same text in UTF-8.
    std::string text = "[Manufacturer]\r\nM=Models\r\n[Models]\r\n\"Caf\xC3\xA9\"=I,H\r\n[I]\r\n";
    ASSERT_TRUE(
        platform::WriteFileBytes("C:\\pkg\\u16.inf", base::EncodeText(text, base::TextEncoding::Utf16Le)));
    ASSERT_TRUE(ParseInfFile("C:\\pkg\\u16.inf", {"7_32"}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Description, "Caf\xC3\xA9");
}

TEST(ParseInfFile, EachRowKeepsItsOwnLinesSpelling) {
    // Lines that name one install section (and one models section) in different letter case share
    // the parser's choice, but not the spelling.
    const std::string text = R"([Manufacturer]
A=Models,NTamd64
B=MODELS,NTamd64
[Models.NTamd64]
One=Inst,H1
Two=INST,H2
Three=inst,H3
Plain=Other,H4
Upper=OTHER,H5
[Inst.NTamd64]
[Other]
)";
    std::vector<std::string> got;
    for (const TDriver& r : Parse(text, {"7_64"}))
        got.push_back(r.Manufacturer + " " + r.HID + " " + r.InstallSection + " " + r.SectionWindows + " " +
                      r.ModelSection);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "A H1 Inst Inst.ntamd64 Models.ntamd64", "A H2 INST INST.ntamd64 Models.ntamd64",
                       "A H3 inst inst.ntamd64 Models.ntamd64", "A H4 Other Other Models.ntamd64",
                       "A H5 OTHER OTHER Models.ntamd64", "B H1 Inst Inst.ntamd64 MODELS.ntamd64",
                       "B H2 INST INST.ntamd64 MODELS.ntamd64", "B H3 inst inst.ntamd64 MODELS.ntamd64",
                       "B H4 Other Other MODELS.ntamd64", "B H5 OTHER OTHER MODELS.ntamd64"}));
}

TEST(ParseInfFile, UnmarkedFilesAreAnsiLikeWindowsReadsThem) {
    testsupport::TempMachine machine;
    ASSERT_TRUE(platform::ForceDirectories("C:\\pkg"));
    // Valid UTF-8 bytes, no mark: every byte is one Windows-1252 character. The en dash stored as UTF-8
    // is the one sequence the parser mends in descriptions.
    const std::string text =
        "[Manufacturer]\r\nM=Models\r\n[Models]\r\n\"A \xE2\x80\x93 B\"=I,USB\\CAF\xC3\xA9\r\n"
        "[I]\r\nCopyFiles=F\r\n[F]\r\nd\xC3\xA9.sys\r\n";
    struct {
        std::string bytes, hid, description;
    } cases[] = {
        {text, "USB\\CAF\xC3\x83\xC2\xA9", "A \xE2\x80\x93 B"},
        {"\xEF\xBB\xBF" + text, "USB\\CAF\xC3\x89", "A \xE2\x80\x93 B"},
        {base::Utf8ToAnsi(text), "USB\\CAF\xC3\x89", "A \xE2\x80\x93 B"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::WriteFileBytes("C:\\pkg\\a.inf", c.bytes));
        std::vector<TDriver> rows;
        ASSERT_TRUE(ParseInfFile("C:\\pkg\\a.inf", {"7_32"}, rows));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].HID, c.hid);
        EXPECT_EQ(rows[0].Description, c.description);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(platform::WriteFileBytes("C:\\pkg\\a.inf", text));
    ReadSectionNoKeys("C:\\pkg\\a.inf", "F", lines);
    EXPECT_EQ(lines, std::vector<std::string>{"d\xC3\x83\xC2\xA9.sys"});
}

// A manufacturer line with tens of thousands of decorations (most repeated in other letter case) and
// a build-specific models section that leaves out half of many IDs: the shapes that used to make the
// parser quadratic. Their cost is measured in bench/; here the answers must stay right.
TEST(ParseInfFile, HostileDecorationListsAndReleasePruning) {
    std::string text = "[Manufacturer]\nM=Models";
    for (int i = 0; i < 20000; ++i)
        text += ",NTamd64.6." + std::to_string(100 + i) + ",ntAMD64.6." + std::to_string(100 + i);
    text += ",NTamd64.6.1,NTAMD64.6.1\n[Models.NTamd64.6.1]\nD=I,H\n[I]\n";
    std::vector<TDriver> rows = Parse(text, {"7_64", "10_64"});
    EXPECT_EQ(Summary(rows),
              (std::vector<std::string>{"10_64 H Models.ntamd64.6.1", "7_64 H Models.ntamd64.6.1"}));
    for (const TDriver& r : rows)
        EXPECT_EQ(r.Decorator, "ntamd64.6.1");

    constexpr int kIds = 4000;
    std::string generic = "[Models.NTamd64.10.0]\n", build = "[Models.NTamd64.10.0...16299]\n";
    for (int i = 0; i < kIds; ++i) {
        generic += "D=I,PCI\\ID" + std::to_string(i) + "\n";
        if (i % 2 == 0)
            build += "D=I,PCI\\ID" + std::to_string(i) + "\n";
    }
    rows = Parse("[Manufacturer]\nM=Models,NTamd64.10.0,NTamd64.10.0...16299\n" + generic + build + "[I]\n",
                 {"10_64", "103_64"});
    std::vector<int> perId(kIds);
    for (const TDriver& r : rows)
        ++perId[std::stoi(r.HID.substr(std::string("PCI\\ID").size()))];
    for (int i = 0; i < kIds; ++i)
        ASSERT_EQ(perId[i], i % 2 == 0 ? 2 : 0) << i; // 10_64 and 103_64 rows, or none once dropped
}

const char* const kFilesInf = R"([Version]
Signature="$WINDOWS NT$"
[SourceDisksNames]
1=%Disk%,,,\drivers
2=%Disk%,,,.\extra\
3=%Disk%
[SourceDisksNames.amd64]
1=%Disk%,,,x64
[SourceDisksFiles]
a.sys=1
b.dll=2,sub
c.cat=3,\.
"spaced name.bin"=1
own.inf=1
pkg.inf=
[SourceDisksFiles.amd64]
a.sys=1,amd
[Install]
CopyFiles=Files.A, @b.dll, Files.A
Needs=Shared, Missing
[Install.CoInstallers]
CopyFiles=Co.Files
[Shared]
CopyFiles=Files.B
Needs=Install
[Files.A]
a.sys
renamed.sys,c.cat
"spaced name.bin"
PKG.INF
[Files.B]
a.sys
loose.txt
[Co.Files]
b.dll
[ClassInstall32]
CopyFiles=Class.Files
[Class.Files]
class.dll
[Strings]
Disk="Disk 1"
)";

std::vector<std::string> FileSummary(const std::vector<TDriverFile>& files) {
    std::vector<std::string> out;
    for (const TDriverFile& f : files)
        out.push_back(f.Source + "|" + f.Destination);
    return out;
}

TEST(GetInfFiles, CopiedFilesFollowNeedsAndResolveSources) {
    base::IniFile inf = Inf(kFilesInf);
    // x86: generic SourceDisksFiles; the INF itself never listed; a file copied twice listed once.
    EXPECT_EQ(FileSummary(GetInfFiles(inf, "C:\\x\\pkg.inf", "Install", false, false)),
              (std::vector<std::string>{"drivers\\a.sys|a.sys", "c.cat|renamed.sys",
                                        "drivers\\spaced name.bin|spaced name.bin", "extra\\sub\\b.dll|b.dll",
                                        "loose.txt|loose.txt", "class.dll|class.dll"}));
    // amd64 layers its own tables over the generic ones.
    std::vector<std::string> x64 = FileSummary(GetInfFiles(inf, "C:\\x\\pkg.inf", "Install", true, false));
    ASSERT_FALSE(x64.empty());
    EXPECT_EQ(x64[0], "x64\\amd\\a.sys|a.sys");
}

TEST(GetInfFiles, AllSourceFilesAndUnreadableFile) {
    testsupport::TempMachine machine;
    base::IniFile inf = Inf(kFilesInf);
    EXPECT_EQ(FileSummary(GetInfFiles(inf, "C:\\x\\PKG.inf", "", false, true)),
              (std::vector<std::string>{"drivers\\a.sys|", "extra\\sub\\b.dll|", "c.cat|",
                                        "drivers\\spaced name.bin|", "drivers\\own.inf|"}));
    EXPECT_TRUE(GetInfFiles("C:\\missing.inf", "Install", false, false).empty());
}

TEST(GetFilesList, DestinationDirsAndIncludeCycles) {
    testsupport::TempMachine machine;
    const std::string infDir = platform::IncludeTrailingBackslash(platform::GetWindowsDirectory()) + "INF\\";
    ASSERT_TRUE(platform::ForceDirectories(infDir));
    const platform::OsVersion v = platform::RtlGetNtVersionNumbers();
    const std::string plat = platform::IsOs64Bit() ? "NTamd64" : "NTx86";
    const std::string decorated =
        "Inst." + plat + "." + std::to_string(v.major) + "." + std::to_string(v.minor);
    ASSERT_TRUE(platform::WriteFileBytes(
        infDir + "a.inf", "[Version]\r\n[" + decorated +
                              "]\r\nCopyFiles=Sys,Temp,Odd ; comment\r\nInclude=b.inf\r\nNeeds=Other\r\n"
                              "[Inst]\r\nCopyFiles=Wrong\r\n"
                              "[DestinationDirs]\r\nDefaultDestDir=12\r\nTemp=10,temp\r\n"
                              "Odd=11,\"sub dir\"\r\n"
                              "[Sys]\r\ndrv.sys,src.sys\r\n; comment line\r\n\"quoted.sys\"\r\n"
                              "[Temp]\r\nscratch.tmp\r\n[Odd]\r\n%Name%\r\n"
                              "[Strings]\r\nName=named.dll\r\n"));
    ASSERT_TRUE(platform::WriteFileBytes(infDir + "b.inf",
                                         "[Other]\r\nCopyFiles=More\r\nInclude=a.inf\r\nNeeds=" + decorated +
                                             "\r\n[DestinationDirs]\r\nMore=10\r\n[More]\r\nmore.exe\r\n"));
    std::string error = "stale";
    std::vector<std::string> files = GetFilesList("a.inf", "Inst", error, true);
    EXPECT_EQ(error, "");
    const std::string win = platform::IncludeTrailingBackslash(platform::GetWindowsDirectory());
    EXPECT_EQ(files, (std::vector<std::string>{win + "system32\\drivers\\drv.sys",
                                               win + "system32\\drivers\\quoted.sys",
                                               win + "system32\\sub dir\\named.dll", win + "more.exe"}));
    // Without following includes only the first INF counts.
    EXPECT_EQ(GetFilesList("a.inf", "Inst", error, false).size(), 3u);
    EXPECT_TRUE(GetFilesList("", "Inst", error, true).empty());
    EXPECT_TRUE(GetFilesList("absent.inf", "Inst", error, true).empty());
    EXPECT_FALSE(error.empty());
}

TEST(ExtractParamsFromInf, ClassProviderVersionDate) {
    testsupport::TempMachine machine;
    ASSERT_TRUE(platform::ForceDirectories("C:\\pkg"));
    auto write = [](const std::string& name, const std::string& text) {
        EXPECT_TRUE(platform::WriteFileBytes("C:\\pkg\\" + name, text));
        return "C:\\pkg\\" + name;
    };
    base::TDateTime date = 0;
    std::string provider, cls, version;
    std::string good =
        write("good.inf", "[Version]\nClass=%cls%\nProvider=\"Intel Corporation\"\n"
                          "DriverVer=06/21/2006,6.1.7600.16385 ; note\n[Strings]\ncls=Display\n");
    ASSERT_TRUE(ExtractParamsFromInf(good, "Inst", date, provider, cls, version));
    EXPECT_EQ(cls, "Display");
    EXPECT_EQ(provider, "Intel");
    EXPECT_EQ(version, "6.1.7600.16385");
    EXPECT_EQ(date, base::EncodeDate(2006, 6, 21));

    std::string sect = write("sect.inf", "[Version]\nClass=Net\nProvider=Acme\nDriverVer=01/01/2001,1.0\n"
                                         "[Inst.nt]\nDriverVer=02/03/2004,4.5.6.7\n");
    ASSERT_TRUE(ExtractParamsFromInf(sect, "Inst", date, provider, cls, version));
    EXPECT_EQ(version, "4.5.6.7");
    EXPECT_EQ(date, base::EncodeDate(2004, 2, 3));

    std::string bad = write("bad.inf", "[Version]\nClass=N\nProvider=Acme\nDriverVer=99/99/2004,\n");
    EXPECT_FALSE(ExtractParamsFromInf(bad, "Inst", date, provider, cls, version));
    std::string noVer = write("nover.inf", "[Version]\nClass=Net\nProvider=Acme\n");
    EXPECT_FALSE(ExtractParamsFromInf(noVer, "Inst", date, provider, cls, version)); // "456,789"
    EXPECT_EQ(date, 2.0);
    EXPECT_FALSE(ExtractParamsFromInf("C:\\pkg\\none.inf", "Inst", date, provider, cls, version));
}

} // namespace
