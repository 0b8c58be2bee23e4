#pragma once
// The per-user settings: HKEY_CURRENT_USER\SOFTWARE\Vandrel (one key, no sub-keys), shared with the
// scheduler program. Values are read and written only through the typed helpers of core/Registry.h;
// this header names every value, writes the first-run defaults and reads the settings with the defaults
// that apply when a value is missing.
//
// The six schedule values whose names the program chooses (the scheduler uses the same names):
//   kValueRunScanAtStartup    "OnWinStartup"    Boolean   "Automatically run scan at startup"
//   kValueDailyScan           "s_DailyEnabled"  Boolean   daily scan on ("Select time" check box)
//   kValueDailyScanTime       "s_DailyTime"     date-time time of day of the daily scan (time part only)
//   kValueDailyScanFrequency  "s_DailyMode"     integer   0 = once, 1 = weekly
//   kValueIdleScan            "s_SmartEnabled"  Boolean   scan while the computer is idle
//   kValueIdleScanFrequency   "s_SmartMode"     integer   0 every day, 1 every 2 days, 2 weekly, 3 monthly
// The scheduler keeps two more of its own beside them: kValueDailyScanDate ("s_DailyDate", date of the
// last daily scan) and kValueStartupDelay ("s_StartDelay", minutes before the first scan after setup).
//
// ProxyPassword is never stored in clear: it is a REG_BINARY blob of platform::ProtectData, readable only
// by the same user. A clear-text REG_SZ left by an older version is read once and rewritten protected.
// The password is never logged.

#include "base/DateTime.h"
#include "platform/Registry.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr platform::HKey kSettingsRoot = platform::HKey::CurrentUser;
inline constexpr std::string_view kSettingsKey = "SOFTWARE\\Vandrel";

// General and paths.
inline constexpr std::string_view kValueAppStart = "AppStart";
inline constexpr std::string_view kValueLanguage = "Language";
inline constexpr std::string_view kValueInstallationDate = "InstallationDate";
inline constexpr std::string_view kValueDownloadPath = "DownloadPath";
inline constexpr std::string_view kValueBackupPath = "BackupPath";
inline constexpr std::string_view kValueShowAlertMessages = "ShowAlertMessages";
inline constexpr std::string_view kValueShowRebootMessage = "ShowRebootMessage";
inline constexpr std::string_view kValueSetupName = "SetupName";
// Network.
inline constexpr std::string_view kValueUseProxy = "UseProxy";
inline constexpr std::string_view kValueProxyAddress = "ProxyAddress";
inline constexpr std::string_view kValueProxyPort = "ProxyPort";
inline constexpr std::string_view kValueProxyLogin = "ProxyLogin";
inline constexpr std::string_view kValueProxyPassword = "ProxyPassword";
inline constexpr std::string_view kValueDownloads = "nDownloads";
// Schedule and notifications.
inline constexpr std::string_view kValueEnableSchedules = "EnableSchedules";
inline constexpr std::string_view kValueCloseTraysOnClose = "CloseTraysOnClose";
inline constexpr std::string_view kValueTrayNotification = "TrayNotification";
inline constexpr std::string_view kValueRunScanAtStartup = "OnWinStartup";
inline constexpr std::string_view kValueDailyScan = "s_DailyEnabled";
inline constexpr std::string_view kValueDailyScanTime = "s_DailyTime";
inline constexpr std::string_view kValueDailyScanFrequency = "s_DailyMode";
inline constexpr std::string_view kValueIdleScan = "s_SmartEnabled";
inline constexpr std::string_view kValueIdleScanFrequency = "s_SmartMode";
inline constexpr std::string_view kValueDailyScanDate = "s_DailyDate";
inline constexpr std::string_view kValueStartupDelay = "s_StartDelay";
inline constexpr std::string_view kValueSmartExec = "s_SmartExec";
inline constexpr std::string_view kValueSmartDate = "s_SmartDate";
inline constexpr std::string_view kValueExec = "s_Exec";
inline constexpr std::string_view kValueNewAppNotifier = "NewAppNotifier";
inline constexpr std::string_view kValueUninstallNotifier = "UninstallNotifier";
inline constexpr std::string_view kValueStartupNotifier = "StartupNotifier";
inline constexpr std::string_view kValueNewToolbarNotifier = "NewToolbarNotifier";
// The scheduler's own (its notification options window writes some of them).
inline constexpr std::string_view kValueLaunches = "NLaunches";
inline constexpr std::string_view kValueLastNotificationTime = "LastNotificationTime";
inline constexpr std::string_view kValueCrashNotifier = "CrashNotifier";
inline constexpr std::string_view kValueAntivirusNotifier = "AntivirusNotifier";
inline constexpr std::string_view kValueDiskNotifier = "DiskNotifier";
inline constexpr std::string_view kValueMemoryNotifier = "MemoryNotifier";
inline constexpr std::string_view kValueCacheNotifier = "CacheNotifier";
inline constexpr std::string_view kValueCacheSizeNotifier = "CacheSizeNotifier"; // megabytes, 0: 100
inline constexpr std::string_view kValueMinFreeDiskSpace = "MinFreeDiskSpace";
inline constexpr std::string_view kValueMinFreeMemory = "MinFreeMemory";
inline constexpr std::string_view kValueCheckUninstall = "CheckUninstall";
// The notifier switches the scheduler creates as true when missing.
inline constexpr std::string_view kSchedulerNotifiers[] = {
    "NewAppNotifier", "NewToolbarNotifier", "StartupNotifier", "CrashNotifier",    "AntivirusNotifier",
    "DiskNotifier",   "MemoryNotifier",     "CacheNotifier",   "UninstallNotifier"};
// Scan and installation summary.
inline constexpr std::string_view kValueLastScan = "LastScan";
inline constexpr std::string_view kValueScanExecuted = "ScanExecuted";
inline constexpr std::string_view kValueTotalDrivers = "TotalDrivers";
inline constexpr std::string_view kValueOutdatedDrivers = "OutdatedDrivers";
inline constexpr std::string_view kValueOutdatedPackages = "OutdatedPackages";
inline constexpr std::string_view kValueInstalledDrivers = "InstalledDrivers";
inline constexpr std::string_view kValueCorrectlyInstalled = "CorrectlyInstalled";
// Database update.
inline constexpr std::string_view kValueLastUpdate = "LastUpdate";
inline constexpr std::string_view kValueDatabaseDate = "DatabaseDate";
inline constexpr std::string_view kValueNewDB = "NewDB";
inline constexpr std::string_view kValueOldDB = "OldDB";
// Statistics and repair.
inline constexpr std::string_view kValueInstallStat = "InstallStat";
inline constexpr std::string_view kValueUnInstallStat = "UnInstallStat";
inline constexpr std::string_view kValueBuildID = "BuildID";
inline constexpr std::string_view kValueUpgradeID = "UpgradeID";
inline constexpr std::string_view kValueRepairTime = "RepairTime";
inline constexpr std::string_view kValueIsFullRepair = "IsFullRepair";
inline constexpr std::string_view kValueRepairResult = "RepairResult";

// This build's default for "Automatically run scan at startup" on the first run.
inline constexpr bool kRunScanAtStartupDefault = true;
// Simultaneous package downloads when nDownloads is missing.
inline constexpr int kDefaultDownloads = 3;

// The settings as the main window reads them, each with its default for a missing value.
struct TSettings {
    int AppStart = 0;
    int Language = 1;
    std::string InstallationDate;
    std::string DownloadPath; // as stored (trimmed); the effective folder is Folders().Download
    std::string BackupPath;
    bool ShowAlertMessages = false;
    bool ShowRebootMessage = false;

    bool UseProxy = false;
    std::string ProxyAddress, ProxyPort, ProxyLogin, ProxyPassword;
    int Downloads = kDefaultDownloads;

    bool EnableSchedules = true;
    bool CloseTraysOnClose = false;
    bool TrayNotification = true;
    bool RunScanAtStartup = false;
    bool DailyScan = false;
    base::TDateTime DailyScanTime = 0;
    int DailyScanFrequency = 0;
    bool IdleScan = false;
    int IdleScanFrequency = 0;
    bool NewAppNotifier = false, UninstallNotifier = false, StartupNotifier = false,
         NewToolbarNotifier = false;

    base::TDateTime LastScan = 0;
    bool ScanExecuted = false;
    int TotalDrivers = 0, OutdatedDrivers = 0, OutdatedPackages = 0, InstalledDrivers = 0,
        CorrectlyInstalled = 0;

    base::TDateTime LastUpdate = 0, DatabaseDate = 0;
    bool InstallStat = false, UnInstallStat = false;
    std::string BuildID, UpgradeID;
    base::TDateTime RepairTime = 0;
    bool IsFullRepair = false;
    std::string RepairResult = "nothing";
};

// The main window's start: reads AppStart; when it is missing or not positive the count becomes 1 and
// the first-run defaults are written (in their fixed order), otherwise the count is AppStart + 1. Writes
// AppStart and returns the new count.
int RegisterAppStart(bool runScanAtStartupDefault = kRunScanAtStartupDefault);
// The first-run defaults, in order: Language (only if missing), InstallationDate, LastUpdate, nDownloads,
// InstallStat, run-scan-at-start-up, TrayNotification, ShowRebootMessage, ShowAlertMessages, daily-scan
// frequency, time and flag, idle-scan flag and frequency, s_SmartExec, s_SmartDate, UseProxy, ProxyAddress,
// ProxyPort, ProxyLogin, ProxyPassword.
void WriteFirstRunDefaults(bool runScanAtStartupDefault = kRunScanAtStartupDefault);

// Reads every setting with its default for a missing value.
TSettings LoadSettings();

// The proxy password in clear (empty when missing or unreadable). A clear-text value found in the
// registry is rewritten protected.
std::string ReadProxyPassword();
// Stores the password protected for the current user; false when it could not be protected or written
// (nothing is stored in clear then).
bool WriteProxyPassword(std::string_view password);
