#include "scan/CoreDriverList.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/DeviceName.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/Vendors.h"
#include "install/CoreInstallHelper.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace matching {

namespace {

using platform::GetLastError;

bool EndsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view suffix : suffixes)
        if (base::EndsWithNoCase(s, suffix))
            return true;
    return false;
}

// A device information set closed when the scope ends.
class DevInfoSet {
public:
    explicit DevInfoSet(platform::HDEVINFO set) : set_(set) {}
    ~DevInfoSet() { Reset(platform::INVALID_DEVINFO_HANDLE); }
    DevInfoSet(const DevInfoSet&) = delete;
    DevInfoSet& operator=(const DevInfoSet&) = delete;
    platform::HDEVINFO Get() const { return set_; }
    bool Valid() const { return set_ != platform::INVALID_DEVINFO_HANDLE && set_ != nullptr; }
    void Reset(platform::HDEVINFO set) {
        if (Valid())
            platform::SetupDiDestroyDeviceInfoList(set_);
        set_ = set;
    }

private:
    platform::HDEVINFO set_;
};

platform::HDEVINFO AllDevices() {
    return platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
}

// The scratch INI of one device reading. The interface thread and the installation thread both read
// devices, so each use gets its own file, which is removed afterwards.
class ScratchIni {
public:
    ScratchIni() {
        static std::atomic<uint64_t> counter{0};
        const size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000007u;
        path_ = Folders().Work + "Temp." + std::to_string(platform::GetCurrentProcessId()) + "-" +
                std::to_string(thread) + "." + std::to_string(++counter) + ".ini";
        ini.SetFileName(path_);
    }
    ~ScratchIni() {
        if (platform::FileExists(path_))
            XFile::SafeDeleteFile(path_);
    }
    ScratchIni(const ScratchIni&) = delete;
    ScratchIni& operator=(const ScratchIni&) = delete;

    base::IniFile ini;

private:
    std::string path_;
};

TDeviceStatus StatusFromFile(const base::IniFile& status, const std::string& nativeName) {
    const std::string text = status.ReadString("Settings", "Status", "");
    if (text.empty()) {
        XLog::Error("TDriversList.Scan", "Status file not found", nativeName + ".status");
        return TDeviceStatus::dsNew;
    }
    if (text == "Installed")
        return TDeviceStatus::dsInstalled;
    if (status.ReadBool("Settings", "CheckAfterRestart", false))
        return TDeviceStatus::dsCheckAfterRestart;
    if (text == "Pending")
        return TDeviceStatus::dsPending;
    if (text == "Downloaded")
        return TDeviceStatus::dsDownloaded;
    return TDeviceStatus::dsNew;
}

bool ReadInfInstaller(const base::IniFile& pre, const std::string& section, bool isNewSystem) {
    if (isNewSystem)
        return true;
    const std::string installer = pre.ReadString(section, "Installer", "");
    if (!installer.empty()) {
        if (base::EndsWithNoCase(installer, ".inf"))
            return true;
        if (!EndsWithAny(installer, {".exe", ".msi"}))
            XLog::Error("TDriversList.Scan", "Wrong installer 2 for " + section, installer);
        return false;
    }
    const std::string packageName = pre.ReadString(section, "PackageName", "");
    if (!EndsWithAny(packageName, {".exe", ".msi"}))
        XLog::Error("TDriversList.Scan", "Wrong installer 1 for " + section, packageName);
    return false;
}

int ClassPriority(const std::string& classRaw) {
    static const std::pair<std::string_view, int> table[] = {
        {"video", 1}, {"display", 2},  {"printer", 3},   {"image", 4}, {"net", 5},
        {"mouse", 6}, {"keyboard", 7}, {"media", 8},     {"audio", 9}, {"audioendpoint", 10},
        {"game", 11}, {"monitor", 12}, {"hidclass", 13}, {"usb", 13},
    };
    const std::string lower = base::ToLower(classRaw);
    for (const auto& [name, priority] : table)
        if (lower == name)
            return priority;
    return 49;
}

TDriversList& ProcessList(std::unique_ptr<TDriversList>& list, bool rescan, const std::string& path,
                          TDriverListType type, const char* context) {
    bool created = false;
    if (!list) {
        list = std::make_unique<TDriversList>();
        created = true;
    }
    if (path.empty())
        XLog::Error(context, "Empty IniPath");
    if (created || rescan)
        list->ScanPreFiles(path, type);
    list->Sort();
    return *list;
}

} // namespace

const char* DeviceStatusText(TDeviceStatus status) {
    switch (status) {
    case TDeviceStatus::dsNew:
        return "New";
    case TDeviceStatus::dsDownloaded:
        return "Downloaded";
    case TDeviceStatus::dsPending:
        return "Pending";
    case TDeviceStatus::dsInstalled:
        return "Installed";
    case TDeviceStatus::dsMissing:
        return "Missing";
    case TDeviceStatus::dsCheckAfterRestart:
        return "CheckAfterRestart";
    }
    return "";
}

// ---- TDeviceEntry ----

TDeviceEntry::TDeviceEntry(TDriverPackageEntry* package, std::string deviceName, std::string group,
                           std::string_view datePrev, std::string versionPrev, std::string className,
                           std::string_view classGuid, const TExtraParams& params)
    : FGroup(std::move(group)), FName(std::move(deviceName)), FDatePrev(DeviceDateToDisplay(datePrev)),
      FVersionPrev(std::move(versionPrev)), FClass(std::move(className)), FIsConnected(params.IsConnected),
      FIsFailed(params.IsFailed), FIsUnfiltered(params.IsUnfiltered), FIsSystemDriver(params.IsSystemDriver),
      FIsNewSystem(params.IsNewSystem),
      FIsNewOldSystem(params.IsNewSystem && params.DeviceID.starts_with('1')), FClassRaw(params.ClassRaw),
      FIniSection(params.IniSection), FIniPath(params.IniPath), FDeviceID(params.DeviceID),
      FPackage(package) {
    if (!platform::GuidFromString(classGuid, FGUID))
        FGUID = platform::GUID_NULL;
}

int TDeviceEntry::Icon() const {
    if (FIcon >= 0)
        return FIcon;
    int index = 0;
    if (!platform::SetupDiGetClassImageIndex(&devices::GetClassImageList(), &FGUID, &index)) {
        XLog::Error("TDeviceEntry.GetIcon", "SetupDiGetClassImageIndex fail", platform::GuidToString(FGUID),
                    GetLastError());
        index = 0;
    }
    FIcon = index;
    return FIcon;
}

// ---- TDriverPackageEntry ----

TDriverPackageEntry::TDriverPackageEntry(std::string packageName, std::string_view group,
                                         std::string_view dateNew, std::string_view vendor,
                                         std::string versionNew, std::string desc, std::string md5,
                                         const TExtraParams& params)
    : FPackageName(std::move(packageName)), FPackageHash(install::PackageBaseName(FPackageName)),
      FDateNew(DeviceDateToDisplay(dateNew)), FVendor(driverinfo::CanonicalVendorName(vendor)),
      FVersionNew(std::move(versionNew)), FPackageDesc(std::move(desc)), FMD5(std::move(md5)),
      FSha256(params.Sha256), FIsActualData(params.IsActualData), FIsPresent(params.Present),
      FIsNewSystem(params.IsNewSystem), FDeviceStatus(params.DeviceStatus), FServerSize(params.Size),
      FDownloaded(params.Downloaded), FDriverID(params.DriverID), FIsInfInstaller(params.IsInfInstaller) {
    AddGroup(group);
    FIsRecent = FDeviceStatus == TDeviceStatus::dsNew || FDeviceStatus == TDeviceStatus::dsDownloaded ||
                FDeviceStatus == TDeviceStatus::dsInstalled ||
                FDeviceStatus == TDeviceStatus::dsCheckAfterRestart;
}

void TDriverPackageEntry::AddGroup(std::string_view value) {
    if (value.empty())
        return;
    for (const std::string& g : FGroupList)
        if (base::EqualsNoCase(g, value))
            return;
    FGroupList.emplace_back(value);
    FGroup = base::Join(FGroupList, ", ");
}

TDeviceEntry& TDriverPackageEntry::AddDevice(std::string deviceName, std::string group,
                                             std::string_view datePrev, std::string versionPrev,
                                             std::string className, std::string_view classGuid,
                                             const TExtraParams& params) {
    deviceName = ReadableDeviceName(std::move(deviceName));
    const std::string listed =
        !deviceName.empty() ? deviceName : ReadableDeviceName(params.DeviceDescription);
    FDeviceList.push_back(std::make_unique<TDeviceEntry>(this, std::move(deviceName), std::move(group),
                                                         datePrev, std::move(versionPrev),
                                                         std::move(className), classGuid, params));
    if (!listed.empty())
        FDeviceNameList.push_back(listed);
    // Everything derived from the devices is stale now.
    FCaption.clear();
    FStatCaption.clear();
    FIsConnectedExtracted = FIsUnfilteredExtracted = FSortPriorityExtracted = FTipicalDeviceExtracted = false;
    return *FDeviceList.back();
}

const std::string& TDriverPackageEntry::Caption() const {
    if (!FCaption.empty())
        return FCaption;
    std::string text;
    if (FDeviceNameList.size() == 1)
        text = driverinfo::CleanDeviceName(FDeviceNameList.front(), FVendor);
    else if (!FPackageDesc.empty())
        text = driverinfo::CleanDeviceName(FPackageDesc, FVendor);
    else
        text = CommonWordsCaption(FDeviceNameList, FVendor);
    if (text.empty())
        text = FGroup;
    if (text.empty())
        FCaption = FVendor;
    else
        FCaption = FVendor.empty() ? text : FVendor + " - " + text;
    return FCaption;
}

const std::string& TDriverPackageEntry::StatCaption() const {
    if (!FStatCaption.empty())
        return FStatCaption;
    bool anyNewOld = false, anyNew = false, anyOld = false, net = false;
    for (const auto& d : FDeviceList) {
        if (d->IsNewOldSystem())
            anyNewOld = true;
        else if (d->IsNewSystem())
            anyNew = true;
        else
            anyOld = true;
        if (d->DevClassRaw() == "Net")
            net = true;
    }
    const int kinds = int(anyNewOld) + int(anyNew) + int(anyOld);
    std::string text;
    if (kinds >= 2)
        text = "mix";
    else if (anyNew)
        text = "new";
    else if (anyNewOld)
        text = "newold";
    else
        text = FIsInfInstaller ? "inf" : "exe";
    if (net)
        text += "-net";
    FStatCaption = text;
    return FStatCaption;
}

const TDeviceEntry* TDriverPackageEntry::TipicalDevice() const {
    if (FTipicalDeviceExtracted)
        return FTipicalDevice;
    struct Group {
        int icon;
        size_t count;
        const TDeviceEntry* first;
    };
    std::vector<Group> groups; // in the order first met
    for (const auto& d : FDeviceList) {
        const int icon = d->Icon();
        auto it =
            std::find_if(groups.begin(), groups.end(), [icon](const Group& g) { return g.icon == icon; });
        if (it == groups.end())
            groups.push_back({icon, 1, d.get()});
        else
            ++it->count;
    }
    const size_t threshold = (FDeviceList.size() / 3) * 2;
    FTipicalDevice = nullptr;
    for (const Group& g : groups) {
        if (g.count > threshold) {
            FTipicalDevice = g.first;
            break;
        }
    }
    FTipicalDeviceExtracted = true;
    return FTipicalDevice;
}

int TDriverPackageEntry::Icon() const {
    const TDeviceEntry* typical = TipicalDevice();
    return typical ? typical->Icon() : -1;
}

bool TDriverPackageEntry::IsConnected() const {
    if (!FIsConnectedExtracted) {
        FIsConnected = std::any_of(FDeviceList.begin(), FDeviceList.end(),
                                   [](const auto& d) { return d->IsConnected(); });
        FIsConnectedExtracted = true;
    }
    return FIsConnected;
}

bool TDriverPackageEntry::IsUnfiltered() const {
    if (!FIsUnfilteredExtracted) {
        FIsUnfiltered = std::all_of(FDeviceList.begin(), FDeviceList.end(),
                                    [](const auto& d) { return d->IsUnfiltered(); });
        FIsUnfilteredExtracted = true;
    }
    return FIsUnfiltered;
}

int TDriverPackageEntry::SortPriority() const {
    if (FSortPriorityExtracted)
        return FSortPriority;
    const TDeviceEntry* typical = TipicalDevice();
    int priority = typical ? ClassPriority(typical->DevClassRaw()) : 49;
    switch (FDeviceStatus) {
    case TDeviceStatus::dsNew:
    case TDeviceStatus::dsDownloaded:
        if (!IsConnected())
            priority += 50;
        if (!FIsPresent)
            priority += 2000;
        break;
    case TDeviceStatus::dsPending:
        priority += 400;
        break;
    case TDeviceStatus::dsInstalled:
        priority += 300;
        break;
    case TDeviceStatus::dsCheckAfterRestart:
        priority += 200;
        break;
    case TDeviceStatus::dsMissing:
        break;
    }
    if (!FIsPresent)
        priority += 2000;
    FSortPriority = priority;
    FSortPriorityExtracted = true;
    return FSortPriority;
}

int64_t TDriverPackageEntry::FileSize() const {
    if (FGetFileSize >= 0)
        return FGetFileSize;
    // A missing file is looked for again next time: the download may finish while the page is shown.
    const std::string path = Folders().Download + FPackageHash;
    if (!platform::FileExists(path))
        return 1;
    FGetFileSize = std::max<int64_t>(platform::GetFileSize(path), 0);
    return FGetFileSize;
}

void TDriverPackageEntry::UpdateStatus() {
    static constexpr const char* kContext = "TDriverPackageEntry.UpdateStatus";
    try {
        DevInfoSet set(AllDevices());
        if (!set.Valid()) {
            XLog::Error(kContext, "SetupDiGetClassDevs failed", FPackageName, GetLastError());
            return;
        }
        for (const auto& device : FDeviceList) {
            TDeviceEntry& d = *device;
            std::unique_ptr<base::IniFile> pre;
            if (!TryOpenIniFile(pre, d.FIniPath, base::TextEncoding::Utf8)) {
                XLog::Error(kContext, "TryOpenIniFile failed", d.FIniPath);
                continue;
            }
            const std::string enumKey = pre->ReadString(d.FIniSection, "EnumKey", "");
            if (enumKey.empty()) {
                XLog::Error(kContext, "EnumKey empty", d.FName + " | " + d.FIniPath);
                continue;
            }
            platform::SP_DEVINFO_DATA element{};
            uint32_t index = 0;
            if (!devices::FindDevice(set.Get(), enumKey, element, index)) {
                XLog::Info(std::string(kContext) + " fail: " + d.FName + " | " + enumKey);
                platform::Sleep(1000);
                // The set is a snapshot: take a new one so a device that came back meanwhile is seen.
                set.Reset(AllDevices());
                if (!set.Valid() || !devices::FindDevice(set.Get(), enumKey, element, index)) {
                    XLog::Error(kContext, "FindDevice fail: " + d.FName + " | " + enumKey, {},
                                GetLastError());
                    if (!set.Valid())
                        return;
                    continue;
                }
            }
            ScratchIni scratch;
            const std::string after = d.FIniSection + "-after";
            if (!devices::GetDeviceDetail(set.Get(), element, enumKey, "", "", "", index, after,
                                          scratch.ini)) {
                XLog::Error(kContext, "GetDeviceDetail fail", d.FName + " | " + enumKey);
                continue;
            }
            if (!TryUpdateIniFile(scratch.ini))
                XLog::Error(kContext, "TryUpdateIniFile fail", scratch.ini.FileName());
            const bool connected = scratch.ini.ReadBool(after, "IsConnected", d.FIsConnected);
            const bool failed = scratch.ini.ReadBool(after, "IsFailed", d.FIsFailed);
            if (connected == d.FIsConnected && failed == d.FIsFailed)
                continue;
            if (connected != d.FIsConnected)
                FIsConnectedExtracted = false; // recomputed on the next read
            d.FIsConnected = connected;
            d.FIsFailed = failed;
            for (const std::string& section : {d.FIniSection, d.FIniSection + "-scan"}) {
                pre->WriteBool(section, "IsConnected", connected);
                pre->WriteBool(section, "IsFailed", failed);
            }
            if (!TryUpdateIniFile(*pre))
                XLog::Error(kContext, "TryUpdateIniFile fail", d.FIniPath);
        }
    } catch (const std::exception& e) {
        XLog::Error(kContext, "Exception", e.what());
    }
}

// ---- TDriversList ----

TDriverPackageEntry* TDriversList::FindByHash(std::string_view packageName) const {
    const std::string hash = install::PackageBaseName(std::string(packageName));
    for (const auto& p : items_)
        if (p->PackageHash() == hash)
            return p.get();
    return nullptr;
}

void TDriversList::AddEntry(const std::string& fName, const std::string& deviceName, const std::string& group,
                            const std::string& date1, const std::string& version1,
                            const std::string& className, const std::string& classGuid,
                            const std::string& md5, const std::string& description,
                            const std::string& version2, const std::string& vendor, const std::string& date2,
                            const TExtraParams& params) {
    TDriverPackageEntry* package = FindByHash(fName);
    if (package) {
        package->AddGroup(group);
    } else {
        items_.push_back(std::make_unique<TDriverPackageEntry>(fName, group, date2, vendor, version2,
                                                               description, md5, params));
        package = items_.back().get();
    }
    package->AddDevice(deviceName, group, date1, version1, className, classGuid, params);
}

void TDriversList::Scan(const std::string& iniPath, const std::string& nativeName, TDriverListType listType) {
    static constexpr const char* kContext = "TDriversList.Scan";
    try {
        if (listType != TDriverListType::ltResult && !platform::FileExists(Folders().Download + nativeName))
            return;

        std::unique_ptr<base::IniFile> status;
        const std::string statusPath = platform::ExtractFilePath(iniPath) + nativeName + ".status";
        if (!TryOpenIniFile(status, statusPath)) {
            XLog::Error(kContext, "TryOpenIniFile fail", statusPath);
            return;
        }
        const TDeviceStatus fileStatus = StatusFromFile(*status, nativeName);
        const base::TDateTime downloaded = static_cast<base::TDateTime>(status->ReadInteger(
            "Settings", "Downloaded", static_cast<int64_t>(base::DateOf(platform::Now()))));
        const bool present = status->ReadBool("Settings", "Present", true);

        std::unique_ptr<base::IniFile> pre;
        if (!TryOpenIniFile(pre, iniPath, base::TextEncoding::Utf8)) {
            XLog::Error(kContext, "TryOpenIniFile failed", iniPath);
            return;
        }
        const double generated = pre->ReadFloat("Settings", "Generated", 0);
        const bool isActualData =
            generated > 0 && (generated > GetBootTime() || platform::Now() - generated < 1);

        for (const std::string& section : pre->ReadSections()) {
            const size_t scanPos = base::FindNoCase(section, "-scan");
            if (scanPos == std::string::npos)
                continue;
            const std::string n = section.substr(0, scanPos);
            const std::string winnerSection = n + "-drv-" + pre->ReadString(n, "Winner", "");

            TExtraParams params;
            const bool isPending = pre->ReadBool(section, "IsPending", false);
            params.DeviceStatus = fileStatus;
            if (params.DeviceStatus == TDeviceStatus::dsNew && isPending)
                params.DeviceStatus = TDeviceStatus::dsPending;
            if (isPending && listType == TDriverListType::ltResult)
                continue;
            if (listType != TDriverListType::ltDownload) {
                const TDeviceStatus s = params.DeviceStatus;
                const bool done = !present || s == TDeviceStatus::dsPending ||
                                  s == TDeviceStatus::dsInstalled || s == TDeviceStatus::dsMissing ||
                                  s == TDeviceStatus::dsCheckAfterRestart;
                if (done && listType == TDriverListType::ltResult)
                    continue;
            }

            params.IsConnected = pre->ReadBool(section, "IsConnected", false);
            params.IsFailed = pre->ReadBool(section, "IsFailed", false);
            params.IsUnfiltered = pre->ReadBool(section, "IsUnfiltered", false);
            params.IsSystemDriver = pre->ReadBool(section, "IsSystemDriver", false);
            params.IsNewSystem = pre->ReadBool(section, "IsNewSystem", false);
            params.ClassRaw = pre->ReadString(section, "ClassName", "");
            params.IsActualData = isActualData;
            params.Present = present;
            params.Downloaded = downloaded;
            params.DriverID = static_cast<int32_t>(pre->ReadInteger(section, "DriverID", 0));
            params.Size = pre->ReadInteger(section, "Size", 0);
            params.DeviceDescription = pre->ReadString(winnerSection, "DeviceDescription", "");
            params.IniSection = section.substr(0, section.find('-'));
            params.IniPath = iniPath;
            params.DeviceID = pre->ReadString(section, "DeviceID", "");
            params.Sha256 = pre->ReadString(section, "Sha256", "");
            params.IsInfInstaller = ReadInfInstaller(*pre, section, params.IsNewSystem);

            auto read = [&](const char* key) { return pre->ReadString(section, key, ""); };
            AddEntry(read("FName"), read("DeviceName"), read("Group"), read("Date1"), read("Version1"),
                     read("Class"), read("ClassGUID"), read("Md5Hash"), read("Description"), read("Version2"),
                     read("Vendor"), read("Date2"), params);
        }
    } catch (const std::exception& e) {
        XLog::Error(kContext, "Exception", iniPath + ": " + e.what());
    }
}

void TDriversList::ScanPreFiles(const std::string& path, TDriverListType listType) {
    Clear();
    try {
        for (const platform::FindData& file : platform::FindFiles(path + "*.pre")) {
            if ((file.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                !base::EndsWithNoCase(file.name, ".pre"))
                continue;
            const std::string name = file.name.substr(0, file.name.size() - 4);
            if (!platform::FileExists(path + name + ".status")) {
                XLog::Error("TDriversList.ScanPreFiles", "Status file not found", name);
                continue;
            }
            Scan(path + file.name, name, listType);
        }
    } catch (const std::exception& e) {
        XLog::Error("TDriversList.ScanPreFiles", "Exception", e.what());
    }
}

bool ComparePackages(const TDriverPackageEntry& a, const TDriverPackageEntry& b) {
    return a.SortPriority() > b.SortPriority();
}

void TDriversList::Sort() {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const auto& a, const auto& b) { return ComparePackages(*a, *b); });
}

TDriversList& GetDriverResultList(bool rescan, const std::string& path) {
    static std::unique_ptr<TDriversList> list;
    return ProcessList(list, rescan, path, TDriverListType::ltResult, "GetDriverResultList");
}

TDriversList& GetDriverHistoryList(bool rescan, const std::string& path) {
    static std::unique_ptr<TDriversList> list;
    return ProcessList(list, rescan, path, TDriverListType::ltHistory, "GetDriverHistoryList");
}

// ---- Common-words caption ----

std::string CommonWordsCaption(const std::vector<std::string>& names, std::string_view vendor) {
    std::vector<std::string> trimmed, cleaned;
    for (const std::string& name : names) {
        std::string t = base::Trim(name);
        if (t.empty())
            continue;
        cleaned.push_back(driverinfo::CleanDeviceName(t, vendor));
        trimmed.push_back(std::move(t));
    }
    std::string fallback = base::Join(cleaned, ", ");

    const std::string vendorLow = base::ToLower(vendor);
    std::vector<TWordInfo> words;
    auto offer = [&](const std::string& word, int index) {
        if (word.empty() || word == "-")
            return;
        const std::string low = base::ToLower(word);
        if (low.starts_with("driver") || low.starts_with("contolador") || low == vendorLow)
            return;
        for (TWordInfo& w : words) {
            if (w.WordLow == low) {
                ++w.Amount;
                return;
            }
        }
        auto at =
            std::find_if(words.begin(), words.end(), [index](const TWordInfo& w) { return w.Index > index; });
        words.insert(at, TWordInfo{word, low, index, 1});
    };

    size_t lastWordCount = 0;
    for (const std::string& name : trimmed) {
        if (name.find(' ') == std::string::npos) {
            offer(name, 1);
            continue;
        }
        std::string s = base::ReplaceAllNoCase(name, "(R)", "");
        s = base::ReplaceAllNoCase(s, "(TM)", "");
        s = base::ReplaceAll(s, "(", " ");
        s = base::ReplaceAll(s, ")", " ");
        const std::vector<std::string> parts = base::Split(s, ' ');
        for (size_t i = 0; i < parts.size(); ++i)
            offer(parts[i], static_cast<int>(i + 1));
        lastWordCount = parts.size();
    }

    const size_t max = std::max<size_t>(3, lastWordCount);
    const size_t count = trimmed.size();
    const size_t threshold = count > 3 ? count * 50 / 100 : count * 50 / 100 + 1;
    std::vector<std::string> common;
    for (const TWordInfo& w : words)
        if (static_cast<size_t>(w.Amount) >= threshold)
            common.push_back(w.Word);

    if (common.size() < 2 || common.size() < max / 3) {
        if (base::Utf8Length(fallback) > 100)
            fallback = base::Utf8Prefix(fallback, 97) + "...";
        return fallback;
    }
    return driverinfo::CleanDeviceName(base::Join(common, " "), vendor);
}

} // namespace matching
