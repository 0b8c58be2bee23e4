// The device access layer on a small simulated machine: property readers, the install record, the driver
// key readers, finding devices and reading their installed driver.
#include "DevicesFixture.h"

#include "devices/CoreDevicesHelpers.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"

#include <string>
#include <vector>

using namespace devtest;
using namespace devices;
using platform::sim::DeviceSpec;

namespace {

// The XP answer for the OS identification, to see the unified properties disappear.
class XpSource : public OsVersionSource {
public:
    platform::OsVersion RuntimeVersion() override { return {5, 1, 2600}; }
    platform::OsVersion KernelVersion() override { return {5, 1, 2600}; }
    bool IsWow64Process() override { return false; }
};

class HelpersTest : public DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        withDriver_ = Device("PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20\\3&11583659&0&FE", kNetClass,
                             "Intel(R) Ethernet Connection (13) I219-V",
                             {"PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20",
                              "PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA", "PCI\\VEN_8086&DEV_15FC"},
                             {"PCI\\VEN_8086&DEV_15FC&REV_20", "PCI\\VEN_8086&DEV_15FC", "PCI\\CC_020000"});
        withDriver_.mfg = "Intel";
        withDriver_.driver->provider = "Intel";
        withDriver_.driver->version = "12.18.9.10";
        withDriver_.driver->date = "4-29-2020";
        withDriver_.flagsEx = platform::DI_FLAGSEX_CI_FAILED;
        noDriver_ =
            Device("PCI\\VEN_8086&DEV_9A11&SUBSYS_22D217AA&REV_01\\3&11583659&0&40", kUnknownClass,
                   "Base System Device", {"PCI\\VEN_8086&DEV_9A11&SUBSYS_22D217AA&REV_01"}, {}, false);
        phantom_ =
            Device("USB\\VID_0781&PID_5581\\4C530001110718103432", kUsbClass, "USB Mass Storage Device",
                   {"USB\\VID_0781&PID_5581&REV_0100", "USB\\VID_0781&PID_5581"});
        phantom_.present = false;
        Add({withDriver_, noDriver_, phantom_});
        set_ = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
        ASSERT_NE(set_, platform::INVALID_DEVINFO_HANDLE);
    }
    void TearDown() override {
        if (set_ != platform::INVALID_DEVINFO_HANDLE)
            platform::SetupDiDestroyDeviceInfoList(set_);
        SetOsVersionSourceForTesting(nullptr);
    }

    platform::SP_DEVINFO_DATA Element(const std::string& id) {
        platform::SP_DEVINFO_DATA element{};
        uint32_t index = 0;
        EXPECT_TRUE(FindDevice(set_, id, element, index)) << id;
        return element;
    }

    static bool HasErrorLine(const std::vector<std::string>& lines) {
        for (const std::string& l : lines)
            if (l.find(" ERROR (") != std::string::npos)
                return true;
        return false;
    }

    DeviceSpec withDriver_, noDriver_, phantom_;
    platform::HDEVINFO set_ = platform::INVALID_DEVINFO_HANDLE;
};

TEST_F(HelpersTest, FindDeviceIgnoresLetterCase) {
    platform::SP_DEVINFO_DATA element{};
    uint32_t index = 99;
    ASSERT_TRUE(FindDevice(set_, base::AsciiLower(withDriver_.id), element, index));
    EXPECT_EQ(element.cbSize, 28u);
    EXPECT_EQ(platform::GuidToString(element.ClassGuid), kNetClass);
    char id[2025];
    uint32_t required = 0;
    ASSERT_TRUE(platform::SetupDiGetDeviceInstanceId(set_, &element, id, sizeof id, &required));
    EXPECT_EQ(std::string(id), withDriver_.id);
    // The index is the element's place in the set.
    platform::SP_DEVINFO_DATA same{};
    same.cbSize = sizeof same;
    ASSERT_TRUE(platform::SetupDiEnumDeviceInfo(set_, index, &same));
    EXPECT_EQ(same.DevInst, element.DevInst);

    StartCapture();
    EXPECT_FALSE(FindDevice(set_, "PCI\\VEN_DEAD&DEV_BEEF\\0", element, index));
    const std::vector<std::string> lines = StopCapture(true);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Not found"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("InstanceID=PCI\\VEN_DEAD&DEV_BEEF\\0, Devn="), std::string::npos)
        << lines.back();
}

TEST_F(HelpersTest, OpenDeviceByInstanceIdFallsBackToPresentDevices) {
    // A set of one class refuses another class's device; the search then runs over all present devices.
    platform::GUID usb;
    platform::GuidFromString(kUsbClass, usb);
    platform::HDEVINFO set = platform::SetupDiGetClassDevs(&usb, nullptr, 0);
    ASSERT_NE(set, platform::INVALID_DEVINFO_HANDLE);
    platform::SP_DEVINFO_DATA element{};
    uint32_t index = 0;
    EXPECT_TRUE(OpenDeviceByInstanceId(set, base::AsciiLower(withDriver_.id), element, index));
    EXPECT_EQ(platform::GuidToString(element.ClassGuid), kNetClass);
    // A phantom is not among the present devices.
    EXPECT_FALSE(OpenDeviceByInstanceId(set, "PCI\\VEN_DEAD&DEV_BEEF\\0", element, index));
    platform::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(HelpersTest, UnifiedAndRegistryPropertyReads) {
    const platform::SP_DEVINFO_DATA e = Element(withDriver_.id);
    StartCapture();
    // A list read as a unified multi-string gives every ID; as a registry property, the first one.
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_HardwareIds, true),
              "PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20,PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA,"
              "PCI\\VEN_8086&DEV_15FC");
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_HardwareIds, false),
              "PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20");
    EXPECT_EQ(ReadRegistryStringProperty(set_, e, platform::SPDRP_HARDWAREID),
              "PCI\\VEN_8086&DEV_15FC&SUBSYS_22D217AA&REV_20");
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_DriverVersion, false), "12.18.9.10");
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_DriverProvider, false), "Intel");
    EXPECT_EQ(FormatProgramDate(false, ReadDeviceDateProperty(set_, e, platform::DEVPKEY_Device_DriverDate)),
              "04-29-2020");
    EXPECT_EQ(ReadRegistryStringProperty(set_, e, platform::SPDRP_CLASS), "Net");
    // Absent properties are empty or 0 and silent.
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_DrvPkg_DetailedDescription, false), "");
    EXPECT_EQ(ReadRegistryStringProperty(set_, e, platform::SPDRP_FRIENDLYNAME), "");
    EXPECT_EQ(ReadRegistryDwordProperty(set_, e, platform::SPDRP_UI_NUMBER), 0u);
    EXPECT_FALSE(HasErrorLine(StopCapture(true)));

    // A failing read shows in place of the value.
    StartCapture();
    const std::string bad = ReadRegistryStringProperty(set_, e, 0x7F);
    EXPECT_EQ(bad.rfind("ERROR: ", 0), 0u) << bad;
    EXPECT_TRUE(HasErrorLine(StopCapture(true)));

    // Windows XP has no unified properties at all.
    XpSource xp;
    SetOsVersionSourceForTesting(&xp);
    StartCapture();
    EXPECT_EQ(ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_HardwareIds, true), "");
    EXPECT_EQ(ReadDeviceDwordProperty(set_, e, platform::DEVPKEY_Device_DriverRank), 0u);
    EXPECT_EQ(ReadDeviceDateProperty(set_, e, platform::DEVPKEY_Device_DriverDate), 0);
    EXPECT_FALSE(HasErrorLine(StopCapture(true)));
}

TEST_F(HelpersTest, OverlongPropertyGivesErrorText) {
    // More IDs than the 4048-byte buffer holds.
    std::vector<std::string> many;
    for (int i = 0; i < 80; ++i)
        many.push_back("USB\\VID_1234&PID_" + std::to_string(1000 + i) + "&REV_0001&MI_00_LONG_TAIL");
    DeviceSpec big = Device("USB\\VID_1234&PID_1000\\X1", kUsbClass, "Many IDs", many);
    Add({big});
    platform::SetupDiDestroyDeviceInfoList(set_);
    set_ = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
    const platform::SP_DEVINFO_DATA e = Element(big.id);
    const std::string text = ReadDeviceStringProperty(set_, e, platform::DEVPKEY_Device_HardwareIds, true);
    EXPECT_EQ(text, "ERROR: " + platform::SystemErrorMessage(platform::ERROR_INSUFFICIENT_BUFFER) + " 122");
}

TEST_F(HelpersTest, DriverKeyReaders) {
    const platform::SP_DEVINFO_DATA e = Element(withDriver_.id);
    const std::string driverKey = ReadRegistryStringProperty(set_, e, platform::SPDRP_DRIVER);
    ASSERT_FALSE(driverKey.empty());
    EXPECT_EQ(ReadClassKeyString(driverKey, "DriverVersion"), "12.18.9.10");
    EXPECT_EQ(ReadClassKeyString(driverKey, "ProviderName"), "Intel");
    EXPECT_EQ(FormatProgramDate(false, ReadClassKeyDate(driverKey, "DriverDateData")), "04-29-2020");
    EXPECT_EQ(ReadClassKeyString(driverKey, "DriverDateData"), ""); // binary, not text
    EXPECT_EQ(ReadClassKeyDate(driverKey, "DriverVersion"), 0);     // text, not a FILETIME
    EXPECT_EQ(ReadClassKeyString(driverKey, "NoSuchValue"), "");
    EXPECT_EQ(ReadClassKeyString("", "DriverVersion"), "");
}

TEST_F(HelpersTest, InstallRecordRoundTrip) {
    const std::string key = withDriver_.id;
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty(key, "InstalledStatus"), "");
    WritePseudoEnumRegistryStringProperty(key, "InstalledStatus", "1");
    WritePseudoEnumRegistryStringProperty(key, "InstalledVersion", "a1b2c3");
    // Keys compare without regard to case.
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty(base::AsciiLower(key), "InstalledStatus"), "1");
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty(key, "InstalledVersion"), "a1b2c3");

    // Only REG_SZ values count.
    platform::RegKey raw;
    ASSERT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine, std::string(kDriverSettingsRoot) + key,
                                     platform::KEY_ALL_ACCESS, raw),
              platform::ERROR_SUCCESS);
    raw.SetValue("NotifiedDateNew", platform::RegValue::Dword(7));
    raw.Close();
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty(key, "NotifiedDateNew"), "");

    EXPECT_TRUE(ErasePseudoEnumRegistryStringProperty(key));
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty(key, "InstalledStatus"), "");
    EXPECT_FALSE(ErasePseudoEnumRegistryStringProperty(key)); // nothing left to delete
    EXPECT_FALSE(ErasePseudoEnumRegistryStringProperty(""));
    EXPECT_EQ(ReadPseudoEnumRegistryStringProperty("", "InstalledStatus"), "");
}

TEST_F(HelpersTest, DriverParametersOfAnInstalledDriver) {
    base::IniFile errors, problems;
    TDriverParameters p;
    ASSERT_TRUE(GetDriverParameters(set_, withDriver_.id, &errors, "3", &problems, p));
    EXPECT_EQ(p.Version, "12.18.9.10");
    EXPECT_EQ(p.Provider, "Intel");
    EXPECT_EQ(FormatProgramDate(false, p.Date), "04-29-2020");
    EXPECT_FALSE(p.Manufacturer.empty());
    EXPECT_TRUE(problems.ReadBool("3", "HasProblem2", false)); // the class installer failed once
    EXPECT_FALSE(errors.SectionExists("Errors"));
}

TEST_F(HelpersTest, DriverParametersOfADeviceWithoutDriver) {
    base::IniFile errors, problems;
    TDriverParameters p;
    p.Version = "stale";
    StartCapture();
    EXPECT_FALSE(GetDriverParameters(set_, noDriver_.id, &errors, "5", &problems, p));
    const std::vector<std::string> lines = StopCapture(true);
    EXPECT_EQ(p.Version, "");
    EXPECT_EQ(p.Date, 0);
    EXPECT_EQ(p.Provider, "");
    EXPECT_TRUE(problems.ValueExists("5", "HasProblem2"));
    EXPECT_FALSE(problems.ReadBool("5", "HasProblem2", true));
    EXPECT_FALSE(errors.SectionExists("Errors")); // information, not an error
    EXPECT_FALSE(HasErrorLine(lines));
    bool informed = false;
    for (const std::string& l : lines)
        informed = informed || l.find("ERROR_NO_MORE_ITEMS, EnumKey=" + noDriver_.id) != std::string::npos ||
                   l.find("ERROR_FILE_NOT_FOUND for EnumKey=" + noDriver_.id) != std::string::npos;
    EXPECT_TRUE(informed);
}

TEST_F(HelpersTest, DriverParametersOfAnUnknownDeviceRecordTheFailure) {
    base::IniFile errors;
    TDriverParameters p;
    EXPECT_FALSE(GetDriverParameters(set_, "PCI\\VEN_DEAD&DEV_BEEF\\0", &errors, "1", nullptr, p));
    const std::vector<std::string> keys = errors.ReadSection("Errors");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_NE(keys[0].find('_'), std::string::npos);
    EXPECT_EQ(errors.ReadString("Errors", keys[0], "").rfind("FindDevice PCI\\VEN_DEAD&DEV_BEEF\\0: ", 0),
              0u);
}

TEST_F(HelpersTest, FindCurrentDriverTellsMissingDriverFromMissingInf) {
    platform::SP_DEVINFO_DATA e = Element(withDriver_.id);
    platform::SP_DRVINFO_DATA info{};
    std::vector<std::string> files;
    ASSERT_TRUE(FindCurrentDriver(set_, e, info, nullptr, &files));
    EXPECT_EQ(FormatDriverVersion(info.DriverVersion), "12.18.9.10");
    EXPECT_TRUE(files.empty());
    platform::SetupDiDestroyDriverInfoList(set_, &e, platform::SPDIT_CLASSDRIVER);

    platform::SP_DEVINFO_DATA none = Element(noDriver_.id);
    EXPECT_FALSE(FindCurrentDriver(set_, none, info, nullptr, &files));
    EXPECT_EQ(files, std::vector<std::string>{"Result3=NoMoreItems"});

    // Without its INF Windows cannot describe the installed driver.
    ASSERT_TRUE(platform::DeleteFile("C:\\Windows\\INF\\oem42.inf"));
    files.clear();
    platform::SP_DEVINFO_DATA again = Element(withDriver_.id);
    EXPECT_FALSE(FindCurrentDriver(set_, again, info, nullptr, &files));
    EXPECT_EQ(files, std::vector<std::string>{"Result3=NotFound"});
}

TEST_F(HelpersTest, ClassImageListIsMadeOnce) {
    const platform::SP_CLASSIMAGELIST_DATA& list = GetClassImageList();
    EXPECT_EQ(list.cbSize, 12u);
    EXPECT_NE(list.ImageList, 0u);
    EXPECT_EQ(&GetClassImageList(), &list);
    int index = -1;
    platform::GUID net;
    platform::GuidFromString(kNetClass, net);
    EXPECT_TRUE(platform::SetupDiGetClassImageIndex(&list, &net, &index));
    EXPECT_GE(index, 0);
}

} // namespace
