// vandrel-cli match DEVICES_INI [--database FILE] [--os VERSION] [--json] [--wide]: the matching of an
// inventory file, perhaps another PC's, against a driver database and the update server, printed as scan
// prints its offers. The file is all that is known of the devices; the run works in a temporary folder
// of its own, so this machine's last result, package files, query cache and counters stay as they were.
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/ArgFiles.h"
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "cli/Interrupt.h"
#include "cli/PackageList.h"
#include "cliutil/Terminal.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "driverdb/DriverDatabase.h"
#include "net/DriverQuery.h"
#include "net/Servers.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "scan/CoreDriverList.h"
#include "scan/CoreMatching.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// An inventory is a few hundred sections of a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxInventoryBytes = 64ull << 20;
// Upper bound for a database file read from the host before it is copied into the temporary
// folder, 4 GiB.
constexpr uint64_t kMaxDatabaseBytes = 4ull << 30;
constexpr const char* kOsExample = "such as 10.0.19045-x64 or 6.1.7601-x86";

// "MAJOR.MINOR[.BUILD]-x64|x86" of a Windows the program knows (XP to 10).
std::optional<matching::TTargetOs> ParseOsVersion(std::string_view text) {
    // The last dash separates the architecture, which is compared case-insensitively, so
    // "10.0.19045-X64" is accepted too.
    const size_t dash = text.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string arch = base::AsciiLower(text.substr(dash + 1));
    if (arch != "x64" && arch != "x86")
        return std::nullopt;
    const std::vector<std::string> parts = base::Split(text.substr(0, dash), '.');
    // Two or three dot-separated parts are allowed. The build number is optional and, once parsed,
    // plays no further part.
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    uint32_t numbers[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), numbers[i]);
        // Each part must be non-empty, all digits and at most nine characters long, so it fits in
        // uint32_t. For example, "10.0.19045-x64" gives major 10 and minor 0.
        if (p.empty() || p.size() > 9 || ec != std::errc() || end != p.data() + p.size())
            return std::nullopt;
    }
    const uint32_t major = numbers[0], minor = numbers[1];
    // Only 5.1, 5.2, 6.0 to 6.4 and 10.0 are accepted.
    const bool known = (major == 5 && (minor == 1 || minor == 2)) || (major == 6 && minor <= 4) ||
                       (major == 10 && minor == 0);
    if (!known)
        return std::nullopt;
    return matching::TTargetOs{OsCodeFor(major, minor), arch == "x64"};
}

// Lets CLI11 reject a malformed --os while parsing, before RunMatch runs; RunMatch parses the text
// again to get the value.
CLI::Validator OsVersion() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return ParseOsVersion(value) ? std::string() : std::string("a Windows version ") + kOsExample;
        },
        "", "VERSION");
}

// A folder of the machine's temporary folder, removed with the object.
class TempFolder {
public:
    bool Create() {
        // Falls back to the work folder when TEMP is unset or empty.
        std::string base = platform::GetEnvironmentVariable("TEMP");
        if (base.empty())
            base = Folders().Work;
        base = platform::IncludeTrailingBackslash(base);
        const std::string stem = base + "vandrel-match-" + std::to_string(platform::GetCurrentProcessId());
        // The process ID plus a counter keeps concurrent runs apart. Names that already exist are
        // skipped, and after 100 tries Create gives up.
        for (int i = 0; i < 100; ++i) {
            const std::string candidate = stem + "-" + std::to_string(i) + "\\";
            if (platform::DirectoryExists(candidate))
                continue;
            if (platform::ForceDirectories(candidate)) {
                path_ = candidate;
                return true;
            }
        }
        return false;
    }
    ~TempFolder() {
        // A failure to remove the folder is logged and otherwise ignored.
        if (!path_.empty() && !DeleteFolder(path_))
            XLog::Error("TempFolder", "DeleteFolder failed", path_, platform::GetLastError());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct MatchOptions {
    std::string devices, database, os;
    bool json = false, wide = false;
};

// An inventory has device sections ("1", "2", ...) or at least its [Settings].
bool LooksLikeInventory(const std::string& bytes) {
    base::IniFile ini;
    // Rejects text with NUL bytes before parsing. A section named Settings, in any letter case, or
    // any all-digit section name is enough to pass.
    if (bytes.find('\0') != std::string::npos || !ini.LoadFromBytes(bytes, base::TextEncoding::Utf8))
        return false;
    for (const std::string& s : ini.ReadSections())
        if (base::EqualsNoCase(s, "Settings") ||
            (!s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })))
            return true;
    return false;
}

// The Windows the inventory was taken on, as its [Settings] record it; empty when they do not.
std::optional<matching::TTargetOs> InventoryOs(const std::string& bytes) {
    base::IniFile ini;
    if (!ini.LoadFromBytes(bytes, base::TextEncoding::Utf8))
        return std::nullopt;
    const int64_t code = ini.ReadInteger("Settings", "Windows", 0);
    // Only these six Windows codes are taken. Any other value, including a missing key read as 0,
    // leaves options.Os empty.
    if (code != 5 && code != 6 && code != 7 && code != 8 && code != 81 && code != 10)
        return std::nullopt;
    return matching::TTargetOs{static_cast<int>(code), ini.ReadBool("Settings", "x64", false)};
}

// The database to match against, as a path of the machine: a host file is copied into the folder.
bool PlaceDatabase(const MatchOptions& o, const std::string& folder, std::string& path, std::string& error) {
    // Without --database, the work folder's database is used in place.
    if (o.database.empty()) {
        path = Folders().Work + std::string(kDriversDb);
        if (platform::FileExists(path))
            return true;
        error = "no driver database in the work folder (run update-db, or name one with --database)";
        return false;
    }
    // A path that IsWindowsPathArg accepts is passed on unchanged; CheckDatabaseFile tests it
    // later.
    if (IsWindowsPathArg(o.database)) {
        path = o.database;
        return true;
    }
    // Any other path is read from the host, up to kMaxDatabaseBytes, and written into the
    // temporary folder under the name kDriversDb.
    std::string bytes;
    if (!ReadArgFile(o.database, bytes, error, kMaxDatabaseBytes))
        return false;
    path = folder + std::string(kDriversDb);
    if (platform::WriteFileBytes(path, bytes))
        return true;
    error = "cannot copy " + o.database + ": " + platform::SystemErrorMessage(platform::GetLastError());
    return false;
}

int RunMatch(const MatchOptions& o) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();

    std::string bytes, error;
    // The inventory is read whole into memory, up to kMaxInventoryBytes, and checked before any
    // folder is made.
    if (!ReadArgFile(o.devices, bytes, error, kMaxInventoryBytes))
        return CliFail(o.json, cliutil::kFailed, error);
    if (!LooksLikeInventory(bytes))
        return CliFail(o.json, cliutil::kFailed, o.devices + " is not a device inventory (Devices.ini)");

    // Without --os, the drivers are chosen for the Windows the inventory was taken on.
    matching::TMatchOptions options;
    options.InventoryOnly = true;
    options.Os = o.os.empty() ? InventoryOs(bytes) : ParseOsVersion(o.os);
    // When neither --os nor the inventory names a Windows, options.Os stays empty, and os, which
    // is used only for the database warning below, is this machine's.
    const matching::TTargetOs os = options.Os.value_or(matching::RunningOs());
    if (!CheckServerConfigured(o.json))
        return cliutil::kUsage;

    // The folder is made only after the checks above, so those failures leave nothing behind. From
    // here on, its destructor removes it on every return.
    TempFolder temp;
    if (!temp.Create())
        return CliFail(o.json, cliutil::kFailed,
                       "cannot make a temporary folder: " +
                           platform::SystemErrorMessage(platform::GetLastError()));
    // The result, scan and Devices-plus files all go into the temporary folder, so nothing in the
    // work folder is overwritten.
    options.ResultFolder = temp.Path();
    // Matching writes the device keys back into the inventory: into a copy, never the user's file.
    const std::string devicesPath = temp.Path() + std::string(kDevicesIni);
    if (!platform::WriteFileBytes(devicesPath, bytes))
        return CliFail(o.json, cliutil::kFailed,
                       "cannot copy " + o.devices + ": " +
                           platform::SystemErrorMessage(platform::GetLastError()));
    std::string database;
    if (!PlaceDatabase(o, temp.Path(), database, error))
        return CliFail(o.json, cliutil::kFailed, error);
    std::string problem;
    if (!matching::CheckDatabaseFile(database, problem))
        return CliFail(o.json, cliutil::kFailed,
                       "the driver database " + database + " is not usable: " + problem);
    {
        // The database is opened only to read its "os" setting, and the object is destroyed at the
        // end of this block, before matching starts. A database that fails to open or has no such
        // setting gives no warning.
        matching::TDriverDatabase db;
        std::string ignored;
        const std::string dbOs = db.Open(database, ignored) ? db.Setting("os") : "";
        if (!dbOs.empty() && dbOs != os.Key())
            std::fprintf(
                stderr,
                "vandrel-cli: warning: the driver database is for OS key %s, the devices are matched "
                "for %s\n",
                dbOs.c_str(), os.Key().c_str());
    }

    cliutil::ProgressLine progress(!o.json);
    // The guard clears the interrupt flag and turns Ctrl-C into a flag for the rest of the run;
    // the callback below turns that flag into a cancel.
    cli::InterruptGuard guard;
    std::atomic<bool>& interrupted = cli::InterruptFlag();
    net::ResetDriverQueryStats();
    TDriverResultStatus final = TDriverResultStatus::drFailed;
    int32_t found = 0, total = 0;
    // The callback keeps the last counts reported in found and total, and in final the last status
    // other than drScanning.
    matching::GenerateDriverResult(
        0, database, devicesPath, temp.Path() + std::string(kScanIni),
        temp.Path() + std::string(kDevicesPlusIni),
        [&](TDriverResultStatus status, const std::string& name, int32_t current, int32_t foundDevices,
            int32_t totalDevices, bool& cancel) {
            // Setting cancel asks the matcher to stop; once Ctrl-C is seen, every later callback
            // asks again.
            if (interrupted.load())
                cancel = true;
            found = foundDevices;
            total = totalDevices;
            ShowMatchingProgress(progress, "matching", status, name, current, foundDevices, totalDevices);
            if (status != TDriverResultStatus::drScanning)
                final = status;
        },
        options);
    progress.Finish();

    int code = cliutil::kOk;
    const std::string logPath = platform::PathForUser(XLog::GetLogName());
    // final stays drFailed if no status besides drScanning was ever reported.
    if (final == TDriverResultStatus::drFinished) {
        if (!o.json)
            std::printf("Matching finished: %d outdated driver(s) found among %d devices.\n", found, total);
        matching::TDriversList list;
        // The offers are read back from the result files that matching wrote into the temporary
        // folder, then sorted, while that folder still exists.
        list.ScanPreFiles(temp.Path(), matching::TDriverListType::ltResult);
        list.Sort();
        PrintList(list, o.json, o.wide, {{"result", "finished"}, {"devices", total}, {"outdated", found}},
                  true);
        // Matching can finish while some server queries failed. This warning is taken from the log
        // and changes the exit code to kProblems.
        if (WarnAboutFailedDriverQueries(logPath))
            code = cliutil::kProblems;
    } else if (final == TDriverResultStatus::drCancelled) {
        code = CliFail(o.json, cliutil::kCancelled, "matching cancelled");
    } else {
        code = CliFail(o.json, cliutil::kFailed, "the matching failed (log: " + logPath + ")");
    }
    // Logs are saved on every path that reaches here: finished, cancelled or failed.
    XLog::SaveAllLogs(true);
    return code;
}

CliCommand matchReg(
    {"match"}, "match an inventory file (Devices.ini, perhaps of another PC) and print the packages to offer",
    "vandrel-cli --server http://127.0.0.1:8080 match Devices.ini --database Drivers_new.db --os "
    "10.0.19045-x64",
    [](CLI::App& cmd) {
        // The options sit in a shared_ptr so the run closure can still read them after this setup
        // lambda returns.
        auto o = std::make_shared<MatchOptions>();
        cmd.add_option("DEVICES_INI", o->devices,
                       "the inventory: a path of the machine (C:\\...) or of this host")
            ->required();
        cmd.add_option("--database", o->database,
                       "driver database to match against (default: the work folder's, as scan uses)")
            ->type_name("FILE");
        cmd.add_option(
               "--os", o->os,
               std::string("the Windows to choose drivers for (default: the one the inventory was taken on, "
                           "else this machine's), ") +
                   kOsExample)
            ->check(OsVersion());
        cliutil::AddJsonFlag(cmd, o->json);
        cmd.add_flag("--wide", o->wide, "every column, none shortened to the terminal's width");
        return [o] { return RunMatch(*o); };
    });

} // namespace
