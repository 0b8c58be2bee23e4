#pragma once
// The device installer (newdev.dll, setupapi.dll): installing an INF on devices, staging it in the driver
// store, removing devices, asking the store about an INF, the file queue of an installed driver and the
// delayed file operations of the next boot. Names, flags and error codes are Windows' own; strings are
// UTF-8 Windows paths.
//
// A 32-bit process on a 64-bit machine gets ERROR_IN_WOW64 from the four installing calls, as on Windows
// (the program then goes through its 64-bit helper).
//
// Simulated backend: the calls act on the machine. An INF is read with the program's own INF parser and
// its catalog with the program's catalog reader, handed down through SetDeviceInstallReaders (the
// platform cannot include them); without readers the installing calls fail with ERROR_NOT_SUPPORTED.
// Candidates are ranked as Windows ranks them: a hardware-ID match before a compatible-ID match, then
// signed, then the newer date, then the higher version. The package goes into
// C:\Windows\System32\DriverStore\FileRepository\<inf name>_<arch>_<hash> and, as oemNN.inf, into
// C:\Windows\INF; the device's driver key and Enum values are rewritten so the inventory reads the new
// driver. What the installer does can be scripted per machine (platform/sim/InstallerScript.h).

#include "platform/Devices.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Error codes the installer and Windows Update give for driver installs.
constexpr uint32_t ERROR_FAIL_NOACTION_REBOOT = 350;
constexpr uint32_t ERROR_PNP_QUERY_REMOVE_RELATED_DEVICE_TIMEOUT = 481;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr uint32_t ERROR_GENERAL_SYNTAX = 0xE0000003;
constexpr uint32_t ERROR_NO_BACKUP = 0xE0000103;
constexpr uint32_t ERROR_AUTHENTICODE_TRUSTED_PUBLISHER = 0xE0000241;
constexpr uint32_t ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED = 0xE0000242;
constexpr uint32_t ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH = 0xE0000244;
constexpr uint32_t WU_E_INSTALL_NOT_ALLOWED = 0x80240016;
constexpr uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;

constexpr uint32_t INSTALLFLAG_FORCE = 0x1;
constexpr uint32_t INSTALLFLAG_READONLY = 0x2;
constexpr uint32_t INSTALLFLAG_NONINTERACTIVE = 0x4;
constexpr uint32_t DIIRFLAG_FORCE_INF = 0x2;
constexpr uint32_t DI_REMOVEDEVICE_GLOBAL = 0x1;
constexpr uint32_t SPOST_NONE = 0;
constexpr uint32_t SPOST_PATH = 1;
constexpr uint32_t SP_COPY_REPLACEONLY = 0x2;
constexpr uint32_t SP_COPY_NOOVERWRITE = 0x8;
constexpr uint32_t SP_COPY_OEMINF_CATALOG_ONLY = 0x40000;

// UpdateDriverForPlugAndPlayDevicesW (parent window left out): installs the INF's best model on every
// present device whose hardware or compatible IDs hold hardwareId. ERROR_NO_SUCH_DEVINST when no present
// device has that ID, ERROR_NO_DRIVER_SELECTED when the INF has no model for it, ERROR_NO_MORE_ITEMS when
// the INF is not better than the installed driver and INSTALLFLAG_FORCE is not given. *rebootRequired:
// the device shows the new driver only after the next reboot.
bool UpdateDriverForPlugAndPlayDevices(const char* hardwareId, const char* fullInfPath, uint32_t installFlags,
                                       bool* rebootRequired);
// DiInstallDriverW: stages the INF in the driver store and installs it on the present devices it fits
// better than their drivers (with DIIRFLAG_FORCE_INF: on every device it fits). Success also when no
// device took it.
bool DiInstallDriver(const char* infPath, uint32_t flags, bool* needReboot);
// DiUninstallDevice: removes the device node (it becomes non-present) and its driver key.
bool DiUninstallDevice(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t flags, bool* needReboot);
// SetupCopyOEMInfW: copies the package into the driver store and its INF as C:\Windows\INF\oemN.inf
// (an identical INF already there is reused); the Windows path goes to destination (bufferChars incl.
// NUL; ERROR_INSUFFICIENT_BUFFER with *requiredChars).
bool SetupCopyOEMInf(const char* sourceInfFileName, const char* oemSourceMediaLocation,
                     uint32_t oemSourceMediaType, uint32_t copyStyle, char* destination, uint32_t bufferChars,
                     uint32_t* requiredChars);

// SetupGetInfDriverStoreLocationW (no alternate platform, no locale): the store copy of an INF given by
// name ("oem12.inf") or path. ERROR_NOT_FOUND when the store does not hold it, ERROR_FILE_NOT_FOUND
// when the INF itself is missing.
bool SetupGetInfDriverStoreLocation(const char* fileName, std::string& driverStoreLocation);

// SetupVerifyInfFileW: checks the INF's catalog. Success fills the catalog file and signer names. For a
// published oemNN.inf that is the catalog of its package in the driver store.
// Errors: ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND (no such INF), ERROR_NO_CATALOG_FOR_OEM_INF (the
// INF names no catalog or it is missing), TRUST_E_NOSIGNATURE (a catalog without a signature),
// ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH (the catalog does not cover this Windows version).
struct InfSignerInfo {
    std::string catalogFile; // full path of the catalog
    std::string digitalSigner;
    std::string digitalSignerVersion;
};
bool SetupVerifyInfFile(const char* infName, InfSignerInfo* signerInfo);

// SetupGetInfInformationW (INFINFO_DEFAULT_SEARCH): a name without a folder is looked for in
// C:\Windows\INF, then System32. ERROR_FILE_NOT_FOUND when it is in neither; ERROR_GENERAL_SYNTAX for a
// file that is not an INF.
struct InfInformation {
    std::string infName; // full path of the INF found
    uint32_t infStyle = 0;
};
constexpr uint32_t INF_STYLE_WIN4 = 0x2;
bool SetupGetInfInformation(const char* infSpec, InfInformation* info);
// SetupQueryInfOriginalFileInformationW: the names the package was shipped with (for an oemNN.inf, the
// package's own INF and catalog names; otherwise the INF's own name and its CatalogFile).
struct InfOriginalFileInfo {
    std::string originalInfName;
    std::string originalCatalogName;
};
// SP_ALTPLATFORM_INFO: the platform whose [Version] CatalogFile decoration names the catalog (without it,
// this machine's).
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
struct AltPlatformInfo {
    uint32_t platform = VER_PLATFORM_WIN32_NT;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint16_t processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
};
bool SetupQueryInfOriginalFileInformation(const InfInformation& info, InfOriginalFileInfo* original,
                                          const AltPlatformInfo* altPlatform = nullptr);

// ---- The file queue of an installed driver (SetupOpenFileQueue, DIF_INSTALLDEVICEFILES with DI_NOVCP,
// SetupScanFileQueueW with SPQ_SCAN_USE_CALLBACK_SIGNERINFO).

using HSPFILEQ = uint32_t;
constexpr HSPFILEQ INVALID_FILEQUEUE = 0;
constexpr uint32_t DI_NOVCP = 0x00000008;
constexpr uint32_t DIF_INSTALLDEVICEFILES = 0x00000015;

HSPFILEQ SetupOpenFileQueue();
bool SetupCloseFileQueue(HSPFILEQ queue);
// SetupDiSetSelectedDriverW: selects a driver of the element's driver list (the installed one).
bool SetupDiSetSelectedDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA* driverInfo);
// SetupDiCallClassInstaller. Only DIF_INSTALLDEVICEFILES is known: with DI_NOVCP and a queue in the
// element's install parameters it queues the copy operations of the selected driver's install section
// (ERROR_NO_DRIVER_SELECTED without one); ERROR_DI_DO_DEFAULT for other functions.
constexpr uint32_t ERROR_DI_DO_DEFAULT = 0xE000020E;
bool SetupDiCallClassInstaller(uint32_t installFunction, HDEVINFO set, SP_DEVINFO_DATA* data);

struct QueuedFile {
    std::string target;        // full Windows path the file is copied to
    std::string source;        // full Windows path in the driver store
    std::string digitalSigner; // signer of the package's catalog, empty when unsigned
    std::string catalogFile;   // catalog that covers the file (file name), empty when unsigned
    uint32_t win32Error = 0;   // ERROR_FILE_NOT_FOUND when the store lacks the source
};
// SetupScanFileQueueW with SPQ_SCAN_USE_CALLBACK_SIGNERINFO: the callback sees each copy in queue order;
// returning false stops the scan (result false, ERROR_CANCELLED).
bool SetupScanFileQueue(HSPFILEQ queue, const std::function<bool(const QueuedFile&)>& callback);

// ---- MoveFileEx with MOVEFILE_DELAY_UNTIL_REBOOT: the operation is recorded and carried out at the
// next boot (an empty `to` deletes `from`). The source must exist now (ERROR_FILE_NOT_FOUND).
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr uint32_t MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
bool MoveFileEx(const char* from, const char* to, uint32_t flags);

// ---- How the simulated installer reads packages (the readers live above the platform).

struct InfModelLine {
    std::string hardwareId; // upper-cased, as the model line lists it
    std::string section;    // install section as decorated for this machine
    std::string description;
    std::string manufacturer;
};
struct InfPackage {
    std::string classGuid; // braced, as [Version] ClassGUID gives it
    std::string className;
    std::string provider;
    std::string date;        // "mm-dd-yyyy"
    std::string version;     // "a.b.c.d"
    std::string catalogFile; // catalog file name for this machine's platform, empty when none
    std::vector<InfModelLine> models;
};
struct InfFileCopy {
    std::string source; // file name relative to the package folder
    std::string target; // full Windows path on this machine
};
struct DeviceInstallReaders {
    // The models of the INF for this machine's Windows; false when it cannot be read as an INF.
    std::function<bool(const std::string& infPath, InfPackage& out)> readInf;
    // The copy operations of an install section of the INF.
    std::function<std::vector<InfFileCopy>(const std::string& infPath, const std::string& section)> readFiles;
    // The signer of a catalog and whether it covers this Windows; empty signer: not signed.
    std::function<bool(const std::string& catalogPath, std::string& signer, bool& coversOs)> readCatalog;
};
// Sets the readers for the whole process (before the installer is used; not thread-safe).
void SetDeviceInstallReaders(DeviceInstallReaders readers);
DeviceInstallReaders GetDeviceInstallReaders();
bool HasDeviceInstallReaders();

} // namespace platform
