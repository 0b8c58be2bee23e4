// The Setup API / Configuration Manager interface on the demo laptop: enumeration, properties with
// Windows' buffer and error semantics, device-node status, the installed-driver list, classes, drives.

#include "platform/Devices.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace platform;

const char* kGpu = "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01\\3&11583659&0&10";
const char* kPhantomSata = "PCI\\VEN_8086&DEV_A0D3&SUBSYS_22D217AA&REV_20\\3&11583659&0&B8";
const char* kNoClass = "ACPI\\INT3400\\2&daba3ff&1";                                          // problem 28
const char* kCardReader = "PCI\\VEN_10EC&DEV_522A&SUBSYS_22D217AA&REV_01\\4&2f6b3c1d&0&00E5"; // problem 14
const char* kDisabledCamera = "USB\\VID_5986&PID_1141&MI_02\\6&1b8c7e2&0&0002";

struct SetCloser {
    void operator()(DevInfoSet* s) const {
        if (s && s != INVALID_DEVINFO_HANDLE)
            SetupDiDestroyDeviceInfoList(s);
    }
};
using Set = std::unique_ptr<DevInfoSet, SetCloser>;

SP_DEVINFO_DATA Record() {
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    return d;
}

std::vector<std::string> Ids(HDEVINFO set) {
    std::vector<std::string> ids;
    SP_DEVINFO_DATA d = Record();
    char buf[2025];
    for (uint32_t i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        EXPECT_TRUE(SetupDiGetDeviceInstanceId(set, &d, buf, sizeof buf, nullptr));
        ids.push_back(buf);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return ids;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s)
            return true;
    return false;
}

class DevicesTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine{"demo"};

    // A one-device set opened by instance ID, as the program's helpers do.
    Set Open(const char* id, SP_DEVINFO_DATA& d) {
        Set set(SetupDiCreateDeviceInfoList(nullptr));
        d = Record();
        EXPECT_TRUE(SetupDiOpenDeviceInfo(set.get(), id, 0, &d)) << id << ": " << GetLastError();
        return set;
    }
    std::string RegString(HDEVINFO set, SP_DEVINFO_DATA& d, uint32_t prop) {
        uint8_t buf[4114];
        uint32_t type = 0;
        if (!SetupDiGetDeviceRegistryProperty(set, &d, prop, &type, buf, sizeof buf, nullptr))
            return "error " + std::to_string(GetLastError());
        return base::Utf16LeBytesToUtf8(
            std::string(reinterpret_cast<char*>(buf),
                        2 * std::char_traits<char16_t>::length(reinterpret_cast<char16_t*>(buf))));
    }
};

TEST_F(DevicesTest, EnumerationWithAndWithoutPresentEndsWithNoMoreItems) {
    Set all(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES));
    Set present(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    ASSERT_NE(all.get(), INVALID_DEVINFO_HANDLE);
    ASSERT_NE(present.get(), INVALID_DEVINFO_HANDLE);
    auto allIds = Ids(all.get());
    auto presentIds = Ids(present.get());
    EXPECT_GE(allIds.size(), 120u);
    EXPECT_LT(presentIds.size(), allIds.size());
    EXPECT_TRUE(Contains(allIds, kPhantomSata));
    EXPECT_FALSE(Contains(presentIds, kPhantomSata));
    EXPECT_TRUE(Contains(presentIds, kGpu));
    // Stable order: a second set enumerates the same way.
    Set again(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES));
    EXPECT_EQ(Ids(again.get()), allIds);

    SP_DEVINFO_DATA d = Record();
    EXPECT_FALSE(SetupDiEnumDeviceInfo(all.get(), static_cast<uint32_t>(allIds.size()), &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    d.cbSize = 32; // the 64-bit size in a 32-bit program
    EXPECT_FALSE(SetupDiEnumDeviceInfo(all.get(), 0, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    EXPECT_EQ(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_PRESENT), INVALID_DEVINFO_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DevicesTest, ClassAndEnumeratorFilters) {
    Set display(SetupDiGetClassDevs(&GUID_DEVCLASS_DISPLAY, nullptr, 0));
    auto ids = Ids(display.get());
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(Contains(ids, kGpu));
    SP_DEVINFO_DATA d = Record();
    for (uint32_t i = 0; SetupDiEnumDeviceInfo(display.get(), i, &d); ++i)
        EXPECT_EQ(d.ClassGuid, GUID_DEVCLASS_DISPLAY);
    Set pci(SetupDiGetClassDevs(nullptr, "pci", DIGCF_ALLCLASSES));
    for (const auto& id : Ids(pci.get()))
        EXPECT_TRUE(base::StartsWithNoCase(id, "PCI\\")) << id;
    Set printers(SetupDiGetClassDevs(nullptr, "SWD\\PRINTENUM", DIGCF_ALLCLASSES));
    EXPECT_GE(Ids(printers.get()).size(), 1u);
}

TEST_F(DevicesTest, RegistryPropertiesFollowWindowsBufferRules) {
    SP_DEVINFO_DATA d;
    Set set = Open(kGpu, d);
    uint8_t buf[4114];
    uint32_t type = 0, needed = 0;
    ASSERT_TRUE(
        SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_HARDWAREID, &type, buf, sizeof buf, &needed));
    EXPECT_EQ(type, REG_MULTI_SZ);
    std::string bytes(reinterpret_cast<char*>(buf), needed);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\0')); // last string's NUL and the list's
    RegValue v{REG_MULTI_SZ, bytes};
    EXPECT_EQ(v.AsMultiString().front(), "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01");
    EXPECT_EQ(v.AsMultiString().size(), 4u);

    // A value longer than the buffer: ERROR_INSUFFICIENT_BUFFER and the size it needs; exactly that fits.
    uint32_t small = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_HARDWAREID, &type, buf, 10, &small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, needed);
    EXPECT_TRUE(
        SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_HARDWAREID, &type, buf, needed, nullptr));

    struct Case {
        uint32_t prop;
        std::string expected;
    };
    const Case cases[] = {
        {SPDRP_CLASS, "Display"},
        {SPDRP_SERVICE, "igfx"},
        {SPDRP_DRIVER, "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"},          // 0000 is the basic display
        {SPDRP_DEVICEDESC, "@oem12.inf,%iTGLGT2%;Intel(R) Iris(R) Xe Graphics"}, // as stored
        {SPDRP_ENUMERATOR_NAME, "PCI"},
        {SPDRP_FRIENDLYNAME, "error " + std::to_string(ERROR_INVALID_DATA)}, // not set
        {SPDRP_UPPERFILTERS, "error " + std::to_string(ERROR_INVALID_DATA)},
        {3, "error " + std::to_string(ERROR_INVALID_REG_PROPERTY)},
        {SPDRP_MAXIMUM_PROPERTY, "error " + std::to_string(ERROR_INVALID_REG_PROPERTY)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegString(set.get(), d, c.prop), c.expected) << "SPDRP " << c.prop;

    ASSERT_TRUE(SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_CONFIGFLAGS, &type, buf, 4, nullptr));
    EXPECT_EQ(type, REG_DWORD);

    SP_DEVINFO_DATA n;
    Set noClass = Open(kNoClass, n);
    EXPECT_EQ(n.ClassGuid, GUID_NULL);
    EXPECT_EQ(RegString(noClass.get(), n, SPDRP_CLASS), "error " + std::to_string(ERROR_INVALID_DATA));
    SP_DEVINFO_DATA p;
    Set phantom = Open(kPhantomSata, p);
    EXPECT_EQ(RegString(phantom.get(), p, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME),
              "error " + std::to_string(ERROR_NO_SUCH_DEVINST));
    EXPECT_EQ(RegString(phantom.get(), p, SPDRP_CLASS), "hdc");
}

TEST_F(DevicesTest, UnifiedPropertiesAreDerivedFromDriverKeyAndState) {
    ASSERT_TRUE(SetupDiGetDevicePropertyAvailable());
    SP_DEVINFO_DATA d;
    Set set = Open(kGpu, d);
    uint8_t buf[4048];
    DEVPROPTYPE type = 0;
    uint32_t size = 0;
    auto text = [&](const DEVPROPKEY& key) -> std::string {
        if (!SetupDiGetDeviceProperty(set.get(), &d, &key, &type, buf, sizeof buf, &size, 0))
            return "error " + std::to_string(GetLastError());
        return base::Utf16LeBytesToUtf8(std::string(reinterpret_cast<char*>(buf), size - 2));
    };
    EXPECT_EQ(text(DEVPKEY_Device_DriverVersion), "27.20.100.8935");
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    EXPECT_EQ(text(DEVPKEY_Device_DriverProvider), "Intel Corporation");
    EXPECT_EQ(text(DEVPKEY_Device_Manufacturer), "Intel Corporation"); // the indirect string resolved
    EXPECT_EQ(text(DEVPKEY_Device_DriverDesc), "Intel(R) Iris(R) Xe Graphics");
    EXPECT_EQ(text(DEVPKEY_Device_MatchingDeviceId), "pci\\ven_8086&dev_9a49&subsys_22d217aa&rev_01");
    EXPECT_EQ(text(DEVPKEY_DrvPkg_DetailedDescription), "error " + std::to_string(ERROR_NOT_FOUND));
    EXPECT_EQ(text(DEVPKEY_Device_FriendlyName), "error " + std::to_string(ERROR_NOT_FOUND));

    ASSERT_TRUE(SetupDiGetDeviceProperty(set.get(), &d, &DEVPKEY_Device_HardwareIds, &type, buf, sizeof buf,
                                         &size, 0));
    EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);
    EXPECT_EQ(
        RegValue({REG_MULTI_SZ, std::string(reinterpret_cast<char*>(buf), size)}).AsMultiString().size(), 4u);

    ASSERT_TRUE(SetupDiGetDeviceProperty(set.get(), &d, &DEVPKEY_Device_DriverDate, &type, buf, 8, &size, 0));
    EXPECT_EQ(type, DEVPROP_TYPE_FILETIME);
    EXPECT_EQ(RegValue({REG_QWORD, std::string(reinterpret_cast<char*>(buf), 8)}).AsQword(),
              base::DateTimeToFileTime(base::EncodeDate(2020, 11, 10)));
    ASSERT_TRUE(SetupDiGetDeviceProperty(set.get(), &d, &DEVPKEY_Device_DriverRank, &type, buf, 4, &size, 0));
    EXPECT_EQ(type, DEVPROP_TYPE_UINT32);
    EXPECT_EQ(RegValue({REG_DWORD, std::string(reinterpret_cast<char*>(buf), 4)}).AsDword(), 0x00FF0000u);

    EXPECT_FALSE(
        SetupDiGetDeviceProperty(set.get(), &d, &DEVPKEY_Device_DriverVersion, &type, buf, 8, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 2u * (std::string("27.20.100.8935").size() + 1));

    // A device without a driver has no driver properties at all.
    SP_DEVINFO_DATA n;
    Set noDriver = Open(kNoClass, n);
    EXPECT_FALSE(
        SetupDiGetDeviceProperty(noDriver.get(), &n, &DEVPKEY_Device_DriverDate, &type, buf, 8, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    ASSERT_TRUE(SetupDiGetDeviceProperty(noDriver.get(), &n, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                         buf, sizeof buf, &size, 0));
    EXPECT_EQ(base::Utf16LeBytesToUtf8(std::string(reinterpret_cast<char*>(buf), size - 2)),
              "Intel(R) Dynamic Platform and Thermal Framework Manager");
}

TEST_F(DevicesTest, DevNodeStatusOfPhantomProblemAndDisabledDevices) {
    Set all(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES));
    struct Case {
        const char* id;
        CONFIGRET cr;
        uint32_t problem;
        bool hasProblem;
    };
    const Case cases[] = {
        {kGpu, CR_SUCCESS, 0, false},
        {kPhantomSata, CR_NO_SUCH_DEVINST, 0, false},
        {kNoClass, CR_SUCCESS, CM_PROB_FAILED_INSTALL, true},
        {kCardReader, CR_SUCCESS, CM_PROB_NEED_RESTART, true},
        {kDisabledCamera, CR_SUCCESS, CM_PROB_DISABLED, true},
    };
    for (const auto& c : cases) {
        SP_DEVINFO_DATA d = Record();
        ASSERT_TRUE(SetupDiOpenDeviceInfo(all.get(), c.id, 0, &d)) << c.id;
        uint32_t status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0), c.cr) << c.id;
        EXPECT_EQ(problem, c.problem) << c.id;
        EXPECT_EQ((status & DN_HAS_PROBLEM) != 0, c.hasProblem) << c.id;
        if (c.cr == CR_SUCCESS && !c.hasProblem) {
            EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED), DN_STARTED | DN_DRIVER_LOADED) << c.id;
        }
    }
    uint32_t status = 0, problem = 0;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0xFFFFFF, 0), CR_INVALID_DEVNODE);

    DEVINST inst = 0;
    EXPECT_EQ(CM_Locate_DevNode(&inst, kPhantomSata, CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Locate_DevNode(&inst, base::AsciiLower(kPhantomSata).c_str(), CM_LOCATE_DEVNODE_PHANTOM),
              CR_SUCCESS);
    char id[2025];
    ASSERT_EQ(CM_Get_Device_ID(inst, id, sizeof id, 0), CR_SUCCESS);
    EXPECT_STREQ(id, kPhantomSata); // the case the machine stores
}

TEST_F(DevicesTest, InstalledDriverOnlyListHoldsTheInstalledDriver) {
    SP_DEVINFO_DATA d;
    Set set = Open(kGpu, d);
    SP_DEVINSTALL_PARAMS params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParams(set.get(), &d, &params));
    EXPECT_EQ(params.FlagsEx & DI_FLAGSEX_CI_FAILED, 0u);
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_ALLOWEXCLUDEDDRVS | DI_FLAGSEX_FILTERCLASSES;
    ASSERT_TRUE(SetupDiSetDeviceInstallParams(set.get(), &d, &params));
    SP_DEVINSTALL_PARAMS back{};
    back.cbSize = sizeof back;
    ASSERT_TRUE(SetupDiGetDeviceInstallParams(set.get(), &d, &back));
    EXPECT_EQ(back.FlagsEx, params.FlagsEx);

    ASSERT_TRUE(SetupDiBuildDriverInfoList(set.get(), &d, SPDIT_CLASSDRIVER));
    SP_DRVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDriverInfo(set.get(), &d, SPDIT_CLASSDRIVER, 0, &info));
    EXPECT_EQ(WideToUtf8(info.ProviderName), "Intel Corporation");
    EXPECT_EQ(WideToUtf8(info.Description), "Intel(R) Iris(R) Xe Graphics");
    EXPECT_EQ(info.DriverVersion, (27ull << 48) | (20ull << 32) | (100ull << 16) | 8935ull);
    EXPECT_FALSE(SetupDiEnumDriverInfo(set.get(), &d, SPDIT_CLASSDRIVER, 1, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    ASSERT_TRUE(SetupDiEnumDriverInfo(set.get(), &d, SPDIT_CLASSDRIVER, 0, &info));
    std::vector<uint8_t> buf(20000);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA*>(buf.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA);
    uint32_t needed = 0;
    ASSERT_TRUE(SetupDiGetDriverInfoDetail(set.get(), &d, &info, detail, 20000, &needed));
    EXPECT_EQ(WideToUtf8(detail->SectionName), "iTGLD_w10_DS");
    EXPECT_EQ(WideToUtf8(detail->InfFileName), "C:\\Windows\\INF\\oem12.inf");
    EXPECT_EQ(WideToUtf8(detail->HardwareID, 200), "pci\\ven_8086&dev_9a49&subsys_22d217aa&rev_01");
    EXPECT_TRUE(SetupDiDestroyDriverInfoList(set.get(), &d, SPDIT_CLASSDRIVER));

    // No driver: the list builds empty. A driver whose INF is gone: the build fails.
    SP_DEVINFO_DATA n;
    Set noDriver = Open(kNoClass, n);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(noDriver.get(), &n, SPDIT_CLASSDRIVER));
    EXPECT_FALSE(SetupDiEnumDriverInfo(noDriver.get(), &n, SPDIT_CLASSDRIVER, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(DeleteFile("C:\\Windows\\INF\\oem12.inf"));
    SP_DEVINFO_DATA g;
    Set again = Open(kGpu, g);
    EXPECT_FALSE(SetupDiBuildDriverInfoList(again.get(), &g, SPDIT_CLASSDRIVER));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DevicesTest, ClassDescriptionsAndIcons) {
    char buf[2024];
    ASSERT_TRUE(SetupDiGetClassDescription(&GUID_DEVCLASS_DISPLAY, buf, sizeof buf, nullptr));
    EXPECT_STREQ(buf, "Display adapters");
    uint32_t needed = 0;
    EXPECT_FALSE(SetupDiGetClassDescription(&GUID_DEVCLASS_DISPLAY, buf, 4, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof("Display adapters"));
    EXPECT_FALSE(SetupDiGetClassDescription(&GUID_NULL, buf, sizeof buf, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_CLASS);
    GUID unknown;
    ASSERT_TRUE(GuidFromString("{01234567-89ab-cdef-0123-456789ABCDEF}", unknown));
    EXPECT_EQ(GuidToString(unknown), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_FALSE(SetupDiGetClassDescription(&unknown, buf, sizeof buf, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_CLASS);

    SP_CLASSIMAGELIST_DATA list{};
    list.cbSize = sizeof list;
    ASSERT_TRUE(SetupDiGetClassImageList(&list));
    int display = -1, net = -1, other = -1, none = -1;
    ASSERT_TRUE(SetupDiGetClassImageIndex(&list, &GUID_DEVCLASS_DISPLAY, &display));
    ASSERT_TRUE(SetupDiGetClassImageIndex(&list, &GUID_DEVCLASS_NET, &net));
    ASSERT_TRUE(SetupDiGetClassImageIndex(&list, &unknown, &other));
    ASSERT_TRUE(SetupDiGetClassImageIndex(&list, &GUID_NULL, &none));
    EXPECT_NE(display, net);
    EXPECT_EQ(other, none);
    EXPECT_TRUE(SetupDiDestroyClassImageList(&list));
}

TEST_F(DevicesTest, PhysicalDrivesOfTheProfile) {
    uint32_t bus = 0;
    EXPECT_EQ(QueryPhysicalDriveBusType(0, &bus), ERROR_SUCCESS);
    EXPECT_EQ(bus, BusTypeNvme);
    EXPECT_EQ(QueryPhysicalDriveBusType(1, &bus), ERROR_FILE_NOT_FOUND); // D: is an optical drive
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DevicesTest, OpenDeviceInfoIgnoresCaseAndRejectsUnknownDevices) {
    Set set(SetupDiCreateDeviceInfoList(nullptr));
    SP_DEVINFO_DATA d = Record();
    ASSERT_TRUE(SetupDiOpenDeviceInfo(set.get(), base::AsciiLower(kGpu).c_str(), 0, &d));
    char id[2025];
    uint32_t needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceId(set.get(), &d, id, 10, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, std::string(kGpu).size() + 1);
    ASSERT_TRUE(SetupDiGetDeviceInstanceId(set.get(), &d, id, sizeof id, nullptr));
    EXPECT_STREQ(id, kGpu);
    EXPECT_FALSE(SetupDiOpenDeviceInfo(set.get(), "PCI\\VEN_FFFF&DEV_FFFF\\0", 0, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    Set displays(SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_DISPLAY));
    EXPECT_FALSE(SetupDiOpenDeviceInfo(displays.get(), kCardReader, 0, &d));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_MISMATCH);
}

TEST_F(DevicesTest, FindDeviceInfoAnswersAsAWalkOfTheSet) {
    Set all(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES));
    const std::vector<std::string> ids = Ids(all.get());
    ASSERT_GT(ids.size(), 5u);
    for (uint32_t i = 0; i < ids.size(); ++i) {
        SP_DEVINFO_DATA walked = Record();
        ASSERT_TRUE(SetupDiEnumDeviceInfo(all.get(), i, &walked));
        for (const std::string& spelling : {ids[i], base::AsciiLower(ids[i]), base::AsciiUpper(ids[i])}) {
            SP_DEVINFO_DATA found = Record();
            uint32_t index = 99;
            ASSERT_TRUE(SetupDiFindDeviceInfo(all.get(), spelling.c_str(), &index, &found)) << spelling;
            EXPECT_EQ(index, i);
            EXPECT_EQ(found.DevInst, walked.DevInst);
        }
    }
    uint32_t index = 0;
    EXPECT_FALSE(SetupDiFindDeviceInfo(all.get(), "PCI\\VEN_FFFF&DEV_FFFF\\0", &index, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(index, ids.size());
    EXPECT_FALSE(SetupDiFindDeviceInfo(INVALID_DEVINFO_HANDLE, kGpu, &index, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A set that grows by SetupDiOpenDeviceInfo finds its new elements where they were appended, and a
    // record of another set is not one of its own.
    Set grown(SetupDiCreateDeviceInfoList(nullptr));
    SP_DEVINFO_DATA d = Record();
    ASSERT_TRUE(SetupDiOpenDeviceInfo(grown.get(), kCardReader, 0, &d));
    ASSERT_TRUE(SetupDiOpenDeviceInfo(grown.get(), kGpu, 0, &d));
    ASSERT_TRUE(SetupDiOpenDeviceInfo(grown.get(), base::AsciiLower(kCardReader).c_str(), 0, &d));
    EXPECT_EQ(Ids(grown.get()), (std::vector<std::string>{kCardReader, kGpu}));
    ASSERT_TRUE(SetupDiFindDeviceInfo(grown.get(), kGpu, &index, nullptr));
    EXPECT_EQ(index, 1u);
    SP_DEVINFO_DATA foreign = Record();
    ASSERT_TRUE(SetupDiFindDeviceInfo(all.get(), kDisabledCamera, &index, &foreign));
    char id[2025];
    EXPECT_FALSE(SetupDiGetDeviceInstanceId(grown.get(), &foreign, id, sizeof id, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DevicesTest, ChangesByAnotherProcessAreSeenLive) {
    SP_DEVINFO_DATA d;
    Set set = Open(kGpu, d); // built before the change
    std::string self = GetModuleFileName();
    std::string probe = self.substr(0, self.find_last_of('\\') + 1) + "platform_probe.exe";
    auto run = [&](const std::string& args, std::string* out) {
        StartInfo info;
        info.application = probe;
        info.commandLine = base::QuoteArgument(probe) + " " + args;
        info.captureOutput = true;
        info.hidden = true;
        Process p;
        EXPECT_TRUE(Process::Start(info, p)) << GetLastError();
        char buf[512];
        int64_t n;
        while ((n = p.ReadOutput(buf, sizeof buf, 60000)) > 0)
            if (out)
                out->append(buf, static_cast<size_t>(n));
        EXPECT_EQ(p.Wait(60000), WAIT_OBJECT_0);
        return p.ExitCode();
    };
    ASSERT_EQ(run(std::string("dev-problem ") + base::QuoteArgument(kGpu) + " 43", nullptr), 0u);
    uint32_t status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0), CR_SUCCESS);
    EXPECT_EQ(problem, 43u);
    EXPECT_NE(status & DN_HAS_PROBLEM, 0u);
    std::string seen;
    ASSERT_EQ(run(std::string("dev-status ") + base::QuoteArgument(kGpu), &seen), 0u);
    EXPECT_EQ(base::Trim(seen), std::to_string(status) + " 43");
}

TEST(DevicesXpTest, WindowsXpHasNoUnifiedProperties) {
    testsupport::TempMachine machine("demo");
    MachineProfile p = Machine::Current().Profile();
    p.major = 5;
    p.minor = 1;
    p.build = 2600;
    {
        std::ofstream out(machine.Folder() + "/profile.json", std::ios::trunc);
        out << ProfileToJson(p);
    }
    std::string error;
    ASSERT_TRUE(Machine::UseFolder(machine.Folder(), error)) << error;
    EXPECT_FALSE(SetupDiGetDevicePropertyAvailable());
    Set all(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES));
    SP_DEVINFO_DATA d = Record();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(all.get(), 0, &d));
    uint8_t buf[64];
    DEVPROPTYPE type = 0;
    EXPECT_FALSE(SetupDiGetDeviceProperty(all.get(), &d, &DEVPKEY_Device_DriverVersion, &type, buf,
                                          sizeof buf, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    // The registry properties are there as before.
    uint32_t regType = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryProperty(all.get(), &d, SPDRP_HARDWAREID, &regType, buf, sizeof buf,
                                                 nullptr) ||
                GetLastError() == ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
