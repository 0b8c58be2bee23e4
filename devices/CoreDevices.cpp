#include "devices/CoreDevices.h"

#include "base/DateTime.h"
#include "base/Hash.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverdb/DriverDatabase.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Vendors.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace devices {

using namespace platform;

namespace {

constexpr uint32_t kIdListBufferBytes = 4050;
constexpr uint32_t kClassDescriptionChars = 2024;
constexpr uint32_t kServiceIdBufferBytes = 2048;

// One run of the inventory, or one GetDeviceDetail call from elsewhere: the file and the counters.
struct InventoryRun {
    base::IniFile& ini;
    // duplicate key (upper-cased) -> section name
    std::unordered_map<std::string, std::string> duplicates;
    uint32_t nextSection = 0;
    uint32_t total = 0, duplicateCount = 0, emptyCount = 0, ignored = 0;

    // Lower-cased names below the Enum key, read once per run: a service without a key of its own there
    // has no children to list, which spares most devices the registry walk.
    std::optional<std::unordered_set<std::string>> enumNames;

    explicit InventoryRun(base::IniFile& file) : ini(file) {}

    bool EnumHasKey(const std::string& name) {
        if (!enumNames) {
            enumNames.emplace();
            LastErrorKeeper keep;
            RegKey key;
            if (RegKey::Open(HKey::LocalMachine, std::string(kEnumRoot.substr(0, kEnumRoot.size() - 1)),
                             KEY_READ, key) == ERROR_SUCCESS)
                for (const std::string& n : key.SubKeyNames())
                    enumNames->insert(base::AsciiLower(n));
        }
        return enumNames->count(base::AsciiLower(name)) != 0;
    }

    // [Errors] key: device index + " " + tick count.
    void AddError(uint32_t deviceIndex, const std::string& value) {
        ini.WriteString("Errors", std::to_string(deviceIndex) + " " + std::to_string(GetTickCount()), value);
    }
};

std::string MessageAndCode(uint32_t code) {
    return SystemErrorMessage(code) + " " + std::to_string(code);
}

// ---- Process-wide caches (shared by the scan, installation, backup and interface threads) ----

std::mutex g_classMutex;
std::unordered_map<std::string, std::string> g_classDescriptions; // upper-cased GUID text -> description

std::mutex g_drivesMutex;
std::optional<bool> g_allowDrives;

// Inventories share the one work-folder file: one at a time.
std::mutex g_inventoryMutex;

// ---- Reading helpers ----

// A raw ID list (SPDRP_HARDWAREID / SPDRP_COMPATIBLEIDS) joined with "," and upper-cased; false with the
// code when the read failed for another reason than an unset property.
bool ReadIdList(HDEVINFO set, const SP_DEVINFO_DATA& element, uint32_t property, std::string& joined,
                uint32_t& code) {
    joined.clear();
    code = ERROR_SUCCESS;
    std::array<uint8_t, kIdListBufferBytes> buffer{};
    uint32_t type = 0, required = 0;
    SP_DEVINFO_DATA copy = element;
    copy.cbSize = sizeof copy;
    if (!SetupDiGetDeviceRegistryProperty(set, &copy, property, &type, buffer.data(), kIdListBufferBytes,
                                          &required)) {
        code = GetLastError();
        return code == ERROR_INVALID_DATA;
    }
    const uint32_t size = std::min(required, kIdListBufferBytes);
    std::u16string item;
    std::string out;
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (c != 0) {
            item.push_back(c);
            continue;
        }
        if (item.empty())
            break;
        if (!out.empty())
            out += ',';
        out += base::Utf16ToUtf8(item);
        item.clear();
    }
    if (!item.empty()) {
        if (!out.empty())
            out += ',';
        out += base::Utf16ToUtf8(item);
    }
    joined = base::ToUpper(out);
    return true;
}

// The values of a driver key that the section uses (the key is opened once per device).
struct DriverKeyValues {
    std::unordered_map<std::string, RegValue> values; // lower-cased name -> value

    void Load(const std::string& driverKey) {
        if (driverKey.empty())
            return;
        LastErrorKeeper keep;
        RegKey key;
        if (RegKey::Open(HKey::LocalMachine, std::string(kClassKeyRoot) + driverKey, KEY_READ, key) !=
            ERROR_SUCCESS)
            return;
        // Only the values the section uses: one query each is cheaper than enumerating the key.
        for (const char* name : {"DriverDateData", "DriverVersion", "ProviderName", "InfPath", "InfSection",
                                 "DriverDesc", "MatchingDeviceId"}) {
            RegValue value;
            if (key.QueryValue(name, value) == ERROR_SUCCESS)
                values.emplace(base::AsciiLower(name), std::move(value));
        }
    }
    // As ReadClassKeyString: REG_SZ only.
    std::string String(std::string_view name) const {
        auto it = values.find(base::AsciiLower(name));
        if (it == values.end() || it->second.type != REG_SZ)
            return {};
        return it->second.AsString();
    }
    // 8-byte REG_BINARY FILETIME of a driver date (DriverDateOfFileTime).
    base::TDateTime DriverDate(std::string_view name) const {
        auto it = values.find(base::AsciiLower(name));
        if (it == values.end() || it->second.type != REG_BINARY || it->second.data.size() != 8)
            return 0;
        uint64_t fileTime = 0;
        std::memcpy(&fileTime, it->second.data.data(), sizeof fileTime);
        return DriverDateOfFileTime(fileTime);
    }
};

std::string Hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Raw dates go out as plain numbers; "0" means none.
void WriteRawDate(base::IniFile& ini, std::string_view section, std::string_view key, base::TDateTime value) {
    ini.WriteFloat(section, key, value);
}

// HardwareIDservice / HardwareIDserviceRaw: IDs of the devices listed under the device's service whose
// instance names carry its ParentIdPrefix.
void ReadServiceChildren(InventoryRun& run, std::string_view enumKey, const std::string& serviceHint,
                         const std::string& name, uint32_t deviceIndex, std::string& shortIds,
                         std::string& rawIds) {
    // serviceHint is the device's SPDRP_SERVICE, the same Enum value the walk reads below.
    if (serviceHint.empty() || !run.EnumHasKey(serviceHint))
        return;
    LastErrorKeeper keep;
    RegKey device;
    if (RegKey::Open(HKey::LocalMachine, std::string(kEnumRoot) + std::string(enumKey), KEY_READ, device) !=
        ERROR_SUCCESS)
        return;
    RegValue serviceValue, prefixValue;
    if (device.QueryValue("Service", serviceValue) != ERROR_SUCCESS ||
        device.QueryValue("ParentIdPrefix", prefixValue) != ERROR_SUCCESS)
        return;
    const std::string service = serviceValue.AsString();
    const std::string prefix = prefixValue.AsString();
    if (service.empty() || prefix.empty())
        return;
    const std::string servicePath = std::string(kEnumRoot) + service;
    RegKey serviceKey;
    if (RegKey::Open(HKey::LocalMachine, servicePath, KEY_READ, serviceKey) != ERROR_SUCCESS)
        return; // most services list no devices of their own
    std::unordered_set<std::string> seen;
    for (const std::string& a : serviceKey.SubKeyNames()) {
        RegKey keyA;
        if (uint32_t rc = serviceKey.OpenSubKey(a, KEY_READ, keyA); rc != ERROR_SUCCESS) {
            const std::string path = servicePath + "\\" + a;
            XLog::Error("GetDeviceDetail", "OpenKeyReadOnly 2 fail", "FriendlyName=" + name + " " + path, rc);
            run.AddError(deviceIndex,
                         "OpenKeyReadOnly 2 fail " + name + " " + path + ": " + MessageAndCode(rc));
            continue;
        }
        for (const std::string& b : keyA.SubKeyNames()) {
            if (base::FindNoCase(b, prefix) == std::string::npos)
                continue;
            RegKey keyB;
            if (uint32_t rc = keyA.OpenSubKey(b, KEY_READ, keyB); rc != ERROR_SUCCESS) {
                const std::string path = servicePath + "\\" + a + "\\" + b;
                XLog::Error("GetDeviceDetail", "OpenKeyReadOnly 3 fail", "FriendlyName=" + name + " " + path,
                            rc);
                run.AddError(deviceIndex,
                             "OpenKeyReadOnly 3 fail " + name + " " + path + ": " + MessageAndCode(rc));
                continue;
            }
            RegValue ids;
            if (keyB.QueryValue("HardwareID", ids) != ERROR_SUCCESS || ids.type != REG_MULTI_SZ)
                continue;
            std::string data = ids.data.substr(0, kServiceIdBufferBytes);
            RegValue limited{REG_MULTI_SZ, data};
            for (const std::string& id : limited.AsMultiString()) {
                if (id.empty())
                    break;
                rawIds += (rawIds.empty() ? "" : ",") + id;
                const std::string shortId = driverinfo::ShortHardwareId(id);
                if (seen.insert(base::ToUpper(shortId)).second)
                    shortIds += (shortIds.empty() ? "" : ",") + shortId;
            }
        }
    }
}

// Algorithm of the device sections; run.ini is the file written to.
bool WriteDeviceSection(InventoryRun& run, HDEVINFO set, const SP_DEVINFO_DATA& element,
                        std::string_view enumKey, std::string deviceDesc, std::string friendlyName,
                        std::string classGuidText, uint32_t deviceIndex, const std::string& section) {
    if (deviceDesc.empty() && friendlyName.empty() && classGuidText.empty()) {
        friendlyName = ReadRegistryStringProperty(set, element, SPDRP_FRIENDLYNAME);
        deviceDesc = ReadRegistryStringProperty(set, element, SPDRP_DEVICEDESC);
        classGuidText = GuidToString(element.ClassGuid);
    }
    base::IniFile& ini = run.ini;

    // 1. Driver key and class description.
    const std::string classKey = base::ToUpper(ReadRegistryStringProperty(set, element, SPDRP_DRIVER));
    const std::string classDesc = GetFriendlyClassName(classGuidText, element.ClassGuid);

    // 2. ID lists.
    std::string hardwareIds, compatibleIds;
    uint32_t code = 0;
    if (!ReadIdList(set, element, SPDRP_HARDWAREID, hardwareIds, code)) {
        XLog::Error("GetDeviceDetail", "SetupDiGetDeviceRegistryProperty fail",
                    "SPDRP_HARDWAREID FriendlyName=" + friendlyName, code);
        run.AddError(deviceIndex, "SetupDiGetDeviceRegistryProperty SPDRP_HARDWAREID " + friendlyName + ": " +
                                      MessageAndCode(code));
    }
    if (!ReadIdList(set, element, SPDRP_COMPATIBLEIDS, compatibleIds, code)) {
        XLog::Error("GetDeviceDetail", "SetupDiGetDeviceRegistryProperty fail",
                    "SPDRP_COMPATIBLEIDS FriendlyName=" + friendlyName, code);
        run.AddError(deviceIndex, "SetupDiGetDeviceRegistryProperty SPDRP_COMPATIBLEIDS " + friendlyName +
                                      ": " + MessageAndCode(code));
    }

    // 3. An entry without IDs is no device to us.
    if (hardwareIds.empty() && compatibleIds.empty()) {
        ++run.emptyCount;
        ini.WriteString("Empty", std::to_string(deviceIndex) + " " + std::to_string(GetTickCount()),
                        classDesc);
        return false;
    }

    // 4. Class name and state.
    std::string className = ReadRegistryStringProperty(set, element, SPDRP_CLASS);
    if (className.empty())
        className = "Other";
    const uint32_t configFlags = ReadRegistryDwordProperty(set, element, SPDRP_CONFIGFLAGS);
    uint32_t status = 0, problem = 0;
    const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, element.DevInst, 0);
    const bool statusRead = cr == CR_SUCCESS;
    bool isConnected = false, isFailed = false, needRestart = false, hasProblem1 = false;
    uint32_t installState = 0;
    if (!statusRead) {
        if (cr != CR_NO_SUCH_DEVINST) {
            const uint32_t lastError = GetLastError();
            XLog::Error("GetDeviceDetail", "CM_Get_DevNode_Status fail: " + std::to_string(cr),
                        "FriendlyName=" + friendlyName, lastError);
            run.AddError(deviceIndex, "CM_Get_DevNode_Status: " + std::to_string(cr) + " " + friendlyName +
                                          ": " + MessageAndCode(lastError));
        }
    } else {
        const bool hasProblem = (status & DN_HAS_PROBLEM) != 0;
        const bool disabledProblem =
            hasProblem && (problem == CM_PROB_DISABLED || problem == CM_PROB_HARDWARE_DISABLED);
        installState = ReadRegistryDwordProperty(set, element, SPDRP_INSTALL_STATE);
        isConnected = !((configFlags & CONFIGFLAG_DISABLED) != 0 || disabledProblem);
        isFailed = (hasProblem && problem != CM_PROB_NEED_RESTART && !disabledProblem) || installState != 0;
        needRestart = (status & DN_NEED_RESTART) != 0 || (hasProblem && problem == CM_PROB_NEED_RESTART);
        hasProblem1 = hasProblem && problem != CM_PROB_NEED_RESTART;
    }

    // 5. The section, in its key order. A section written before under this name is replaced whole.
    ini.EraseSection(section);
    ini.WriteBool(section, "IsConnected", isConnected);
    ini.WriteBool(section, "IsFailed", isFailed);
    ini.WriteBool(section, "NeedRestart", needRestart);
    if (statusRead)
        ini.WriteBool(section, "HasProblem1", hasProblem1);

    const std::string busDesc =
        ReadDeviceStringProperty(set, element, DEVPKEY_Device_BusReportedDeviceDesc, false);
    std::string rawName;
    if (className == "Unknown" && !busDesc.empty())
        rawName = busDesc;
    else
        rawName = !friendlyName.empty() ? friendlyName : deviceDesc;
    ini.WriteString(section, "DevBusDesc", busDesc);
    ini.WriteString(section, "DeviceDesc", CleanDescriptionText(rawName));
    ini.WriteString(section, "DeviceDescRaw", rawName);
    ini.WriteString(section, "ClassName", className);
    ini.WriteString(section, "Class", classDesc);
    ini.WriteString(section, "EnumKey", enumKey);
    ini.WriteString(section, "ClassGUID", GuidToString(element.ClassGuid));
    ini.WriteString(section, "ClassKey", classKey);
    ini.WriteString(section, "DriverRank",
                    Hex8(ReadDeviceDwordProperty(set, element, DEVPKEY_Device_DriverRank)));

    DriverKeyValues driverKey;
    driverKey.Load(classKey);
    const base::TDateTime regDate = driverKey.DriverDate("DriverDateData");
    const base::TDateTime devDate = ReadDeviceDriverDate(set, element);
    const base::TDateTime chosenDate = devDate > 0 ? devDate : (regDate > 0 ? regDate : 0);
    const std::string regVersion = driverinfo::NormalizeDriverVersion(driverKey.String("DriverVersion"));
    const std::string devVersion =
        ReadDeviceStringProperty(set, element, DEVPKEY_Device_DriverVersion, false);
    std::string chosenVersion =
        (!devVersion.empty() && devVersion != "Unknown" && devVersion != "0.0.0.0") ? devVersion : regVersion;
    if (chosenVersion == "Unknown" || chosenVersion == "0.0.0.0")
        chosenVersion.clear();
    ini.WriteString(section, "DriverDate", FormatProgramDate(false, chosenDate));
    WriteRawDate(ini, section, "DriverDateRaw", chosenDate);
    WriteRawDate(ini, section, "RegDriverDate", regDate);
    WriteRawDate(ini, section, "DevDriverDate", devDate);
    ini.WriteString(section, "DriverVersion", chosenVersion);
    ini.WriteString(section, "RegDriverVersion", regVersion);
    ini.WriteString(section, "DevDriverVersion", devVersion);

    ini.WriteString(section, "HardwareIDregular", hardwareIds);
    ini.WriteString(section, "HardwareIDcompat", compatibleIds);
    ini.WriteString(section, "DeviceID",
                    "0" + base::Sha1Hex(base::ToUpper(hardwareIds + compatibleIds), true));
    ini.WriteInteger(section, "ConfigFlags", configFlags);

    const std::string devProvider =
        ReadDeviceStringProperty(set, element, DEVPKEY_Device_DriverProvider, false);
    const std::string regProvider = driverKey.String("ProviderName");
    const std::string devManufacturer =
        ReadDeviceStringProperty(set, element, DEVPKEY_Device_Manufacturer, false);
    const std::string regManufacturer = ReadRegistryStringProperty(set, element, SPDRP_MFG);
    ini.WriteString(section, "DevProvider", devProvider);
    ini.WriteString(section, "RegProvider", regProvider);
    ini.WriteString(section, "DevManufacturer", devManufacturer);
    ini.WriteString(section, "RegManufacturer", regManufacturer);
    ini.WriteString(section, "Vendor",
                    driverinfo::FirstVendorToken(devManufacturer.empty() ? regManufacturer : devManufacturer,
                                                 devProvider.empty() ? regProvider : devProvider));

    const base::TDateTime installDate = ReadDeviceDateProperty(set, element, DEVPKEY_Device_InstallDate);
    const base::TDateTime firstInstallDate =
        ReadDeviceDateProperty(set, element, DEVPKEY_Device_FirstInstallDate);
    WriteRawDate(ini, section, "DevInstallDateRaw", installDate);
    ini.WriteString(section, "InfPath", FileNamePart(driverKey.String("InfPath")));
    ini.WriteString(section, "InfSection", driverKey.String("InfSection"));
    ini.WriteString(section, "DevInstallDate", FormatProgramDate(false, installDate));
    ini.WriteString(section, "DevFirstInstallDate", FormatProgramDate(false, firstInstallDate));
    WriteRawDate(ini, section, "DevFirstInstallDateRaw", firstInstallDate);

    if (statusRead) {
        ini.WriteInteger(section, "NodeStatus", status);
        ini.WriteString(section, "NodeStatusStr", NodeStatusNames(status));
        ini.WriteInteger(section, "NodeProblemNumber", problem);
        ini.WriteString(section, "NodeProblemStr", ProblemCodeName(problem));
    }
    ini.WriteInteger(section, "DeviceIndex", deviceIndex);
    ini.WriteString(section, "RegDriverDesc", driverKey.String("DriverDesc"));
    ini.WriteString(section, "DevDriverDesc",
                    ReadDeviceStringProperty(set, element, DEVPKEY_Device_DriverDesc, false));
    ini.WriteString(section, "DevDetailedDesc",
                    ReadDeviceStringProperty(set, element, DEVPKEY_DrvPkg_DetailedDescription, false));
    ini.WriteString(section, "DevWebSite",
                    ReadDeviceStringProperty(set, element, DEVPKEY_DrvPkg_DocumentationLink, false));
    ini.WriteString(section, "DevModel", ReadDeviceStringProperty(set, element, DEVPKEY_DrvPkg_Model, false));
    ini.WriteString(section, "DevFriendly",
                    ReadDeviceStringProperty(set, element, DEVPKEY_Device_FriendlyName, false));
    ini.WriteString(section, "ConfigFlagsStr", ConfigFlagNames(configFlags));
    ini.WriteBool(section, "HasProblem4",
                  (configFlags & (CONFIGFLAG_DISABLED | CONFIGFLAG_REMOVED | CONFIGFLAG_REINSTALL |
                                  CONFIGFLAG_FAILEDINSTALL)) != 0);
    ini.WriteString(section, "HardwareIDmatch",
                    base::Trim(base::AsciiUpper(driverKey.String("MatchingDeviceId"))));
    ini.WriteString(section, "DevHardwareIDmatch",
                    base::Trim(base::AsciiUpper(
                        ReadDeviceStringProperty(set, element, DEVPKEY_Device_MatchingDeviceId, false))));

    const std::string regService = ReadRegistryStringProperty(set, element, SPDRP_SERVICE);
    std::string serviceIds, serviceIdsRaw;
    ReadServiceChildren(run, enumKey, regService, friendlyName, deviceIndex, serviceIds, serviceIdsRaw);
    ini.WriteString(section, "HardwareIDservice", serviceIds);
    ini.WriteString(section, "HardwareIDserviceRaw", serviceIdsRaw);

    const uint32_t capabilities = ReadRegistryDwordProperty(set, element, SPDRP_CAPABILITIES);
    const uint32_t characteristics = ReadRegistryDwordProperty(set, element, SPDRP_CHARACTERISTICS);
    ini.WriteInteger(section, "Capabilities", capabilities);
    ini.WriteString(section, "CapabilitiesStr", CapabilityNames(capabilities));
    ini.WriteInteger(section, "Characretistics", characteristics);
    ini.WriteString(section, "CharacretisticsStr", CharacteristicNames(characteristics));
    if (isConnected) {
        ini.WriteInteger(section, "InstallState", installState);
        ini.WriteString(section, "InstallStateStr", InstallStateName(installState));
        ini.WriteBool(section, "HasProblem3", installState != 0);
        ini.WriteString(section, "RegPhysicalName",
                        ReadRegistryStringProperty(set, element, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME));
    }
    ini.WriteString(section, "RegEnumerator",
                    ReadRegistryStringProperty(set, element, SPDRP_ENUMERATOR_NAME));
    ini.WriteString(section, "RegLocation",
                    ReadRegistryStringProperty(set, element, SPDRP_LOCATION_INFORMATION));
    ini.WriteString(section, "RegService", regService);
    ini.WriteString(section, "RegUiNumber",
                    ReadRegistryStringProperty(set, element, SPDRP_UI_NUMBER_DESC_FORMAT));

    // 6. A connected device whose problem flags disagree with IsFailed is worth a line; the section stays.
    if (isConnected) {
        bool anyProblem = false;
        for (const char* key : {"HasProblem1", "HasProblem2", "HasProblem3", "HasProblem4"})
            anyProblem = anyProblem || ini.ReadBool(section, key, false);
        if (anyProblem != isFailed)
            XLog::Error("GetDeviceDetail", "IsFailed checking 2 fail",
                        section + ", dwStatus=" + std::to_string(status) + ", dwProblemNumber=" +
                            std::to_string(problem) + ", InstallState=" + std::to_string(installState) +
                            ", IsFailedDriver=" + (isFailed ? "1" : "0"));
    }
    return true;
}

bool IsDeviceSectionName(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Algorithm of the class list: [ClassNames], one empty-valued key per name.
void WriteClassNames(base::IniFile& ini) {
    std::vector<std::string> names;
    for (const std::string& section : ini.ReadSections())
        if (IsDeviceSectionName(section))
            names.push_back(ini.ReadString(section, "ClassName", ""));
    for (const std::string& name : OrderClassNames(names))
        ini.WriteString("ClassNames", name, "");
}

// Enumeration of every device into the run's file. Throws DeviceListError without a device list.
bool AddDevices(InventoryRun& run) {
    const char* context = "AddDevices";
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_DEVINFO_HANDLE) {
        Sleep(1000);
        set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
        if (set == INVALID_DEVINFO_HANDLE) {
            const uint32_t code = GetLastError();
            throw DeviceListError(SystemErrorMessage(code) + " " + std::to_string(code));
        }
    }
    struct SetCloser {
        HDEVINFO set;
        ~SetCloser() {
            if (!SetupDiDestroyDeviceInfoList(set))
                XLog::Error("AddDevices", "SetupDiDestroyDeviceInfoList fail", {}, GetLastError());
        }
    } closer{set};

    run.total = run.duplicateCount = run.emptyCount = run.ignored = 0;
    std::string lastGuid;
    for (uint32_t index = 0;; ++index) {
        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        if (!SetupDiEnumDeviceInfo(set, index, &element)) {
            const uint32_t code = GetLastError();
            if (code != ERROR_NO_MORE_ITEMS) {
                XLog::Error(context, "SetupDiEnumDeviceInfo fail", "GUID=" + lastGuid, code);
                run.AddError(index, "SetupDiEnumDeviceInfo " + lastGuid + ": " + MessageAndCode(code));
            }
            break;
        }
        ++run.total;
        const std::string guidText = GuidToString(element.ClassGuid);
        lastGuid = guidText;
        if (element.ClassGuid == GUID_DEVCLASS_LEGACYDRIVER) {
            ++run.ignored;
            continue;
        }

        std::array<char, kInstanceIdBufferChars> idBuffer{};
        uint32_t required = 0;
        std::string enumKey, devicePart;
        if (SetupDiGetDeviceInstanceId(set, &element, idBuffer.data(), kInstanceIdBufferChars, &required)) {
            enumKey = idBuffer.data();
            const size_t slash = enumKey.find_last_of('\\');
            devicePart = slash == std::string::npos ? std::string() : enumKey.substr(0, slash);
        } else {
            const uint32_t code = GetLastError();
            XLog::Error(context, "SetupDiGetDeviceInstanceId fail", "Devn=" + std::to_string(index), code);
            run.AddError(index, "SetupDiGetDeviceInstanceId : " + MessageAndCode(code));
        }

        const std::string friendlyName = ReadRegistryStringProperty(set, element, SPDRP_FRIENDLYNAME);
        const std::string deviceDesc = ReadRegistryStringProperty(set, element, SPDRP_DEVICEDESC);
        const std::string duplicateKey = base::ToUpper(
            devicePart + ReadDeviceStringProperty(set, element, DEVPKEY_Device_HardwareIds, true) +
            ReadDeviceStringProperty(set, element, DEVPKEY_Device_CompatibleIds, true) +
            (friendlyName.empty() ? deviceDesc : friendlyName));

        auto known = run.duplicates.find(duplicateKey);
        if (known == run.duplicates.end()) {
            // The key goes into the map only once its section exists: an entry without IDs must not
            // claim the section number the next device takes.
            const std::string section = std::to_string(run.nextSection);
            if (WriteDeviceSection(run, set, element, enumKey, deviceDesc, friendlyName, guidText, index,
                                   section)) {
                run.duplicates.emplace(duplicateKey, section);
                ++run.nextSection;
            }
            continue;
        }
        ++run.duplicateCount;
        if (!run.ini.ReadBool(known->second, "IsConnected", true)) {
            // A connected twin replaces a phantom one under the same section name, but only once its own
            // section is complete: a twin without IDs leaves the phantom as it is.
            const std::string section = known->second;
            const std::string draft = section + "-twin";
            if (WriteDeviceSection(run, set, element, enumKey, deviceDesc, friendlyName, guidText, index,
                                   draft)) {
                run.ini.EraseSection(section);
                for (const std::string& key : run.ini.ReadSection(draft))
                    run.ini.WriteString(section, key, run.ini.ReadString(draft, key, ""));
            } else {
                --run.duplicateCount; // already counted as empty
            }
            run.ini.EraseSection(draft);
        }
    }

    const uint32_t found = run.total - run.duplicateCount - run.ignored - run.emptyCount;
    XLog::Info(context, "TotalDevices: " + std::to_string(run.total) + " Duplicates: " +
                            std::to_string(run.duplicateCount) + " Empty: " + std::to_string(run.emptyCount) +
                            " Ignore: " + std::to_string(run.ignored) + " Found: " + std::to_string(found) +
                            "?");
    base::IniFile& ini = run.ini;
    ini.WriteInteger("Settings", "TotalDevices", run.total);
    ini.WriteInteger("Settings", "UniqueDevices", run.nextSection);
    ini.WriteInteger("Settings", "DuplicateDevices", run.duplicateCount);
    ini.WriteInteger("Settings", "EmptyDevices", run.emptyCount);
    ini.WriteInteger("Settings", "IgnoreDevices", run.ignored);
    ini.WriteInteger("Settings", "ShouldFoundDevices", found);
    return true;
}

} // namespace

// ---- Public operations ----

std::string CleanDescriptionText(std::string_view text) {
    std::string s(text);
    if (const size_t semi = s.find(';'); semi != std::string::npos)
        s.erase(0, semi + 1);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\':
        case '/':
        case '&':
        case '%':
        case '@':
            out += '_';
            break;
        case '.':
        case ':':
        case ';':
        case '>':
        case '<':
        case '"':
        case '#':
        case '*':
            out += ' ';
            break;
        case '[':
        case ']':
        case '{':
        case '}':
            break;
        default:
            out += c;
        }
    }
    return base::Trim(out);
}

std::vector<std::string> OrderClassNames(const std::vector<std::string>& namesInFileOrder) {
    static constexpr std::pair<const char*, char> kOrderWords[] = {
        {"VIDEO", '1'},   {"AUDIO", '2'}, {"MEDIA", '3'}, {"PRINTER", '4'},
        {"DISPLAY", '5'}, {"IMAGE", '6'}, {"GAME", '7'},  {"OTHER", '8'},
    };
    struct Entry {
        std::string sortKey, name;
    };
    std::vector<Entry> entries;
    std::unordered_set<std::string> seen;
    for (const std::string& name : namesInFileOrder) {
        const std::string upper = base::ToUpper(name);
        if (!seen.insert(upper).second)
            continue;
        std::string prefix;
        for (const auto& [word, digit] : kOrderWords)
            if (upper.find(word) != std::string::npos)
                prefix.insert(prefix.begin(), digit);
        entries.push_back({base::AsciiUpper(prefix + name), name});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sortKey < b.sortKey; });
    std::vector<std::string> ordered;
    ordered.reserve(entries.size());
    for (Entry& e : entries)
        ordered.push_back(std::move(e.name));
    return ordered;
}

std::string GetFriendlyClassName(std::string_view classGuidText, const GUID& classGuid) {
    LastErrorKeeper keep;
    const std::string cacheKey = base::AsciiUpper(classGuidText);
    std::lock_guard<std::mutex> lock(g_classMutex);
    if (auto it = g_classDescriptions.find(cacheKey); it != g_classDescriptions.end())
        return it->second;
    std::string description = "Unknown";
    std::array<char, kClassDescriptionChars * 3> buffer{}; // UTF-8 bytes of up to 2024 characters
    uint32_t required = 0;
    if (SetupDiGetClassDescription(&classGuid, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &required)) {
        description = buffer.data();
    } else if (const uint32_t code = GetLastError(); code != ERROR_INVALID_CLASS) {
        XLog::Error("GetFriendlyClassName", "SetupDiGetClassDescription fail",
                    "GUID=" + std::string(classGuidText), code);
    }
    g_classDescriptions.emplace(cacheKey, description);
    return description;
}

bool GetDeviceDetail(HDEVINFO set, const SP_DEVINFO_DATA& element, std::string_view enumKey,
                     std::string_view deviceDesc, std::string_view friendlyName,
                     std::string_view classGuidText, uint32_t deviceIndex, std::string_view section,
                     base::IniFile& ini) {
    try {
        InventoryRun run(ini);
        return WriteDeviceSection(run, set, element, enumKey, std::string(deviceDesc),
                                  std::string(friendlyName), std::string(classGuidText), deviceIndex,
                                  std::string(section));
    } catch (const std::exception& e) {
        XLog::Error("GetDeviceDetail", std::string("Common error: ") + e.what(), std::string(enumKey));
        return false;
    }
}

bool GenerateDevicesList(std::string_view fileName) {
    const char* context = "GenerateDevicesList";
    std::lock_guard<std::mutex> one(g_inventoryMutex);
    StartLogger(Folders().Work);
    XLog::Info(context, "begin");
    matching::CreateBaseIndexesNew();

    const std::string path = Folders().Work + std::string(fileName);
    if (!XFile::SafeDeleteFile(path))
        XLog::Error(context, "Cannot delete and rename initial file", path, GetLastError());
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, path, base::TextEncoding::Utf8) || !ini) {
        XLog::Error(context, "TryOpenIniFile failed", path, GetLastError());
        return false;
    }

    const base::TDateTime now = Now();
    ini->WriteString("Settings", "Program", kProductName);
    ini->WriteString("Settings", "ProgramCreated", FormatProgramDate(false, GetExecutableDateTime()));
    ini->WriteString("Settings", "Generated", FormatProgramDate(false, now));
    ini->WriteString("Settings", "GeneratedTime", FormatProgramTime(now));
    ini->WriteInteger("Settings", "Windows", OsCode());
    ini->WriteBool("Settings", "x64", IsWow64());
    ini->WriteInteger("Settings", "Version", 2);
    ini->WriteInteger("Errors", "Dump", 0);
    ini->WriteInteger("Duplicates", "Dump", 0);
    ini->WriteInteger("Empty", "Dump", 0);

    InventoryRun run(*ini);
    const uint64_t started = GetTickCount64();
    bool result = AddDevices(run); // a missing device list leaves here as DeviceListError
    if (result)
        WriteClassNames(*ini);
    ini->WriteInteger("Settings", "TimeToGenerate", static_cast<int64_t>(GetTickCount64() - started));
    run.duplicates.clear();
    if (!TryUpdateIniFile(*ini, base::TextEncoding::Utf8))
        XLog::Error(context, "Ini.UpdateFile fail", path, GetLastError());
    XLog::Info(context, "finish: " + std::to_string(run.nextSection));
    return result;
}

bool AllowToHandleDrives() {
    std::lock_guard<std::mutex> lock(g_drivesMutex);
    if (g_allowDrives)
        return *g_allowDrives;
    const char* context = "AllowToHandleDrives";
    bool answer = false;
    try {
        LastErrorKeeper keep;
        // AHCI: a boot-start Microsoft or Intel AHCI driver.
        bool ahci = false, anyStartValue = false;
        for (const char* service : {"System\\CurrentControlSet\\Services\\Msahci",
                                    "System\\CurrentControlSet\\Services\\IastorV"}) {
            RegKey key;
            RegValue start;
            if (RegKey::Open(HKey::LocalMachine, service, KEY_READ, key) != ERROR_SUCCESS ||
                key.QueryValue("Start", start) != ERROR_SUCCESS || start.type != REG_DWORD)
                continue;
            anyStartValue = true;
            if (start.AsDword() == 0)
                ahci = true;
        }
        if (!anyStartValue)
            XLog::Info(context, "Cannot detect AHCI");

        // Disks: every drive present must sit on a bus we may touch.
        bool disksOk = true;
        int examined = 0;
        for (uint32_t n = 0; n <= 16 && disksOk; ++n) {
            uint32_t bus = 0;
            const uint32_t rc = QueryPhysicalDriveBusType(n, &bus);
            if (rc == ERROR_FILE_NOT_FOUND)
                continue;
            const std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(n);
            if (rc != ERROR_SUCCESS) {
                XLog::Error(context, "CreateFile failed", drive, rc);
                disksOk = false;
                break;
            }
            ++examined;
            if (bus <= BusTypeAtapi || bus == BusTypeFibre || (bus >= BusTypeRAID && bus <= BusTypeSas))
                disksOk = false;
        }
        answer = ahci && disksOk && examined > 0;
    } catch (const std::exception& e) {
        XLog::Error(context, std::string("Common error: ") + e.what());
        answer = false;
    }
    g_allowDrives = answer;
    return answer;
}

void ResetDeviceCachesForTesting() {
    {
        std::lock_guard<std::mutex> lock(g_classMutex);
        g_classDescriptions.clear();
    }
    std::lock_guard<std::mutex> lock(g_drivesMutex);
    g_allowDrives.reset();
}

} // namespace devices
