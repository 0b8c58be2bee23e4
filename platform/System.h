#pragma once
// Facts about the running Windows and the user: version numbers, shell folders, user and computer
// names, administrator rights, privileges, memory, UI languages.

#include <cstdint>
#include <string>

namespace platform {

struct OsVersion {
    uint32_t major = 0, minor = 0, build = 0;
};
// What the run-time library reports (GetVersionEx, may lie about the build on new systems: 0 here).
OsVersion GetVersionEx();
// RtlGetNtVersionNumbers: the kernel's numbers; the build carries 0xF0000000 in its high bits.
OsVersion RtlGetNtVersionNumbers();
bool IsOs64Bit();

// OSVERSIONINFOEX.wProductType of GetVersionEx.
constexpr uint8_t kVerNtWorkstation = 1;
constexpr uint8_t kVerNtDomainController = 2;
constexpr uint8_t kVerNtServer = 3;
// GetVersionEx with the extended structure: the version as GetVersionEx above, and the product type.
// False (with the last error set) when Windows refuses the call.
bool GetVersionExInfo(OsVersion& version, uint8_t& productType);

// Shell folder identifiers, numerically as CSIDL_*.
enum class Csidl : int {
    Desktop = 0x0000,
    Programs = 0x0002,
    Personal = 0x0005, // Documents
    Startup = 0x0007,
    AppData = 0x001A,
    LocalAppData = 0x001C,
    CommonStartup = 0x0018,
    InternetCache = 0x0020,
    CommonAppData = 0x0023,
    Windows = 0x0024,
    System = 0x0025,
    ProgramFiles = 0x0026,
    ProgramFilesX86 = 0x002A,
    CommonPrograms = 0x0017,
    Profile = 0x0028,
};
// SHGetFolderPath: Windows path without trailing backslash; empty when unknown.
// ProgramFiles is "C:\Program Files (x86)" for a 32-bit process on a 64-bit machine, as on Windows.
// Startup, CommonStartup and InternetCache follow the "User Shell Folders" values ("Startup",
// "Common Startup", "Cache") when they exist; an empty value makes the folder unknown.
std::string GetShellFolder(Csidl id);
std::string GetWindowsDirectory(); // "C:\Windows"
std::string GetSystemDirectory();  // "C:\Windows\system32"

std::string GetUserName();
std::string GetComputerName();
std::string GetUserSid();
bool IsUserAdmin();

// AdjustTokenPrivileges: true when the machine grants the privilege to this user (the profile's list);
// ERROR_NOT_ALL_ASSIGNED otherwise. LookupPrivilegeValue fails (ERROR_NO_SUCH_PRIVILEGE) for unknown names.
bool LookupPrivilegeValue(const std::string& name, uint64_t& luid);
bool EnablePrivilege(const std::string& name);
// Whether this process enabled the privilege (its token's state after EnablePrivilege).
bool IsPrivilegeEnabled(const std::string& name);

uint64_t GetPhysicalMemory();
uint64_t GetAvailableMemory();
uint16_t GetUserDefaultUILanguage();
uint16_t GetSystemDefaultUILanguage();
int GetTimeZoneBiasMinutes();

// GetTimeZoneInformation: which bias is in effect, with the zone's biases in minutes (local = UTC - bias).
constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0; // the zone has no daylight saving time
constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;
constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;
constexpr uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFF; // with the last error set
struct TimeZoneInformation {
    int32_t bias = 0;
    int32_t standardBias = 0;
    int32_t daylightBias = 0;
};
uint32_t GetTimeZoneInformation(TimeZoneInformation& out);

// WMI "SELECT Manufacturer, Product FROM Win32_BaseBoard" in root\cimv2: false when the query gives no
// result object.
bool QueryBaseBoard(std::string& manufacturer, std::string& product);

// Opens the system the program runs on before anything else touches it; when that is impossible, says
// why on standard error and ends the process with exit code 3.
void RequireSystem();
// The same without ending the process: false with the reason.
bool TryOpenSystem(std::string& error);

// Environment variables as Windows has them (%SystemRoot%, %ProgramFiles%, %APPDATA%, ...).
std::string GetEnvironmentVariable(const std::string& name);
std::string ExpandEnvironmentStrings(const std::string& text);

} // namespace platform
