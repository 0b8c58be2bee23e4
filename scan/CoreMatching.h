#pragma once
// Driver.CoreMatching: turns the inventory "Devices.ini" into the driver updates to offer. Each device is
// looked up in the local driver database under its device key; only when the database knows a driver at
// least two whole days newer than the installed one is the server asked for its details. What survives
// the filters is written to "Scan.ini"; every device that reached a decision is described in
// "DevicesPlus.ini" for the install snapshots.
//
// Threads: GenerateDriverResult runs on the scan thread and reports through the callback on that thread;
// the database connection and the INI objects are private to one scan. SetDriverQueryForTesting must not
// race a running scan.

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "core/Params.h"
#include "platform/Devices.h"
#include "scan/DriverResult.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace matching {

class TDriverDatabase;

// The per-user gate of the per-ID lookup: once a machine has produced five results it is stored false.
inline constexpr std::string_view kAllowOldKey = "Software\\Vandrel Matching";
inline constexpr std::string_view kAllowOldValue = "AllowOld";
// On a developer machine (kDeveloperMarkerFile) AllowOld is never switched off.
using ::kDeveloperMarkerFile;

// One candidate driver for one device. Fields not filled by matching keep their initial value and are
// only echoed into "DevicesPlus.ini".
class TDriverItem {
public:
    std::string HID;    // first hardware ID, upper case, every "\" doubled
    std::string HIDRaw; // the same, single "\"
    int32_t HIDindex = -1;
    int32_t HIDInfIndex = -1;
    std::string Version;
    base::TDateTime Date = 0;
    std::string Link; // Filehash + ".7z"
    std::string Installer;
    std::string Filehash; // 40 hexadecimal digits
    std::string Sha256;   // the server's SHA-256 of the package (64 hexadecimal digits), or empty
    std::string RealDeviceName;
    std::string RealClassName;
    std::string FileDescription;
    std::string DeviceDescription;
    bool IsRegularHID = false;
    bool IsFullHID = false;
    bool FoundByProvider = false;
    bool FoundByProviderLast = false;
    bool FoundByManufacturer = false;
    bool FoundByManufacturerLast = false;
    bool FoundByHidVendor = false;
    bool FoundByNameVendor = false;
    bool FoundByNoneVendor = false;
    bool FoundByDate = false;
    bool FoundByVersion = false;
    std::string HidVendor;
    std::string NameVendor;
    std::string Vendor;
    int32_t Rank = 0;
    bool IsDecline = false;
    std::string DeclineReason;
    bool IsNewSystem = false;
    bool IsConditionDriver = false;
    bool IsIgnoreDevice = false;
    int32_t DriverID = 0;
    std::string DeviceID; // the device key it was found under
    uint64_t Size = 0;
};

// The Windows that candidates are chosen for.
struct TTargetOs {
    int Code = 0; // generation code: 5, 6, 7, 8, 81, 10
    bool X64 = false;
    // "10_64": the key of the server's answers and of the driver database.
    std::string Key() const { return std::to_string(Code) + (X64 ? "_64" : "_32"); }
};
// The Windows this program runs on.
TTargetOs RunningOs();

// What a matching run takes from the machine it runs on; the defaults are a scan of this machine.
struct TMatchOptions {
    // The inventory may come from another PC, so its file is all there is: this machine's devices, install
    // records, printer policy, INF folder and drive controllers are not consulted (storage controllers are
    // left alone, HP printers get no kernel-mode driver), and the per-ID gate is neither read nor stored.
    bool InventoryOnly = false;
    std::optional<TTargetOs> Os; // empty: the running Windows
    // Where the package files and the driver-query cache go (trailing "\"); empty: the work folder.
    std::string ResultFolder;
};

// The driver a device runs now.
struct TCurrentDriver {
    std::string Provider; // canonical vendor name
    std::string Version;  // empty when unknown
    base::TDateTime Date = 0;
    bool IsSystemDriver = false; // an inbox driver of the running Windows
};

// From the device's "Devices.ini" section; when the section has no Drv* identity it is fetched from the
// device (set) and written back to the section.
// Without a set (null) only the section is used. os: the Windows whose inbox drivers count as system ones.
TCurrentDriver DetermineCurrentDriver(platform::HDEVINFO set, base::IniFile& devices,
                                      const std::string& section, const TTargetOs& os = RunningOs());

// provider: canonical vendor name ("Microsoft").
bool IsInboxDriver(std::string_view version, std::string_view provider, base::TDateTime date,
                   const TTargetOs& os = RunningOs());

// The candidate for one key, or null (no row, too old, server refusal, a filter). hardwareIds: comma
// list, only its first entry is used. installedDate: the device's DriverDateRaw. manufacturer and
// provider: the device's DevManufacturer and DevProvider as canonical vendor names.
std::unique_ptr<TDriverItem>
FindDriverInNewSystem(const std::string& deviceKey, const std::string& hardwareIds,
                      const std::string& infPath, TDriverDatabase& database, bool isFailed,
                      base::TDateTime installedDate, const std::string& manufacturer,
                      const std::string& provider, const TMatchOptions& options = {});

// Lookup by the device's scheme-'0' key.
std::unique_ptr<TDriverItem> FindByDeviceKey(TDriverDatabase& database, const base::IniFile& devices,
                                             const std::string& section, const TMatchOptions& options = {});
// Lookup by the scheme-'1' key of each single ID (regular, then compatible); the first candidate wins.
std::unique_ptr<TDriverItem> FindByHardwareIds(TDriverDatabase& database, const base::IniFile& devices,
                                               const std::string& section, const TMatchOptions& options = {});

// Appends one "DevicesPlus.ini" block. winner: index of the offered candidate, -1 for none.
// status: "Success", "Pending" or "VerDots".
void GenerateExtraSnapshot(const base::IniFile& devices, const std::string& section,
                           const std::vector<const TDriverItem*>& candidates, base::TDateTime currentDate,
                           const std::string& currentProvider, const std::string& currentVersion,
                           std::vector<std::string>& lines, int winner, const std::string& status,
                           const TTargetOs& os = RunningOs());

// The scan. Empty paths mean the work folder's "Drivers_new.db", "Devices.ini", "Scan.ini" and
// "DevicesPlus.ini". Reports drScanning while it runs and exactly one of drFinished, drCancelled (the
// callback asked, or the program is closing) and drFailed (no database, unreadable inventory or result
// file, no device list, an unexpected error). Never throws. The inventory file gets the device keys
// written back, so a caller matching someone else's file passes a copy.
void GenerateDriverResult(int timeToShow, const std::string& databasePath, const std::string& devicesPath,
                          const std::string& scanPath, const std::string& devicesPlusPath,
                          const TGetDriverResultCallback& callback, const TMatchOptions& options = {});

// The server driver query (net::AskServerAboutDriver unless replaced; empty restores it).
using TDriverQueryFn = std::function<std::unique_ptr<base::IniFile>(const std::string& deviceKey)>;
void SetDriverQueryForTesting(TDriverQueryFn query);

} // namespace matching
