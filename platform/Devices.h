#pragma once
// Devices: the Setup API (setupapi.dll) and Configuration Manager (cfgmgr32.dll) calls the program uses,
// mirrored closely so the program's logic maps one to one onto Windows. Names, numeric values, record
// sizes and error codes are Windows' own.
//
// Strings passed in and out of the functions are UTF-8. Property reads fill BYTE buffers exactly as the
// W functions do: strings come back as UTF-16LE with their terminating NUL (multi-strings with the extra
// final NUL), so the caller's fixed buffer sizes and ERROR_INSUFFICIENT_BUFFER behave as on Windows.
// Records that carry text (SP_DRVINFO_DATA, SP_DRVINFO_DETAIL_DATA, SP_DEVINSTALL_PARAMS) keep Windows'
// 32-bit layout with char16_t arrays, so their cbSize values are the ones a 32-bit program uses;
// WideToUtf8 reads such a field.
//
// Every function sets the thread's last error (Errors.h; a record with a wrong cbSize gives
// ERROR_INVALID_USER_BUFFER): ERROR_SUCCESS on success. BOOL functions return
// false on failure; CM_ functions return a CONFIGRET.
//
// Simulated backend: devices live in the machine's registry where Windows keeps them (Enum tree, driver
// keys below Control\Class\{GUID}\NNNN, class keys) and their run-time state (present, DN_ status,
// problem, install state, ...) in the machine's state.db. A device information set takes one snapshot of
// the Enum values when it is built; device-node status (CM_Get_DevNode_Status) is always read live, so a
// change made by another process shows at once. Enumeration order is stable: the order in which devices
// were added to the machine, then devices found only in the registry, by instance ID.

#include "platform/Errors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------------------------------------------
// GUIDs

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
    bool operator==(const GUID&) const = default;
};

// "{4D36E968-E325-11CE-BFC1-08002BE10318}": braces, upper-case hexadecimal, as StringFromGUID2.
std::string GuidToString(const GUID& g);
// Accepts the braced form in any letter case (surrounding blanks ignored); false for anything else.
bool GuidFromString(std::string_view text, GUID& out);
bool IsNullGuid(const GUID& g);

inline constexpr GUID GUID_NULL{};
// Device setup classes (devguid.h) the program names.
inline constexpr GUID GUID_DEVCLASS_LEGACYDRIVER{
    0x8ECC055D, 0x047F, 0x11D1, {0xA5, 0x37, 0x00, 0x00, 0xF8, 0x75, 0x3E, 0xD1}};
inline constexpr GUID GUID_DEVCLASS_DISPLAY{
    0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_NET{
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_HDC{
    0x4D36E96A, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_SCSIADAPTER{
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_UNKNOWN{
    0x4D36E97E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// ---------------------------------------------------------------------------------------------------
// Records (32-bit layout: packed as setupapi.h packs them for 32-bit programs)

#pragma pack(push, 1)

// An element of a device information set. cbSize must be 28 (ERROR_INVALID_USER_BUFFER otherwise).
struct SP_DEVINFO_DATA {
    uint32_t cbSize = 0;
    GUID ClassGuid;        // GUID_NULL for a device without a class
    uint32_t DevInst = 0;  // device-node handle for the CM_ functions
    uint32_t Reserved = 0; // ULONG_PTR on Windows: 4 bytes in a 32-bit program
};
static_assert(sizeof(SP_DEVINFO_DATA) == 28);

// SP_DEVINSTALL_PARAMS_W; cbSize must be 556.
struct SP_DEVINSTALL_PARAMS {
    uint32_t cbSize = 0;
    uint32_t Flags = 0;
    uint32_t FlagsEx = 0;
    uint32_t hwndParent = 0;
    uint32_t InstallMsgHandler = 0;
    uint32_t InstallMsgHandlerContext = 0;
    uint32_t FileQueue = 0;
    uint32_t ClassInstallReserved = 0;
    uint32_t Reserved = 0;
    char16_t DriverPath[260] = {};
};
static_assert(sizeof(SP_DEVINSTALL_PARAMS) == 556);

// SP_DRVINFO_DATA_V2_W; cbSize must be 1564.
struct SP_DRVINFO_DATA {
    uint32_t cbSize = 0;
    uint32_t DriverType = 0; // SPDIT_CLASSDRIVER or SPDIT_COMPATDRIVER
    uint32_t Reserved = 0;
    char16_t Description[256] = {};
    char16_t MfgName[256] = {};
    char16_t ProviderName[256] = {};
    uint64_t DriverDate = 0;    // FILETIME (UTC ticks), 0 when the driver key has none
    uint64_t DriverVersion = 0; // high word first: 10.0.17763.1 = 0x000A000045010001
};
static_assert(sizeof(SP_DRVINFO_DATA) == 1564);

// SP_DRVINFO_DETAIL_DATA_W; cbSize must be 1570 (the fixed part). HardwareID starts a multi-string that
// runs past the record into the caller's buffer: the hardware ID the driver matched, then the
// compatible IDs (CompatIDsOffset/CompatIDsLength, in characters).
struct SP_DRVINFO_DETAIL_DATA {
    uint32_t cbSize = 0;
    uint64_t InfDate = 0; // FILETIME of the INF file's last write
    uint32_t CompatIDsOffset = 0;
    uint32_t CompatIDsLength = 0;
    uint32_t Reserved = 0;
    char16_t SectionName[256] = {};
    char16_t InfFileName[260] = {}; // full Windows path, C:\Windows\INF\oem12.inf
    char16_t DrvDescription[256] = {};
    char16_t HardwareID[1] = {};
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA) == 1570);

// SP_DRVINSTALL_PARAMS; cbSize must be 20.
struct SP_DRVINSTALL_PARAMS {
    uint32_t cbSize = 0;
    uint32_t Rank = 0;
    uint32_t Flags = 0; // DNF_*
    uint32_t PrivateData = 0;
    uint32_t Reserved = 0;
};
static_assert(sizeof(SP_DRVINSTALL_PARAMS) == 20);

// SP_CLASSIMAGELIST_DATA; cbSize must be 12.
struct SP_CLASSIMAGELIST_DATA {
    uint32_t cbSize = 0;
    uint32_t ImageList = 0; // handle of the image list (non-zero while it exists)
    uint32_t Reserved = 0;
};
static_assert(sizeof(SP_CLASSIMAGELIST_DATA) == 12);

#pragma pack(pop)

// UTF-8 text of a char16_t field (up to its first NUL or its end).
std::string WideToUtf8(const char16_t* field, size_t maxChars);
template <size_t N> std::string WideToUtf8(const char16_t (&field)[N]) {
    return WideToUtf8(field, N);
}

// A device information set (SetupDiGetClassDevs / SetupDiCreateDeviceInfoList), closed with
// SetupDiDestroyDeviceInfoList. Owned by its caller; one thread at a time per set.
struct DevInfoSet;
using HDEVINFO = DevInfoSet*;
// What SetupDiGetClassDevs returns on failure (INVALID_HANDLE_VALUE on Windows).
inline HDEVINFO const INVALID_DEVINFO_HANDLE = reinterpret_cast<HDEVINFO>(~uintptr_t{0});

// ---------------------------------------------------------------------------------------------------
// Constants

// SetupDiGetClassDevs flags.
constexpr uint32_t DIGCF_DEFAULT = 0x1;
constexpr uint32_t DIGCF_PRESENT = 0x2;
constexpr uint32_t DIGCF_ALLCLASSES = 0x4;
constexpr uint32_t DIGCF_PROFILE = 0x8;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;

// Registry properties (SPDRP_*), numerically as in setupapi.h.
constexpr uint32_t SPDRP_DEVICEDESC = 0x00;
constexpr uint32_t SPDRP_HARDWAREID = 0x01;
constexpr uint32_t SPDRP_COMPATIBLEIDS = 0x02;
constexpr uint32_t SPDRP_SERVICE = 0x04;
constexpr uint32_t SPDRP_CLASS = 0x07;
constexpr uint32_t SPDRP_CLASSGUID = 0x08;
constexpr uint32_t SPDRP_DRIVER = 0x09;
constexpr uint32_t SPDRP_CONFIGFLAGS = 0x0A;
constexpr uint32_t SPDRP_MFG = 0x0B;
constexpr uint32_t SPDRP_FRIENDLYNAME = 0x0C;
constexpr uint32_t SPDRP_LOCATION_INFORMATION = 0x0D;
constexpr uint32_t SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E;
constexpr uint32_t SPDRP_CAPABILITIES = 0x0F;
constexpr uint32_t SPDRP_UI_NUMBER = 0x10;
constexpr uint32_t SPDRP_UPPERFILTERS = 0x11;
constexpr uint32_t SPDRP_LOWERFILTERS = 0x12;
constexpr uint32_t SPDRP_BUSTYPEGUID = 0x13;
constexpr uint32_t SPDRP_LEGACYBUSTYPE = 0x14;
constexpr uint32_t SPDRP_BUSNUMBER = 0x15;
constexpr uint32_t SPDRP_ENUMERATOR_NAME = 0x16;
constexpr uint32_t SPDRP_DEVTYPE = 0x19;
constexpr uint32_t SPDRP_EXCLUSIVE = 0x1A;
constexpr uint32_t SPDRP_CHARACTERISTICS = 0x1B;
constexpr uint32_t SPDRP_ADDRESS = 0x1C;
constexpr uint32_t SPDRP_UI_NUMBER_DESC_FORMAT = 0x1D;
constexpr uint32_t SPDRP_REMOVAL_POLICY = 0x1F;
constexpr uint32_t SPDRP_INSTALL_STATE = 0x22;
constexpr uint32_t SPDRP_LOCATION_PATHS = 0x23;
constexpr uint32_t SPDRP_BASE_CONTAINERID = 0x24;
constexpr uint32_t SPDRP_MAXIMUM_PROPERTY = 0x25;

// Unified properties.
struct DEVPROPKEY {
    GUID fmtid;
    uint32_t pid = 0;
    bool operator==(const DEVPROPKEY&) const = default;
};
using DEVPROPTYPE = uint32_t;
constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x0;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x7;
constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0xD;
constexpr DEVPROPTYPE DEVPROP_TYPE_FILETIME = 0x10;
constexpr DEVPROPTYPE DEVPROP_TYPE_BOOLEAN = 0x11;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x2012;

namespace devpkey_detail {
inline constexpr GUID kDevice{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr GUID kBus{0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}};
inline constexpr GUID kInstall{0x83DA6326, 0x97A6, 0x4088, {0x94, 0x53, 0xA1, 0x92, 0x3F, 0x57, 0x3B, 0x29}};
inline constexpr GUID kDriver{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
inline constexpr GUID kDrvPkg{0xCF73BB51, 0x3ABF, 0x44A2, {0x85, 0xE0, 0x9A, 0x3D, 0xC7, 0xA1, 0x21, 0x32}};
inline constexpr GUID kNode{0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}};
inline constexpr GUID kInstanceId{
    0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}};
} // namespace devpkey_detail

// Values of devpkey.h. Absent properties fail with ERROR_NOT_FOUND.
inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc{devpkey_detail::kDevice, 2};          // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds{devpkey_detail::kDevice, 3};         // STRING_LIST
inline constexpr DEVPROPKEY DEVPKEY_Device_CompatibleIds{devpkey_detail::kDevice, 4};       // STRING_LIST
inline constexpr DEVPROPKEY DEVPKEY_Device_Service{devpkey_detail::kDevice, 6};             // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_Class{devpkey_detail::kDevice, 9};               // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_ClassGuid{devpkey_detail::kDevice, 10};          // GUID
inline constexpr DEVPROPKEY DEVPKEY_Device_Driver{devpkey_detail::kDevice, 11};             // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_ConfigFlags{devpkey_detail::kDevice, 12};        // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_Manufacturer{devpkey_detail::kDevice, 13};       // STRING (Mfg)
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName{devpkey_detail::kDevice, 14};       // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo{devpkey_detail::kDevice, 15};       // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName{devpkey_detail::kDevice, 16};            // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_Capabilities{devpkey_detail::kDevice, 17};       // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_EnumeratorName{devpkey_detail::kDevice, 24};     // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_Characteristics{devpkey_detail::kDevice, 29};    // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_InstallState{devpkey_detail::kDevice, 36};       // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_BusReportedDeviceDesc{devpkey_detail::kBus, 4};  // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_InstallDate{devpkey_detail::kInstall, 100};      // FILETIME
inline constexpr DEVPROPKEY DEVPKEY_Device_FirstInstallDate{devpkey_detail::kInstall, 101}; // FILETIME
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDate{devpkey_detail::kDriver, 2};          // FILETIME
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverVersion{devpkey_detail::kDriver, 3};       // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc{devpkey_detail::kDriver, 4};          // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath{devpkey_detail::kDriver, 5};       // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfSection{devpkey_detail::kDriver, 6};    // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_MatchingDeviceId{devpkey_detail::kDriver, 8};    // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverProvider{devpkey_detail::kDriver, 9};      // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverRank{devpkey_detail::kDriver, 14};         // UINT32
inline constexpr DEVPROPKEY DEVPKEY_DrvPkg_Model{devpkey_detail::kDrvPkg, 2};               // STRING
inline constexpr DEVPROPKEY DEVPKEY_DrvPkg_VendorWebSite{devpkey_detail::kDrvPkg, 3};       // STRING
inline constexpr DEVPROPKEY DEVPKEY_DrvPkg_DetailedDescription{devpkey_detail::kDrvPkg, 4}; // STRING
inline constexpr DEVPROPKEY DEVPKEY_DrvPkg_DocumentationLink{devpkey_detail::kDrvPkg, 5};   // STRING
inline constexpr DEVPROPKEY DEVPKEY_Device_DevNodeStatus{devpkey_detail::kNode, 2};         // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_ProblemCode{devpkey_detail::kNode, 3};           // UINT32
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId{devpkey_detail::kInstanceId, 256};    // STRING

// Install parameter flags (SP_DEVINSTALL_PARAMS.Flags / FlagsEx).
constexpr uint32_t DI_NEEDRESTART = 0x00000080;
constexpr uint32_t DI_NEEDREBOOT = 0x00000100;
constexpr uint32_t DI_FLAGSEX_CI_FAILED = 0x00000004;
constexpr uint32_t DI_FLAGSEX_FILTERCLASSES = 0x00000040;
constexpr uint32_t DI_FLAGSEX_ALLOWEXCLUDEDDRVS = 0x00000800;
constexpr uint32_t DI_FLAGSEX_FILTERSIMILARDRIVERS = 0x02000000;
constexpr uint32_t DI_FLAGSEX_INSTALLEDDRIVER = 0x04000000;

// Driver list types.
constexpr uint32_t SPDIT_NODRIVER = 0x0;
constexpr uint32_t SPDIT_CLASSDRIVER = 0x1;
constexpr uint32_t SPDIT_COMPATDRIVER = 0x2;

// Driver-node flags (SP_DRVINSTALL_PARAMS.Flags).
constexpr uint32_t DNF_OLDDRIVER = 0x00000002;
constexpr uint32_t DNF_CLASS_DRIVER = 0x00000020;
constexpr uint32_t DNF_COMPATIBLE_DRIVER = 0x00000040;
constexpr uint32_t DNF_INF_IS_SIGNED = 0x00002000;
constexpr uint32_t DNF_AUTHENTICODE_SIGNED = 0x00020000;
constexpr uint32_t DNF_INSTALLEDDRIVER = 0x00040000;
constexpr uint32_t DNF_INBOX_DRIVER = 0x00100000;

// Configuration Manager results.
using CONFIGRET = uint32_t;
using DEVINST = uint32_t;
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_INVALID_DEVINST = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_NO_SUCH_DEVINST = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_REGISTRY_ERROR = 0x14;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

constexpr uint32_t CM_LOCATE_DEVNODE_NORMAL = 0x0;  // present devices only
constexpr uint32_t CM_LOCATE_DEVNODE_PHANTOM = 0x1; // also non-present ones

// Device-node status word (DN_*).
constexpr uint32_t DN_ROOT_ENUMERATED = 0x00000001;
constexpr uint32_t DN_DRIVER_LOADED = 0x00000002;
constexpr uint32_t DN_ENUM_LOADED = 0x00000004;
constexpr uint32_t DN_STARTED = 0x00000008;
constexpr uint32_t DN_MANUAL = 0x00000010;
constexpr uint32_t DN_NEED_TO_ENUM = 0x00000020;
constexpr uint32_t DN_DRIVER_BLOCKED = 0x00000040;
constexpr uint32_t DN_HARDWARE_ENUM = 0x00000080;
constexpr uint32_t DN_NEED_RESTART = 0x00000100;
constexpr uint32_t DN_HAS_MARK = 0x00000200;
constexpr uint32_t DN_HAS_PROBLEM = 0x00000400;
constexpr uint32_t DN_FILTERED = 0x00000800;
constexpr uint32_t DN_LEGACY_DRIVER = 0x00001000;
constexpr uint32_t DN_DISABLEABLE = 0x00002000;
constexpr uint32_t DN_REMOVABLE = 0x00004000;
constexpr uint32_t DN_PRIVATE_PROBLEM = 0x00008000;
constexpr uint32_t DN_MF_PARENT = 0x00010000;
constexpr uint32_t DN_MF_CHILD = 0x00020000;
constexpr uint32_t DN_WILL_BE_REMOVED = 0x00040000;
constexpr uint32_t DN_NOT_FIRST_TIMEE = 0x00080000;
constexpr uint32_t DN_STOP_FREE_RES = 0x00100000;
constexpr uint32_t DN_REBAL_CANDIDATE = 0x00200000;
constexpr uint32_t DN_BAD_PARTIAL = 0x00400000;
constexpr uint32_t DN_NT_ENUMERATOR = 0x00800000;
constexpr uint32_t DN_NT_DRIVER = 0x01000000;
constexpr uint32_t DN_NEEDS_LOCKING = 0x02000000;
constexpr uint32_t DN_ARM_WAKEUP = 0x04000000;
constexpr uint32_t DN_APM_ENUMERATOR = 0x08000000;
constexpr uint32_t DN_APM_DRIVER = 0x10000000;
constexpr uint32_t DN_SILENT_INSTALL = 0x20000000;
constexpr uint32_t DN_NO_SHOW_IN_DM = 0x40000000;
constexpr uint32_t DN_BOOT_LOG_PROB = 0x80000000;

// Problem numbers (CM_PROB_*, cfg.h): 1 to 54.
constexpr uint32_t CM_PROB_NOT_CONFIGURED = 0x01;
constexpr uint32_t CM_PROB_DEVLOADER_FAILED = 0x02;
constexpr uint32_t CM_PROB_OUT_OF_MEMORY = 0x03;
constexpr uint32_t CM_PROB_ENTRY_IS_WRONG_TYPE = 0x04;
constexpr uint32_t CM_PROB_LACKED_ARBITRATOR = 0x05;
constexpr uint32_t CM_PROB_BOOT_CONFIG_CONFLICT = 0x06;
constexpr uint32_t CM_PROB_FAILED_FILTER = 0x07;
constexpr uint32_t CM_PROB_DEVLOADER_NOT_FOUND = 0x08;
constexpr uint32_t CM_PROB_INVALID_DATA = 0x09;
constexpr uint32_t CM_PROB_FAILED_START = 0x0A;
constexpr uint32_t CM_PROB_LIAR = 0x0B;
constexpr uint32_t CM_PROB_NORMAL_CONFLICT = 0x0C;
constexpr uint32_t CM_PROB_NOT_VERIFIED = 0x0D;
constexpr uint32_t CM_PROB_NEED_RESTART = 0x0E;
constexpr uint32_t CM_PROB_REENUMERATION = 0x0F;
constexpr uint32_t CM_PROB_PARTIAL_LOG_CONF = 0x10;
constexpr uint32_t CM_PROB_UNKNOWN_RESOURCE = 0x11;
constexpr uint32_t CM_PROB_REINSTALL = 0x12;
constexpr uint32_t CM_PROB_REGISTRY = 0x13;
constexpr uint32_t CM_PROB_VXDLDR = 0x14;
constexpr uint32_t CM_PROB_WILL_BE_REMOVED = 0x15;
constexpr uint32_t CM_PROB_DISABLED = 0x16;
constexpr uint32_t CM_PROB_DEVLOADER_NOT_READY = 0x17;
constexpr uint32_t CM_PROB_DEVICE_NOT_THERE = 0x18;
constexpr uint32_t CM_PROB_MOVED = 0x19;
constexpr uint32_t CM_PROB_TOO_EARLY = 0x1A;
constexpr uint32_t CM_PROB_NO_VALID_LOG_CONF = 0x1B;
constexpr uint32_t CM_PROB_FAILED_INSTALL = 0x1C;
constexpr uint32_t CM_PROB_HARDWARE_DISABLED = 0x1D;
constexpr uint32_t CM_PROB_CANT_SHARE_IRQ = 0x1E;
constexpr uint32_t CM_PROB_FAILED_ADD = 0x1F;
constexpr uint32_t CM_PROB_DISABLED_SERVICE = 0x20;
constexpr uint32_t CM_PROB_TRANSLATION_FAILED = 0x21;
constexpr uint32_t CM_PROB_NO_SOFTCONFIG = 0x22;
constexpr uint32_t CM_PROB_BIOS_TABLE = 0x23;
constexpr uint32_t CM_PROB_IRQ_TRANSLATION_FAILED = 0x24;
constexpr uint32_t CM_PROB_FAILED_DRIVER_ENTRY = 0x25;
constexpr uint32_t CM_PROB_DRIVER_FAILED_PRIOR_UNLOAD = 0x26;
constexpr uint32_t CM_PROB_DRIVER_FAILED_LOAD = 0x27;
constexpr uint32_t CM_PROB_DRIVER_SERVICE_KEY_INVALID = 0x28;
constexpr uint32_t CM_PROB_LEGACY_SERVICE_NO_DEVICES = 0x29;
constexpr uint32_t CM_PROB_DUPLICATE_DEVICE = 0x2A;
constexpr uint32_t CM_PROB_FAILED_POST_START = 0x2B;
constexpr uint32_t CM_PROB_HALTED = 0x2C;
constexpr uint32_t CM_PROB_PHANTOM = 0x2D;
constexpr uint32_t CM_PROB_SYSTEM_SHUTDOWN = 0x2E;
constexpr uint32_t CM_PROB_HELD_FOR_EJECT = 0x2F;
constexpr uint32_t CM_PROB_DRIVER_BLOCKED = 0x30;
constexpr uint32_t CM_PROB_REGISTRY_TOO_LARGE = 0x31;
constexpr uint32_t CM_PROB_SETPROPERTIES_FAILED = 0x32;
constexpr uint32_t CM_PROB_WAITING_ON_DEPENDENCY = 0x33;
constexpr uint32_t CM_PROB_UNSIGNED_DRIVER = 0x34;
constexpr uint32_t CM_PROB_USED_BY_DEBUGGER = 0x35;
constexpr uint32_t CM_PROB_DEVICE_RESET = 0x36;

// ConfigFlags (CONFIGFLAG_*).
constexpr uint32_t CONFIGFLAG_DISABLED = 0x00000001;
constexpr uint32_t CONFIGFLAG_REMOVED = 0x00000002;
constexpr uint32_t CONFIGFLAG_MANUAL_INSTALL = 0x00000004;
constexpr uint32_t CONFIGFLAG_IGNORE_BOOT_LC = 0x00000008;
constexpr uint32_t CONFIGFLAG_NET_BOOT = 0x00000010;
constexpr uint32_t CONFIGFLAG_REINSTALL = 0x00000020;
constexpr uint32_t CONFIGFLAG_FAILEDINSTALL = 0x00000040;
constexpr uint32_t CONFIGFLAG_CANTSTOPACHILD = 0x00000080;
constexpr uint32_t CONFIGFLAG_OKREMOVEROM = 0x00000100;
constexpr uint32_t CONFIGFLAG_NOREMOVEEXIT = 0x00000200;
constexpr uint32_t CONFIGFLAG_FINISH_INSTALL = 0x00000400;
constexpr uint32_t CONFIGFLAG_NEEDS_FORCED_CONFIG = 0x00000800;
constexpr uint32_t CONFIGFLAG_NETBOOT_CARD = 0x00001000;
constexpr uint32_t CONFIGFLAG_PARTIAL_LOG_CONF = 0x00002000;
constexpr uint32_t CONFIGFLAG_SUPPRESS_SURPRISE = 0x00004000;
constexpr uint32_t CONFIGFLAG_VERIFY_HARDWARE = 0x00008000;
constexpr uint32_t CONFIGFLAG_FINISHINSTALL_UI = 0x00010000;
constexpr uint32_t CONFIGFLAG_FINISHINSTALL_ACTION = 0x00020000;
constexpr uint32_t CONFIGFLAG_BOOT_DEVICE = 0x00040000;

// Capabilities (CM_DEVCAP_*).
constexpr uint32_t CM_DEVCAP_LOCKSUPPORTED = 0x001;
constexpr uint32_t CM_DEVCAP_EJECTSUPPORTED = 0x002;
constexpr uint32_t CM_DEVCAP_REMOVABLE = 0x004;
constexpr uint32_t CM_DEVCAP_DOCKDEVICE = 0x008;
constexpr uint32_t CM_DEVCAP_UNIQUEID = 0x010;
constexpr uint32_t CM_DEVCAP_SILENTINSTALL = 0x020;
constexpr uint32_t CM_DEVCAP_RAWDEVICEOK = 0x040;
constexpr uint32_t CM_DEVCAP_SURPRISEREMOVALOK = 0x080;
constexpr uint32_t CM_DEVCAP_HARDWAREDISABLED = 0x100;
constexpr uint32_t CM_DEVCAP_NONDYNAMIC = 0x200;

// SPDRP_INSTALL_STATE values.
constexpr uint32_t CM_INSTALL_STATE_INSTALLED = 0;
constexpr uint32_t CM_INSTALL_STATE_NEEDS_REINSTALL = 1;
constexpr uint32_t CM_INSTALL_STATE_FAILED_INSTALL = 2;
constexpr uint32_t CM_INSTALL_STATE_FINISH_INSTALL = 3;

// ---------------------------------------------------------------------------------------------------
// Device information sets

// SetupDiGetClassDevsW (the parent-window argument is left out). classGuid: only devices of that class
// (ignored with DIGCF_ALLCLASSES); enumerator: nullptr/"" for all, an enumerator name ("PCI", "USB",
// "SWD\PRINTENUM") or one device's instance ID. Without DIGCF_PRESENT the set holds non-present
// (phantom) devices too. Neither a class nor DIGCF_ALLCLASSES: ERROR_INVALID_PARAMETER.
// Returns INVALID_DEVINFO_HANDLE on failure.
HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, uint32_t flags);
// SetupDiCreateDeviceInfoList: an empty set (classGuid may be null) for SetupDiOpenDeviceInfo.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid);
bool SetupDiDestroyDeviceInfoList(HDEVINFO set); // ERROR_INVALID_HANDLE for a bad handle
// The index-th element; ERROR_NO_MORE_ITEMS past the end.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data);
// SetupDiOpenDeviceInfoW (parent window left out; flags: 0). Adds the device (present or not) to the
// set, or finds it there, comparing IDs without regard to case. ERROR_NO_SUCH_DEVINST when the machine
// has no such device; a set made for one class refuses another class's device (ERROR_CLASS_MISMATCH).
bool SetupDiOpenDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t flags, SP_DEVINFO_DATA* data);

// Not a Windows call: the first element whose instance ID equals instanceId without regard to case, as
// a walk with SetupDiEnumDeviceInfo + SetupDiGetDeviceInstanceId would find it (the Windows backend
// walks). *index gets its position; when there is none, ERROR_NO_MORE_ITEMS and *index = the number of
// elements. The set is not changed (unlike SetupDiOpenDeviceInfo).
bool SetupDiFindDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t* index, SP_DEVINFO_DATA* data);

// SetupDiGetDeviceInstanceIdW: the ID as stored ("PCI\VEN_8086&DEV_9A49&...\3&11583659&0&10") into a
// buffer of bufferChars characters including the NUL; ERROR_INSUFFICIENT_BUFFER with *requiredChars.
bool SetupDiGetDeviceInstanceId(HDEVINFO set, const SP_DEVINFO_DATA* data, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars);

// SetupDiGetDeviceRegistryPropertyW: *regType gets REG_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY;
// strings as UTF-16LE bytes with terminators. ERROR_INVALID_DATA when the property is not set (also
// for SPDRP_CLASS of a device without class); ERROR_INSUFFICIENT_BUFFER (with *requiredSize) when the
// value exceeds bufferSize; ERROR_NO_SUCH_DEVINST for run-time properties (physical device object name)
// of a non-present device; ERROR_INVALID_REG_PROPERTY for an unknown index.
bool SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                      uint32_t* regType, uint8_t* buffer, uint32_t bufferSize,
                                      uint32_t* requiredSize);

// Windows Vista and later only: on a machine of major version 5 SetupDiGetDevicePropertyW does not exist
// in setupapi.dll, so this returns false and the program must not call SetupDiGetDeviceProperty (which
// then fails with ERROR_CALL_NOT_IMPLEMENTED).
bool SetupDiGetDevicePropertyAvailable();
// SetupDiGetDevicePropertyW. ERROR_NOT_FOUND when the device has no such property; otherwise as
// SetupDiGetDeviceRegistryProperty for buffer sizes. flags must be 0.
bool SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, const DEVPROPKEY* key,
                              DEVPROPTYPE* propertyType, uint8_t* buffer, uint32_t bufferSize,
                              uint32_t* requiredSize, uint32_t flags);

// SetupDiGetClassDescriptionW: the class key's default value (its "Class" name when that is missing)
// into a buffer of bufferChars (UTF-8 bytes including the NUL). ERROR_INVALID_CLASS for GUID_NULL or a
// class the machine does not know.
bool SetupDiGetClassDescription(const GUID* classGuid, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars);

// Install parameters of one element (kept in the set, as on Windows; FlagsEx starts from the device's
// state in the machine, e.g. DI_FLAGSEX_CI_FAILED after a failed class installer).
bool SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS* params);
bool SetupDiSetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                   const SP_DEVINSTALL_PARAMS* params);

// Driver lists of one element. With DI_FLAGSEX_INSTALLEDDRIVER in the element's FlagsEx the list holds
// only the installed driver (the simulated backend always builds that list; searching the INF folder
// for other candidates belongs to the device installer).
//   - a device without a driver (no Driver value or no driver key): the build succeeds with an empty
//     list, so SetupDiEnumDriverInfo(0) fails with ERROR_NO_MORE_ITEMS;
//   - a driver key whose INF (InfPath in C:\Windows\INF) is missing: the build fails with
//     ERROR_FILE_NOT_FOUND, as Windows cannot describe the installed driver without its INF.
bool SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType);
bool SetupDiEnumDriverInfo(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType, uint32_t index,
                           SP_DRVINFO_DATA* driverInfo);
// Fills the fixed part and the ID multi-string into a buffer of detailSize bytes (cbSize 1570);
// ERROR_INSUFFICIENT_BUFFER with *requiredSize when the IDs do not fit (the fixed part is still filled
// when detailSize >= 1570).
bool SetupDiGetDriverInfoDetail(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                SP_DRVINFO_DETAIL_DATA* detail, uint32_t detailSize, uint32_t* requiredSize);
bool SetupDiGetDriverInstallParams(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                   SP_DRVINSTALL_PARAMS* params);
bool SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType);

// Class icons: an image list handle and one index per class (the Unknown class's index for a class
// without an icon of its own, GUID_NULL included).
bool SetupDiGetClassImageList(SP_CLASSIMAGELIST_DATA* data);
bool SetupDiGetClassImageIndex(const SP_CLASSIMAGELIST_DATA* data, const GUID* classGuid, int* imageIndex);
bool SetupDiDestroyClassImageList(SP_CLASSIMAGELIST_DATA* data);

// ---------------------------------------------------------------------------------------------------
// Configuration Manager

// CM_Get_DevNode_Status: the live status word and problem number. CR_NO_SUCH_DEVINST for a device that
// is not present (or removed since the handle was taken), CR_INVALID_DEVNODE for an unknown handle.
CONFIGRET CM_Get_DevNode_Status(uint32_t* status, uint32_t* problemNumber, DEVINST devInst, uint32_t flags);
// CM_Locate_DevNode: the handle of a device by instance ID (CM_LOCATE_DEVNODE_PHANTOM also finds
// non-present devices); CR_NO_SUCH_DEVNODE otherwise.
CONFIGRET CM_Locate_DevNode(DEVINST* devInst, const char* instanceId, uint32_t flags);
// CM_Get_Device_ID: instance ID of a handle (bufferChars includes the NUL); CR_BUFFER_SMALL when short.
CONFIGRET CM_Get_Device_ID(DEVINST devInst, char* buffer, uint32_t bufferChars, uint32_t flags);

// ---------------------------------------------------------------------------------------------------
// Physical drives (\\.\PhysicalDriveN and IOCTL_STORAGE_QUERY_PROPERTY / StorageDeviceProperty)

// STORAGE_BUS_TYPE values.
constexpr uint32_t BusTypeUnknown = 0x00;
constexpr uint32_t BusTypeScsi = 0x01;
constexpr uint32_t BusTypeAtapi = 0x02;
constexpr uint32_t BusTypeAta = 0x03;
constexpr uint32_t BusType1394 = 0x04;
constexpr uint32_t BusTypeSsa = 0x05;
constexpr uint32_t BusTypeFibre = 0x06;
constexpr uint32_t BusTypeUsb = 0x07;
constexpr uint32_t BusTypeRAID = 0x08;
constexpr uint32_t BusTypeiScsi = 0x09;
constexpr uint32_t BusTypeSas = 0x0A;
constexpr uint32_t BusTypeSata = 0x0B;
constexpr uint32_t BusTypeSd = 0x0C;
constexpr uint32_t BusTypeMmc = 0x0D;
constexpr uint32_t BusTypeVirtual = 0x0E;
constexpr uint32_t BusTypeFileBackedVirtual = 0x0F;
constexpr uint32_t BusTypeSpaces = 0x10;
constexpr uint32_t BusTypeNvme = 0x11;

// Opens "\\.\PhysicalDrive<n>" (no access rights, shared read/write) and queries its storage device
// descriptor in one call: ERROR_SUCCESS with *busType, or CreateFile's error (ERROR_FILE_NOT_FOUND for a
// drive the machine does not have). Also sets the last error.
uint32_t QueryPhysicalDriveBusType(uint32_t driveNumber, uint32_t* busType);

// The device installer (UpdateDriverForPlugAndPlayDevices, DiInstallDriver, ...): platform/DeviceInstall.h.

} // namespace platform
