#pragma once
// Driver.CoreDevicesHelpers: the reading side of the device-setup interfaces (platform/Devices.h), the
// per-device install record, the readers of a driver's key below the class key, the search for a device
// by instance ID, the installed driver of a device, the tables that name status and flag words, and the
// process-wide class image list.
//
// Nothing here throws or raises to its caller: a failure gives empty text, 0 or false and a log line
// (XLog, or the driver-file dump's own log where a routine takes one). Reads of absent properties are
// silent. Dates are local date-times (days since 1899-12-30), 0 meaning none.
//
// Threads: every routine may run on any thread; each caller owns its device information set. The only
// shared state is the lazily taken answer whether unified properties exist and the class image list.

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "platform/Devices.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class XDumpLog;

namespace devices {

// Registry path of the driver keys (below HKLM) and of the install records (process's default view).
inline constexpr std::string_view kClassKeyRoot = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
inline constexpr std::string_view kDriverSettingsRoot =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSettings\\";
inline constexpr std::string_view kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";

// Fixed buffers of the readers (a longer value fails with ERROR_INSUFFICIENT_BUFFER).
inline constexpr uint32_t kDevicePropertyBufferBytes = 4048;
inline constexpr uint32_t kRegistryPropertyBufferBytes = 4114;
inline constexpr uint32_t kInstanceIdBufferChars = 2025;
inline constexpr uint32_t kDriverDetailBufferBytes = 20000;

// ---- Unified (DEVPKEY_) properties: Windows Vista and later; empty / 0 before ----

// Text of the property; with multiString the strings of a list come out joined by ",". A failure other
// than an absent property gives "ERROR: " + system message + " " + code.
std::string ReadDeviceStringProperty(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                                     const platform::DEVPROPKEY& key, bool multiString);
// FILETIME property as a local date-time; 0 when absent or failed.
base::TDateTime ReadDeviceDateProperty(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                                       const platform::DEVPROPKEY& key);
// DEVPKEY_Device_DriverDate as DriverDateOfFileTime reads it; 0 when absent or failed.
base::TDateTime ReadDeviceDriverDate(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element);
uint32_t ReadDeviceDwordProperty(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                                 const platform::DEVPROPKEY& key);

// ---- Registry (SPDRP_) properties ----

// Text up to the first NUL, trimmed (the first string of a multi-string); empty when not set;
// "ERROR: " + system message on other failures.
std::string ReadRegistryStringProperty(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                                       uint32_t property);
uint32_t ReadRegistryDwordProperty(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                                   uint32_t property);

// ---- The driver key (HKLM kClassKeyRoot + driver key, e.g. "{4D36E968-...}\0000") ----

// REG_SZ value, empty otherwise (also for an empty driver key).
std::string ReadClassKeyString(std::string_view driverKey, std::string_view valueName);
// 8-byte REG_BINARY FILETIME as a local date-time, 0 otherwise.
base::TDateTime ReadClassKeyDate(std::string_view driverKey, std::string_view valueName);

// ---- Install record (HKLM kDriverSettingsRoot + EnumKey) ----

std::string ReadPseudoEnumRegistryStringProperty(std::string_view enumKey, std::string_view valueName);
// Creates the record's key when needed.
void WritePseudoEnumRegistryStringProperty(std::string_view enumKey, std::string_view valueName,
                                           std::string_view text);
// True when the record's key was deleted; false for an empty EnumKey.
bool ErasePseudoEnumRegistryStringProperty(std::string_view enumKey);

// ---- Finding devices and their driver ----

// Walks the set for the instance ID, ignoring case. element gets cbSize 28 and the found element.
bool FindDevice(platform::HDEVINFO set, std::string_view enumKey, platform::SP_DEVINFO_DATA& element,
                uint32_t& index);
// SetupDiOpenDeviceInfo on the caller's set first; when that fails the set is destroyed and replaced by
// a set of all present devices, which is searched. Errors go to dumpLog when given, else to XLog.
bool OpenDeviceByInstanceId(platform::HDEVINFO& set, std::string_view enumKey,
                            platform::SP_DEVINFO_DATA& element, uint32_t& index, XDumpLog* dumpLog = nullptr);
// Driver 0 of the installed-driver-only class-driver list into driverInfo (cbSize 1564). The caller
// destroys the driver list. filesIniLines (the dump's "files.ini") gets "Result3=NotFound" or
// "Result3=NoMoreItems" when the driver cannot be described or is missing.
bool FindCurrentDriver(platform::HDEVINFO set, platform::SP_DEVINFO_DATA& element,
                       platform::SP_DRVINFO_DATA& driverInfo, XDumpLog* dumpLog = nullptr,
                       std::vector<std::string>* filesIniLines = nullptr);

// The driver Windows installed for the device. errorsIni (may be null) gets [Errors] keys for the
// failures, problemIni (may be null) [section] HasProblem2. Outputs start empty (date 0). On failure the
// last error is the failing call's code.
struct TDriverParameters {
    base::TDateTime Date = 0;
    std::string Version, Manufacturer, Provider;
};
bool GetDriverParameters(platform::HDEVINFO set, std::string_view enumKey, base::IniFile* errorsIni,
                         std::string_view section, base::IniFile* problemIni, TDriverParameters& out);

// ---- Texts ----

// "%d.%d.%d.%d" of the 64-bit version's four 16-bit parts, high word first.
std::string FormatDriverVersion(uint32_t low, uint32_t high);
inline std::string FormatDriverVersion(uint64_t version) {
    return FormatDriverVersion(static_cast<uint32_t>(version), static_cast<uint32_t>(version >> 32));
}
// Local date "mm-dd-yyyy"; empty for 0.
std::string FileTimeToDateText(uint64_t fileTime);
// UTC FILETIME -> local date-time of the machine; 0 for 0.
base::TDateTime FileTimeToLocalDateTime(uint64_t fileTime);
// A driver's date: Windows stamps the INF's calendar day at 00:00 UTC, so it is that day in every time
// zone (a local conversion would move it to the evening before west of UTC); 0 for 0.
base::TDateTime DriverDateOfFileTime(uint64_t fileTime);

std::string ProblemCodeName(uint32_t problem);
std::string NodeStatusNames(uint32_t status);
std::string CapabilityNames(uint32_t capabilities); // keeps its trailing blank
std::string ConfigFlagNames(uint32_t flags);
std::string CharacteristicNames(uint32_t characteristics);
std::string DriverNodeFlagNames(uint32_t flags);
std::string InstallStateName(uint32_t state);

// ---- Class icons ----

// The process-wide class image list, created on first call (cbSize 12) and destroyed at process end.
// ImageList is 0 when the system could not make one.
const platform::SP_CLASSIMAGELIST_DATA& GetClassImageList();

} // namespace devices
