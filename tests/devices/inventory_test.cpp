// The device inventory: "Devices.ini" of the demo laptop and of small machines built for one edge case,
// and AllowToHandleDrives.
#include "DevicesFixture.h"

#include "base/Hash.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/Vendors.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace devtest;
using platform::sim::DeviceSpec;

namespace {

// Keys of a device section in write order; the conditional ones are marked.
const std::vector<std::string> kSectionKeys = {
    "IsConnected",
    "IsFailed",
    "NeedRestart",
    "HasProblem1*",
    "DevBusDesc",
    "DeviceDesc",
    "DeviceDescRaw",
    "ClassName",
    "Class",
    "EnumKey",
    "ClassGUID",
    "ClassKey",
    "DriverRank",
    "DriverDate",
    "DriverDateRaw",
    "RegDriverDate",
    "DevDriverDate",
    "DriverVersion",
    "RegDriverVersion",
    "DevDriverVersion",
    "HardwareIDregular",
    "HardwareIDcompat",
    "DeviceID",
    "ConfigFlags",
    "DevProvider",
    "RegProvider",
    "DevManufacturer",
    "RegManufacturer",
    "Vendor",
    "DevInstallDateRaw",
    "InfPath",
    "InfSection",
    "DevInstallDate",
    "DevFirstInstallDate",
    "DevFirstInstallDateRaw",
    "NodeStatus*",
    "NodeStatusStr*",
    "NodeProblemNumber*",
    "NodeProblemStr*",
    "DeviceIndex",
    "RegDriverDesc",
    "DevDriverDesc",
    "DevDetailedDesc",
    "DevWebSite",
    "DevModel",
    "DevFriendly",
    "ConfigFlagsStr",
    "HasProblem4",
    "HardwareIDmatch",
    "DevHardwareIDmatch",
    "HardwareIDservice",
    "HardwareIDserviceRaw",
    "Capabilities",
    "CapabilitiesStr",
    "Characretistics",
    "CharacretisticsStr",
    "InstallState+",
    "InstallStateStr+",
    "HasProblem3+",
    "RegPhysicalName+",
    "RegEnumerator",
    "RegLocation",
    "RegService",
    "RegUiNumber",
};

// The keys a section must have: "*" only when the node status was read, "+" only when connected.
std::vector<std::string> ExpectedKeys(bool statusRead, bool connected) {
    std::vector<std::string> keys;
    for (std::string k : kSectionKeys) {
        const char mark = k.back();
        if (mark == '*' || mark == '+')
            k.pop_back();
        if ((mark == '*' && !statusRead) || (mark == '+' && !connected))
            continue;
        keys.push_back(k);
    }
    return keys;
}

class DemoInventoryTest : public DevicesTest {
protected:
    DemoInventoryTest() : DevicesTest("demo") {}
};

TEST_F(DemoInventoryTest, OneCompleteSectionPerUniqueDeviceAndCountersAddUp) {
    StartCapture();
    auto ini = Inventory();
    ASSERT_TRUE(ini);
    const std::vector<std::string> logLines = StopCapture(true);

    const std::vector<std::string> sections = DeviceSections(*ini);
    const int64_t total = ini->ReadInteger("Settings", "TotalDevices", -1);
    const int64_t unique = ini->ReadInteger("Settings", "UniqueDevices", -1);
    const int64_t duplicates = ini->ReadInteger("Settings", "DuplicateDevices", -1);
    const int64_t empty = ini->ReadInteger("Settings", "EmptyDevices", -1);
    const int64_t ignored = ini->ReadInteger("Settings", "IgnoreDevices", -1);
    EXPECT_EQ(ini->ReadInteger("Settings", "ShouldFoundDevices", -1), total - duplicates - empty - ignored);
    EXPECT_EQ(unique, total - duplicates - empty - ignored);
    EXPECT_EQ(static_cast<int64_t>(sections.size()), unique);
    EXPECT_GE(unique, 100);
    EXPECT_GE(duplicates, 2);
    EXPECT_GE(empty, 1);
    EXPECT_GE(ignored, 1);

    // Every entry of the machine was enumerated; legacy-driver entries are the ignored ones.
    const auto listed = platform::sim::ListDevices();
    EXPECT_EQ(total, static_cast<int64_t>(listed.size()));
    EXPECT_EQ(ignored, std::count_if(listed.begin(), listed.end(), [](const auto& d) {
                  return base::EqualsNoCase(d.classGuid, "{8ECC055D-047F-11D1-A537-0000F8753ED1}");
              }));

    // Sections are "0".."n-1", each complete, keys in write order, no two with the same instance ID.
    std::set<std::string> numbers(sections.begin(), sections.end()), enumKeys;
    for (int64_t i = 0; i < unique; ++i)
        EXPECT_TRUE(numbers.count(std::to_string(i))) << i;
    for (const std::string& s : sections) {
        const bool statusRead = ini->ValueExists(s, "NodeStatus");
        const bool connected = ini->ReadBool(s, "IsConnected", false);
        EXPECT_EQ(ini->ReadSection(s), ExpectedKeys(statusRead, connected)) << "section " << s;
        EXPECT_TRUE(enumKeys.insert(base::ToUpper(ini->ReadString(s, "EnumKey", ""))).second) << s;
        const std::string ids =
            ini->ReadString(s, "HardwareIDregular", "") + ini->ReadString(s, "HardwareIDcompat", "");
        EXPECT_FALSE(ids.empty()) << s;
        EXPECT_EQ(ini->ReadString(s, "DeviceID", ""), "0" + base::Sha1Hex(ids, true)) << s;
    }
    EXPECT_EQ(ini->ReadSections().back(), "ClassNames");

    // The demo machine is consistent: no error of the run, no [Errors] entry.
    for (const std::string& line : logLines)
        EXPECT_EQ(line.find(" ERROR ("), std::string::npos) << line;
    EXPECT_EQ(ini->ReadSection("Errors"), std::vector<std::string>{"Dump"});
}

TEST_F(DemoInventoryTest, DeviceStatesFollowStatusProblemAndFlags) {
    auto ini = Inventory();
    ASSERT_TRUE(ini);
    std::map<std::string, int> seen;
    for (const auto& d : platform::sim::ListDevices()) {
        const std::string s = SectionOf(*ini, d.id);
        if (s.empty())
            continue;
        SCOPED_TRACE(d.id);
        const bool disabledFlag =
            (ini->ReadInteger(s, "ConfigFlags", 0) & platform::CONFIGFLAG_DISABLED) != 0;
        if (!d.present) {
            ++seen["phantom"];
            EXPECT_FALSE(ini->ReadBool(s, "IsConnected", true));
            EXPECT_FALSE(ini->ReadBool(s, "IsFailed", true));
            EXPECT_FALSE(ini->ReadBool(s, "NeedRestart", true));
            EXPECT_FALSE(ini->ValueExists(s, "HasProblem1"));
            EXPECT_FALSE(ini->ValueExists(s, "NodeStatus"));
            EXPECT_FALSE(ini->ValueExists(s, "InstallState"));
        } else if (disabledFlag || d.problem == platform::CM_PROB_DISABLED) {
            ++seen["disabled"];
            EXPECT_FALSE(ini->ReadBool(s, "IsConnected", true));
            EXPECT_FALSE(ini->ValueExists(s, "InstallState"));
        } else if (d.problem == platform::CM_PROB_FAILED_INSTALL) {
            ++seen["problem28"];
            EXPECT_TRUE(ini->ReadBool(s, "IsConnected", false));
            EXPECT_TRUE(ini->ReadBool(s, "IsFailed", false));
            EXPECT_TRUE(ini->ReadBool(s, "HasProblem1", false));
            EXPECT_EQ(ini->ReadString(s, "NodeProblemStr", ""), "CM_PROB_FAILED_INSTALL");
        } else if (d.problem == platform::CM_PROB_NEED_RESTART) {
            ++seen["problem14"];
            EXPECT_TRUE(ini->ReadBool(s, "NeedRestart", false));
            EXPECT_FALSE(ini->ReadBool(s, "IsFailed", true));
            EXPECT_FALSE(ini->ReadBool(s, "HasProblem1", true));
        } else if (d.problem == 0) {
            ++seen["working"];
            EXPECT_TRUE(ini->ReadBool(s, "IsConnected", false));
            EXPECT_EQ(ini->ReadBool(s, "IsFailed", true), ini->ReadInteger(s, "InstallState", 0) != 0);
            EXPECT_EQ(ini->ReadInteger(s, "NodeStatus", -1), static_cast<int64_t>(d.status));
        }
    }
    for (const char* kind : {"phantom", "disabled", "problem28", "problem14", "working"})
        EXPECT_GT(seen[kind], 0) << kind;
}

TEST_F(DemoInventoryTest, ServiceChildrenClassesAndClassNames) {
    auto ini = Inventory();
    ASSERT_TRUE(ini);
    int parentsWithChildren = 0;
    std::vector<std::string> classNames;
    for (const std::string& s : DeviceSections(*ini)) {
        classNames.push_back(ini->ReadString(s, "ClassName", ""));
        const std::string shortIds = ini->ReadString(s, "HardwareIDservice", "");
        const std::string rawIds = ini->ReadString(s, "HardwareIDserviceRaw", "");
        EXPECT_EQ(shortIds.empty(), rawIds.empty()) << s;
        if (shortIds.empty())
            continue;
        ++parentsWithChildren;
        std::set<std::string> unique;
        for (const std::string& id : base::Split(shortIds, ',')) {
            EXPECT_EQ(driverinfo::ShortHardwareId(id), id) << s;
            EXPECT_TRUE(unique.insert(id).second) << "repeated " << id;
        }
        for (const std::string& id : base::Split(rawIds, ','))
            EXPECT_TRUE(unique.count(driverinfo::ShortHardwareId(id))) << id;
    }
    EXPECT_GT(parentsWithChildren, 0);

    // A device without a class: "Other" as its name, "Unknown" as its description.
    int classless = 0;
    for (const std::string& s : DeviceSections(*ini))
        if (ini->ReadString(s, "ClassGUID", "") == "{00000000-0000-0000-0000-000000000000}") {
            ++classless;
            EXPECT_EQ(ini->ReadString(s, "ClassName", ""), "Other");
            EXPECT_EQ(ini->ReadString(s, "Class", ""), "Unknown");
        }
    EXPECT_GT(classless, 0);

    const std::vector<std::string> written = ini->ReadSection("ClassNames");
    EXPECT_EQ(written, devices::OrderClassNames(classNames));
    for (const std::string& name : written)
        EXPECT_EQ(ini->ReadString("ClassNames", name, "x"), "");
    // The ordered words lead: every name containing AUDIO or MEDIA comes before "Net" and "System".
    auto pos = [&](const std::string& n) {
        return std::find(written.begin(), written.end(), n) - written.begin();
    };
    EXPECT_LT(pos("AudioEndpoint"), pos("MEDIA"));
    EXPECT_LT(pos("MEDIA"), pos("Printer"));
    EXPECT_LT(pos("Display"), pos("Net"));
    EXPECT_LT(pos("Net"), pos("System"));
}

TEST_F(DevicesTest, EntryWithoutIdsNeverTakesAnotherDevicesSection) {
    // A phantom device sits between two ID-less entries that share one duplicate key: the second one must
    // neither count as that device's duplicate nor erase its section.
    DeviceSpec noIds1 = Device("ROOT\\BROKEN\\0000", kSystemClass, "Half-installed thing", {}, {}, false);
    DeviceSpec phantom = Device("PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20\\3&11583659&0&FE", kNetClass,
                                "Intel(R) Ethernet Connection (13) I219-V",
                                {"PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20", "PCI\\VEN_8086&DEV_15FC"},
                                {"PCI\\CC_020000"});
    phantom.present = false;
    DeviceSpec noIds2 = Device("ROOT\\BROKEN\\0001", kSystemClass, "Half-installed thing", {}, {}, false);
    Add({noIds1, phantom, noIds2});

    auto ini = Inventory();
    ASSERT_TRUE(ini);
    const std::string s = SectionOf(*ini, phantom.id);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(ini->ReadString(s, "HardwareIDregular", ""),
              "PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20,PCI\\VEN_8086&DEV_15FC");
    EXPECT_EQ(ini->ReadInteger("Settings", "EmptyDevices", -1), 2);
    EXPECT_EQ(ini->ReadInteger("Settings", "DuplicateDevices", -1), 0);
    EXPECT_EQ(ini->ReadInteger("Settings", "UniqueDevices", -1),
              static_cast<int64_t>(DeviceSections(*ini).size()));
    EXPECT_EQ(ini->ReadSection("Empty").size(), 3u); // Dump and the two entries
    EXPECT_EQ(
        ini->ReadSectionValues("Empty").back().substr(ini->ReadSectionValues("Empty").back().find('=') + 1),
        "System devices");
}

TEST_F(DevicesTest, ConnectedTwinReplacesPhantomUnderTheSameSectionName) {
    const std::vector<std::string> ids = {"USB\\VID_0781&PID_5581&REV_0100", "USB\\VID_0781&PID_5581"};
    const std::vector<std::string> compat = {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08"};
    DeviceSpec old = Device("USB\\VID_0781&PID_5581\\4C530001110718103432", kUsbClass,
                            "USB Mass Storage Device", ids, compat);
    old.present = false;
    DeviceSpec now = Device("USB\\VID_0781&PID_5581\\4C530001230921116252", kUsbClass,
                            "USB Mass Storage Device", ids, compat);
    DeviceSpec later = Device("USB\\VID_0781&PID_5581\\4C530001999999999999", kUsbClass,
                              "USB Mass Storage Device", ids, compat);
    later.present = false;
    DeviceSpec other = Device("ROOT\\KESTREL\\0000", kNetClass, "Kestrel Virtual Adapter", {"ROOT\\KESTREL"});
    Add({old, other, now, later});

    auto ini = Inventory();
    ASSERT_TRUE(ini);
    const std::string s = SectionOf(*ini, now.id);
    ASSERT_FALSE(s.empty());
    EXPECT_TRUE(SectionOf(*ini, old.id).empty());
    EXPECT_TRUE(SectionOf(*ini, later.id).empty()); // a phantom never replaces a connected twin
    EXPECT_TRUE(ini->ReadBool(s, "IsConnected", false));
    EXPECT_EQ(ini->ReadInteger("Settings", "DuplicateDevices", -1), 2);
    // The replaced section keeps its number and moves to the end of the file.
    const std::vector<std::string> sections = DeviceSections(*ini);
    EXPECT_EQ(sections.back(), s);
    EXPECT_LT(std::stoi(s), std::stoi(SectionOf(*ini, other.id)));
}

// Windows XP has no unified device properties, so the duplicate key of two entries is only their device
// part and name: a present twin without IDs meets a phantom that has them.
static platform::MachineProfile XpProfile() {
    platform::MachineProfile p;
    platform::BuiltinProfile("minimal", p);
    platform::sim::ApplyOsVersion(p, 5, 1, 2600, false);
    return p;
}

class XpDevicesTest : public DevicesTest {
protected:
    XpDevicesTest() : xp_(XpProfile()) {}
    void SetUp() override {
        InitVersions();
        DevicesTest::SetUp();
    }

private:
    testsupport::TempMachine xp_; // made after the fixture's own machine, so it is the current one
};

TEST_F(XpDevicesTest, TwinWithoutIdsLeavesThePhantomsSection) {
    DeviceSpec phantom =
        Device("USB\\VID_0781&PID_5581\\4C530001110718103432", kUsbClass, "USB Mass Storage Device",
               {"USB\\VID_0781&PID_5581&REV_0100", "USB\\VID_0781&PID_5581"});
    phantom.present = false;
    DeviceSpec bare = Device("USB\\VID_0781&PID_5581\\4C530001230921116252", kUsbClass,
                             "USB Mass Storage Device", {}, {}, false);
    Add({phantom, bare});

    auto ini = Inventory();
    ASSERT_TRUE(ini);
    const std::string s = SectionOf(*ini, phantom.id);
    ASSERT_FALSE(s.empty()) << "the phantom's section was erased";
    EXPECT_EQ(ini->ReadString(s, "HardwareIDregular", ""),
              "USB\\VID_0781&PID_5581&REV_0100,USB\\VID_0781&PID_5581");
    EXPECT_FALSE(ini->ReadBool(s, "IsConnected", true));
    EXPECT_TRUE(SectionOf(*ini, bare.id).empty());
    const int64_t sections = static_cast<int64_t>(DeviceSections(*ini).size());
    EXPECT_EQ(ini->ReadInteger("Settings", "UniqueDevices", -1), sections);
    EXPECT_EQ(ini->ReadInteger("Settings", "ShouldFoundDevices", -1), sections);
    for (const std::string& section : ini->ReadSections())
        EXPECT_EQ(section.find("twin"), std::string::npos) << section;
}

TEST_F(DevicesTest, DisplayNamesVersionsAndVendor) {
    DeviceSpec unknown =
        Device("PCI\\VEN_8086&DEV_9A11&SUBSYS_22D217AA&REV_01\\3&11583659&0&40", kUnknownClass,
               "Base System Device", {"PCI\\VEN_8086&DEV_9A11&SUBSYS_22D217AA&REV_01"}, {}, false);
    unknown.busDesc = "Gaussian Mixture Model";
    DeviceSpec indirect = Device("PCI\\VEN_10EC&DEV_8168&SUBSYS_22D217AA&REV_15\\4&1&0&00E4", kNetClass,
                                 "@oem31.inf,%rtl8168.devicedesc%;Fast: 100/1000 [Rev.2]",
                                 {"PCI\\VEN_10EC&DEV_8168&SUBSYS_22D217AA&REV_15"});
    indirect.driver->version = "0.0.0.0";
    indirect.mfg = "Realtek";
    indirect.driver->provider = "Realtek Semiconductor Corp.";
    Add({unknown, indirect});

    auto ini = Inventory();
    ASSERT_TRUE(ini);
    const std::string u = SectionOf(*ini, unknown.id);
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(ini->ReadString(u, "ClassName", ""), "Unknown");
    EXPECT_EQ(ini->ReadString(u, "DeviceDesc", ""), "Gaussian Mixture Model");
    EXPECT_EQ(ini->ReadString(u, "DevBusDesc", ""), "Gaussian Mixture Model");
    EXPECT_EQ(ini->ReadString(u, "DriverVersion", "x"), "");
    EXPECT_EQ(ini->ReadString(u, "DriverDate", ""), "12-30-1899");
    EXPECT_EQ(ini->ReadString(u, "DriverDateRaw", ""), "0");

    const std::string n = SectionOf(*ini, indirect.id);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(ini->ReadString(n, "DeviceDesc", ""), "Fast  100_1000 Rev 2");
    EXPECT_EQ(ini->ReadString(n, "DeviceDescRaw", ""), indirect.deviceDesc);
    EXPECT_EQ(ini->ReadString(n, "DevDriverVersion", ""), "0.0.0.0");
    EXPECT_EQ(ini->ReadString(n, "DriverVersion", "x"), "");
    EXPECT_EQ(ini->ReadString(n, "DriverDate", ""), "05-17-2021");
    EXPECT_EQ(ini->ReadString(n, "InfPath", ""), "oem42.inf");
    EXPECT_EQ(ini->ReadString(n, "InfSection", ""), "Kestrel_Inst.NT");
    EXPECT_EQ(ini->ReadString(n, "RegProvider", ""), "Realtek Semiconductor Corp.");
    EXPECT_EQ(ini->ReadString(n, "Vendor", ""), "REALTEK");
    EXPECT_EQ(ini->ReadString(n, "HardwareIDmatch", ""), "PCI\\VEN_10EC&DEV_8168&SUBSYS_22D217AA&REV_15");
}

TEST_F(DevicesTest, DeviceDetailIntoAnotherFile) {
    DeviceSpec dev = Device("ROOT\\KESTREL\\0000", kNetClass, "Kestrel Virtual Adapter", {"ROOT\\KESTREL"});
    dev.friendlyName = "Kestrel Adapter #2";
    DeviceSpec bare = Device("ROOT\\BARE\\0000", kSystemClass, "Nothing", {}, {}, false);
    Add({dev, bare});

    platform::HDEVINFO set = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
    ASSERT_NE(set, platform::INVALID_DEVINFO_HANDLE);
    base::IniFile temp;
    platform::SP_DEVINFO_DATA element{};
    uint32_t index = 0;
    ASSERT_TRUE(devices::FindDevice(set, dev.id, element, index));
    temp.WriteString("7-after", "Stale", "1");
    EXPECT_TRUE(devices::GetDeviceDetail(set, element, dev.id, "", "", "", index, "7-after", temp));
    EXPECT_FALSE(temp.ValueExists("7-after", "Stale"));
    EXPECT_EQ(temp.ReadString("7-after", "DeviceDesc", ""), "Kestrel Adapter  2"); // "#" becomes a blank
    EXPECT_EQ(temp.ReadString("7-after", "Class", ""), "Network adapters");
    EXPECT_EQ(temp.ReadInteger("7-after", "DeviceIndex", -1), index);

    ASSERT_TRUE(devices::FindDevice(set, bare.id, element, index));
    EXPECT_FALSE(devices::GetDeviceDetail(set, element, bare.id, "", "", "", index, "8-after", temp));
    EXPECT_FALSE(temp.SectionExists("8-after"));
    EXPECT_EQ(temp.ReadSection("Empty").size(), 1u);
    platform::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevicesTest, AllowToHandleDrivesNeedsBootAhciAndNoScsiLikeDisk) {
    struct Case {
        const char* service; // AHCI service written with Start, or nullptr
        uint32_t start;
        std::vector<std::string> buses; // physical drives
        bool allowed;
    };
    const Case cases[] = {
        {"Msahci", 0, {"NVMe"}, true},         {"Msahci", 0, {"NVMe", "NVMe", "SATA"}, true},
        {"IastorV", 0, {"SATA", "USB"}, true}, {"Msahci", 0, {"NVMe", "SAS"}, false},
        {"Msahci", 0, {"SAS", "NVMe"}, false}, {"Msahci", 0, {"RAID"}, false},
        {"Msahci", 0, {"SCSI"}, false},        {"Msahci", 3, {"NVMe"}, false},
        {nullptr, 0, {"NVMe"}, false}, // Windows 10 names its driver storahci: no AHCI detected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.service ? c.service : "none") << " start " << c.start << " "
                                        << base::Join(c.buses, "+"));
        for (const char* name : {"Msahci", "IastorV"})
            platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                         std::string("SYSTEM\\CurrentControlSet\\Services\\") + name);
        if (c.service != nullptr) {
            platform::RegKey key;
            ASSERT_EQ(
                platform::RegKey::Create(platform::HKey::LocalMachine,
                                         std::string("SYSTEM\\CurrentControlSet\\Services\\") + c.service,
                                         platform::KEY_ALL_ACCESS, key),
                platform::ERROR_SUCCESS);
            key.SetValue("Start", platform::RegValue::Dword(c.start));
        }
        std::string error;
        ASSERT_TRUE(platform::sim::SetPhysicalDrives(c.buses, error)) << error;
        devices::ResetDeviceCachesForTesting();
        EXPECT_EQ(devices::AllowToHandleDrives(), c.allowed);
    }
}

TEST_F(DevicesTest, SharedCachesAnswerConcurrentCallersAlike) {
    StartAhciAtBoot();
    std::string error;
    ASSERT_TRUE(platform::sim::SetPhysicalDrives({"NVMe"}, error)) << error;

    const std::vector<std::string> guids = {kNetClass, kSystemClass, kUnknownClass, kUsbClass,
                                            "{00000000-0000-0000-0000-000000000000}"};
    const std::vector<std::string> expected = {"Network adapters", "System devices", "Other devices",
                                               "Universal Serial Bus controllers", "Unknown"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const size_t i = static_cast<size_t>(t + round) % guids.size();
                platform::GUID g;
                platform::GuidFromString(guids[i], g);
                if (devices::GetFriendlyClassName(guids[i], g) != expected[i])
                    ++wrong;
                if (!devices::AllowToHandleDrives())
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Both answers are kept for the process: later changes of the machine do not show.
    ASSERT_TRUE(platform::sim::SetPhysicalDrives({"SAS"}, error)) << error;
    EXPECT_TRUE(devices::AllowToHandleDrives());
    platform::RegKey classKey;
    ASSERT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine,
                                     std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + kNetClass,
                                     platform::KEY_ALL_ACCESS, classKey),
              platform::ERROR_SUCCESS);
    classKey.SetValue("", platform::RegValue::Sz("Renamed adapters"));
    platform::GUID net;
    platform::GuidFromString(kNetClass, net);
    EXPECT_EQ(devices::GetFriendlyClassName(kNetClass, net), "Network adapters");
}

} // namespace

namespace {

// Reads a sysfs value such as "0x8086" as four upper-case hex digits.
std::string SysfsId(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    return base::AsciiUpper(text.size() == 6 ? text.substr(2) : text);
}

TEST_F(DevicesTest, InventoryOfImportedHostListsItsPciDevices) {
    const std::filesystem::path pci = "/sys/bus/pci/devices";
    std::error_code ec;
    if (!std::filesystem::is_directory(pci, ec) || std::filesystem::is_empty(pci, ec))
        GTEST_SKIP() << "this host shows no PCI devices";
    Add(platform::sim::HostDevices("/sys", "/usr/share/hwdata"));

    auto ini = Inventory();
    ASSERT_TRUE(ini);
    std::string allIds;
    for (const std::string& s : DeviceSections(*ini))
        allIds += ini->ReadString(s, "HardwareIDregular", "") + ",";
    for (const auto& dev : std::filesystem::directory_iterator(pci)) {
        const std::string id =
            "PCI\\VEN_" + SysfsId(dev.path() / "vendor") + "&DEV_" + SysfsId(dev.path() / "device");
        EXPECT_NE(allIds.find(id), std::string::npos) << id;
    }
}

} // namespace
