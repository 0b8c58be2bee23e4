#pragma once
// Driver.CoreDriverList: the scan result model. Reads the per-package ".pre" and ".status" files of the
// work folder (written by install::CreateInstallSnapshots) into packages with their devices, and derives
// what the pages and the CLI show: caption, class image, status, sort priority and local file size.
// The same model serves three views: the current scan result, the download history and the downloaded
// packages.
//
// Icons: the model has no image type. An icon is a class image index of the device layer's class image
// list (devices::GetClassImageList); -1 is the shared default icon.
//
// Threads: the lists are built and read on the interface thread; nothing here is locked. Nothing throws.

#include "base/DateTime.h"
#include "platform/Devices.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace matching {

enum class TDeviceStatus { dsNew, dsDownloaded, dsPending, dsInstalled, dsMissing, dsCheckAfterRestart };

enum class TDriverListType { ltResult, ltHistory, ltDownload };

// "New", "Downloaded", "Pending", "Installed", "Missing", "CheckAfterRestart" (for printing).
const char* DeviceStatusText(TDeviceStatus status);

// Passed from the reader to the package and device constructors.
struct TExtraParams {
    bool IsUnfiltered = false;
    bool IsConnected = false;
    bool IsFailed = false;
    bool IsActualData = false;
    bool IsSystemDriver = false;
    bool IsNewSystem = false;
    bool IsInfInstaller = false;
    std::string ClassRaw;
    TDeviceStatus DeviceStatus = TDeviceStatus::dsNew;
    base::TDateTime Downloaded = 0; // whole day number
    std::string DeviceDescription;
    bool Present = false;
    int32_t DriverID = 0;
    int64_t Size = 0;
    std::string IniSection, IniPath, DeviceID;
    std::string Sha256; // the server's SHA-256 of the package, empty without one
};

class TDriverPackageEntry;

// One device under a package.
class TDeviceEntry {
public:
    TDeviceEntry(TDriverPackageEntry* package, std::string deviceName, std::string group,
                 std::string_view datePrev, std::string versionPrev, std::string className,
                 std::string_view classGuid, const TExtraParams& params);

    const std::string& Name() const { return FName; }
    const std::string& DatePrev() const { return FDatePrev; } // display text
    const std::string& VersionPrev() const { return FVersionPrev; }
    const std::string& Group() const { return FGroup; }
    const std::string& DevClass() const { return FClass; }       // class description
    const std::string& DevClassRaw() const { return FClassRaw; } // class name ("Net")
    const std::string& DeviceID() const { return FDeviceID; }
    const platform::GUID& ClassGuid() const { return FGUID; }
    const std::string& IniSection() const { return FIniSection; }
    const std::string& IniPath() const { return FIniPath; }
    // Class image index, looked up once; 0 when the lookup fails.
    int Icon() const;
    bool IsConnected() const { return FIsConnected; }
    bool IsFailed() const { return FIsFailed; }
    bool IsUnfiltered() const { return FIsUnfiltered; }
    bool IsSystemDriver() const { return FIsSystemDriver; }
    bool IsNewSystem() const { return FIsNewSystem; }
    // A new-system device found through a per-ID key (device key scheme "1").
    bool IsNewOldSystem() const { return FIsNewOldSystem; }
    TDriverPackageEntry* Package() const { return FPackage; }

private:
    friend class TDriverPackageEntry; // UpdateStatus refreshes the connection flags

    std::string FGroup;
    std::string FName;
    std::string FDatePrev;
    std::string FVersionPrev;
    mutable int FIcon = -1;
    platform::GUID FGUID;
    std::string FClass;
    bool FIsConnected = false;
    bool FIsFailed = false;
    bool FIsUnfiltered = false;
    bool FIsSystemDriver = false;
    bool FIsNewSystem = false;
    bool FIsNewOldSystem = false;
    std::string FClassRaw;
    std::string FIniSection;
    std::string FIniPath;
    std::string FDeviceID;
    TDriverPackageEntry* FPackage = nullptr;
};

// One downloadable package. Derived properties are computed on first read and cached; AddDevice drops the
// cached caption and UpdateStatus the connection flag when a device's connection changed.
class TDriverPackageEntry {
public:
    TDriverPackageEntry(std::string packageName, std::string_view group, std::string_view dateNew,
                        std::string_view vendor, std::string versionNew, std::string desc, std::string md5,
                        const TExtraParams& params);
    TDriverPackageEntry(const TDriverPackageEntry&) = delete;
    TDriverPackageEntry& operator=(const TDriverPackageEntry&) = delete;

    // Adds the group unless listed (case-insensitive).
    void AddGroup(std::string_view value);
    TDeviceEntry& AddDevice(std::string deviceName, std::string group, std::string_view datePrev,
                            std::string versionPrev, std::string className, std::string_view classGuid,
                            const TExtraParams& params);
    // Reads every device's live state and writes connection changes back into its ".pre" file.
    void UpdateStatus();

    const std::string& Caption() const;
    // "new", "newold", "mix", "inf" or "exe", with "-net" for a network adapter.
    const std::string& StatCaption() const;
    // Class image index of the typical device, -1 (the shared default icon) without one.
    int Icon() const;
    const std::string& PackageName() const { return FPackageName; }
    void SetPackageName(std::string name) { FPackageName = std::move(name); }
    const std::string& PackageHash() const { return FPackageHash; }
    const std::string& PackageDesc() const { return FPackageDesc; }
    const std::string& Group() const { return FGroup; }     // groups joined by ", "
    const std::string& DateNew() const { return FDateNew; } // display text
    const std::string& Vendor() const { return FVendor; }
    const std::string& MD5() const { return FMD5; }
    const std::string& Sha256() const { return FSha256; }
    const std::string& VersionNew() const { return FVersionNew; }
    const std::vector<std::unique_ptr<TDeviceEntry>>& DeviceList() const { return FDeviceList; }
    const std::vector<std::string>& GroupList() const { return FGroupList; }
    const std::vector<std::string>& DeviceNameList() const { return FDeviceNameList; }
    bool IsConnected() const;
    bool IsPending() const { return FDeviceStatus == TDeviceStatus::dsPending; }
    bool IsRecent() const { return FIsRecent; }
    bool IsActualData() const { return FIsActualData; }
    bool IsUnfiltered() const;
    bool IsPresent() const { return FIsPresent; }
    bool IsNewSystem() const { return FIsNewSystem; }
    int SortPriority() const;
    // The device whose class image index covers more than two thirds of the devices; null when none.
    const TDeviceEntry* TipicalDevice() const;
    TDeviceStatus DeviceStatus() const { return FDeviceStatus; }
    // Size of the downloaded package file, 1 while it is not in the download folder.
    int64_t FileSize() const;
    int64_t ServerSize() const { return FServerSize; }
    base::TDateTime Downloaded() const { return FDownloaded; }
    int32_t DriverID() const { return FDriverID; }
    bool IsInfInstaller() const { return FIsInfInstaller; }

private:
    std::string FPackageName;
    std::string FPackageHash;
    std::string FGroup;
    std::string FDateNew;
    std::string FVendor;
    std::string FVersionNew;
    std::string FPackageDesc;
    std::string FMD5;
    std::string FSha256;
    std::vector<std::unique_ptr<TDeviceEntry>> FDeviceList;
    mutable std::string FCaption;
    mutable std::string FStatCaption;
    std::vector<std::string> FGroupList;
    std::vector<std::string> FDeviceNameList;
    mutable bool FIsConnected = false, FIsConnectedExtracted = false;
    bool FIsRecent = false;
    bool FIsActualData = false;
    mutable bool FIsUnfiltered = false, FIsUnfilteredExtracted = false;
    mutable int FSortPriority = 0;
    mutable bool FSortPriorityExtracted = false;
    mutable const TDeviceEntry* FTipicalDevice = nullptr;
    mutable bool FTipicalDeviceExtracted = false;
    bool FIsPresent = false;
    bool FIsNewSystem = false;
    TDeviceStatus FDeviceStatus = TDeviceStatus::dsNew;
    mutable int64_t FGetFileSize = -1; // -1: not looked up, or the file was missing last time
    int64_t FServerSize = 0;
    base::TDateTime FDownloaded = 0;
    int32_t FDriverID = 0;
    bool FIsInfInstaller = false;
};

// An owning list of packages.
class TDriversList {
public:
    using Items = std::vector<std::unique_ptr<TDriverPackageEntry>>;

    // Clears the list and reads every Path + "*.pre" that has its ".status" companion.
    void ScanPreFiles(const std::string& path, TDriverListType listType);
    // Reads one ".pre" file; nativeName is its name without ".pre".
    void Scan(const std::string& iniPath, const std::string& nativeName, TDriverListType listType);
    // By SortPriority, higher first; equal priorities keep their order.
    void Sort();

    void Clear() { items_.clear(); }
    size_t Count() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    TDriverPackageEntry& operator[](size_t i) const { return *items_[i]; }
    TDriverPackageEntry& Item(size_t i) const { return *items_[i]; }
    const Items& List() const { return items_; }
    Items::const_iterator begin() const { return items_.begin(); }
    Items::const_iterator end() const { return items_.end(); }
    // The package whose PackageHash equals the name's package name, or null.
    TDriverPackageEntry* FindByHash(std::string_view packageName) const;

private:
    void AddEntry(const std::string& fName, const std::string& deviceName, const std::string& group,
                  const std::string& date1, const std::string& version1, const std::string& className,
                  const std::string& classGuid, const std::string& md5, const std::string& description,
                  const std::string& version2, const std::string& vendor, const std::string& date2,
                  const TExtraParams& params);

    Items items_;
};

// The sort comparer of the lists: true when a stands before b (higher SortPriority first).
bool ComparePackages(const TDriverPackageEntry& a, const TDriverPackageEntry& b);

// The process-wide result and history lists (owned by the interface thread). Reloaded from the work
// folder `path` on first use or with rescan, then sorted.
TDriversList& GetDriverResultList(bool rescan, const std::string& path);
TDriversList& GetDriverHistoryList(bool rescan, const std::string& path);

// One word of the common-words caption.
struct TWordInfo {
    std::string Word;    // as first seen
    std::string WordLow; // lower case
    int Index = 0;       // position in the name where it was first seen, from 1
    int Amount = 0;      // how many times names offered it
};

// The caption text of a package with several device names: the words most names share, or the cleaned
// names joined by ", " when too few are shared. Without the vendor prefix.
std::string CommonWordsCaption(const std::vector<std::string>& names, std::string_view vendor);

} // namespace matching
