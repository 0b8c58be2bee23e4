#pragma once
// Process-wide facts every part of the program reads: fixed product constants, the folders the program
// works in and the names of the files it keeps there, the identification of the running Windows (OS
// generation code, WOW64 flag, OS key) and the fixed date formats of the program's files.
//
// Start-up fills them on the main thread, in this order: InitVersions, LoadParams, AssignFolders,
// InitParams. Afterwards they are read-only, so the getters are plain reads that any thread may call.
// The OS identification also initialises itself on first use for programs that skip the start-up steps.

#include "base/DateTime.h"
#include "platform/System.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Product constants --------------------------------------------------------------------------------

inline constexpr std::string_view kProductName = "Vandrel"; // caption, mutex, registry key, folder names
inline constexpr std::string_view kProductTitle = "Vandrel Pro";
inline constexpr std::string_view kProgramVersion = "5.0.319";
inline constexpr std::string_view kBuildStamp = "24-06-2019 13-30";
// Its presence marks a developer machine: nothing is uploaded and extra diagnostics are made.
inline constexpr std::string_view kDeveloperMarkerFile = "c:\\debug.pc";
inline constexpr std::string_view kAdsName = "Vandrel"; // campaign name sent with server requests
inline constexpr std::string_view kHomePage = "https://www.vandrel.example";
inline constexpr std::string_view kEulaPage = "https://www.vandrel.example/eula/";
inline constexpr std::string_view kPrivacyPage = "https://www.vandrel.example/privacy_drivers.php";
inline constexpr std::string_view kSupportPage = "https://www.vandrel.example/support.php";
// Opened once on the first start; goes through the site's redirect service so the target can change.
inline constexpr std::string_view kAfterInstallPage =
    "https://www.vandrel.example/go/?to=welcome&lang=[ISO639]";

// ---- Files of the work folder -------------------------------------------------------------------------

inline constexpr std::string_view kDevicesIni = "Devices.ini";
inline constexpr std::string_view kDevicesPlusIni = "DevicesPlus.ini";
inline constexpr std::string_view kScanIni = "Scan.ini";
inline constexpr std::string_view kDriversDb = "Drivers_new.db";
inline constexpr std::string_view kTempIni = "Temp.ini";
inline constexpr std::string_view kSetupFilesTxt = "SetupFiles.txt";
inline constexpr std::string_view kProcessesLog = "processes.log";
inline constexpr std::string_view kReportFatalZip = "report-fatal.zip";
inline constexpr std::string_view kReportFatalRecord = "report-fatal.txt";
inline constexpr std::string_view kReportZip = "report.zip";
inline constexpr std::string_view kUninstalledMarker = "uninstalled";

// Work-folder files attached to every exception report, in this order.
inline constexpr std::string_view kCrashReportAttachmentNames[] = {
    "Devices.ini",       "DevicesPlus.ini",     "Scan.ini",         "program.log", "program_c.log",
    "program_error.log", "program_c_error.log", "report-fatal.zip",
};

// ---- Folders ------------------------------------------------------------------------------------------

// Windows paths; every non-empty folder ends with a backslash.
struct TFolders {
    std::string Program;       // folder of the running executable
    std::string Windows;       // GetWindowsDirectory
    std::string System;        // GetSystemDirectory
    std::string ProgramFiles;  // CSIDL_PROGRAM_FILES
    std::string AppData;       // CSIDL_APPDATA (per user)
    std::string CommonAppData; // CSIDL_COMMON_APPDATA
    std::string Work;          // AppData + "Vandrel\", created by AssignFolders
    std::string Download;      // DownloadPath, else CommonAppData + "Vandrel\Drivers\"
    std::string Backup;        // BackupPath, else CommonAppData + "Vandrel\Backup\"
    std::string
        NtWindows; // Windows folder in device form ("\Device\HarddiskVolume2\Windows\"), by InitParams
};

const TFolders& Folders();

// Full paths of the exception-report attachments, registered by AssignFolders (empty before).
const std::vector<std::string>& CrashReportAttachments();

// ---- OS identification --------------------------------------------------------------------------------

// Where the Windows version comes from; tests install their own to exercise every OS.
class OsVersionSource {
public:
    virtual ~OsVersionSource() = default;
    virtual platform::OsVersion RuntimeVersion() = 0; // GetVersionEx (its build may be 0)
    virtual platform::OsVersion KernelVersion() = 0;  // RtlGetNtVersionNumbers (raw build, flags included)
    virtual bool IsWow64Process() = 0;                // false when the query fails
};

// Replaces the source (nullptr: the platform) and forgets every cached OS fact; the next InitVersions or
// getter recomputes them. Not thread-safe: call before other threads read the OS identification.
void SetOsVersionSourceForTesting(OsVersionSource* source);

// Reads the version, correcting a missing build number from the kernel's numbers.
void InitVersions();

uint32_t OsMajor();
uint32_t OsMinor();
uint32_t OsBuild();
// 5 (XP/2003), 6 (Vista), 7, 8, 81 (8.1), 10 (6.4 and 10.x), otherwise the major version.
int OsCode();
// Whether the program runs on 64-bit Windows: its own processes are 32-bit and run under WOW64 there, and
// a 64-bit process on 64-bit Windows counts the same. Computed once. Whether this very process is 32-bit
// (file-system redirection, the 64-bit helper) is platform::IsWow64Process.
bool IsWow64();
// The key by which drivers, packages and the database are indexed: "7_64", "81_32", and with withBuild
// on Windows 10 the release form "10".."105" by build ("104_64" for 17134). "_64" follows the WOW64 flag.
const std::string& GetOSKey(bool withBuild);
// The OS generation code for a version (6.3 -> 81); exposed for callers that look at other systems.
int OsCodeFor(uint32_t major, uint32_t minor);

// Whether a driver ships with the running Windows: the provider is exactly "MICROSOFT" and the version
// starts with a build prefix of this Windows generation, or its date is 21 June 2006.
bool IsInboxDriverVersion(std::string_view version, std::string_view provider, base::TDateTime date);
// The same for another Windows, given by its generation code and bitness.
bool IsInboxDriverVersion(std::string_view version, std::string_view provider, base::TDateTime date,
                          int osCode, bool x64);

// ---- Start-up steps -----------------------------------------------------------------------------------

// InitVersions; the product constants are compiled in and have no registry overrides.
void LoadParams();
// Folders, the work folder (created), the exception-report attachments, the download and backup
// folders and the language file. The flag has no effect; it is kept for the callers' signature.
void AssignFolders(bool flag = false);
// OS code, Windows/system folders, the NT path of the Windows folder, and the database switches from the
// NewDB / OldDB expiry values.
void InitParams();

// Server-requested database switches, set by InitParams while their expiry lies in the future.
bool NewDBSwitch();
bool OldDBSwitch();

// ---- Program dates ------------------------------------------------------------------------------------
// Fixed formats with "-" as the only separator, independent of the user's locale.

// "yyyy-mm-dd" when iso, else "mm-dd-yyyy".
std::string FormatProgramDate(bool iso, base::TDateTime date);
// "yyyy-mm-dd hh-mm-ss" / "mm-dd-yyyy hh-mm-ss"; one blank follows when the time is not exactly midnight
// (readers of the program's files expect it).
std::string FormatProgramDateTime(bool iso, base::TDateTime dateTime);
// The user's time format of the program's one locale: "h:mm:ss AM".
std::string FormatProgramTime(base::TDateTime localTime);
// Reads "yyyy-mm-dd" (iso) or "mm-dd-yyyy"; month and day may have one digit. Unreadable text gives 0.
base::TDateTime ParseProgramDate(std::string_view text, bool iso);
// "Unknown" stays; a "mm-dd-yyyy" text is shown in the user's short date format; other text as it is.
std::string DeviceDateToDisplay(std::string_view text);
// A date in the user's short date format (ShortDateFormatFor the user's UI language).
std::string FormatUserShortDate(base::TDateTime date);
// The user's short date format for a UI language (LANGID), as "M/d/yyyy"-style pattern tokens.
std::string ShortDateFormatFor(uint16_t langId);
