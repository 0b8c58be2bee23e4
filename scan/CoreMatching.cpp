/*
 * Matches the machine's device inventory against a driver database and a driver server, and writes
 * the scan result files. GenerateDriverResult builds a Scan, which waits for or opens the
 * database, opens the devices ini and starts a fresh Scan.ini with a header. It then makes two
 * passes over the numbered device sections. Pass 1 looks each device up by its combined device key
 * through FindByDeviceKey and FindDriverInNewSystem. Pass 2 takes the devices pass 1 left
 * unhandled, either by per-ID lookup or by recording a bare "VerDots" snapshot. Offer writes one
 * Scan.ini section and one DevicesPlus block per offered driver, End saves every file and calls
 * install::CreateInstallSnapshots, and the caller's callback gets progress reports and then one
 * final status.
 */
#include "scan/CoreMatching.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverdb/DriverDatabase.h"
#include "driverinfo/Vendors.h"
#include "install/CoreInstallHelper.h"
#include "net/CoreUpdater.h"
#include "net/DriverQuery.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

namespace matching {

namespace {

constexpr const char* kCtxFind = "FindDriverInNewSystem";
constexpr const char* kCtxGenerate = "GenerateDriverResult";
constexpr const char* kCtxSnapshot = "GenerateExtraSnapshot";
// A database or server date text equal to this marks the device as one to ignore rather than
// update.
constexpr const char* kIgnoreDate = "2100-01-01";
// Once pass 1 has offered this many drivers, pass 2's per-ID lookup is refused, and for
// non-inventory scans it stays off in later scans too (see AllowPerIdLookup).
constexpr int kFoundForOldLookupOff = 5;
// A scan lasting at least this many milliseconds is logged as an error by End rather than as info.
constexpr uint64_t kTooLongScanMs = 120001;

// Guards g_query, which SetDriverQueryForTesting writes and AskServer reads; an empty function
// means the network query is used.
std::mutex g_queryMutex;
TDriverQueryFn g_query;

// An explicit target OS in the options wins; without one the running machine is matched.
TTargetOs TargetOf(const TMatchOptions& options) {
    return options.Os.value_or(RunningOs());
}

// An empty ResultFolder means the work folder; the server cache and the ".status" files live under
// the folder chosen here.
std::string ResultFolderOf(const TMatchOptions& options) {
    return options.ResultFolder.empty() ? Folders().Work : options.ResultFolder;
}

std::unique_ptr<base::IniFile> AskServer(const std::string& key, const TMatchOptions& options) {
    TDriverQueryFn query;
    {
        std::lock_guard<std::mutex> lock(g_queryMutex);
        // The hook is copied under the lock and called outside it, so a slow query never holds the
        // mutex and a replacement made meanwhile does not affect a call already running.
        query = g_query;
    }
    if (query)
        return query(key);
    // Without a hook the network query gets the target OS key and caches its answers in the
    // "Cache\\" subfolder of the result folder.
    return net::AskServerAboutDriver(key, TargetOf(options).Key(), ResultFolderOf(options) + "Cache\\");
}

// Number text of the inventory (either decimal separator); anything else is 0.
double NumberOrZero(std::string_view text) {
    return TryStrToFloatAnySeparator(base::Trim(text)).value_or(0.0);
}

// to_chars writes the shortest text that reads back to the same double, e.g. 45123.5 gives
// "45123.5"; "0" is only the fallback for a buffer that cannot hold the text.
std::string FloatText(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Whole days between two date-times, whatever their order (a half millisecond absorbs rounding).
int64_t WholeDaysBetween(base::TDateTime a, base::TDateTime b) {
    // Date-times count days, so the tolerance is half a millisecond in days. Example: a = 45000.0
    // and b = 45001.9 give |a - b| = 1.9 and floor 1. A difference of 1.9999999999 that should be
    // 2 lands on 2 thanks to the added tolerance.
    return static_cast<int64_t>(std::floor(std::fabs(a - b) + 0.5 / 86400000.0));
}

// No update unless the offered date is at least two whole days after the installed one.
bool IsNotNewer(base::TDateTime installed, base::TDateTime offered) {
    // Example: installed 45000 and offered 45001.9 are 1 whole day apart, so no update. Offered
    // 45002 is 2 days after, so an update. An offered date on or before the installed one is never
    // newer.
    return installed >= offered || WholeDaysBetween(installed, offered) < 2;
}

// Needs the exact length and only hex digits of either case, so an empty text never passes for a
// non-zero length.
bool IsHexDigest(std::string_view s, size_t digits) {
    return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool IsHex40(std::string_view s) {
    return IsHexDigest(s, 40);
}

bool IsKnownVersion(std::string_view v) {
    return !v.empty() && v != "Unknown" && v != "0.0.0.0";
}

// Only all-digit section names are device sections; "Settings" and any other named section are
// left out of the scan.
bool IsIntegerName(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the text before the first comma, or the whole text without one, trimmed and upper-cased.
// Example: "pci\ven_1, pci\ven_2" gives "PCI\VEN_1". The upper case matters because IsHpPrinterId
// and the "VID8086" test compare case-sensitively.
std::string FirstId(const std::string& hardwareIds) {
    const size_t comma = hardwareIds.find(',');
    return base::ToUpper(base::Trim(std::string_view(hardwareIds).substr(0, comma)));
}

// "mm-dd-yyyy", or "Unknown" for no date.
std::string ProgramDateOrUnknown(base::TDateTime date) {
    return date == 0 ? std::string("Unknown") : FormatProgramDate(false, date);
}

// The user's short date format, or "Unknown".
std::string ShortDateOrUnknown(base::TDateTime date) {
    return date == 0 ? std::string("Unknown") : DeviceDateToDisplay(FormatProgramDate(false, date));
}

std::string VersionOrUnknown(const std::string& version) {
    return IsKnownVersion(version) ? version : std::string("Unknown");
}

// The INF is read from the Windows "Inf" folder; an empty path or a missing file counts as no
// Microsoft-only condition. The condition value is compared by prefix, ignoring case.
bool InfConditionIsMicrosoftOnly(const std::string& infPath) {
    const std::string inf = Folders().Windows + "Inf\\" + infPath;
    if (infPath.empty() || !platform::FileExists(inf))
        return false;
    return base::StartsWithNoCase(TIniFile(inf).ReadString("PackageInfo", "Condition", ""),
                                  "Provider(Microsoft)");
}

// Case-sensitive prefix test, so the id must already be upper case. A multifunction "MF\\" id
// counts only when it also contains "_PRINT".
bool IsHpPrinterId(std::string_view id) {
    for (std::string_view prefix : {"BTHPRINT\\", "DOT4\\", "DOT4PRT\\", "USBPRINT\\", "WSDPRINT\\"})
        if (id.starts_with(prefix))
            return true;
    return id.starts_with("MF\\") && id.find("_PRINT") != std::string_view::npos;
}

// True only when the policy value exists, is a DWORD and reads 1; a value of another type or a
// missing one leaves kernel-mode printers allowed.
bool KernelModePrintersBlocked() {
    constexpr std::string_view key = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers";
    uint32_t type = 0;
    return RegValueType(platform::HKey::LocalMachine, key, "KMPrintersAreBlocked", type) &&
           type == platform::REG_DWORD &&
           RegReadInteger(platform::HKey::LocalMachine, key, "KMPrintersAreBlocked") == 1;
}

// Releases the scan's device information set on every path.
struct DeviceSet {
    platform::HDEVINFO set = platform::INVALID_DEVINFO_HANDLE;
    DeviceSet() = default;
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    ~DeviceSet() { Release(); }
    bool Valid() const { return set != nullptr && set != platform::INVALID_DEVINFO_HANDLE; }
    void Release() {
        if (Valid())
            platform::SetupDiDestroyDeviceInfoList(set);
        set = platform::INVALID_DEVINFO_HANDLE;
    }
};

// A kept package that was installed before and is offered again goes back to "New" or "Downloaded".
void ResetPackageStatus(const std::string& folder, const std::string& packageName) {
    // Only a ".status" file reading "Installed" or "Pending" is rewritten. It becomes "Downloaded"
    // when the package file is in the download folder and "New" otherwise; a missing file or any
    // other status is left alone.
    const std::string path = folder + packageName + ".status";
    if (!platform::FileExists(path))
        return;
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, path) || !ini) {
        XLog::Error(kCtxGenerate, "TryOpenIniFile failed", path);
        return;
    }
    const std::string status = ini->ReadString("Settings", "Status", "");
    if (status != "Installed" && status != "Pending")
        return;
    ini->WriteString("Settings", "Status",
                     platform::FileExists(Folders().Download + packageName) ? "Downloaded" : "New");
    if (!TryUpdateIniFile(*ini))
        XLog::Error(kCtxGenerate, "Ini.UpdateFile fail", path);
}

// One scan: the state both passes share.
class Scan {
public:
    // callback_ and options_ are kept as references, so both must outlive the Scan;
    // GenerateDriverResult keeps them alive for the whole Run.
    Scan(int timeToShow, std::string databasePath, std::string devicesPath, std::string scanPath,
         std::string devicesPlusPath, const TGetDriverResultCallback& callback, const TMatchOptions& options)
        : timeToShow_(timeToShow), databasePath_(std::move(databasePath)),
          devicesPath_(std::move(devicesPath)), scanPath_(std::move(scanPath)),
          devicesPlusPath_(std::move(devicesPlusPath)), callback_(callback), options_(options),
          os_(TargetOf(options)) {}

    TDriverResultStatus Run();
    // processed_ grows once per section in each pass, so halving it spreads one device count over
    // both passes. Example: with 10 sections this reports 5 after pass 1 and 10 after pass 2.
    int CurrentDevice() const { return processed_ / 2; }
    int FoundDevices() const { return found_; }
    int TotalDevices() const { return total_; }

private:
    enum class Step { Continue, Stop };

    Step Report(const std::string& section);
    bool AwaitDatabaseOfOtherUpdate();
    void Pace();
    bool Skip(const std::string& section);
    void Offer(const std::string& section, const TDriverItem& candidate, const TCurrentDriver& current);
    void ProcessPass1(const std::string& section, const std::string& key);
    void ProcessPass2(const std::string& section, const std::string& key, bool perIdLookup);
    bool AllowPerIdLookup();
    void End();

    const int timeToShow_;
    const std::string databasePath_, devicesPath_, scanPath_, devicesPlusPath_;
    const TGetDriverResultCallback& callback_;
    const TMatchOptions& options_;
    const TTargetOs os_;

    // Stays closed when Open fails; the scan then goes on with an empty base date and no per-ID
    // keys.
    TDriverDatabase db_;
    std::string baseDate_; // the database's "date" setting
    bool hasPerIdKeys_ = false;
    std::unique_ptr<base::IniFile> devices_;
    std::unique_ptr<base::IniFile> scanIni_;
    DeviceSet set_;
    std::vector<std::string> plusLines_;
    // Device keys, plus per-ID keys from pass 2, whose lookup already gave an answer; pass 2 skips
    // them and refuses a second offer under the same per-ID key.
    std::set<std::string> handled_;
    // Device names queued in pass 1 and handed out one per two reports, so they are spread over
    // both passes.
    std::deque<std::string> names_;
    uint64_t start_ = 0;
    uint64_t deadline_ = 0;
    int processed_ = 0;
    int found_ = 0;
    int total_ = 0;
    // Number of the last Scan.ini device section written; sections are named "1", "2", ... in the
    // order of their offers.
    int scanSections_ = 0;
    bool pass1_ = true;
    bool cancelled_ = false;
};

// Cancellation through the program's end or the logger stop flag is checked before counting, so a
// stopped report adds nothing. Every second report takes the oldest queued name and the others
// send an empty name. Example: with 10 sections, reports 2, 4, ..., 20 show names 1 to 10, and the
// last five fall in pass 2. A cancel answer from the callback sets cancelled_, which also stops
// pass 2.
Scan::Step Scan::Report(const std::string& section) {
    if (TMainThread::Terminating() || GetLoggerStopFlag()) {
        cancelled_ = true;
        return Step::Stop;
    }
    ++processed_;
    if (pass1_)
        names_.push_back(devices_->ReadString(section, "DeviceDescRaw", ""));
    std::string name;
    if (processed_ % 2 == 0 && !names_.empty()) {
        name = std::move(names_.front());
        names_.pop_front();
    }
    bool cancel = false;
    if (callback_)
        callback_(TDriverResultStatus::drScanning, name, processed_ / 2, found_, total_, cancel);
    if (cancel) {
        cancelled_ = true;
        return Step::Stop;
    }
    Pace();
    return Step::Continue;
}

// Another program's update may have the work folder's database set aside while it fetches the new one
// (a scan that decided it needed no update meanwhile): its end is waited for, so the scan runs on what it
// leaves. Waiting reports carry no totals; a cancel or the program's end stops the wait.
bool Scan::AwaitDatabaseOfOtherUpdate() {
    // The wait gives up after 30 minutes without marking the scan cancelled, so Run then fails
    // with "BasePath not found".
    constexpr uint64_t kLimitMs = 30 * 60 * 1000;
    // Only the work folder's own database is awaited; a scan given another database path fails at
    // once when that file is missing.
    if (!base::EqualsNoCase(databasePath_, Folders().Work + std::string(kDriversDb)))
        return false;
    const uint64_t started = platform::GetTickCount64();
    bool logged = false;
    while (IsDatabaseUpdateRunningElsewhere()) {
        if (!logged) {
            XLog::Info(kCtxGenerate, "waiting for another program's database update");
            logged = true;
        }
        bool cancel = false;
        if (callback_)
            callback_(TDriverResultStatus::drScanning, "", 0, 0, 0, cancel);
        if (cancel || TMainThread::Terminating() || GetLoggerStopFlag()) {
            cancelled_ = true;
            return false;
        }
        if (platform::GetTickCount64() - started >= kLimitMs)
            return false;
        platform::Sleep(500);
    }
    // The wait only succeeds when the database file exists once the other update has ended.
    return platform::FileExists(databasePath_);
}

// Sleeps so the whole scan lasts at least timeToShow seconds by splitting the time left evenly
// over the devices still to come. Example: 8000 ms to the deadline, total 40 and 20 reported give
// a share of 400 ms. toGo is at least 1 because the reported count can pass total_, which comes
// from the UniqueDevices setting. Shares of 10 ms or less are not slept.
void Scan::Pace() {
    if (timeToShow_ < 1)
        return;
    const uint64_t now = platform::GetTickCount64();
    if (now >= deadline_)
        return;
    const int toGo = std::max(1, total_ - processed_ / 2);
    const uint64_t share = (deadline_ - now) / static_cast<uint64_t>(toGo);
    if (share > 10)
        platform::Sleep(static_cast<uint32_t>(share));
}

// Four rules drop a device before any lookup. A disconnected device of class System or Ports, or
// one whose INF is not an "oem" one, is dropped. So is one whose install record shows it already
// installed from this very database date, which needs a base date and a non-inventory scan. Disk
// controllers are dropped in inventory scans or when drives may not be handled, and printer-queue
// software devices whose DriverDate is absent or equals the default are dropped too.
bool Scan::Skip(const std::string& section) {
    const base::IniFile& d = *devices_;
    const std::string className = d.ReadString(section, "ClassName", "");
    const std::string enumKey = base::Trim(d.ReadString(section, "EnumKey", ""));
    if (!d.ReadBool(section, "IsConnected", true) &&
        (className == "System" || className == "Ports" ||
         !base::StartsWithNoCase(d.ReadString(section, "InfPath", ""), "oem")))
        return true;
    if (!baseDate_.empty() && !options_.InventoryOnly &&
        devices::ReadPseudoEnumRegistryStringProperty(enumKey, "InstalledBaseDate") == baseDate_ &&
        devices::ReadPseudoEnumRegistryStringProperty(enumKey, "InstalledStatus") == "1")
        return true;
    if ((base::EqualsNoCase(className, "hdc") || base::EqualsNoCase(className, "scsiadapter")) &&
        (options_.InventoryOnly || !devices::AllowToHandleDrives()))
        return true;
    if ((base::StartsWithNoCase(enumKey, "SWD\\PRINTENUM") ||
         base::StartsWithNoCase(enumKey, "ROOT\\PRINTER")) &&
        base::EqualsNoCase(className, "printer") &&
        d.ReadString(section, "DriverDate", "12-30-1899") == "12-30-1899")
        return true;
    return false;
}

// pending means the device's install record holds this candidate's file hash, and installed means
// its status record reads "1". When both hold, the device only gets a "Pending" snapshot without a
// winner: no Scan.ini section, and it is not counted. Otherwise the snapshot is "Success" with
// winner 0 and a new Scan.ini section follows. In inventory scans the records read as empty.
void Scan::Offer(const std::string& section, const TDriverItem& c, const TCurrentDriver& current) {
    const base::IniFile& d = *devices_;
    const std::string enumKey = base::Trim(d.ReadString(section, "EnumKey", ""));
    // Install records are this machine's: another PC's device has none here.
    auto record = [&](const char* name) {
        return options_.InventoryOnly ? std::string()
                                      : devices::ReadPseudoEnumRegistryStringProperty(enumKey, name);
    };
    const bool pending = record("InstalledVersion") == c.Filehash;
    const bool installed = record("InstalledStatus") == "1";
    if (pending && installed) {
        GenerateExtraSnapshot(d, section, {&c}, current.Date, current.Provider, current.Version, plusLines_,
                              -1, "Pending", os_);
        return;
    }
    GenerateExtraSnapshot(d, section, {&c}, current.Date, current.Provider, current.Version, plusLines_, 0,
                          "Success", os_);

    base::IniFile& s = *scanIni_;
    // Pre-increment makes the first section "1".
    const std::string out = std::to_string(++scanSections_);
    std::string deviceName = d.ReadString(section, "DeviceDescRaw", "");
    // Falls back to the bus description; with neither, the section has no DeviceName.
    if (deviceName.empty())
        deviceName = d.ReadString(section, "DevBusDesc", "");
    if (!deviceName.empty())
        s.WriteString(out, "DeviceName", deviceName);
    const std::string packageName = install::PackageBaseName(c.Link);
    s.WriteString(out, "FName", c.Link);
    s.WriteString(out, "PackageName", packageName);
    s.WriteString(out, "AltFName", c.Link);
    s.WriteString(out, "Date1", ProgramDateOrUnknown(current.Date));
    s.WriteString(out, "Date1Raw", FloatText(current.Date));
    s.WriteString(out, "Date2", ProgramDateOrUnknown(c.Date));
    s.WriteString(out, "Vendor", c.Vendor);
    s.WriteString(out, "Version1", VersionOrUnknown(current.Version));
    s.WriteString(out, "Version2", VersionOrUnknown(c.Version));
    s.WriteString(out, "Installer", c.Installer);
    s.WriteString(out, "Description", c.FileDescription);
    s.WriteString(out, "DeviceDescription", c.DeviceDescription);
    // These fields are copied as the devices ini holds them, not through the trimmed or canonical
    // forms used elsewhere.
    for (const char* key :
         {"Class", "ClassName", "ClassGUID", "InfPath", "InfSection", "IsConnected", "IsFailed"})
        s.WriteString(out, key, d.ReadString(section, key, ""));
    s.WriteString(out, "HardId", c.HID);
    s.WriteString(out, "HardIdRaw", c.HIDRaw);
    s.WriteString(out, "Md5Hash", c.Filehash);
    if (!c.Sha256.empty())
        s.WriteString(out, "Sha256", c.Sha256);
    s.WriteBool(out, "FullHID", c.IsFullHID);
    s.WriteString(out, "DeviceIniSection", section);
    s.WriteString(out, "EnumKey", enumKey);
    s.WriteString(out, "ClassKey", base::Trim(d.ReadString(section, "ClassKey", "")));
    // Marks a device whose install record matches this hash but whose status is not yet "1"; such
    // a device is not counted below.
    s.WriteBool(out, "IsPending", pending && !installed);
    s.WriteBool(out, "IsSystemDriver", current.IsSystemDriver);
    s.WriteBool(out, "IsNewSystem", c.IsNewSystem);
    // BaseDate and BaseDateOld both receive the database's current date.
    s.WriteString(out, "BaseDate", baseDate_);
    s.WriteString(out, "DeviceID", c.DeviceID);
    s.WriteString(out, "Size", std::to_string(c.Size));
    s.WriteInteger(out, "DriverID", c.DriverID);
    s.WriteString(out, "BaseDateOld", baseDate_);

    // Only an offer that is not pending counts as found and puts a reinstalled package's ".status"
    // back to "New" or "Downloaded".
    if (!pending) {
        ++found_;
        ResetPackageStatus(ResultFolderOf(options_), packageName);
    }
}

// Any answer, even an ignore or a condition one, marks the key handled, so pass 2 never looks the
// device up again. DetermineCurrentDriver runs before the condition check, so its write-back into
// the devices section happens for condition drivers too.
void Scan::ProcessPass1(const std::string& section, const std::string& key) {
    std::unique_ptr<TDriverItem> candidate = FindByDeviceKey(db_, *devices_, section, options_);
    if (!candidate)
        return;
    handled_.insert(key);
    if (candidate->IsIgnoreDevice) {
        XLog::Info(kCtxGenerate, "Ignore because ignore " + key);
        return;
    }
    const TCurrentDriver current = DetermineCurrentDriver(set_.set, *devices_, section, os_);
    if (candidate->IsConditionDriver) {
        XLog::Info(kCtxGenerate, "Ignore because condition " + key);
        return;
    }
    XLog::Info(kCtxGenerate, "Found in new system " + key);
    Offer(section, *candidate, current);
}

// Without per-ID keys in the database, a per-ID pass records nothing for leftover devices. A
// per-ID hit marks both its per-ID key and the section's key handled. It is offered only when it
// is neither ignore nor condition and no earlier device already took the same per-ID key. Devices
// without a hit, or all leftovers when the lookup is off, get a snapshot with no candidates and
// status "VerDots".
void Scan::ProcessPass2(const std::string& section, const std::string& key, bool perIdLookup) {
    if (handled_.count(key) != 0)
        return;
    if (perIdLookup && !hasPerIdKeys_)
        return; // nothing to look up and nothing to report for this database
    if (perIdLookup) {
        std::unique_ptr<TDriverItem> candidate = FindByHardwareIds(db_, *devices_, section, options_);
        if (candidate) {
            const bool drop = candidate->IsIgnoreDevice || candidate->IsConditionDriver ||
                              handled_.count(candidate->DeviceID) != 0;
            handled_.insert(candidate->DeviceID);
            handled_.insert(key);
            if (!drop)
                Offer(section, *candidate, DetermineCurrentDriver(set_.set, *devices_, section, os_));
            return;
        }
    }
    const TCurrentDriver current = DetermineCurrentDriver(set_.set, *devices_, section, os_);
    GenerateExtraSnapshot(*devices_, section, {}, current.Date, current.Provider, current.Version, plusLines_,
                          -1, "VerDots", os_);
}

// Runs once before pass 2, after pass 1 has counted its offers. The count rule applies always; the
// stored registry gate (default on) applies only to this machine's scans. Example: found_ = 3 with
// the gate on allows the lookup. found_ = 6 refuses it and, unless the developer marker file
// exists, writes the gate off for later scans.
bool Scan::AllowPerIdLookup() {
    bool allowed = found_ < kFoundForOldLookupOff;
    // The stored gate belongs to this machine's own scans.
    if (options_.InventoryOnly)
        return allowed;
    if (!RegReadBool(platform::HKey::CurrentUser, kAllowOldKey, kAllowOldValue, true))
        allowed = false;
    if (found_ >= kFoundForOldLookupOff && !platform::FileExists(kDeveloperMarkerFile))
        RegWriteBool(platform::HKey::CurrentUser, kAllowOldKey, kAllowOldValue, false);
    return allowed;
}

TDriverResultStatus Scan::Run() {
    XLog::Info(kCtxGenerate, "begin");
    start_ = platform::GetTickCount64();
    // A negative timeToShow counts as zero, making the deadline the start time, and Pace never
    // sleeps.
    deadline_ = start_ + static_cast<uint64_t>(std::max(timeToShow_, 0)) * 1000;
    if (!platform::FileExists(databasePath_) && !AwaitDatabaseOfOtherUpdate()) {
        if (cancelled_)
            return TDriverResultStatus::drCancelled;
        XLog::Error(kCtxGenerate, "BasePath not found", databasePath_);
        return TDriverResultStatus::drFailed;
    }
    std::string error;
    // A failed Open is only logged: the scan goes on without database answers, and Scan.ini then
    // gets no "BaseNew".
    if (db_.Open(databasePath_, error)) {
        // A torn file answers some lookups and fails or lies on others: no scan on it.
        if (!db_.QuickCheck(error)) {
            XLog::Error(kCtxGenerate, "Damaged database: " + error, databasePath_);
            db_.Close();
            return TDriverResultStatus::drFailed;
        }
        baseDate_ = db_.Setting("date");
        hasPerIdKeys_ = db_.HasPerIdKeys();
    } else {
        XLog::Error(kCtxGenerate, "TSQLiteDatabase.Create failed: " + error, databasePath_);
    }
    // The diagnostic background routine of the original start-up is not part of this program.

    if (!platform::FileExists(devicesPath_) ||
        !TryOpenIniFile(devices_, devicesPath_, base::TextEncoding::Utf8) || !devices_) {
        XLog::Error(kCtxGenerate, "TryOpenIniFile failed", devicesPath_);
        return TDriverResultStatus::drFailed;
    }
    // The previous DevicesPlus.ini and Scan.ini are removed first, so the scan file below starts
    // empty and the plus file only exists when End has lines to save.
    if (!XFile::SafeDeleteFile(devicesPlusPath_))
        XLog::Error(kCtxGenerate, "Cannot delete and rename DevicesPlus.ini file", devicesPlusPath_,
                    platform::GetLastError());
    if (!XFile::SafeDeleteFile(scanPath_))
        XLog::Error(kCtxGenerate, "Cannot delete and rename Scan.ini file", scanPath_,
                    platform::GetLastError());
    if (!TryOpenIniFile(scanIni_, scanPath_, base::TextEncoding::Utf8) || !scanIni_) {
        XLog::Error(kCtxGenerate, "TryOpenIniFile failed", scanPath_);
        return TDriverResultStatus::drFailed;
    }
    const base::TDateTime now = platform::Now();
    base::IniFile& s = *scanIni_;
    s.WriteString("Settings", "Program", kProductName);
    s.WriteString("Settings", "ProgramCreated", FormatProgramDate(false, GetExecutableDateTime()));
    s.WriteString("Settings", "Generated", FormatProgramDate(false, now));
    s.WriteString("Settings", "GeneratedTime", FormatProgramTime(now));
    s.WriteFloat("Settings", "GeneratedRaw", now);
    s.WriteInteger("Settings", "Windows", os_.Code);
    s.WriteBool("Settings", "x64", os_.X64);
    s.WriteInteger("Settings", "Version", 1);
    if (db_.IsOpen())
        s.WriteString("Settings", "BaseNew", baseDate_);
    s.WriteInteger("Errors", "Dump", 0);

    // Inventory scans describe another PC, so no live device set is opened; set_ stays invalid and
    // DetermineCurrentDriver then uses only what the devices ini holds.
    if (!options_.InventoryOnly) {
        set_.set = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
        if (!set_.Valid()) {
            XLog::Error(kCtxGenerate, "SetupDiGetClassDevs fail", "", platform::GetLastError());
            return TDriverResultStatus::drFailed;
        }
    }

    total_ = static_cast<int>(devices_->ReadInteger("Settings", "UniqueDevices", 0));
    std::vector<std::string> sections;
    for (std::string& name : devices_->ReadSections())
        if (IsIntegerName(name))
            sections.push_back(std::move(name));

    bool perIdLookup = false;
    // A Report stop breaks the current pass and cancelled_ keeps pass 2 from starting. End still
    // runs, so a cancelled scan saves what it has and still creates the install snapshots.
    for (int pass = 1; pass <= 2 && !cancelled_; ++pass) {
        pass1_ = pass == 1;
        if (pass == 2)
            perIdLookup = AllowPerIdLookup();
        for (const std::string& section : sections) {
            if (Report(section) == Step::Stop)
                break;
            if (Skip(section))
                continue;
            const std::string key = DeviceKeyOfLists(devices_->ReadString(section, "HardwareIDregular", ""),
                                                     devices_->ReadString(section, "HardwareIDcompat", ""));
            // The computed key is written into every device section that was not skipped; End
            // saves the devices ini with it.
            devices_->WriteString(section, "DeviceID", key);
            if (pass == 1)
                ProcessPass1(section, key);
            else
                ProcessPass2(section, key, perIdLookup);
        }
    }
    End();
    return cancelled_ ? TDriverResultStatus::drCancelled : TDriverResultStatus::drFinished;
}

// The devices ini is saved first with the keys and driver fields written back during the passes,
// and the device set is released before the install snapshots are made. TimeToGenerate is written
// before Scan.ini is saved, and CreateInstallSnapshots gets the options' result folder, which may
// be empty.
void Scan::End() {
    if (!TryUpdateIniFile(*devices_, base::TextEncoding::Utf8))
        XLog::Error(kCtxGenerate, "DeviceList.UpdateFile fail", devicesPath_);
    set_.Release();
    if (!plusLines_.empty() && !TrySaveStringList(plusLines_, devicesPlusPath_, base::TextEncoding::Utf8))
        XLog::Error(kCtxGenerate, "SnapshotIni saving fail", devicesPlusPath_);
    const uint64_t took = platform::GetTickCount64() - start_;
    scanIni_->WriteInteger("Settings", "TimeToGenerate", static_cast<int64_t>(took));
    if (took >= kTooLongScanMs)
        XLog::Error(kCtxGenerate, "Too long scanning", std::to_string(took));
    else
        XLog::Info(kCtxGenerate, "Scanning took " + std::to_string(took));
    if (!TryUpdateIniFile(*scanIni_, base::TextEncoding::Utf8))
        XLog::Error(kCtxGenerate, "ScanList.UpdateFile fail", scanPath_);
    XLog::Info(kCtxGenerate, "pre end 1");
    XLog::Info(kCtxGenerate, "pre end 2");
    install::CreateInstallSnapshots(options_.ResultFolder);
    XLog::Info(kCtxGenerate, "pre end 3");
}

// An empty path means the named default file in the work folder.
std::string WorkFileOr(const std::string& path, std::string_view name) {
    return path.empty() ? Folders().Work + std::string(name) : path;
}

} // namespace

// Passing an empty function sends later lookups back to the network query.
void SetDriverQueryForTesting(TDriverQueryFn query) {
    std::lock_guard<std::mutex> lock(g_queryMutex);
    g_query = std::move(query);
}

TTargetOs RunningOs() {
    return {OsCode(), IsWow64()};
}

// Only a provider whose canonical name is exactly "Microsoft" can be inbox, and the version check
// then gets the vendor token in the form it expects.
bool IsInboxDriver(std::string_view version, std::string_view provider, base::TDateTime date,
                   const TTargetOs& os) {
    // The core check expects the vendor token; matching works with canonical names.
    return provider == "Microsoft" && IsInboxDriverVersion(version, "MICROSOFT", date, os.Code, os.X64);
}

// Three driver records are read from the section: Drv, Reg and Dev. When the Drv record is wholly
// empty and a live device set is given, the live parameters are fetched and written back into the
// section, including DriverVersion when that version is known. Version prefers Drv, then Dev, then
// Reg, and an unknown one becomes empty. Example: Drv "Unknown" and Dev "10.0.1" give "10.0.1".
// Date takes the first positive of Drv, Dev and Reg. Provider takes the first known of Drv and Dev
// and otherwise Reg, even when empty.
TCurrentDriver DetermineCurrentDriver(platform::HDEVINFO set, base::IniFile& devices,
                                      const std::string& section, const TTargetOs& os) {
    auto vendor = [&](const char* key) {
        return driverinfo::CanonicalVendorName(base::Trim(devices.ReadString(section, key, "")));
    };
    auto text = [&](const char* key) { return base::Trim(devices.ReadString(section, key, "")); };
    auto date = [&](const char* key) { return NumberOrZero(devices.ReadString(section, key, "0")); };

    std::string drvProvider = vendor("DrvProvider"), regProvider = vendor("RegProvider"),
                devProvider = vendor("DevProvider");
    std::string drvManufacturer = vendor("DrvManufacturer");
    std::string drvVersion = text("DrvDriverVersion");
    const std::string regVersion = text("RegDriverVersion"), devVersion = text("DevDriverVersion");
    base::TDateTime drvDate = date("DrvDriverDate");
    const base::TDateTime regDate = date("RegDriverDate"), devDate = date("DevDriverDate");

    if (drvProvider.empty() && drvManufacturer.empty() && drvVersion.empty() && drvDate == 0 &&
        set != nullptr && set != platform::INVALID_DEVINFO_HANDLE) {
        devices::TDriverParameters p;
        devices::GetDriverParameters(set, base::Trim(devices.ReadString(section, "EnumKey", "")), nullptr,
                                     section, nullptr, p);
        devices.WriteString(section, "DrvProvider", p.Provider);
        devices.WriteString(section, "DrvManufacturer", p.Manufacturer);
        devices.WriteString(section, "DrvDriverVersion", p.Version);
        devices.WriteString(section, "DrvDriverDate", FloatText(p.Date));
        if (IsKnownVersion(p.Version))
            devices.WriteString(section, "DriverVersion", p.Version);
        drvProvider = driverinfo::CanonicalVendorName(base::Trim(p.Provider));
        drvManufacturer = driverinfo::CanonicalVendorName(base::Trim(p.Manufacturer));
        drvVersion = base::Trim(p.Version);
        drvDate = p.Date;
    }

    TCurrentDriver current;
    if (IsKnownVersion(drvVersion))
        current.Version = drvVersion;
    else if (IsKnownVersion(devVersion))
        current.Version = devVersion;
    else
        current.Version = regVersion;
    if (!IsKnownVersion(current.Version))
        current.Version.clear();

    current.Date = drvDate > 0 ? drvDate : devDate > 0 ? devDate : regDate > 0 ? regDate : 0;

    auto known = [](const std::string& p) { return !p.empty() && p != "Unknown"; };
    current.Provider = known(drvProvider) ? drvProvider : known(devProvider) ? devProvider : regProvider;
    current.IsSystemDriver = IsInboxDriver(current.Version, current.Provider, current.Date, os);
    return current;
}

// Returns null for no update and an item with IsIgnoreDevice for a device to ignore. The database
// must know the key and date it at least two whole days after the installed driver. An ignore date
// answers without asking the server. The server must answer "success" with a date that also passes
// the two-day rule. Any exception inside is logged and turned into null.
std::unique_ptr<TDriverItem>
FindDriverInNewSystem(const std::string& deviceKey, const std::string& hardwareIds,
                      const std::string& infPath, TDriverDatabase& database, bool isFailed,
                      base::TDateTime installedDate, const std::string& manufacturer,
                      const std::string& provider, const TMatchOptions& options) {
    try {
        std::string dbDateText;
        if (!database.FindDeviceDate(deviceKey, dbDateText))
            return nullptr;
        const base::TDateTime dbDate = ParseDatabaseDate(dbDateText);
        if (IsNotNewer(installedDate, dbDate))
            return nullptr;
        if (dbDateText == kIgnoreDate) {
            auto ignore = std::make_unique<TDriverItem>();
            ignore->IsNewSystem = true;
            ignore->IsIgnoreDevice = true;
            ignore->DeviceID = deviceKey; // the per-ID pass remembers the key it was found under
            return ignore;
        }

        std::unique_ptr<base::IniFile> answer = AskServer(deviceKey, options);
        if (!answer) {
            XLog::Error(kCtxFind, "FindServerDriverInNewSystem failed", deviceKey);
            return nullptr;
        }
        auto value = [&](const char* key) { return base::Trim(answer->ReadString("Driver", key, "")); };
        const std::string result = value("result");
        if (result == "nothing") {
            XLog::Info(kCtxFind, "Server returned nothing for " + deviceKey);
            return nullptr;
        }
        if (result == "notfound") {
            XLog::Error(kCtxFind, "Not found for " + deviceKey);
            return nullptr;
        }
        if (result != "success") {
            XLog::Error(kCtxFind, "Result is wrong for " + deviceKey);
            return nullptr;
        }

        const std::string serverDateText = value("date");
        const base::TDateTime serverDate = ParseDatabaseDate(serverDateText);
        if (IsNotNewer(installedDate, serverDate)) {
            XLog::Info(kCtxFind,
                       "Server date is lower (" + deviceKey + "): " + dbDateText + " vs " + serverDateText);
            return nullptr;
        }

        const std::string id = FirstId(hardwareIds);
        const std::string vendor = value("vendor");
        // An id carrying VID8086 is only offered a driver whose server vendor is exactly "Intel".
        if (id.find("VID8086") != std::string::npos && vendor != "Intel") {
            XLog::Info(kCtxFind, "VID8086 for " + deviceKey);
            return nullptr;
        }

        auto c = std::make_unique<TDriverItem>();
        c->HIDRaw = id;
        c->HID = base::ReplaceAll(id, "\\", "\\\\");
        c->Version = value("version");
        c->Date = serverDate;
        c->Filehash = value("filehash");
        // The hash becomes a file name: only a well-formed one is used for it.
        if (IsHex40(c->Filehash))
            c->Link = c->Filehash + ".7z";
        c->Sha256 = value("sha256");
        if (!IsHexDigest(c->Sha256, 64))
            c->Sha256.clear(); // older servers send none; a malformed one is no digest either
        c->Installer = value("Installer");
        c->DeviceDescription = value("description");
        c->IsRegularHID = true;
        c->IsFullHID = true;
        c->FoundByProvider = true;
        c->FoundByDate = true;
        c->Vendor = vendor;
        c->IsNewSystem = true;
        c->IsConditionDriver = value("condition") == "1";
        c->DeviceID = deviceKey;
        {
            // driver_id and size must parse as a whole, so "123" gives 123 while "12a" or an empty
            // text gives 0. A zero DriverID later rejects the candidate.
            const std::string id32 = value("driver_id");
            int32_t n = 0;
            const auto [end, ec] = std::from_chars(id32.data(), id32.data() + id32.size(), n);
            c->DriverID = ec == std::errc() && end == id32.data() + id32.size() ? n : 0;
            const std::string size = value("size");
            uint64_t bytes = 0;
            const auto [send, sec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
            c->Size = sec == std::errc() && send == size.data() + size.size() ? bytes : 0;
        }

        // A failed device offered one particular condition driver release, with that version and
        // date, is dropped unless its HID contains one of the three listed fragments.
        if (isFailed && c->IsConditionDriver && c->Version == "9.1.9.1006" &&
            base::DateOf(c->Date) == base::EncodeDate(2013, 7, 31) &&
            c->HID.find("_283A") == std::string::npos && c->HID.find("_2836") == std::string::npos &&
            c->HID.find("_27CC") == std::string::npos)
            return nullptr;

        // HP printer ids are dropped on targets with code 6 or higher unless policy blocks
        // kernel-mode printers; inventory scans skip the policy read and always drop them.
        if (c->Vendor == "HP" && TargetOf(options).Code >= 6 && IsHpPrinterId(id) &&
            (options.InventoryOnly || !KernelModePrintersBlocked())) {
            XLog::Info(kCtxFind, "HP kernel mode driver for " + deviceKey);
            return nullptr;
        }

        // The condition flag survives only for an "oem" INF from Intel, as provider or
        // manufacturer, when the offered date is at most 1825 days after the installed one and the
        // installed INF's condition does not name the Microsoft provider. Example: installed 44000
        // and offered 46000 differ by 2000 days, so the flag is cleared. The INF check is skipped
        // in inventory scans.
        if (c->IsConditionDriver) {
            if (!base::StartsWithNoCase(infPath, "oem") || (provider != "Intel" && manufacturer != "Intel")) {
                c->IsConditionDriver = false;
                XLog::Info(kCtxFind, "Turning off condition 1 for " + deviceKey);
            } else if (c->Date - installedDate > 1825) {
                c->IsConditionDriver = false;
                XLog::Info(kCtxFind, "Turning off condition 2 for " + deviceKey);
            }
            if (c->IsConditionDriver && !options.InventoryOnly && InfConditionIsMicrosoftOnly(infPath)) {
                c->IsConditionDriver = false;
                XLog::Info(kCtxFind, "Turning off condition 3 for " + deviceKey);
            }
        }

        // A non-ignore candidate needs a non-zero DriverID, a 40-digit hex hash, a dotted version
        // and a date; one that lacks any of these is logged and dropped.
        c->IsIgnoreDevice = serverDateText == kIgnoreDate;
        if (!c->IsIgnoreDevice && (c->DriverID == 0 || !IsHex40(c->Filehash) ||
                                   c->Version.find('.') == std::string::npos || c->Date == 0)) {
            XLog::Error(kCtxFind, "Wrong parameters", deviceKey);
            return nullptr;
        }
        return c;
    } catch (const std::exception& e) {
        XLog::Error(kCtxFind, std::string("Common error: ") + e.what(), deviceKey);
        return nullptr;
    }
}

// The hardware ids passed on are the regular list, or the compatible list when the regular one is
// empty. The installed date is the DriverDateRaw number, and manufacturer and provider come in
// canonical form.
std::unique_ptr<TDriverItem> FindByDeviceKey(TDriverDatabase& database, const base::IniFile& devices,
                                             const std::string& section, const TMatchOptions& options) {
    const std::string regular = devices.ReadString(section, "HardwareIDregular", "");
    const std::string compat = devices.ReadString(section, "HardwareIDcompat", "");
    return FindDriverInNewSystem(
        DeviceKeyOfLists(regular, compat), regular.empty() ? compat : regular,
        devices.ReadString(section, "InfPath", ""), database, devices.ReadBool(section, "IsFailed", false),
        NumberOrZero(devices.ReadString(section, "DriverDateRaw", "0")),
        driverinfo::CanonicalVendorName(devices.ReadString(section, "DevManufacturer", "")),
        driverinfo::CanonicalVendorName(devices.ReadString(section, "DevProvider", "")), options);
}

// Each id of both lists is tried in order under its per-ID key (scheme '1'), and trimmed ids
// shorter than three characters are skipped. The first id with any answer wins, ignore and
// condition answers included, so later ids are not asked.
std::unique_ptr<TDriverItem> FindByHardwareIds(TDriverDatabase& database, const base::IniFile& devices,
                                               const std::string& section, const TMatchOptions& options) {
    const std::string ids = devices.ReadString(section, "HardwareIDregular", "") + "," +
                            devices.ReadString(section, "HardwareIDcompat", "");
    const std::string infPath = devices.ReadString(section, "InfPath", "");
    const bool isFailed = devices.ReadBool(section, "IsFailed", false);
    const base::TDateTime installed = NumberOrZero(devices.ReadString(section, "DriverDateRaw", "0"));
    const std::string manufacturer =
        driverinfo::CanonicalVendorName(devices.ReadString(section, "DevManufacturer", ""));
    const std::string provider =
        driverinfo::CanonicalVendorName(devices.ReadString(section, "DevProvider", ""));
    for (const std::string& raw : base::Split(ids, ',')) {
        const std::string id = base::Trim(raw);
        if (id.size() < 3)
            continue;
        if (auto c = FindDriverInNewSystem(DeviceKey('1', id), id, infPath, database, isFailed, installed,
                                           manufacturer, provider, options))
            return c;
    }
    return nullptr;
}

// Appends an ini-style block: the device section's own lines, then the current version (prefixed
// "!" for an inbox driver), date, status and candidate count. Winner lines are added only when
// winner indexes a candidate, so -1 adds none. Then comes one "section-drv-i" block per candidate.
// Example: section "7" with one candidate and winner 0 gives "[7]", its values, "Count=1",
// "WinnerHash=...", "Winner=0", a blank line, then "[7-drv-0]" with "Winner=1". An empty device
// section is logged but still written.
void GenerateExtraSnapshot(const base::IniFile& devices, const std::string& section,
                           const std::vector<const TDriverItem*>& candidates, base::TDateTime currentDate,
                           const std::string& currentProvider, const std::string& currentVersion,
                           std::vector<std::string>& lines, int winner, const std::string& status,
                           const TTargetOs& os) {
    const std::vector<std::string> values = devices.ReadSectionValues(section);
    if (values.empty())
        XLog::Error(kCtxSnapshot, "List empty", section);
    lines.push_back("[" + section + "]");
    lines.insert(lines.end(), values.begin(), values.end());
    lines.push_back("DeviceVersion=" +
                    std::string(IsInboxDriver(currentVersion, currentProvider, currentDate, os) ? "!" : "") +
                    currentVersion);
    lines.push_back("DeviceDate=" + ShortDateOrUnknown(currentDate));
    lines.push_back("Status=" + status);
    lines.push_back("Count=" + std::to_string(candidates.size()));
    if (winner >= 0 && winner < static_cast<int>(candidates.size())) {
        const TDriverItem& w = *candidates[static_cast<size_t>(winner)];
        lines.push_back("WinnerHash=" + w.Filehash + "_" + w.HID + "_" + w.Vendor);
        lines.push_back("Winner=" + std::to_string(winner));
    }
    lines.emplace_back();
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    for (size_t i = 0; i < candidates.size(); ++i) {
        const TDriverItem& c = *candidates[i];
        lines.push_back("[" + section + "-drv-" + std::to_string(i) + "]");
        lines.push_back("Winner=" + flag(static_cast<int>(i) == winner));
        lines.push_back("IsDecline=" + flag(c.IsDecline));
        lines.push_back("DeclineReason=" + c.DeclineReason);
        lines.push_back("HID=" + c.HID);
        lines.push_back("Version=" + c.Version);
        lines.push_back("Link=" + c.Link);
        lines.push_back("Installer=" + c.Installer);
        lines.push_back("Filehash=" + c.Filehash);
        lines.push_back("FileDescription=" + c.FileDescription);
        lines.push_back("DeviceDescription=" + c.DeviceDescription);
        lines.push_back("Vendor=" + c.Vendor);
        lines.push_back("HidVendor=" + c.HidVendor);
        lines.push_back("NameVendor=" + c.NameVendor);
        lines.push_back("HIDindex=" + std::to_string(c.HIDindex));
        lines.push_back("HIDInfIndex=" + std::to_string(c.HIDInfIndex));
        lines.push_back("Rank=" + std::to_string(c.Rank));
        lines.push_back("IsRegularHID=" + flag(c.IsRegularHID));
        lines.push_back("IsFullHID=" + flag(c.IsFullHID));
        lines.push_back("FoundByProvider=" + flag(c.FoundByProvider));
        lines.push_back("FoundByManufacturer=" + flag(c.FoundByManufacturer));
        lines.push_back("FoundByHidVendor=" + flag(c.FoundByHidVendor));
        lines.push_back("FoundByNameVendor=" + flag(c.FoundByNameVendor));
        lines.push_back("FoundByNoneVendor=" + flag(c.FoundByNoneVendor));
        lines.push_back("FoundByVersion=" + flag(c.FoundByVersion));
        lines.push_back("FoundByDate=" + flag(c.FoundByDate));
        lines.push_back("Date=" + ShortDateOrUnknown(c.Date));
        lines.emplace_back();
    }
}

void GenerateDriverResult(int timeToShow, const std::string& databasePath, const std::string& devicesPath,
                          const std::string& scanPath, const std::string& devicesPlusPath,
                          const TGetDriverResultCallback& callback, const TMatchOptions& options) {
    TDriverResultStatus status = TDriverResultStatus::drFailed;
    int current = 0, found = 0, total = 0;
    try {
        Scan scan(timeToShow, WorkFileOr(databasePath, kDriversDb), WorkFileOr(devicesPath, kDevicesIni),
                  WorkFileOr(scanPath, kScanIni), WorkFileOr(devicesPlusPath, kDevicesPlusIni), callback,
                  options);
        // The counts are taken before rethrowing because the Scan is destroyed once the exception
        // leaves the outer block.
        try {
            status = scan.Run();
        } catch (...) {
            current = scan.CurrentDevice();
            found = scan.FoundDevices();
            total = scan.TotalDevices();
            throw;
        }
        current = scan.CurrentDevice();
        found = scan.FoundDevices();
        total = scan.TotalDevices();
    } catch (const std::exception& e) {
        XLog::Error(kCtxGenerate, "Common error", e.what());
        status = TDriverResultStatus::drFailed;
    } catch (...) {
        XLog::Error(kCtxGenerate, "Common error", "unknown exception");
        status = TDriverResultStatus::drFailed;
    }
    // The callback always gets exactly one final report with the status and counts, even after a
    // failure; an exception it throws is only logged.
    try {
        bool cancel = false;
        if (callback)
            callback(status, "", current, found, total, cancel);
    } catch (const std::exception& e) {
        XLog::Error(kCtxGenerate, "Common error", e.what());
    } catch (...) {
        XLog::Error(kCtxGenerate, "Common error", "unknown exception");
    }
    // Logs are saved only after a finished scan, not after a cancelled or failed one.
    if (status == TDriverResultStatus::drFinished) {
        // The diagnostic debug backup ("scan") of the original is not part of this program.
        XLog::Info(kCtxGenerate, "end");
        XLog::SaveAllLogs(false);
    }
}

} // namespace matching
