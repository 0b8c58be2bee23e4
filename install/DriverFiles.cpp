/*
 * Dumps what the device installer reports about one device's current driver as INI-style lines,
 * then reads that dump back into the device's report list. GetDriverFiles finds the device by its
 * enumerator key. DumpDeviceDriverFiles then writes the [General] section (driver-store copy,
 * signature verdict, original INF and catalog names, driver node data) and one numbered section
 * per queued file, and GetDriverFiles saves the result as files.ini next to the dump's errors.log.
 * CollectDriverFiles runs that dump either in the 64-bit helper or in-process, folds errors.log
 * and files.ini into DriverFilesBefore or DriverFilesAfter, and deletes the work folder. The two
 * halves share only the folder layout that DumpFolderOf builds.
 */
#include "install/DriverFiles.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/Stub64.h"
#include "platform/Clock.h"
#include "platform/DeviceInstall.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace install {

namespace {

constexpr std::string_view kCollect = "CollectDriverFiles";
// Subfolder of the output folder that holds files.ini and errors.log; the dump and the reader both
// build its path through DumpFolderOf.
constexpr std::string_view kDumpFolder = "InternalLogsDoNotCopyToProduction";
// A verified INF signed by this name is reported as WHQL=0; a verified INF with any other signer
// is reported as WHQL=1.
constexpr std::string_view kMsKitsSigner = "Microsoft Windows Kits Publisher";

// The result always ends in a backslash, so callers append file names such as "files.ini" to it
// directly.
std::string DumpFolderOf(const std::string& outputFolder) {
    return platform::IncludeTrailingBackslash(outputFolder) + std::string(kDumpFolder) + "\\";
}

// The value is zero-padded to eight upper-case hex digits, which the 16-byte buffer holds with its
// terminator.
std::string Hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Adds the driver-store copy of the INF and its signature verdict to out. A failed store lookup
// ends with at most a Result line. A failed verification maps its code to a Result category,
// except the two Authenticode trust codes, which count as a verified, non-WHQL signature.
void StoreCopyLines(const std::string& infName, std::vector<std::string>& out, XDumpLog& log) {
    using namespace platform;
    std::string storePath;
    if (!SetupGetInfDriverStoreLocation(infName.c_str(), storePath)) {
        // The code is read once, before logging, so the comparisons below test the lookup's own
        // error.
        const uint32_t code = GetLastError();
        log.Error("DumpDeviceDriverFiles", "SetupGetInfDriverStoreLocation fail", code, infName);
        if (code == ERROR_NOT_FOUND)
            out.push_back("Result=NoRepository");
        else if (code == ERROR_FILE_NOT_FOUND)
            out.push_back("Result=NotFound");
        return;
    }
    out.push_back("InfSourcePath=" + storePath);
    InfSignerInfo signer;
    bool verified = SetupVerifyInfFile(storePath.c_str(), &signer);
    if (verified) {
        out.push_back("Win32Error=NO_ERROR");
        out.push_back(signer.digitalSigner == kMsKitsSigner ? "WHQL=0" : "WHQL=1");
    } else {
        const uint32_t code = GetLastError();
        out.push_back("Win32Error=" + SignatureErrorName(code));
        switch (code) {
        case ERROR_AUTHENTICODE_TRUSTED_PUBLISHER:
        case ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED:
            out.push_back("WHQL=0");
            // Marking these as verified makes the catalog and signer lines below appear even when
            // both fields came back empty.
            verified = true;
            break;
        case ERROR_PATH_NOT_FOUND:
            out.push_back("Result=NotFound");
            break;
        case ERROR_NOT_FOUND:
        case ERROR_NO_CATALOG_FOR_OEM_INF:
            out.push_back("Result=NoCatalog");
            break;
        case 0x800B0109: // CERT_E_UNTRUSTEDROOT
        case 0x800B010A: // CERT_E_CHAINING
        case ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH:
            out.push_back("Result=NotValid");
            break;
        // Codes without a category get no Result line, only an entry in the dump's error log.
        default:
            log.Error("DumpDeviceDriverFiles", "SetupVerifyInfFile fail", code, storePath);
            break;
        }
    }
    // Catalog and signer are written on success, or whenever verification still filled either
    // field.
    if (verified || !signer.catalogFile.empty() || !signer.digitalSigner.empty()) {
        out.push_back("InfVerifyCatName=" + signer.catalogFile);
        out.push_back("InfVerifySigner=" + signer.digitalSigner);
    }
}

// Writes the [General] section and then one section for each file the class installer would copy.
// From the driver node on, a failing step logs and ends the dump early, but the lines already
// pushed stay, so the caller still saves a partial dump.
void DumpDeviceDriverFiles(platform::HDEVINFO set, platform::SP_DEVINFO_DATA& element,
                           const std::string& infName, std::vector<std::string>& out, XDumpLog& log) {
    using namespace platform;
    out.push_back("[General]");
    out.push_back("InfOemName=" + infName);
    StoreCopyLines(infName, out, log);

    InfInformation info;
    if (SetupGetInfInformation(infName.c_str(), &info)) {
        InfOriginalFileInfo original;
        if (SetupQueryInfOriginalFileInformation(info, &original)) {
            out.push_back("OriginalInfName=" + original.originalInfName);
            out.push_back("OriginalCatName=" + original.originalCatalogName);
        } else {
            log.Error("DumpDeviceDriverFiles", "SetupQueryInfOriginalFileInformation fail", GetLastError(),
                      infName);
        }
    } else {
        const uint32_t code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            out.push_back("Result2=NotFound");
        log.Error("DumpDeviceDriverFiles", "SetupGetInfInformation fail", code, infName);
    }

    SP_DRVINFO_DATA driver{};
    // Without a current driver node nothing below applies; FindCurrentDriver receives out and the
    // log so it can add its own lines and errors.
    if (!devices::FindCurrentDriver(set, element, driver, &log, &out))
        return;
    // Destroys the element's class-driver list on every return from here on; because it is
    // declared before queueGuard, the file queue is closed first.
    struct DriverListGuard {
        HDEVINFO set;
        SP_DEVINFO_DATA* element;
        ~DriverListGuard() { SetupDiDestroyDriverInfoList(set, element, SPDIT_CLASSDRIVER); }
    } driverList{set, &element};

    // Room for the fixed detail structure plus 4096 bytes for its trailing hardware-ID list.
    std::vector<char> buffer(sizeof(SP_DRVINFO_DETAIL_DATA) + 4096);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA*>(buffer.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA);
    uint32_t required = 0;
    // ERROR_INSUFFICIENT_BUFFER still counts as described: SetupAPI fills the fixed part, which
    // holds the INF and section names, when only the hardware-ID list does not fit.
    const bool described = SetupDiGetDriverInfoDetail(set, &element, &driver, detail,
                                                      static_cast<uint32_t>(buffer.size()), &required) ||
                           GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    // Driver node text is written only when the detail names both an INF file and an install
    // section.
    if (described && !WideToUtf8(detail->InfFileName).empty() && !WideToUtf8(detail->SectionName).empty()) {
        out.push_back("Provider=" + WideToUtf8(driver.ProviderName));
        out.push_back("Manufacturer=" + WideToUtf8(driver.MfgName));
        out.push_back("Description=" + WideToUtf8(driver.Description));
        // The packed 64-bit version is written as a decimal number; CollectDriverFiles later turns
        // it into a Version entry through VersionOfRaw.
        out.push_back("VersionRaw=" + std::to_string(driver.DriverVersion));
        out.push_back("Date=" + devices::FileTimeToDateText(driver.DriverDate));
    } else {
        log.Error("DumpDeviceDriverFiles", "Empty inf", GetLastError(), infName);
    }
    SP_DRVINSTALL_PARAMS installParams{};
    installParams.cbSize = sizeof installParams;
    if (SetupDiGetDriverInstallParams(set, &element, &driver, &installParams)) {
        out.push_back("DriverRank=" + std::to_string(installParams.Rank));
        out.push_back("DriverFlags=" + std::to_string(installParams.Flags));
    } else {
        log.Error("DumpDeviceDriverFiles", "SetupDiGetDriverInstallParams fail", GetLastError(), infName);
    }

    // The class installer below queues the files of the selected driver, so the current node has
    // to be selected first.
    if (!SetupDiSetSelectedDriver(set, &element, &driver)) {
        log.Error("DumpDeviceDriverFiles", "SetupDiSetSelectedDriver fail", GetLastError(), infName);
        return;
    }
    const HSPFILEQ queue = SetupOpenFileQueue();
    if (queue == INVALID_FILEQUEUE) {
        out.push_back("Result4=NoMemory");
        log.Error("DumpDeviceDriverFiles", "SetupOpenFileQueue fail", GetLastError(), infName);
        return;
    }
    struct QueueGuard {
        HSPFILEQ queue;
        ~QueueGuard() { SetupCloseFileQueue(queue); }
    } queueGuard{queue};
    SP_DEVINSTALL_PARAMS params{};
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParams(set, &element, &params)) {
        log.Error("DumpDeviceDriverFiles", "SetupDiGetDeviceInstallParams fail", GetLastError(), infName);
        return;
    }
    // With DI_NOVCP and this queue, DIF_INSTALLDEVICEFILES only puts the driver's files into the
    // queue. The queue is never committed, so nothing is copied, and QueueGuard closes it.
    params.FileQueue = queue;
    params.Flags |= DI_NOVCP;
    if (!SetupDiSetDeviceInstallParams(set, &element, &params)) {
        log.Error("DumpDeviceDriverFiles", "SetupDiSetDeviceInstallParams fail", GetLastError(), infName);
        return;
    }
    if (!SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, set, &element)) {
        log.Error("DumpDeviceDriverFiles", "SetupDiCallClassInstaller fail", GetLastError(), infName);
        return;
    }
    // A blank line ends [General]; each queued file then gets its own section, [0], [1] and so on,
    // with its signature result, target, source, signer and catalog.
    out.push_back("");
    int n = 0;
    const bool scanned = SetupScanFileQueue(queue, [&](const QueuedFile& f) {
        out.push_back("[" + std::to_string(n++) + "]");
        out.push_back("Win32Error=" + SignatureErrorName(f.win32Error));
        out.push_back("Target=" + f.target);
        out.push_back("Source=" + f.source);
        out.push_back("DigitalSigner=" + f.digitalSigner);
        out.push_back("CatalogFile=" + f.catalogFile);
        out.push_back("");
        // Returning true keeps the scan going over every queued file.
        return true;
    });
    if (!scanned)
        log.Error("DumpDeviceDriverFiles", "SetupScanFileQueue fail", GetLastError(), infName);
}

// "a.b.c.d" of the 64-bit version text the dump wrote.
std::string VersionOfRaw(const std::string& raw) {
    // Any non-digit, a sign included, gives empty text, while an empty string parses as 0; "1234"
    // accumulates to v=1234 before formatting.
    uint64_t v = 0;
    for (char c : raw) {
        if (c < '0' || c > '9')
            return {};
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return devices::FormatDriverVersion(v);
}

} // namespace

// The log, the device set and the device lookup are each retried once after a second. An empty key
// or INF name fails after logging. The [Success] section is appended no matter how far
// DumpDeviceDriverFiles got, so false only means the device or files.ini could not be had.
bool GetDriverFiles(const std::string& outputFolder, const std::string& enumKey, const std::string& infName) {
    using namespace platform;
    const std::string dumpFolder = DumpFolderOf(outputFolder);
    XDumpLog log;
    // The folder has to exist before the log opens, and it is forced again before the retry.
    ForceDirectories(dumpFolder);
    if (!log.Open(outputFolder)) {
        Sleep(1000);
        ForceDirectories(dumpFolder);
        if (!log.Open(outputFolder)) {
            // The dump's own log is not open at this point, so this failure goes to the main log.
            XLog::Error("GetDriverFiles", "AssignFileW fail", dumpFolder, GetLastError());
            return false;
        }
    }
    if (enumKey.empty()) {
        log.Error("GetDriverFiles", "EnumKey empty", -1, infName);
        return false;
    }
    if (infName.empty()) {
        log.Error("GetDriverFiles", "InfName empty", -1, enumKey);
        return false;
    }
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_DEVINFO_HANDLE) {
        Sleep(1000);
        set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
        if (set == INVALID_DEVINFO_HANDLE) {
            log.Error("GetDriverFiles", "GetDriverFiles.SetupDiGetClassDevs fail", GetLastError(), enumKey);
            return false;
        }
    }
    struct SetGuard {
        HDEVINFO set;
        ~SetGuard() { SetupDiDestroyDeviceInfoList(set); }
    } guard{set};
    SP_DEVINFO_DATA element{};
    uint32_t index = 0;
    if (!devices::FindDevice(set, enumKey, element, index)) {
        Sleep(1000);
        // The retry searches the same device set that the first attempt used.
        if (!devices::FindDevice(set, enumKey, element, index)) {
            log.Error("GetDriverFiles", "GetDriverFiles.FindDevice 2 fail: " + enumKey, GetLastError(),
                      infName);
            return false;
        }
    }
    std::vector<std::string> lines;
    DumpDeviceDriverFiles(set, element, infName, lines, log);
    lines.push_back("[Success]");
    lines.push_back("Success=Success");
    if (!TrySaveStringList(lines, dumpFolder + "files.ini")) {
        log.Error("GetDriverFiles", "AssignFileW 2 fail", GetLastError(), dumpFolder + "files.ini");
        return false;
    }
    return true;
}

// Fills the chosen slot at most once; an existing list makes it return false at once. The before
// dump uses the initial INF and the after dump the current one.
bool CollectDriverFiles(TDevice& d, bool before) {
    std::optional<TStringList>& slot = before ? d.DriverFilesBefore : d.DriverFilesAfter;
    if (slot)
        return false;
    try {
        // The list is emplaced before anything can throw, so after an exception the partial list
        // stays and a later call for the same slot returns false.
        TStringList& list = slot.emplace();
        list.push_back("");
        list.push_back("[" + d.DeviceIniSection + (before ? "-DriverFilesBefore]" : "-DriverFilesAfter]"));
        const std::string& inf = before ? d.InfPathInitial : d.InfPathCurrent;
        // This is only logged; the after dump still runs on the same INF.
        if (!before && base::EqualsNoCase(d.InfPathCurrent, d.InfPathInitial))
            XLog::Info("Inf did not change", d.Name);

        // The folder is emptied first so that a files.ini or errors.log left by an earlier device
        // cannot be read as this one's.
        const std::string output = Folders().Work + "Install";
        if (platform::DirectoryExists(output))
            DeleteFolder(output);
        platform::ForceDirectories(DumpFolderOf(output));
        // On 64-bit Windows the helper does the dump. A start or wait failure is only logged, and
        // any files the helper left are read all the same.
        if (platform::IsOs64Bit()) {
            const TStubResult r = RunStub64DumpFiles(d.EnumKey, inf, output);
            if (!r.started || !r.ended)
                XLog::Error(kCollect,
                            r.lastError == platform::ERROR_ACCESS_DENIED
                                ? "CreateProcessAndWait fail: ERROR_ACCESS_DENIED"
                                : "CreateProcessAndWait fail",
                            d.Name, r.lastError);
        } else {
            // The in-process result is ignored; whether files.ini exists below decides the
            // outcome.
            GetDriverFiles(output, d.EnumKey, inf);
        }

        const std::string dumpFolder = DumpFolderOf(output);
        // The dump's error log is UTF-16 without a byte-order mark (the helper appends to it).
        std::string errorBytes;
        if (platform::FileExists(dumpFolder + "errors.log") &&
            TryLoadMemoryStream(errorBytes, dumpFolder + "errors.log")) {
            // UTF-16 needs an even byte count, so an odd trailing byte is dropped before
            // conversion.
            if (errorBytes.size() % 2 != 0)
                errorBytes.pop_back();
            // Non-empty lines become Error0, Error1 and so on, numbered without gaps.
            int i = 0;
            for (const std::string& line : base::SplitLines(base::Utf16LeBytesToUtf8(errorBytes)))
                if (!line.empty())
                    list.push_back("Error" + std::to_string(i++) + "=" + line);
        }
        bool found = false;
        std::unique_ptr<base::IniFile> files;
        if (platform::FileExists(dumpFolder + "files.ini") &&
            TryOpenIniFile(files, dumpFolder + "files.ini")) {
            found = true;
            // The derived entries are added to [General] before the section walk below.
            files->WriteString("General", "Version",
                               VersionOfRaw(files->ReadString("General", "VersionRaw", "")));
            const int64_t rank = files->ReadInteger("General", "DriverRank", 0);
            // The decimal rank is replaced by eight hex digits, so 16711681 becomes "00FF0001" and
            // a missing rank becomes "00000000".
            files->WriteString("General", "DriverRank", Hex8(static_cast<uint32_t>(rank)));
            files->WriteString("General", "DriverFlagsStr",
                               devices::DriverNodeFlagNames(
                                   static_cast<uint32_t>(files->ReadInteger("General", "DriverFlags", 0))));
            // Each line that ReadSectionValues gives is prefixed with its section name and a
            // hyphen, and "..." closes each section in the list.
            for (const std::string& section : files->ReadSections()) {
                for (const std::string& line : files->ReadSectionValues(section))
                    list.push_back(section + "-" + line);
                list.push_back("...");
            }
        } else {
            // A missing or unreadable files.ini leaves a "notfound" marker and a false result.
            list.push_back("notfound");
        }
        // The work folder is removed on the normal path; after an exception it stays until the
        // next call clears it.
        DeleteFolder(output);
        return found;
    } catch (const std::exception& e) {
        XLog::Error(kCollect, std::string("Common error: ") + e.what(), d.Name);
        return false;
    }
}

// Every device is tried, with none skipped after a success; the result is true when at least one
// call returned true.
bool CollectDriverFiles(TDeviceList& devices, bool before) {
    bool any = false;
    for (const auto& d : devices)
        if (CollectDriverFiles(*d, before))
            any = true;
    return any;
}

} // namespace install
