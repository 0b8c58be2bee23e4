// The demo catalog: packages written as vendors ship them, aimed at the demo laptop's real IDs.

#include "server/DemoCatalog.h"
#include "server/Pack.h"

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Machine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace server {

namespace {

// One model line of an INF. desc becomes the %DevN% string, and hid is the hardware ID matched
// against the install section.
struct Model {
    std::string desc, hid;
};

// Everything MakeInf needs to print one INF. The folder part of path also decides where
// WritePackage puts the binaries and catalog, and the file name decides the catalog's name.
struct InfSpec {
    std::string path;     // inside the package: "Graphics/iigd_dch.inf"
    std::string provider; // [Strings] ProviderName
    std::string className, classGuid;
    std::string date; // "mm/dd/yyyy"
    std::string version;
    std::string section; // install section
    std::string service; // "" for none
    std::vector<std::string> sysFiles, dllFiles;
    std::vector<Model> models;
    // With only this default decoration, MakeInf writes no NTx86 install sections. Adding an entry
    // that starts with "NTx86" turns them on.
    std::vector<std::string> decorations = {"NTamd64.10.0"};
    std::string extra; // more sections, verbatim
};

// One folder under packages/. It holds the INFs with fake binaries and placeholder catalogs, any
// extra files, and a package.ini when installer, condition or description is set.
struct DemoPackage {
    std::string folder;
    std::vector<InfSpec> infs;
    std::string installer; // package.ini Installer (EXE/MSI packages)
    // When true, WritePackage adds "Condition=1" to package.ini, and setting it alone is enough to
    // make that file exist.
    bool condition = false;
    std::string description;                  // package.ini Description
    std::map<std::string, std::string> files; // extra files: name -> content
    // Names of entries in files that WritePackage writes with true as WriteWholeFile's third
    // argument. A name here with no entry in files has no effect.
    std::set<std::string> executables;
    // Sys files get payloadKiB*1024 bytes and DLL-list files get half of that. By default that is
    // 49152 and 24576 bytes.
    size_t payloadKiB = 48; // size of each fake driver binary
    // Its devices are left out of the known-devices list: only their single IDs lead to it.
    bool byIdOnly = false;
};

// Deterministic bytes standing in for a driver binary: a PE-like header, the file's identity, then
// mildly compressible filler so packages have realistic sizes without slow packing.
std::string FakeBinary(const std::string& name, const std::string& version, size_t bytes) {
    // The 3 leading bytes plus 61 zero bytes make a 64-byte header, placed before the identifying
    // text line.
    std::string out = "MZ\x90";
    out += std::string(61, '\0');
    out += "This program cannot be run in DOS mode.\r\n" + name + " " + version + "\r\n";
    // An FNV-1a hash of name+version seeds the generator. The same name and version always give
    // the same bytes, and different files of one package give different filler.
    uint32_t state = 2166136261u;
    for (char c : name + version)
        state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    static const char alphabet[] = "\x00\x01\x02\x04\x08\x10\x20\x40\x80\xFF"
                                   "ABCDEFGH";
    // Filler is added one byte at a time until out reaches bytes. If the header and text already
    // reach that size, nothing is added and the result is longer than asked.
    while (out.size() < bytes) {
        // This is a linear congruential step. The top byte is used below because the low bits of
        // such a generator repeat over short periods.
        state = state * 1664525u + 1013904223u;
        // % 18 keeps the index within the 18 listed characters, so the literal's closing NUL is
        // never picked.
        out += alphabet[(state >> 24) % 18];
    }
    return out;
}

// Prints the INF with CRLF line ends, in a fixed order: Version, Manufacturer, one Models section
// per decoration, install and service sections per platform, AddReg, file lists, DestinationDirs,
// source disks, extra, Strings.
std::string MakeInf(const InfSpec& s) {
    std::ostringstream o;
    // When there is no '/', find_last_of gives npos and npos+1 wraps to 0, so the whole path is
    // kept. "Graphics/iigd_dch.inf" gives "iigd_dch.inf".
    std::string file = s.path.substr(s.path.find_last_of('/') + 1);
    o << ";\r\n; " << file << " -- " << (s.models.empty() ? "" : s.models.front().desc)
      << "\r\n; Copyright (c) " << s.provider << "\r\n;\r\n\r\n";
    // CatalogFile is the file name with ".inf" replaced by ".cat" ("iigd_dch.cat"), the same name
    // WritePackage writes beside the INF.
    o << "[Version]\r\nSignature   = \"$WINDOWS NT$\"\r\nClass       = " << s.className
      << "\r\nClassGuid   = " << s.classGuid << "\r\nProvider    = %ProviderName%\r\nDriverVer   = " << s.date
      << "," << s.version << "\r\nCatalogFile = " << base::ReplaceAll(file, ".inf", ".cat")
      << "\r\nPnpLockdown = 1\r\n\r\n";
    // By default this gives "%MfgName% = Models, NTamd64.10.0". Each listed decoration needs the
    // [Models.<decoration>] section written by the next loop.
    o << "[Manufacturer]\r\n%MfgName% = Models";
    for (const auto& d : s.decorations)
        o << ", " << d;
    o << "\r\n\r\n";
    for (const auto& d : s.decorations) {
        o << "[Models." << d << "]\r\n";
        // Models are numbered by position, so %Dev0% is the first model. The [Strings] loop at the
        // end uses the same numbering, which keeps the tokens resolvable.
        for (size_t i = 0; i < s.models.size(); ++i)
            o << "%Dev" << i << "% = " << s.section << ", " << s.models[i].hid << "\r\n";
        o << "\r\n";
    }
    // The match ignores case, so a decoration such as "ntx86" also counts.
    bool x86 = std::any_of(s.decorations.begin(), s.decorations.end(),
                           [](const std::string& d) { return base::StartsWithNoCase(d, "NTx86"); });
    // NTamd64 install sections are always written; NTx86 sections only when x86 is true.
    for (const char* plat : {"NTamd64", "NTx86"}) {
        if (std::string(plat) == "NTx86" && !x86)
            continue;
        o << "[" << s.section << "." << plat << "]\r\nCopyFiles = " << s.section << "_Sys";
        // The _Dll CopyFiles entry, the _Dll section and its DestinationDirs line all depend on
        // dllFiles being non-empty, which keeps the three in step.
        if (!s.dllFiles.empty())
            o << ", " << s.section << "_Dll";
        o << "\r\nAddReg    = " << s.section << "_AddReg\r\n\r\n";
        // With an empty service, neither the .Services nor the _Service section is written. The
        // firmware, monitor and fingerprint packages use this.
        if (!s.service.empty())
            o << "[" << s.section << "." << plat << ".Services]\r\nAddService = " << s.service
              << ", 0x00000002, " << s.section << "_Service\r\n\r\n";
    }
    if (!s.service.empty())
        o << "[" << s.section << "_Service]\r\nDisplayName   = %ServiceDesc%\r\nServiceType   = 1\r\n"
          << "StartType     = 3\r\nErrorControl  = 1\r\nServiceBinary = %12%\\" << s.sysFiles.front()
          << "\r\n\r\n";
    // DriverPackageVersion repeats the DriverVer version under the device's HKR key.
    o << "[" << s.section << "_AddReg]\r\nHKR,,DriverPackageVersion,," << s.version << "\r\n\r\n";
    o << "[" << s.section << "_Sys]\r\n";
    for (const auto& f : s.sysFiles)
        o << f << "\r\n";
    o << "\r\n";
    if (!s.dllFiles.empty()) {
        o << "[" << s.section << "_Dll]\r\n";
        for (const auto& f : s.dllFiles)
            o << f << "\r\n";
        o << "\r\n";
    }
    o << "[DestinationDirs]\r\nDefaultDestDir = 12\r\n" << s.section << "_Sys = 12\r\n";
    if (!s.dllFiles.empty())
        o << s.section << "_Dll = 11\r\n";
    // One source disk is declared, and every file in SourceDisksFiles names it as disk 1.
    o << "\r\n[SourceDisksNames]\r\n1 = %DiskName%,,,\"\"\r\n\r\n[SourceDisksFiles]\r\n";
    for (const auto& f : s.sysFiles)
        o << f << " = 1\r\n";
    for (const auto& f : s.dllFiles)
        o << f << " = 1\r\n";
    // extra is printed directly before [Strings] with no separator, so it should end with CRLF;
    // otherwise its last line runs into the [Strings] header.
    o << "\r\n" << s.extra;
    // ServiceDesc falls back to the service name when there are no models.
    o << "[Strings]\r\nProviderName = \"" << s.provider << "\"\r\nMfgName = \"" << s.provider << "\"\r\n"
      << "DiskName = \"" << s.provider << " Driver Disk\"\r\nServiceDesc = \""
      << (s.models.empty() ? s.service : s.models.front().desc) << " Service\"\r\n";
    for (size_t i = 0; i < s.models.size(); ++i)
        o << "Dev" << i << " = \"" << s.models[i].desc << "\"\r\n";
    return o.str();
}

// Writes the INF, binaries, placeholder catalog and extra files under root/folder. Only a failed
// INF or extra-file write returns false with error set; the results of the binary, catalog and
// package.ini writes are not checked.
bool WritePackage(const std::string& root, const DemoPackage& p, std::string& error) {
    std::string dir = root + "/" + p.folder;
    for (const InfSpec& s : p.infs) {
        // sub is the INF's folder with its trailing slash ("Graphics/"), or "" at top level. The
        // binaries and catalog are written there, beside the INF.
        std::string sub =
            s.path.find('/') == std::string::npos ? "" : s.path.substr(0, s.path.rfind('/') + 1);
        if (!WriteWholeFile(dir + "/" + s.path, MakeInf(s)))
            return error = dir + ": cannot write", false;
        for (const auto& f : s.sysFiles)
            WriteWholeFile(dir + "/" + sub + f, FakeBinary(f, s.version, p.payloadKiB * 1024));
        for (const auto& f : s.dllFiles)
            WriteWholeFile(dir + "/" + sub + f, FakeBinary(f, s.version, p.payloadKiB * 1024 / 2));
        // For "Drivers/Win10/ibtusb.inf", sub is "Drivers/Win10/" and this writes
        // "Drivers/Win10/ibtusb.cat", matching the CatalogFile that MakeInf printed.
        WriteWholeFile(dir + "/" + sub + base::ReplaceAll(s.path.substr(sub.size()), ".inf", ".cat"),
                       "0\x82 catalog of " + s.path + " " + s.version);
    }
    for (const auto& [name, content] : p.files)
        if (!WriteWholeFile(dir + "/" + name, content, p.executables.count(name) > 0))
            return error = dir + "/" + name + ": cannot write", false;
    // package.ini is written only when at least one of its three keys has something to say.
    if (!p.installer.empty() || p.condition || !p.description.empty()) {
        std::string ini = "[Package]\r\n";
        if (!p.installer.empty())
            ini += "Installer=" + p.installer + "\r\n";
        if (p.condition)
            ini += "Condition=1\r\n";
        if (!p.description.empty())
            ini += "Description=" + p.description + "\r\n";
        WriteWholeFile(dir + "/package.ini", ini);
    }
    return true;
}

// "m/d/yyyy" -> the 8 bytes of a FILETIME, little-endian hex, as the registry keeps DriverDateData.
std::string DriverDateData(int y, int m, int d) {
    // The date is turned into a 64-bit FILETIME count, and its bytes are then printed lowest
    // first.
    uint64_t ft = base::DateTimeToFileTime(base::EncodeDate(y, m, d));
    char buf[17];
    // Byte i of ft becomes two hex digits at buf[2i]. Size 3 leaves room for the NUL, and the
    // final one lands at buf[16]. For example, ft 0x0102030405060708 gives "0807060504030201".
    for (int i = 0; i < 8; ++i)
        std::snprintf(buf + 2 * i, 3, "%02X", static_cast<unsigned>((ft >> (8 * i)) & 0xFF));
    return buf;
}

// An installer script: updates the device's driver key through the simulated machine. With a child,
// the setup program hands the work to a child process and exits at once, as many vendor installers do.
std::string InstallerScript(const std::string& title, const std::string& enumKey, const std::string& version,
                            int y, int m, int d, bool child, const std::string& productKey) {
    // The date is m-d-y without zero padding: 2022, 6, 1 gives "6-1-2022".
    char date[48];
    std::snprintf(date, sizeof date, "%d-%d-%d", m, d, y);
    std::ostringstream o;
    // vandrel-machine is looked up on PATH first. Failing that, the script uses
    // VANDREL_PROGRAM_DIR or, when that is unset, its own folder.
    o << "#!/bin/sh\n# " << title << " " << version << " setup.\n"
      << "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      << "vm=$(command -v vandrel-machine 2>/dev/null || true)\n"
      << "[ -n \"$vm\" ] || vm=\"${VANDREL_PROGRAM_DIR:-$here}/vandrel-machine\"\n";
    // Without --child as its first argument, the script restarts itself in the background with
    // --child and exits 0 at once. The child waits 2 seconds before changing anything.
    if (child)
        o << "if [ \"${1:-}\" != \"--child\" ]; then\n    \"$0\" --child \"$@\" &\n    exit 0\nfi\nsleep 2\n";
    // enum is single-quoted, so its single backslashes pass through. cls is double-quoted, where
    // the doubled backslashes shrink to one, so both paths reach vandrel-machine alike. awk takes
    // the third field of the "Driver" line as the class subkey; when there is no such line, the
    // script exits 1603 before any write.
    o << "enum='HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" << enumKey << "'\n"
      << "key=$(\"$vm\" reg query \"$enum\" /v Driver | awk '$1 == \"Driver\" {print $3}')\n"
      << "[ -n \"$key\" ] || exit 1603\n"
      << "cls=\"HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Class\\\\$key\"\n"
      << "\"$vm\" reg add \"$cls\" /v DriverVersion /t REG_SZ /d " << version
      << " /f >/dev/null || exit 1603\n"
      << "\"$vm\" reg add \"$cls\" /v DriverDate /t REG_SZ /d " << date << " /f >/dev/null\n"
      << "\"$vm\" reg add \"$cls\" /v DriverDateData /t REG_BINARY /d " << DriverDateData(y, m, d)
      << " /f >/dev/null\n"
      << "\"$vm\" reg add '" << productKey << "' /v DisplayVersion /t REG_SZ /d " << version
      << " /f >/dev/null\n"
      << "\"$vm\" reg add '" << productKey << "' /v DisplayName /t REG_SZ /d '" << title
      << "' /f >/dev/null\n"
      << "exit 0\n";
    return o.str();
}

// Returns the enum key of the first device, in list order, that has a hardware ID starting with
// hidPrefix, ignoring case. Returns "" when no device matches.
std::string EnumKeyOf(const std::vector<platform::sim::DeviceSpec>& devices, const std::string& hidPrefix) {
    for (const auto& d : devices)
        for (const auto& id : d.hardwareIds)
            if (base::StartsWithNoCase(id, hidPrefix))
                return d.id;
    return {};
}

std::vector<DemoPackage> DemoPackages(const std::vector<platform::sim::DeviceSpec>& devices) {
    // Setup class GUIDs, each printed as ClassGuid next to the matching Class name in the specs
    // below.
    const char* kDisplay = "{4d36e968-e325-11ce-bfc1-08002be10318}";
    const char* kNet = "{4d36e972-e325-11ce-bfc1-08002be10318}";
    const char* kMedia = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
    const char* kSystem = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
    const char* kModem = "{4d36e96d-e325-11ce-bfc1-08002be10318}";
    const char* kMouse = "{4d36e96f-e325-11ce-bfc1-08002be10318}";
    const char* kMonitor = "{4d36e96e-e325-11ce-bfc1-08002be10318}";
    const char* kBluetooth = "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}";
    const char* kBiometric = "{53d29ef7-377c-4d14-864b-eb3a85769359}";
    const char* kFirmware = "{f2e7dd72-6468-4e36-b6f1-6488f42c1b52}";
    const char* kSdHost = "{a0a588a4-c46f-4b37-b7ea-c82fe89870c6}";
    std::vector<DemoPackage> v;
    // Fills an InfSpec from positional arguments. decorations and extra keep their defaults.
    auto inf = [](std::string path, std::string provider, std::string cls, std::string guid, std::string date,
                  std::string version, std::string section, std::string service, std::vector<std::string> sys,
                  std::vector<std::string> dll, std::vector<Model> models) {
        InfSpec s;
        s.path = std::move(path);
        s.provider = std::move(provider);
        s.className = std::move(cls);
        s.classGuid = std::move(guid);
        s.date = std::move(date);
        s.version = std::move(version);
        s.section = std::move(section);
        s.service = std::move(service);
        s.sysFiles = std::move(sys);
        s.dllFiles = std::move(dll);
        s.models = std::move(models);
        return s;
    };
    // Adds a one-INF package and returns a pointer into v. The pointer is valid only until the
    // next pkg call, because push_back may move v's elements; each use of mei, bt and fp below
    // finishes before another package is added.
    auto pkg = [&](std::string folder, InfSpec s, size_t kib = 48) {
        DemoPackage p;
        p.folder = std::move(folder);
        p.infs.push_back(std::move(s));
        p.payloadKiB = kib;
        v.push_back(std::move(p));
        return &v.back();
    };

    // Newer drivers.
    pkg("intel-graphics-30.0.101.1340",
        inf("Graphics/iigd_dch.inf", "Intel Corporation", "Display", kDisplay, "01/13/2022", "30.0.101.1340",
            "iTGLD_w10_DS", "igfx", {"igdkmdn64.sys"}, {"igdumdim64.dll", "igd12umd64.dll", "igdgmm64.dll"},
            {{"Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A49"},
             {"Intel(R) UHD Graphics", "PCI\\VEN_8086&DEV_9A78"},
             {"Intel(R) Iris(R) Xe Graphics", "PCI\\VEN_8086&DEV_9A40"}}),
        512);
    // Both models share one description and differ only in SUBSYS, so either subsystem ID leads to
    // the same install section.
    pkg("intel-wifi-22.150.0.3",
        inf("Netwtw10.inf", "Intel", "Net", kNet, "05/24/2022", "22.150.0.3",
            "Install_MPCIEX_GEN_TGP_AX201_2x2_WinT", "Netwtw10", {"Netwtw10.sys"}, {"Netwfw10.dat"},
            {{"Intel(R) Wi-Fi 6 AX201 160MHz", "PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086"},
             {"Intel(R) Wi-Fi 6 AX201 160MHz", "PCI\\VEN_8086&DEV_A0F0&SUBSYS_02748086"}}),
        160);
    pkg("intel-ethernet-12.19.2.45",
        inf("e1d.inf", "Intel", "Net", kNet, "11/24/2021", "12.19.2.45", "E15FC.10.0.1", "e1dexpress",
            {"e1d.sys"}, {},
            {{"Intel(R) Ethernet Connection (13) I219-V", "PCI\\VEN_8086&DEV_15FC"},
             {"Intel(R) Ethernet Connection (13) I219-LM", "PCI\\VEN_8086&DEV_15FB"}}));
    pkg("realtek-cardreader-10.0.22000.21355",
        inf("RtsPer.inf", "Realtek Semiconductor Corp.", "SDHost", kSdHost, "09/15/2021", "10.0.22000.21355",
            "RTSPER", "RtsPer", {"RtsPer.sys"}, {"RsCRIcon.dll"},
            {{"Realtek PCIE CardReader", "PCI\\VEN_10EC&DEV_522A"}}));
    // Two models on different buses (INTELAUDIO and HDAUDIO) share one install section, and the
    // 256 KiB payload makes this package larger than most.
    pkg("realtek-audio-6.0.9235.1",
        inf("HDX_LenovoExt_RTK.inf", "Realtek Semiconductor Corp.", "MEDIA", kMedia, "08/19/2021",
            "6.0.9235.1", "RealtekHDA", "IntcAzAudAddService", {"RTKVHD64.sys"},
            {"RTKAPO64.dll", "RltkAPO64.dll"},
            {{"Realtek(R) Audio", "INTELAUDIO\\FUNC_01&VEN_10EC&DEV_0287&SUBSYS_17AA22D2"},
             {"Realtek USB-C Dock Audio", "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0257&SUBSYS_17AA22D3"}}),
        256);
    pkg("realtek-modem-2.1.0.0",
        inf("RtkModem.inf", "Realtek Semiconductor Corp.", "Modem", kModem, "03/02/2020", "2.1.0.0",
            "RtkModem", "RtkMdm", {"RtkMdm.sys"}, {},
            {{"Realtek HD Audio Modem", "HDAUDIO\\FUNC_02&VEN_10EC&DEV_0257&SUBSYS_17AA22D3"}}));
    pkg("intel-serialio-30.100.2129.8",
        inf("iaLPSS2i_I2C_TGL.inf", "Intel Corporation", "System", kSystem, "07/19/2021", "30.100.2129.8",
            "iaLPSS2i_I2C_TGL_Device", "iaLPSS2i_I2C_TGL", {"iaLPSS2i_I2C_TGL.sys"}, {},
            {{"Intel(R) Serial IO I2C Host Controller - A0E8", "PCI\\VEN_8086&DEV_A0E8"},
             {"Intel(R) Serial IO I2C Host Controller - A0E9", "PCI\\VEN_8086&DEV_A0E9"},
             {"Intel(R) Serial IO I2C Host Controller - A0C5", "PCI\\VEN_8086&DEV_A0C5"},
             {"Intel(R) Serial IO I2C Host Controller - A0C6", "PCI\\VEN_8086&DEV_A0C6"}}));
    // Offered only for the manager that has no driver; the participant already has this version.
    pkg("intel-dtt-8.7.10600.20700",
        inf("dptf_cpu.inf", "Intel", "System", kSystem, "01/20/2021", "8.7.10600.20700", "DPTF_CPU_Install",
            "dptf_cpu", {"dptf_cpu.sys"}, {"dptf_acpi.dll"},
            {{"Intel(R) Dynamic Tuning Technology Manager", "ACPI\\INT3400"},
             {"Intel(R) Dynamic Tuning Processor Participant", "PCI\\VEN_8086&DEV_9A03"}}));
    pkg("lenovo-pm-10.3.2.0", inf("ibmpmdrv.inf", "LENOVO", "System", kSystem, "04/12/2022", "10.3.2.0",
                                  "IBMPMDRV_Install", "IBMPMDRV", {"ibmpmdrv.sys"}, {},
                                  {{"Lenovo Power Management Driver", "ACPI\\VEN_LEN&DEV_0268"}}));
    // The service is empty, so no service sections are written. The single hardware ID is a UEFI
    // resource ID.
    pkg("lenovo-firmware-0.1.49.0",
        inf("N32ET49W.inf", "LENOVO", "Firmware", kFirmware, "06/27/2022", "0.1.49.0", "Firmware_Install", "",
            {"N32ET49W.bin"}, {},
            {{"System Firmware 1.49", "UEFI\\RES_{A1B2C3D4-1F2E-4A5B-9C8D-7E6F5A4B3C2D}"}}),
        256);
    // The 16 KiB payload keeps this package small, and it has no service either.
    pkg("dell-u2415-monitor-1.1.0.0",
        inf("DELA0E9.inf", "Dell Inc.", "Monitor", kMonitor, "05/10/2016", "1.1.0.0", "DELA0E9.Install", "",
            {"DELA0E9.icm"}, {}, {{"Dell U2415 (DisplayPort)", "MONITOR\\DELA0E9"}}),
        16);

    // No offer: a condition driver, an equal date (one day newer is not newer), older and equal versions.
    DemoPackage* mei = pkg("intel-mei-2140.100.0.1052",
                           inf("heci.inf", "Intel", "System", kSystem, "09/14/2021", "2140.100.0.1052",
                               "MEI_i2_TGL", "MEIx64", {"TeeDriverW10x64.sys"}, {},
                               {{"Intel(R) Management Engine Interface #1", "PCI\\VEN_8086&DEV_A0E0"}}));
    // The condition flag reaches package.ini through WritePackage as "Condition=1".
    mei->condition = true;
    pkg("intel-sst-10.29.0.5152",
        inf("IntcAudioBus.inf", "Intel(R) Corporation", "System", kSystem, "12/08/2020", "10.29.0.5152",
            "IntcAudioBus_Install", "IntcAudioBus", {"IntcAudioBus.sys"}, {},
            {{"Intel(R) Smart Sound Technology (Intel(R) SST) Audio Controller",
              "PCI\\VEN_8086&DEV_A0C8&SUBSYS_22D217AA"}}));
    pkg("intel-thunderbolt-1.41.1000.0",
        inf("TbtHostController.inf", "Intel(R) Corporation", "System", kSystem, "08/10/2020", "1.41.1000.0",
            "TbtHostController_Install", "nhi", {"TbtHostController.sys"}, {},
            {{"Thunderbolt(TM) Controller - 9A1B", "PCI\\VEN_8086&DEV_9A1B"},
             {"Thunderbolt(TM) Controller - 9A1D", "PCI\\VEN_8086&DEV_9A1D"}}));
    pkg("synaptics-touchpad-19.5.35.3",
        inf("SynPD.inf", "Synaptics", "Mouse", kMouse, "03/30/2021", "19.5.35.3", "SynTP_Inst_SMBus_HID",
            "SynTP", {"SynTP.sys"}, {"SynTPAPI.dll"},
            {{"ThinkPad UltraNav Pointing Device", "HID\\VEN_SYNA&DEV_8004&Col01"}}));

    // An EXE installer: the setup program starts a child that installs the driver.
    std::string btEnum = EnumKeyOf(devices, "USB\\VID_8087&PID_0026");
    // Gets a 128 KiB sys file, and 64 KiB for ibtfw.sfi, which comes from the DLL list.
    DemoPackage* bt = pkg("intel-bluetooth-22.150.0.6",
                          inf("Drivers/Win10/ibtusb.inf", "Intel Corporation", "Bluetooth", kBluetooth,
                              "06/01/2022", "22.150.0.6", "ibtusb", "BTHUSB", {"ibtusb.sys"}, {"ibtfw.sfi"},
                              {{"Intel(R) Wireless Bluetooth(R)", "USB\\VID_8087&PID_0026"}}),
                          128);
    // installer and description go into package.ini. The script behind Setup.exe is built with
    // child=true, so launching it returns before the driver key changes.
    bt->installer = "\\Setup.exe";
    bt->description = "Intel(R) Wireless Bluetooth(R) software and driver";
    // btEnum is "" when no demo device has this ID prefix.
    bt->files["Setup.exe"] = InstallerScript("Intel(R) Wireless Bluetooth(R)", btEnum, "22.150.0.6", 2022, 6,
                                             1, true, "HKLM\\SOFTWARE\\Intel\\Bluetooth");
    bt->executables.insert("Setup.exe");
    bt->files["readme.txt"] = "Intel(R) Wireless Bluetooth(R) 22.150.0.6\r\nRun Setup.exe to install.\r\n";

    // An MSI package: run through msiexec, which hands the package to the same kind of script.
    std::string fpEnum = EnumKeyOf(devices, "USB\\VID_06CB&PID_00BD");
    // The service is empty and the script is built with child=false, so this installer does its
    // work in the foreground.
    DemoPackage* fp = pkg("synaptics-fingerprint-6.0.45.1113",
                          inf("Driver/synaWudfBioUsb.inf", "Synaptics", "Biometric", kBiometric, "07/07/2022",
                              "6.0.45.1113", "Synaptics_WBDI_Install", "", {"synaWudfBioUsb.dll"}, {},
                              {{"Synaptics UWP WBDI", "USB\\VID_06CB&PID_00BD"}}));
    fp->installer = "\\SynapticsFingerprint.msi";
    fp->description = "Synaptics fingerprint reader software";
    fp->files["SynapticsFingerprint.msi"] =
        InstallerScript("Synaptics Fingerprint Reader", fpEnum, "6.0.45.1113", 2022, 7, 7, false,
                        "HKLM\\SOFTWARE\\Synaptics\\Fingerprint");
    // Listing the file here makes WritePackage pass true as WriteWholeFile's third argument for
    // it.
    fp->executables.insert("SynapticsFingerprint.msi");

    // The scan looks devices up by single IDs only in its second pass, and only while the first found
    // fewer than five drivers: four devices stay known by device key, the other offers come by ID.
    for (DemoPackage& p : v)
        for (const char* folder :
             {"realtek-cardreader-", "realtek-audio-", "realtek-modem-", "intel-serialio-", "intel-dtt-",
              "lenovo-pm-", "lenovo-firmware-", "dell-u2415-monitor-", "synaptics-fingerprint-"})
            if (p.folder.rfind(folder, 0) == 0)
                p.byIdOnly = true;
    return v;
}

// The run-time installers: each puts its libraries into the machine's system folder (the 2005 and 2008
// ones also register their product with Windows Installer) and exits. Their digests are in `catalog
// info`, and the client carries them.
void WriteRedis(const std::string& dir) {
    // Only versions 80 and 90 have a product name, and only their scripts also write ProductName
    // under HKCR\Installer\Products.
    const std::map<std::string, std::string> products = {{"80", "Microsoft Visual C++ 2005 Redistributable"},
                                                         {"90", "Microsoft Visual C++ 2008 Redistributable"}};
    // 6 versions times 2 bitnesses give 12 scripts, named like "VS140x64.exe".
    for (const char* v : {"80", "90", "100", "110", "120", "140"})
        for (const char* bits : {"x64", "x86"}) {
            const std::string ver = v, name = "VS" + ver + bits + ".exe";
            std::string libs;
            // Eleven library names with the version appended, such as "msvcp140.dll". The list is
            // the same for x64 and x86.
            for (const char* family : {"msvcp", "msvcr", "msvcm", "mfc", "mfcm", "atl", "vcruntime",
                                       "vccorlib", "concrt", "vcamp", "vcomp"})
                libs += " " + std::string(family) + ver + ".dll";
            // The script creates System32 under $VANDREL_MACHINE/drive_c. Each missing library is
            // written as a small file holding the installer's name, and existing files are left as
            // they are.
            std::string s = "#!/bin/sh\n# Microsoft Visual C++ " + ver + " run-time (" + bits +
                            ") installer stand-in.\nhere=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                            "vm=$(command -v vandrel-machine 2>/dev/null || true)\n"
                            "[ -n \"$vm\" ] || vm=\"${VANDREL_PROGRAM_DIR:-$here}/vandrel-machine\"\n"
                            "sys=\"$VANDREL_MACHINE/drive_c/Windows/System32\"\n"
                            "mkdir -p \"$sys\" || exit 1\nfor n in" +
                            libs + "; do [ -e \"$sys/$n\" ] || echo '" + name +
                            "' > \"$sys/$n\" || exit 1; done\n";
            if (products.count(ver))
                s += "\"$vm\" reg add 'HKCR\\Installer\\Products\\VC" + ver + bits +
                     "' /v ProductName /t REG_SZ /d '" + products.at(ver) + " - " + bits +
                     "' /f >/dev/null || exit 1\n";
            // The script is written with true as the third argument, like the other installers,
            // and the result is not checked.
            WriteWholeFile(dir + "/redis/" + name, s, true);
        }
}

// One device line of an hwdata list together with its vendor. The IDs are 4 uppercase hex digits,
// and the names have passed through Clean.
struct HwDevice {
    std::string vendorId, vendorName, deviceId, deviceName;
};

// Keeps printable ASCII except '"' and '%', which would end an INF quoted string or open a
// %token%. It then trims the result and cuts it to 120 characters.
std::string Clean(const std::string& s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126 || c == '"' || c == '%')
            continue;
        out += c;
    }
    out = base::Trim(out);
    return out.substr(0, 120);
}

// Vendors and devices of an hwdata list, up to the class section.
std::vector<HwDevice> ReadIds(const std::string& path) {
    // A missing file leaves in unreadable, so the first getline fails and the list stays empty.
    std::vector<HwDevice> out;
    std::ifstream in(path);
    std::string line, vid, vname;
    // True when 4 hex digits start at `at` and are followed by the end of the line or a space.
    // "8086  Intel" matches at 0; "80861" does not.
    auto isHex4 = [](const std::string& s, size_t at) {
        if (s.size() < at + 4)
            return false;
        for (size_t i = at; i < at + 4; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(s[i])))
                return false;
        return s.size() == at + 4 || s[at + 4] == ' ';
    };
    while (std::getline(in, line)) {
        // The first line starting with "C " begins the class list, and nothing after it is read.
        if (line.rfind("C ", 0) == 0)
            break;
        if (line.empty() || line[0] == '#')
            continue;
        // A vendor line has no leading tab. "8086  Intel Corporation" gives vid "8086" and a name
        // taken from column 6, after the two spaces.
        if (line[0] != '\t' && isHex4(line, 0)) {
            vid = base::AsciiUpper(line.substr(0, 4));
            vname = Clean(line.size() > 6 ? line.substr(6) : "");
        } else if (line.size() > 1 && line[0] == '\t' && line[1] != '\t' && isHex4(line, 1) && !vid.empty()) {
            out.push_back({vid, vname, base::AsciiUpper(line.substr(1, 4)),
                           Clean(line.size() > 7 ? line.substr(7) : "")});
        }
    }
    return out;
}

// Generated packages for one bus: big vendors get their own package, small ones share driver packs.
void WriteHwdataPackages(const std::string& root, const std::vector<HwDevice>& devices, bool usb,
                         const std::set<std::string>& skip, size_t& written) {
    // Drops devices whose built hardware ID is in skip, then groups the rest by vendor. Each group
    // becomes one folder with an INF, a fake sys file and a placeholder catalog, and written
    // counts the folders.
    std::map<std::string, std::vector<const HwDevice*>> byVendor;
    std::vector<std::string> order;
    for (const HwDevice& d : devices) {
        std::string hid = usb ? "USB\\VID_" + d.vendorId + "&PID_" + d.deviceId
                              : "PCI\\VEN_" + d.vendorId + "&DEV_" + d.deviceId;
        if (skip.count(hid))
            continue;
        // order keeps vendors in first-seen order, because byVendor, being a map, iterates by ID.
        if (!byVendor.count(d.vendorId))
            order.push_back(d.vendorId);
        byVendor[d.vendorId].push_back(&d);
    }
    std::vector<std::vector<std::string>> groups; // vendor IDs per package
    std::vector<std::string> pending;
    size_t pendingModels = 0;
    for (const std::string& vid : order) {
        size_t n = byVendor[vid].size();
        // A vendor with 150 or more devices gets its own package. Smaller vendors collect in
        // pending, which closes once it holds 900 models. For example, vendors of 100, 500 and 350
        // devices, in that order, make one pack of 950 models.
        if (n >= 150) {
            groups.push_back({vid});
        } else {
            pending.push_back(vid);
            pendingModels += n;
            if (pendingModels >= 900) {
                groups.push_back(pending);
                pending.clear();
                pendingModels = 0;
            }
        }
    }
    // Any small vendors left over form a last pack, even below 900 models.
    if (!pending.empty())
        groups.push_back(pending);

    const char* bus = usb ? "usb" : "pci";
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto& vids = groups[g];
        // A final pending group with only one small vendor also counts as single and is named
        // after that vendor.
        bool single = vids.size() == 1;
        std::string vendor =
            single ? byVendor[vids[0]].front()->vendorName : "Vandrel Legacy Hardware Library";
        if (vendor.empty())
            vendor = "Vendor " + vids[0];
        // Dates and versions spread over 2013-2019, fixed per package so builds repeat.
        uint32_t h = static_cast<uint32_t>(g * 2654435761u) ^ (usb ? 0x9E3779B9u : 0);
        // The ranges are years 2013 to 2019, months 1 to 12 and days 1 to 28, so every date
        // exists.
        int year = 2013 + static_cast<int>(h % 7), month = 1 + static_cast<int>((h >> 8) % 12),
            day = 1 + static_cast<int>((h >> 16) % 28);
        char date[48], version[64];
        std::snprintf(date, sizeof date, "%02d/%02d/%04d", month, day, year);
        std::snprintf(version, sizeof version, "%d.%d.%d.%d", 1 + static_cast<int>(h % 9), year - 2000,
                      static_cast<int>((h >> 4) % 1000), static_cast<int>((h >> 12) % 10000));
        // The name is "pci-8086" for a single vendor or "usb-pack-7" for a shared group. The pack
        // number is the group index, so it skips the indices taken by single-vendor packages.
        std::string base =
            std::string(bus) + (single ? "-" + base::AsciiLower(vids[0]) : "-pack-" + std::to_string(g));
        std::ostringstream o;
        std::string section = std::string(usb ? "UsbDev" : "PciDev") + "_Inst";
        o << "; " << vendor << " device drivers (" << bus
          << ")\r\n\r\n[Version]\r\nSignature   = \"$WINDOWS NT$\"\r\n"
          << (usb ? "Class       = USBDevice\r\nClassGuid   = {88bae032-5a81-49f0-bc3d-a4ff138216d6}\r\n"
                  : "Class       = System\r\nClassGuid   = {4d36e97d-e325-11ce-bfc1-08002be10318}\r\n")
          << "Provider    = %ProviderName%\r\nDriverVer   = " << date << "," << version
          << "\r\nCatalogFile = " << base << ".cat\r\n\r\n[Manufacturer]\r\n";
        // Each vendor gets its own %V<vid>% entry, plus NTx86 and NTamd64 Models sections that
        // list the same devices.
        for (const auto& vid : vids)
            o << "%V" << vid << "% = V" << vid << ", NTx86, NTamd64\r\n";
        o << "\r\n";
        for (const auto& vid : vids)
            for (const char* plat : {"NTx86", "NTamd64"}) {
                o << "[V" << vid << "." << plat << "]\r\n";
                for (const HwDevice* d : byVendor[vid])
                    o << "%D" << vid << "_" << d->deviceId << "% = " << section << ", "
                      << (usb ? "USB\\VID_" + vid + "&PID_" : "PCI\\VEN_" + vid + "&DEV_") << d->deviceId
                      << "\r\n";
                o << "\r\n";
            }
        // All devices in the package share one install section, a service named base, and the
        // binary base.sys.
        for (const char* plat : {"NTx86", "NTamd64"})
            o << "[" << section << "." << plat << "]\r\nCopyFiles = Drv_Sys\r\n\r\n[" << section << "."
              << plat << ".Services]\r\nAddService = " << base << ", 0x00000002, Drv_Service\r\n\r\n";
        o << "[Drv_Service]\r\nServiceType   = 1\r\nStartType     = 3\r\nErrorControl  = 1\r\nServiceBinary "
             "= %12%\\"
          << base << ".sys\r\n\r\n[Drv_Sys]\r\n"
          << base << ".sys\r\n\r\n[DestinationDirs]\r\nDefaultDestDir = 12\r\n\r\n"
          << "[SourceDisksNames]\r\n1 = %DiskName%,,,\"\"\r\n\r\n[SourceDisksFiles]\r\n"
          << base << ".sys = 1\r\n\r\n[Strings]\r\nProviderName = \"" << vendor << "\"\r\nDiskName = \""
          << vendor << " Driver Disk\"\r\n";
        // When hwdata has no name, the strings fall back to "Vendor <vid>" and "Device <did>".
        for (const auto& vid : vids) {
            std::string vname = byVendor[vid].front()->vendorName;
            o << "V" << vid << " = \"" << (vname.empty() ? "Vendor " + vid : vname) << "\"\r\n";
            for (const HwDevice* d : byVendor[vid])
                o << "D" << vid << "_" << d->deviceId << " = \""
                  << (d->deviceName.empty() ? "Device " + d->deviceId : d->deviceName) << "\"\r\n";
        }
        std::string dir = root + "/" + base + "-" + version;
        // These write results are not checked, and written counts every package attempted.
        WriteWholeFile(dir + "/" + base + ".inf", o.str());
        WriteWholeFile(dir + "/" + base + ".sys", FakeBinary(base + ".sys", version, 8192));
        WriteWholeFile(dir + "/" + base + ".cat", "0\x82 catalog of " + base);
        ++written;
    }
}

// Every device with IDs, except those that one of the given models serves (any ID, any case).
std::string KnownDevicesIni(const std::vector<platform::sim::DeviceSpec>& devices,
                            const std::set<std::string>& byIdOnly) {
    // Sections are numbered from 1 in device order. Devices with no IDs at all are skipped.
    std::ostringstream o;
    int n = 0;
    for (const auto& d : devices) {
        if (d.hardwareIds.empty() && d.compatibleIds.empty())
            continue;
        bool skip = false;
        // Each ID is uppercased before the lookup, matching byIdOnly, which holds uppercased model
        // IDs. One matching ID, hardware or compatible, is enough to drop the device.
        for (const auto& list : {d.hardwareIds, d.compatibleIds})
            for (const auto& id : list)
                skip = skip || byIdOnly.count(base::AsciiUpper(id)) != 0;
        if (skip)
            continue;
        // n advances only for devices actually written, so the section numbers stay consecutive.
        // Each ID list is uppercased and comma-joined, and an empty list gives an empty value.
        o << "[" << ++n << "]\r\nEnumKey=" << d.id
          << "\r\nHardwareIDregular=" << base::AsciiUpper(base::Join(d.hardwareIds, ","))
          << "\r\nHardwareIDcompat=" << base::AsciiUpper(base::Join(d.compatibleIds, ",")) << "\r\n\r\n";
    }
    return o.str();
}

} // namespace

bool WriteDemoSources(const DemoOptions& options, const std::string& dir, std::string& error) {
    // The devices of a default-profile demo machine. This one list feeds the installer scripts'
    // enum keys, known-devices.ini and the hwdata skip set.
    std::vector<platform::sim::DeviceSpec> devices = platform::sim::DemoDevices(platform::MachineProfile{});
    std::set<std::string> byIdOnly;
    // Packages are written first because byIdOnly is gathered from them, and known-devices.ini
    // needs that set complete.
    for (const DemoPackage& p : DemoPackages(devices)) {
        if (!WritePackage(dir + "/packages", p, error))
            return false;
        if (p.byIdOnly)
            for (const InfSpec& inf : p.infs)
                for (const Model& m : inf.models)
                    byIdOnly.insert(base::AsciiUpper(m.hid));
    }
    // The Gaussian & Neural Accelerator has no working driver for this Windows: leave it alone.
    WriteWholeFile(dir + "/packages/ignore.txt", "# devices to leave alone\nPCI\\VEN_8086&DEV_9A11\n");
    // The run-time installer scripts go to packages/redis.
    WriteRedis(dir + "/packages");
    // Besides a WritePackage failure, only this write ends the run with an error. The results of
    // ignore.txt and the redis scripts are not checked.
    if (!WriteWholeFile(dir + "/known-devices.ini", KnownDevicesIni(devices, byIdOnly)))
        return error = dir + ": cannot write", false;
    if (options.withHwdata) {
        std::set<std::string> skip; // IDs of the demo machine stay with the hand-written packages
        for (const auto& d : devices)
            for (const auto& list : {d.hardwareIds, d.compatibleIds})
                for (const auto& id : list) {
                    // For PCI\VEN_ and USB\VID_ IDs, only the first 21 characters are kept.
                    // "PCI\VEN_8086&DEV_9A49&SUBSYS_..." becomes "PCI\VEN_8086&DEV_9A49", the
                    // exact form WriteHwdataPackages builds, so the demo machine's own devices are
                    // skipped there.
                    std::string u = base::AsciiUpper(id);
                    for (const char* pfx : {"PCI\\VEN_", "USB\\VID_"})
                        if (u.rfind(pfx, 0) == 0 && u.size() >= 21)
                            skip.insert(u.substr(0, 21));
                }
        size_t written = 0;
        auto pci = ReadIds(options.hwdataDir + "/pci.ids");
        auto usb = ReadIds(options.hwdataDir + "/usb.ids");
        // Either list may be missing; only when both are empty is it an error.
        if (pci.empty() && usb.empty())
            return error = options.hwdataDir + ": no pci.ids or usb.ids (install hwdata)", false;
        // PCI is written before USB, and written adds up the packages of both.
        WriteHwdataPackages(dir + "/packages", pci, false, skip, written);
        WriteHwdataPackages(dir + "/packages", usb, true, skip, written);
        if (options.progress)
            options.progress("generated " + std::to_string(written) + " packages for " +
                             std::to_string(pci.size() + usb.size()) + " hwdata IDs");
    }
    return true;
}

bool BuildDemoCatalog(const DemoOptions& options, std::string& error, BuildSummary* summary) {
    // The staging folder is outDir plus ".demo-src-" and the process id, so builds in different
    // processes do not share it. Leftovers from an earlier run with the same id are removed first,
    // and errors are ignored.
    std::string staging = options.outDir + ".demo-src-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(staging, ec);
    // Cleanup's destructor removes the staging folder on every return. This happens only after
    // BuildCatalog has returned, because the return value is computed before locals are destroyed.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{staging};
    if (!WriteDemoSources(options, staging, error))
        return false;
    // BuildCatalog reads the packages and known-devices.ini from staging and writes to outDir. The
    // build date and progress callback pass through unchanged.
    BuildOptions b;
    b.packagesDir = staging + "/packages";
    b.outDir = options.outDir;
    b.knownDevicesFile = staging + "/known-devices.ini";
    b.buildDate = options.buildDate;
    b.progress = options.progress;
    return BuildCatalog(b, error, summary);
}

} // namespace server
