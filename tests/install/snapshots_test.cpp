// The install snapshots and status files written after a scan, from a scan result and inventory that the
// test writes into the work folder.

#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/CoreInstallHelper.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each line gets its own CRLF, the last one included, so an empty string in the list becomes a
// blank line and an empty list gives an empty text.
std::string Crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Substring search over captured log lines. It returns at the first hit and gives false for an
// empty list.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Two devices of the Intel package, one of the Realtek package, one of a package that waits for a
// restart, and entries whose package names would lead out of the work folder.
const std::vector<std::string> kScanIni = {
    "[Settings]",
    "Program=Vandrel",
    "Base=2019-05-01",
    "BaseNew=2019-06-20",
    "",
    "[Errors]",
    "Dump=0",
    "",
    "[1]",
    "DeviceName=Intel UHD Graphics 620",
    "FName=5501_intel_gfx.7z",
    "PackageName=intel_gfx.7z",
    "Date2=03-04-2019",
    "Vendor=Intel",
    "Version2=26.20.100.6911",
    "Description=Intel graphics driver",
    "DeviceIniSection=PCI1",
    "IsNewSystem=1",
    "DriverID=42",
    "",
    "[2]",
    "DeviceName=Intel Display Audio",
    "FName=5501_intel_gfx.7z",
    "PackageName=intel_gfx.7z",
    "Date2=03-04-2019",
    "Vendor=Intel",
    "Version2=26.20.100.6911",
    "Description=Intel graphics driver",
    "DeviceIniSection=PCI2",
    "IsNewSystem=1",
    "DriverID=42",
    "",
    "[3]",
    "FName=77_realtek_audio.7z",
    "PackageName=realtek_audio.7z",
    "Description=Realtek audio",
    "Vendor=Realtek",
    "Version2=6.0.8703.1",
    "Date2=05-21-2019",
    "DeviceIniSection=HDA1",
    "IsNewSystem=0",
    "",
    "[4]",
    "PackageName=Waiting_Pkg.7z",
    "DeviceIniSection=PCI1",
    "",
    "[5]",
    "PackageName=..\\victim",
    "DeviceIniSection=PCI1",
    "",
    "[6]",
    "PackageName=C:\\evil",
    "DeviceIniSection=PCI1",
    "",
    "[7]",
    "PackageName=sub/evil",
    "DeviceIniSection=PCI1",
    "",
    "[8]",
    "PackageName=nodevice.7z",
    "",
    "[Other]",
    "PackageName=not_a_device.7z",
    "DeviceIniSection=PCI1",
    "",
};

// The inventory sections are keyed by DeviceIniSection. PCI1 has one announced candidate and one
// block. PCI2 announces Count=2 but has only its -drv-0 block. HDA1 announces none.
const std::vector<std::string> kDevicesPlusIni = {
    "[PCI1]",
    "DeviceDescRaw=Intel(R) UHD Graphics 620",
    "DriverVersion=25.20.100.6472",
    "Count=1",
    "Status=Success",
    "",
    "[PCI1-drv-0]",
    "Winner=1",
    "HID=PCI\\VEN_8086&DEV_5917",
    "Link=5501_intel_gfx.7z",
    "",
    "[PCI2]",
    "DeviceDescRaw=Intel(R) Display Audio",
    "Count=2",
    "",
    "[PCI2-drv-0]",
    "Winner=1",
    "Link=5501_intel_gfx.7z",
    "",
    "[HDA1]",
    "DeviceDescRaw=Realtek High Definition Audio",
    "Count=0",
    "",
};

// Every test gets a fresh temporary machine and a fake clock held at 46000.5, the value each
// snapshot is expected to carry as Generated.
class SnapshotsTest : public ::testing::Test {
protected:
    // Folders are assigned before work_ is read. Capture starts here so the tests can take the log
    // lines back with StopCapture(false).
    void SetUp() override {
        AssignFolders();
        work_ = Folders().Work;
        StartLogger(work_);
        StartCapture();
    }
    void TearDown() override {
        StopCapture(true);
        XLog::SaveAllLogs(true);
    }
    // The name is appended to work_ with no separator added, and the lines are written CRLF-joined
    // through Crlf.
    void Put(const std::string& name, const std::vector<std::string>& lines) {
        ASSERT_TRUE(platform::WriteFileBytes(work_ + name, Crlf(lines)));
    }
    // A missing file records a failure and yields an empty string, so the test goes on to its byte
    // comparison.
    std::string Get(const std::string& name) {
        std::string bytes;
        EXPECT_TRUE(platform::ReadFileBytes(work_ + name, bytes)) << name;
        return bytes;
    }
    // Opens "<name>.status" as an INI file; the EXPECT records a failure when it cannot be opened.
    std::unique_ptr<base::IniFile> Status(const std::string& name) {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, work_ + name + ".status"));
        return ini;
    }

    testsupport::TempMachine machine_;
    // The fake time appears verbatim as "Generated=46000.5" in every expected [Settings] block.
    platform::ScopedFakeClock clock_{46000.5};
    std::string work_;
};

TEST_F(SnapshotsTest, OneSnapshotPerPackageWithEveryDeviceInScanOrder) {
    Put("Scan.ini", kScanIni);
    Put("DevicesPlus.ini", kDevicesPlusIni);
    // This old snapshot is expected to be replaced whole: neither its Base nor its [OLD-scan]
    // section survives in the new bytes.
    Put("intel_gfx.7z.pre", {"[Settings]", "Base=2018-01-01", "", "[OLD-scan]", "PackageName=intel_gfx.7z"});
    // Its Status is expected to be kept while Present goes from 0 to 1.
    Put("intel_gfx.7z.status", {"[Settings]", "Status=Downloaded", "Present=0"});
    // The scan spells this package Waiting_Pkg.7z, and the lowercase files are the ones expected
    // to be matched. The final listing shows that no second file is made in the scan's spelling.
    Put("waiting_pkg.7z.pre", {"[Settings]", "Base=2018-01-01"});
    Put("waiting_pkg.7z.status", {"[Settings]", "Status=Pending", "CheckAfterRestart=1", "Present=1"});
    // This package is absent from the scan, so its status file stays but is marked not present.
    Put("gone_pkg.7z.status", {"[Settings]", "Status=Installed", "Present=1"});
    // Scan entry [5] names "..\\victim"; with ".pre" appended it would reach this file from the
    // work folder.
    ASSERT_TRUE(platform::WriteFileBytes(Folders().AppData + "victim.pre", "keep me"));
    ASSERT_TRUE(platform::FileExists(work_ + "..\\victim.pre")); // reachable through the evil name

    // One call reads Scan.ini and DevicesPlus.ini and writes every snapshot and status file
    // checked below.
    install::CreateInstallSnapshots();

    // [Settings] comes from the package's first device. Base takes BaseNew (2019-06-20) because
    // IsNewSystem=1. FullFileName, Version and Date come from FName, Version2 and Date2. Each
    // device then adds a copy of its scan entry as "-scan", its inventory section, and Count
    // candidate blocks. An absent block becomes an empty section.
    EXPECT_EQ(Get("intel_gfx.7z.pre"),
              Crlf({"[Settings]", "Base=2019-06-20", "FileDescription=Intel graphics driver",
                    "FullFileName=5501_intel_gfx.7z", "Vendor=Intel", "Version=26.20.100.6911",
                    "Date=03-04-2019", "Generated=46000.5", "IsNewSystem=1", "",
                    // first device: its match record, its inventory section, its one candidate
                    "[PCI1-scan]", "DeviceName=Intel UHD Graphics 620", "FName=5501_intel_gfx.7z",
                    "PackageName=intel_gfx.7z", "Date2=03-04-2019", "Vendor=Intel", "Version2=26.20.100.6911",
                    "Description=Intel graphics driver", "DeviceIniSection=PCI1", "IsNewSystem=1",
                    "DriverID=42", "", "[PCI1]", "DeviceDescRaw=Intel(R) UHD Graphics 620",
                    "DriverVersion=25.20.100.6472", "Count=1", "Status=Success", "", "[PCI1-drv-0]",
                    "Winner=1", "HID=PCI\\VEN_8086&DEV_5917", "Link=5501_intel_gfx.7z", "",
                    // second device: two candidates announced, one present
                    "[PCI2-scan]", "DeviceName=Intel Display Audio", "FName=5501_intel_gfx.7z",
                    "PackageName=intel_gfx.7z", "Date2=03-04-2019", "Vendor=Intel", "Version2=26.20.100.6911",
                    "Description=Intel graphics driver", "DeviceIniSection=PCI2", "IsNewSystem=1",
                    "DriverID=42", "", "[PCI2]", "DeviceDescRaw=Intel(R) Display Audio", "Count=2", "",
                    "[PCI2-drv-0]", "Winner=1", "Link=5501_intel_gfx.7z", "", "[PCI2-drv-1]", ""}));

    // An old-system package takes the database date of "Base"; a device without candidates has no blocks.
    const std::string realtek = Get("realtek_audio.7z.pre");
    // rfind at position 0 is a prefix check: IsNewSystem=0 makes Base the scan's Base date.
    EXPECT_EQ(realtek.rfind(Crlf({"[Settings]", "Base=2019-05-01", "FileDescription=Realtek audio"}), 0), 0u)
        << realtek;
    // The HDA1 device block follows [Settings] directly, since it is the only device of this
    // package.
    EXPECT_NE(realtek.find("IsNewSystem=0\r\n\r\n[HDA1-scan]\r\n"), std::string::npos);
    // With Count=0 no candidate block is written at all.
    EXPECT_EQ(realtek.find("-drv-"), std::string::npos);

    // Status files: new ones "None", existing status kept, all present; others absent; the waiting
    // package untouched with its old snapshot.
    EXPECT_EQ(Status("realtek_audio.7z")->ReadString("Settings", "Status", ""), "None");
    // A status file created for a new package starts as "None" and present.
    EXPECT_EQ(Status("realtek_audio.7z")->ReadString("Settings", "Present", ""), "1");
    EXPECT_EQ(Status("intel_gfx.7z")->ReadString("Settings", "Status", ""), "Downloaded");
    EXPECT_EQ(Status("intel_gfx.7z")->ReadString("Settings", "Present", ""), "1");
    EXPECT_EQ(Status("gone_pkg.7z")->ReadString("Settings", "Status", ""), "Installed");
    EXPECT_EQ(Status("gone_pkg.7z")->ReadString("Settings", "Present", ""), "0");
    // The snapshot of a package whose status waits for a restart stays byte for byte as it was.
    EXPECT_EQ(Get("waiting_pkg.7z.pre"), Crlf({"[Settings]", "Base=2018-01-01"}));
    EXPECT_EQ(Status("waiting_pkg.7z")->ReadString("Settings", "Present", ""), "1");

    // Names that are not plain file names write and delete nothing anywhere.
    std::string victim;
    // The file reachable through "..\\victim" keeps its bytes, so no snapshot was written through
    // that name.
    ASSERT_TRUE(platform::ReadFileBytes(Folders().AppData + "victim.pre", victim));
    EXPECT_EQ(victim, "keep me");
    EXPECT_FALSE(platform::FileExists(Folders().AppData + "victim.status"));
    EXPECT_FALSE(platform::FileExists("C:\\evil.pre"));
    EXPECT_FALSE(platform::FileExists("C:\\evil.status"));
    EXPECT_FALSE(platform::DirectoryExists(work_ + "sub"));
    // The [Other] section names a package but is not expected to produce a snapshot, and entry [8]
    // has no DeviceIniSection.
    EXPECT_FALSE(platform::FileExists(work_ + "not_a_device.7z.pre"));
    EXPECT_FALSE(platform::FileExists(work_ + "nodevice.7z.pre"));
    // Exactly three snapshots exist, so none of the rejected names produced a file under another
    // spelling.
    std::vector<std::string> names;
    for (const auto& f : platform::FindFiles(work_ + "*.pre"))
        names.push_back(f.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"intel_gfx.7z.pre", "realtek_audio.7z.pre", "waiting_pkg.7z.pre"}));

    // StopCapture(false) hands back the lines logged since SetUp.
    auto lines = StopCapture(false);
    // Entries [5] to [7] fail the file-name check and [8] lacks a device section. HDA1 has no
    // candidates, and PCI2's second announced block is missing.
    for (const char* text : {"PackageName is not a file name", "PackageName or DeviceIndex empty",
                             "CreateInstallSnapshots: CandidateAmount empty for HDA1",
                             "CreateInstallSnapshots: Empty section: PCI2-drv-1"})
        EXPECT_TRUE(Logged(lines, text)) << text << "\n" << ::testing::PrintToString(lines);
    // Every DeviceIniSection named by a valid entry exists in the inventory, so this message must
    // not appear.
    EXPECT_FALSE(Logged(lines, "IniPlus Values empty"));
}

// Devices of two packages interleaved: each snapshot holds its own devices in scan order, exactly the
// bytes the file had when every device reloaded and rewrote it.
TEST_F(SnapshotsTest, InterleavedPackagesKeepScanOrderPerSnapshot) {
    std::vector<std::string> scan = {"[Settings]", "Base=B", "BaseNew=N", ""};
    std::vector<std::string> plus;
    // "A.7z" differs from "a.7z" only in case, and device 3 is expected in the a.7z snapshot, so
    // packages are grouped without regard to case.
    const char* packages[] = {"a.7z", "b.7z", "A.7z", "b.7z", "a.7z"};
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i + 1), dev = "DEV" + n;
        scan.insert(scan.end(),
                    {"[" + n + "]", std::string("PackageName=") + packages[i], "Description=d" + n,
                     "DeviceIniSection=" + dev, "IsNewSystem=" + std::string(i % 2 ? "0" : "1"), ""});
        plus.insert(plus.end(), {"[" + dev + "]", "Count=1", "", "[" + dev + "-drv-0]", "Link=" + n, ""});
    }
    Put("Scan.ini", scan);
    Put("DevicesPlus.ini", plus);

    install::CreateInstallSnapshots();

    // Builds the expected block of one device: its scan entry copied as "-scan", its inventory
    // section and its single candidate.
    auto device = [](int i, const std::string& pkg, bool isNew) {
        const std::string n = std::to_string(i), dev = "DEV" + n;
        return std::vector<std::string>{"[" + dev + "-scan]",
                                        "PackageName=" + pkg,
                                        "Description=d" + n,
                                        "DeviceIniSection=" + dev,
                                        std::string("IsNewSystem=") + (isNew ? "1" : "0"),
                                        "",
                                        "[" + dev + "]",
                                        "Count=1",
                                        "",
                                        "[" + dev + "-drv-0]",
                                        "Link=" + n,
                                        ""};
    };
    // FullFileName, Vendor, Version and Date stay empty because this scan has none of the keys
    // they are copied from.
    auto snapshot = [&](const std::string& base, const std::string& description, bool isNew,
                        std::vector<std::vector<std::string>> devices) {
        std::vector<std::string> lines = {"[Settings]",
                                          "Base=" + base,
                                          "FileDescription=" + description,
                                          "FullFileName=",
                                          "Vendor=",
                                          "Version=",
                                          "Date=",
                                          "Generated=46000.5",
                                          std::string("IsNewSystem=") + (isNew ? "1" : "0"),
                                          ""};
        for (const auto& d : devices)
            lines.insert(lines.end(), d.begin(), d.end());
        return Crlf(lines);
    };
    // The snapshot takes the spelling and description of the first device, d1. Device 3 keeps
    // "A.7z" inside its own scan copy.
    EXPECT_EQ(Get("a.7z.pre"),
              snapshot("N", "d1", true,
                       {device(1, "a.7z", true), device(3, "A.7z", true), device(5, "a.7z", true)}));
    EXPECT_EQ(Get("b.7z.pre"),
              snapshot("B", "d2", false, {device(2, "b.7z", false), device(4, "b.7z", false)}));
    EXPECT_EQ(Status("a.7z")->ReadString("Settings", "Present", ""), "1");
    EXPECT_EQ(Status("b.7z")->ReadString("Settings", "Status", ""), "None");
}

// Without a readable scan result nothing is written, but every package is marked absent.
TEST_F(SnapshotsTest, UnreadableScanResultOnlyMarksPackagesAbsent) {
    // This scan result is expected to fail to open, as the logged "TryOpenIniFile failed" shows.
    ASSERT_TRUE(platform::WriteFileBytes(work_ + "Scan.ini", "[1]\r\nPackageName=bad\xff\xfe.7z\r\n"));
    Put("DevicesPlus.ini", kDevicesPlusIni);
    Put("intel_gfx.7z.status", {"[Settings]", "Status=New", "Present=1"});

    install::CreateInstallSnapshots();

    // Even with no scan, an existing status file is marked not present.
    EXPECT_EQ(Status("intel_gfx.7z")->ReadString("Settings", "Present", ""), "0");
    EXPECT_TRUE(platform::FindFiles(work_ + "*.pre").empty());
    EXPECT_TRUE(Logged(StopCapture(false), "TryOpenIniFile failed"));
}

// Reserved device names are rejected in any case and with any extension, including "aux " before
// the dot. Names that only begin like one, such as com10 or console, pass.
TEST(PackageNames, PlainFileNamesOnly) {
    for (const char* ok : {"intel_gfx.7z", "a b.zip", "x", "n.a.m.e"})
        EXPECT_TRUE(install::IsPlainFileName(ok)) << ok;
    for (const char* ok : {"console.7z", "com10.7z", "nullsoft.zip", "lpt.7z"})
        EXPECT_TRUE(install::IsPlainFileName(ok)) << ok;
    // The rejected names cover separators, drive prefixes, "." and "..", wildcards, control
    // characters, and trailing dots or spaces. A leading space is rejected as well.
    for (const char* bad :
         {"",       ".",          "..",      "..\\x", "a/b",     "a\\b",      "C:x",   "x..",
          "a*b",    "a?b",        "a|b",     "a\tb",  "x.7z.",   "x.7z ",     " x.7z", "CON",
          "con.7z", "NUL.status", "Com1.7z", "lpt9",  "aux .7z", "CONOUT$.7z"})
        EXPECT_FALSE(install::IsPlainFileName(bad)) << bad;
    // The length limit is 250 characters: 250 passes and 251 fails.
    EXPECT_TRUE(install::IsPlainFileName(std::string(250, 'a')));
    EXPECT_FALSE(install::IsPlainFileName(std::string(251, 'a')));
    // The leading "5501_" is dropped here, and a name without such a prefix comes back unchanged.
    EXPECT_EQ(install::PackageBaseName("5501_intel_gfx.7z"), "intel_gfx.7z");
    EXPECT_EQ(install::PackageBaseName("plain.7z"), "plain.7z");
}

} // namespace
