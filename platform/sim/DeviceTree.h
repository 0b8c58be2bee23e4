#pragma once
// The simulated device tree behind platform/Devices.h: how devices are stored, written and changed.
//
// Storage (as Windows keeps it, HKLM 64-bit view):
//   SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>   HardwareID, CompatibleIDs, ClassGUID,
//       Class, Driver, Service, ConfigFlags, Mfg, DeviceDesc, FriendlyName, LocationInformation, ...
//   SYSTEM\CurrentControlSet\Control\Class\{GUID}                     (default) = description, Class = name
//   SYSTEM\CurrentControlSet\Control\Class\{GUID}\NNNN                the driver key
//   SYSTEM\CurrentControlSet\Services\<name>                          Start, Type, ImagePath, ...
// Run-time state in state.db, table devices (one row per device, keyed by the lower-cased instance ID):
//   ord (enumeration order), present, status (DN_ word), problem, install_state, flags_ex (initial
//   install-parameter FlagsEx), rank, bus_desc, install dates, pending (work for the next reboot).
// A device in the Enum tree without a row is present, ordered after all rows, with a status derived from
// its registry values (started with a driver, problem 28 without, problem 22 when disabled).
// Physical drives: table physical_drives(number, bus) when it has rows, else the profile's fixed and
// removable drives in order.

#include "platform/Registry.h"
#include "platform/Sqlite.h"
#include "platform/sim/Machine.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::sim {

inline constexpr const char* kEnumPath = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr const char* kClassPath = "SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";

// Creates the device tables of state.db when missing.
int EnsureDeviceSchema(SqliteDb& state);

// The run-time row of a device (lower-case instance id): false when it has none. status stays empty
// when the row leaves it to be derived.
bool ReadDeviceRow(SqliteDb& state, const std::string& lid, bool& present, std::optional<uint32_t>& status,
                   uint32_t& problem);

// The current machine's registry.db through a connection of the device layer, locked for the scope
// (one connection per process and machine, like the registry's own). Reads see other processes' commits.
class DeviceRegistryDb {
public:
    DeviceRegistryDb();
    ~DeviceRegistryDb();
    DeviceRegistryDb(const DeviceRegistryDb&) = delete;
    DeviceRegistryDb& operator=(const DeviceRegistryDb&) = delete;
    explicit operator bool() const { return db_ != nullptr; }
    SqliteDb* operator->() const { return db_; }
    SqliteDb& Db() const { return *db_; }
    const std::string& Error() const { return error_; }

private:
    std::unique_lock<std::mutex> lock_;
    SqliteDb* db_ = nullptr;
    std::string error_;
};

// A device setup class the simulation knows: GUID text, class name, description, icon index.
struct DeviceClassInfo {
    const char* guid;
    const char* name;
    const char* description;
    int imageIndex;
};
const std::vector<DeviceClassInfo>& KnownDeviceClasses();
const DeviceClassInfo* FindDeviceClass(const std::string& guidOrName);

// The installed driver of a device, as written to its driver key and INF.
struct DriverSpec {
    std::string inf;        // file name in C:\Windows\INF ("oem12.inf", "machine.inf")
    std::string section;    // InfSection
    std::string provider;   // ProviderName
    std::string version;    // DriverVersion "a.b.c.d"
    std::string date;       // DriverDate "m-d-yyyy"
    std::string desc;       // DriverDesc (empty: the device description)
    std::string matchingId; // MatchingDeviceId (empty: the first hardware ID, lower-cased)
    std::string package;    // a third-party INF's own name in its package (empty: the published name)
};

// One device to add to a machine.
struct DeviceSpec {
    std::string id; // instance ID: enumerator\device\instance
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string classGuid; // braced; empty: a device without a class
    std::string deviceDesc, friendlyName, mfg, service, location, parentIdPrefix, containerId;
    uint32_t capabilities = 0;
    uint32_t configFlags = 0;
    std::optional<uint32_t> address, uiNumber;
    std::vector<std::pair<std::string, RegValue>> extraValues; // more Enum values
    std::optional<DriverSpec> driver;
    // Run-time state.
    bool present = true;
    uint32_t problem = 0;
    std::optional<uint32_t> status; // unset: derived (DefaultDeviceStatus)
    uint32_t installState = 0;
    uint32_t flagsEx = 0;
    std::optional<uint32_t> rank; // unset: derived from where the matching ID sits in the ID lists
    std::string busDesc;          // DEVPKEY_Device_BusReportedDeviceDesc (empty: none)
    uint64_t installDate = 0, firstInstallDate = 0; // FILETIME, 0: none
    int pending = 0;                                // kPending* work for the next reboot
};

inline constexpr int kPendingNone = 0;
inline constexpr int kPendingRestart = 1; // problem 14 / DN_NEED_RESTART clear at reboot
inline constexpr int kPendingRemove = 2;  // the device leaves at reboot (becomes non-present)

// The status word a device has when nothing else is said.
uint32_t DefaultDeviceStatus(bool hasDriver, uint32_t problem, const std::string& instanceId);
// "m-d-yyyy" -> FILETIME at midnight UTC (0 when malformed).
uint64_t DriverDateToFileTime(const std::string& date);
// "a.b.c.d" -> 64-bit driver version (0 when malformed).
uint64_t ParseDriverVersion(const std::string& version);

// Writes devices into a machine's registry.db and state.db. Each Add runs inside the caller's open
// transactions on both databases; Finish writes the INF files of the drivers (needs the machine folder).
class DeviceWriter {
public:
    DeviceWriter(SqliteDb& registry, SqliteDb& state, const MachineProfile& profile);
    int Add(const DeviceSpec& d);                  // SQLite result code
    int EnsureClass(const std::string& classGuid); // class key with name and description
    int EnsureService(const std::string& name, uint32_t start, uint32_t type = 1);
    // Writes C:\Windows\INF\<inf> for every driver added (model lines for their hardware IDs). With
    // `stage`, a third-party ("oem") INF also gets its package in the driver store, as the device
    // installer leaves it: the INF under its own name, its catalog and the service binaries, recorded in
    // state.db. Without, the driver looks installed by hand, past the store.
    bool WriteInfFiles(const std::string& machineFolder, bool stage, std::string& error);
    size_t Count() const { return count_; }

private:
    SqliteDb& reg_;
    SqliteDb& state_;
    const MachineProfile& profile_;
    std::map<std::string, uint32_t> nextDriverIndex_; // class GUID (upper) -> next NNNN
    std::map<std::string, bool> classDone_, serviceDone_;
    struct InfModel {
        std::string desc, section, hardwareId, mfg;
    };
    struct InfData {
        std::string provider, version, date, classGuid, package;
        std::vector<InfModel> models;
        std::map<std::string, std::string> services; // install section -> its service
    };
    std::map<std::string, InfData> infs_; // lower-cased name -> content
    int64_t nextOrder_ = -1;
    size_t count_ = 0;
};

// Fills a new machine folder's device tree from its profile (the demo laptop for "demo", a few
// system devices otherwise), its storage services and the store packages of its third-party drivers. Called
// once by machine creation, after registry.db and state.db exist. False with a message on failure.
bool SeedDevices(const std::string& machineFolder, const MachineProfile& profile, std::string& error);
// The devices of the demo laptop.
std::vector<DeviceSpec> DemoDevices(const MachineProfile& profile);
// The few system devices every machine has.
std::vector<DeviceSpec> BaseDevices(const MachineProfile& profile);
// `count` generated devices (real vendor IDs, varied classes and drivers) for big-machine benchmarks;
// instance IDs are unique per `seed`.
std::vector<DeviceSpec> GeneratedDevices(size_t count, uint32_t seed);
// PCI and USB devices of this Linux host from sysfs, with the IDs Windows would give them and no
// drivers (problem 28). `sysRoot` is normally "/sys"; `idsDir` holds pci.ids and usb.ids (names).
std::vector<DeviceSpec> HostDevices(const std::string& sysRoot, const std::string& idsDir);

// Adds devices to the current machine (one transaction); their drivers get no driver-store packages.
// False with a message on failure.
bool AddDevicesToCurrentMachine(const std::vector<DeviceSpec>& devices, std::string& error);

// Changes of one device of the current machine (vandrel-machine device set). Unset fields stay.
struct DeviceChange {
    std::optional<bool> present, disabled;
    std::optional<uint32_t> problem, status;
};
// ERROR_SUCCESS, ERROR_NO_SUCH_DEVINST when the machine has no such device, or a registry error.
uint32_t ChangeDevice(const std::string& instanceId, const DeviceChange& change);

// One device as the tool lists it.
struct DeviceSummary {
    std::string id, classGuid, className, description, driverVersion, driverDate, driverKey;
    bool present = false;
    uint32_t status = 0, problem = 0;
};
std::vector<DeviceSummary> ListDevices();

// Completes the machine's pending device operations at reboot: problem 14 and DN_NEED_RESTART clear,
// devices removed pending a reboot become non-present. False with a message on failure.
bool CompletePendingDeviceOperations(std::string& error);
inline void CompletePendingDeviceOperations() {
    std::string ignored;
    CompletePendingDeviceOperations(ignored);
}

// Replaces the physical drives (bus names as in DriveProfile: SATA, NVMe, SAS, USB, RAID, SCSI, ...);
// an empty list goes back to the profile's drives.
bool SetPhysicalDrives(const std::vector<std::string>& buses, std::string& error);
// STORAGE_BUS_TYPE of a bus name (BusTypeUnknown for an unknown name).
uint32_t BusTypeFromName(const std::string& bus);

} // namespace platform::sim
