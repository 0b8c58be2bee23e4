// The scan result model over ".pre"/".status" fixtures laid out as the install snapshots write them.

#include "install/CoreInstallHelper.h"
#include "scan/CoreDriverList.h"

#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Devices.h"
#include "platform/Files.h"
#include "platform/sim/DeviceTree.h"
#include "tests/devices/DevicesFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using matching::TDeviceStatus;
using matching::TDriverListType;
using matching::TDriverPackageEntry;
using matching::TDriversList;
using matching::TExtraParams;

// 40 hexadecimal digits, distinct per n.
std::string Hash(int n) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%040X", n);
    return buf;
}

std::string PackageFile(int n) {
    return Hash(n) + ".7z";
}

struct FixtureDevice {
    std::string name{};
    std::string classRaw = "Net";
    bool connected = true;
    bool pending = false;
    bool newSystem = false;
    std::string installer = "setup.exe";
    std::string fname{};   // empty: the package's file name
    std::string enumKey{}; // empty: a made-up one
    std::string deviceId{};
    std::string group{};
    std::string serverDescription{}; // DeviceDescription of the winning candidate
};

struct FixturePackage {
    std::string fname{};
    std::string status = "New"; // empty: no Status key
    bool present = true;
    bool checkAfterRestart = false;
    bool writeStatus = true;
    bool downloaded = false; // the package file is in the download folder
    double generated = -1;   // -1: now
    std::string vendor = "Kestrel Ltd.";
    std::string description{};
    std::vector<FixtureDevice> devices{};
};

class DriverListTest : public devtest::DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        work_ = Folders().Work;
        ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
        StartCapture();
    }
    void TearDown() override { StopCapture(true); }

    // Writes <base>.pre and <base>.status in the work folder; returns the base name.
    std::string Write(const FixturePackage& p) {
        const std::string base = install::PackageBaseName(p.fname);
        base::IniFile pre(work_ + base + ".pre");
        pre.WriteString("Settings", "Base", "2019-06-01");
        pre.WriteString("Settings", "FileDescription", p.description);
        pre.WriteString("Settings", "FullFileName", p.fname);
        pre.WriteString("Settings", "Vendor", p.vendor);
        pre.WriteString("Settings", "Version", "3.1.0.7");
        pre.WriteString("Settings", "Date", "05-17-2021");
        pre.WriteFloat("Settings", "Generated", p.generated < 0 ? platform::Now() : p.generated);
        pre.WriteBool("Settings", "IsNewSystem", true);
        for (const FixtureDevice& d : p.devices) {
            const std::string s = std::to_string(nextSection_++);
            const platform::sim::DeviceClassInfo* cls = platform::sim::FindDeviceClass(d.classRaw);
            const std::string guid = cls ? cls->guid : "";
            const std::string classDesc = cls ? cls->description : d.classRaw;
            const std::string fname = d.fname.empty() ? p.fname : d.fname;
            const std::string enumKey = d.enumKey.empty() ? "PCI\\VEN_8086&DEV_" + s + "\\0" : d.enumKey;
            const std::string scan = s + "-scan";
            pre.WriteString(scan, "DeviceName", d.name);
            pre.WriteString(scan, "FName", fname);
            pre.WriteString(scan, "PackageName", install::PackageBaseName(fname));
            pre.WriteString(scan, "AltFName", fname);
            pre.WriteString(scan, "Date1", "01-02-2018");
            pre.WriteString(scan, "Date2", "05-17-2021");
            pre.WriteString(scan, "Vendor", p.vendor);
            pre.WriteString(scan, "Version1", "1.0.0.1");
            pre.WriteString(scan, "Version2", "3.1.0.7");
            pre.WriteString(scan, "Installer", d.installer);
            pre.WriteString(scan, "Description", p.description);
            pre.WriteString(scan, "Class", classDesc);
            pre.WriteString(scan, "ClassName", d.classRaw);
            pre.WriteString(scan, "ClassGUID", guid);
            pre.WriteBool(scan, "IsConnected", d.connected);
            pre.WriteBool(scan, "IsFailed", false);
            pre.WriteString(scan, "Md5Hash", Hash(99));
            pre.WriteString(scan, "DeviceIniSection", s);
            pre.WriteString(scan, "EnumKey", enumKey);
            pre.WriteBool(scan, "IsPending", d.pending);
            pre.WriteBool(scan, "IsSystemDriver", false);
            pre.WriteBool(scan, "IsNewSystem", d.newSystem);
            pre.WriteString(scan, "DeviceID",
                            d.deviceId.empty() ? "0" + Hash(1000 + nextSection_) : d.deviceId);
            pre.WriteInteger(scan, "Size", 5000000000LL);
            pre.WriteInteger(scan, "DriverID", 4711);
            if (!d.group.empty())
                pre.WriteString(scan, "Group", d.group);
            pre.WriteBool(s, "IsConnected", d.connected);
            pre.WriteBool(s, "IsFailed", false);
            pre.WriteString(s, "DeviceDescRaw", d.name);
            pre.WriteString(s, "ClassName", d.classRaw);
            pre.WriteString(s, "EnumKey", enumKey);
            pre.WriteInteger(s, "Count", 1);
            pre.WriteString(s, "Winner", "0");
            pre.WriteString(s + "-drv-0", "DeviceDescription", d.serverDescription);
        }
        EXPECT_TRUE(TryUpdateIniFile(pre));
        if (p.writeStatus) {
            base::IniFile status(work_ + base + ".status");
            if (!p.status.empty())
                status.WriteString("Settings", "Status", p.status);
            status.WriteBool("Settings", "Present", p.present);
            status.WriteInteger("Settings", "Downloaded", 44000);
            status.WriteBool("Settings", "CheckAfterRestart", p.checkAfterRestart);
            EXPECT_TRUE(TryUpdateIniFile(status));
        }
        if (p.downloaded) {
            EXPECT_TRUE(platform::WriteFileBytes(Folders().Download + base, "7z package bytes"));
        }
        return base;
    }

    TDriversList Load(TDriverListType type) {
        TDriversList list;
        list.ScanPreFiles(work_, type);
        return list;
    }

    static std::vector<std::string> Captions(const TDriversList& list) {
        std::vector<std::string> out;
        for (const auto& p : list)
            out.push_back(p->Caption());
        return out;
    }

    // True when one captured line holds every part.
    static bool Logged(std::initializer_list<std::string_view> parts) {
        for (const std::string& line : StopCapture(false)) {
            bool all = true;
            for (std::string_view part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }

    std::string work_;
    int nextSection_ = 1;
};

// ---- Reading the snapshot files ----

TEST_F(DriverListTest, PreFileWithoutStatusFileIsNotListed) {
    Write({.fname = PackageFile(1), .devices = {{.name = "Kestrel Gigabit Ethernet"}}});
    const std::string orphan = Write(
        {.fname = PackageFile(2), .writeStatus = false, .devices = {{.name = "Kestrel Wireless Adapter"}}});
    TDriversList list = Load(TDriverListType::ltResult);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list[0].PackageName(), PackageFile(1));
    EXPECT_TRUE(Logged({"TDriversList.ScanPreFiles", "Status file not found", orphan}));
}

TEST_F(DriverListTest, DevicesOfOnePackageFormOneEntryWithACommonWordsCaption) {
    Write({.fname = PackageFile(1),
           .devices = {{.name = "Kestrel Gigabit Ethernet Controller", .group = "Network"},
                       {.name = "Kestrel Wireless Ethernet Controller", .group = "network"},
                       // Another file name of the same package (same text after "_").
                       {.name = "Kestrel Gigabit Ethernet Adapter",
                        .fname = "old_" + PackageFile(1),
                        .group = "LAN"}}});
    TDriversList list = Load(TDriverListType::ltResult);
    ASSERT_EQ(list.Count(), 1u);
    const TDriverPackageEntry& p = list[0];
    ASSERT_EQ(p.DeviceList().size(), 3u);
    EXPECT_EQ(p.Caption(), "Kestrel - Gigabit Ethernet Controller");
    EXPECT_EQ(p.Vendor(), "Kestrel");
    EXPECT_EQ(p.Group(), "Network, LAN");
    EXPECT_EQ(p.PackageHash(), PackageFile(1));
    EXPECT_EQ(p.VersionNew(), "3.1.0.7");
    EXPECT_EQ(p.DateNew(), DeviceDateToDisplay("05-17-2021"));
    EXPECT_NE(p.DateNew(), "05-17-2021");
    EXPECT_EQ(p.ServerSize(), 5000000000LL);
    EXPECT_EQ(p.DriverID(), 4711);
    EXPECT_TRUE(p.IsActualData());
    for (const auto& d : p.DeviceList()) {
        EXPECT_EQ(d->Package(), &p);
        EXPECT_EQ(d->VersionPrev(), "1.0.0.1");
        EXPECT_EQ(d->DevClass(), "Network adapters");
        EXPECT_EQ(d->IniPath(), work_ + PackageFile(1) + ".pre");
    }
    EXPECT_EQ(p.DeviceList()[2]->IniSection(), "3");
    EXPECT_THAT(p.DeviceNameList(), ::testing::ElementsAre("Kestrel Gigabit Ethernet Controller",
                                                           "Kestrel Wireless Ethernet Controller",
                                                           "Kestrel Gigabit Ethernet Adapter"));
}

TEST_F(DriverListTest, StatusFileGivesThePackageState) {
    struct Case {
        std::string status;
        bool checkAfterRestart;
        bool pendingEntry;
        TDeviceStatus expected;
    };
    const std::vector<Case> cases = {
        {"Installed", true, false, TDeviceStatus::dsInstalled},
        {"Pending", false, false, TDeviceStatus::dsPending},
        {"Downloaded", false, false, TDeviceStatus::dsDownloaded},
        {"Downloaded", true, false, TDeviceStatus::dsCheckAfterRestart},
        {"None", false, false, TDeviceStatus::dsNew},
        {"None", false, true, TDeviceStatus::dsPending},
        {"Downloaded", false, true, TDeviceStatus::dsDownloaded},
        {"", true, false, TDeviceStatus::dsNew}, // no status: the restart flag is not looked at
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i)
        names.push_back(
            Write({.fname = PackageFile(int(i) + 1),
                   .status = cases[i].status,
                   .checkAfterRestart = cases[i].checkAfterRestart,
                   .downloaded = true,
                   .devices = {{.name = "Device " + std::to_string(i), .pending = cases[i].pendingEntry}}}));
    TDriversList list = Load(TDriverListType::ltDownload);
    ASSERT_EQ(list.Count(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const TDriverPackageEntry* p = list.FindByHash(names[i]);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->DeviceStatus(), cases[i].expected) << "case " << i;
        EXPECT_EQ(p->Downloaded(), 44000);
    }
    EXPECT_TRUE(Logged({"TDriversList.Scan", "Status file not found", names.back() + ".status"}));
}

TEST_F(DriverListTest, ViewsTakeWhatTheyShow) {
    const std::string fresh =
        Write({.fname = PackageFile(1),
               .downloaded = true,
               .devices = {{.name = "Kestrel Ethernet"}, {.name = "Kestrel Ethernet 2", .pending = true}}});
    const std::string installed = Write({.fname = PackageFile(2),
                                         .status = "Installed",
                                         .downloaded = true,
                                         .devices = {{.name = "Installed"}}});
    const std::string pending = Write(
        {.fname = PackageFile(3), .status = "Pending", .downloaded = true, .devices = {{.name = "Pending"}}});
    const std::string restart = Write({.fname = PackageFile(4),
                                       .status = "Downloaded",
                                       .checkAfterRestart = true,
                                       .downloaded = true,
                                       .devices = {{.name = "Restart"}}});
    const std::string gone =
        Write({.fname = PackageFile(5), .present = false, .downloaded = true, .devices = {{.name = "Gone"}}});
    const std::string notDownloaded =
        Write({.fname = PackageFile(6), .status = "Installed", .devices = {{.name = "Not downloaded"}}});

    TDriversList result = Load(TDriverListType::ltResult);
    ASSERT_EQ(result.Count(), 1u);
    EXPECT_EQ(result[0].PackageHash(), fresh);
    EXPECT_EQ(result[0].DeviceList().size(), 1u) << "a pending entry is left out of the result";

    for (TDriverListType type : {TDriverListType::ltHistory, TDriverListType::ltDownload}) {
        TDriversList list = Load(type);
        EXPECT_EQ(list.Count(), 5u);
        for (const std::string& name : {fresh, installed, pending, restart, gone})
            EXPECT_NE(list.FindByHash(name), nullptr) << name;
        EXPECT_EQ(list.FindByHash(notDownloaded), nullptr) << "needs the package file";
        EXPECT_EQ(list.FindByHash(fresh)->DeviceList().size(), 2u);
        EXPECT_TRUE(list.FindByHash(pending)->IsPending());
    }
}

TEST_F(DriverListTest, InstallerDecidesWhetherThePackageIsAnInfInstaller) {
    struct Case {
        bool newSystem;
        std::string installer;
        bool inf;
        std::string stat;
        const char* log; // expected complaint, or null
    };
    const std::vector<Case> cases = {
        {true, "setup.exe", true, "new", nullptr},
        {false, "Driver.INF", true, "inf", nullptr},
        {false, "setup.exe", false, "exe", nullptr},
        {false, "package.MSI", false, "exe", nullptr},
        {false, "setup.bat", false, "exe", "Wrong installer 2 for "},
        // An empty installer falls back to the package name, here "<hash>.7z".
        {false, "", false, "exe", "Wrong installer 1 for "},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i)
        names.push_back(Write({.fname = PackageFile(int(i) + 1),
                               .devices = {{.name = "Device",
                                            .classRaw = "Media",
                                            .newSystem = cases[i].newSystem,
                                            .installer = cases[i].installer}}}));
    TDriversList list = Load(TDriverListType::ltResult);
    ASSERT_EQ(list.Count(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const TDriverPackageEntry* p = list.FindByHash(names[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->IsInfInstaller(), cases[i].inf) << i;
        EXPECT_EQ(p->StatCaption(), cases[i].stat) << i;
        if (cases[i].log) {
            const std::string section = p->DeviceList()[0]->IniSection() + "-scan";
            EXPECT_TRUE(Logged({"TDriversList.Scan", std::string(cases[i].log) + section}))
                << ::testing::PrintToString(StopCapture(false));
        }
    }
    EXPECT_FALSE(Logged({"Wrong installer", "setup.exe"}));
}

TEST_F(DriverListTest, DataIsActualWhenWrittenInThisSession) {
    const std::string now = Write({.fname = PackageFile(1), .devices = {{.name = "A"}}});
    const std::string never = Write({.fname = PackageFile(2), .generated = 0, .devices = {{.name = "B"}}});
    const std::string old =
        Write({.fname = PackageFile(3), .generated = GetBootTime() - 3, .devices = {{.name = "C"}}});
    TDriversList list = Load(TDriverListType::ltResult);
    EXPECT_TRUE(list.FindByHash(now)->IsActualData());
    EXPECT_FALSE(list.FindByHash(never)->IsActualData());
    EXPECT_FALSE(list.FindByHash(old)->IsActualData());
}

TEST_F(DriverListTest, UnreadableSnapshotIsSkipped) {
    platform::ScopedFakeClock clock; // the opener's retry pauses
    Write({.fname = PackageFile(1), .devices = {{.name = "Kestrel Ethernet"}}});
    const std::string bad = Write({.fname = PackageFile(2), .devices = {{.name = "Broken"}}});
    ASSERT_TRUE(platform::WriteFileBytes(work_ + bad + ".pre", "[Settings]\r\nVendor=\x80\x81 bytes\r\n"));
    TDriversList list = Load(TDriverListType::ltResult);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list[0].PackageHash(), PackageFile(1));
    EXPECT_TRUE(Logged({"TDriversList.Scan", "TryOpenIniFile failed", bad + ".pre"}));
}

// ---- Derived properties ----

// A package built the way the reader builds it: one device per class name.
std::unique_ptr<TDriverPackageEntry> MakePackage(const std::vector<std::string>& classes,
                                                 TDeviceStatus status = TDeviceStatus::dsNew,
                                                 bool present = true, bool connected = true) {
    TExtraParams params;
    params.DeviceStatus = status;
    params.Present = present;
    params.IsConnected = connected;
    auto p = std::make_unique<TDriverPackageEntry>(PackageFile(7), "Group", "05-17-2021", "Kestrel", "2.0",
                                                   "", Hash(7), params);
    int n = 0;
    for (const std::string& cls : classes) {
        params.ClassRaw = cls;
        const platform::sim::DeviceClassInfo* info = platform::sim::FindDeviceClass(cls);
        p->AddDevice("Device " + std::to_string(++n), "Group", "01-02-2018", "1.0", cls,
                     info ? info->guid : "{00000000-0000-0000-0000-000000000001}", params);
    }
    return p;
}

TEST_F(DriverListTest, TypicalDeviceIconAndSortPriority) {
    using S = TDeviceStatus;
    struct Case {
        std::vector<std::string> classes;
        S status;
        bool present, connected;
        int typicalIndex; // -1: none
        int priority;
    };
    const std::vector<Case> cases = {
        // Two devices: the threshold is 0, so the first class met wins.
        {{"Net", "Display"}, S::dsNew, true, true, 0, 5},
        {{"Display", "Net"}, S::dsNew, true, true, 0, 2},
        // Three classes of three devices: threshold 2, nobody reaches it.
        {{"Net", "Display", "Media"}, S::dsNew, true, true, -1, 49},
        {{"Net", "Display", "Media"}, S::dsInstalled, true, true, -1, 349},
        {{"Display", "Display", "Display"}, S::dsNew, true, true, 0, 2},
        {{"Net", "Net", "Display"}, S::dsNew, true, true, -1, 49},
        {{"System"}, S::dsNew, true, true, 0, 49},
        {{"HIDClass"}, S::dsNew, true, true, 0, 13},
        {{"USB"}, S::dsNew, true, true, 0, 13},
        {{"AudioEndpoint"}, S::dsNew, true, true, 0, 10},
        // Status additions.
        {{"Net"}, S::dsNew, false, false, 0, 5 + 50 + 4000},
        {{"Net"}, S::dsDownloaded, true, false, 0, 55},
        {{"Net"}, S::dsPending, true, false, 0, 405},
        {{"Net"}, S::dsInstalled, false, true, 0, 2305},
        {{"Net"}, S::dsCheckAfterRestart, true, true, 0, 205},
        {{"Net"}, S::dsMissing, true, false, 0, 5},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto p = MakePackage(c.classes, c.status, c.present, c.connected);
        EXPECT_EQ(p->SortPriority(), c.priority) << "case " << i;
        if (c.typicalIndex < 0) {
            EXPECT_EQ(p->TipicalDevice(), nullptr) << "case " << i;
            EXPECT_EQ(p->Icon(), -1) << "case " << i;
        } else {
            ASSERT_EQ(p->TipicalDevice(), p->DeviceList()[c.typicalIndex].get()) << "case " << i;
            const auto* info = platform::sim::FindDeviceClass(c.classes[c.typicalIndex]);
            EXPECT_EQ(p->Icon(), info->imageIndex) << "case " << i;
        }
    }
}

TEST_F(DriverListTest, UnknownClassGuidGetsTheUnknownClassImage) {
    auto p = MakePackage({"NoSuchClass"});
    EXPECT_EQ(p->DeviceList()[0]->Icon(), platform::sim::FindDeviceClass("Unknown")->imageIndex);
    EXPECT_EQ(p->SortPriority(), 49);
}

TEST_F(DriverListTest, StatCaptionKinds) {
    struct Dev {
        bool newSystem;
        char scheme; // first character of the device key
        std::string classRaw;
    };
    struct Case {
        std::vector<Dev> devices;
        bool inf;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{false, '0', "Media"}}, true, "inf"},
        {{{false, '0', "Media"}}, false, "exe"},
        {{{true, '0', "Media"}}, false, "new"},
        {{{true, '1', "Media"}}, false, "newold"},
        {{{true, '1', "Media"}, {true, '1', "Media"}}, false, "newold"},
        {{{true, '0', "Media"}, {true, '1', "Media"}}, false, "mix"},
        {{{false, '1', "Media"}, {true, '0', "Media"}}, false, "mix"},
        {{{true, '0', "Net"}}, false, "new-net"},
        {{{false, '0', "Media"}, {false, '0', "Net"}}, true, "inf-net"},
        {{{true, '1', "net"}}, false, "newold"}, // only the exact class name counts
        {{}, false, "exe"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TExtraParams params;
        params.IsInfInstaller = cases[i].inf;
        TDriverPackageEntry p(PackageFile(1), "", "Unknown", "Kestrel", "1", "", "", params);
        for (const Dev& d : cases[i].devices) {
            params.IsNewSystem = d.newSystem;
            params.DeviceID = std::string(1, d.scheme) + Hash(3);
            params.ClassRaw = d.classRaw;
            p.AddDevice("Device", "", "Unknown", "", d.classRaw, "", params);
        }
        EXPECT_EQ(p.StatCaption(), cases[i].expected) << "case " << i;
    }
}

TEST_F(DriverListTest, CaptionSources) {
    TExtraParams params;
    // One device: that device's cleaned name.
    TDriverPackageEntry one(PackageFile(1), "Audio", "Unknown", "Kestrel Ltd.", "1", "Ignored Description",
                            "", params);
    one.AddDevice("Kestrel(R) High Definition Audio", "", "Unknown", "", "", "", params);
    EXPECT_EQ(one.Caption(), "Kestrel - High Definition Audio");
    EXPECT_EQ(one.DateNew(), "Unknown");

    // A description Windows left as a resource reference shows only its text.
    TDriverPackageEntry indirect(PackageFile(4), "Display", "Unknown", "Intel", "1", "", "", params);
    indirect.AddDevice("@oem12.inf,%iTGLGT2%;Intel(R) Iris(R) Xe Graphics", "", "Unknown", "", "", "",
                       params);
    EXPECT_EQ(indirect.Caption(), "Intel - Iris Xe Graphics");
    EXPECT_EQ(indirect.DeviceList().front()->Name(), "Intel(R) Iris(R) Xe Graphics");

    // Several devices with a package description: the description.
    TDriverPackageEntry described(PackageFile(2), "Audio", "garbage", "Kestrel", "1", "Kestrel Audio Suite",
                                  "", params);
    described.AddDevice("Speaker", "", "", "", "", "", params);
    described.AddDevice("Microphone", "", "", "", "", "", params);
    EXPECT_EQ(described.Caption(), "Kestrel - Audio Suite");
    EXPECT_EQ(described.DateNew(), "garbage");

    // No device names: the server's device description stands in; with neither, the groups.
    TDriverPackageEntry grouped(PackageFile(3), "Audio", "Unknown", "Kestrel", "1", "", "", params);
    grouped.AddGroup("AUDIO");
    grouped.AddGroup("Sound");
    grouped.AddDevice("", "", "", "", "", "", params);
    EXPECT_TRUE(grouped.DeviceNameList().empty());
    EXPECT_EQ(grouped.Caption(), "Kestrel - Audio, Sound");
    params.DeviceDescription = "Kestrel Sound Blaster";
    grouped.AddDevice("", "", "", "", "", "", params);
    EXPECT_EQ(grouped.Caption(), "Kestrel - Sound Blaster") << "AddDevice drops the cached caption";
}

TEST(CommonWordsCaption, Table) {
    struct Case {
        std::vector<std::string> names;
        std::string vendor;
        std::string expected;
    };
    const std::string longName(60, 'x');
    const std::vector<Case> cases = {
        {{"Kestrel Gigabit Ethernet Controller", "Kestrel Wireless Ethernet Controller",
          "Kestrel Gigabit Ethernet Adapter"},
         "Kestrel",
         "Gigabit Ethernet Controller"},
        // A new word goes before the first word seen at a later position.
        {{"Network Controller X1", "PCIe Network Controller", "PCIe Network Controller"},
         "",
         "Network PCIe Controller"},
        // "-", words starting with "driver"/"contolador" and the vendor are no words; trademarks and brackets
        // go.
        {{"Kestrel USB - Driver Hub (TM)", "kestrel(R) USB Hub Drivers", "Contolador USB (Hub)"},
         "Kestrel",
         "USB Hub"},
        // Four names: the threshold is half of them.
        {{"Alpha Beta", "Alpha Beta", "Gamma Delta", "Gamma Epsilon"}, "", "Alpha Gamma Beta"},
        // Too few shared words: the cleaned names.
        {{"Kestrel Alpha", " Kestrel Beta ", "", "  "}, "Kestrel", "Alpha, Beta"},
        {{"USB", "USB"}, "", "USB, USB"},
        // The last name with blanks sets how many words must be shared (a third of its words).
        {{"Alpha Beta Gamma", "Alpha Beta One Two Three Four Five Six Seven Eight Nine Ten"},
         "",
         "Alpha Beta Gamma, Alpha Beta One Two Three Four Five Six Seven Eight Nine Ten"},
        {{"Alpha Beta One Two Three Four Five Six Seven Eight Nine Ten", "Alpha Beta Gamma"},
         "",
         "Alpha Beta"},
        {{longName, longName}, "", longName + ", " + std::string(35, 'x') + "..."},
        {{}, "Kestrel", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(matching::CommonWordsCaption(cases[i].names, cases[i].vendor), cases[i].expected)
            << "case " << i;
}

TEST(PackageBaseName, TextAfterTheFirstUnderscore) {
    EXPECT_EQ(install::PackageBaseName("ABC.7z"), "ABC.7z");
    EXPECT_EQ(install::PackageBaseName("x_ABC_1.7z"), "ABC_1.7z");
    EXPECT_EQ(install::PackageBaseName("x_"), "");
    EXPECT_EQ(install::PackageBaseName("_" + std::string(300, 'a')), std::string(250, 'a'));
    std::string umlauts;
    for (int i = 0; i < 260; ++i)
        umlauts += "\xC3\xA4";
    EXPECT_EQ(install::PackageBaseName("p_" + umlauts), umlauts.substr(0, 500))
        << "250 characters, not bytes";
}

TEST_F(DriverListTest, FileSizeFollowsTheDownload) {
    auto p = MakePackage({"Net"});
    const std::string path = Folders().Download + p->PackageHash();
    EXPECT_EQ(p->FileSize(), 1);
    EXPECT_EQ(p->FileSize(), 1);
    ASSERT_TRUE(platform::WriteFileBytes(path, std::string(1234, 'z')));
    EXPECT_EQ(p->FileSize(), 1234) << "a missing file is not remembered";
    ASSERT_TRUE(platform::WriteFileBytes(path, std::string(99, 'z')));
    EXPECT_EQ(p->FileSize(), 1234) << "a present file's size is kept";
}

// ---- The process-wide lists and their order ----

TEST_F(DriverListTest, ProcessListsAreSortedAndReloadedOnRequest) {
    const std::string video = Write({.fname = PackageFile(1),
                                     .downloaded = true,
                                     .devices = {{.name = "Kestrel Graphics", .classRaw = "Display"}}});
    const std::string net =
        Write({.fname = PackageFile(2), .downloaded = true, .devices = {{.name = "Kestrel LAN"}}});
    const std::string offline = Write({.fname = PackageFile(3),
                                       .downloaded = true,
                                       .devices = {{.name = "Kestrel WLAN", .connected = false}}});
    const std::string installed = Write({.fname = PackageFile(4),
                                         .status = "Installed",
                                         .downloaded = true,
                                         .devices = {{.name = "Kestrel Audio", .classRaw = "Media"}}});
    const std::string gone = Write({.fname = PackageFile(5),
                                    .present = false,
                                    .downloaded = true,
                                    .devices = {{.name = "Kestrel Mouse", .classRaw = "Mouse"}}});

    TDriversList& result = matching::GetDriverResultList(true, work_);
    std::vector<std::string> order;
    for (const auto& p : result)
        order.push_back(p->PackageHash());
    EXPECT_EQ(order, (std::vector<std::string>{offline, net, video})); // 55, 5, 2

    TDriversList& history = matching::GetDriverHistoryList(true, work_);
    order.clear();
    for (const auto& p : history)
        order.push_back(p->PackageHash());
    EXPECT_EQ(order, (std::vector<std::string>{gone, installed, offline, net, video})); // 4006, 308, ...

    // Without rescan the list stays as it was; with rescan it is read again.
    const std::string later =
        Write({.fname = PackageFile(6), .devices = {{.name = "Kestrel Printer", .classRaw = "Printer"}}});
    EXPECT_EQ(&matching::GetDriverResultList(false, work_), &result);
    EXPECT_EQ(result.Count(), 3u);
    EXPECT_EQ(matching::GetDriverResultList(true, work_).Count(), 4u);
    EXPECT_EQ(result[2].PackageHash(), later) << "a printer (3) sorts between the network (5) and video (2)";

    EXPECT_FALSE(Logged({"Empty IniPath"}));
    matching::GetDriverHistoryList(false, "");
    EXPECT_TRUE(Logged({"GetDriverHistoryList", "Empty IniPath"}));
}

// ---- Live device state ----

class DriverListDeviceTest : public DriverListTest {
protected:
    static constexpr const char* kLan = "PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_00\\3&11583659&0&FE";
    static constexpr const char* kWlan = "PCI\\VEN_8086&DEV_24FD&SUBSYS_00108086&REV_78\\4&2C6D51B5&0&00E4";
    static constexpr const char* kCard = "PCI\\VEN_10EC&DEV_5227&SUBSYS_00001028&REV_01\\4&1A2B3C4D&0&00E1";

    void SetUp() override {
        DriverListTest::SetUp();
        Add({devtest::Device(kLan, devtest::kNetClass, "Kestrel LAN", {"PCI\\VEN_8086&DEV_15B8"}),
             devtest::Device(kWlan, devtest::kNetClass, "Kestrel WLAN", {"PCI\\VEN_8086&DEV_24FD"}),
             devtest::Device(kCard, devtest::kNetClass, "Kestrel Card", {"PCI\\VEN_10EC&DEV_5227"})});
    }

    std::unique_ptr<base::IniFile> Pre(const std::string& name) {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, work_ + name + ".pre", base::TextEncoding::Utf8));
        return ini;
    }
};

TEST_F(DriverListDeviceTest, UpdateStatusFollowsDevicesThatChanged) {
    const std::string two = Write(
        {.fname = PackageFile(1),
         .devices = {{.name = "Kestrel LAN", .enumKey = kLan}, {.name = "Kestrel WLAN", .enumKey = kWlan}}});
    const std::string one =
        Write({.fname = PackageFile(2), .devices = {{.name = "Kestrel Card", .enumKey = kCard}}});
    TDriversList list = Load(TDriverListType::ltResult);
    TDriverPackageEntry& pair = *list.FindByHash(two);
    TDriverPackageEntry& single = *list.FindByHash(one);
    ASSERT_TRUE(pair.IsConnected());
    ASSERT_TRUE(single.IsConnected());

    platform::sim::DeviceChange unplug;
    unplug.present = false;
    ASSERT_EQ(platform::sim::ChangeDevice(kLan, unplug), platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::sim::ChangeDevice(kCard, unplug), platform::ERROR_SUCCESS);
    platform::sim::DeviceChange broken;
    broken.problem = platform::CM_PROB_FAILED_INSTALL;
    ASSERT_EQ(platform::sim::ChangeDevice(kWlan, broken), platform::ERROR_SUCCESS);

    pair.UpdateStatus();
    single.UpdateStatus();

    const auto& lan = *pair.DeviceList()[0];
    const auto& wlan = *pair.DeviceList()[1];
    EXPECT_FALSE(lan.IsConnected());
    EXPECT_FALSE(lan.IsFailed());
    EXPECT_TRUE(wlan.IsConnected());
    EXPECT_TRUE(wlan.IsFailed());
    EXPECT_TRUE(pair.IsConnected());
    EXPECT_FALSE(single.IsConnected()) << "recomputed after a connection changed";

    auto pre = Pre(two);
    for (const std::string& section : {lan.IniSection(), lan.IniSection() + "-scan"}) {
        EXPECT_FALSE(pre->ReadBool(section, "IsConnected", true)) << section;
        EXPECT_FALSE(pre->ReadBool(section, "IsFailed", true)) << section;
    }
    for (const std::string& section : {wlan.IniSection(), wlan.IniSection() + "-scan"}) {
        EXPECT_TRUE(pre->ReadBool(section, "IsConnected", false)) << section;
        EXPECT_TRUE(pre->ReadBool(section, "IsFailed", false)) << section;
    }
    EXPECT_FALSE(Pre(one)->ReadBool(single.DeviceList()[0]->IniSection() + "-scan", "IsConnected", true));

    // A fresh read of the files sees the new state.
    TDriversList again = Load(TDriverListType::ltResult);
    EXPECT_FALSE(again.FindByHash(one)->IsConnected());
    EXPECT_TRUE(platform::FindFiles(work_ + "Temp*.ini").empty()) << "scratch files are removed";
}

TEST_F(DriverListDeviceTest, UnchangedDeviceLeavesTheSnapshotAlone) {
    const std::string name =
        Write({.fname = PackageFile(1), .devices = {{.name = "Kestrel LAN", .enumKey = kLan}}});
    std::string before, after;
    ASSERT_TRUE(platform::ReadFileBytes(work_ + name + ".pre", before));
    TDriversList list = Load(TDriverListType::ltResult);
    list[0].UpdateStatus();
    ASSERT_TRUE(platform::ReadFileBytes(work_ + name + ".pre", after));
    EXPECT_EQ(before, after);
    EXPECT_TRUE(list[0].IsConnected());
}

TEST_F(DriverListDeviceTest, DeviceThatCannotBeFoundIsRetriedOnceAndSkipped) {
    const std::string missing = "PCI\\VEN_FFFF&DEV_0000\\0";
    Write({.fname = PackageFile(1),
           .devices = {{.name = "Ghost", .enumKey = missing},
                       {.name = "Kestrel LAN", .connected = false, .enumKey = kLan}}});
    TDriversList list = Load(TDriverListType::ltResult);
    platform::ScopedFakeClock clock;
    list[0].UpdateStatus();
    EXPECT_EQ(clock.clock().TotalSlept(), 1000u);
    EXPECT_TRUE(Logged({"TDriverPackageEntry.UpdateStatus fail: Ghost | " + missing}));
    EXPECT_TRUE(Logged({"TDriverPackageEntry.UpdateStatus", "FindDevice fail: Ghost | " + missing}));
    EXPECT_TRUE(list[0].DeviceList()[1]->IsConnected()) << "the other device is still read";
}

} // namespace
