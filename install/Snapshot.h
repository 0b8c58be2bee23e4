#pragma once
// Driver.CoreInstallHelper, verification side: the snapshot record of one device under installation
// (TDevice), the live reading of the devices, the fingerprints made from both, and the decision whether
// an installation changed a device's driver. Windows' own answer (the install call's result) is not
// trusted; a driver counts as installed when the readings before and after differ as IsDeviceUpdated
// tells.
//
// Threads: runs on the installation worker (or at start-up on the GUI thread); the per-package files
// are not locked, an installation and a scan never run together.

#include "base/DateTime.h"
#include "base/IniFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace install {

using TStringList = std::vector<std::string>;

// One device of the package under installation. Fields in the order the report writes them.
class TDevice {
public:
    std::string Name;
    std::string DriverHash; // "Md5Hash" of the match record: the package driver's identity
    std::string BaseDate;
    std::string BaseDateOld;
    std::string FileDescription;
    std::string HardwareID;
    std::string HardwareIDRaw; // the ID handed to the hardware-ID install stage
    std::string DeviceID;
    std::string EnumKey;
    std::string Vendor;
    std::string Version;       // the package's driver
    std::string VersionActual; // found on the device by the last live reading
    std::string Date;
    std::string DateActual; // program date format ("mm-dd-yyyy")
    std::string Installer;  // package-relative, leading "\"
    std::string DeviceIniSection;

    // The twelve readings of the snapshot (Reg: driver key, Drv: driver node, Dev: device properties).
    std::string RegDriverDate, DrvDriverDate, DevDriverDate;
    std::string RegDriverVersion, DrvDriverVersion, DevDriverVersion;
    std::string RegProvider, DrvProvider, DevProvider;
    std::string RegManufacturer, DrvManufacturer, DevManufacturer;

    std::string DateHashInitial, DateHashCurrent;
    std::string VersionHashInitial, VersionHashCurrent;
    std::string ProviderHashInitial, ProviderHashCurrent;
    std::string ManufacturerHashInitial, ManufacturerHashCurrent;
    std::string InfSectionInitial, InfSectionCurrent;
    std::string InfPathInitial;
    std::string InfVerificationInitial; // "WHQL" or the signature error name
    std::string InfPathCurrent, InfVerificationCurrent;
    std::string FilesHashInitial, FilesHashCurrent;
    base::TDateTime InstallInitial = 0, InstallCurrent = 0;
    std::string FullInfPathInitial, FullInfPathCurrent;

    TStringList Drivers;
    TStringList SnapshotBefore, SnapshotAfter;
    TStringList FilesBefore, FilesAfter;
    TStringList Scan;
    TStringList SerializeList;
    std::optional<TStringList> DriverFilesBefore, DriverFilesAfter; // made on demand

    std::string DetectedUpdate; // words of the detected changes, each followed by a blank
    bool FullHID = false;
    bool AllowSendStatistics = false;
    std::string DriverKey; // "{class GUID}\NNNN"
    bool NeedRestart = false;
    bool IsConnectedInitial = false, IsConnectedCurrent = false;
    bool IsFailedInitial = false, IsFailedCurrent = false;
    bool IsInstalled = false;
    bool IsTriedInstall = false;
    bool IsFunctionInstallSuccess = false;
    bool IsNewSystem = false;
    uint32_t InstallError = 0;
    uint32_t NodeProblem = 0xFFFFFFFF;
    int32_t InstallTime = 0; // seconds in the INF install calls
    int32_t DriverID = 0;
    bool Found = false;

    // "[S-<subSection>]" and every field as key=value; the list is kept in SerializeList.
    const TStringList& Serialize(std::string_view subSectionName);
    // The device runs the package's driver: same version, dates at most one whole day apart.
    bool IsActuallyInstalled() const;
};

// Owns its devices.
class TDeviceList {
public:
    std::vector<std::unique_ptr<TDevice>> Items;
    bool IsMissingExtract = false; // the package archive failed its check after an installation

    size_t Count() const { return Items.size(); }
    bool Empty() const { return Items.empty(); }
    TDevice& operator[](size_t i) const { return *Items[i]; }
    TDevice& Add() { return *Items.emplace_back(std::make_unique<TDevice>()); }
    auto begin() const { return Items.begin(); }
    auto end() const { return Items.end(); }
};

// GetCurrentSnapshot's one failure that goes to the caller: the device list of Windows cannot be opened.
class TDeviceListOpenError : public std::runtime_error {
public:
    TDeviceListOpenError(const std::string& what, uint32_t code) : std::runtime_error(what), Code(code) {}
    uint32_t Code;
};

struct TCollectResult {
    bool IsNetwork = false;
    bool IsAllConnected = true;
    bool IsNewSystem = false;
    bool IsAnyChanged = false; // changed between the scan and now (Windows Update, another tool)
    bool IsAnyConnected = false;
};

// The connected devices of the package's snapshot (".backup" in backup mode, else ".pre") with their
// live state read; never throws, an empty list on failure.
TDeviceList CollectDevices(const std::string& baseName, bool isBackupRestore, TCollectResult& out);

// Reads the live state of every device. Throws TDeviceListOpenError when the device list cannot be had.
bool GetCurrentSnapshot(TDeviceList& devices, bool withFiles, bool quiet);

// The decision for one device (see the unit comment); sets IsInstalled and DetectedUpdate.
bool IsDeviceUpdated(TDevice& device, bool checkFiles, bool rollbackMode);
// Reads the live state, then decides for every device (or only `device` when given). True when any is
// updated. Never throws: an unreadable device list is logged and counts as nothing updated.
bool IsAnyDeviceUpdated(TDeviceList& devices, TDevice* device, bool rollbackMode);

// The driver's files of section InfSection* of InfPath* with their MD5 digests into FilesBefore/After and
// the files fingerprint. useStored digests the lines already in the list.
void UpdateFiles(TDevice& device, bool before, bool useStored = false);

// One device's identity (its "-scan" section), snapshot lists and Initial fingerprints from a ".pre" file.
void LoadDeviceSnapshot(const base::IniFile& snapshot, const std::string& scanSection, TDevice& device,
                        bool quiet);

// The driver-store path of an INF name ("oem12.inf"; empty before Vista or when not in the store) and
// "WHQL" or the signature error name of its verification.
void StoreLocationAndVerification(const std::string& infName, std::string& fullPath,
                                  std::string& verification);
// The symbolic name of a signature/verification error code, or the code in unsigned decimal.
std::string SignatureErrorName(uint32_t code);

// Date part of a day count in the program's short date format ("mm-dd-yyyy"); "" for 0 or garbage.
std::string FingerprintDate(std::string_view dayCount);
// Drv + "|" + Dev when either is non-empty, else Reg alone.
std::string MultiHash(const std::string& reg, const std::string& drv, const std::string& dev);

} // namespace install
