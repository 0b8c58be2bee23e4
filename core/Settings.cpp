#include "core/Settings.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Protect.h"

#include <climits>
#include <exception>

namespace {

std::string ReadString(std::string_view name) {
    return RegReadString(kSettingsRoot, kSettingsKey, name);
}
int ReadInteger(std::string_view name) {
    return RegReadInteger(kSettingsRoot, kSettingsKey, name);
}
int ReadIntegerOr(std::string_view name, int missing) {
    return RegValueExists(kSettingsRoot, kSettingsKey, name) ? ReadInteger(name) : missing;
}
bool ReadBool(std::string_view name, bool missing) {
    return RegReadBool(kSettingsRoot, kSettingsKey, name, missing);
}
base::TDateTime ReadDateTime(std::string_view name) {
    return RegReadDateTime(kSettingsRoot, kSettingsKey, name);
}

void WriteString(std::string_view name, std::string_view value) {
    RegWriteString(kSettingsRoot, kSettingsKey, name, value);
}
void WriteInteger(std::string_view name, int value) {
    RegWriteInteger(kSettingsRoot, kSettingsKey, name, value);
}
void WriteBool(std::string_view name, bool value) {
    RegWriteBool(kSettingsRoot, kSettingsKey, name, value);
}
void WriteDateTime(std::string_view name, base::TDateTime value) {
    RegWriteDateTime(kSettingsRoot, kSettingsKey, name, value);
}

} // namespace

void WriteFirstRunDefaults(bool runScanAtStartupDefault) {
    const base::TDateTime now = platform::Now();
    if (!RegValueExists(kSettingsRoot, kSettingsKey, kValueLanguage))
        WriteInteger(kValueLanguage, 1);
    WriteString(kValueInstallationDate, FormatProgramDate(false, now));
    WriteDateTime(kValueLastUpdate, now);
    WriteInteger(kValueDownloads, kDefaultDownloads);
    WriteBool(kValueInstallStat, false);
    // On only for a fresh key: a value the scheduler already created keeps the run quiet.
    WriteBool(kValueRunScanAtStartup, runScanAtStartupDefault && !RegValueExists(kSettingsRoot, kSettingsKey,
                                                                                 kValueRunScanAtStartup));
    WriteBool(kValueTrayNotification, true);
    WriteBool(kValueShowRebootMessage, true);
    WriteBool(kValueShowAlertMessages, true);
    WriteInteger(kValueDailyScanFrequency, 0);
    WriteDateTime(kValueDailyScanTime, now);
    WriteBool(kValueDailyScan, false);
    WriteBool(kValueIdleScan, true);
    WriteInteger(kValueIdleScanFrequency, 0);
    WriteBool(kValueSmartExec, false);
    WriteDateTime(kValueSmartDate, now - 1.0);
    WriteBool(kValueUseProxy, false);
    WriteString(kValueProxyAddress, "");
    WriteString(kValueProxyPort, "");
    WriteString(kValueProxyLogin, "");
    WriteProxyPassword("");
}

int RegisterAppStart(bool runScanAtStartupDefault) {
    try {
        int count = 1;
        const int current = ReadInteger(kValueAppStart);
        if (current > 0 && RegValueExists(kSettingsRoot, kSettingsKey, kValueAppStart))
            count = current == INT_MAX ? current : current + 1;
        else
            WriteFirstRunDefaults(runScanAtStartupDefault);
        WriteInteger(kValueAppStart, count);
        return count;
    } catch (const std::exception& e) {
        XLog::Error("RegisterAppStart", std::string("Common error: ") + e.what());
        return 1;
    }
}

TSettings LoadSettings() {
    TSettings s;
    try {
        s.AppStart = ReadInteger(kValueAppStart);
        s.Language = ReadIntegerOr(kValueLanguage, 1);
        s.InstallationDate = ReadString(kValueInstallationDate);
        s.DownloadPath = ReadString(kValueDownloadPath);
        s.BackupPath = ReadString(kValueBackupPath);
        s.ShowAlertMessages = ReadBool(kValueShowAlertMessages, false);
        s.ShowRebootMessage = ReadBool(kValueShowRebootMessage, false);

        s.UseProxy = ReadBool(kValueUseProxy, false);
        s.ProxyAddress = ReadString(kValueProxyAddress);
        s.ProxyPort = ReadString(kValueProxyPort);
        s.ProxyLogin = ReadString(kValueProxyLogin);
        s.ProxyPassword = ReadProxyPassword();
        s.Downloads = ReadIntegerOr(kValueDownloads, kDefaultDownloads);

        s.EnableSchedules = ReadBool(kValueEnableSchedules, true);
        s.CloseTraysOnClose = ReadBool(kValueCloseTraysOnClose, false);
        s.TrayNotification = ReadBool(kValueTrayNotification, true);
        s.RunScanAtStartup = ReadBool(kValueRunScanAtStartup, false);
        s.DailyScan = ReadBool(kValueDailyScan, false);
        s.DailyScanTime = ReadDateTime(kValueDailyScanTime);
        s.DailyScanFrequency = ReadInteger(kValueDailyScanFrequency);
        s.IdleScan = ReadBool(kValueIdleScan, false);
        s.IdleScanFrequency = ReadInteger(kValueIdleScanFrequency);
        s.NewAppNotifier = ReadBool(kValueNewAppNotifier, false);
        s.UninstallNotifier = ReadBool(kValueUninstallNotifier, false);
        s.StartupNotifier = ReadBool(kValueStartupNotifier, false);
        s.NewToolbarNotifier = ReadBool(kValueNewToolbarNotifier, false);

        s.LastScan = ReadDateTime(kValueLastScan);
        s.ScanExecuted = ReadBool(kValueScanExecuted, false);
        s.TotalDrivers = ReadInteger(kValueTotalDrivers);
        s.OutdatedDrivers = ReadInteger(kValueOutdatedDrivers);
        s.OutdatedPackages = ReadInteger(kValueOutdatedPackages);
        s.InstalledDrivers = ReadInteger(kValueInstalledDrivers);
        s.CorrectlyInstalled = ReadInteger(kValueCorrectlyInstalled);

        s.LastUpdate = ReadDateTime(kValueLastUpdate);
        s.DatabaseDate = ReadDateTime(kValueDatabaseDate);
        s.InstallStat = ReadBool(kValueInstallStat, false);
        s.UnInstallStat = ReadBool(kValueUnInstallStat, false);
        s.BuildID = ReadString(kValueBuildID);
        s.UpgradeID = ReadString(kValueUpgradeID);
        s.RepairTime = ReadDateTime(kValueRepairTime);
        s.IsFullRepair = ReadBool(kValueIsFullRepair, false);
        if (RegValueExists(kSettingsRoot, kSettingsKey, kValueRepairResult))
            s.RepairResult = ReadString(kValueRepairResult);
    } catch (const std::exception& e) {
        XLog::Error("LoadSettings", std::string("Common error: ") + e.what());
    }
    return s;
}

std::string ReadProxyPassword() {
    uint32_t type = platform::REG_NONE;
    if (!RegValueType(kSettingsRoot, kSettingsKey, kValueProxyPassword, type))
        return {};
    if (type == platform::REG_BINARY) {
        std::string blob, plain;
        if (!RegReadBinary(kSettingsRoot, kSettingsKey, kValueProxyPassword, blob))
            return {};
        if (!platform::UnprotectData(blob, plain)) {
            // The value itself is never logged, protected or not.
            XLog::Error("ReadProxyPassword", "UnprotectData fail", "", platform::GetLastError());
            return {};
        }
        return plain;
    }
    if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ)
        return {};
    // Left in clear by an older version: take it once and store it protected from now on.
    std::string plain = ReadString(kValueProxyPassword);
    if (!WriteProxyPassword(plain))
        XLog::Error("ReadProxyPassword", "Cannot protect the stored password", "", platform::GetLastError());
    return plain;
}

bool WriteProxyPassword(std::string_view password) {
    std::string blob;
    if (!platform::ProtectData(password, blob)) {
        XLog::Error("WriteProxyPassword", "ProtectData fail", "", platform::GetLastError());
        return false;
    }
    return RegWriteBinary(kSettingsRoot, kSettingsKey, kValueProxyPassword, blob);
}
