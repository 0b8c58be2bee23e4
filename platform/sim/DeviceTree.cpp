// The simulated device tree: state tables, writing devices and their drivers, changes and reboots.

#include "platform/sim/DeviceTree.h"

#include "base/DateTime.h"
#include "base/DerWriter.h"
#include "base/Hash.h"
#include "base/Text.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/sim/InstallerScript.h"
#include "platform/sim/RegistryStore.h"
#include "platform/sim/State.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform::sim {

namespace fs = std::filesystem;

int EnsureDeviceSchema(SqliteDb& state) {
    return state.Exec(
        "CREATE TABLE IF NOT EXISTS devices(lid TEXT PRIMARY KEY, id TEXT NOT NULL, ord INTEGER NOT NULL,"
        " present INTEGER NOT NULL DEFAULT 1, status INTEGER, problem INTEGER NOT NULL DEFAULT 0,"
        " install_state INTEGER NOT NULL DEFAULT 0, flags_ex INTEGER NOT NULL DEFAULT 0, rank INTEGER,"
        " bus_desc TEXT, install_date INTEGER, first_install_date INTEGER, pending INTEGER NOT NULL DEFAULT "
        "0);"
        "CREATE INDEX IF NOT EXISTS devices_ord ON devices(ord);"
        "CREATE TABLE IF NOT EXISTS physical_drives(number INTEGER PRIMARY KEY, bus INTEGER NOT NULL);");
}

// Looks up one device row by its lower-cased id. It returns false when no row exists and then
// leaves present, status and problem untouched, so the caller's defaults survive. A NULL status
// column also leaves status as it was, so a caller that passes an empty optional can tell whether
// a status was ever stored.
bool ReadDeviceRow(SqliteDb& state, const std::string& lid, bool& present, std::optional<uint32_t>& status,
                   uint32_t& problem) {
    auto q = state.Prepare("SELECT present, status, problem FROM devices WHERE lid = ?");
    q.Bind(1, lid);
    if (q.Step() != SQLITE_ROW)
        return false;
    present = q.Int64(0) != 0;
    if (!q.IsNull(1))
        status = static_cast<uint32_t>(q.Int64(1));
    problem = static_cast<uint32_t>(q.Int64(2));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Registry connection of the device layer

namespace {

// One registry connection shared by every DeviceRegistryDb. The mutex serializes its users, and
// generation records which machine generation the open database belongs to.
struct RegConnection {
    std::mutex mutex;
    std::unique_ptr<SqliteDb> db;
    uint64_t generation = 0;
};

RegConnection& RegConn() {
    static RegConnection* c = new RegConnection; // never destroyed: sets may be released during exit
    return *c;
}

} // namespace

// lock_ is initialized from the shared mutex, so the lock is held for this object's whole lifetime
// and only one DeviceRegistryDb uses the connection at a time. The database is reopened when none
// is open or when the machine generation changed since it was opened. The old handle is dropped
// before the new open is tried. If that open fails, the constructor returns with c.db empty, db_
// never assigned and the message in error_, and the next construction tries again.
DeviceRegistryDb::DeviceRegistryDb() : lock_(RegConn().mutex) {
    Machine& m = Machine::Current();
    auto& c = RegConn();
    uint64_t gen = MachineGeneration();
    if (!c.db || c.generation != gen) {
        c.db.reset();
        auto db = std::make_unique<SqliteDb>();
        if (!db->Open(m.StatePath("registry.db"), SqliteDb::kExisting, error_))
            return;
        c.db = std::move(db);
        c.generation = gen;
    }
    db_ = c.db.get();
}

DeviceRegistryDb::~DeviceRegistryDb() = default;

// ---------------------------------------------------------------------------------------------------
// Classes

const std::vector<DeviceClassInfo>& KnownDeviceClasses() {
    // This is a function-local static, built once on first call and returned by reference.
    // Pointers handed out by FindDeviceClass therefore stay valid for the rest of the program.
    static const std::vector<DeviceClassInfo> classes = {
        {"{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}", "1394", "IEEE 1394 host controllers", 1},
        {"{C166523C-FE0C-4A94-A586-F1A80CFBBF3E}", "AudioEndpoint", "Audio inputs and outputs", 2},
        {"{72631E54-78A4-11D0-BCF7-00AA00B7B32A}", "Battery", "Batteries", 3},
        {"{53D29EF7-377C-4D14-864B-EB3A85769359}", "Biometric", "Biometric devices", 4},
        {"{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}", "Bluetooth", "Bluetooth", 5},
        {"{CA3E7AB9-B4C3-4AE6-8251-579EF933890F}", "Camera", "Cameras", 6},
        {"{4D36E965-E325-11CE-BFC1-08002BE10318}", "CDROM", "DVD/CD-ROM drives", 7},
        {"{4D36E966-E325-11CE-BFC1-08002BE10318}", "Computer", "Computer", 8},
        {"{4D36E967-E325-11CE-BFC1-08002BE10318}", "DiskDrive", "Disk drives", 9},
        {"{4D36E968-E325-11CE-BFC1-08002BE10318}", "Display", "Display adapters", 10},
        {"{E2F84CE7-8EFA-411C-AA69-97454CA4CB57}", "Extension", "Extensions", 11},
        {"{F2E7DD72-6468-4E36-B6F1-6488F42C1B52}", "Firmware", "Firmware", 12},
        {"{4D36E96A-E325-11CE-BFC1-08002BE10318}", "hdc", "IDE ATA/ATAPI controllers", 13},
        {"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", "HIDClass", "Human Interface Devices", 14},
        {"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", "Image", "Imaging devices", 15},
        {"{4D36E96B-E325-11CE-BFC1-08002BE10318}", "Keyboard", "Keyboards", 16},
        {"{8ECC055D-047F-11D1-A537-0000F8753ED1}", "LegacyDriver", "Non-Plug and Play Drivers", 17},
        {"{4D36E96C-E325-11CE-BFC1-08002BE10318}", "MEDIA", "Sound, video and game controllers", 18},
        {"{4D36E96D-E325-11CE-BFC1-08002BE10318}", "Modem", "Modems", 19},
        {"{4D36E96E-E325-11CE-BFC1-08002BE10318}", "Monitor", "Monitors", 20},
        {"{4D36E96F-E325-11CE-BFC1-08002BE10318}", "Mouse", "Mice and other pointing devices", 21},
        {"{4D36E971-E325-11CE-BFC1-08002BE10318}", "MultiFunction", "Multifunction adapters", 22},
        {"{4D36E972-E325-11CE-BFC1-08002BE10318}", "Net", "Network adapters", 23},
        {"{4D36E978-E325-11CE-BFC1-08002BE10318}", "Ports", "Ports (COM & LPT)", 24},
        {"{4D36E979-E325-11CE-BFC1-08002BE10318}", "Printer", "Printers", 25},
        {"{1ED2BBF9-11F0-4084-B21F-AD83A8E6DCDC}", "PrintQueue", "Print queues", 26},
        {"{50127DC3-0F36-415E-A6CC-4CB3BE910B65}", "Processor", "Processors", 27},
        {"{4D36E97B-E325-11CE-BFC1-08002BE10318}", "SCSIAdapter", "Storage controllers", 28},
        {"{A0A588A4-C46F-4B37-B7EA-C82FE89870C6}", "SDHost", "SD host adapters", 29},
        {"{D94EE5D8-D189-4994-83D2-F68D7D41B0E6}", "SecurityDevices", "Security devices", 30},
        {"{5175D334-C371-4806-B3BA-71FD53C9258D}", "Sensor", "Sensors", 31},
        {"{50DD5230-BA8A-11D1-BF5D-0000F805F530}", "SmartCardReader", "Smart card readers", 32},
        {"{5C4C3332-344D-483C-8739-259E934C9CC8}", "SoftwareComponent", "Software components", 33},
        {"{62F9C741-B25A-46CE-B54C-9BCCCE08B6F2}", "SoftwareDevice", "Software devices", 34},
        {"{4D36E97D-E325-11CE-BFC1-08002BE10318}", "System", "System devices", 35},
        {"{4D36E97E-E325-11CE-BFC1-08002BE10318}", "Unknown", "Other devices", 0},
        {"{36FC9E60-C465-11CF-8056-444553540000}", "USB", "Universal Serial Bus controllers", 36},
        {"{88BAE032-5A81-49F0-BC3D-A4FF138216D6}", "USBDevice", "Universal Serial Bus devices", 37},
        {"{71A27CDD-812A-11D0-BEC7-08002BE2092F}", "Volume", "Storage volumes", 38},
        {"{533C5B84-EC70-11D2-9505-00C04F79DEAF}", "VolumeSnapshot", "Storage volume shadow copies", 39},
        {"{EEC5AD98-8080-425F-922A-DABF3DE3F69A}", "WPD", "Portable Devices", 40},
    };
    return classes;
}

// A linear scan that matches either the GUID string or the class name, ignoring case, so a
// lower-case GUID and the class name in any case find the same entry. It returns the first match,
// or nullptr for an unknown class; callers then write no class-specific values.
const DeviceClassInfo* FindDeviceClass(const std::string& guidOrName) {
    for (const auto& c : KnownDeviceClasses())
        if (base::EqualsNoCase(c.guid, guidOrName) || base::EqualsNoCase(c.name, guidOrName))
            return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Helpers

uint32_t DefaultDeviceStatus(bool hasDriver, uint32_t problem, const std::string& instanceId) {
    uint32_t s = DN_NT_ENUMERATOR | DN_NT_DRIVER | DN_DISABLEABLE;
    if (base::StartsWithNoCase(instanceId, "ROOT\\") || base::StartsWithNoCase(instanceId, "HTREE\\"))
        s |= DN_ROOT_ENUMERATED;
    // Only a device that has a driver and no problem counts as loaded and started. Every other
    // case gets DN_HAS_PROBLEM. A pending restart also reports DN_NEED_RESTART and
    // DN_DRIVER_LOADED, but never DN_STARTED. For example, problem 0 with no driver yields the
    // base flags plus DN_HAS_PROBLEM.
    if (problem == 0 && hasDriver)
        return s | DN_DRIVER_LOADED | DN_STARTED;
    s |= DN_HAS_PROBLEM;
    if (problem == CM_PROB_NEED_RESTART)
        s |= DN_NEED_RESTART | DN_DRIVER_LOADED;
    return s;
}

// Parses an "m-d-y" date. The trailing %c makes sscanf return 4 when anything follows the year, so
// such strings are rejected, as are partial parses and impossible calendar dates. Every failure
// yields 0, which later code treats as "no time".
uint64_t DriverDateToFileTime(const std::string& date) {
    int m = 0, d = 0, y = 0;
    char tail = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d%c", &m, &d, &y, &tail) != 3 || !base::IsValidDate(y, m, d))
        return 0;
    return base::DateTimeToFileTime(base::EncodeDate(y, m, d));
}

// Packs up to four dot-separated 16-bit fields into one 64-bit number, with the first field
// highest, so versions compare as plain integers. Missing trailing fields count as zero: "10.1"
// gives (10 << 48) | (1 << 32). Each field is trimmed and must be 1 to 5 digits with a value of at
// most 0xFFFF. A bad or empty field, or more than four parts, returns 0.
uint64_t ParseDriverVersion(const std::string& version) {
    auto parts = base::Split(version, '.');
    if (parts.empty() || parts.size() > 4)
        return 0;
    uint64_t v = 0;
    // The loop always runs four times, even with fewer parts, so the first field lands in the top
    // 16 bits whatever the part count.
    for (size_t i = 0; i < 4; ++i) {
        uint64_t n = 0;
        if (i < parts.size()) {
            std::string p = base::Trim(parts[i]);
            if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
                return 0;
            n = std::stoull(p);
            if (n > 0xFFFF)
                return 0;
        }
        v = (v << 16) | n;
    }
    return v;
}

uint32_t BusTypeFromName(const std::string& bus) {
    static const std::pair<const char*, uint32_t> names[] = {
        {"SCSI", BusTypeScsi},
        {"ATAPI", BusTypeAtapi},
        {"ATA", BusTypeAta},
        {"IDE", BusTypeAta},
        {"1394", BusType1394},
        {"SSA", BusTypeSsa},
        {"Fibre", BusTypeFibre},
        {"FC", BusTypeFibre},
        {"USB", BusTypeUsb},
        {"RAID", BusTypeRAID},
        {"iSCSI", BusTypeiScsi},
        {"SAS", BusTypeSas},
        {"SATA", BusTypeSata},
        {"SD", BusTypeSd},
        {"MMC", BusTypeMmc},
        {"Virtual", BusTypeVirtual},
        {"Spaces", BusTypeSpaces},
        {"NVMe", BusTypeNvme},
        {"FileBackedVirtual", BusTypeFileBackedVirtual},
    };
    // Exact case-insensitive match, so "ATA" never matches "ATAPI" and the table order does not
    // matter. Several spellings share one type (ATA/IDE, Fibre/FC). Unknown or empty names give
    // BusTypeUnknown.
    for (const auto& [name, type] : names)
        if (base::EqualsNoCase(name, bus))
            return type;
    return BusTypeUnknown;
}

namespace {

// Formats the value as zero-padded decimal of at least four digits, for example 12 becomes "0012".
// These strings name the numbered driver subkeys under a class key.
std::string Hex4(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", v);
    return buf;
}

// Serializes the 64-bit file time little-endian, lowest byte first, as the 8 raw bytes stored in
// DriverDateData.
std::string FileTimeBytes(uint64_t ft) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[static_cast<size_t>(i)] = static_cast<char>((ft >> (8 * i)) & 0xFF);
    return b;
}

// Derives a rank from where matchingId occurs, ignoring case. The i-th hardware id gives
// 0x00FF0000 + i, the i-th compatible id gives 0x00FF2000 + i, and no match gives 0x00FF3FFF. For
// example, matching the second hardware id gives 0x00FF0001. Hardware-id matches therefore rank
// below compatible-id matches as long as the lists stay under 0x2000 entries.
uint32_t DerivedRank(const DeviceSpec& d, const std::string& matchingId) {
    for (size_t i = 0; i < d.hardwareIds.size(); ++i)
        if (base::EqualsNoCase(d.hardwareIds[i], matchingId))
            return 0x00FF0000u + static_cast<uint32_t>(i);
    for (size_t i = 0; i < d.compatibleIds.size(); ++i)
        if (base::EqualsNoCase(d.compatibleIds[i], matchingId))
            return 0x00FF2000u + static_cast<uint32_t>(i);
    return 0x00FF3FFFu;
}

// The text of an indirect string ("@oem3.inf,%key%;Text" -> "Text").
std::string ResolvedText(const std::string& s) {
    // Only a string that starts with '@' and contains a ';' is cut, after its first ';'. Any other
    // string, including an '@' string with no ';', comes back unchanged.
    if (!s.empty() && s[0] == '@') {
        auto semi = s.find(';');
        if (semi != std::string::npos)
            return s.substr(semi + 1);
    }
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// DeviceWriter

DeviceWriter::DeviceWriter(SqliteDb& registry, SqliteDb& state, const MachineProfile& profile)
    : reg_(registry), state_(state), profile_(profile) {}

// Makes sure HKLM\<kClassPath>\<upper-cased GUID> exists. The GUID is marked done in classDone_
// before any work, so this writer attempts each GUID at most once, even after a failure. An
// unknown class gets a bare key. A known class gets its description as the default value and its
// name as Class, but only when the key has no "class" value yet, so values from an earlier run are
// kept.
int DeviceWriter::EnsureClass(const std::string& classGuid) {
    std::string key = base::AsciiUpper(classGuid);
    if (key.empty() || classDone_.count(key))
        return SQLITE_OK;
    classDone_[key] = true;
    const DeviceClassInfo* info = FindDeviceClass(key);
    int64_t id = 0;
    bool created = false;
    int rc = RegCreateKeyPath(reg_, std::string("HKLM\\") + kClassPath + "\\" + key, id, &created);
    if (rc != SQLITE_OK || !info)
        return rc;
    auto q = reg_.Prepare("SELECT 1 FROM vals WHERE key = ? AND lname = 'class'");
    q.Bind(1, id);
    bool hasName = q.Step() == SQLITE_ROW;
    q.Reset();
    if (hasName)
        return SQLITE_OK;
    RegValue desc = RegValue::Sz(info->description), name = RegValue::Sz(info->name);
    rc = RegPutValue(reg_, id, "", desc.type, desc.data);
    if (rc == SQLITE_OK)
        rc = RegPutValue(reg_, id, "Class", name.type, name.data);
    return rc;
}

// Services are cached by lower-case name, so each one is handled once per writer. Values are
// written only into a key created by this call, so an existing service keeps its settings.
// ImagePath uses the lower-cased name and DisplayName keeps the given case. For example, "iaStorV"
// gets \SystemRoot\System32\drivers\iastorv.sys.
int DeviceWriter::EnsureService(const std::string& name, uint32_t start, uint32_t type) {
    std::string lname = base::AsciiLower(name);
    if (name.empty() || serviceDone_.count(lname))
        return SQLITE_OK;
    serviceDone_[lname] = true;
    int64_t id = 0;
    bool created = false;
    int rc = RegCreateKeyPath(reg_, std::string("HKLM\\") + kServicesPath + "\\" + name, id, &created);
    if (rc != SQLITE_OK || !created)
        return rc;
    const std::pair<const char*, RegValue> values[] = {
        {"Type", RegValue::Dword(type)},
        {"Start", RegValue::Dword(start)},
        {"ErrorControl", RegValue::Dword(1)},
        {"ImagePath", RegValue::ExpandSz("\\SystemRoot\\System32\\drivers\\" + lname + ".sys")},
        {"DisplayName", RegValue::Sz(name)},
    };
    for (const auto& [n, v] : values)
        if ((rc = RegPutValue(reg_, id, n, v.type, v.data)) != SQLITE_OK)
            return rc;
    return SQLITE_OK;
}

// The instance id must be non-empty and contain exactly two backslashes, or SQLITE_MISUSE is
// returned before anything is written. The work then runs in order: class key, service (start 3),
// driver key, Enum key and values, and finally the state row.
int DeviceWriter::Add(const DeviceSpec& d) {
    if (d.id.empty() || std::count(d.id.begin(), d.id.end(), '\\') != 2)
        return SQLITE_MISUSE;
    int rc = SQLITE_OK;
    // nextOrder_ starts negative, meaning "not loaded yet". The first Add reads MAX(ord)+1, so
    // devices added later follow existing ones: with ords 0..9 already present the next is 10, and
    // on an empty table it is 0.
    if (nextOrder_ < 0) {
        auto q = state_.Prepare("SELECT COALESCE(MAX(ord), -1) + 1 FROM devices");
        nextOrder_ = q.Step() == SQLITE_ROW ? q.Int64(0) : 0;
    }
    std::string guidLower = base::AsciiLower(d.classGuid);
    if (!d.classGuid.empty() && (rc = EnsureClass(d.classGuid)) != SQLITE_OK)
        return rc;
    if (!d.service.empty() && (rc = EnsureService(d.service, 3)) != SQLITE_OK)
        return rc;

    // The driver key first: the Enum key names it.
    std::string driverValue, matchingId;
    // A driver key is written only when the spec has both a driver and a class GUID. The first
    // driver for a class scans that class key's four-digit numeric subkeys and continues after the
    // highest one: with 0000 and 0003 present the next is 0004. The counter is then cached in
    // nextDriverIndex_ and incremented for each later driver of the class.
    if (d.driver && !guidLower.empty()) {
        std::string upper = base::AsciiUpper(d.classGuid);
        auto it = nextDriverIndex_.find(upper);
        if (it == nextDriverIndex_.end()) {
            uint32_t next = 0;
            int64_t classId = 0;
            if (RegFindKey(reg_, std::string("HKLM\\") + kClassPath + "\\" + upper, classId) == SQLITE_OK) {
                auto q = reg_.Prepare("SELECT name FROM keys WHERE parent = ?");
                q.Bind(1, classId);
                while (q.Step() == SQLITE_ROW) {
                    std::string n = q.Text(0);
                    if (n.size() == 4 && n.find_first_not_of("0123456789") == std::string::npos)
                        next = std::max(next, static_cast<uint32_t>(std::stoul(n)) + 1);
                }
            }
            it = nextDriverIndex_.emplace(upper, next).first;
        }
        std::string index = Hex4(it->second++);
        // The Enum key's Driver value names this key by lower-case GUID plus index, for example
        // "{guid}\0004".
        driverValue = guidLower + "\\" + index;
        const DriverSpec& dr = *d.driver;
        // matchingId defaults to the first hardware id, lower-cased, or to empty when there is
        // none. The description defaults to the device's resolved DeviceDesc text.
        matchingId = dr.matchingId.empty()
                         ? base::AsciiLower(d.hardwareIds.empty() ? std::string() : d.hardwareIds[0])
                         : dr.matchingId;
        std::string desc = dr.desc.empty() ? ResolvedText(d.deviceDesc) : dr.desc;
        int64_t key = 0;
        if ((rc = RegCreateKeyPath(reg_, std::string("HKLM\\") + kClassPath + "\\" + upper + "\\" + index,
                                   key)) != SQLITE_OK)
            return rc;
        const std::pair<const char*, RegValue> values[] = {
            {"DriverDate", RegValue::Sz(dr.date)},
            {"DriverDateData", RegValue::Binary(FileTimeBytes(DriverDateToFileTime(dr.date)))},
            {"DriverVersion", RegValue::Sz(dr.version)},
            {"InfPath", RegValue::Sz(dr.inf)},
            {"InfSection", RegValue::Sz(dr.section)},
            {"ProviderName", RegValue::Sz(dr.provider)},
            {"MatchingDeviceId", RegValue::Sz(matchingId)},
            {"DriverDesc", RegValue::Sz(desc)},
        };
        for (const auto& [n, v] : values)
            if ((rc = RegPutValue(reg_, key, n, v.type, v.data)) != SQLITE_OK)
                return rc;
        // infs_ gathers per lower-cased INF name what WriteInfFiles later renders, so
        // WriteInfFiles must run after all Add calls. Package fields are copied from whichever
        // device reaches the INF while it still has no models. Each later device adds its
        // section's service and a model only for a matching id not seen yet (case-insensitive),
        // keeping first-seen order.
        auto& inf = infs_[base::AsciiLower(dr.inf)];
        if (inf.models.empty()) {
            inf.provider = dr.provider;
            inf.version = dr.version;
            inf.date = dr.date;
            inf.classGuid = d.classGuid;
            inf.package = dr.package;
        }
        if (!d.service.empty())
            inf.services.emplace(dr.section, d.service);
        bool seen = false;
        for (const auto& m : inf.models)
            seen = seen || base::EqualsNoCase(m.hardwareId, matchingId);
        if (!seen && !matchingId.empty())
            inf.models.push_back({desc, dr.section, matchingId, ResolvedText(d.mfg)});
    }

    int64_t key = 0;
    if ((rc = RegCreateKeyPath(reg_, std::string("HKLM\\") + kEnumPath + "\\" + d.id, key)) != SQLITE_OK)
        return rc;
    std::vector<std::pair<std::string, RegValue>> values;
    // sz skips empty strings, so an unset text field leaves no value at all rather than an empty
    // one. Capabilities is written only when non-zero, UINumber and Address only when set, and
    // ConfigFlags always. The extra values come last, in their given order.
    auto sz = [&](const char* name, const std::string& v) {
        if (!v.empty())
            values.emplace_back(name, RegValue::Sz(v));
    };
    sz("DeviceDesc", d.deviceDesc);
    sz("LocationInformation", d.location);
    if (d.capabilities)
        values.emplace_back("Capabilities", RegValue::Dword(d.capabilities));
    if (d.uiNumber)
        values.emplace_back("UINumber", RegValue::Dword(*d.uiNumber));
    if (d.address)
        values.emplace_back("Address", RegValue::Dword(*d.address));
    sz("ContainerID", d.containerId);
    if (!d.hardwareIds.empty())
        values.emplace_back("HardwareID", RegValue::MultiSz(d.hardwareIds));
    if (!d.compatibleIds.empty())
        values.emplace_back("CompatibleIDs", RegValue::MultiSz(d.compatibleIds));
    sz("ClassGUID", guidLower);
    // The Class value is written only for a class found in the known-class table.
    if (const DeviceClassInfo* info = guidLower.empty() ? nullptr : FindDeviceClass(guidLower))
        sz("Class", info->name);
    sz("Driver", driverValue);
    sz("Mfg", d.mfg);
    sz("Service", d.service);
    values.emplace_back("ConfigFlags", RegValue::Dword(d.configFlags));
    sz("FriendlyName", d.friendlyName);
    sz("ParentIdPrefix", d.parentIdPrefix);
    for (const auto& extra : d.extraValues)
        values.push_back(extra);
    for (const auto& [n, v] : values)
        if ((rc = RegPutValue(reg_, key, n, v.type, v.data)) != SQLITE_OK)
            return rc;

    // An explicit problem is kept as given. A present device with no driver, no explicit status
    // and no problem gets CM_PROB_FAILED_INSTALL. The disabled config flag overrides every other
    // problem with CM_PROB_DISABLED. An explicit status is stored verbatim, otherwise it is
    // derived from driver and problem.
    uint32_t problem = d.problem;
    if (problem == 0 && !d.driver && d.present && !d.status)
        problem = CM_PROB_FAILED_INSTALL;
    if (d.configFlags & CONFIGFLAG_DISABLED)
        problem = CM_PROB_DISABLED;
    uint32_t status = d.status ? *d.status : DefaultDeviceStatus(d.driver.has_value(), problem, d.id);
    // Rows are keyed on the lower-cased id, so re-adding an id in any case replaces its row. The
    // replacement also takes a new ord at the end of the order.
    auto ins = state_.Prepare("INSERT OR REPLACE INTO devices(lid, id, ord, present, status, problem, "
                              "install_state, flags_ex, rank,"
                              " bus_desc, install_date, first_install_date, pending) VALUES(?, ?, ?, ?, ?, "
                              "?, ?, ?, ?, ?, ?, ?, ?)");
    ins.Bind(1, base::AsciiLower(d.id)).Bind(2, d.id).Bind(3, nextOrder_++).Bind(4, d.present ? 1 : 0);
    ins.Bind(5, status).Bind(6, problem).Bind(7, d.installState).Bind(8, d.flagsEx);
    // Rank comes from the spec if set, is derived for a device with a driver, and is NULL
    // otherwise. matchingId stays empty when no driver key was written, for instance with a driver
    // but no class GUID.
    if (d.rank)
        ins.Bind(9, *d.rank);
    else if (d.driver)
        ins.Bind(9, DerivedRank(d, matchingId));
    else
        ins.BindNull(9);
    // An empty bus description and zero install dates are stored as NULL, not as "" or 0.
    if (d.busDesc.empty())
        ins.BindNull(10);
    else
        ins.Bind(10, d.busDesc);
    if (d.installDate)
        ins.Bind(11, static_cast<int64_t>(d.installDate));
    else
        ins.BindNull(11);
    if (d.firstInstallDate)
        ins.Bind(12, static_cast<int64_t>(d.firstInstallDate));
    else
        ins.BindNull(12);
    ins.Bind(13, d.pending);
    if (ins.Step() != SQLITE_DONE)
        return ins.Code();
    // count_ counts only rows that were inserted successfully.
    ++count_;
    return SQLITE_OK;
}

namespace {

// Stand-in bytes for a service binary: a PE-like start and the file's identity.
std::string ServiceBinary(const std::string& name, const std::string& version) {
    // Builds exactly 4096 bytes. "MZ\x90" is followed by 61 zero bytes, so the text starts at
    // offset 64, then the DOS line and "name version", padded with zeros. Different names or
    // versions therefore give different bytes and different catalog hashes. Text running past 4096
    // bytes is cut off.
    std::string out = "MZ\x90";
    out += std::string(61, '\0');
    out += "This program cannot be run in DOS mode.\r\n" + name + " " + version + "\r\n";
    out.resize(4096, '\0');
    return out;
}

// The catalog's "OS" attribute for the machine's Windows, as signing tools name it.
std::string CatalogOsName(const MachineProfile& p) {
    // Example mappings: major 10 or above gives "_v100", and "_v100_X64" on 64-bit. Version 6.3
    // gives "_v63". Versions 6.2 and 6.1 give "8" and "7" plus the arch, any other 6.x gives
    // "Vista" plus the arch, and anything older gives "XP" plus the arch. So 6.1 on 64-bit yields
    // "7X64".
    const char* arch = p.is64 ? "X64" : "X86";
    if (p.major >= 10)
        return p.is64 ? "_v100_X64" : "_v100";
    if (p.major == 6 && p.minor == 3)
        return p.is64 ? "_v63_X64" : "_v63";
    if (p.major == 6 && p.minor == 2)
        return std::string("8") + arch;
    if (p.major == 6 && p.minor == 1)
        return std::string("7") + arch;
    if (p.major == 6)
        return std::string("Vista") + arch;
    return std::string("XP") + arch;
}

// A security catalog listing the package's files: PKCS#7 SignedData around a certificate trust list,
// left without a signer (the machine has no signing key; the store keeps what it was given).
std::string PackageCatalog(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& osName, int64_t signedAt) {
    using namespace base::der;
    constexpr const char* kNameValue = "1.3.6.1.4.1.311.12.2.1";
    constexpr uint32_t kNameValueFlags = 0x10010001; // authenticated, ASCII name and value
    // Each attribute is a SEQUENCE of the tag name under tag 0x1E, the flags integer, and the
    // value as UTF-16 octets.
    auto nameValue = [&](const std::string& tag, const std::string& value) {
        return Seq(Tlv(0x1E, Utf16(tag, true, false)) + Int(kNameValueFlags) +
                   Octets(Utf16(value, false, true)));
    };
    std::string members;
    // Members follow the order of files. Each member is identified by the SHA-1 hex text of the
    // file bytes as UTF-16 octets. It carries two attributes: the file name, and a structure that
    // wraps the raw digest bytes.
    for (const auto& [name, bytes] : files) {
        const std::string sha1 = base::Sha1Hex(bytes, true);
        const std::string indirect = Seq(Seq(Oid("1.3.6.1.4.1.311.2.1.25")) +
                                         Seq(Seq(Oid("1.3.14.3.2.26") + Null()) + Octets(HexBytes(sha1))));
        members += Seq(Octets(Utf16(sha1, false, true)) +
                       SetOf({Seq(Oid(kNameValue) + SetOf({nameValue("File", name)})),
                              Seq(Oid("1.3.6.1.4.1.311.2.1.4") + SetOf({indirect}))}));
    }
    // The list identifier is the first 32 hex digits of the SHA-1 of all member bytes, so it
    // changes whenever any listed file changes. signedAt is the timestamp, and the OS attribute
    // sits in context tag 0.
    const std::string list =
        Seq(Seq(Oid("1.3.6.1.4.1.311.12.1.1")) + Octets(HexBytes(base::Sha1Hex(members).substr(0, 32))) +
            UtcTime(signedAt) + Seq(Oid("1.3.6.1.4.1.311.12.1.2") + Null()) + Seq(members) +
            Ctx0(Seq(Seq(Oid(kNameValue) + Octets(nameValue("OS", osName))))));
    // Version 1, followed by two empty sets around the wrapped list.
    const std::string signedData =
        Seq(Int(1) + Set("") + Seq(Oid("1.3.6.1.4.1.311.10.1") + Ctx0(list)) + Set(""));
    return Seq(Oid("1.2.840.113549.1.7.2") + Ctx0(signedData));
}

// Directory creation errors are ignored here; if the directory is missing the open fails and the
// stream state reports it as the write error. A non-zero fileTime sets both the access and the
// modification time, converted to whole Unix seconds. The result of utimensat is not checked, and
// a zero fileTime leaves the times as written.
bool WriteHostFile(const fs::path& path, const std::string& bytes, uint64_t fileTime, std::string& error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        error = "cannot write " + path.string();
        return false;
    }
    // A package's files carry its driver's date, as a freshly staged package has them.
    if (fileTime) {
        struct timespec times[2] = {};
        times[0].tv_sec = times[1].tv_sec =
            static_cast<time_t>(base::DateTimeToUnix(base::FileTimeToDateTime(fileTime)));
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    return true;
}

} // namespace

// Renders every INF gathered by Add into drive_c\Windows\INF under the machine folder, skipping
// names that already exist. When stage is true, third-party packages (names starting with "oem")
// are also placed in the driver store and recorded in the state database. On the first failure it
// returns false with error set, and files already written stay on disk.
bool DeviceWriter::WriteInfFiles(const std::string& machineFolder, bool stage, std::string& error) {
    const fs::path windows = fs::path(machineFolder) / "drive_c" / "Windows";
    const fs::path dir = windows / "INF";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The decoration chosen by bitness names both the Manufacturer target and the Models section,
    // so the two always agree.
    const char* decoration = profile_.is64 ? "NTamd64" : "NTx86";
    for (const auto& [name, inf] : infs_) {
        fs::path path = dir / name;
        if (fs::exists(path, ec))
            continue; // written by an earlier run: keep what the machine has
        const bool thirdParty = base::StartsWithNoCase(name, "oem");
        // The package name defaults to the INF name. Its stem names the catalog, so "pkg.inf" gets
        // "pkg.cat".
        const std::string package = inf.package.empty() ? name : inf.package;
        const std::string stem = fs::path(package).stem().string();
        const DeviceClassInfo* cls = FindDeviceClass(inf.classGuid);
        // An unparsable date leaves the fields zero and renders as "00/00/0000" in DriverVer.
        int m = 0, d = 0, y = 0;
        std::sscanf(inf.date.c_str(), "%d-%d-%d", &m, &d, &y);
        char date[16];
        std::snprintf(date, sizeof date, "%02d/%02d/%04d", m, d, y);
        std::string text = "; " + package + "\r\n\r\n[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n";
        text += "Class=" + std::string(cls ? cls->name : "Unknown") + "\r\n";
        text += "ClassGuid=" + inf.classGuid + "\r\nProvider=%ProviderName%\r\n";
        text += "DriverVer=" + std::string(date) + "," + inf.version + "\r\n";
        if (thirdParty)
            text += "CatalogFile=" + stem + ".cat\r\n";
        text += "\r\n[Manufacturer]\r\n%MfgName%=Models," + std::string(decoration) + "\r\n\r\n";
        text += "[Models." + std::string(decoration) + "]\r\n";
        // Install sections are collected in a std::set, so each is emitted once, in sorted order,
        // even when several models share it.
        std::set<std::string> sections;
        for (size_t i = 0; i < inf.models.size(); ++i) {
            text += "%Dev" + std::to_string(i) + "%=" + inf.models[i].section + ", " +
                    inf.models[i].hardwareId + "\r\n";
            sections.insert(inf.models[i].section);
        }
        // The service binaries the package brings (third-party packages only: in-box ones live elsewhere).
        std::vector<std::pair<std::string, std::string>> binaries;
        // Only third-party packages whose section has a service get CopyFiles, Services and
        // Service sections plus a binary. Other sections get just an AddReg line and an empty
        // AddReg section. Binaries are deduplicated by file name, so two sections that install the
        // same service bring one file.
        for (const auto& s : sections) {
            auto svc = inf.services.find(s);
            const bool copies = thirdParty && svc != inf.services.end();
            text += "\r\n[" + s + "]\r\n";
            if (copies)
                text += "CopyFiles=" + s + ".CopyFiles\r\n";
            text += "AddReg=" + s + ".AddReg\r\n\r\n[" + s + ".AddReg]\r\n";
            if (!copies)
                continue;
            const std::string file = base::AsciiLower(svc->second) + ".sys";
            text += "\r\n[" + s + ".CopyFiles]\r\n" + file + "\r\n\r\n[" + s +
                    ".Services]\r\nAddService=" + svc->second + ",0x00000002," + s + ".Service\r\n\r\n[" + s +
                    ".Service]\r\nServiceType=1\r\nStartType=3\r\nErrorControl=1\r\nServiceBinary=%12%\\" +
                    file + "\r\n";
            if (std::none_of(binaries.begin(), binaries.end(),
                             [&](const auto& b) { return b.first == file; }))
                binaries.emplace_back(file, ServiceBinary(file, inf.version));
        }
        // DestinationDirs and the source disk sections appear only when some binary is copied,
        // matching the DiskName string written below.
        if (!binaries.empty()) {
            text +=
                "\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[SourceDisksNames]\r\n1=%DiskName%\r\n\r\n"
                "[SourceDisksFiles]\r\n";
            for (const auto& b : binaries)
                text += b.first + "=1\r\n";
        }
        // MfgName is the first model's manufacturer, falling back to the provider when there are
        // no models or that field is empty.
        std::string mfg = inf.models.empty() || inf.models[0].mfg.empty() ? inf.provider : inf.models[0].mfg;
        text += "\r\n[Strings]\r\nProviderName=\"" + inf.provider + "\"\r\nMfgName=\"" + mfg + "\"\r\n";
        if (!binaries.empty())
            text += "DiskName=\"" + inf.provider + " Driver Disk\"\r\n";
        for (size_t i = 0; i < inf.models.size(); ++i)
            text += "Dev" + std::to_string(i) + "=\"" + inf.models[i].desc + "\"\r\n";
        const uint64_t fileTime = DriverDateToFileTime(inf.date);
        if (!WriteHostFile(path, text, fileTime, error))
            return false;
        // Staging happens only for third-party INFs on runs asked to stage; RunWriter asks only
        // when seeding a new machine.
        if (!thirdParty || !stage)
            continue;

        // The package as the device installer stages it; the service binaries also where the INF puts them.
        const std::string storeName = DriverStoreFolderName(package, text, profile_.is64);
        const fs::path store = windows / "System32" / "DriverStore" / "FileRepository" / storeName;
        // The catalog lists the binaries plus the INF itself under its lower-cased package name.
        std::vector<std::pair<std::string, std::string>> members = binaries;
        members.emplace_back(base::AsciiLower(package), text);
        // An INF dated back on purpose (to rank below any real driver) has a catalog signed in our time.
        const int64_t signedAt = static_cast<int64_t>(
            base::DateTimeToUnix(std::max(base::FileTimeToDateTime(fileTime), base::EncodeDate(2020, 1, 2))));
        // The store receives the INF and its catalog first. Each binary is then written twice,
        // into the store folder and into System32\drivers, and any failed write returns with the
        // message WriteHostFile set.
        if (!WriteHostFile(store / base::AsciiLower(package), text, fileTime, error) ||
            !WriteHostFile(store / (stem + ".cat"),
                           PackageCatalog(members, CatalogOsName(profile_), signedAt), fileTime, error))
            return false;
        for (const auto& [file, bytes] : binaries)
            if (!WriteHostFile(store / file, bytes, fileTime, error) ||
                !WriteHostFile(windows / "System32" / "drivers" / file, bytes, fileTime, error))
                return false;
        // The record holds the published INF name, the package name, the catalog name and the
        // store folder's Windows path; the last field is left empty.
        StagedInf staged{name, package, stem + ".cat",
                         "C:\\Windows\\System32\\DriverStore\\FileRepository\\" + storeName, ""};
        if (RecordStagedInf(state_, staged) != SQLITE_OK) {
            error = "cannot record " + name + " in the driver store: " + state_.ErrorMessage();
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Seeding and changes

namespace {

// AHCI and stornvme get start 0 and iaStorV start 3. The chain stops at the first failure. Version
// 6.1 yields Msahci and iaStorV, while version 10 yields storahci, iaStorV and stornvme.
int SeedStorageServices(DeviceWriter& w, const MachineProfile& p) {
    // Windows 8 renamed the in-box AHCI driver: Msahci before, storahci after; iaStorV ships in both.
    bool modern = p.major > 6 || (p.major == 6 && p.minor >= 2);
    int rc = modern ? w.EnsureService("storahci", 0) : w.EnsureService("Msahci", 0);
    if (rc == SQLITE_OK && p.major >= 6)
        rc = w.EnsureService("iaStorV", 3);
    if (rc == SQLITE_OK && modern)
        rc = w.EnsureService("stornvme", 0);
    return rc;
}

// The schema is created before any transaction is opened. The registry transaction wraps the state
// transaction, so both databases are written within one unit of work. Every known class key is
// ensured even when no device uses it. Devices are added until the first failure, whose id goes
// into error. INF files are written last, outside both transactions, and staged only for a new
// machine.
bool RunWriter(SqliteDb& reg, SqliteDb& state, const MachineProfile& p,
               const std::vector<DeviceSpec>& devices, bool newMachine, const std::string& folder,
               std::string& error) {
    if (EnsureDeviceSchema(state) != SQLITE_OK) {
        error = "cannot create the device tables: " + state.ErrorMessage();
        return false;
    }
    DeviceWriter w(reg, state, p);
    int rc = reg.Transaction([&] {
        return state.Transaction([&] {
            int r = newMachine ? SeedStorageServices(w, p) : SQLITE_OK;
            for (const auto& c : KnownDeviceClasses())
                if (r == SQLITE_OK)
                    r = w.EnsureClass(c.guid);
            for (const auto& d : devices) {
                if (r != SQLITE_OK)
                    break;
                r = w.Add(d);
                if (r != SQLITE_OK)
                    error = "cannot add device " + d.id;
            }
            return r;
        });
    });
    if (rc != SQLITE_OK) {
        // The generic message is used only when no device-specific one was set.
        if (error.empty())
            error = "cannot write the devices: " + reg.ErrorMessage() + " / " + state.ErrorMessage();
        return false;
    }
    return w.WriteInfFiles(folder, newMachine, error);
}

} // namespace

// Opens both databases straight from the given folder rather than through the current machine. A
// profile named "demo" selects DemoDevices, and every other profile uses BaseDevices.
bool SeedDevices(const std::string& machineFolder, const MachineProfile& profile, std::string& error) {
    SqliteDb reg, state;
    if (!reg.Open(machineFolder + "/registry.db", SqliteDb::kExisting, error) ||
        !state.Open(machineFolder + "/state.db", SqliteDb::kExisting, error))
        return false;
    std::vector<DeviceSpec> devices = profile.name == "demo" ? DemoDevices(profile) : BaseDevices(profile);
    return RunWriter(reg, state, profile, devices, true, machineFolder, error);
}

bool AddDevicesToCurrentMachine(const std::vector<DeviceSpec>& devices, std::string& error) {
    Machine& m = Machine::Current();
    // reg holds the shared registry connection's lock until this function returns, which includes
    // the INF writing in RunWriter.
    DeviceRegistryDb reg;
    if (!reg) {
        error = reg.Error();
        return false;
    }
    StateDb st;
    if (!st) {
        error = st.Error();
        return false;
    }
    return RunWriter(reg.Db(), st.Db(), m.Profile(), devices, false, m.Folder(), error);
}

// Returns Win32-style codes. The Enum key is opened read-write in the 64-bit view. A missing key
// gives ERROR_NO_SUCH_DEVINST, and so does an opened key whose id lacks exactly two backslashes.
// Any other open failure is returned unchanged.
uint32_t ChangeDevice(const std::string& instanceId, const DeviceChange& change) {
    std::string lid = base::AsciiLower(instanceId);
    RegKey key;
    uint32_t err = RegKey::Open(HKey::LocalMachine, std::string(kEnumPath) + "\\" + instanceId,
                                KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, key);
    if (err == ERROR_FILE_NOT_FOUND ||
        (err == ERROR_SUCCESS && std::count(lid.begin(), lid.end(), '\\') != 2))
        return ERROR_NO_SUCH_DEVINST;
    if (err != ERROR_SUCCESS)
        return err;
    RegValue v;
    // Missing ConfigFlags counts as 0. A device counts as having a driver only when its Driver
    // value exists and is non-empty.
    uint32_t configFlags = key.QueryValue("ConfigFlags", v) == ERROR_SUCCESS ? v.AsDword() : 0;
    bool hasDriver = key.QueryValue("Driver", v) == ERROR_SUCCESS && !v.AsString().empty();
    // The disabled flag goes into the registry before the state database is opened. A later state
    // failure therefore still leaves the flag written.
    if (change.disabled) {
        configFlags =
            *change.disabled ? (configFlags | CONFIGFLAG_DISABLED) : (configFlags & ~CONFIGFLAG_DISABLED);
        if ((err = key.SetValue("ConfigFlags", RegValue::Dword(configFlags))) != ERROR_SUCCESS)
            return err;
    }
    StateDb st;
    if (!st || EnsureDeviceSchema(st.Db()) != SQLITE_OK)
        return ERROR_CANTOPEN;
    int rc = st->Transaction([&] {
        // These defaults apply only when no state row exists; ReadDeviceRow otherwise overwrites
        // them with the stored present and problem.
        bool present = true;
        uint32_t problem = hasDriver ? 0 : CM_PROB_FAILED_INSTALL;
        if (configFlags & CONFIGFLAG_DISABLED)
            problem = CM_PROB_DISABLED;
        std::optional<uint32_t> status;
        const bool exists = ReadDeviceRow(st.Db(), lid, present, status, problem);
        // A missing row is created with only lid, id and the next ord. The other columns take the
        // schema defaults until the UPDATE below fills them.
        if (!exists) {
            auto q = st->Prepare("SELECT COALESCE(MAX(ord), -1) + 1 FROM devices");
            int64_t ord = q.Step() == SQLITE_ROW ? q.Int64(0) : 0;
            q.Reset();
            auto ins = st->Prepare("INSERT INTO devices(lid, id, ord) VALUES(?, ?, ?)");
            ins.Bind(1, lid).Bind(2, instanceId).Bind(3, ord);
            if (ins.Step() != SQLITE_DONE)
                return ins.Code();
        }
        // The status is recomputed when none is stored or when the problem or disabled state
        // changes; otherwise the stored status is kept. Disabling always sets CM_PROB_DISABLED.
        // Enabling clears only a disabled problem, back to 0 or CM_PROB_FAILED_INSTALL depending
        // on the driver, and keeps any other problem. An explicit problem overrides both. Example:
        // enabling a disabled device that has a Driver value gives problem 0 and a started status.
        bool recompute = !status || change.problem || change.disabled;
        if (change.disabled)
            problem =
                *change.disabled
                    ? CM_PROB_DISABLED
                    : (problem == CM_PROB_DISABLED ? (hasDriver ? 0 : CM_PROB_FAILED_INSTALL) : problem);
        if (change.problem)
            problem = *change.problem;
        if (change.present)
            present = *change.present;
        uint32_t newStatus = recompute ? DefaultDeviceStatus(hasDriver, problem, instanceId) : *status;
        // An explicit status is stored as given and is not forced to agree with the problem.
        if (change.status)
            newStatus = *change.status;
        // The status word and the problem number tell the same story.
        if (problem && !change.status)
            newStatus |= DN_HAS_PROBLEM;
        auto up = st->Prepare("UPDATE devices SET present = ?, status = ?, problem = ? WHERE lid = ?");
        up.Bind(1, present ? 1 : 0).Bind(2, newStatus).Bind(3, problem).Bind(4, lid);
        return up.Step() == SQLITE_DONE ? SQLITE_OK : up.Code();
    });
    // Any state-database failure inside the transaction is reported as ERROR_CANTWRITE.
    return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// Applies the effects of a restart in one transaction. First, rows waiting with
// CM_PROB_NEED_RESTART lose their problem and restart bits and become started and loaded. Next,
// any remaining DN_NEED_RESTART bit is cleared. Rows pending removal then become not present.
// Finally, every other pending mark is reset. Removal must run before the final reset, which would
// otherwise erase the kPendingRemove marks it selects by.
bool CompletePendingDeviceOperations(std::string& error) {
    StateDb st;
    if (!st) {
        error = st.Error();
        return false;
    }
    if (EnsureDeviceSchema(st.Db()) != SQLITE_OK) {
        error = "cannot open the device tables: " + st->ErrorMessage();
        return false;
    }
    int rc = st->Transaction([&] {
        // A restart finishes what problem 14 and DN_NEED_RESTART were waiting for.
        int r = st->Exec("UPDATE devices SET problem = 0, status = ((status & ~" +
                         std::to_string(DN_NEED_RESTART | DN_HAS_PROBLEM) + ") | " +
                         std::to_string(DN_STARTED | DN_DRIVER_LOADED) +
                         "), pending = 0 WHERE problem = " + std::to_string(CM_PROB_NEED_RESTART) +
                         ";"
                         "UPDATE devices SET status = (status & ~" +
                         std::to_string(DN_NEED_RESTART) +
                         "), pending = 0"
                         " WHERE status IS NOT NULL AND (status & " +
                         std::to_string(DN_NEED_RESTART) +
                         ") != 0;"
                         "UPDATE devices SET present = 0, pending = 0 WHERE pending = " +
                         std::to_string(kPendingRemove) +
                         ";"
                         "UPDATE devices SET pending = 0 WHERE pending != 0;");
        return r;
    });
    if (rc != SQLITE_OK) {
        error = "cannot complete the pending device operations: " + st->ErrorMessage();
        return false;
    }
    return true;
}

// Replaces the whole physical_drives table. Drive numbers are the list positions 0..n-1, and bus
// names map through BusTypeFromName, so an unknown name is stored as BusTypeUnknown. An empty list
// clears the table. The loop stops at the first failed insert, and the transaction returns that
// code.
bool SetPhysicalDrives(const std::vector<std::string>& buses, std::string& error) {
    StateDb st;
    if (!st) {
        error = st.Error();
        return false;
    }
    if (EnsureDeviceSchema(st.Db()) != SQLITE_OK) {
        error = st->ErrorMessage();
        return false;
    }
    int rc = st->Transaction([&] {
        int r = st->Exec("DELETE FROM physical_drives");
        for (size_t i = 0; i < buses.size() && r == SQLITE_OK; ++i) {
            auto ins = st->Prepare("INSERT INTO physical_drives(number, bus) VALUES(?, ?)");
            ins.Bind(1, static_cast<int64_t>(i)).Bind(2, BusTypeFromName(buses[i]));
            r = ins.Step() == SQLITE_DONE ? SQLITE_OK : ins.Code();
        }
        return r;
    });
    if (rc != SQLITE_OK) {
        error = st->ErrorMessage();
        return false;
    }
    return true;
}

} // namespace platform::sim
