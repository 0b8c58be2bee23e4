#include "platform/System.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace {

const MachineProfile& Profile() {
    return Machine::Current().Profile();
}

bool IsVistaOrLater() {
    return Profile().major >= 6;
}

std::string UserProfileDir() {
    return (IsVistaOrLater() ? "C:\\Users\\" : "C:\\Documents and Settings\\") + Profile().userName;
}

// The process sees "C:\Program Files (x86)" as its program files folder when it runs under WOW64.
std::string ProgramFilesForProcess() {
    return IsWow64Process() ? "C:\\Program Files (x86)" : "C:\\Program Files";
}

// LUIDs as Windows numbers them.
constexpr std::pair<std::string_view, uint64_t> kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},
    {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},
    {"SeMachineAccountPrivilege", 6},
    {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},
    {"SeTakeOwnershipPrivilege", 9},
    {"SeLoadDriverPrivilege", 10},
    {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},
    {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14},
    {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16},
    {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},
    {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},
    {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22},
    {"SeChangeNotifyPrivilege", 23},
    {"SeRemoteShutdownPrivilege", 24},
    {"SeUndockPrivilege", 25},
    {"SeSyncAgentPrivilege", 26},
    {"SeEnableDelegationPrivilege", 27},
    {"SeManageVolumePrivilege", 28},
    {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},
    {"SeTrustedCredManAccessPrivilege", 31},
    {"SeRelabelPrivilege", 32},
    {"SeIncreaseWorkingSetPrivilege", 33},
    {"SeTimeZonePrivilege", 34},
    {"SeCreateSymbolicLinkPrivilege", 35},
    {"SeDelegateSessionUserImpersonatePrivilege", 36},
};

struct EnabledPrivileges {
    std::mutex mutex;
    std::set<std::string> names; // lower case
};

EnabledPrivileges& Enabled() {
    static EnabledPrivileges* e = new EnabledPrivileges;
    return *e;
}

// The machine's environment block, in the order Windows lists it.
std::vector<std::pair<std::string, std::string>> Environment() {
    const MachineProfile& p = Profile();
    bool vista = IsVistaOrLater();
    std::string profile = UserProfileDir();
    std::string appData = GetShellFolder(Csidl::AppData);
    std::string localAppData = GetShellFolder(Csidl::LocalAppData);
    std::string temp = vista ? localAppData + "\\Temp" : profile + "\\Local Settings\\Temp";
    std::string allUsers = vista ? "C:\\ProgramData" : "C:\\Documents and Settings\\All Users";
    std::string pf = ProgramFilesForProcess();
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<std::pair<std::string, std::string>> env = {
        {"ALLUSERSPROFILE", allUsers},
        {"APPDATA", appData},
        {"CommonProgramFiles", pf + "\\Common Files"},
        {"COMPUTERNAME", p.computerName},
        {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
        {"HOMEDRIVE", "C:"},
        {"HOMEPATH", profile.substr(2)},
        {"NUMBER_OF_PROCESSORS", std::to_string(cpus > 0 ? cpus : 1)},
        {"OS", "Windows_NT"},
        {"Path", "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        {"PROCESSOR_ARCHITECTURE", IsCurrentProcess64() ? "AMD64" : "x86"},
        {"ProgramFiles", pf},
        {"SystemDrive", "C:"},
        {"SystemRoot", "C:\\Windows"},
        {"TEMP", temp},
        {"TMP", temp},
        {"USERNAME", p.userName},
        {"USERPROFILE", profile},
        {"windir", "C:\\Windows"},
    };
    if (vista) {
        env.push_back({"LOCALAPPDATA", localAppData});
        env.push_back({"ProgramData", "C:\\ProgramData"});
        env.push_back({"PUBLIC", "C:\\Users\\Public"});
    }
    if (p.is64) {
        env.push_back({"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"});
        env.push_back({"CommonProgramW6432", "C:\\Program Files\\Common Files"});
        env.push_back({"ProgramFiles(x86)", "C:\\Program Files (x86)"});
        env.push_back({"ProgramW6432", "C:\\Program Files"});
        if (IsWow64Process())
            env.push_back({"PROCESSOR_ARCHITEW6432", "AMD64"});
    }
    return env;
}

uint64_t HostMemInfo(std::string_view key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64_t kb = 0;
    std::string unit;
    while (in >> name >> kb) {
        std::getline(in, unit);
        if (name.size() == key.size() + 1 && name.compare(0, key.size(), key) == 0)
            return kb * 1024;
    }
    return 0;
}

} // namespace

OsVersion GetVersionEx() {
    const MachineProfile& p = Profile();
    return {p.major, p.minor, 0};
}

bool GetVersionExInfo(OsVersion& version, uint8_t& productType) {
    version = GetVersionEx();
    productType = Profile().productType;
    return true;
}

OsVersion RtlGetNtVersionNumbers() {
    const MachineProfile& p = Profile();
    return {p.major, p.minor, p.build | 0xF0000000u};
}

bool IsOs64Bit() {
    return Profile().is64;
}

namespace {

constexpr const char* kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// A relocated shell folder: true with the expanded value when the "User Shell Folders" key names it.
bool RelocatedFolder(HKey root, const char* valueName, std::string& out) {
    RegKey key;
    RegValue v;
    if (RegKey::Open(root, kUserShellFolders, KEY_QUERY_VALUE, key) != ERROR_SUCCESS ||
        key.QueryValue(valueName, v) != ERROR_SUCCESS)
        return false;
    out = ExpandEnvironmentStrings(v.AsString());
    return true;
}

} // namespace

std::string GetShellFolder(Csidl id) {
    const MachineProfile& p = Profile();
    const char* relocatable = id == Csidl::Startup         ? "Startup"
                              : id == Csidl::CommonStartup ? "Common Startup"
                              : id == Csidl::InternetCache ? "Cache"
                                                           : nullptr;
    std::string relocated;
    if (relocatable && RelocatedFolder(id == Csidl::CommonStartup ? HKey::LocalMachine : HKey::CurrentUser,
                                       relocatable, relocated)) {
        if (relocated.empty())
            SetLastError(ERROR_FILE_NOT_FOUND);
        return relocated;
    }
    bool vista = IsVistaOrLater();
    std::string profile = UserProfileDir();
    std::string startMenu =
        vista ? profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu" : profile + "\\Start Menu";
    std::string commonStartMenu = vista ? std::string("C:\\ProgramData\\Microsoft\\Windows\\Start Menu")
                                        : std::string("C:\\Documents and Settings\\All Users\\Start Menu");
    switch (id) {
    case Csidl::Desktop:
        return profile + "\\Desktop";
    case Csidl::Programs:
        return startMenu + "\\Programs";
    case Csidl::Personal:
        return profile + (vista ? "\\Documents" : "\\My Documents");
    case Csidl::Startup:
        return startMenu + "\\Programs\\Startup";
    case Csidl::AppData:
        return profile + (vista ? "\\AppData\\Roaming" : "\\Application Data");
    case Csidl::LocalAppData:
        return profile + (vista ? "\\AppData\\Local" : "\\Local Settings\\Application Data");
    case Csidl::CommonStartup:
        return commonStartMenu + "\\Programs\\Startup";
    case Csidl::CommonPrograms:
        return commonStartMenu + "\\Programs";
    case Csidl::CommonAppData:
        return vista ? "C:\\ProgramData" : "C:\\Documents and Settings\\All Users\\Application Data";
    case Csidl::Windows:
        return GetWindowsDirectory();
    case Csidl::System:
        return GetSystemDirectory();
    case Csidl::ProgramFiles:
        return ProgramFilesForProcess();
    case Csidl::ProgramFilesX86:
        return p.is64 ? "C:\\Program Files (x86)" : "C:\\Program Files";
    case Csidl::Profile:
        return profile;
    case Csidl::InternetCache:
        return vista ? profile + "\\AppData\\Local\\Microsoft\\Windows\\INetCache"
                     : profile + "\\Local Settings\\Temporary Internet Files";
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
}

std::string GetWindowsDirectory() {
    return "C:\\Windows";
}
std::string GetSystemDirectory() {
    return "C:\\Windows\\system32";
}

std::string GetUserName() {
    return Profile().userName;
}
std::string GetComputerName() {
    return Profile().computerName;
}
std::string GetUserSid() {
    return Profile().userSid;
}
bool IsUserAdmin() {
    return Profile().isAdmin;
}

bool LookupPrivilegeValue(const std::string& name, uint64_t& luid) {
    for (const auto& [n, value] : kPrivileges) {
        if (base::EqualsNoCase(n, name)) {
            luid = value;
            return true;
        }
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
}

bool EnablePrivilege(const std::string& name) {
    uint64_t luid = 0;
    if (!LookupPrivilegeValue(name, luid))
        return false;
    for (const std::string& granted : Profile().privileges) {
        if (base::EqualsNoCase(granted, name)) {
            auto& e = Enabled();
            std::lock_guard<std::mutex> lock(e.mutex);
            e.names.insert(base::AsciiLower(name));
            SetLastError(ERROR_SUCCESS);
            return true;
        }
    }
    SetLastError(ERROR_NOT_ALL_ASSIGNED);
    return false;
}

bool IsPrivilegeEnabled(const std::string& name) {
    auto& e = Enabled();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.names.count(base::AsciiLower(name)) > 0;
}

uint64_t GetPhysicalMemory() {
    return Profile().physicalMemory;
}

uint64_t GetAvailableMemory() {
    // The host's share of free memory, applied to the machine's size.
    uint64_t total = HostMemInfo("MemTotal"), avail = HostMemInfo("MemAvailable");
    uint64_t physical = GetPhysicalMemory();
    if (total == 0 || avail > total)
        return physical / 2;
    return static_cast<uint64_t>(static_cast<double>(physical) * static_cast<double>(avail) /
                                 static_cast<double>(total));
}

uint16_t GetUserDefaultUILanguage() {
    return Profile().userUiLanguage;
}
uint16_t GetSystemDefaultUILanguage() {
    return Profile().systemUiLanguage;
}
int GetTimeZoneBiasMinutes() {
    return Profile().timeZoneBiasMinutes;
}

// The zone's key as Windows keeps it: StandardBias and DaylightBias when the zone has daylight saving
// time, ActiveTimeBias telling which one is in effect now.
uint32_t GetTimeZoneInformation(TimeZoneInformation& out) {
    out = {};
    out.bias = Profile().timeZoneBiasMinutes;
    RegKey key;
    if (RegKey::Open(HKey::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                     KEY_READ | KEY_WOW64_64KEY, key) != ERROR_SUCCESS)
        return TIME_ZONE_ID_UNKNOWN;
    auto dword = [&](const char* name, int32_t& value) {
        RegValue v;
        uint32_t rc = key.QueryValue(name, v);
        if (rc == ERROR_FILE_NOT_FOUND)
            return 0;
        if (rc != ERROR_SUCCESS || v.type != REG_DWORD)
            return -1;
        value = static_cast<int32_t>(v.AsDword());
        return 1;
    };
    int32_t active = 0;
    const int hasBias = dword("Bias", out.bias), hasStandard = dword("StandardBias", out.standardBias),
              hasDaylight = dword("DaylightBias", out.daylightBias),
              hasActive = dword("ActiveTimeBias", active);
    if (hasBias < 0 || hasStandard < 0 || hasDaylight < 0 || hasActive < 0) {
        SetLastError(ERROR_INVALID_DATA);
        return TIME_ZONE_ID_INVALID;
    }
    if (hasDaylight == 0 && hasStandard == 0)
        return TIME_ZONE_ID_UNKNOWN;
    return hasActive > 0 && out.daylightBias != 0 && active == out.bias + out.daylightBias
               ? TIME_ZONE_ID_DAYLIGHT
               : TIME_ZONE_ID_STANDARD;
}

std::string GetEnvironmentVariable(const std::string& name) {
    for (const auto& [n, value] : Environment())
        if (base::EqualsNoCase(n, name))
            return value;
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return {};
}

std::string ExpandEnvironmentStrings(const std::string& text) {
    auto env = Environment();
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, open, std::string::npos);
            break;
        }
        std::string_view name(text.data() + open + 1, close - open - 1);
        const std::string* value = nullptr;
        for (const auto& [n, v] : env)
            if (!name.empty() && base::EqualsNoCase(n, name))
                value = &v;
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Unknown names stay as written; the closing '%' may open the next name.
            out.append(text, open, close - open);
            i = close;
        }
    }
    return out;
}

bool QueryBaseBoard(std::string& manufacturer, std::string& product) {
    const MachineProfile& p = Machine::Current().Profile();
    if (p.baseBoardManufacturer.empty() && p.baseBoardProduct.empty())
        return false;
    manufacturer = p.baseBoardManufacturer;
    product = p.baseBoardProduct;
    return true;
}

void RequireSystem() {
    Machine::Current();
}

bool TryOpenSystem(std::string& error) {
    return Machine::TryOpenCurrent(error);
}

} // namespace platform
