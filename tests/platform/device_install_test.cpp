// The simulated device installer: what an install leaves on the machine (store, oemNN.inf, driver key,
// device state), how candidates rank, the scripted outcomes, the store queries, the file queue of an
// installed driver and the operations delayed until reboot.

#include "platform/DeviceInstall.h"

#include "base/Text.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "platform/sim/InstallerScript.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace platform;

// The simulated network card's instance path, then the hardware ID the test packages match (the
// device's second ID, without the revision), then the Net class GUID the INFs declare.
const char* kNic = "PCI\\VEN_10EC&DEV_8168&SUBSYS_00011234&REV_06\\4&1a2b3c&0&00E4";
const char* kNicHwid = "PCI\\VEN_10EC&DEV_8168&SUBSYS_00011234";
const char* kNetGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";

struct PackageSpec {
    std::string date = "06/15/2021";
    std::string version = "10.0.1.5";
    std::vector<std::string> ids = {kNicHwid};
    bool isSigned = false; // with a catalog the test readers take as signed for this Windows
};

PackageSpec Pkg(std::string date, std::string version, std::vector<std::string> ids = {kNicHwid}) {
    PackageSpec p;
    p.date = std::move(date);
    p.version = std::move(version);
    p.ids = std::move(ids);
    return p;
}

PackageSpec Signed(PackageSpec p) {
    p.isSigned = true;
    return p;
}

// Builds the INF text. Each ID becomes one model line under both NTamd64 and NTx86, and DriverVer
// joins date and version. A CatalogFile line appears only for a signed spec. The single file
// vnet.sys goes to DefaultDestDir 12, which the file-queue test sees as system32\drivers.
std::string PackageInf(const PackageSpec& p) {
    std::string models;
    for (const auto& id : p.ids)
        models += "%Desc%=Inst, " + id + "\r\n";
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID=" + std::string(kNetGuid) +
           "\r\nProvider=%Prov%\r\nDriverVer=" + p.date + "," + p.version + "\r\n" +
           (p.isSigned ? "CatalogFile=vnet.cat\r\n" : "") +
           "\r\n[Manufacturer]\r\n%Mfg%=Models,NTamd64,NTx86\r\n\r\n[Models.NTamd64]\r\n" + models +
           "\r\n[Models.NTx86]\r\n" + models +
           "\r\n[Inst]\r\nCopyFiles=Files\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[Files]\r\n"
           "vnet.sys\r\n\r\n[SourceDisksNames]\r\n1=%Disk%\r\n\r\n[SourceDisksFiles]\r\nvnet.sys=1\r\n\r\n"
           "[Strings]\r\nProv=\"Vandrel Test\"\r\nMfg=\"Vandrel Test Mfg\"\r\nDesc=\"Vandrel Test "
           "Ethernet\"\r\n"
           "Disk=\"disk\"\r\n";
}

// Writes a package folder C:\Packages\<name> and returns its INF path.
std::string WritePackage(const std::string& name, const PackageSpec& p) {
    // This helper returns a value, so it uses EXPECT, because gtest's ASSERT macros only compile
    // in functions returning void. The catalog holds just the bytes the fixture's reader treats as
    // signed.
    std::string folder = "C:\\Packages\\" + name;
    EXPECT_TRUE(ForceDirectories(folder));
    EXPECT_TRUE(WriteFileBytes(folder + "\\vnet.inf", PackageInf(p)));
    // vnet.sys holds the version, so packages of different versions differ in content.
    EXPECT_TRUE(WriteFileBytes(folder + "\\vnet.sys", "driver " + p.version));
    if (p.isSigned) {
        EXPECT_TRUE(WriteFileBytes(folder + "\\vnet.cat", "signed"));
    }
    return folder + "\\vnet.inf";
}

// Reads a real host path outside the simulated drive. A file that cannot be opened yields an empty
// string, which the corpus check relies on.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DeviceInstallTest : public ::testing::Test {
protected:
    // Starting from empty readers and then installing the program's own makes the wrapper below
    // sit over the program's readers.
    void SetUp() override {
        // The program's readers, except that a catalog saying "signed" is signed by a test signer.
        SetDeviceInstallReaders({});
        driverinfo::UseForDeviceInstaller();
        DeviceInstallReaders readers = GetDeviceInstallReaders();
        auto real = readers.readCatalog;
        // The original reader is captured by value. The wrapper hands every catalog whose content
        // is not exactly "signed" on to that reader.
        readers.readCatalog = [real](const std::string& path, std::string& signer, bool& coversOs) {
            std::string bytes;
            if (ReadFileBytes(path, bytes) && bytes == "signed") {
                signer = "Vandrel Test Signer";
                coversOs = true;
                return true;
            }
            return real(path, signer, coversOs);
        };
        SetDeviceInstallReaders(readers);
        std::string error;
        // Every test starts with the NIC present; if adding it fails, the test stops before any
        // install call.
        ASSERT_TRUE(sim::AddDevicesToCurrentMachine({Nic()}, error)) << error;
    }

    static sim::DeviceSpec Nic() {
        sim::DeviceSpec d;
        d.id = kNic;
        d.hardwareIds = {"PCI\\VEN_10EC&DEV_8168&SUBSYS_00011234&REV_06", kNicHwid,
                         "PCI\\VEN_10EC&DEV_8168&REV_06", "PCI\\VEN_10EC&DEV_8168"};
        d.compatibleIds = {"PCI\\VEN_10EC&CC_020000", "PCI\\CC_0200"};
        d.classGuid = kNetGuid;
        d.deviceDesc = "Realtek PCIe GbE Family Controller";
        d.mfg = "Realtek";
        d.driver = sim::DriverSpec{"oem3.inf",
                                   "RTL8168.ndi",
                                   "Realtek",
                                   "9.1.0.0",
                                   "1-1-2019",
                                   "Realtek PCIe GbE Family Controller",
                                   "pci\\ven_10ec&dev_8168&subsys_00011234",
                                   ""};
        return d;
    }

    // Puts the old driver back on the device, running and without pending work.
    static void ResetNic() {
        // The enum key's Driver value names the class subkey that holds the driver's values.
        // Looping tests call this first in each case, because all cases share one machine.
        RegKey e, k;
        RegValue v;
        ASSERT_EQ(RegKey::Open(HKey::LocalMachine, std::string(sim::kEnumPath) + "\\" + kNic,
                               KEY_READ | KEY_WOW64_64KEY, e),
                  ERROR_SUCCESS);
        ASSERT_EQ(e.QueryValue("Driver", v), ERROR_SUCCESS);
        ASSERT_EQ(RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + v.AsString(),
                               KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, k),
                  ERROR_SUCCESS);
        k.SetValue("DriverVersion", RegValue::Sz("9.1.0.0"));
        k.SetValue("DriverDate", RegValue::Sz("1-1-2019"));
        k.SetValue("MatchingDeviceId", RegValue::Sz("pci\\ven_10ec&dev_8168&subsys_00011234"));
        k.SetValue("InfPath", RegValue::Sz("oem3.inf"));
        sim::DeviceChange change;
        change.problem = 0;
        // The problem is set to 0 and the status to started and loaded, the state every case
        // expects to begin from.
        change.status = DN_STARTED | DN_DRIVER_LOADED;
        ASSERT_EQ(sim::ChangeDevice(kNic, change), ERROR_SUCCESS);
    }

    // Returns a marker string instead of asserting, so a missing key shows up as a readable
    // mismatch in the caller's EXPECT.
    static std::string DriverValue(const std::string& name, const std::string& id = kNic) {
        RegKey e, k;
        RegValue v;
        if (RegKey::Open(HKey::LocalMachine, std::string(sim::kEnumPath) + "\\" + id,
                         KEY_READ | KEY_WOW64_64KEY, e) != ERROR_SUCCESS ||
            e.QueryValue("Driver", v) != ERROR_SUCCESS)
            return "<no driver>";
        if (RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + v.AsString(),
                         KEY_READ | KEY_WOW64_64KEY, k) != ERROR_SUCCESS ||
            k.QueryValue(name, v) != ERROR_SUCCESS)
            return "<missing>";
        return v.AsString();
    }

    // Uses EXPECT because it returns the problem code. The node status is written out only when a
    // pointer is given.
    static uint32_t Problem(uint32_t* status = nullptr) {
        DEVINST dev = 0;
        uint32_t st = 0, problem = 0;
        EXPECT_EQ(CM_Locate_DevNode(&dev, kNic, 0), CR_SUCCESS);
        EXPECT_EQ(CM_Get_DevNode_Status(&st, &problem, dev, 0), CR_SUCCESS);
        if (status)
            *status = st;
        return problem;
    }

    // Each test gets its own machine built from the minimal image.
    testsupport::TempMachine machine_{"minimal"};
};

TEST_F(DeviceInstallTest, UpdateDriverStagesThePackageAndRewritesTheDriverKey) {
    std::string inf = WritePackage("nic", {});
    // Starts true, so the check below proves the call cleared it.
    bool reboot = true;
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevices(kNicHwid, inf.c_str(), INSTALLFLAG_FORCE, &reboot))
        << GetLastError();
    EXPECT_FALSE(reboot);

    EXPECT_EQ(DriverValue("DriverVersion"), "10.0.1.5");
    // DriverVer's 06/15/2021 is stored as 6-15-2021, with dashes and no leading zero on the month.
    EXPECT_EQ(DriverValue("DriverDate"), "6-15-2021");
    EXPECT_EQ(DriverValue("ProviderName"), "Vandrel Test");
    EXPECT_EQ(DriverValue("MatchingDeviceId"), "pci\\ven_10ec&dev_8168&subsys_00011234");
    EXPECT_EQ(DriverValue("DriverDesc"), "Vandrel Test Ethernet");
    // Installing gives the package a new oem name, and oem3.inf stays with the old driver.
    const std::string oem = DriverValue("InfPath");
    ASSERT_TRUE(oem.rfind("oem", 0) == 0) << oem;
    EXPECT_NE(oem, "oem3.inf"); // the old driver's INF keeps its name
    // The published INF must equal the package's INF byte for byte, read through its host path.
    EXPECT_EQ(ReadHostFile(ToHostPath("C:\\Windows\\INF\\" + oem)), PackageInf({}));

    std::string store;
    ASSERT_TRUE(SetupGetInfDriverStoreLocation(oem.c_str(), store)) << GetLastError();
    // The store folder is named after the INF file and architecture: vnet.inf_amd64_ plus a
    // suffix.
    EXPECT_TRUE(store.rfind("C:\\Windows\\System32\\DriverStore\\FileRepository\\vnet.inf_amd64_", 0) == 0)
        << store;
    EXPECT_TRUE(FileExists(store));
    EXPECT_TRUE(FileExists(ExtractFilePath(store) + "vnet.sys"));
    // Problem 0: the device runs the new driver without waiting for a restart.
    EXPECT_EQ(Problem(), 0u);

    // The installed driver reads back through the Setup API, as the inventory reads it.
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    uint32_t index = 0;
    // Looks the NIC up by instance path in a set of all present devices of every class.
    ASSERT_TRUE(SetupDiFindDeviceInfo(set, kNic, &index, &data));
    uint8_t buf[512];
    DEVPROPTYPE type = 0;
    ASSERT_TRUE(SetupDiGetDeviceProperty(set, &data, &DEVPKEY_Device_DriverVersion, &type, buf, sizeof buf,
                                         nullptr, 0));
    // The property buffer holds UTF-16 text.
    EXPECT_EQ(WideToUtf8(reinterpret_cast<const char16_t*>(buf), sizeof buf / 2), "10.0.1.5");

    // DIF_INSTALLDEVICEFILES with DI_NOVCP queues the installed driver's copies from the store.
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &data, SPDIT_CLASSDRIVER)) << GetLastError();
    SP_DRVINFO_DATA drv{};
    drv.cbSize = sizeof drv;
    ASSERT_TRUE(SetupDiEnumDriverInfo(set, &data, SPDIT_CLASSDRIVER, 0, &drv));
    ASSERT_TRUE(SetupDiSetSelectedDriver(set, &data, &drv));
    HSPFILEQ queue = SetupOpenFileQueue();
    SP_DEVINSTALL_PARAMS params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParams(set, &data, &params));
    params.Flags |= DI_NOVCP;
    params.FileQueue = queue;
    ASSERT_TRUE(SetupDiSetDeviceInstallParams(set, &data, &params));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, set, &data)) << GetLastError();
    std::vector<QueuedFile> files;
    ASSERT_TRUE(SetupScanFileQueue(queue, [&](const QueuedFile& f) {
        files.push_back(f);
        return true;
    }));
    // Exactly one copy: vnet.sys, taken from the store folder rather than C:\Packages, and aimed
    // at the drivers folder.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(base::EqualsNoCase(files[0].target, "C:\\Windows\\system32\\drivers\\vnet.sys"))
        << files[0].target;
    EXPECT_EQ(files[0].source, ExtractFilePath(store) + "vnet.sys");
    EXPECT_EQ(files[0].win32Error, ERROR_SUCCESS);
    EXPECT_TRUE(SetupCloseFileQueue(queue));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceInstallTest, TheSameInfStagedTwiceKeepsItsOemName) {
    std::string inf = WritePackage("nic", {});
    char first[260], second[260];
    // Staging identical content twice yields the same oem name. A package differing only in
    // version gets a different one.
    ASSERT_TRUE(SetupCopyOEMInf(inf.c_str(), nullptr, SPOST_PATH, 0, first, sizeof first, nullptr));
    ASSERT_TRUE(SetupCopyOEMInf(inf.c_str(), nullptr, SPOST_PATH, 0, second, sizeof second, nullptr));
    EXPECT_STREQ(first, second);
    std::string other = WritePackage("nic2", Pkg("06/15/2021", "10.0.2.0"));
    ASSERT_TRUE(SetupCopyOEMInf(other.c_str(), nullptr, SPOST_PATH, 0, second, sizeof second, nullptr));
    EXPECT_STRNE(first, second);

    InfInformation info;
    ASSERT_TRUE(SetupGetInfInformation(ExtractFileName(first).c_str(), &info));
    // infName carries the full published path that SetupCopyOEMInf returned, while the original
    // name is the vendor's vnet.inf.
    EXPECT_EQ(info.infName, first);
    InfOriginalFileInfo original;
    ASSERT_TRUE(SetupQueryInfOriginalFileInformation(info, &original));
    EXPECT_EQ(original.originalInfName, "vnet.inf");
}

// A published INF is checked against its package's catalog in the store, and an alternate platform
// picks that platform's CatalogFile decoration.
TEST_F(DeviceInstallTest, PublishedInfsAnswerWithTheirPackagesCatalog) {
    std::string inf = WritePackage("nic", Signed({}));
    std::string text;
    ASSERT_TRUE(ReadFileBytes(inf, text));
    // Adds an x86 decoration with quotes and a trailing comment; both must be stripped from the
    // name read back.
    ASSERT_TRUE(WriteFileBytes(
        inf, base::ReplaceAll(text, "CatalogFile=vnet.cat\r\n",
                              "CatalogFile=vnet.cat\r\nCatalogFile.NTx86=\"vnet32.cat\" ; x86\r\n")));
    char oem[260];
    ASSERT_TRUE(SetupCopyOEMInf(inf.c_str(), nullptr, SPOST_PATH, 0, oem, sizeof oem, nullptr));
    const std::string name = ExtractFileName(oem);
    std::string store;
    ASSERT_TRUE(SetupGetInfDriverStoreLocation(name.c_str(), store));
    InfSignerInfo signer;
    // Verifying by the published name reads the catalog in the store folder, and the fixture's
    // wrapper supplies the signer.
    ASSERT_TRUE(SetupVerifyInfFile(name.c_str(), &signer)) << GetLastError();
    EXPECT_EQ(signer.catalogFile, ExtractFilePath(store) + "vnet.cat");
    EXPECT_EQ(signer.digitalSigner, "Vandrel Test Signer");

    InfInformation info;
    ASSERT_TRUE(SetupGetInfInformation(name.c_str(), &info));
    InfOriginalFileInfo original;
    AltPlatformInfo alt;
    // Windows 10 on x86 picks CatalogFile.NTx86. AMD64 has no decoration of its own, so it gets
    // the plain CatalogFile.
    alt.majorVersion = 10;
    alt.processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    ASSERT_TRUE(SetupQueryInfOriginalFileInformation(info, &original, &alt));
    EXPECT_EQ(original.originalCatalogName, "vnet32.cat");
    alt.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    ASSERT_TRUE(SetupQueryInfOriginalFileInformation(info, &original, &alt));
    EXPECT_EQ(original.originalCatalogName, "vnet.cat");
}

// Windows' order: a hardware-ID match before a compatible-ID match, then signed, then the newer date,
// then the higher version. Without forcing, DiInstallDriver replaces only a worse driver.
TEST_F(DeviceInstallTest, DiInstallDriverReplacesOnlyAWorseDriver) {
    struct Case {
        const char* name;
        PackageSpec package;
        bool replaces;
    } cases[] = {
        {"newer date", Pkg("06/15/2021", "1.0.0.0"), true},
        {"older date, higher version", Pkg("06/15/2018", "99.0.0.0"), false},
        {"same date, higher version", Pkg("01/01/2019", "9.2.0.0"), true},
        {"same date, lower version", Pkg("01/01/2019", "9.0.0.0"), false},
        {"compatible ID only, newer", Pkg("06/15/2021", "10.0.1.5", {"PCI\\VEN_10EC&CC_020000"}), false},
        {"signed, older date", Signed(Pkg("06/15/2018", "8.0.0.0")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetNic();
        ASSERT_EQ(DriverValue("DriverVersion"), "9.1.0.0");
        // &c - cases is the case's index, giving each case its own folder, p0 to p5.
        std::string inf = WritePackage(std::string("p") + std::to_string(&c - cases), c.package);
        bool reboot = false;
        ASSERT_TRUE(DiInstallDriver(inf.c_str(), 0, &reboot)) << GetLastError();
        // A case counts as replaced when the driver key now holds the package's version.
        EXPECT_EQ(DriverValue("DriverVersion") == c.package.version, c.replaces);
        // UpdateDriverForPlugAndPlayDevices without INSTALLFLAG_FORCE follows the same order.
        if (!c.replaces) {
            // The non-forced update refuses with ERROR_NO_MORE_ITEMS, while DIIRFLAG_FORCE_INF
            // installs the worse driver anyway.
            EXPECT_FALSE(UpdateDriverForPlugAndPlayDevices(kNicHwid, inf.c_str(), 0, &reboot));
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            ASSERT_TRUE(DiInstallDriver(inf.c_str(), DIIRFLAG_FORCE_INF, &reboot));
            EXPECT_EQ(DriverValue("DriverVersion"), c.package.version);
        }
    }
}

TEST_F(DeviceInstallTest, CallsThatCannotInstallGiveWindowsErrors) {
    std::string inf = WritePackage("nic", {});
    bool reboot = false;
    EXPECT_FALSE(
        UpdateDriverForPlugAndPlayDevices("PCI\\VEN_FFFF&DEV_0001", inf.c_str(), INSTALLFLAG_FORCE, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    EXPECT_FALSE(
        UpdateDriverForPlugAndPlayDevices(kNicHwid, "C:\\Packages\\none\\x.inf", INSTALLFLAG_FORCE, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(WriteFileBytes("C:\\Packages\\nic\\bad.inf", "not an inf at all"));
    EXPECT_FALSE(DiInstallDriver("C:\\Packages\\nic\\bad.inf", 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_GENERAL_SYNTAX);

    // Acting as a 32-bit process, both install calls fail with ERROR_IN_WOW64. None of the calls
    // in this test changed the driver, as the last check confirms.
    SetCurrentProcessBitnessForTesting(32);
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevices(kNicHwid, inf.c_str(), INSTALLFLAG_FORCE, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_IN_WOW64);
    EXPECT_FALSE(DiInstallDriver(inf.c_str(), 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_IN_WOW64);
    SetCurrentProcessBitnessForTesting(0);
    EXPECT_EQ(DriverValue("DriverVersion"), "9.1.0.0");
}

// Each case scripts one installer outcome. It checks the call's result, last error, reboot flag,
// driver version, problem code, DN_NEED_RESTART and whether the INF survived, then plays the
// reboot and checks again.
TEST_F(DeviceInstallTest, ScriptedOutcomes) {
    struct Case {
        const char* name;
        sim::InstallerRule rule;
        bool result;
        uint32_t error;
        bool reboot;
        bool changedNow;
        bool changedAfterReboot;
        uint32_t problem;
        bool infKept;
    } cases[] = {
        {"fail 1072", {sim::InstallerAction::Fail, 1072, 1}, false, 1072, false, false, false, 0, true},
        {"fail 0xE0000244",
         {sim::InstallerAction::Fail, 0xE0000244, 1},
         false,
         0xE0000244,
         false,
         false,
         false,
         0,
         true},
        {"reboot-required",
         {sim::InstallerAction::RebootRequired, 0, 1},
         true,
         0,
         true,
         false,
         true,
         0,
         true},
        {"no-change", {sim::InstallerAction::NoChange, 0, 1}, true, 0, false, false, false, 0, true},
        {"antivirus",
         {sim::InstallerAction::AntivirusDeletesInf, 0, 1},
         false,
         ERROR_FILE_NOT_FOUND,
         false,
         false,
         false,
         0,
         false},
        {"device-fails-after",
         {sim::InstallerAction::DeviceFailsAfter, 0, 1},
         true,
         0,
         false,
         true,
         true,
         CM_PROB_FAILED_START,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ResetNic();
        // Each case gets its own folder, s0 to s5, because the antivirus case deletes its INF.
        std::string inf = WritePackage(std::string("s") + std::to_string(&c - cases), {});
        // The rule's count of 1 means the single install call below uses it up.
        ASSERT_TRUE(sim::AddInstallerRule(c.rule, error)) << error;
        bool reboot = false;
        // Cleared first, so the cases expecting error 0 can tell success from a leftover code.
        SetLastError(0);
        EXPECT_EQ(UpdateDriverForPlugAndPlayDevices(kNicHwid, inf.c_str(), INSTALLFLAG_FORCE, &reboot),
                  c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(reboot, c.reboot);
        EXPECT_EQ(DriverValue("DriverVersion") == "10.0.1.5", c.changedNow);
        uint32_t status = 0;
        EXPECT_EQ(Problem(&status), c.problem);
        EXPECT_EQ((status & DN_NEED_RESTART) != 0, c.reboot);
        EXPECT_EQ(FileExists(inf), c.infKept);
        EXPECT_TRUE(sim::InstallerScript().empty()); // --next 1 spent

        // Completing pending driver installs and then pending device operations plays the reboot.
        // A reboot-required install only takes effect here, and the restart flag must be gone in
        // every case.
        ASSERT_TRUE(sim::CompletePendingDriverInstalls(error)) << error;
        ASSERT_TRUE(sim::CompletePendingDeviceOperations(error)) << error;
        EXPECT_EQ(DriverValue("DriverVersion") == "10.0.1.5", c.changedAfterReboot);
        EXPECT_EQ(Problem(&status), c.problem);
        EXPECT_EQ(status & DN_NEED_RESTART, 0u);
    }
}

TEST_F(DeviceInstallTest, ARuleWithoutCountStaysUntilCleared) {
    std::string inf = WritePackage("nic", {});
    std::string error;
    // A count of -1 keeps the Fail rule in force. It was added first, so it answers all three
    // calls and the NoChange rule behind it is never reached. Clearing removes both rules, so the
    // next install really installs.
    ASSERT_TRUE(sim::AddInstallerRule({sim::InstallerAction::Fail, ERROR_SERVICE_DISABLED, -1}, error));
    ASSERT_TRUE(sim::AddInstallerRule({sim::InstallerAction::NoChange, 0, 1}, error));
    bool reboot = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(DiInstallDriver(inf.c_str(), DIIRFLAG_FORCE_INF, &reboot));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    }
    ASSERT_TRUE(sim::ClearInstallerScript(error));
    EXPECT_TRUE(DiInstallDriver(inf.c_str(), DIIRFLAG_FORCE_INF, &reboot));
    EXPECT_EQ(DriverValue("DriverVersion"), "10.0.1.5");
}

TEST_F(DeviceInstallTest, VerifyReadsThePackageCatalog) {
    InfSignerInfo signer;
    std::string unsignedInf = WritePackage("nic", {});
    // An INF without a CatalogFile gives ERROR_NO_CATALOG_FOR_OEM_INF. A path that does not exist
    // gives ERROR_PATH_NOT_FOUND rather than the file error.
    EXPECT_FALSE(SetupVerifyInfFile(unsignedInf.c_str(), &signer));
    EXPECT_EQ(GetLastError(), ERROR_NO_CATALOG_FOR_OEM_INF);
    EXPECT_FALSE(SetupVerifyInfFile("C:\\Packages\\none\\x.inf", &signer));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A real signed package of the corpus.
    const char* env = std::getenv("VANDREL_CORPORA");
    // The corpus root comes from VANDREL_CORPORA when that is set, otherwise from the build-time
    // default. The test is skipped when the catalog cannot be read from the host.
    const std::string corpus = std::string(env ? env : VANDREL_CORPORA_DIR) +
                               "/codebndr__windows-drivers-installer/drivers/arduino/";
    if (ReadHostFile(corpus + "arduino.cat").empty())
        GTEST_SKIP() << "corpus not found: " << corpus;
    ASSERT_TRUE(ForceDirectories("C:\\Packages\\arduino"));
    ASSERT_TRUE(WriteFileBytes("C:\\Packages\\arduino\\arduino.inf", ReadHostFile(corpus + "arduino.inf")));
    ASSERT_TRUE(WriteFileBytes("C:\\Packages\\arduino\\arduino.cat", ReadHostFile(corpus + "arduino.cat")));
    // The result is checked only after the catalog path and signer, which must be filled in even
    // when the call fails.
    bool ok = SetupVerifyInfFile("C:\\Packages\\arduino\\arduino.inf", &signer);
    EXPECT_TRUE(base::EqualsNoCase(signer.catalogFile, "C:\\Packages\\arduino\\arduino.cat"))
        << signer.catalogFile;
    EXPECT_FALSE(signer.digitalSigner.empty());
    // The catalog predates Windows 10: it is signed but does not cover this system.
    EXPECT_TRUE(ok || GetLastError() == ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH) << GetLastError();
}

TEST_F(DeviceInstallTest, DelayedFileOperationsWaitForTheReboot) {
    ASSERT_TRUE(ForceDirectories("C:\\work"));
    ASSERT_TRUE(WriteFileBytes("C:\\work\\marker.restart", ""));
    ASSERT_TRUE(WriteFileBytes("C:\\work\\new.bin", "new"));
    // A null target queues a delete at reboot. REPLACE_EXISTING lets the queued move overwrite
    // old.bin.
    ASSERT_TRUE(MoveFileEx("C:\\work\\marker.restart", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileEx("C:\\work\\new.bin", "C:\\work\\old.bin",
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // A missing source fails at once with ERROR_FILE_NOT_FOUND and is not queued. That leaves two
    // operations waiting, and the marker still exists.
    EXPECT_FALSE(MoveFileEx("C:\\work\\missing", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FileExists("C:\\work\\marker.restart"));
    EXPECT_EQ(sim::DelayedFileOperations().size(), 2u);

    std::string error;
    // Running the queue deletes the marker, moves new.bin onto old.bin and empties the queue.
    ASSERT_TRUE(sim::CompleteDelayedFileOperations(error)) << error;
    EXPECT_FALSE(FileExists("C:\\work\\marker.restart"));
    EXPECT_FALSE(FileExists("C:\\work\\new.bin"));
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes("C:\\work\\old.bin", bytes));
    EXPECT_EQ(bytes, "new");
    EXPECT_TRUE(sim::DelayedFileOperations().empty());
}

} // namespace
