#include "core/Params.h"

#include "base/Text.h"
#include "core/CrashReport.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>

namespace {

class PlatformOsSource : public OsVersionSource {
public:
    platform::OsVersion RuntimeVersion() override { return platform::GetVersionEx(); }
    platform::OsVersion KernelVersion() override { return platform::RtlGetNtVersionNumbers(); }
    // The program's own processes are 32-bit, so on 64-bit Windows they always run under WOW64. A 64-bit
    // build (tests, stub64) sees the same system and must name it the same way.
    bool IsWow64Process() override { return platform::IsOs64Bit(); }
};

struct OsState {
    uint32_t major = 0, minor = 0, build = 0;
    int code = 0;
    bool wow64 = false;
    std::string key, keyWithBuild;
};

std::mutex g_osMutex;
std::atomic<bool> g_osReady{false};
OsVersionSource* g_osSource = nullptr;
OsState g_os;

TFolders g_folders;
std::vector<std::string> g_attachments;
bool g_newDB = false;
bool g_oldDB = false;

std::string Windows10ReleaseCode(uint32_t build) {
    if (build < 14393)
        return "10";
    if (build < 15063)
        return "101";
    if (build < 16299)
        return "102";
    if (build < 17134)
        return "103";
    if (build < 17763)
        return "104";
    return "105";
}

// Called with g_osMutex held.
void ComputeOs() {
    PlatformOsSource platformSource;
    OsVersionSource& source = g_osSource ? *g_osSource : platformSource;
    OsState s;
    try {
        platform::OsVersion v = source.RuntimeVersion();
        s.major = v.major;
        s.minor = v.minor;
        s.build = v.build;
        // The run-time library may hide the build on newer systems; the kernel still knows it.
        if (static_cast<int32_t>(s.build) <= 0) {
            platform::OsVersion k = source.KernelVersion();
            if (k.major < 5 || k.major > 11)
                XLog::Error("InitVersions", "Wrong result",
                            "dwMajorVersion=" + std::to_string(k.major) + ", dwMinorVersion=" +
                                std::to_string(k.minor) + ", dwBuildNumber=" + std::to_string(k.build));
            else
                s.build = k.build & 0xFFFF;
        }
        s.wow64 = source.IsWow64Process();
    } catch (const std::exception& e) {
        XLog::Error("InitVersions", std::string("Common error: ") + e.what());
    }
    s.code = OsCodeFor(s.major, s.minor);
    const std::string suffix = s.wow64 ? "_64" : "_32";
    s.key = std::to_string(s.code) + suffix;
    s.keyWithBuild = (s.code == 10 ? Windows10ReleaseCode(s.build) : std::to_string(s.code)) + suffix;
    g_os = std::move(s);
    g_osReady.store(true, std::memory_order_release);
}

const OsState& Os() {
    if (!g_osReady.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_osMutex);
        if (!g_osReady.load(std::memory_order_relaxed))
            ComputeOs();
    }
    return g_os;
}

std::string WithBackslash(const std::string& folder) {
    return folder.empty() ? folder : platform::IncludeTrailingBackslash(folder);
}

std::optional<base::TDateTime> TryParseProgramDate(std::string_view text, bool iso) {
    std::string t = base::Trim(text);
    std::vector<std::string> parts = base::Split(t, '-');
    if (parts.size() != 3)
        return std::nullopt;
    auto number = [](const std::string& p, size_t minDigits, size_t maxDigits) -> int {
        if (p.size() < minDigits || p.size() > maxDigits)
            return -1;
        int n = 0;
        for (char c : p) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return -1;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    int year, month, day;
    if (iso) {
        year = number(parts[0], 4, 4);
        month = number(parts[1], 1, 2);
        day = number(parts[2], 1, 2);
    } else {
        month = number(parts[0], 1, 2);
        day = number(parts[1], 1, 2);
        year = number(parts[2], 4, 4);
    }
    if (year < 1 || month < 1 || day < 1 || !base::IsValidDate(year, month, day))
        return std::nullopt;
    return base::EncodeDate(year, month, day);
}

// Windows short-date pattern tokens: yyyy, yy, MM, M, dd, d; other characters are copied.
std::string FormatShortDate(std::string_view pattern, base::TDateTime date) {
    base::CivilTime c = base::DateTimeToCivil(date);
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
        char ch = pattern[i];
        size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == ch)
            ++run;
        if (ch == 'y') {
            std::string y = std::to_string(c.year);
            out += run >= 4 ? std::string(y.size() < 4 ? 4 - y.size() : 0, '0') + y : two(c.year % 100);
        } else if (ch == 'M') {
            out += run >= 2 ? two(c.month) : std::to_string(c.month);
        } else if (ch == 'd') {
            out += run >= 2 ? two(c.day) : std::to_string(c.day);
        } else {
            out.append(run, ch);
        }
        i += run;
    }
    return out;
}

} // namespace

// ---- OS identification --------------------------------------------------------------------------------

void SetOsVersionSourceForTesting(OsVersionSource* source) {
    std::lock_guard lock(g_osMutex);
    g_osSource = source;
    g_osReady.store(false, std::memory_order_release);
}

void InitVersions() {
    std::lock_guard lock(g_osMutex);
    ComputeOs();
}

int OsCodeFor(uint32_t major, uint32_t minor) {
    if (major == 6) {
        switch (minor) {
        case 1:
            return 7;
        case 2:
            return 8;
        case 3:
            return 81;
        case 4:
            return 10;
        default:
            return 6;
        }
    }
    if (major == 10)
        return 10;
    return static_cast<int>(major);
}

uint32_t OsMajor() {
    return Os().major;
}
uint32_t OsMinor() {
    return Os().minor;
}
uint32_t OsBuild() {
    return Os().build;
}
int OsCode() {
    return Os().code;
}
bool IsWow64() {
    return Os().wow64;
}

const std::string& GetOSKey(bool withBuild) {
    const OsState& s = Os();
    return withBuild ? s.keyWithBuild : s.key;
}

bool IsInboxDriverVersion(std::string_view version, std::string_view provider, base::TDateTime date) {
    return IsInboxDriverVersion(version, provider, date, OsCode(), IsWow64());
}

bool IsInboxDriverVersion(std::string_view version, std::string_view provider, base::TDateTime date,
                          int osCode, bool x64) {
    if (provider != "MICROSOFT")
        return false;
    std::vector<std::string_view> prefixes;
    switch (osCode) {
    case 5:
        prefixes = {x64 ? "5.2.3790." : "5.1.2600."};
        break;
    case 6:
        prefixes = {"6.0.6000.", "6.0.6001.", "6.0.6002.", "6.1.6002."};
        break;
    case 7:
        prefixes = {"6.1.7100.", "6.1.7600.", "6.1.7601."};
        break;
    case 8:
        prefixes = {"6.2.8400.", "6.2.9200."};
        break;
    case 81:
        prefixes = {"6.3.9600.", "6.3.9431."};
        break;
    default:
        break;
    }
    for (std::string_view p : prefixes)
        if (version.starts_with(p))
            return true;
    // The date stamp of the drivers that ship on the Windows media.
    return FormatProgramDate(true, date) == FormatProgramDate(true, base::EncodeDate(2006, 6, 21));
}

// ---- Folders and start-up steps -----------------------------------------------------------------------

const TFolders& Folders() {
    return g_folders;
}

const std::vector<std::string>& CrashReportAttachments() {
    return g_attachments;
}

bool NewDBSwitch() {
    return g_newDB;
}
bool OldDBSwitch() {
    return g_oldDB;
}

void LoadParams() {
    InitVersions();
}

void AssignFolders(bool /*flag*/) {
    try {
        TFolders f;
        f.NtWindows = g_folders.NtWindows; // InitParams' business; keep it across a second call
        f.Program = platform::ExtractFilePath(platform::GetModuleFileName());
        f.Windows = WithBackslash(platform::GetWindowsDirectory());
        f.System = WithBackslash(platform::GetSystemDirectory());
        f.ProgramFiles = WithBackslash(platform::GetShellFolder(platform::Csidl::ProgramFiles));
        f.AppData = WithBackslash(platform::GetShellFolder(platform::Csidl::AppData));
        if (!f.AppData.empty()) {
            f.Work = f.AppData + std::string(kProductName) + "\\";
            if (!platform::DirectoryExists(f.Work) && !platform::ForceDirectories(f.Work))
                XLog::Error("AssignFolders", "ForceDirectories fail", f.Work, platform::GetLastError());
        }

        std::vector<std::string> attachments;
        if (!f.Work.empty())
            for (std::string_view name : kCrashReportAttachmentNames)
                attachments.push_back(f.Work + std::string(name));

        f.CommonAppData = WithBackslash(platform::GetShellFolder(platform::Csidl::CommonAppData));
        const std::string productFolder = f.CommonAppData + std::string(kProductName);
        std::string backup = RegReadString(kSettingsRoot, kSettingsKey, kValueBackupPath);
        f.Backup = backup.empty() ? productFolder + "\\Backup\\" : platform::IncludeTrailingBackslash(backup);
        std::string download = RegReadString(kSettingsRoot, kSettingsKey, kValueDownloadPath);
        f.Download =
            download.empty() ? productFolder + "\\Drivers\\" : platform::IncludeTrailingBackslash(download);

        g_folders = std::move(f);
        g_attachments = std::move(attachments);
        PrepareCrashRecord(g_folders.Work);

        std::string failedPath;
        if (!LoadLanguageFile(g_folders.Program, RegReadInteger(kSettingsRoot, kSettingsKey, kValueLanguage),
                              &failedPath))
            XLog::Error("AssignFolders", "TryOpenIniFile failed", failedPath, platform::GetLastError());
    } catch (const std::exception& e) {
        XLog::Error("AssignFolders", std::string("Common error: ") + e.what());
    }
}

void InitParams() {
    try {
        Os();
        g_folders.Windows = WithBackslash(platform::GetWindowsDirectory());
        g_folders.System = WithBackslash(platform::GetSystemDirectory());

        // Windows reports some paths in device form; keep the Windows folder in that form to compare.
        g_folders.NtWindows.clear();
        const std::string& win = g_folders.Windows;
        std::string device;
        if (win.size() >= 2 && win[1] == ':' && platform::QueryDosDevice(win.substr(0, 2), device))
            g_folders.NtWindows = base::ReplaceAllNoCase(win, win.substr(0, 2), device);
        else
            XLog::Error("InitParams", "QueryDosDevice fail", win, platform::GetLastError());

        g_newDB = false;
        g_oldDB = false;
        const double now = platform::Now();
        if (RegValueExists(kSettingsRoot, kSettingsKey, kValueNewDB))
            g_newDB = now < RegReadDateTime(kSettingsRoot, kSettingsKey, kValueNewDB);
        if (RegValueExists(kSettingsRoot, kSettingsKey, kValueOldDB))
            g_oldDB = now < RegReadDateTime(kSettingsRoot, kSettingsKey, kValueOldDB);
    } catch (const std::exception& e) {
        XLog::Error("InitParams", std::string("Common error: ") + e.what());
    }
}

// ---- Program dates ------------------------------------------------------------------------------------

std::string FormatProgramDate(bool iso, base::TDateTime date) {
    return base::FormatDateTime(iso ? "yyyy-mm-dd" : "mm-dd-yyyy", date);
}

std::string FormatProgramDateTime(bool iso, base::TDateTime dateTime) {
    std::string text = base::FormatDateTime(iso ? "yyyy-mm-dd hh-nn-ss" : "mm-dd-yyyy hh-nn-ss", dateTime);
    if (base::TimeOf(dateTime) != 0)
        text += ' ';
    return text;
}

std::string FormatProgramTime(base::TDateTime localTime) {
    const base::CivilTime c = base::DateTimeToCivil(localTime);
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", hour12, c.minute, c.second, c.hour < 12 ? "AM" : "PM");
    return buf;
}

base::TDateTime ParseProgramDate(std::string_view text, bool iso) {
    return TryParseProgramDate(text, iso).value_or(0);
}

std::string ShortDateFormatFor(uint16_t langId) {
    const uint16_t primary = langId & 0x3FF;
    switch (primary) {
    case 0x09:
        return langId == 0x0409 ? "M/d/yyyy" : "dd/MM/yyyy"; // English: US, else day first
    case 0x07:
    case 0x15:
    case 0x19:
    case 0x0B:
    case 0x14:
    case 0x05:
        return "dd.MM.yyyy";
    case 0x0C:
    case 0x0A:
    case 0x10:
    case 0x16:
        return "dd/MM/yyyy";
    case 0x13:
        return "d-M-yyyy";
    case 0x06:
        return "dd-MM-yyyy";
    case 0x1D:
        return "yyyy-MM-dd";
    case 0x11:
        return "yyyy/MM/dd";
    case 0x04:
        return "yyyy/M/d";
    case 0x01:
        return "dd/MM/yy";
    default:
        return "M/d/yyyy";
    }
}

std::string DeviceDateToDisplay(std::string_view text) {
    if (text == "Unknown")
        return "Unknown";
    std::optional<base::TDateTime> date = TryParseProgramDate(text, false);
    if (!date)
        return std::string(text);
    return FormatUserShortDate(*date);
}

std::string FormatUserShortDate(base::TDateTime date) {
    return FormatShortDate(ShortDateFormatFor(platform::GetUserDefaultUILanguage()), date);
}
