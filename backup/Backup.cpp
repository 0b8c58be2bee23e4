#include "backup/Backup.h"

#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/DeviceName.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/SupportedOs.h"
#include "driverinfo/Vendors.h"
#include "install/Pipeline.h"
#include "platform/Clock.h"
#include "platform/DeviceInstall.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "scan/JobRelay.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace backup {

namespace {

constexpr std::string_view kParamsIni = "params.ini";
constexpr std::string_view kManifest = "manifest.sha256";
constexpr std::string_view kDeletedMarker = "#deleted";
// The INF choice file the installation reads when a package holds several INFs.
constexpr std::string_view kInfChoiceFile = "D6E4AAC0170B00B249216C4B63823653C6931494.ini";
constexpr std::string_view kNullGuid = "{00000000-0000-0000-0000-000000000000}";

// Sets come from elsewhere too: what they may hold is bounded.
constexpr size_t kMaxSetItems = 20000;
constexpr int64_t kMaxParamsBytes = 16ll << 20;
constexpr int64_t kMaxManifestBytes = 8ll << 20;
// A driver-store folder is small; these bound a hostile or broken one.
constexpr size_t kMaxStoreFiles = 20000;
constexpr int kMaxStoreDepth = 32;
// A second backup within the same second waits for the next name; never longer than this.
constexpr int kMaxNameAttempts = 1000;

// ---- process-wide state ----------------------------------------------------------------------------------

struct TBackupState {
    std::unique_ptr<TBackup> list, set;
    std::string lastLocation;
    bool lastRestore = false;
};

TBackupState& State() {
    static TBackupState s;
    return s;
}

std::atomic<bool> g_restartNeeded{false};

matching::TJobRunner& Jobs() {
    static matching::TJobRunner runner("TBackupThread.Execute");
    return runner;
}

// ---- small helpers ---------------------------------------------------------------------------------------

bool IsIntegerName(std::string_view s) {
    if (s.empty() || s.size() > 9)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsSafeFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string_view::npos;
}

std::string WorkFile(std::string_view name) {
    return Folders().Work + std::string(name);
}

bool OpenIni(std::unique_ptr<base::IniFile>& ini, const std::string& path) {
    return TryOpenIniFile(ini, path, base::TextEncoding::Utf8);
}

std::string FirstId(const std::string& list) {
    const size_t comma = list.find(',');
    return base::Trim(comma == std::string::npos ? list : list.substr(0, comma));
}

// "1.2.0.0" and "1.2" are the same driver version; a lone "0" is no version at all.
std::string ComparableVersion(std::string_view version) {
    std::string v = driverinfo::NormalizeDriverVersion(version);
    while (v.size() > 1 && v.ends_with(".0"))
        v.resize(v.size() - 2);
    return v == "0" ? std::string() : v;
}

std::string ShortDate(base::TDateTime date) {
    return FormatProgramDate(false, date);
}

// Size was once a 32-bit number: a set over 2 GiB wrote it wrapped below zero.
int64_t ReadSize(const base::IniFile& ini) {
    int64_t size = ini.ReadInteger("General", "Size", 0);
    if (size < 0 && size >= INT32_MIN)
        size += int64_t{1} << 32;
    return std::max<int64_t>(size, 0);
}

class TClassIcons {
public:
    TClassIcons() {
        data_.cbSize = sizeof(data_);
        if (!platform::SetupDiGetClassImageList(&data_))
            data_.ImageList = 0;
    }
    ~TClassIcons() {
        if (data_.ImageList)
            platform::SetupDiDestroyClassImageList(&data_);
    }
    TClassIcons(const TClassIcons&) = delete;
    TClassIcons& operator=(const TClassIcons&) = delete;

    int Index(const std::string& classGuid) const {
        platform::GUID guid;
        if (!platform::GuidFromString(classGuid, guid))
            return 0;
        int index = 0;
        if (!data_.ImageList || !platform::SetupDiGetClassImageIndex(&data_, &guid, &index)) {
            XLog::Error("SetupDiLoadClassIcon", "SetupDiLoadClassIcon fail", classGuid,
                        platform::GetLastError());
            return 0;
        }
        return index;
    }

private:
    platform::SP_CLASSIMAGELIST_DATA data_;
};

void SortItems(std::vector<std::unique_ptr<TBackupItem>>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return BackupItemLess(*a, *b); });
}

void GetSupportedOSFor(TBackupItem& item) {
    driverinfo::TSupportedOsItem os;
    os.DeviceID = item.DeviceID;
    os.IsSystem = item.IsSystem;
    os.RepositoryPath = item.RepositoryPath;
    os.CatNameOriginal = item.CatNameOriginal;
    os.InfNameOriginal = item.InfNameOriginal;
    os.HIDs = item.HIDs;
    os.SupportedOS = item.SupportedOS;
    driverinfo::GetSupportedOS(os);
    item.SupportedOS = os.SupportedOS;
}

// Every file below folder with its path relative to it; false when the folder is too large or too deep.
bool ListStoreFiles(const std::string& folder, const std::string& relative, int depth,
                    std::vector<std::string>& out) {
    if (depth > kMaxStoreDepth)
        return false;
    for (const platform::FindData& fd : platform::FindFiles(folder + relative + "*")) {
        const std::string rel = relative + fd.name;
        if (platform::IsSymbolicLink(folder + rel))
            continue;
        if (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            if (!ListStoreFiles(folder, rel + "\\", depth + 1, out))
                return false;
        } else {
            out.push_back(rel);
            if (out.size() > kMaxStoreFiles)
                return false;
        }
    }
    return true;
}

std::vector<std::string> TopFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const platform::FindData& fd : platform::FindFiles(platform::IncludeTrailingBackslash(folder) + "*"))
        if (!(fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
            !base::EqualsNoCase(fd.name, kManifest) && !base::EqualsNoCase(fd.name, kDeletedMarker))
            names.push_back(fd.name);
    return names;
}

bool LoadParams(const std::string& folder, std::unique_ptr<base::IniFile>& ini, const char* context) {
    const std::string path = platform::IncludeTrailingBackslash(folder) + std::string(kParamsIni);
    if (!platform::FileExists(path)) {
        XLog::Error(context, "No params.ini", folder);
        return false;
    }
    if (platform::GetFileSize(path) > kMaxParamsBytes) {
        XLog::Error(context, "params.ini too large", path);
        return false;
    }
    if (!OpenIni(ini, path)) {
        XLog::Error(context, "TryOpenIniFile fail", path);
        return false;
    }
    return true;
}

// The restore snapshot that the installation reads in backup mode instead of a ".pre" file.
std::vector<std::string> RestoreSnapshot(const TBackupItem& item, const std::string& section,
                                         const base::IniFile& devices, const std::string& zip) {
    auto inv = [&](const char* key, const char* def = "") { return devices.ReadString(section, key, def); };
    const std::string file = item.DeviceID + ".zip";
    const std::string date = ShortDate(item.Date);
    std::vector<std::string> lines = {
        "[Settings]",
        "FullFileName=" + file,
        "Vendor=" + item.Vendor,
        "Version=" + item.Version,
        "Date=" + date,
        "IsNewSystem=1",
        "",
        "[" + section + "-scan]",
        "DeviceName=" + item.Description,
        "FName=" + file,
        "PackageName=" + file,
        "AltFName=" + file,
        "Date1=" + inv("DriverDate"),
        "Date1Raw=" + inv("DriverDateRaw"),
        "Date2=" + date,
        "Vendor=" + item.Vendor,
        "Version1=" + inv("DriverVersion"),
        "Version2=" + item.Version,
        "Installer=",
        "Description=",
        "DeviceDescription=" + item.Description,
        "Class=" + item.ClassName,
        "ClassName=" + item.ClassRaw,
        "ClassGUID=" + item.ClassGUID,
        "InfPath=" + inv("InfPath"),
        "InfSection=" + inv("InfSection"),
        "IsConnected=" + inv("IsConnected", "0"),
        "IsFailed=" + inv("IsFailed", "0"),
        "HardId=" + item.HardwareID,
        "HardIdRaw=" + item.HardwareID,
        "Md5Hash=" + GetMd5OfFile(zip),
        "FullHID=1",
        "DeviceIniSection=" + section,
        "EnumKey=" + inv("EnumKey"),
        "ClassKey=" + inv("ClassKey"),
        "IsPending=0",
        "IsNewSystem=1",
        "DeviceID=" + item.DeviceID,
        "",
        "[" + section + "]",
    };
    for (std::string& line : devices.ReadSectionValues(section))
        lines.push_back(std::move(line));
    return lines;
}

// ---- the job thread --------------------------------------------------------------------------------------

struct TBackupJob {
    install::TInstallDriverCallback ExternalInstallCallback;
    std::string Description;
    std::string BackupPath;
    bool Force = false;
    TBackupThreadMode Mode = TBackupThreadMode::bmGenerateBackup;

    void Execute(matching::TJobRelay& relay) const;

private:
    void InternalInstallCallback(matching::TJobRelay& relay, install::TInstallStatus status, int64_t current,
                                 int64_t total, bool& cancel) const;
    static bool Inventory(matching::TJobRelay& relay);
    static void Finish(matching::TJobRelay& relay, bool cancelled);
};

void TBackupJob::InternalInstallCallback(matching::TJobRelay& relay, install::TInstallStatus status,
                                         int64_t current, int64_t total, bool& cancel) const {
    if (status == install::isSuccessNeedRestart || status == install::isCheckAfterRestart)
        g_restartNeeded.store(true);
    if (ExternalInstallCallback) {
        bool answer = false;
        TMainThread::Synchronize([&] { ExternalInstallCallback(status, current, total, answer); });
        if (answer)
            relay.AskCancel();
    }
    cancel = relay.CancelAsked();
}

bool TBackupJob::Inventory(matching::TJobRelay& relay) {
    if (!devices::GenerateDevicesList(kDevicesIni) || TMainThread::Terminating()) {
        relay.Report(TDriverResultStatus::drFailed);
        return false;
    }
    return true;
}

void TBackupJob::Finish(matching::TJobRelay& relay, bool cancelled) {
    relay.Report(cancelled ? TDriverResultStatus::drCancelled : TDriverResultStatus::drFinished, 100);
}

void TBackupJob::Execute(matching::TJobRelay& relay) const {
    const TGetDriverResultCallback callback = relay.Callback();
    switch (Mode) {
    case TBackupThreadMode::bmGenerateBackup: {
        // A listing that fails leaves no list, so a backup started after it cannot use an older one.
        TMainThread::Synchronize([] { State().list.reset(); });
        if (!Inventory(relay))
            return;
        std::unique_ptr<TBackup> list = CollectBackupItems(callback);
        TMainThread::Synchronize([&] { State().list = std::move(list); });
        Finish(relay, false);
        break;
    }
    case TBackupThreadMode::bmBackup: {
        TBackup* list = nullptr;
        TMainThread::Synchronize([&] {
            list = State().list.get();
            State().lastLocation.clear();
        });
        std::string location;
        if (!list)
            XLog::Error("TBackupThread.Execute", "No list of backupable drivers");
        else if (BackupDrivers(Description, *list, callback, &location))
            TMainThread::Synchronize([&] { State().lastLocation = location; });
        Finish(relay, relay.CancelAsked());
        break;
    }
    case TBackupThreadMode::bmGenerateRestore: {
        TMainThread::Synchronize([] { State().set.reset(); });
        if (!Inventory(relay))
            return;
        std::unique_ptr<TBackup> set = GetBackup(BackupPath, callback);
        TMainThread::Synchronize([&] { State().set = std::move(set); });
        Finish(relay, false);
        break;
    }
    case TBackupThreadMode::bmRestore: {
        TBackup* set = nullptr;
        TMainThread::Synchronize([&] {
            set = State().set.get();
            State().lastRestore = false;
        });
        bool restored = false;
        if (!set)
            XLog::Error("TBackupThread.Execute", "No backup set loaded");
        else
            restored = RestoreDrivers(
                *set,
                [this, &relay](install::TInstallStatus s, int64_t c, int64_t t, bool& cancel) {
                    InternalInstallCallback(relay, s, c, t, cancel);
                },
                callback, Force);
        TMainThread::Synchronize([&] { State().lastRestore = restored; });
        Finish(relay, relay.CancelAsked());
        break;
    }
    }
}

void StartJob(const char* context, TBackupThreadMode mode, TGetDriverResultCallback callback,
              std::string description, std::string path, bool force,
              install::TInstallDriverCallback installCallback) {
    TBackupJob job;
    job.Mode = mode;
    job.ExternalInstallCallback = std::move(installCallback);
    job.Description = std::move(description);
    job.BackupPath = std::move(path);
    job.Force = force;
    Jobs().Start(context, std::move(callback),
                 [job = std::move(job)](matching::TJobRelay& relay) { job.Execute(relay); });
}

} // namespace

// ---- jobs ------------------------------------------------------------------------------------------------

void GetBackupableItems(TGetDriverResultCallback callback) {
    StartJob("GetBackupableItems", TBackupThreadMode::bmGenerateBackup, std::move(callback), "", "", false,
             {});
}

void StartBackupDrivers(const std::string& userDescription, TGetDriverResultCallback callback) {
    StartJob("GetBackupableItems", TBackupThreadMode::bmBackup, std::move(callback), userDescription, "",
             false, {});
}

void StartGetBackup(const std::string& setFolder, TGetDriverResultCallback callback) {
    StartJob("GetBackupableItems", TBackupThreadMode::bmGenerateRestore, std::move(callback), "", setFolder,
             false, {});
}

void RestoreBackup(TGetDriverResultCallback callback, bool force,
                   install::TInstallDriverCallback installCallback) {
    StartJob("RestoreBackup", TBackupThreadMode::bmRestore, std::move(callback), "", "", force,
             std::move(installCallback));
}

bool IsGenerateInProgress() {
    return Jobs().InProgress();
}

bool WaitForBackupThreads(unsigned timeoutMs) {
    return Jobs().WaitForThreads(timeoutMs);
}

TBackup* CurrentBackupList() {
    return State().list.get();
}

TBackup* CurrentBackupSet() {
    return State().set.get();
}

std::string LastBackupLocation() {
    return State().lastLocation;
}

bool LastRestoreSucceeded() {
    return State().lastRestore;
}

bool RestartNeeded() {
    return g_restartNeeded.load();
}

void ResetBackupState() {
    State() = TBackupState{};
    g_restartNeeded.store(false);
    Jobs().ClearInProgress();
}

// ---- helpers ---------------------------------------------------------------------------------------------

int SortPriorityOf(std::string_view classRaw) {
    static const std::map<std::string, int> kPriorities = {
        {"video", 1},
        {"display", 2},
        {"printer", 3},
        {"image", 4},
        {"net", 5},
        {"mouse", 6},
        {"keyboard", 7},
        {"media", 8},
        {"audio", 9},
        {"audioendpoint", 10},
        {"game", 11},
        {"monitor", 12},
        {"hidclass", 13},
        {"usb", 14},
        {"!!incompatible!!", 50},
        {"!!disconnected!!", 51},
        {"!!invalid!!", 52},
    };
    auto it = kPriorities.find(base::AsciiLower(classRaw));
    return it == kPriorities.end() ? 49 : it->second;
}

bool BackupItemLess(const TBackupItem& a, const TBackupItem& b) {
    if (a.SortPriority != b.SortPriority)
        return a.SortPriority < b.SortPriority;
    const std::string ca = base::AsciiLower(a.ClassRaw), cb = base::AsciiLower(b.ClassRaw);
    if (ca != cb)
        return ca < cb;
    return !a.IsSystem && b.IsSystem;
}

std::string BackupFolderName(base::TDateTime localTime) {
    std::string name = base::Trim(DateTimeToStr(localTime));
    for (char& c : name)
        if (!(c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            c = '-';
    return name;
}

bool IsValidDeviceID(std::string_view id) {
    if (id.size() != 41 || id[0] < '0' || id[0] > '9')
        return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// ---- manifest --------------------------------------------------------------------------------------------

bool WriteBackupManifest(const std::string& folder) {
    const std::string dir = platform::IncludeTrailingBackslash(folder);
    std::string text;
    for (const std::string& name : TopFiles(dir)) {
        const std::string hash = GetSha256OfFile(dir + name);
        if (hash.empty()) {
            XLog::Error("WriteBackupManifest", "GetSha256OfFile fail", dir + name, platform::GetLastError());
            return false;
        }
        text += hash + "  " + name + "\n";
    }
    if (!SaveFileAtomic(dir + std::string(kManifest), text)) {
        XLog::Error("WriteBackupManifest", "SaveFileAtomic fail", dir + std::string(kManifest),
                    platform::GetLastError());
        return false;
    }
    return true;
}

TManifestState CheckBackupManifest(const std::string& folder, std::string* why) {
    auto result = [&](TManifestState state, std::string reason) {
        if (why)
            *why = std::move(reason);
        return state;
    };
    const std::string dir = platform::IncludeTrailingBackslash(folder);
    const std::string path = dir + std::string(kManifest);
    std::string text;
    const int64_t size = platform::GetFileSize(path);
    if (size < 0)
        return result(TManifestState::msMissing, "no manifest.sha256");
    if (size > kMaxManifestBytes || !TryLoadMemoryStream(text, path))
        return result(TManifestState::msMissing, "manifest.sha256 cannot be read");
    std::map<std::string, std::string> expected; // lower-case name -> hash
    for (const std::string& raw : base::SplitLines(text)) {
        const std::string line = base::TrimRight(raw);
        if (line.empty())
            continue;
        // sha256sum: 64 hex digits, a blank, a blank or "*" (binary mode), the name.
        const bool shaped =
            line.size() > 66 && line[64] == ' ' && (line[65] == ' ' || line[65] == '*') &&
            std::all_of(line.begin(), line.begin() + 64, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        const std::string name = shaped ? line.substr(66) : std::string();
        if (!shaped || !IsSafeFileName(name))
            return result(TManifestState::msDamaged, "manifest.sha256 has a malformed line");
        expected[base::AsciiLower(name)] = base::AsciiLower(line.substr(0, 64));
    }
    std::set<std::string> seen;
    for (const std::string& name : TopFiles(dir)) {
        auto it = expected.find(base::AsciiLower(name));
        if (it == expected.end())
            return result(TManifestState::msDamaged, name + " is not in the manifest");
        if (GetSha256OfFile(dir + name) != it->second)
            return result(TManifestState::msDamaged, name + " does not match the manifest");
        seen.insert(it->first);
    }
    for (const auto& [name, hash] : expected)
        if (!seen.count(name))
            return result(TManifestState::msDamaged, name + " is missing");
    return result(TManifestState::msValid, "");
}

// ---- listing the backupable drivers ----------------------------------------------------------------------

std::unique_ptr<TBackup> CollectBackupItems(const TGetDriverResultCallback& callback) {
    auto list = std::make_unique<TBackup>();
    const std::string path = WorkFile(kDevicesIni);
    std::unique_ptr<base::IniFile> ini;
    if (!OpenIni(ini, path)) {
        XLog::Error("CollectBackupItems", "TryOpenIniFile fail", path);
        return list;
    }
    const int32_t total = static_cast<int32_t>(ini->ReadInteger("Settings", "UniqueDevices", 0));
    TClassIcons icons;
    int32_t current = 0;
    for (const std::string& section : ini->ReadSections()) {
        if (!IsIntegerName(section))
            continue;
        ++current;
        auto read = [&](const char* key) { return ini->ReadString(section, key, ""); };
        const std::string infPath = read("InfPath");
        if (infPath == "netrasa.inf" || infPath == "netsstpa.inf" || infPath == "netavpna.inf" ||
            infPath == "netvwifimp.inf")
            continue;
        auto item = std::make_unique<TBackupItem>();
        item->InfName = infPath;
        item->DeviceID = read("DeviceID");
        item->EnumKey = read("EnumKey");
        const std::string regular = base::AsciiUpper(read("HardwareIDregular"));
        const std::string compat = base::AsciiUpper(read("HardwareIDcompat"));
        item->HardwareID = FirstId(regular.empty() ? compat : regular);
        item->HIDs = regular + "," + compat;
        auto firstOf = [&](const char* a, const char* b) {
            std::string v = read(a);
            return v.empty() ? read(b) : v;
        };
        item->Vendor = driverinfo::CanonicalVendorName(firstOf("DrvManufacturer", "DevManufacturer"));
        if (item->Vendor.empty() || base::AsciiLower(item->Vendor) == "microsoft")
            item->Vendor = driverinfo::CanonicalVendorName(firstOf("DrvProvider", "DevProvider"));
        item->InfSection = read("InfSection");
        item->Date = StrToFloatAnySeparator(read("DriverDateRaw"), 0);
        item->Version = read("DriverVersion");
        item->ClassName = read("Class");
        item->ClassRaw = read("ClassName");
        item->Description = read("DeviceDescRaw");
        item->IsSystem = !base::StartsWithNoCase(item->InfName, "oem");
        item->ClassGUID = ini->ReadString(section, "ClassGUID", kNullGuid);
        item->IsDisconnected = !ini->ReadBool(section, "IsConnected", false);
        item->IconIndex = icons.Index(item->ClassGUID);

        bool cancel = false;
        if (callback)
            callback(TDriverResultStatus::drScanning, ReadableDeviceName(item->Description), current, 0,
                     total, cancel);
        if (cancel) {
            XLog::Info("Cancelled", "CollectBackupItems");
            break;
        }
        if (ini->ReadBool(section, "IsFailed", false))
            item->Valid = false;
        else
            UpdateAndVerifyBackupItem(*item);
        if (!item->Valid) {
            item->ClassRaw = "!!invalid!!";
            item->ClassName = GetText("Backup", "StatusBroken", "Broken drivers");
        } else if (item->IsDisconnected) {
            item->ClassRaw = "!!disconnected!!";
            item->ClassName = GetText("Engine", "StatusDisconnected", "Disconnected");
        }
        item->SortPriority = SortPriorityOf(item->ClassRaw);
        list->Items.push_back(std::move(item));
    }
    SortItems(list->Items);
    return list;
}

bool UpdateAndVerifyBackupItem(TBackupItem& item) {
    constexpr const char* kContext = "UpdateAndVerifyBackupItem";
    item.Valid = false;
    auto fail = [&](std::string_view message, std::string_view param = {}, uint32_t error = 0) {
        XLog::Error(kContext, std::string(message) + item.DeviceID, param, error);
        return false;
    };
    if (item.DeviceID.size() != 41) {
        XLog::Error(kContext, "DeviceID.Length <> 41", item.DeviceID);
        return false;
    }
    if (item.IsDisconnected && item.InfSection.empty() && item.Date == 0 && item.InfName.empty() &&
        item.Version.empty())
        return false;
    if (item.InfSection.empty()) {
        // Print queues have no install section of their own.
        if (item.EnumKey.starts_with("SWD\\PRINTENUM") || item.EnumKey.starts_with("ROOT\\PRINTER"))
            return false;
        return fail("InfSection empty for ");
    }
    if (item.HardwareID.empty())
        return fail("HardwareID empty for ");
    if (item.Date == 0)
        return fail("Wrong date for ", ShortDate(item.Date));
    if (item.ClassName.empty())
        return fail("ClassName empty for ");
    if (item.Description.empty())
        return fail("Description empty for ");

    std::string storeInf;
    if (!platform::SetupGetInfDriverStoreLocation(item.InfName.c_str(), storeInf))
        return fail("SetupGetInfDriverStoreLocation failed for ", item.InfName, platform::GetLastError());
    item.RepositoryPath = platform::ExtractFilePath(storeInf);
    if (!platform::DirectoryExists(item.RepositoryPath))
        return fail("Repository not exist for ", item.RepositoryPath);

    platform::InfInformation info;
    if (!platform::SetupGetInfInformation(item.InfName.c_str(), &info)) {
        XLog::Error(kContext, "SetupGetInfInformation 1 fail for " + item.DeviceID, item.InfName,
                    platform::GetLastError());
    } else {
        platform::InfOriginalFileInfo original;
        platform::AltPlatformInfo alt;
        alt.majorVersion = OsMajor();
        alt.minorVersion = OsMinor();
        alt.processorArchitecture = platform::PROCESSOR_ARCHITECTURE_AMD64;
        if (platform::SetupQueryInfOriginalFileInformation(info, &original, IsWow64() ? &alt : nullptr)) {
            item.InfNameOriginal = original.originalInfName;
            item.CatNameOriginal = original.originalCatalogName;
        } else {
            XLog::Error(kContext, "SetupQueryInfOriginalFileInformation fail for " + item.DeviceID,
                        item.InfName, platform::GetLastError());
        }
    }

    if (item.IsSystem || item.CatNameOriginal.empty()) {
        platform::InfSignerInfo signer;
        platform::SetupVerifyInfFile(storeInf.c_str(), &signer);
        item.CatNameOriginal = signer.catalogFile;
        if (!item.IsSystem) {
            if (signer.digitalSigner != "Microsoft Windows")
                item.CatNameOriginal = platform::ExtractFileName(item.CatNameOriginal);
            else
                item.IsSystem = true;
        }
    }
    const std::string catalog =
        item.IsSystem ? item.CatNameOriginal : item.RepositoryPath + item.CatNameOriginal;
    if (item.CatNameOriginal.empty() || !platform::FileExists(catalog))
        return fail("Original cat not found for ", catalog);
    if (item.InfNameOriginal.empty() || !platform::FileExists(item.RepositoryPath + item.InfNameOriginal))
        return fail("Original inf not found for ", item.InfNameOriginal);
    if (!base::EqualsNoCase(platform::ExtractFileName(storeInf), item.InfNameOriginal))
        return fail("Original inf is different for ",
                    platform::ExtractFileName(storeInf) + " vs " + item.InfNameOriginal);

    const std::string infPath = item.RepositoryPath + item.InfNameOriginal;
    base::TDateTime infDate = 0;
    std::string provider, className, infVersion;
    if (!driverinfo::ExtractParamsFromInf(infPath, item.InfSection, infDate, provider, className, infVersion))
        return fail("ExtractParamsFromInf failed for ", infPath);
    if (infVersion != item.Version && ComparableVersion(infVersion) != ComparableVersion(item.Version))
        return fail("Different versions for ", infVersion + " vs " + item.Version);
    const std::string infDay = ShortDate(infDate);
    if (infDay != ShortDate(item.Date) && infDay != ShortDate(item.Date + 1) &&
        infDay != ShortDate(item.Date - 1))
        return fail("Different dates for ", infDay + " vs " + ShortDate(item.Date));
    item.Valid = true;
    return true;
}

// ---- backing up ------------------------------------------------------------------------------------------

bool BackupDriver(const TBackupItem& item, const std::string& savePath) {
    constexpr const char* kContext = "BackupDriver";
    if (item.RepositoryPath.empty() || !platform::DirectoryExists(item.RepositoryPath)) {
        XLog::Error(kContext, "RepositoryPath not found", item.RepositoryPath);
        return false;
    }
    if (platform::DirectoryExists(savePath)) {
        XLog::Error(kContext, "SavePath already exist", savePath);
        return platform::FileExists(savePath + item.InfNameOriginal);
    }
    const std::string zip = platform::ExcludeTrailingBackslash(savePath) + ".zip";
    if (platform::FileExists(zip)) {
        XLog::Error(kContext, "Zip already exists", zip);
        return false;
    }

    const std::string repository = platform::IncludeTrailingBackslash(item.RepositoryPath);
    std::vector<std::string> files;
    if (!ListStoreFiles(repository, "", 0, files)) {
        XLog::Error(kContext, "Too many files", repository);
        return false;
    }
    for (const std::string& rel : files) {
        const std::string from = repository + rel, to = savePath + rel;
        if (platform::FileExists(to)) {
            XLog::Error(kContext, "File already exists", to);
            continue;
        }
        if (!platform::ForceDirectories(platform::ExtractFilePath(to)) ||
            !platform::CopyFile(from, to, true) || !platform::FileExists(to)) {
            XLog::Error(kContext, "CopyFile fail", from + " -> " + to, platform::GetLastError());
            return false;
        }
    }

    if (!platform::FileExists(savePath + item.InfNameOriginal)) {
        XLog::Error(kContext, "InfNameOriginal not exist", savePath + item.InfNameOriginal);
        return false;
    }
    const std::string catalog = item.IsSystem ? item.CatNameOriginal : savePath + item.CatNameOriginal;
    if (item.CatNameOriginal.empty() || !platform::FileExists(catalog)) {
        XLog::Error(kContext, "CatNameOriginal not exist", catalog);
        return false;
    }

    size_t infs = 0;
    for (const platform::FindData& fd : platform::FindFiles(savePath + "*.inf"))
        if (!(fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
            ++infs;
    if (infs >= 2) {
        base::IniFile choice(savePath + std::string(kInfChoiceFile));
        choice.WriteString("Inf", "ForAllDevices", item.InfNameOriginal);
        if (!TryUpdateIniFile(choice)) {
            XLog::Error(kContext, "TrySaveIniFile failed", choice.FileName());
            return false;
        }
    }

    bool missing = false;
    const std::string infPath = savePath + item.InfNameOriginal;
    for (const driverinfo::TDriverFile& f :
         driverinfo::GetInfFiles(infPath, item.InfSection, IsWow64(), false)) {
        if (platform::FileExists(savePath + f.Source))
            continue;
        const std::string name = base::AsciiLower(platform::ExtractFileName(f.Source));
        if (item.IsSystem && (name == "serial.vxd" || name == "serialui.dll" || name == "lpt.vxd"))
            continue;
        XLog::Error(kContext, "File not found",
                    savePath + f.Source + ": " + item.InfName + " | " + item.InfNameOriginal + " | " +
                        item.InfSection);
        missing = true;
    }
    if (missing)
        return false;

    // Stored without the folder's name: the installation finds the INF at the top of the archive.
    if (!TryZipDirectory(savePath, zip, true, false)) {
        XLog::Error(kContext, "TryZipDirectory fail", zip);
        return false;
    }
    if (!DeleteFolderRetry(platform::ExcludeTrailingBackslash(savePath)))
        XLog::Error(kContext, "TryDeleteFolder fail", savePath);
    return true;
}

bool BackupDrivers(const std::string& userDescription, TBackup& list,
                   const TGetDriverResultCallback& callback, std::string* location) {
    constexpr const char* kContext = "BackupDrivers";
    if (location)
        location->clear();
    const std::string root = platform::IncludeTrailingBackslash(Folders().Backup);
    if (!platform::ForceDirectories(root)) {
        XLog::Error(kContext, "ForceDirectories fail", root, platform::GetLastError());
        return false;
    }
    // The folder is claimed by creating it, so two backups (in two processes too) never share one.
    base::TDateTime now = platform::Now();
    std::string folder = root + BackupFolderName(now);
    int attempts = 0;
    while (!platform::CreateDirectory(folder)) {
        if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS || ++attempts > kMaxNameAttempts) {
            XLog::Error(kContext, "CreateDirectory fail", folder, platform::GetLastError());
            return false;
        }
        platform::Sleep(10);
        now = platform::Now();
        folder = root + BackupFolderName(now);
    }
    const std::string setFolder = folder + "\\";

    std::unique_ptr<base::IniFile> params;
    if (!OpenIni(params, setFolder + std::string(kParamsIni))) {
        XLog::Error(kContext, "TryOpenIniFile fail", setFolder + std::string(kParamsIni));
        DeleteFolderRetry(folder);
        return false;
    }
    params->WriteString("General", "Date", FormatProgramDate(false, now));
    params->WriteFloat("General", "DateTime", now);
    params->WriteString("General", "UserDescription", userDescription);
    params->WriteString("General", "OS", GetOSKey(false));
    params->WriteInteger("General", "OsBuild", OsBuild());

    const int32_t total = static_cast<int32_t>(
        std::count_if(list.Items.begin(), list.Items.end(), [](const auto& i) { return i->Selected; }));
    int32_t current = 0, written = 0;
    int64_t size = 0;
    bool cancelled = false;
    for (const auto& ptr : list.Items) {
        TBackupItem& item = *ptr;
        if (!item.Selected)
            continue;
        bool cancel = false;
        if (callback)
            callback(TDriverResultStatus::drScanning, ReadableDeviceName(item.Description), current, 0, total,
                     cancel);
        ++current;
        if (cancel) {
            XLog::Info("Cancelled", kContext);
            cancelled = true;
            break;
        }
        if (!IsValidDeviceID(item.DeviceID)) {
            XLog::Error(kContext, "Bad DeviceID", item.DeviceID);
            continue;
        }
        const std::string zip = setFolder + item.DeviceID + ".zip";
        const bool existed = platform::FileExists(zip);
        if (!existed) {
            const std::string save = setFolder + item.DeviceID + "\\";
            if (!BackupDriver(item, save)) {
                if (platform::DirectoryExists(save) &&
                    !DeleteFolderRetry(platform::ExcludeTrailingBackslash(save)))
                    XLog::Error(kContext, "TryDeleteFolder 1 fail", save);
                continue;
            }
        }
        const std::string section = std::to_string(written++);
        item.Backuped = true;
        GetSupportedOSFor(item);
        params->WriteString(section, "DeviceID", item.DeviceID);
        params->WriteString(section, "Version", item.Version);
        params->WriteString(section, "Date", ShortDate(item.Date));
        params->WriteString(section, "InfSection", item.InfSection);
        params->WriteString(section, "HardwareID", item.HardwareID);
        params->WriteString(section, "Vendor", item.Vendor);
        params->WriteString(section, "ClassName", item.ClassName);
        params->WriteString(section, "ClassRaw", item.ClassRaw);
        params->WriteString(section, "ClassGUID", item.ClassGUID);
        params->WriteString(section, "Description", item.Description);
        params->WriteString(section, "SupportedOS", item.SupportedOS);
        params->WriteBool(section, "IsSystem", item.IsSystem);
        if (item.IsSystem)
            params->WriteString(section, "CatName", item.CatNameOriginal);
        if (!existed)
            size += std::max<int64_t>(platform::GetFileSize(zip), 0);
    }
    params->WriteInteger("General", "Total", written);
    params->WriteInteger("General", "Size", size);

    bool kept = written > 0 && !cancelled;
    if (written > 0 && !TryUpdateIniFile(*params)) {
        XLog::Error(kContext, "TrySaveIniFile fail", params->FileName());
        kept = false;
    }
    // Written last: a set without it was never finished.
    if (kept && !WriteBackupManifest(setFolder))
        kept = false;
    if (!kept) {
        if (!DeleteFolderRetry(folder))
            XLog::Error(kContext, "TryDeleteFolder 2 fail", folder);
        return false;
    }
    if (location)
        *location = setFolder;
    return true;
}

// ---- sets ------------------------------------------------------------------------------------------------

std::vector<TBackupBasic> GetBackups() {
    constexpr const char* kContext = "GetBackups";
    std::vector<TBackupBasic> sets;
    const std::string root = platform::IncludeTrailingBackslash(Folders().Backup);
    if (!platform::DirectoryExists(root))
        return sets;
    for (const platform::FindData& fd : platform::FindFiles(root + "*")) {
        const std::string path = root + fd.name;
        if (!(fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)) {
            XLog::Error(kContext, "No path", path);
            continue;
        }
        if (platform::FileExists(path + "\\" + std::string(kDeletedMarker))) {
            DeleteBackup(path);
            continue;
        }
        std::unique_ptr<base::IniFile> ini;
        if (!LoadParams(path, ini, kContext))
            continue;
        TBackupBasic b;
        b.Date = StrToFloatAnySeparator(ini->ReadString("General", "DateTime", ""), 0);
        if (b.Date == 0)
            b.Date = ParseProgramDate(ini->ReadString("General", "Date", ""), false);
        b.UserDescription = ini->ReadString("General", "UserDescription", "");
        b.Count =
            static_cast<int32_t>(std::clamp<int64_t>(ini->ReadInteger("General", "Total", 0), 0, INT32_MAX));
        b.Size = ReadSize(*ini);
        b.SaveLocation = path + "\\";
        b.OS = ini->ReadString("General", "OS", "");
        b.OsBuild = static_cast<int32_t>(
            std::clamp<int64_t>(ini->ReadInteger("General", "OsBuild", 0), 0, INT32_MAX));
        b.Manifest = CheckBackupManifest(path);
        sets.push_back(std::move(b));
    }
    std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.Date > b.Date; });
    return sets;
}

void DeleteBackup(const std::string& folder) {
    const std::string path = platform::ExcludeTrailingBackslash(folder);
    if (!platform::DirectoryExists(path)) {
        XLog::Error("DeleteBackup", "Not found", path);
        return;
    }
    if (DeleteFolder(path))
        return;
    XLog::Error("DeleteBackup", "Failed to delete", path, platform::GetLastError());
    const std::string marker = path + "\\" + std::string(kDeletedMarker);
    if (!platform::WriteFileBytes(marker, "")) {
        platform::Sleep(1000);
        platform::WriteFileBytes(marker, "");
    }
}

std::string ResolveBackupFolder(std::string_view name) {
    const std::string root = platform::IncludeTrailingBackslash(Folders().Backup);
    std::string text = platform::ExcludeTrailingBackslash(base::Trim(name));
    std::string leaf = text;
    if (text.find_first_of("\\/:") != std::string::npos) {
        // A full path names a set only when it is a folder directly inside the backup folder.
        if (!base::EqualsNoCase(platform::ExtractFilePath(text), root))
            return {};
        leaf = platform::ExtractFileName(text);
    }
    if (!IsSafeFileName(leaf))
        return {};
    const std::string folder = root + leaf;
    // A link could lead the restore's extraction elsewhere.
    if (!platform::DirectoryExists(folder) || platform::IsSymbolicLink(folder))
        return {};
    return folder;
}

std::unique_ptr<TBackup> GetBackup(const std::string& folder, const TGetDriverResultCallback& callback) {
    constexpr const char* kContext = "GetBackup";
    const std::string path = platform::ExcludeTrailingBackslash(folder);
    if (!platform::DirectoryExists(path) || platform::IsSymbolicLink(path)) {
        XLog::Error(kContext, "No BackupPath", path);
        return nullptr;
    }
    std::unique_ptr<base::IniFile> params;
    if (!LoadParams(path, params, "CollectBackups"))
        return nullptr;
    std::unique_ptr<base::IniFile> devicesIni;
    if (!OpenIni(devicesIni, WorkFile(kDevicesIni))) {
        XLog::Error(kContext, "TryOpenIniFile fail", WorkFile(kDevicesIni));
        return nullptr;
    }
    std::set<std::string> connected;
    for (const std::string& section : devicesIni->ReadSections()) {
        if (!IsIntegerName(section) || !devicesIni->ReadBool(section, "IsConnected", true))
            continue;
        std::string id = devicesIni->ReadString(section, "DeviceID", "");
        if (id.size() == 41)
            connected.insert(std::move(id));
    }
    const std::string k = GetOSKey(false), kb = GetOSKey(true);

    auto set = std::make_unique<TBackup>();
    set->Date = ParseProgramDate(params->ReadString("General", "Date", ""), false);
    set->UserDescription = params->ReadString("General", "UserDescription", "");
    set->OS = params->ReadString("General", "OS", "");
    set->OsBuild = static_cast<int32_t>(params->ReadInteger("General", "OsBuild", 0));
    set->Valid = false;
    set->SaveLocation = path + "\\";
    set->Manifest = CheckBackupManifest(path);

    const std::vector<std::string> sections = params->ReadSections();
    const int32_t total = static_cast<int32_t>(sections.empty() ? 0 : sections.size() - 1);
    TClassIcons icons;
    int32_t current = 0;
    for (const std::string& section : sections) {
        if (!IsIntegerName(section))
            continue;
        if (set->Items.size() >= kMaxSetItems) {
            XLog::Error(kContext, "Too many items", path);
            break;
        }
        auto read = [&](const char* key) { return params->ReadString(section, key, ""); };
        auto item = std::make_unique<TBackupItem>();
        item->DeviceID = read("DeviceID");
        // The DeviceID names the archive, the extraction folder and the restore snapshot: a set from
        // elsewhere must not make it a path.
        if (!IsValidDeviceID(item->DeviceID)) {
            XLog::Error(kContext, "Bad DeviceID in " + section, path);
            continue;
        }
        if (!platform::FileExists(set->SaveLocation + item->DeviceID + ".zip")) {
            XLog::Error(kContext, "No zip file in " + section, path);
            continue;
        }
        item->Version = read("Version");
        item->Date = ParseProgramDate(read("Date"), false);
        item->InfSection = read("InfSection");
        item->HardwareID = read("HardwareID");
        item->Vendor = read("Vendor");
        item->ClassName = read("ClassName");
        item->ClassRaw = read("ClassRaw");
        item->ClassGUID = read("ClassGUID");
        item->Description = read("Description");
        item->SupportedOS = read("SupportedOS");
        item->IsSystem = params->ReadBool(section, "IsSystem", false);
        if (item->IsSystem)
            item->CatNameOriginal = read("CatName");
        if (item->HardwareID.empty() || item->Description.empty() || !item->ClassGUID.starts_with("{")) {
            XLog::Error(kContext, "No some parameters in " + section, path);
            continue;
        }
        bool cancel = false;
        if (callback)
            callback(TDriverResultStatus::drScanning, ReadableDeviceName(item->Description), current, 0,
                     total, cancel);
        ++current;
        platform::Sleep(10);
        if (cancel) {
            XLog::Info("Cancelled", kContext);
            break;
        }
        item->IconIndex = icons.Index(item->ClassGUID);
        if (item->IsSystem)
            item->Valid =
                !item->CatNameOriginal.empty() && platform::FileExists(item->CatNameOriginal) &&
                (k.find("_64") != std::string::npos) == (item->SupportedOS.find("_64") != std::string::npos);
        else
            item->Valid = item->SupportedOS.find(kb) != std::string::npos ||
                          item->SupportedOS.find(k) != std::string::npos;
        item->IsDisconnected = !connected.count(item->DeviceID);
        if (!item->Valid) {
            item->ClassRaw = "!!Incompatible!!";
            item->ClassName = GetText("Backup", "StatusIncompatible", "Incompatible with your OS");
        } else if (item->IsDisconnected) {
            item->ClassRaw = "!!Disconnected!!";
            item->ClassName = GetText("Engine", "StatusDisconnected", "Disconnected");
        }
        item->SortPriority = SortPriorityOf(item->ClassRaw);
        item->Backuped = true;
        if (item->Valid)
            set->Valid = true;
        set->Items.push_back(std::move(item));
    }
    SortItems(set->Items);
    return set;
}

// ---- restoring -------------------------------------------------------------------------------------------

bool RestoreDrivers(TBackup& set, const install::TInstallDriverCallback& installCallback,
                    const TGetDriverResultCallback& callback, bool force) {
    constexpr const char* kContext = "RestoreDrivers";
    std::string why;
    const TManifestState manifest = CheckBackupManifest(set.SaveLocation, &why);
    if (manifest != TManifestState::msValid) {
        if (!force) {
            XLog::Error(kContext, "Damaged set refused", set.SaveLocation + ": " + why);
            return false;
        }
        XLog::Error(kContext, "Damaged set restored on request", set.SaveLocation + ": " + why);
    }
    std::unique_ptr<base::IniFile> devicesIni;
    if (!OpenIni(devicesIni, WorkFile(kDevicesIni))) {
        XLog::Error(kContext, "TryOpenIniFile fail", WorkFile(kDevicesIni));
        return false;
    }
    // The inventory was taken without the matching, which adds the driver node's readings; the
    // installation compares them before and after, so they are read here as the matching reads them.
    platform::HDEVINFO deviceSet =
        platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
    struct SetGuard {
        platform::HDEVINFO set;
        ~SetGuard() {
            if (set != platform::INVALID_DEVINFO_HANDLE)
                platform::SetupDiDestroyDeviceInfoList(set);
        }
    } guard{deviceSet};
    std::map<std::string, std::string> sectionOf;
    for (const std::string& section : devicesIni->ReadSections()) {
        if (!IsIntegerName(section))
            continue;
        std::string id = devicesIni->ReadString(section, "DeviceID", "");
        if (devicesIni->ReadBool(section, "IsConnected", true))
            sectionOf[id] = section;
        else
            sectionOf.emplace(id, section);
    }

    const int32_t total = static_cast<int32_t>(std::count_if(set.Items.begin(), set.Items.end(),
                                                             [](const auto& i) { return i->Selected; })) +
                          1;
    int32_t current = 0;
    std::set<std::string> restored;
    bool result = false;
    for (const auto& ptr : set.Items) {
        TBackupItem& item = *ptr;
        if (!item.Selected)
            continue;
        ++current;
        if (!IsValidDeviceID(item.DeviceID)) {
            XLog::Error(kContext, "Bad DeviceID", item.DeviceID);
            continue;
        }
        auto it = sectionOf.find(item.DeviceID);
        if (it == sectionOf.end()) {
            XLog::Error(kContext, "Section not found", item.DeviceID);
            continue;
        }
        const std::string zip = set.SaveLocation + item.DeviceID + ".zip";
        if (!devicesIni->ValueExists(it->second, "DrvDriverVersion") &&
            deviceSet != platform::INVALID_DEVINFO_HANDLE) {
            devices::TDriverParameters driver;
            devices::GetDriverParameters(deviceSet, devicesIni->ReadString(it->second, "EnumKey", ""),
                                         nullptr, it->second, nullptr, driver);
            devicesIni->WriteString(it->second, "DrvProvider", driver.Provider);
            devicesIni->WriteString(it->second, "DrvManufacturer", driver.Manufacturer);
            devicesIni->WriteString(it->second, "DrvDriverVersion", driver.Version);
            devicesIni->WriteFloat(it->second, "DrvDriverDate", driver.Date);
        }
        const std::vector<std::string> snapshot = RestoreSnapshot(item, it->second, *devicesIni, zip);
        bool cancel = false;
        if (callback)
            callback(TDriverResultStatus::drScanning, ReadableDeviceName(item.Description), current, 0, total,
                     cancel);
        if (cancel) {
            XLog::Info("Cancelled", kContext);
            break;
        }
        const std::string snapshotPath = WorkFile(item.DeviceID + ".zip.backup");
        if (!TrySaveStringList(snapshot, snapshotPath)) {
            XLog::Error(kContext, "TrySaveStringList fail", snapshotPath);
            continue;
        }
        const std::string pair = item.DeviceID + item.HardwareID;
        if (!restored.count(pair)) {
            // Checked before the pipeline sees it: an archive from elsewhere may name paths outside.
            std::vector<std::string> entries;
            std::string refused;
            if (!ListArchive(zip, entries, &refused)) {
                XLog::Error(kContext, "Archive refused", zip + ": " + refused);
                continue;
            }
            if (!install::InstallDriverLL(zip, true, installCallback)) {
                XLog::Error(kContext, "InstallDriverLL failed", zip);
                continue;
            }
        }
        item.Restored = true;
        restored.insert(pair);
        XFile::SafeDeleteFile(snapshotPath);
        result = true;
    }
    return result;
}

} // namespace backup
