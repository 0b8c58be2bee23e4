/*
 * Makes the scheduler's decisions without windows or timers, and does its one-time setup reads.
 * ComputeSchedulerPaths builds the watched folders from the shell folders. For the start-up
 * folders it falls back to the Shell Folders registry values, and it takes the browser profile
 * from profiles.ini. Each resulting path ends in a backslash or stays empty.
 * WriteSchedulerDefaults only adds settings that are absent, so the user's values survive every
 * start. The smart and daily predicates take every time as an argument, so the scheduler's timers
 * can feed them registry values and the current clock.
 */
#include "scheduler/ScheduleRules.h"

#include "base/IniFile.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/System.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

constexpr std::string_view kWindowsNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr uint32_t kIdleMs = 539999;

// An empty path stays empty, which the callers' empty() checks rely on to skip folders that were
// not found. "C:\X" becomes "C:\X\", and "C:\X\" is returned unchanged.
std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path;
}

// Tries the names in the order given under the Shell Folders key of root and returns the first
// non-empty value, or empty when none is set.
std::string FirstShellValue(platform::HKey root, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        std::string value = RegReadString(root, kShellFoldersKey, name);
        if (!value.empty())
            return value;
    }
    return {};
}

// Only section Profile0 is read, so the first listed profile is used. Its Path has forward slashes
// turned into backslashes and is appended to the browser folder under appData. The result is empty
// when profiles.ini is missing, cannot be opened or has no Path.
std::string FirefoxProfile(const std::string& appData) {
    const std::string firefox = appData + "Mozilla\\Firefox\\";
    std::unique_ptr<base::IniFile> ini;
    const std::string profiles = firefox + "profiles.ini";
    if (!platform::FileExists(profiles) || !TryOpenIniFile(ini, profiles) || !ini)
        return {};
    std::string path = ini->ReadString("Profile0", "Path", "");
    if (path.empty())
        return {};
    std::replace(path.begin(), path.end(), '/', '\\');
    return WithSlash(firefox + path);
}

// The integer part of a date-time is its day number, so floor gives it: 45000.75 gives 45000.
int64_t WholeDays(base::TDateTime dt) {
    return static_cast<int64_t>(std::floor(dt));
}

} // namespace

// msNone, like any value not listed, yields an empty string, so StartMainProgram passes no switch.
std::string MainSwitchText(TMainSwitch mainSwitch) {
    switch (mainSwitch) {
    case TMainSwitch::msRun:
        return "/START";
    case TMainSwitch::msSettings:
        return "/OPTIONS";
    case TMainSwitch::msStartupManager:
        return "/STARTMAN";
    case TMainSwitch::msUninstaller:
        return "/UNINSTALLMAN";
    case TMainSwitch::msCollect:
        return "/COLLECT";
    case TMainSwitch::msNone:
        break;
    }
    return {};
}

TSchedulerPaths ComputeSchedulerPaths() {
    using platform::Csidl;
    TSchedulerPaths p;
    p.InternetCache = WithSlash(platform::GetShellFolder(Csidl::InternetCache));
    const std::string local = WithSlash(platform::GetShellFolder(Csidl::LocalAppData));
    if (!local.empty()) {
        p.ChromeProfile = local + "Google\\Chrome\\User Data\\Default\\";
        p.ChromeCache = p.ChromeProfile + "Cache\\";
        p.ChromeExtensions = p.ChromeProfile + "Extensions\\";
    }
    const std::string appData = WithSlash(platform::GetShellFolder(Csidl::AppData));
    if (!appData.empty()) {
        p.LogFolder = appData + std::string(kProductName) + "\\Log\\";
        // A failure to create the folder is only logged; LogFolder keeps its value all the same.
        if (!platform::DirectoryExists(p.LogFolder) && !platform::ForceDirectories(p.LogFolder))
            XLog::Error("TForm1a.FormCreate", "ForceDirectories fail", p.LogFolder, platform::GetLastError());
        p.FirefoxProfile = FirefoxProfile(appData);
    }
    if (!p.FirefoxProfile.empty()) {
        // "Cache2" is used when that folder exists in the profile, and "Cache" otherwise.
        p.FirefoxCache = platform::DirectoryExists(p.FirefoxProfile + "Cache2")
                             ? p.FirefoxProfile + "Cache2\\"
                             : p.FirefoxProfile + "Cache\\";
        p.FirefoxExtensions = p.FirefoxProfile + "extensions\\";
    }
    // The shell-folder lookup comes first. The registry values serve only when it yields nothing,
    // "Startup" before "AltStartup" (and "Common Startup" for the common folder).
    std::string user = platform::GetShellFolder(Csidl::Startup);
    if (user.empty())
        user = FirstShellValue(platform::HKey::CurrentUser, {"Startup", "AltStartup"});
    p.UserStartup = WithSlash(user);
    std::string common = platform::GetShellFolder(Csidl::CommonStartup);
    if (common.empty())
        common = FirstShellValue(platform::HKey::LocalMachine, {"Startup", "Common Startup"});
    p.CommonStartup = WithSlash(common);
    return p;
}

// Reads InstallDate from the 64-bit registry view and counts whole days to now in UTC. The result
// is 365 when the value is missing, is not a DWORD, is zero, or gives a non-finite span. A future
// date clamps to 0, and an install 10.7 days ago gives 10.
int WindowsAgeDays() {
    uint32_t type = 0;
    if (!RegValueType(platform::HKey::LocalMachine, kWindowsNtKey, "InstallDate", type,
                      platform::KEY_WOW64_64KEY) ||
        type != platform::REG_DWORD)
        return 365;
    const auto seconds = static_cast<uint32_t>(RegReadInteger(platform::HKey::LocalMachine, kWindowsNtKey,
                                                              "InstallDate", platform::KEY_WOW64_64KEY));
    // Both sides are UTC date-times, so the difference is in days with a fraction.
    const double days = platform::NowUtc() - base::UnixToDateTime(seconds);
    if (seconds == 0 || !std::isfinite(days))
        return 365;
    return static_cast<int>(std::max(0.0, std::floor(days)));
}

// Each value is written only when absent, so repeated starts never overwrite a stored choice. The
// smart date starts one day before now, so its weekday already differs from today's in
// SmartScanDue.
void WriteSchedulerDefaults(base::TDateTime now) {
    const auto root = kSettingsRoot;
    const auto key = kSettingsKey;
    auto missing = [&](std::string_view name) { return !RegValueExists(root, key, name); };
    if (missing(kValueRunScanAtStartup))
        RegWriteBool(root, key, kValueRunScanAtStartup, false);
    if (missing(kValueIdleScan))
        RegWriteBool(root, key, kValueIdleScan, true);
    if (missing(kValueIdleScanFrequency))
        RegWriteInteger(root, key, kValueIdleScanFrequency, 0);
    if (missing(kValueSmartDate))
        RegWriteDateTime(root, key, kValueSmartDate, now - 1.0);
    if (missing(kValueLastNotificationTime))
        RegWriteDateTime(root, key, kValueLastNotificationTime, now);
    // Every notifier listed in kSchedulerNotifiers defaults to on.
    for (std::string_view notifier : kSchedulerNotifiers)
        if (missing(notifier))
            RegWriteBool(root, key, notifier, true);
    if (missing(kValueMinFreeDiskSpace))
        RegWriteInteger(root, key, kValueMinFreeDiskSpace, 10);
    if (missing(kValueMinFreeMemory))
        RegWriteInteger(root, key, kValueMinFreeMemory, 10);
}

// Modes 1 to 3 run the timer past the period's first day, except on exact multiples of the period.
// Mode 1 is on for days 3, 5 and 7 and off for 1, 2 and 4. Mode 2 is on for 8 to 13 and off for 7
// and 14. Mode 3 is on for 31 to 59 and off for 30 and 60. Unknown modes are always off.
bool SmartScanEnabled(int mode, int days) {
    switch (mode) {
    case 0:
        return true;
    case 1:
        return days > 1 && days % 2 == 1;
    case 2:
        return days > 6 && days % 7 > 0;
    case 3:
        return days > 29 && days % 30 > 0;
    default:
        return false;
    }
}

// Takes the absolute difference in days, truncated toward zero. It is capped at one million so the
// int conversion cannot overflow, and NaN or infinity give 0. Times 2.9 days apart give 2 in
// either order.
int DaysBetween(base::TDateTime last, base::TDateTime now) {
    const double span = std::fabs(now - last);
    return std::isfinite(span) ? static_cast<int>(std::min(span, 1e6)) : 0;
}

// All three must hold. The tick difference uses unsigned subtraction, so idle time stays right
// across a wraparound: tickNow 100 with lastInputTick 0xFFFFFF00 gives 356 ms.
bool SmartScanDue(base::TDateTime now, base::TDateTime lastSmart, base::TDateTime loadTime, uint32_t tickNow,
                  uint32_t lastInputTick) {
    // Day numbers are whole days since 1899-12-30, so equal remainders are equal weekdays.
    auto weekday = [](base::TDateTime dt) { return ((WholeDays(dt) % 7) + 7) % 7; };
    // One minute as a fraction of a day, matching the day units of date-time differences.
    constexpr double kMinute = 1.0 / 1440.0;
    return weekday(now) != weekday(lastSmart) && now - loadTime > kMinute &&
           static_cast<uint32_t>(tickNow - lastInputTick) > kIdleMs;
}

bool DailyTimerWanted(bool enabled, int mode, bool executed) {
    return enabled && (mode != 0 || !executed);
}

// The date part compares whole-day numbers, and the time part compares TimeOf values. With time
// 14:00, last date yesterday and now 14:05 today, the scan is due; at 13:59 it is not yet due.
// Once the caller stores today's date, the result stays false until the day changes.
bool DailyScanDue(base::TDateTime timeOfDay, base::TDateTime lastDailyDate, base::TDateTime now) {
    return WholeDays(lastDailyDate) != WholeDays(now) && base::TimeOf(timeOfDay) < base::TimeOf(now);
}

void PostUninstallMessages() {
    // The main program's window is addressed first, then the scheduler's; both share the class and
    // differ by caption.
    PostToWindow(kMainCaption, kMainClass, kMsgUninstall, kWParamUninstall);
    PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerClose, kWParamSchedulerClose);
}

bool SchedulerWindowExists() {
    return platform::FindWindow(std::string(kMainClass), std::string(kSchedulerCaption)).has_value();
}

// Accepts only a whole decimal number in 1..60000 with nothing after it. "500" gives 500, while
// "500ms", "0" or "70000" fall back to 60000.
int SchedulerTimerIntervalMs() {
    if (const char* text = std::getenv("VANDREL_SCHEDULER_TIMER_MS"); text && *text) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (end && *end == '\0' && ms >= 1 && ms <= 60000)
            return static_cast<int>(ms);
    }
    return 60000;
}
