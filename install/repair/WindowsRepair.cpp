/*
 * Checks and repairs the parts of Windows that driver installation depends on: the
 * device-installation policy value, a few services, the rights on the driver folders as icacls
 * reports them, the system INF files a package includes, and devices a scan listed as broken.
 * State shared across calls lives in one static TWindowsRepairState: whether the check ran,
 * whether a restart is needed anyway, and the last package. The INF repair is a recursive walk
 * over Include= lines. It either copies missing INFs back from the driver store or, with apply
 * off, only records TRepairItem entries. The Plan functions reuse the same readers to report what
 * the fixes would do.
 */
#include "install/repair/WindowsRepair.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/CoreInstallHelper.h"
#include "install/InfInstaller.h"
#include "install/repair/ServiceControl.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Services.h"
#include "platform/System.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

namespace install {

namespace {

constexpr const char* kPolicyKey = "SYSTEM\\CurrentControlSet\\Services\\DeviceInstall\\Parameters";
constexpr const char* kPolicyValue = "DeviceInstallDisabled";

// The major version is compared first and the minor only when the majors are equal: AtLeast(6, 2)
// is false on 6.1 and true on 6.3 or 10.0.
bool AtLeast(uint32_t major, uint32_t minor) {
    return OsMajor() > major || (OsMajor() == major && OsMinor() >= minor);
}

// The Windows folder with its trailing backslash.
std::string WindowsFolder() {
    // A non-empty folder from Folders() wins. Otherwise the system's folder gets a trailing
    // backslash, so the paths below are built by plain concatenation.
    const std::string& w = Folders().Windows;
    return w.empty() ? platform::IncludeTrailingBackslash(platform::GetWindowsDirectory()) : w;
}

bool RunningOrStarting(uint32_t state) {
    return state == platform::SERVICE_START_PENDING || state == platform::SERVICE_RUNNING;
}

// ---- the device-installation policy ----

enum class PolicyState { Clear, Blocked, NoKey, BadType };

// Reads DeviceInstallDisabled; `key` stays open for the caller's delete.
PolicyState ReadPolicy(platform::RegKey& key, std::string& typeName) {
    // The key is opened with set-value rights and in the 64-bit view, so the Blocked case can
    // delete the value through this same key.
    if (platform::RegKey::Open(platform::HKey::LocalMachine, kPolicyKey,
                               platform::KEY_READ | platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY,
                               key) != platform::ERROR_SUCCESS)
        return PolicyState::NoKey;
    platform::RegValue value;
    // A key without the value counts as clear.
    if (key.QueryValue(kPolicyValue, value) != platform::ERROR_SUCCESS)
        return PolicyState::Clear;
    // Only a DWORD reads as an integer; anything else someone wrote there is left for a person.
    if (value.type != platform::REG_DWORD || value.data.size() != 4) {
        typeName = platform::RegTypeName(value.type);
        return PolicyState::BadType;
    }
    // Only the value 1 blocks; 0 or any other number counts as clear.
    return value.AsDword() == 1 ? PolicyState::Blocked : PolicyState::Clear;
}

void FixDeviceInstallPolicy() {
    constexpr const char* ctx = "CheckAndFixWindows";
    platform::RegKey key;
    std::string typeName;
    switch (ReadPolicy(key, typeName)) {
    case PolicyState::NoKey:
        XLog::CustomInfo(ctx, "Cannot open DeviceInstallDisabled key");
        break;
    case PolicyState::BadType:
        XLog::Error(ctx, "Common DeviceInstallDisabled error: the value is of type " + typeName, kPolicyKey);
        break;
    case PolicyState::Blocked: {
        // A successful delete sets the shared restartRequiredAnyway flag, which
        // RestartRequiredAnyway reports. Success is logged under Error.
        const uint32_t rc = key.DeleteValue(kPolicyValue);
        if (rc == platform::ERROR_SUCCESS) {
            XLog::Error(ctx, "DeviceInstallDisabled=1");
            WindowsRepairState().restartRequiredAnyway = true;
        } else {
            XLog::Error(ctx, "Cannot delete DeviceInstallDisabled", kPolicyKey, rc);
        }
        break;
    }
    case PolicyState::Clear:
        break;
    }
}

// ---- folder rights ----

bool Matches(const std::string& lowerLine, const std::string& principal, const std::string& right) {
    // lowerLine is already lower case. Both needles are lowered here and may appear anywhere in
    // the line, so a line like "c:\x everyone:(oi)(ci)(f)" matches Everyone with (F).
    return lowerLine.find(base::AsciiLower(principal)) != std::string::npos &&
           lowerLine.find(base::AsciiLower(right)) != std::string::npos;
}

bool IsCorrect(const std::string& folder, int mode) {
    constexpr const char* ctx = "RestoreFoldersPermissions.IsCorrect";
    std::string output;
    // Failing to run icacls, or getting output that does not name the folder, counts as correct:
    // nothing is reported for a folder that cannot be checked.
    if (!XProcess::GetDosOutput("icacls \"" + folder + "\"", output, 5000, mode == 3, WindowsFolder())) {
        XLog::Error(ctx, "GetDosOutput failed", folder, platform::GetLastError());
        return true;
    }
    const std::string lower = base::AsciiLower(output);
    if (lower.find(base::AsciiLower(folder)) == std::string::npos) {
        XLog::Error(ctx, "icacls probably failed for " + folder, output);
        return true;
    }
    std::vector<std::string> lines;
    for (const std::string& line : base::SplitLines(output))
        lines.push_back(base::AsciiLower(line));
    auto any = [&](const std::string& principal, const std::string& right) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return Matches(l, principal, right); });
    };
    // Full control for Everyone anywhere in the output satisfies every mode.
    if (any("Everyone", "(F)"))
        return true;
    const std::string installer = "NT SERVICE\\TrustedInstaller:";
    // The trailing colon keeps a principal from matching a longer name that starts with the same
    // text.
    const std::string account = GetSystemFullName() + ":";
    auto wrong = [&](const std::string& what) {
        XLog::Error(ctx, "Wrong rights " + what, output);
        return false;
    };
    switch (mode) {
    case 1:
        if (!any(installer, "(F)"))
            return wrong("1.1 for " + folder + " (NT SERVICE\\TrustedInstaller + (F))");
        if (!any(account, "(M)") && !any(account, "(F)"))
            return wrong("1.2 for " + folder + " (" + account + " + (M) or (F))");
        return true;
    case 2:
        if (!any(account, "(F)"))
            return wrong("2.2 for " + folder + " (" + account + " + (F))");
        // Mode 2 also checks FileRepository with mode 4, which needs only the account with (F). A
        // failure there is logged by the inner call and again here under 2.1.
        if (!IsCorrect(folder + "\\FileRepository", 4))
            return wrong("2.1 for " + folder + " (" + folder + "\\FileRepository)");
        return true;
    case 3:
        if (!any(installer, "(F)"))
            return wrong("3.1 for " + folder + " (NT SERVICE\\TrustedInstaller + (F))");
        if (!any(account, "(F)"))
            return wrong("3.2 for " + folder + " (" + account + " + (F))");
        return true;
    case 4:
        if (!any(account, "(F)"))
            return wrong("4 for " + folder + " (" + account + " + (F))");
        return true;
    default:
        return false;
    }
}

// Only logs: a missing folder or wrong rights are reported, and nothing is changed.
void CheckFolder(const std::string& folder, int mode) {
    constexpr const char* ctx = "RestoreFoldersPermissions.Restore";
    if (!platform::DirectoryExists(folder)) {
        XLog::Error(ctx, "Path not found", folder, platform::GetLastError());
        return;
    }
    if (!IsCorrect(folder, mode))
        XLog::Error(ctx, "Found wrong permissions", folder);
}

// ---- system INF files ----

constexpr const char* kInfCtx = "RestoreSystemInfFiles";

// One walk over a package INF and the system INFs it includes. With apply the missing ones are put
// back; without, the walk only notes what it would do.
struct InfWalk {
    // With apply false every step only adds a plan item, and nothing is copied or written.
    bool apply = true;
    bool is64 = false;
    // Shared by all nested walks, and possibly by a caller across several packages, so each INF is
    // walked once and include cycles end.
    std::vector<std::string>* visited = nullptr; // lower-case INF names
    // Null when no plan is wanted; Note then does nothing.
    std::vector<TRepairItem>* plan = nullptr;
    // Each path ends with a backslash. RunInfWalk sets them before the walk.
    std::string windows, infDir, store, sxs;

    void Note(const std::string& name, const std::string& problem, const std::string& action) {
        if (plan)
            plan->push_back({"inf", name, problem, action});
    }
    bool Visited(const std::string& name) const {
        return std::find(visited->begin(), visited->end(), name) != visited->end();
    }
};

std::vector<std::string> SubFolders(const std::string& pattern) {
    std::vector<std::string> names;
    for (const platform::FindData& f : platform::FindFiles(pattern))
        if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
            names.push_back(f.name);
    return names;
}

// Names not reported when the driver store has none: two names always, dot4.inf from 6.2 on, and
// agp.inf on major version 10 with a build above 15062.
bool IsSilentlyMissing(const std::string& name) {
    if (name == "msxpsdrv.inf" || name == "hiddev.inf")
        return true;
    if (name == "dot4.inf" && AtLeast(6, 2))
        return true;
    return name == "agp.inf" && OsMajor() >= 10 && OsBuild() > 15062;
}

// The files a system INF installs should be in the system folders; only logged, nothing is copied.
void CheckSourceFiles(const InfWalk& w, const base::IniFile& inf, const std::string& infPath) {
    const std::string infName = base::AsciiLower(platform::ExtractFileName(infPath));
    std::string printer;
    if (infName == "ntprint.inf") {
        // The printer driver folder depends on bitness. A file of ntprint.inf found there counts
        // as present.
        printer = w.windows +
                  (w.is64 ? "System32\\spool\\drivers\\x64\\3\\" : "System32\\spool\\drivers\\W32X86\\3\\");
        if (!platform::DirectoryExists(printer)) {
            XLog::Error(kInfCtx, "PrinterPath not exist", printer);
            const std::string drivers = w.windows + "System32\\spool\\drivers\\";
            if (platform::DirectoryExists(drivers)) {
                // When the printer folder is missing, the entries of the drivers folder are logged
                // to show what is there.
                for (const platform::FindData& f : platform::FindFiles(drivers + "*"))
                    XLog::CustomInfo(kInfCtx, "\\spool\\drivers\\: " + f.name);
            } else {
                XLog::Error(kInfCtx, "Even \\spool\\drivers\\ does not exist", drivers);
            }
        }
    }
    // Files listed here are not logged when absent from the system folders, but their WinSxS
    // checks still run.
    static const std::set<std::string> kQuiet = {
        "msapofxproxy.dll", "rndismp6.sys", "usb80236.sys", "bthmini.sys",  "wudfusbcciddriver.dll",
        "serscan.sys",      "wiafbdrv.dll", "wsdscan.sys",  "scsiscan.sys", "bthenum.sys",
        "usbvideo.sys",     "msdv.sys",     "wpdmtpbt.dll"};
    for (const std::string& line : inf.ReadSectionValues("SourceDisksFiles")) {
        // The key before '=' is the file name. A line with no '=' is taken whole, because npos
        // makes substr keep everything.
        const std::string file = base::AsciiLower(base::Trim(line.substr(0, line.find('='))));
        // Names with a folder part are skipped, as is the one file named here.
        if (file.empty() || file == "alim1541.sys" || !install::IsPlainFileName(file))
            continue;
        if (platform::FileExists(w.windows + "System32\\" + file) ||
            platform::FileExists(w.windows + "System32\\drivers\\" + file) ||
            (!printer.empty() && platform::FileExists(printer + file)))
            continue;
        if (!kQuiet.count(file))
            XLog::Error(kInfCtx, "File not found in main dirs", file + " from " + infPath);
        // WinSxS folders are looked up by architecture and INF name, for example
        // amd64_ntprint.inf_* on 64-bit. bth.inf falls back to the dual_ form.
        std::vector<std::string> sxs = SubFolders(w.sxs + (w.is64 ? "amd64_" : "x86_") + infName + "_*");
        if (sxs.empty() && infName == "bth.inf")
            sxs = SubFolders(w.sxs + (w.is64 ? "amd64_dual_bth.inf_*" : "x86_dual_bth.inf_*"));
        if (sxs.size() > 1)
            XLog::CustomInfo(kInfCtx, "Many sxs directories for " + infPath + " with " + file);
        for (const std::string& dir : sxs) {
            const std::string path = w.sxs + dir + "\\";
            // The file counts as present directly in the sxs folder or in its architecture
            // subfolder.
            if (!platform::FileExists(path + file) &&
                !platform::FileExists(path + (w.is64 ? "amd64\\" : "i386\\") + file))
                XLog::Error(kInfCtx, "File not found in Sxs", file + " from " + infPath + " with " + path);
        }
        if (sxs.empty()) {
            const std::string text = "Sxs directory is not found for " + infPath + " with " + file;
            // Only msapofxproxy.dll without an sxs folder is an error; for any other file this is
            // informational.
            if (file == "msapofxproxy.dll")
                XLog::Error(kInfCtx, text, "0");
            else
                XLog::CustomInfo(kInfCtx, text);
        }
    }
}

// Included INF names: every "Include=" line of every section, lower case, sorted, once each.
std::vector<std::string> IncludedInfs(const base::IniFile& inf) {
    // The values of all Include= lines are joined with commas before splitting, so
    // Include=a.inf,b.inf in one section and Include=B.INF in another give a.inf and b.inf once
    // each. The prefix must have no spaces around '='; 8 is its length.
    std::string list;
    for (const std::string& section : inf.ReadSections())
        for (const std::string& raw : inf.ReadSectionValues(section)) {
            const std::string line = base::Trim(raw);
            if (base::StartsWithNoCase(line, "Include="))
                list += (list.empty() ? "" : ",") + line.substr(8);
        }
    std::set<std::string> names;
    for (const std::string& part : base::Split(base::AsciiLower(list), ','))
        names.insert(base::Trim(part));
    return {names.begin(), names.end()};
}

// Declared ahead because Walk and Visit call each other.
void Walk(InfWalk& w, const std::string& infPath, bool topLevel);

void Visit(InfWalk& w, const std::string& name, const std::string& path) {
    if (w.Visited(name))
        return;
    // Marked before the walk, so an INF that includes itself through others stops at the second
    // visit.
    w.visited->push_back(name);
    Walk(w, path, false);
}

void WriteDshowextStub(InfWalk& w, const std::string& infPath) {
    const std::string name = "dshowext.inf";
    XLog::Error(kInfCtx, "Not found " + name, infPath);
    // In planning mode only the note is made.
    w.Note(name, "missing", "write stub");
    if (!w.apply)
        return;
    const std::string path = w.infDir + name;
    // A minimal INF with empty registration sections, written in ANSI.
    const std::vector<std::string> lines = {
        "[Version]", "Signature=\"$CHICAGO$\"",   "DriverVer = 06/21/2006", "", "[DSHOWEXT.Registration]",
        "",          "[DSHOWEXT.Registration.NT]"};
    if (!TrySaveStringList(lines, path, base::TextEncoding::Ansi))
        XLog::Error(kInfCtx, "TrySaveStringList failed", path, platform::GetLastError());
}

void RestoreFromStore(InfWalk& w, const std::string& name, const std::string& infPath) {
    std::vector<std::string> dirs;
    try {
        // Architecture-specific store folders are preferred, and any folder of that INF name is
        // the fallback. A failing search is logged and ends this INF.
        dirs = SubFolders(w.store + name + (w.is64 ? "_amd64_*" : "_x86_*"));
        if (dirs.empty())
            dirs = SubFolders(w.store + name + "_*");
    } catch (const std::exception& e) {
        XLog::Error(kInfCtx, std::string("Common error: ") + e.what(), infPath);
        return;
    }
    if (dirs.empty()) {
        if (!IsSilentlyMissing(name)) {
            XLog::Error(kInfCtx, "GetDirectories found nothing", name);
            w.Note(name, "missing", "none: not in the driver store");
        }
        return;
    }
    XLog::Error(kInfCtx, "Not found " + name, infPath);
    if (dirs.size() > 1)
        XLog::Error(kInfCtx, "Many directories", name);
    // The first folder found is used even when there are several.
    const std::string source = w.store + dirs[0] + "\\" + name;
    if (!platform::FileExists(source)) {
        XLog::Error(kInfCtx, "Inf not found", source);
        w.Note(name, "missing", "none: " + source + " is missing");
        return;
    }
    w.Note(name, "missing", "copy from " + source);
    if (!w.apply) {
        Visit(w, name, source); // its own includes, read where it is now
        return;
    }
    if (!TryCopyFile(source, w.infDir + name)) {
        XLog::Error(kInfCtx, "TryCopyFile failed", source, platform::GetLastError());
        return;
    }
    // The copy's own includes are then walked from the INF folder.
    Visit(w, name, w.infDir + name);
}

void Walk(InfWalk& w, const std::string& infPath, bool topLevel) {
    std::unique_ptr<base::IniFile> inf;
    // The INF is read in the system ANSI code page. An unreadable INF ends only this branch of the
    // walk.
    if (!TryOpenIniFile(inf, infPath, base::TextEncoding::SystemAnsi) || !inf) {
        XLog::Error(kInfCtx, "TryOpenIniFile fail", infPath, platform::GetLastError());
        return;
    }
    // The package INF passed to the outermost walk is not checked for source files; only included
    // system INFs are.
    if (!topLevel)
        CheckSourceFiles(w, *inf, infPath);
    for (const std::string& name : IncludedInfs(*inf)) {
        // Empty names and names that still contain '=' are skipped.
        if (name.empty() || name.find('=') != std::string::npos)
            continue;
        // A downloaded package names these: no folder part may lead the copy out of the INF folder.
        if (!install::IsPlainFileName(name)) {
            XLog::Error(kInfCtx, "Include name rejected", name + " from " + infPath);
            w.Note(name, "rejected", "none: not a plain file name");
            continue;
        }
        const std::string path = w.infDir + name;
        // An existing INF is walked for its includes. A missing dshowext.inf gets a written stub,
        // and any other missing INF is looked up in the driver store.
        if (platform::FileExists(path))
            Visit(w, name, path);
        else if (name != "dshowext.inf")
            RestoreFromStore(w, name, infPath);
        else
            WriteDshowextStub(w, infPath);
    }
}

void RunInfWalk(InfWalk& w, const std::string& infPath, std::vector<std::string>* visited) {
    // Does nothing before version 6.0.
    if (!AtLeast(6, 0))
        return;
    // Held for the whole walk, including every nested visit.
    ScopedWow64Redirection view64;
    w.windows = WindowsFolder();
    w.infDir = w.windows + "Inf\\";
    w.store = w.windows + "System32\\DriverStore\\FileRepository\\";
    w.sxs = w.windows + "WinSxS\\";
    std::vector<std::string> own;
    // Only the outermost call checks the folders and supplies its own visited list; a caller's
    // list skips these checks. In planning mode a missing INF folder is reported but not created,
    // and the walk goes on.
    if (!visited) {
        if (!platform::DirectoryExists(w.windows)) {
            XLog::Error(kInfCtx, "WindowsDir is not exist", w.windows);
            return;
        }
        if (!platform::DirectoryExists(w.store)) {
            XLog::Error(kInfCtx, "Repository does not exist", w.store);
            return;
        }
        if (!platform::DirectoryExists(w.infDir)) {
            XLog::Error(kInfCtx, "WindowsInf is not exist", w.infDir);
            if (w.apply && !platform::CreateDirectory(w.infDir)) {
                XLog::Error(kInfCtx, "CreateDirectory fail", w.infDir, platform::GetLastError());
                return;
            }
        }
        visited = &own;
    }
    w.visited = visited;
    // topLevel is true only with the walk's own list. An INF passed with a caller's list is
    // treated like an included one, and its source files are checked.
    Walk(w, infPath, visited == &own);
}

} // namespace

TWindowsRepairState& WindowsRepairState() {
    // One state for the whole process, shared by the repair functions. ResetWindowsRepairState
    // puts every field back to its default.
    static TWindowsRepairState state;
    return state;
}

void ResetWindowsRepairState() {
    WindowsRepairState() = TWindowsRepairState();
}

bool RestartRequiredAnyway() {
    return WindowsRepairState().restartRequiredAnyway;
}

void CheckAndFixWindows() {
    TWindowsRepairState& state = WindowsRepairState();
    // Runs once until the state is reset. checked is set before any work, so a thrown exception or
    // an older Windows does not lead to a retry.
    if (state.checked)
        return;
    state.checked = true;
    try {
        if (!AtLeast(6, 0))
            return;
        if (AtLeast(6, 2)) {
            // From 6.2 on, the policy value is fixed and three services are enabled and started.
            // TrustedInstaller is only enabled, never started.
            FixDeviceInstallPolicy();
            for (const char* service : {"SystemEventsBroker", "Wcmsvc", "DeviceInstall"})
                CheckService(service, true);
        }
        CheckService("TrustedInstaller", false);
    } catch (const std::exception& e) {
        XLog::Error("CheckAndFixWindows", std::string("Common error: ") + e.what());
    }
}

bool FixServiceForInstallError(uint32_t code) {
    try {
        switch (code) {
        case 1058:
            // Each known install error code maps to a service step, and the result tells whether
            // that step ended as wanted. Any other code gives false.
            return CheckService("wuauserv", true);
        case 0xC8000222:
            // The first call is true only when the service was disabled and not running; it then
            // enables the service without a start, and the second call starts it and reports
            // whether it runs. An already running service gives false.
            return CheckService("SharedAccess", false) && CheckService("SharedAccess", true);
        case 1723:
            // This code gets only a 5 s pause and true.
            platform::Sleep(5000);
            return true;
        default:
            return false;
        }
    } catch (const std::exception& e) {
        XLog::Error("FixServiceForInstallError", std::string("Common error: ") + e.what());
        return false;
    }
}

bool RestoreFoldersPermissions() {
    constexpr const char* ctx = "RestoreFoldersPermissions";
    try {
        if (!AtLeast(6, 0))
            return false;
        const std::string windows = WindowsFolder();
        if (!platform::DirectoryExists(windows)) {
            XLog::Error(ctx, "WindowsDir is not exist", windows);
            return false;
        }
        ScopedWow64Redirection view64;
        // Modes per folder: drivers 1, DriverStore 2 (its FileRepository is checked in turn), and
        // DRVSTORE 3, only when that folder exists.
        CheckFolder(windows + "System32\\drivers", 1);
        CheckFolder(windows + "System32\\DriverStore", 2);
        if (platform::DirectoryExists(windows + "System32\\DRVSTORE"))
            CheckFolder(windows + "System32\\DRVSTORE", 3);
    } catch (const std::exception& e) {
        XLog::Error(ctx, std::string("Common error: ") + e.what());
    }
    // The result is false on every path; findings go only to the log.
    return false;
}

void RestoreSystemInfFiles(const std::string& infPath, bool is64, std::vector<std::string>* visited) {
    try {
        InfWalk w;
        w.is64 = is64;
        RunInfWalk(w, infPath, visited);
    } catch (const std::exception& e) {
        XLog::Error(kInfCtx, std::string("Common error: ") + e.what(), infPath);
    }
}

void SetLastInstalledPackage(const std::string& packageName) {
    // UninstallBrokenDevices reads this to find the package's .status file in the work folder.
    WindowsRepairState().lastPackage = packageName;
}

bool UninstallBrokenDevices() {
    constexpr const char* ctx = "UninstallBrokenDevices";
    try {
        if (!AtLeast(6, 1)) {
            XLog::Error(ctx, "Unsupported OS");
            return false;
        }
        const std::string package = WindowsRepairState().lastPackage;
        std::unique_ptr<base::IniFile> status;
        // The name comes from the scan's files: it must stay a file of the work folder.
        if (!install::IsPlainFileName(package) ||
            !TryOpenIniFile(status, Folders().Work + package + ".status") || !status) {
            XLog::Error(ctx, "TryOpenIniFile fail", package, platform::GetLastError());
            return false;
        }
        bool removed = false;
        // Keys 0 to 100 are read and gaps are skipped, so the list need not be contiguous. Each
        // removed device also loses its pseudo-enumerator registry property.
        for (int key = 0; key <= 100; ++key) {
            const std::string id = status->ReadString("BrokenHardware", std::to_string(key), "");
            if (id.empty())
                continue;
            if (UninstallDevice(id)) {
                devices::ErasePseudoEnumRegistryStringProperty(id);
                removed = true;
            } else {
                XLog::Error(ctx, "UninstallDevice failed", package, platform::GetLastError());
            }
        }
        // The section is removed whether or not removals worked, so the same list is not tried
        // again. The status becomes Downloaded only when at least one device was removed.
        status->EraseSection("BrokenHardware");
        if (removed)
            status->WriteString("Settings", "Status", "Downloaded");
        else
            XLog::Error(ctx, "failed", package);
        if (!TryUpdateIniFile(*status))
            XLog::Error(ctx, "TryUpdateIniFile fail", package, platform::GetLastError());
        return removed;
    } catch (const std::exception& e) {
        XLog::Error(ctx, std::string("Common error: ") + e.what());
        return false;
    }
}

std::vector<TRepairItem> PlanSystemInfFiles(const std::string& infPath, bool is64) {
    std::vector<TRepairItem> plan;
    try {
        InfWalk w;
        // A dry run: the walk only adds items to plan and reads included INFs where they are now.
        w.apply = false;
        w.is64 = is64;
        w.plan = &plan;
        RunInfWalk(w, infPath, nullptr);
    } catch (const std::exception& e) {
        XLog::Error(kInfCtx, std::string("Common error: ") + e.what(), infPath);
    }
    return plan;
}

std::vector<TRepairItem> PlanWindowsRepair() {
    std::vector<TRepairItem> plan;
    if (!AtLeast(6, 0))
        return plan;
    // Mirrors the service part of CheckAndFixWindows without changing anything. Running, missing
    // or unreadable services give no item.
    auto service = [&](const std::string& name, bool startIt) {
        const uint32_t state = XService::ServiceGetStatus("", name);
        if (RunningOrStarting(state) || state == XService::kStatusNoService ||
            state == XService::kStatusUnknown)
            return;
        bool disabled = false;
        platform::ScHandle scm, svc;
        platform::ServiceConfig config;
        uint32_t needed = 0;
        // The disabled flag comes from a direct configuration read; the first query is expected to
        // fail and report the size. If any step fails, the service is treated as merely stopped.
        if (platform::OpenSCManager("", platform::SC_MANAGER_CONNECT, scm) &&
            platform::OpenService(scm, name, platform::SERVICE_QUERY_CONFIG, svc) &&
            !platform::QueryServiceConfig(svc, nullptr, 0, needed) &&
            platform::QueryServiceConfig(svc, &config, needed, needed))
            disabled = config.startType == platform::SERVICE_DISABLED;
        if (disabled)
            plan.push_back(
                {"service", name, "disabled", startIt ? "set demand start, start" : "set demand start"});
        else if (startIt)
            plan.push_back({"service", name, "stopped", "start"});
    };
    if (AtLeast(6, 2)) {
        platform::RegKey key;
        std::string typeName;
        const PolicyState policy = ReadPolicy(key, typeName);
        // Mirrors FixDeviceInstallPolicy. A blocking value is planned for deletion, a value of
        // another type is only reported, and a missing key or clear value gives nothing.
        if (policy == PolicyState::Blocked)
            plan.push_back(
                {"policy", kPolicyValue, "blocks device installation (1)", "delete (restart required)"});
        else if (policy == PolicyState::BadType)
            plan.push_back({"policy", kPolicyValue, "value of type " + typeName, "none"});
        for (const char* name : {"SystemEventsBroker", "Wcmsvc", "DeviceInstall"})
            service(name, true);
    }
    // As in CheckAndFixWindows, TrustedInstaller is never started, so a stopped but enabled one
    // gives no item.
    service("TrustedInstaller", false);
    return plan;
}

} // namespace install
