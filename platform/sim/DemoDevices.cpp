// The devices of the built-in machines: the demo laptop (an 11th-generation Intel notebook with real
// vendor and device IDs), the few system devices of every machine, and generated big machines.

#include "platform/sim/DeviceTree.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "platform/Devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

namespace platform::sim {

namespace {

// Class GUIDs.
constexpr const char* kSystem = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kComputer = "{4D36E966-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kDisplay = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kMedia = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kNet = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kUsb = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kHid = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
constexpr const char* kMouse = "{4D36E96F-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kKeyboard = "{4D36E96B-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kScsi = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kHdc = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kDisk = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kVolume = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr const char* kMonitor = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kBluetooth = "{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}";
constexpr const char* kCamera = "{CA3E7AB9-B4C3-4AE6-8251-579EF933890F}";
constexpr const char* kBiometric = "{53D29EF7-377C-4D14-864B-EB3A85769359}";
constexpr const char* kProcessor = "{50127DC3-0F36-415E-A6CC-4CB3BE910B65}";
constexpr const char* kBattery = "{72631E54-78A4-11D0-BCF7-00AA00B7B32A}";
constexpr const char* kPrinter = "{4D36E979-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kPrintQueue = "{1ED2BBF9-11F0-4084-B21F-AD83A8E6DCDC}";
constexpr const char* kAudioEndpoint = "{C166523C-FE0C-4A94-A586-F1A80CFBBF3E}";
constexpr const char* kSoftwareComponent = "{5C4C3332-344D-483C-8739-259E934C9CC8}";
constexpr const char* kSecurity = "{D94EE5D8-D189-4994-83D2-F68D7D41B0E6}";
constexpr const char* kFirmware = "{F2E7DD72-6468-4E36-B6F1-6488F42C1B52}";
constexpr const char* kWpd = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr const char* kLegacy = "{8ECC055D-047F-11D1-A537-0000F8753ED1}";
constexpr const char* kUnknown = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kUsbDevice = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";

std::string Hex(uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", width, v);
    return buf;
}

uint64_t Day(int y, int m, int d) {
    return base::DateTimeToFileTime(base::EncodeDate(y, m, d) + 0.4);
}

// An in-box driver of the running Windows (all share the build's version and the 2006 date).
DriverSpec Inbox(const MachineProfile& p, const char* inf, const char* section) {
    DriverSpec d;
    d.inf = inf;
    d.section = section;
    d.provider = "Microsoft";
    d.version =
        std::to_string(p.major) + "." + std::to_string(p.minor) + "." + std::to_string(p.build) + ".1";
    d.date = "6-21-2006";
    return d;
}

DriverSpec Oem(const std::string& inf, const std::string& section, const std::string& provider,
               const std::string& version, const std::string& date) {
    DriverSpec d;
    d.inf = inf;
    d.section = section;
    d.provider = provider;
    d.version = version;
    d.date = date;
    return d;
}

DeviceSpec Dev(const std::string& id, const char* cls, const std::string& desc, const std::string& mfg,
               std::vector<std::string> hw, std::vector<std::string> compat = {}) {
    DeviceSpec d;
    d.id = id;
    d.classGuid = cls ? cls : "";
    d.deviceDesc = desc;
    d.mfg = mfg;
    d.hardwareIds = std::move(hw);
    d.compatibleIds = std::move(compat);
    d.capabilities = 0x30; // unique ID, silent install: most system devices
    d.firstInstallDate = Day(2021, 3, 15);
    d.installDate = Day(2021, 3, 15);
    return d;
}

// A PCI function with the IDs the PCI bus reports on Windows 10 (hardware IDs, then the compatible
// IDs in decreasing compatibility; DT_ only on PCI Express).
DeviceSpec Pci(uint32_t ven, uint32_t dev, uint32_t subsys, uint32_t rev, uint32_t cc,
               const std::string& instance, const char* cls, const std::string& desc, const std::string& mfg,
               const std::string& service, std::optional<DriverSpec> driver, bool express = true) {
    std::string v = "PCI\\VEN_" + Hex(ven, 4), vd = v + "&DEV_" + Hex(dev, 4);
    std::string c6 = Hex(cc, 6), c4 = Hex(cc >> 8, 4), r = Hex(rev, 2), s = Hex(subsys, 8);
    std::vector<std::string> hw = {vd + "&SUBSYS_" + s + "&REV_" + r, vd + "&SUBSYS_" + s, vd + "&CC_" + c6,
                                   vd + "&CC_" + c4};
    std::vector<std::string> compat = {vd + "&REV_" + r, vd, v + "&CC_" + c6, v + "&CC_" + c4, v};
    if (express)
        compat.push_back("PCI\\CC_" + c6 + "&DT_0");
    compat.push_back("PCI\\CC_" + c6);
    compat.push_back("PCI\\CC_" + c4);
    DeviceSpec d = Dev(vd + "&SUBSYS_" + s + "&REV_" + r + "\\" + instance, cls, desc, mfg, hw, compat);
    d.service = service;
    d.driver = std::move(driver);
    d.busDesc = desc;
    d.capabilities = 0;
    uint32_t slot = 0;
    std::sscanf(instance.substr(instance.rfind('&') + 1).c_str(), "%x", &slot);
    d.location = "PCI bus 0, device " + std::to_string(slot >> 3) + ", function " + std::to_string(slot & 7);
    d.address = ((slot >> 3) << 16) | (slot & 7);
    d.uiNumber = slot >> 3;
    d.extraValues.emplace_back("UINumberDescFormat",
                               RegValue::Sz("@System32\\drivers\\pci.sys,#65536;PCI Slot %1!u!"));
    return d;
}

std::vector<std::string> UsbIds(uint32_t vid, uint32_t pid, uint32_t rev, const std::string& mi = "") {
    std::string b = "USB\\VID_" + Hex(vid, 4) + "&PID_" + Hex(pid, 4);
    return {b + "&REV_" + Hex(rev, 4) + mi, b + mi};
}

std::vector<std::string> UsbClass(uint32_t cls, uint32_t sub, uint32_t prot) {
    std::string c = "USB\\Class_" + Hex(cls, 2);
    return {c + "&SubClass_" + Hex(sub, 2) + "&Prot_" + Hex(prot, 2), c + "&SubClass_" + Hex(sub, 2), c};
}

DeviceSpec Usb(uint32_t vid, uint32_t pid, uint32_t rev, const std::string& instance, const char* cls,
               const std::string& desc, const std::string& mfg, const std::string& service,
               std::optional<DriverSpec> driver, std::vector<std::string> compat,
               const std::string& mi = "") {
    std::vector<std::string> hw = UsbIds(vid, pid, rev, mi);
    std::string device = "USB\\VID_" + Hex(vid, 4) + "&PID_" + Hex(pid, 4) + mi;
    DeviceSpec d = Dev(device + "\\" + instance, cls, desc, mfg, hw, std::move(compat));
    d.service = service;
    d.driver = std::move(driver);
    d.busDesc = desc;
    d.capabilities = 0x84; // removable, surprise removal OK
    return d;
}

std::string Ind(const char* inf, const char* key, const std::string& text) {
    return std::string("@") + inf + ",%" + key + "%;" + text;
}

} // namespace

std::vector<DeviceSpec> BaseDevices(const MachineProfile& p) {
    std::vector<DeviceSpec> v;
    DeviceSpec hal =
        Dev("ROOT\\ACPI_HAL\\0000", kComputer, "ACPI x64-based PC", "(Standard computers)", {"acpiapic"}, {});
    if (!p.is64)
        hal.deviceDesc = "ACPI x86-based PC";
    hal.driver = Inbox(p, "hal.inf", "ACPIAPIC_AMD64_HAL");
    hal.capabilities = 0;
    v.push_back(hal);
    DeviceSpec acpi = Dev("ACPI_HAL\\PNP0C08\\0", kSystem, "Microsoft ACPI-Compliant System", "Microsoft",
                          {"ACPI_HAL\\PNP0C08", "*PNP0C08"});
    acpi.service = "ACPI";
    acpi.driver = Inbox(p, "acpi.inf", "ACPI_Inst.NT");
    v.push_back(acpi);
    DeviceSpec root = Dev("ACPI\\PNP0A08\\0", kSystem, "PCI Express Root Complex",
                          "(Standard system devices)", {"ACPI\\PNP0A08", "*PNP0A08"}, {"*PNP0A03"});
    root.service = "pci";
    root.parentIdPrefix = "3&11583659&0";
    root.location = "PCI bus 0, device 0, function 0";
    root.driver = Inbox(p, "machine.inf", "PCI_DRV_ROOT");
    v.push_back(root);
    DeviceSpec disp = Dev("ROOT\\BasicDisplay\\0000", kDisplay, "Microsoft Basic Display Driver",
                          "(Standard display types)", {"ROOT\\BasicDisplay"});
    disp.service = "BasicDisplay";
    disp.driver = Inbox(p, "basicdisplay.inf", "MSBDA");
    v.push_back(disp);
    DeviceSpec vol = Dev("ROOT\\volmgr\\0000", kSystem, "Volume Manager", "Microsoft", {"ROOT\\VOLMGR"});
    vol.service = "volmgr";
    vol.driver = Inbox(p, "machine.inf", "volmgr_install");
    v.push_back(vol);
    return v;
}

std::vector<DeviceSpec> DemoDevices(const MachineProfile& p) {
    std::vector<DeviceSpec> v = BaseDevices(p);
    auto add = [&](DeviceSpec d) -> DeviceSpec& {
        v.push_back(std::move(d));
        return v.back();
    };
    const std::string pciInst = "3&11583659&0&";
    const uint32_t lenovo = 0x22D217AA; // subsystem 22D2, vendor 17AA

    // Firmware, ACPI and processors.
    for (const auto& [hid, desc, inst] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"PNP0C0C", "ACPI Power Button", "2&daba3ff&1"},
             {"PNP0C0D", "ACPI Lid", "2&daba3ff&1"},
             {"PNP0C0E", "ACPI Sleep Button", "2&daba3ff&1"},
             {"PNP0C14", "Microsoft Windows Management Interface for ACPI", "MTMN"},
             {"PNP0C02", "Motherboard resources", "1"},
             {"PNP0B00", "System CMOS/real time clock", "2&daba3ff&1"},
             {"PNP0103", "High precision event timer", "0"},
             {"PNP0000", "Programmable interrupt controller", "4&1d401fb5&0"},
             {"PNP0C09", "Microsoft ACPI-Compliant Embedded Controller", "1"},
             {"INT33A1", "Intel(R) Power Engine Plug-in", "1"}}) {
        DeviceSpec& d =
            add(Dev(std::string("ACPI\\") + hid + "\\" + inst, kSystem, desc, "(Standard system devices)",
                    {std::string("ACPI\\") + hid, std::string("*") + hid}));
        d.driver = Inbox(p, "machine.inf", "NO_DRV");
        d.service = std::string(hid) == "PNP0C09" ? "" : "";
    }
    DeviceSpec& battery =
        add(Dev("ACPI\\PNP0C0A\\1", kBattery, "Microsoft ACPI-Compliant Control Method Battery", "Microsoft",
                {"ACPI\\PNP0C0A", "*PNP0C0A"}));
    battery.service = "CmBatt";
    battery.driver = Inbox(p, "cmbatt.inf", "CmBatt_Inst");
    DeviceSpec& ac = add(Dev("ACPI\\ACPI0003\\2&daba3ff&1", kBattery, "Microsoft AC Adapter", "Microsoft",
                             {"ACPI\\ACPI0003", "*ACPI0003"}));
    ac.service = "CmBatt";
    ac.driver = Inbox(p, "cmbatt.inf", "AcAdapter_Inst");
    DeviceSpec& tpm = add(Dev("ACPI\\MSFT0101\\1", kSecurity, "Trusted Platform Module 2.0", "(Standard)",
                              {"ACPI\\MSFT0101", "*MSFT0101"}));
    tpm.service = "TPM";
    tpm.driver = Inbox(p, "tpm.inf", "Tpm2BaseInstall");
    DeviceSpec& fw =
        add(Dev("UEFI\\RES_{A1B2C3D4-1F2E-4A5B-9C8D-7E6F5A4B3C2D}\\0", kFirmware, "System Firmware", "LENOVO",
                {"UEFI\\RES_{A1B2C3D4-1F2E-4A5B-9C8D-7E6F5A4B3C2D}&REV_1450"},
                {"UEFI\\RES_{A1B2C3D4-1F2E-4A5B-9C8D-7E6F5A4B3C2D}"}));
    fw.driver = Oem("oem1.inf", "Firmware_Install", "LENOVO", "0.1.45.0", "2-3-2021");
    const std::string cpu =
        "ACPI\\GenuineIntel_-_Intel64_Family_6_Model_140_-_11th_Gen_Intel(R)_Core(TM)_i7-1165G7_@_2.80GHz";
    for (int i = 0; i < 8; ++i) {
        DeviceSpec& d = add(Dev(
            cpu + "\\_" + std::to_string(i), kProcessor, "Intel Processor", "Intel",
            {cpu,
             "*GenuineIntel_-_Intel64_Family_6_Model_140_-_11th_Gen_Intel(R)_Core(TM)_i7-1165G7_@_2.80GHz",
             "ACPI\\GenuineIntel_-_Intel64_Family_6_Model_140", "*GenuineIntel_-_Intel64_Family_6_Model_140",
             "ACPI\\GenuineIntel_-_Intel64_Family_6", "*GenuineIntel_-_Intel64_Family_6",
             "ACPI\\GenuineIntel_-_Intel64", "*GenuineIntel_-_Intel64", "ACPI\\GenuineIntel",
             "*GenuineIntel"}));
        d.friendlyName = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz";
        d.service = "intelppm";
        d.driver = Inbox(p, "cpu.inf", "IntelPPM_Inst.NT");
        d.driver->desc = "Intel Processor";
    }

    // Chipset (PCI). Devices the Intel chipset INF names carry its 1968 date, as the real ones do.
    auto chipset = [&](uint32_t dev, uint32_t cc, const char* slot, const std::string& desc) -> DeviceSpec& {
        DriverSpec drv = Oem("oem2.inf", "Needs_NO_DRV", "INTEL", "10.1.36.7", "7-18-1968");
        return add(Pci(0x8086, dev, lenovo, 0x20, cc, pciInst + slot, kSystem, desc, "INTEL", "", drv));
    };
    chipset(0x9A14, 0x060000, "00", "Intel(R) Host Bridge/DRAM Registers - 9A14");
    chipset(0xA082, 0x060100, "F8", "Intel(R) LPC Controller (U Premium) - A082");
    chipset(0xA0A3, 0x0C0500, "FC", "Intel(R) SMBus - A0A3");
    chipset(0xA0A4, 0x0C8000, "FD", "Intel(R) SPI (flash) Controller - A0A4");
    chipset(0xA0EF, 0x050000, "A2", "Intel(R) Shared SRAM - A0EF");
    chipset(0x9A23, 0x060400, "38", "Intel(R) PCI Express Root Port #0 - 9A23").service = "pci";
    chipset(0xA0B0, 0x060400, "E0", "Intel(R) PCI Express Root Port #9 - A0B0").service = "pci";
    chipset(0xA0BD, 0x060400, "E5", "Intel(R) PCI Express Root Port #6 - A0BD").service = "pci";
    DeviceSpec& gna = add(Pci(0x8086, 0x9A11, lenovo, 0x01, 0x088000, pciInst + "40", kSystem,
                              "Gaussian Mixture Model - 9A11", "INTEL", "", std::nullopt));
    gna.problem = CM_PROB_FAILED_INSTALL; // the Windows 10 in-box set has no driver for it
    gna.configFlags = CONFIGFLAG_FAILEDINSTALL;
    gna.installState = CM_INSTALL_STATE_FAILED_INSTALL;
    gna.mfg.clear();
    gna.deviceDesc = "Base System Device";
    gna.classGuid = kUnknown;
    DeviceSpec& dtt = add(Pci(0x8086, 0x9A03, lenovo, 0x01, 0x118000, pciInst + "20", kSystem,
                              "Intel(R) Dynamic Tuning Processor Participant", "Intel", "dptf_cpu",
                              Oem("oem11.inf", "DPTF_CPU_Install", "Intel", "8.7.10600.20700", "1-20-2021")));
    (void)dtt;
    DeviceSpec& me = add(Pci(0x8086, 0xA0E0, lenovo, 0x20, 0x078000, pciInst + "B0", kSystem,
                             "Intel(R) Management Engine Interface #1", "Intel", "MEIx64",
                             Oem("oem3.inf", "MEI_i2_TGL", "Intel", "2040.100.0.1029", "9-3-2020")));
    me.deviceDesc = Ind("oem3.inf", "HECI_DESC", "Intel(R) Management Engine Interface #1");
    for (const auto& [dev, slot, n] : std::vector<std::tuple<uint32_t, const char*, int>>{
             {0xA0E8, "A8", 0}, {0xA0E9, "A9", 1}, {0xA0C5, "AC", 4}, {0xA0C6, "AD", 5}}) {
        std::string desc = "Intel(R) Serial IO I2C Host Controller - " + Hex(dev, 4);
        DeviceSpec& d = add(Pci(
            0x8086, dev, lenovo, 0x20, 0x0C8000, pciInst + slot, kSystem, desc, "Intel Corporation",
            "iaLPSS2i_I2C_TGL",
            Oem("oem4.inf", "iaLPSS2i_I2C_TGL_Device", "Intel Corporation", "30.100.2031.2", "7-30-2020")));
        d.parentIdPrefix = n == 0 ? "4&2f6b3c1d&0" : "";
    }

    // Graphics, audio, network, storage controllers and USB controllers.
    DeviceSpec& gpu =
        add(Pci(0x8086, 0x9A49, lenovo, 0x01, 0x030000, pciInst + "10", kDisplay,
                "Intel(R) Iris(R) Xe Graphics", "Intel Corporation", "igfx",
                Oem("oem12.inf", "iTGLD_w10_DS", "Intel Corporation", "27.20.100.8935", "11-10-2020")));
    gpu.deviceDesc = Ind("oem12.inf", "iTGLGT2", "Intel(R) Iris(R) Xe Graphics");
    gpu.mfg = Ind("oem12.inf", "Intel", "Intel Corporation");
    gpu.extraValues.emplace_back("LowerFilters", RegValue::MultiSz({"IntelGFXFW"}));

    DeviceSpec& sst = add(
        Pci(0x8086, 0xA0C8, lenovo, 0x20, 0x040100, pciInst + "FB", kSystem,
            "Intel(R) Smart Sound Technology (Intel(R) SST) Audio Controller", "Intel(R) Corporation",
            "IntcAudioBus",
            Oem("oem5.inf", "IntcAudioBus_Install", "Intel(R) Corporation", "10.29.0.5152", "12-7-2020")));
    sst.parentIdPrefix = "4&1a2e4c33&0";
    DeviceSpec& codec = add(Dev(
        "INTELAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA22D2&REV_1000\\4&1a2e4c33&0&0001", kMedia,
        "Realtek(R) Audio", "Realtek",
        {"INTELAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA22D2&REV_1000",
         "INTELAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA22D2", "INTELAUDIO\\FUNC_01&VEN_10EC&DEV_0287"},
        {"INTELAUDIO\\FUNC_01&VEN_10EC", "INTELAUDIO\\FUNC_01"}));
    codec.service = "IntcAzAudAddService";
    codec.driver = Oem("oem14.inf", "INTELAUDIO_HDAudio_ALC287", "Realtek Semiconductor Corp.", "6.0.9079.1",
                       "12-10-2020");
    codec.busDesc = "Realtek High Definition Audio(SST)";
    DeviceSpec& hdmi = add(Dev(
        "INTELAUDIO\\FUNC_01&VEN_8086&DEV_2812&SUBSYS_80860101&REV_1000\\4&1a2e4c33&0&0201", kMedia,
        "Intel(R) Display Audio", "Intel(R) Corporation",
        {"INTELAUDIO\\FUNC_01&VEN_8086&DEV_2812&SUBSYS_80860101&REV_1000",
         "INTELAUDIO\\FUNC_01&VEN_8086&DEV_2812&SUBSYS_80860101", "INTELAUDIO\\FUNC_01&VEN_8086&DEV_2812"},
        {"INTELAUDIO\\FUNC_01&VEN_8086", "INTELAUDIO\\FUNC_01"}));
    hdmi.service = "IntcDAud";
    hdmi.driver = Oem("oem6.inf", "IntcDAudModel", "Intel(R) Corporation", "10.27.0.8", "5-5-2020");
    DeviceSpec& dsp =
        add(Dev("INTELAUDIO\\DSP&VEN_8086&DEV_A0C8&SUBSYS_22D217AA&REV_0020\\4&1a2e4c33&0&0F00", kMedia,
                "Intel(R) Smart Sound Technology for Digital Microphones", "Intel(R) Corporation",
                {"INTELAUDIO\\DSP&VEN_8086&DEV_A0C8&SUBSYS_22D217AA&REV_0020",
                 "INTELAUDIO\\DSP&VEN_8086&DEV_A0C8&SUBSYS_22D217AA", "INTELAUDIO\\DSP&VEN_8086&DEV_A0C8"},
                {"INTELAUDIO\\DSP&VEN_8086"}));
    dsp.service = "IntcDMic";
    dsp.driver = Oem("oem15.inf", "IntcDMic_Install", "Intel(R) Corporation", "10.29.0.5152", "12-7-2020");
    // The HD Audio bus of the dock port (USB-C dock audio) with its function children.
    DeviceSpec& hda = add(Pci(0x8086, 0xA0C8, 0x22D317AA, 0x20, 0x040300, "3&11583659&0&F9", kMedia,
                              "High Definition Audio Controller", "Microsoft", "HDAudBus",
                              Inbox(p, "hdaudbus.inf", "HDAudio_Device.NT")));
    hda.parentIdPrefix = "4&2c4d0f8&0";
    for (const auto& [func, desc, inst, drv] :
         std::vector<std::tuple<const char*, const char*, const char*, int>>{
             {"FUNC_01&VEN_10EC&DEV_0257&SUBSYS_17AA22D3&REV_1000", "High Definition Audio Device", "0001",
              0},
             {"FUNC_02&VEN_10EC&DEV_0257&SUBSYS_17AA22D3&REV_1000", "Realtek HD Audio Modem", "0002", 1}}) {
        std::string f = func;
        std::string base = "HDAUDIO\\" + f.substr(0, f.rfind("&REV_"));
        DeviceSpec& d = add(Dev("HDAUDIO\\" + f + "\\4&2c4d0f8&0&" + inst, drv == 0 ? kMedia : nullptr, desc,
                                drv == 0 ? "Microsoft" : "",
                                {"HDAUDIO\\" + f, base, base.substr(0, base.rfind("&SUBSYS_"))},
                                {"HDAUDIO\\" + f.substr(0, 7) + "&VEN_10EC", "HDAUDIO\\" + f.substr(0, 7)}));
        if (drv == 0) {
            d.service = "HdAudAddService";
            d.driver = Inbox(p, "hdaudio.inf", "HdAudModel");
        } else {
            d.classGuid.clear(); // a modem function Windows has no class or driver for
            d.problem = CM_PROB_FAILED_INSTALL;
            d.configFlags = CONFIGFLAG_FAILEDINSTALL;
        }
    }

    DeviceSpec& wifi = add(
        Pci(0x8086, 0xA0F0, 0x00748086, 0x20, 0x028000, pciInst + "A3", kNet, "Intel(R) Wi-Fi 6 AX201 160MHz",
            "Intel Corporation", "Netwtw10",
            Oem("oem9.inf", "Install_MPCIEX_GEN_TGP_AX201_2x2_WinT", "Intel", "22.20.0.6", "10-14-2020")));
    wifi.friendlyName = "Intel(R) Wi-Fi 6 AX201 160MHz";
    DeviceSpec& eth = add(Pci(0x8086, 0x15FC, lenovo, 0x20, 0x020000, pciInst + "FE", kNet,
                              "Intel(R) Ethernet Connection (13) I219-V", "Intel", "e1dexpress",
                              Oem("oem8.inf", "E15FC.10.0.1", "Intel", "12.18.9.10", "4-29-2020")));
    eth.friendlyName = "Intel(R) Ethernet Connection (13) I219-V";
    // The card reader asks for a restart after its driver update.
    DeviceSpec& reader = add(
        Pci(0x10EC, 0x522A, lenovo, 0x01, 0xFF0000, "4&2f6b3c1d&0&00E5", kUsbDevice,
            "Realtek PCIE CardReader", "Realtek Semiconductor Corp.", "RtsPer",
            Oem("oem7.inf", "RTSPER.NT", "Realtek Semiconductor Corp.", "10.0.18362.31262", "3-11-2020")));
    reader.classGuid = "{A0A588A4-C46F-4B37-B7EA-C82FE89870C6}";
    reader.problem = CM_PROB_NEED_RESTART;
    reader.pending = kPendingRestart;
    DeviceSpec& nvme = add(Pci(0x144D, 0xA809, 0xA801144D, 0x00, 0x010802, "4&3a7f5c1b&0&00E0", kScsi,
                               "Standard NVM Express Controller", "Standard NVM Express Controller",
                               "stornvme", Inbox(p, "stornvme.inf", "Stornvme_Inst")));
    nvme.parentIdPrefix = "5&1f2c3d4e&0";
    nvme.busDesc = "SAMSUNG MZVL2512HCJQ-00BL7";
    DeviceSpec& sata =
        add(Pci(0x8086, 0xA0D3, lenovo, 0x20, 0x010601, pciInst + "B8", kHdc, "Standard SATA AHCI Controller",
                "Standard SATA AHCI Controller", "storahci", Inbox(p, "mshdc.inf", "msahci_Inst")));
    sata.present = false; // switched off in the firmware since the NVMe upgrade
    DeviceSpec& xhci = add(Pci(0x8086, 0xA0ED, lenovo, 0x20, 0x0C0330, pciInst + "A0", kUsb,
                               "USB xHCI Compliant Host Controller", "Generic USB xHCI Host Controller",
                               "USBXHCI", Inbox(p, "usbxhci.inf", "Generic.Install.NT")));
    xhci.parentIdPrefix = "4&8b1c2d3e&0";
    DeviceSpec& tbt = add(Pci(0x8086, 0x9A13, lenovo, 0x01, 0x0C0330, pciInst + "68", kUsb,
                              "USB xHCI Compliant Host Controller", "Generic USB xHCI Host Controller",
                              "USBXHCI", Inbox(p, "usbxhci.inf", "Generic.Install.NT")));
    tbt.parentIdPrefix = "4&3f3a9c2b&0";
    add(Pci(
        0x8086, 0x9A1B, lenovo, 0x01, 0x0C0340, pciInst + "6A", kSystem, "Thunderbolt(TM) Controller - 9A1B",
        "Intel(R) Corporation", "nhi",
        Oem("oem13.inf", "TbtHostController_Install", "Intel(R) Corporation", "1.41.1054.0", "11-17-2020")));
    add(Pci(
        0x8086, 0x9A1D, lenovo, 0x01, 0x0C0340, pciInst + "6B", kSystem, "Thunderbolt(TM) Controller - 9A1D",
        "Intel(R) Corporation", "nhi",
        Oem("oem13.inf", "TbtHostController_Install", "Intel(R) Corporation", "1.41.1054.0", "11-17-2020")));

    // Root hubs, USB devices, the composite receiver and its interfaces, HID.
    for (const auto& [id, prefix] : std::vector<std::pair<const char*, const char*>>{
             {"USB\\ROOT_HUB30\\4&8b1c2d3e&0&0", "5&1a8e3c2f&0"},
             {"USB\\ROOT_HUB30\\4&3f3a9c2b&0&0", "5&2b7d4e1a&0"}}) {
        DeviceSpec& d = add(Dev(id, kUsb, "USB Root Hub (USB 3.0)", "(Generic USB Hub)",
                                {"USB\\ROOT_HUB30&VID8086&PIDA0ED&REV0020", "USB\\ROOT_HUB30&VID8086&PIDA0ED",
                                 "USB\\ROOT_HUB30"}));
        d.service = "USBHUB3";
        d.parentIdPrefix = prefix;
        d.driver = Inbox(p, "usbhub3.inf", "Generic.Install.NT");
    }
    DeviceSpec& bt = add(Usb(0x8087, 0x0026, 0x0002, "5&1a8e3c2f&0&10", kBluetooth,
                             "Intel(R) Wireless Bluetooth(R)", "Intel Corporation", "BTHUSB",
                             Oem("oem10.inf", "ibtusb", "Intel Corporation", "22.20.0.3", "11-27-2020"),
                             UsbClass(0xE0, 0x01, 0x01)));
    bt.parentIdPrefix = "6&3a1c2b4d&0";
    for (const auto& [id, desc, hw] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"BTH\\MS_BTHPAN\\7&2b4c1f0a&0&2", "Bluetooth Device (Personal Area Network)", "BTH\\MS_BTHPAN"},
             {"BTH\\MS_RFCOMM\\7&2b4c1f0a&0&0", "Bluetooth Device (RFCOMM Protocol TDI)", "BTH\\MS_RFCOMM"},
             {"BTH\\MS_BTHLE\\7&2b4c1f0a&0&3", "Microsoft Bluetooth LE Enumerator", "BTH\\MS_BTHLE"},
             {"BTH\\MS_BTHBRB\\7&2b4c1f0a&0&1", "Microsoft Bluetooth Enumerator", "BTH\\MS_BTHBRB"}}) {
        DeviceSpec& d =
            add(Dev(id, std::string(hw) == "BTH\\MS_BTHPAN" ? kNet : kBluetooth, desc, "Microsoft", {hw}));
        d.driver =
            Inbox(p, std::string(hw) == "BTH\\MS_BTHPAN" ? "bthpan.inf" : "bth.inf", "BthEnum.Install");
        d.service = "BthEnum";
    }
    DeviceSpec& cam =
        add(Usb(0x04F2, 0xB681, 0x5405, "6&1b8c7e2&0&0000", kCamera, "Integrated Camera", "Microsoft",
                "usbvideo", Inbox(p, "usbvideo.inf", "USBVideo.NT"), UsbClass(0x0E, 0x01, 0x00), "&MI_00"));
    cam.friendlyName = "Integrated Camera";
    cam.busDesc = "Integrated Camera";
    DeviceSpec& camParent =
        add(Usb(0x04F2, 0xB681, 0x5405, "0001", kUsb, "USB Composite Device",
                "(Standard USB Host Controller)", "usbccgp", Inbox(p, "usb.inf", "Composite.Dev.NT"),
                {"USB\\DevClass_EF&SubClass_02&Prot_01", "USB\\DevClass_EF&SubClass_02", "USB\\DevClass_EF",
                 "USB\\COMPOSITE"}));
    camParent.parentIdPrefix = "6&1b8c7e2&0";
    DeviceSpec& finger =
        add(Usb(0x06CB, 0x00BD, 0x0000, "4c1a7b2f9e03", kBiometric, "Synaptics UWP WBDI", "Synaptics",
                "Synaptics_WBDI",
                Oem("oem17.inf", "Synaptics_WBDI_Install", "Synaptics", "5.5.3554.1001", "2-26-2021"),
                UsbClass(0xFF, 0x10, 0xFF)));
    finger.busDesc = "Prometheus MIS Touch Fingerprint Reader";
    // The wireless receiver: a composite device whose interfaces are its children.
    DeviceSpec& recv =
        add(Usb(0x046D, 0xC52B, 0x1211, "5&1a8e3c2f&0&2", kUsb, "USB Composite Device",
                "(Standard USB Host Controller)", "usbccgp", Inbox(p, "usb.inf", "Composite.Dev.NT"),
                {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                 "USB\\COMPOSITE"}));
    recv.parentIdPrefix = "6&2cc9c7f&0";
    recv.busDesc = "USB Receiver";
    for (const auto& [mi, sub, prot, prefix] :
         std::vector<std::tuple<const char*, uint32_t, uint32_t, const char*>>{
             {"&MI_00", 1, 1, "7&1f0e2d3c&0"},
             {"&MI_01", 1, 2, "7&2a9b8c7d&0"},
             {"&MI_02", 0, 0, "7&3c4d5e6f&0"}}) {
        std::string inst = std::string("6&2cc9c7f&0&000") + std::string(mi).substr(5);
        DeviceSpec& d =
            add(Usb(0x046D, 0xC52B, 0x1211, inst, kHid, "USB Input Device", "(Standard system devices)",
                    "HidUsb", Inbox(p, "input.inf", "HID_Inst.NT"), UsbClass(0x03, sub, prot), mi));
        d.parentIdPrefix = prefix;
        d.busDesc = "USB Receiver";
    }
    DeviceSpec& kbd = add(Dev("HID\\VID_046D&PID_C52B&MI_00\\7&1f0e2d3c&0&0000", kKeyboard,
                              "HID Keyboard Device", "(Standard keyboards)",
                              {"HID\\VID_046D&PID_C52B&REV_1211&MI_00", "HID\\VID_046D&PID_C52B&MI_00",
                               "HID\\VID_046D&UP:0001_U:0006", "HID_DEVICE_SYSTEM_KEYBOARD",
                               "HID_DEVICE_UP:0001_U:0006", "HID_DEVICE"}));
    kbd.service = "kbdhid";
    kbd.driver = Inbox(p, "keyboard.inf", "HID_Keyboard_Inst.NT");
    DeviceSpec& mouse = add(Dev("HID\\VID_046D&PID_C52B&MI_01&COL01\\7&2a9b8c7d&0&0000", kMouse,
                                "HID-compliant mouse", "Microsoft",
                                {"HID\\VID_046D&PID_C52B&REV_1211&MI_01&Col01",
                                 "HID\\VID_046D&PID_C52B&MI_01&Col01", "HID\\VID_046D&UP:0001_U:0002",
                                 "HID_DEVICE_SYSTEM_MOUSE", "HID_DEVICE_UP:0001_U:0002", "HID_DEVICE"}));
    mouse.service = "mouhid";
    mouse.driver = Inbox(p, "msmouse.inf", "HID_Mouse_Inst.NT");
    for (int col = 2; col <= 4; ++col) {
        std::string c = "Col0" + std::to_string(col);
        DeviceSpec& d = add(
            Dev("HID\\VID_046D&PID_C52B&MI_01&" + base::AsciiUpper(c) + "\\7&2a9b8c7d&0&000" +
                    std::to_string(col - 1),
                kHid, col == 2 ? "HID-compliant consumer control device" : "HID-compliant system controller",
                col == 2 ? "Microsoft" : "(Standard system devices)",
                {"HID\\VID_046D&PID_C52B&REV_1211&MI_01&" + c, "HID\\VID_046D&PID_C52B&MI_01&" + c,
                 col == 2 ? "HID_DEVICE_UP:000C_U:0001" : "HID_DEVICE_SYSTEM_CONTROL", "HID_DEVICE"}));
        d.driver =
            Inbox(p, col == 2 ? "hidserv.inf" : "machine.inf", col == 2 ? "HIDServ_Inst.NT" : "NO_DRV");
    }
    // Touchpad and the I2C HID keyboard controls.
    DeviceSpec& tpI2c = add(Dev("ACPI\\SYNA8004\\4&2f6b3c1d&0", kHid, "I2C HID Device", "Microsoft",
                                {"ACPI\\VEN_SYNA&DEV_8004", "ACPI\\SYNA8004", "*SYNA8004"}, {"PNP0C50"}));
    tpI2c.service = "hidi2c";
    tpI2c.driver = Inbox(p, "hidi2c.inf", "hidi2c_Device.NT");
    DeviceSpec& tp = add(Dev("HID\\SYNA8004&COL01\\5&3b2a1c0d&0&0000", kMouse,
                             "ThinkPad UltraNav Pointing Device", "Synaptics",
                             {"HID\\VEN_SYNA&DEV_8004&Col01", "HID\\SYNA8004&Col01", "HID\\*SYNA8004&Col01",
                              "HID_DEVICE_UP:0001_U:0002", "HID_DEVICE_SYSTEM_MOUSE", "HID_DEVICE"}));
    tp.service = "SynTP";
    tp.driver = Oem("oem16.inf", "SynTP_Inst_SMBus_HID", "Synaptics", "19.5.35.3", "3-30-2021");
    tp.driver->matchingId = "hid\\syna8004&col01";
    DeviceSpec& ptp =
        add(Dev("HID\\SYNA8004&COL02\\5&3b2a1c0d&0&0001", kHid, "HID-compliant touch pad", "Microsoft",
                {"HID\\VEN_SYNA&DEV_8004&Col02", "HID\\SYNA8004&Col02", "HID\\*SYNA8004&Col02",
                 "HID_DEVICE_UP:000D_U:0005", "HID_DEVICE"}));
    ptp.driver = Inbox(p, "input.inf", "HID_Raw_Inst.NT");
    DeviceSpec& hotkeys = add(Dev("ACPI\\LEN0268\\3&11583659&0", kSystem, "Lenovo PM Device", "LENOVO",
                                  {"ACPI\\VEN_LEN&DEV_0268", "ACPI\\LEN0268", "*LEN0268"}));
    hotkeys.service = "IBMPMDRV";
    hotkeys.driver = Oem("oem19.inf", "IBMPMDRV_Install", "LENOVO", "10.3.0.0", "1-19-2021");

    // Storage: the NVMe disk, volumes, a USB stick now and one seen before (same model: duplicates).
    DeviceSpec& disk = add(Dev("SCSI\\Disk&Ven_NVMe&Prod_SAMSUNG_MZVL2512\\5&1f2c3d4e&0&000000", kDisk,
                               "Disk drive", "(Standard disk drives)",
                               {"SCSI\\DiskNVMe____SAMSUNG_MZVL2512HCJQ-00BL7_",
                                "SCSI\\DiskNVMe____SAMSUNG_MZVL2512", "SCSI\\DiskNVMe____",
                                "SCSI\\NVMe____SAMSUNG_MZVL2512HC", "NVMe____SAMSUNG_MZVL2512HC", "GenDisk"},
                               {"SCSI\\Disk", "SCSI\\RAW"}));
    disk.friendlyName = "SAMSUNG MZVL2512HCJQ-00BL7";
    disk.service = "disk";
    disk.driver = Inbox(p, "disk.inf", "disk_install.NT");
    disk.driver->matchingId = "gendisk";
    for (int i = 1; i <= 3; ++i) {
        DeviceSpec& d = add(Dev("STORAGE\\Volume\\{a7e5d1f2-0c3b-11eb-9b1a-806e6f6e6963}#00000000001" +
                                    std::to_string(i) + "00000",
                                kVolume, "Volume", "Microsoft", {"STORAGE\\Volume"}));
        d.service = "volume";
        d.driver = Inbox(p, "volume.inf", "volume_install.NT");
    }
    DeviceSpec& stickOld = add(Usb(0x0781, 0x5581, 0x0100, "4C530001230921116252", kUsb,
                                   "USB Mass Storage Device", "Compatible USB storage device", "USBSTOR",
                                   Inbox(p, "usbstor.inf", "USBSTOR_BULK.NT"), UsbClass(0x08, 0x06, 0x50)));
    stickOld.present = false;
    stickOld.busDesc = " SanDisk 3.2Gen1";
    DeviceSpec& stick = add(Usb(0x0781, 0x5581, 0x0100, "4C530001110718103432", kUsb,
                                "USB Mass Storage Device", "Compatible USB storage device", "USBSTOR",
                                Inbox(p, "usbstor.inf", "USBSTOR_BULK.NT"), UsbClass(0x08, 0x06, 0x50)));
    stick.busDesc = " SanDisk 3.2Gen1";
    DeviceSpec& stickDisk =
        add(Dev("USBSTOR\\Disk&Ven_SanDisk&Prod_Ultra&Rev_1.00\\4C530001110718103432&0", kDisk, "Disk drive",
                "(Standard disk drives)",
                {"USBSTOR\\DiskSanDisk_Ultra___________1.00", "USBSTOR\\DiskSanDisk_Ultra___________",
                 "USBSTOR\\DiskSanDisk_", "USBSTOR\\SanDisk_Ultra___________1", "SanDisk_Ultra___________1",
                 "USBSTOR\\GenDisk", "GenDisk"}));
    stickDisk.friendlyName = "SanDisk Ultra USB Device";
    stickDisk.service = "disk";
    stickDisk.driver = Inbox(p, "disk.inf", "disk_install.NT");
    stickDisk.driver->matchingId = "gendisk";
    DeviceSpec& wpd =
        add(Dev("SWD\\WPDBUSENUM\\_??_USBSTOR#Disk&Ven_SanDisk&Prod_Ultra&Rev_1.00#4C530001110718103432&0#"
                "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                kWpd, "E:\\", "Generic", {"SWD\\GenericRaw", "SWD\\Generic"}));
    wpd.friendlyName = "SANDISK (E:)";
    wpd.service = "WUDFWpdFs";
    wpd.driver = Inbox(p, "wpdfs.inf", "WPD_FS.NT");
    wpd.driver->matchingId = "swd\\genericraw";

    // Printers: the USB laser printer, its print queue, and software printers.
    DeviceSpec& printerUsb =
        add(Usb(0x03F0, 0x222A, 0x0100, "VNC3K12345", kUsb, "USB Printing Support", "Microsoft", "usbprint",
                Inbox(p, "usbprint.inf", "NO_DRV_LOCAL"), UsbClass(0x07, 0x01, 0x02)));
    printerUsb.busDesc = "HP LaserJet Pro MFP M125nw";
    DeviceSpec& printer = add(
        Dev("USBPRINT\\HPLaserJet_Pro_MFP_M125nw\\7&1c3e5a7&0&USB001", kPrinter, "HP LaserJet Pro MFP M125nw",
            "HP", {"USBPRINT\\HPLaserJet_Pro_MFP_M125nw4BC9", "HPLaserJet_Pro_MFP_M125nw4BC9"}));
    printer.driver = Oem("oem20.inf", "HPLJPROMFPM125NW", "HP", "44.3.2612.20130", "9-18-2019");
    printer.driver->matchingId = "usbprint\\hplaserjet_pro_mfp_m125nw4bc9";
    for (const auto& [name, guid, present] : std::vector<std::tuple<const char*, const char*, bool>>{
             {"Microsoft Print to PDF", "{084f01fa-e634-4d77-83ee-074817c03581}", true},
             {"Microsoft XPS Document Writer", "{a2bd1d7c-4b5d-4a4e-9c3e-5b0f4e0a3c61}", true},
             {"HP LaserJet Pro MFP M125nw", "{5f0b8a3e-8e2c-4a1f-b2a4-0d7c6e5f4a3b}", true},
             {"OneNote for Windows 10", "{c4a6b2e8-1d3f-4e5a-9b7c-2f8e6d4a1b3c}", false}}) {
        DeviceSpec& d = add(Dev(std::string("SWD\\PRINTENUM\\") + guid, kPrintQueue, name, "Microsoft",
                                {"PRINTENUM\\LocalPrintQueue"}, {"PRINTENUM\\PrintQueue"}));
        d.friendlyName = name;
        d.present = present;
        d.driver = Inbox(p, "printqueue.inf", "NO_DRV");
        d.driver->matchingId = "printenum\\localprintqueue";
    }

    // Monitors: the panel, and an office monitor not attached now.
    DeviceSpec& panel = add(Dev("DISPLAY\\LEN40BA\\4&2a6f1b3c&0&UID8388688", kMonitor, "Generic PnP Monitor",
                                "(Standard monitor types)", {"MONITOR\\LEN40BA"}, {"*PNP09FF"}));
    panel.service = "monitor";
    panel.driver = Inbox(p, "monitor.inf", "PnPMonitor.Install");
    panel.driver->matchingId = "*pnp09ff";
    DeviceSpec& dell = add(Dev("DISPLAY\\DELA0E9\\5&1f7b2a4c&0&UID4353", kMonitor, "Dell U2415 (DisplayPort)",
                               "Dell Inc.", {"MONITOR\\DELA0E9"}, {"*PNP09FF"}));
    dell.service = "monitor";
    dell.present = false;
    dell.driver = Oem("oem21.inf", "DELA0E9.Install", "Dell Inc.", "1.0.0.0", "2-12-2014");

    // Audio endpoints and software devices.
    for (const auto& [guid, name] : std::vector<std::pair<const char*, const char*>>{
             {"{0.0.0.00000000}.{4b1a7c3e-2d5f-4e6a-8b9c-1d2e3f4a5b6c}", "Speakers (Realtek(R) Audio)"},
             {"{0.0.1.00000000}.{7c2e9f1a-3b4d-4c5e-9a8b-6d7e8f9a0b1c}",
              "Microphone Array (Intel(R) Smart Sound)"},
             {"{0.0.0.00000000}.{9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b}",
              "DELL U2415 (Intel(R) Display Audio)"}}) {
        DeviceSpec& d = add(Dev(std::string("SWD\\MMDEVAPI\\") + guid, kAudioEndpoint, name, "Microsoft",
                                {"MMDEVAPI\\AudioEndpoints"}));
        d.friendlyName = name;
        d.driver = Inbox(p, "audioendpoint.inf", "NO_DRV");
        d.driver->matchingId = "mmdevapi\\audioendpoints";
    }
    v.back().present = false; // the monitor's speakers left with the monitor
    for (const auto& [id, desc, hw, cls] :
         std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {"SWD\\MSRRAS\\MS_NDISWANIP", "WAN Miniport (IP)", "ms_ndiswanip", kNet},
             {"SWD\\MSRRAS\\MS_NDISWANIPV6", "WAN Miniport (IPv6)", "ms_ndiswanipv6", kNet},
             {"SWD\\MSRRAS\\MS_NDISWANBH", "WAN Miniport (Network Monitor)", "ms_ndiswanbh", kNet},
             {"SWD\\MSRRAS\\MS_AGILEVPNMINIPORT", "WAN Miniport (IKEv2)", "ms_agilevpnminiport", kNet},
             {"SWD\\MSRRAS\\MS_L2TPMINIPORT", "WAN Miniport (L2TP)", "ms_l2tpminiport", kNet},
             {"SWD\\MSRRAS\\MS_PPTPMINIPORT", "WAN Miniport (PPTP)", "ms_pptpminiport", kNet},
             {"SWD\\MSRRAS\\MS_SSTPMINIPORT", "WAN Miniport (SSTP)", "ms_sstpminiport", kNet},
             {"SWD\\MSRRAS\\MS_PPPOEMINIPORT", "WAN Miniport (PPPOE)", "ms_pppoeminiport", kNet},
             {"SWD\\IP_TUNNEL_VBUS\\IP_TUNNEL_DEVICE_ROOT", "Microsoft IP-HTTPS Platform Adapter",
              "IP_TUNNEL_VBUS", kNet},
             {"SWD\\RADIO\\{3DB5895D-CC28-44B3-AD3D-6F0138ED6A03}", "Microsoft Radio Device Enumeration Bus",
              "SWD\\RADIO", kSystem}}) {
        DeviceSpec& d =
            add(Dev(std::string(id) + (std::count(id, id + std::strlen(id), '\\') == 1 ? "\\0000" : ""), cls,
                    desc, "Microsoft", {hw}));
        d.driver =
            Inbox(p, base::StartsWithNoCase(id, "SWD\\MSRRAS") ? "netrasa.inf" : "nettun.inf", "Ndi-Mp-Ip");
    }
    DeviceSpec& hdaComponent =
        add(Dev("SWC\\VEN_10EC&AID_0001\\0000", kSoftwareComponent, "Realtek Audio Effects Component",
                "Realtek", {"SWC\\VEN_10EC&AID_0001"}, {"SWC\\VEN_10EC"}));
    hdaComponent.driver =
        Oem("oem22.inf", "RealtekAPO", "Realtek Semiconductor Corp.", "11.0.6000.253", "11-19-2020");

    // Root-enumerated devices.
    for (const auto& [id, desc, hw, cls, svc] :
         std::vector<std::tuple<const char*, const char*, const char*, const char*, const char*>>{
             {"ROOT\\BasicRender\\0000", "Microsoft Basic Render Driver", "ROOT\\BasicRender", kSystem,
              "BasicRender"},
             {"ROOT\\CompositeBus\\0000", "Composite Bus Enumerator", "ROOT\\CompositeBus", kSystem,
              "CompositeBus"},
             {"ROOT\\NdisVirtualBus\\0000", "NDIS Virtual Network Adapter Enumerator", "ROOT\\NdisVirtualBus",
              kSystem, "NdisVirtualBus"},
             {"ROOT\\RDPBUS\\0000", "Remote Desktop Device Redirector Bus", "ROOT\\RDPBUS", kSystem,
              "rdpbus"},
             {"ROOT\\SYSTEM\\0000", "Plug and Play Software Device Enumerator", "ROOT\\SWENUM", kSystem,
              "swenum"},
             {"ROOT\\SYSTEM\\0001", "Microsoft System Management BIOS Driver", "ROOT\\mssmbios", kSystem,
              "mssmbios"},
             {"ROOT\\SYSTEM\\0002", "Microsoft Kernel Debug Network Adapter", "root\\kdnic", kNet, "kdnic"},
             {"ROOT\\UMBUS\\0000", "UMBus Root Bus Enumerator", "root\\umbus", kSystem, "umbus"},
             {"ROOT\\vdrvroot\\0000", "Microsoft Virtual Drive Enumerator", "ROOT\\vdrvroot", kSystem,
              "vdrvroot"},
             {"ROOT\\spaceport\\0000", "Microsoft Storage Spaces Controller", "Root\\Spaceport", kScsi,
              "spaceport"},
             {"ROOT\\MSVSCSI\\0000", "Microsoft Hyper-V Virtual Disk Server", "ROOT\\MSVSCSI", kSystem,
              ""}}) {
        DeviceSpec& d = add(Dev(id, cls, desc, "Microsoft", {hw}));
        d.service = svc;
        d.driver = Inbox(p, "machine.inf", "NO_DRV");
        d.capabilities = 0;
    }
    v.back().present = false; // removed with the Hyper-V feature

    // Legacy (non-Plug-and-Play) driver entries.
    for (const auto& [name, desc] :
         std::vector<std::pair<const char*, const char*>>{{"LEGACY_BEEP", "Beep"}, {"LEGACY_NULL", "Null"}}) {
        DeviceSpec& d = add(Dev(std::string("ROOT\\") + name + "\\0000", kLegacy, desc, "", {}));
        d.service = desc;
        d.firstInstallDate = d.installDate = 0;
        d.capabilities = 0;
        d.status = DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_STARTED | DN_LEGACY_DRIVER | DN_NT_ENUMERATOR |
                   DN_NT_DRIVER | DN_DISABLEABLE;
    }

    // An entry without IDs (left by an interrupted installer), a device without a class, a disabled one.
    DeviceSpec& noIds = add(Dev("ROOT\\UNKNOWN\\0000", kUnknown, "Unknown device", "", {}));
    noIds.problem = CM_PROB_NOT_CONFIGURED;
    noIds.capabilities = 0;
    DeviceSpec& noClass =
        add(Dev("ACPI\\INT3400\\2&daba3ff&1", nullptr, "", "", {"ACPI\\INT3400", "*INT3400"}));
    noClass.busDesc = "Intel(R) Dynamic Platform and Thermal Framework Manager";
    noClass.problem = CM_PROB_FAILED_INSTALL;
    noClass.configFlags = CONFIGFLAG_FAILEDINSTALL;
    noClass.installState = CM_INSTALL_STATE_FAILED_INSTALL;
    DeviceSpec& ir =
        add(Dev("USB\\VID_5986&PID_1141&MI_02\\6&1b8c7e2&0&0002", kCamera, "Integrated IR Camera",
                "Microsoft", UsbIds(0x5986, 0x1141, 0x5405, "&MI_02"), UsbClass(0x0E, 0x01, 0x00)));
    ir.configFlags = CONFIGFLAG_DISABLED; // turned off by the user in Device Manager
    ir.service = "usbvideo";
    ir.driver = Inbox(p, "usbvideo.inf", "USBVideo.NT");
    ir.busDesc = "Integrated IR Camera";
    DeviceSpec& mtp = add(Usb(0x2717, 0xFF40, 0x0318, "8a3b2c1d", kWpd, "Redmi Note 8 Pro", "Xiaomi",
                              "WUDFRd", Inbox(p, "wpdmtp.inf", "MTP"),
                              {"USB\\MS_COMP_MTP", "USB\\Class_06&SubClass_01&Prot_01",
                               "USB\\Class_06&SubClass_01", "USB\\Class_06"}));
    mtp.present = false;
    mtp.driver->matchingId = "usb\\ms_comp_mtp";

    // The names the vendors gave their INFs, kept by the driver store beside the published oemNN.inf.
    static const std::map<std::string, std::string> packages = {{"oem1.inf", "N32ET75W.inf"},
                                                                {"oem2.inf", "TigerlakePCH-LPSystem.inf"},
                                                                {"oem3.inf", "heci.inf"},
                                                                {"oem4.inf", "iaLPSS2i_I2C_TGL.inf"},
                                                                {"oem5.inf", "IntcAudioBus.inf"},
                                                                {"oem6.inf", "IntcDAud.inf"},
                                                                {"oem7.inf", "RtsPer.inf"},
                                                                {"oem8.inf", "e1d68x64.inf"},
                                                                {"oem9.inf", "Netwtw10.inf"},
                                                                {"oem10.inf", "ibtusb.inf"},
                                                                {"oem11.inf", "dptf_cpu.inf"},
                                                                {"oem12.inf", "iigd_dch.inf"},
                                                                {"oem13.inf", "TbtHostController.inf"},
                                                                {"oem14.inf", "HDXLVSST.inf"},
                                                                {"oem15.inf", "IntcDMic.inf"},
                                                                {"oem16.inf", "SynTP.inf"},
                                                                {"oem17.inf", "synaWudfBioUsb.inf"},
                                                                {"oem19.inf", "ibmpmdrv.inf"},
                                                                {"oem20.inf", "hpcu215u.inf"},
                                                                {"oem21.inf", "U2415.inf"},
                                                                {"oem22.inf", "RealtekAPO.inf"}};
    for (DeviceSpec& d : v)
        if (d.driver)
            if (auto it = packages.find(d.driver->inf); it != packages.end())
                d.driver->package = it->second;
    return v;
}

std::vector<DeviceSpec> GeneratedDevices(size_t count, uint32_t seed) {
    struct Kind {
        uint32_t ven, dev, cc;
        const char* cls;
        const char* desc;
        const char* provider;
        const char* inf;
        const char* service;
    };
    static const Kind kinds[] = {
        {0x8086, 0x15FC, 0x020000, kNet, "Intel(R) Ethernet Connection (13) I219-V", "Intel", "oem8.inf",
         "e1dexpress"},
        {0x10EC, 0x8168, 0x020000, kNet, "Realtek PCIe GbE Family Controller", "Realtek", "oem31.inf",
         "rt640x64"},
        {0x10DE, 0x1F95, 0x030200, kDisplay, "NVIDIA GeForce GTX 1650 Ti", "NVIDIA", "oem32.inf", "nvlddmkm"},
        {0x1002, 0x1638, 0x030000, kDisplay, "AMD Radeon(TM) Graphics", "Advanced Micro Devices, Inc.",
         "oem33.inf", "amdkmdag"},
        {0x8086, 0xA0C8, 0x040100, kMedia, "Intel(R) Smart Sound Technology Audio Controller",
         "Intel(R) Corporation", "oem5.inf", "IntcAudioBus"},
        {0x144D, 0xA80A, 0x010802, kScsi, "Standard NVM Express Controller", "Microsoft", "stornvme.inf",
         "stornvme"},
        {0x8086, 0xA0ED, 0x0C0330, kUsb, "USB xHCI Compliant Host Controller", "Microsoft", "usbxhci.inf",
         "USBXHCI"},
        {0x10EC, 0x522A, 0xFF0000, kUsbDevice, "Realtek PCIE CardReader", "Realtek Semiconductor Corp.",
         "oem7.inf", "RtsPer"},
        {0x8086, 0xA0E0, 0x078000, kSystem, "Intel(R) Management Engine Interface", "Intel", "oem3.inf",
         "MEIx64"},
        {0x14E4, 0x43A0, 0x028000, kNet, "Broadcom 802.11ac Network Adapter", "Broadcom", "oem34.inf",
         "BCMPCIEDHD63"},
    };
    std::vector<DeviceSpec> v;
    v.reserve(count);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (size_t i = 0; i < count; ++i) {
        const Kind& k = kinds[next() % (sizeof kinds / sizeof kinds[0])];
        uint32_t r = next();
        char inst[48];
        std::snprintf(inst, sizeof inst, "%X&%08X&0&%02X", 4 + (r & 3),
                      seed * 1000003u + static_cast<uint32_t>(i), static_cast<unsigned>(i & 0xFF));
        std::optional<DriverSpec> drv;
        if (r % 10 != 0) { // one in ten without a driver
            bool inbox = std::string(k.provider) == "Microsoft";
            drv = Oem(k.inf, "Install", k.provider,
                      inbox ? "10.0.17763.1" : "2.5." + std::to_string(r % 400) + ".0",
                      inbox ? "6-21-2006"
                            : std::to_string(1 + r % 12) + "-" + std::to_string(1 + r % 28) + "-20" +
                                  std::to_string(15 + r % 7));
        }
        DeviceSpec d = Pci(k.ven, k.dev, 0x10000000u | (r & 0xFFFF), r % 4, k.cc, inst, k.cls, k.desc,
                           k.provider, k.service, drv);
        d.present = r % 7 != 0;
        v.push_back(std::move(d));
    }
    return v;
}

} // namespace platform::sim
