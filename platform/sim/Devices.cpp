// The Setup API and Configuration Manager over the simulated device tree (DeviceTree.h).
// A device information set holds a snapshot of its devices' Enum values, driver keys and state, read
// in one pass when the set is built, so property reads cost no database access; device-node status is
// read live.

#include "platform/Devices.h"
#include "platform/DeviceInstall.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/State.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

using platform::SqliteDb;
using sim::DeviceRegistryDb;
using sim::StateDb;

// Records the code as the thread's last error and returns false, so a failure path can be written
// as a single `return Fail(code)`.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}
// Clears the last error to ERROR_SUCCESS, so a successful call does not leave behind a code from
// an earlier failed call.
bool Ok() {
    SetLastError(ERROR_SUCCESS);
    return true;
}

// UTF-8 into a fixed UTF-16 field, cut to fit with its NUL.
template <size_t N> void PutWide(char16_t (&field)[N], std::string_view utf8) {
    // The text is converted before it is cut, so the limit counts UTF-16 units rather than UTF-8
    // bytes. N - 1 leaves room for the terminator. Example: a field of 4 given "abcdef" stores
    // "abc" followed by NUL.
    std::u16string w = base::Utf8ToUtf16(utf8);
    size_t n = std::min(w.size(), N - 1);
    std::copy_n(w.begin(), n, field);
    field[n] = 0;
}

// Copies a property value the way the W functions do.
bool PutBytes(const std::string& bytes, uint8_t* buffer, uint32_t size, uint32_t* required) {
    // The required size is reported before any check, so a caller refused with
    // ERROR_INSUFFICIENT_BUFFER still learns how much to allocate. A null buffer with size 0 is a
    // size query. It fails with ERROR_INSUFFICIENT_BUFFER unless the value is empty, in which case
    // it succeeds and copies nothing.
    if (required)
        *required = static_cast<uint32_t>(bytes.size());
    if (!buffer && size)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (size < bytes.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return Ok();
}

// Works like PutBytes but counts characters including the NUL, which is always copied. For "abc",
// 4 is required and a buffer of 3 fails. Even an empty string needs a buffer of one character.
bool PutText(const std::string& text, char* buffer, uint32_t chars, uint32_t* required) {
    if (required)
        *required = static_cast<uint32_t>(text.size() + 1);
    if (!buffer && chars)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (chars < text.size() + 1)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return Ok();
}

// Uses the registry's DWORD and QWORD encodings, so unified UINT32 and FILETIME properties carry
// the same bytes a registry value of that type would.
std::string Dword(uint32_t v) {
    return RegValue::Dword(v).data;
}
std::string Qword(uint64_t v) {
    return RegValue::Qword(v).data;
}

// A string of the form "@source;text" yields only the text after the first ';'. Example:
// "@x.inf,%d%;Audio" gives "Audio". A string with '@' but no ';', or any other string, comes back
// unchanged.
std::string ResolvedText(const std::string& s) {
    if (!s.empty() && s[0] == '@') {
        auto semi = s.find(';');
        if (semi != std::string::npos)
            return s.substr(semi + 1);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Snapshot of devices

using Values = std::vector<std::pair<std::string, RegValue>>; // lower-cased name, value

// A linear scan for an exact match. Stored names are the lower-cased lname column, so callers must
// pass lower-case names. With duplicate names, the first in value-id order wins.
const RegValue* FindValue(const Values& values, std::string_view lname) {
    for (const auto& [n, v] : values)
        if (n == lname)
            return &v;
    return nullptr;
}

// The in-memory form of one devices-table row. status and rank stay optional so that "derive it"
// differs from an explicit zero. The defaults (present, no problem) are the starting point for a
// device that has no row.
struct StateRow {
    int64_t ord = 0;
    bool present = true;
    std::optional<uint32_t> status;
    uint32_t problem = 0, installState = 0, flagsEx = 0;
    std::optional<uint32_t> rank;
    std::string busDesc;
    uint64_t installDate = 0, firstInstallDate = 0;
};

// One device as snapshotted: values are its Enum key's values, driver holds the values of its
// driver key under Control\Class, and hasRow tells whether state came from state.db or was derived
// from the registry.
struct Node {
    std::string id, lid;
    Values values;
    GUID classGuid;
    std::string className;
    bool hasDriverKey = false;
    Values driver;
    bool hasRow = false;
    StateRow state;

    // Returns an empty string both for a missing value and for an empty one; callers cannot tell
    // the two apart.
    std::string Sz(std::string_view lname) const {
        const RegValue* v = FindValue(values, lname);
        return v ? v->AsString() : std::string();
    }
    std::string DriverSz(std::string_view lname) const {
        const RegValue* v = FindValue(driver, lname);
        return v ? v->AsString() : std::string();
    }
    // Checks only the Enum Driver value. Whether the key it names exists is tracked separately in
    // hasDriverKey.
    bool HasDriverValue() const { return !Sz("driver").empty(); }
};

// Holds the name (the Class value) and the description (the default value) of one class key.
struct ClassInfo {
    std::string name, description;
};

// Lower-cased and rooted at hklm so they compare with the stored lpath column. The trailing
// backslash limits matches to keys below Enum or Class.
constexpr const char* kEnumPrefix = "hklm\\system\\currentcontrolset\\enum\\";
constexpr const char* kClassPrefix = "hklm\\system\\currentcontrolset\\control\\class\\";

// Values of every key whose stored path starts with prefix (or equals exact when given).
int LoadKeys(SqliteDb& db, const std::string& prefix, const std::string* exact,
             std::unordered_map<std::string, std::pair<std::string, Values>>& out) {
    // Fills out keyed by lower-cased path, holding the path as stored plus its values in value-id
    // order. The LEFT JOIN still yields a key that has no values. Calls may accumulate into the
    // same map.
    SqliteStatement q;
    if (exact) {
        q = db.Prepare(
            "SELECT k.lpath, k.path, v.lname, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id"
            " WHERE k.lpath = ? ORDER BY v.id");
        q.Bind(1, *exact);
    } else {
        // A range over the unique index: every path below prefix ("\" + 1 is "]").
        std::string end = prefix.substr(0, prefix.size() - 1) + "]";
        q = db.Prepare(
            "SELECT k.lpath, k.path, v.lname, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id"
            " WHERE k.lpath > ? AND k.lpath < ? ORDER BY v.id");
        q.Bind(1, prefix).Bind(2, end);
    }
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        // Each value produces its own result row, so one key arrives many times. operator[] merges
        // those rows, and the stored path is taken from the first one.
        auto& entry = out[q.Text(0)];
        if (entry.first.empty())
            entry.first = q.Text(1);
        // A NULL lname comes from the LEFT JOIN for a key with no values; the key is recorded with
        // an empty value list.
        if (!q.IsNull(2))
            entry.second.emplace_back(q.Text(2), RegValue{static_cast<uint32_t>(q.Int64(3)), q.Blob(4)});
    }
    // Mapping SQLITE_DONE to SQLITE_OK lets callers test for SQLITE_OK alone. A step error returns
    // its code and leaves out partly filled.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Counts backslashes below a prefix: 0 for a class GUID key, 1 for a driver key {GUID}\NNNN, 2 for
// a device instance enumerator\device\instance.
size_t Depth(std::string_view rest) {
    return static_cast<size_t>(std::count(rest.begin(), rest.end(), '\\'));
}

// Reads the ten columns of kRowColumns starting at index first. NULL status and rank stay unset, a
// NULL bus description stays empty, and NULL dates become 0.
StateRow ReadRow(const SqliteStatement& q, int first) {
    StateRow r;
    r.ord = q.Int64(first);
    r.present = q.Int64(first + 1) != 0;
    if (!q.IsNull(first + 2))
        r.status = static_cast<uint32_t>(q.Int64(first + 2));
    r.problem = static_cast<uint32_t>(q.Int64(first + 3));
    r.installState = static_cast<uint32_t>(q.Int64(first + 4));
    r.flagsEx = static_cast<uint32_t>(q.Int64(first + 5));
    if (!q.IsNull(first + 6))
        r.rank = static_cast<uint32_t>(q.Int64(first + 6));
    if (!q.IsNull(first + 7))
        r.busDesc = q.Text(first + 7);
    r.installDate = q.IsNull(first + 8) ? 0 : static_cast<uint64_t>(q.Int64(first + 8));
    r.firstInstallDate = q.IsNull(first + 9) ? 0 : static_cast<uint64_t>(q.Int64(first + 9));
    return r;
}

// The order must match ReadRow's column offsets; reordering one without the other shifts every
// field.
constexpr const char* kRowColumns = "ord, present, status, problem, install_state, flags_ex, rank, bus_desc, "
                                    "install_date, first_install_date";

// Every device of the machine (onlyLid: just that one), in enumeration order.
bool LoadNodes(const std::string* onlyLid, std::vector<std::shared_ptr<Node>>& out, uint32_t& error) {
    // State rows are read in a scope of their own, so the state.db connection is released before
    // the registry one is taken. Rows are keyed by lower-case instance ID and joined to Enum keys
    // below.
    std::unordered_map<std::string, StateRow> rows;
    {
        StateDb st;
        // A failure to create the device tables is reported as ERROR_CANTOPEN, the same as a
        // failure to open the database.
        if (!st || sim::EnsureDeviceSchema(st.Db()) != SQLITE_OK) {
            error = ERROR_CANTOPEN;
            return false;
        }
        std::string sql = std::string("SELECT lid, ") + kRowColumns + " FROM devices";
        if (onlyLid)
            sql += " WHERE lid = ?";
        auto q = st->Prepare(sql);
        if (onlyLid)
            q.Bind(1, *onlyLid);
        while (q.Step() == SQLITE_ROW)
            rows.emplace(q.Text(0), ReadRow(q, 1));
    }
    std::unordered_map<std::string, std::pair<std::string, Values>> enumKeys, classKeys;
    {
        DeviceRegistryDb reg;
        if (!reg) {
            error = ERROR_CANTOPEN;
            return false;
        }
        // For a single device, exact is its Enum key path, and LoadKeys ignores the prefix in
        // favour of an equality match.
        std::string exact = onlyLid ? std::string(kEnumPrefix) + *onlyLid : std::string();
        if (LoadKeys(reg.Db(), kEnumPrefix, onlyLid ? &exact : nullptr, enumKeys) != SQLITE_OK) {
            error = ERROR_CANTREAD;
            return false;
        }
        // Only the class key named by ClassGUID and the driver key named by Driver are loaded
        // here. Their return codes are not checked, so a failed read just leaves the class name or
        // driver values empty.
        if (onlyLid) {
            // Just this device's class key and driver key.
            auto it = enumKeys.find(exact);
            if (it != enumKeys.end()) {
                const RegValue* guid = FindValue(it->second.second, "classguid");
                const RegValue* drv = FindValue(it->second.second, "driver");
                if (guid) {
                    // A Driver value has the form {GUID}\NNNN relative to Class, so the class
                    // prefix plus that value is the driver key's path.
                    std::string path = kClassPrefix + base::AsciiLower(guid->AsString());
                    LoadKeys(reg.Db(), "", &path, classKeys);
                }
                if (drv) {
                    std::string path = kClassPrefix + base::AsciiLower(drv->AsString());
                    LoadKeys(reg.Db(), "", &path, classKeys);
                }
            }
        } else if (LoadKeys(reg.Db(), kClassPrefix, nullptr, classKeys) != SQLITE_OK) {
            error = ERROR_CANTREAD;
            return false;
        }
    }
    std::unordered_map<std::string, ClassInfo> classes; // lower-cased GUID text
    const size_t classPrefixLen = std::strlen(kClassPrefix);
    // Only depth-0 keys (the class GUID keys) describe classes. Driver keys sit at depth 1 and are
    // looked up by full path later.
    for (const auto& [lpath, entry] : classKeys) {
        std::string_view rest = std::string_view(lpath).substr(classPrefixLen);
        if (Depth(rest) != 0)
            continue;
        ClassInfo& c = classes[std::string(rest)];
        if (const RegValue* v = FindValue(entry.second, "class"))
            c.name = v->AsString();
        // The empty name is the key's default value, which holds the class description.
        if (const RegValue* v = FindValue(entry.second, ""))
            c.description = v->AsString();
    }
    const size_t enumPrefixLen = std::strlen(kEnumPrefix);
    out.clear();
    // Only depth-2 paths are device instances. Enumerator keys, device keys and subkeys beneath an
    // instance are skipped.
    for (auto& [lpath, entry] : enumKeys) {
        std::string_view rest = std::string_view(lpath).substr(enumPrefixLen);
        if (Depth(rest) != 2)
            continue;
        auto n = std::make_shared<Node>();
        n->lid = std::string(rest);
        // Cuts the stored-case path by the prefix's length. This relies on ASCII lower-casing
        // keeping lengths equal, and it keeps the instance ID spelled as the machine stores it.
        n->id = entry.first.substr(enumPrefixLen);
        n->values = std::move(entry.second);
        // The class name comes from the class key found by ClassGUID, and an Enum Class value then
        // overrides it. A ClassGUID that does not parse gives no class name from the class key.
        std::string guidText = n->Sz("classguid");
        if (!guidText.empty() && GuidFromString(guidText, n->classGuid)) {
            auto c = classes.find(base::AsciiLower(guidText));
            if (c != classes.end())
                n->className = c->second.name;
        }
        if (std::string cls = n->Sz("class"); !cls.empty())
            n->className = cls;
        std::string drv = n->Sz("driver");
        if (!drv.empty()) {
            // hasDriverKey is set only when the key named by Driver exists. A Driver value naming
            // a missing key leaves the device without driver values.
            auto d = classKeys.find(kClassPrefix + base::AsciiLower(drv));
            if (d != classKeys.end()) {
                n->hasDriverKey = true;
                n->driver = d->second.second;
            }
        }
        auto r = rows.find(n->lid);
        if (r != rows.end()) {
            n->hasRow = true;
            n->state = r->second;
        } else {
            // Only in the registry: present, in the state its values imply.
            uint32_t flags = 0;
            // Example: CONFIGFLAG_DISABLED gives CM_PROB_DISABLED even when a driver is set.
            // Otherwise a Driver value gives problem 0, and its absence gives
            // CM_PROB_FAILED_INSTALL. status stays unset, to be derived.
            if (const RegValue* v = FindValue(n->values, "configflags"))
                flags = v->AsDword();
            n->state.problem = (flags & CONFIGFLAG_DISABLED) ? CM_PROB_DISABLED
                               : n->HasDriverValue()         ? 0
                                                             : CM_PROB_FAILED_INSTALL;
        }
        out.push_back(std::move(n));
    }
    // Unordered-map iteration has no set order, so this sort fixes one. Devices with rows come
    // first by ord, then registry-only devices; the lower-case ID breaks all remaining ties.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a->hasRow != b->hasRow)
            return a->hasRow;
        if (a->hasRow && a->state.ord != b->state.ord)
            return a->state.ord < b->state.ord;
        return a->lid < b->lid;
    });
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Device-node handles (process-wide, per machine)

struct DevNodes {
    // Guards ids and byLid. Handles are shared by every set and CM call in the process.
    std::mutex mutex;
    // The machine generation the handles belong to. A new machine invalidates all of them.
    uint64_t generation = 0;
    // Handle h names ids[h - 1], so 0 never names a device and handles count up from 1.
    std::vector<std::string> ids; // DEVINST - 1 -> instance ID
    // Keyed by lower-case ID, so a device always receives the same handle whatever the casing of
    // the ID used to reach it.
    std::unordered_map<std::string, DEVINST> byLid;
};

// Allocated once and never deleted, so the table stays usable from code that runs during static
// destruction at exit.
DevNodes& Nodes() {
    static DevNodes* n = new DevNodes;
    return *n;
}

// When the current machine changes, all handles are dropped and numbering restarts at 1, so an old
// DEVINST may then name a different device. The caller must hold the mutex.
void ResetIfMachineChanged(DevNodes& d) {
    uint64_t gen = sim::MachineGeneration();
    if (d.generation != gen) {
        d.generation = gen;
        d.ids.clear();
        d.byLid.clear();
    }
}

// Returns the existing handle for lid, or appends a new one. Example: the first device seen gets
// 1, the next distinct one 2. The ID stored is the spelling given the first time.
DEVINST DevInstOf(const std::string& id, const std::string& lid) {
    auto& d = Nodes();
    std::lock_guard<std::mutex> lock(d.mutex);
    ResetIfMachineChanged(d);
    auto it = d.byLid.find(lid);
    if (it != d.byLid.end())
        return it->second;
    d.ids.push_back(id);
    DEVINST h = static_cast<DEVINST>(d.ids.size());
    d.byLid.emplace(lid, h);
    return h;
}

// Accepts only 1 through the count of handles issued since the last machine change.
bool IdOfDevInst(DEVINST h, std::string& id) {
    auto& d = Nodes();
    std::lock_guard<std::mutex> lock(d.mutex);
    ResetIfMachineChanged(d);
    if (h == 0 || h > d.ids.size())
        return false;
    id = d.ids[h - 1];
    return true;
}

// Live state of one device: false when the machine does not have it.
bool LiveState(const std::string& id, bool& present, uint32_t& status, uint32_t& problem) {
    // An explicit status in the row is used as it is. Otherwise the Enum key is opened live; a row
    // without a status keeps its present and problem and only the status is derived. No row means
    // present, with the problem derived as LoadNodes derives it. A missing Enum key returns false.
    std::string lid = base::AsciiLower(id);
    std::optional<uint32_t> st;
    bool hasRow = false;
    {
        StateDb db;
        if (!db || sim::EnsureDeviceSchema(db.Db()) != SQLITE_OK)
            return false;
        hasRow = sim::ReadDeviceRow(db.Db(), lid, present, st, problem);
    }
    if (hasRow && st) {
        status = *st;
        return true;
    }
    RegKey key;
    // The 64-bit registry view is used so the Enum tree is found from either process bitness.
    if (RegKey::Open(HKey::LocalMachine, std::string(sim::kEnumPath) + "\\" + id, KEY_READ | KEY_WOW64_64KEY,
                     key) != ERROR_SUCCESS)
        return false;
    RegValue v;
    bool hasDriver = key.QueryValue("Driver", v) == ERROR_SUCCESS && !v.AsString().empty();
    uint32_t flags = key.QueryValue("ConfigFlags", v) == ERROR_SUCCESS ? v.AsDword() : 0;
    if (!hasRow) {
        present = true;
        // The same ConfigFlags and Driver rule as LoadNodes, so snapshot and live state agree for
        // registry-only devices.
        problem = (flags & CONFIGFLAG_DISABLED) ? CM_PROB_DISABLED : hasDriver ? 0 : CM_PROB_FAILED_INSTALL;
    }
    status = sim::DefaultDeviceStatus(hasDriver, problem, id);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Sets

struct DriverEntry {
    // info is what SetupDiEnumDriverInfo hands out. section, infFile, description and hardwareId
    // feed the detail call, and rank and flags feed the install parameters.
    SP_DRVINFO_DATA info;
    std::string section, infFile, description, hardwareId;
    uint64_t infDate = 0;
    uint32_t rank = 0, flags = 0;
};

// params starts from the device's initial FlagsEx. Each driver list is built on demand, and its
// built flag separates "built and empty" from "not built".
struct Element {
    std::shared_ptr<Node> node;
    DEVINST devInst = 0;
    SP_DEVINSTALL_PARAMS params;
    bool classListBuilt = false, compatListBuilt = false;
    std::vector<DriverEntry> classList, compatList;
};

// An HDEVINFO points to one of these. magic lets Valid reject handles that are not sets, and it is
// zeroed before delete.
struct DevInfoSet {
    uint32_t magic = kMagic;
    // When set, SetupDiOpenDeviceInfo refuses devices of another class.
    std::optional<GUID> classGuid;
    std::vector<Element> elements;
    // Position of the first element per DevInst and per lower-case instance ID: callers look elements
    // up once per device, so a walk here would make a scan quadratic.
    std::unordered_map<DEVINST, size_t> byDevInst;
    std::unordered_map<std::string, size_t> byLid;
    static constexpr uint32_t kMagic = 0x56444953; // "VDIS"
};

namespace {

// Rejects null, INVALID_DEVINFO_HANDLE and any object whose magic does not match.
DevInfoSet* Valid(HDEVINFO set) {
    if (!set || set == INVALID_DEVINFO_HANDLE || set->magic != DevInfoSet::kMagic)
        return nullptr;
    return set;
}

// try_emplace keeps the first position when a device is added twice, so lookups by DevInst or ID
// return the earliest element.
void AddElement(DevInfoSet& s, std::shared_ptr<Node> node) {
    Element e;
    e.devInst = DevInstOf(node->id, node->lid);
    // cbSize is filled in so the parameters can be returned to callers unchanged.
    e.params.cbSize = sizeof(SP_DEVINSTALL_PARAMS);
    e.params.FlagsEx = node->state.flagsEx;
    e.node = std::move(node);
    s.byDevInst.try_emplace(e.devInst, s.elements.size());
    s.byLid.try_emplace(e.node->lid, s.elements.size());
    s.elements.push_back(std::move(e));
}

// cbSize is left as the caller set it; FindElement and SetupDiEnumDeviceInfo have already checked
// it.
void FillData(const Element& e, SP_DEVINFO_DATA* data) {
    data->ClassGuid = e.node->classGuid;
    data->DevInst = e.devInst;
    data->Reserved = 0;
}

// The element a caller's record names (by DevInst, as Windows does).
Element* FindElement(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t& error) {
    // Resolves by DevInst through byDevInst. Because handles are process-wide, a record from
    // another set resolves only if the same device is also in this set. Null data gives
    // ERROR_INVALID_PARAMETER and a wrong cbSize gives ERROR_INVALID_USER_BUFFER.
    DevInfoSet* s = Valid(set);
    if (!s) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        error = data ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto it = s->byDevInst.find(data->DevInst);
    if (it != s->byDevInst.end())
        return &s->elements[it->second];
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
}

// An empty enumerator matches everything. Otherwise the match is case-insensitive and must be the
// whole ID or end at a path boundary. Example: "PCI" matches "pci\dev\0" but not "pcie\dev\0", and
// "pci\dev" matches every instance under that device key.
bool EnumeratorMatches(const Node& n, const std::string& enumerator) {
    if (enumerator.empty())
        return true;
    std::string le = base::AsciiLower(enumerator);
    if (n.lid == le)
        return true;
    return n.lid.size() > le.size() && n.lid.compare(0, le.size(), le) == 0 && n.lid[le.size()] == '\\';
}

} // namespace

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, uint32_t flags) {
    // A class GUID is required unless all classes are asked for.
    if (!(flags & DIGCF_ALLCLASSES) && !classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVINFO_HANDLE;
    }
    if (flags & DIGCF_DEVICEINTERFACE) {
        // Device interfaces are not simulated: no device exposes one.
        SetLastError(ERROR_SUCCESS);
        return new DevInfoSet;
    }
    std::vector<std::shared_ptr<Node>> nodes;
    uint32_t error = ERROR_SUCCESS;
    // All devices are loaded once. The filters below only choose which snapshot nodes join the
    // set.
    if (!LoadNodes(nullptr, nodes, error)) {
        SetLastError(error);
        return INVALID_DEVINFO_HANDLE;
    }
    auto set = std::make_unique<DevInfoSet>();
    if (!(flags & DIGCF_ALLCLASSES))
        set->classGuid = *classGuid;
    std::string en = enumerator ? enumerator : "";
    set->elements.reserve(nodes.size());
    for (auto& n : nodes) {
        // DIGCF_PRESENT checks the snapshot's present flag (the row's, or true for registry-only
        // devices), not the live state.
        if ((flags & DIGCF_PRESENT) && !n->state.present)
            continue;
        if (!(flags & DIGCF_ALLCLASSES) && !(n->classGuid == *classGuid))
            continue;
        if (!EnumeratorMatches(*n, en))
            continue;
        // LoadNodes' order is kept, so SetupDiEnumDeviceInfo indexes follow ord.
        AddElement(*set, std::move(n));
    }
    SetLastError(ERROR_SUCCESS);
    // The caller owns the set and frees it with SetupDiDestroyDeviceInfoList.
    return set.release();
}

// Creates an empty set. Devices join it through SetupDiOpenDeviceInfo, which enforces the class
// given here.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid) {
    auto* set = new DevInfoSet;
    if (classGuid)
        set->classGuid = *classGuid;
    SetLastError(ERROR_SUCCESS);
    return set;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    DevInfoSet* s = Valid(set);
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    // The magic is zeroed before delete, so Valid no longer accepts this handle value as a set.
    s->magic = 0;
    delete s;
    return Ok();
}

// Indexes the elements in insertion order. Once the index passes the end, ERROR_NO_MORE_ITEMS ends
// the caller's loop.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = Valid(set);
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(data ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    if (index >= s->elements.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    FillData(s->elements[index], data);
    return Ok();
}

bool SetupDiOpenDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t flags, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = Valid(set);
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    // Only the low three flag bits are accepted. A null ID is checked first, so a null ID with bad
    // flags reports ERROR_INVALID_PARAMETER.
    if (!instanceId || flags & ~0x7u)
        return Fail(instanceId ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    if (data && data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::string lid = base::AsciiLower(base::Trim(instanceId));
    // A trimmed, lower-cased ID without exactly two backslashes, such as "PCI\X", fails without
    // touching either database.
    if (std::count(lid.begin(), lid.end(), '\\') != 2)
        return Fail(ERROR_NO_SUCH_DEVINST);
    // A device already in the set is returned from its existing element, so it keeps its older
    // snapshot.
    if (auto it = s->byLid.find(lid); it != s->byLid.end()) {
        if (data)
            FillData(s->elements[it->second], data);
        return Ok();
    }
    std::vector<std::shared_ptr<Node>> nodes;
    uint32_t error = ERROR_SUCCESS;
    // Loads only this device, together with its class key and driver key.
    if (!LoadNodes(&lid, nodes, error))
        return Fail(error);
    if (nodes.empty())
        return Fail(ERROR_NO_SUCH_DEVINST);
    // The class check applies only to sets created with a class GUID.
    if (s->classGuid && !(nodes[0]->classGuid == *s->classGuid))
        return Fail(ERROR_CLASS_MISMATCH);
    // The new element goes at the end, so its enumeration index equals the previous element count.
    AddElement(*s, nodes[0]);
    if (data)
        FillData(s->elements.back(), data);
    return Ok();
}

bool SetupDiFindDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t* index, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = Valid(set);
    // *index is set to 0 first, so it holds a defined value even when the handle is invalid.
    if (index)
        *index = 0;
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    // When both a bad record size and another fault are present, ERROR_INVALID_USER_BUFFER is
    // reported.
    if (!instanceId || !index || (data && data->cbSize != sizeof(SP_DEVINFO_DATA)))
        return Fail(data && data->cbSize != sizeof(SP_DEVINFO_DATA) ? ERROR_INVALID_USER_BUFFER
                                                                    : ERROR_INVALID_PARAMETER);
    // Searches only this set, with no database access. The ID is lower-cased but not trimmed.
    auto it = s->byLid.find(base::AsciiLower(instanceId));
    if (it == s->byLid.end()) {
        *index = static_cast<uint32_t>(s->elements.size());
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    *index = static_cast<uint32_t>(it->second);
    if (data)
        FillData(s->elements[it->second], data);
    return Ok();
}

bool SetupDiGetDeviceInstanceId(HDEVINFO set, const SP_DEVINFO_DATA* data, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars) {
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    // Returns the ID as the machine stores it. The required count includes the NUL.
    return PutText(e->node->id, buffer, bufferChars, requiredChars);
}

// ---------------------------------------------------------------------------------------------------
// Registry properties

namespace {

// Enum value behind each plain SPDRP index (nullptr: not a registry value, or unused).
const char* RegistryValueName(uint32_t property) {
    // Returns lower-case Enum value names because FindValue compares against lower-cased names.
    // The four properties the switch below handles itself never reach this lookup.
    switch (property) {
    case SPDRP_DEVICEDESC:
        return "devicedesc";
    case SPDRP_HARDWAREID:
        return "hardwareid";
    case SPDRP_COMPATIBLEIDS:
        return "compatibleids";
    case SPDRP_SERVICE:
        return "service";
    case SPDRP_CLASSGUID:
        return "classguid";
    case SPDRP_DRIVER:
        return "driver";
    case SPDRP_CONFIGFLAGS:
        return "configflags";
    case SPDRP_MFG:
        return "mfg";
    case SPDRP_FRIENDLYNAME:
        return "friendlyname";
    case SPDRP_LOCATION_INFORMATION:
        return "locationinformation";
    case SPDRP_CAPABILITIES:
        return "capabilities";
    case SPDRP_UI_NUMBER:
        return "uinumber";
    case SPDRP_UPPERFILTERS:
        return "upperfilters";
    case SPDRP_LOWERFILTERS:
        return "lowerfilters";
    case SPDRP_LEGACYBUSTYPE:
        return "legacybustype";
    case SPDRP_BUSNUMBER:
        return "busnumber";
    case SPDRP_DEVTYPE:
        return "devicetype";
    case SPDRP_EXCLUSIVE:
        return "exclusive";
    case SPDRP_CHARACTERISTICS:
        return "characteristics";
    case SPDRP_ADDRESS:
        return "address";
    case SPDRP_UI_NUMBER_DESC_FORMAT:
        return "uinumberdescformat";
    case SPDRP_REMOVAL_POLICY:
        return "removalpolicy";
    case SPDRP_LOCATION_PATHS:
        return "locationpaths";
    case SPDRP_BASE_CONTAINERID:
        return "containerid";
    default:
        return nullptr;
    }
}

std::string PdoName(const Element& e) {
    char buf[32];
    // Depends only on the DEVINST, so it stays the same within one machine generation. Example:
    // DevInst 1 gives "\Device\00000041".
    std::snprintf(buf, sizeof buf, "\\Device\\%08x", static_cast<unsigned>(e.devInst + 0x40));
    return buf;
}

} // namespace

bool SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                      uint32_t* regType, uint8_t* buffer, uint32_t bufferSize,
                                      uint32_t* requiredSize) {
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    const Node& n = *e->node;
    RegValue value;
    switch (property) {
    case SPDRP_CLASS:
        // A device with no class name reports ERROR_INVALID_DATA, the code every missing value
        // gets here.
        if (n.className.empty())
            return Fail(ERROR_INVALID_DATA);
        value = RegValue::Sz(n.className);
        break;
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
        // Uses the snapshot's present flag; non-present devices have no device object name.
        if (!n.state.present)
            return Fail(ERROR_NO_SUCH_DEVINST);
        value = RegValue::Sz(PdoName(*e));
        break;
    case SPDRP_ENUMERATOR_NAME:
        // The enumerator is the text before the first backslash: "PCI\dev\0" gives "PCI".
        value = RegValue::Sz(n.id.substr(0, n.id.find('\\')));
        break;
    case SPDRP_INSTALL_STATE:
        value = RegValue::Dword(n.state.installState);
        break;
    default: {
        if (property >= SPDRP_MAXIMUM_PROPERTY)
            return Fail(ERROR_INVALID_REG_PROPERTY);
        const char* name = RegistryValueName(property);
        if (!name) {
            // These three indices report ERROR_INVALID_REG_PROPERTY. Any other index without a
            // mapped value reports ERROR_INVALID_DATA, like a value the device lacks.
            if (property == 3 || property == 5 || property == 6)
                return Fail(ERROR_INVALID_REG_PROPERTY);
            return Fail(ERROR_INVALID_DATA);
        }
        const RegValue* v = FindValue(n.values, name);
        if (!v)
            return Fail(ERROR_INVALID_DATA);
        // The stored value is returned with its own type and bytes, with no conversion.
        value = *v;
    }
    }
    // The type is set before the copy, so a call that fails on buffer size still reports it.
    if (regType)
        *regType = value.type;
    return PutBytes(value.data, buffer, bufferSize, requiredSize);
}

// ---------------------------------------------------------------------------------------------------
// Unified properties

bool SetupDiGetDevicePropertyAvailable() {
    // Available only when the profile's major version is 6 or higher; below that,
    // SetupDiGetDeviceProperty fails with ERROR_CALL_NOT_IMPLEMENTED.
    return Machine::Current().Profile().major >= 6;
}

namespace {

std::string Utf16Z(const std::string& text) {
    // Uses the REG_SZ byte form, terminator included, as the bytes of a DEVPROP_TYPE_STRING value.
    return RegValue::Sz(text).data;
}

// Value and type of a unified property; false when the device does not have it.
bool DeviceProperty(const Element& e, const DEVPROPKEY& key, DEVPROPTYPE& type, std::string& bytes) {
    const Node& n = *e.node;
    // Each helper returns false for a missing or empty value, which the caller reports as
    // ERROR_NOT_FOUND. An empty string therefore counts as absent.
    auto text = [&](const std::string& s) {
        if (s.empty())
            return false;
        type = DEVPROP_TYPE_STRING;
        bytes = Utf16Z(s);
        return true;
    };
    auto list = [&](const char* lname) {
        const RegValue* v = FindValue(n.values, lname);
        // An empty multi-string counts as absent too. The list is re-encoded through MultiSz
        // rather than copied raw.
        if (!v || v->AsMultiString().empty())
            return false;
        type = DEVPROP_TYPE_STRING_LIST;
        bytes = RegValue::MultiSz(v->AsMultiString()).data;
        return true;
    };
    auto dword = [&](std::optional<uint32_t> v) {
        if (!v)
            return false;
        type = DEVPROP_TYPE_UINT32;
        bytes = Dword(*v);
        return true;
    };
    auto regDword = [&](const char* lname) -> std::optional<uint32_t> {
        const RegValue* v = FindValue(n.values, lname);
        return v ? std::optional<uint32_t>(v->AsDword()) : std::nullopt;
    };
    auto filetime = [&](uint64_t ft) {
        if (!ft)
            return false;
        type = DEVPROP_TYPE_FILETIME;
        bytes = Qword(ft);
        return true;
    };
    // Driver values are offered only when the driver key was found, even if the Enum Driver value
    // is set.
    auto driverText = [&](const char* lname) { return n.hasDriverKey && text(n.DriverSz(lname)); };

    if (key == DEVPKEY_Device_DeviceDesc)
        return text(ResolvedText(n.Sz("devicedesc")));
    if (key == DEVPKEY_Device_HardwareIds)
        return list("hardwareid");
    if (key == DEVPKEY_Device_CompatibleIds)
        return list("compatibleids");
    if (key == DEVPKEY_Device_Service)
        return text(n.Sz("service"));
    if (key == DEVPKEY_Device_Class)
        return text(n.className);
    if (key == DEVPKEY_Device_ClassGuid) {
        // A null class GUID means no class, so the property is absent rather than sixteen zero
        // bytes.
        if (IsNullGuid(n.classGuid))
            return false;
        type = DEVPROP_TYPE_GUID;
        bytes.assign(reinterpret_cast<const char*>(&n.classGuid), sizeof(GUID));
        return true;
    }
    if (key == DEVPKEY_Device_Driver)
        return text(n.Sz("driver"));
    if (key == DEVPKEY_Device_ConfigFlags)
        return dword(regDword("configflags"));
    if (key == DEVPKEY_Device_Manufacturer)
        return text(ResolvedText(n.Sz("mfg")));
    if (key == DEVPKEY_Device_FriendlyName)
        return text(ResolvedText(n.Sz("friendlyname")));
    if (key == DEVPKEY_Device_LocationInfo)
        return text(n.Sz("locationinformation"));
    // Only present devices have a device object name.
    if (key == DEVPKEY_Device_PDOName)
        return n.state.present && text(PdoName(e));
    if (key == DEVPKEY_Device_Capabilities)
        return dword(regDword("capabilities"));
    if (key == DEVPKEY_Device_Characteristics)
        return dword(regDword("characteristics"));
    if (key == DEVPKEY_Device_EnumeratorName)
        return text(n.id.substr(0, n.id.find('\\')));
    if (key == DEVPKEY_Device_InstallState)
        return dword(n.state.installState);
    if (key == DEVPKEY_Device_BusReportedDeviceDesc)
        return text(n.state.busDesc);
    if (key == DEVPKEY_Device_InstallDate)
        return filetime(n.state.installDate);
    if (key == DEVPKEY_Device_FirstInstallDate)
        return filetime(n.state.firstInstallDate);
    if (key == DEVPKEY_Device_DriverDate) {
        const RegValue* v = n.hasDriverKey ? FindValue(n.driver, "driverdatedata") : nullptr;
        // Requires a DriverDateData value of exactly 8 bytes in the driver key, and a non-zero
        // one, since filetime treats 0 as absent.
        return v && v->data.size() == 8 && filetime(v->AsQword());
    }
    if (key == DEVPKEY_Device_DriverVersion)
        return driverText("driverversion");
    if (key == DEVPKEY_Device_DriverDesc || key == DEVPKEY_DrvPkg_Model)
        return driverText("driverdesc");
    if (key == DEVPKEY_Device_DriverInfPath)
        return driverText("infpath");
    if (key == DEVPKEY_Device_DriverInfSection)
        return driverText("infsection");
    if (key == DEVPKEY_Device_MatchingDeviceId)
        return driverText("matchingdeviceid");
    if (key == DEVPKEY_Device_DriverProvider)
        return driverText("providername");
    if (key == DEVPKEY_Device_DriverRank)
        return n.hasDriverKey && dword(n.state.rank ? n.state.rank : std::optional<uint32_t>(0));
    if (key == DEVPKEY_Device_InstanceId)
        return text(n.id);
    // Status and problem are read live, not from the snapshot, so changes made after the set was
    // built show up. A non-present device has neither. The problem is returned as stored, without
    // the DN_HAS_PROBLEM check CM_Get_DevNode_Status applies.
    if (key == DEVPKEY_Device_DevNodeStatus || key == DEVPKEY_Device_ProblemCode) {
        bool present = false;
        uint32_t status = 0, problem = 0;
        if (!LiveState(n.id, present, status, problem) || !present)
            return false;
        return dword(key == DEVPKEY_Device_DevNodeStatus ? status : problem);
    }
    return false; // DrvPkg details, web site and the rest: not set by the simulated drivers
}

} // namespace

bool SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, const DEVPROPKEY* key,
                              DEVPROPTYPE* propertyType, uint8_t* buffer, uint32_t bufferSize,
                              uint32_t* requiredSize, uint32_t flags) {
    if (!SetupDiGetDevicePropertyAvailable())
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    // A null key or a null type pointer is reported as ERROR_INVALID_USER_BUFFER.
    if (!key || !propertyType)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (flags)
        return Fail(ERROR_INVALID_FLAGS);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    std::string bytes;
    // An absent property sets the type to DEVPROP_TYPE_EMPTY and the required size to 0 before
    // failing with ERROR_NOT_FOUND.
    if (!DeviceProperty(*e, *key, type, bytes)) {
        *propertyType = DEVPROP_TYPE_EMPTY;
        if (requiredSize)
            *requiredSize = 0;
        return Fail(ERROR_NOT_FOUND);
    }
    *propertyType = type;
    return PutBytes(bytes, buffer, bufferSize, requiredSize);
}

// ---------------------------------------------------------------------------------------------------
// Classes

bool SetupDiGetClassDescription(const GUID* classGuid, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars) {
    // A null pointer and a null GUID are rejected before the class key is opened live through the
    // registry.
    if (!classGuid)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (IsNullGuid(*classGuid))
        return Fail(ERROR_INVALID_CLASS);
    RegKey key;
    uint32_t rc =
        RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + GuidToString(*classGuid),
                     KEY_READ | KEY_WOW64_64KEY, key);
    if (rc != ERROR_SUCCESS)
        return Fail(ERROR_INVALID_CLASS);
    RegValue v;
    std::string text;
    // The default value is preferred. The Class name is the fallback, and with both empty the
    // class counts as invalid.
    if (key.QueryValue("", v) == ERROR_SUCCESS)
        text = v.AsString();
    if (text.empty() && key.QueryValue("Class", v) == ERROR_SUCCESS)
        text = v.AsString();
    if (text.empty())
        return Fail(ERROR_INVALID_CLASS);
    return PutText(text, buffer, bufferChars, requiredChars);
}

namespace {
std::mutex g_imageListMutex;
// Image lists are numbers only. The first one handed out is 0x1001, and nothing is allocated, so
// destroying one just zeroes the field.
uint32_t g_nextImageList = 0x1000;
} // namespace

bool SetupDiGetClassImageList(SP_CLASSIMAGELIST_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_CLASSIMAGELIST_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> lock(g_imageListMutex);
    data->ImageList = ++g_nextImageList;
    data->Reserved = 0;
    return Ok();
}

bool SetupDiGetClassImageIndex(const SP_CLASSIMAGELIST_DATA* data, const GUID* classGuid, int* imageIndex) {
    if (!data || data->cbSize != sizeof(SP_CLASSIMAGELIST_DATA) || !imageIndex || !classGuid)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!data->ImageList)
        return Fail(ERROR_INVALID_PARAMETER);
    const sim::DeviceClassInfo* info = sim::FindDeviceClass(GuidToString(*classGuid));
    *imageIndex = info ? info->imageIndex : sim::FindDeviceClass("Unknown")->imageIndex;
    return Ok();
}

bool SetupDiDestroyClassImageList(SP_CLASSIMAGELIST_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_CLASSIMAGELIST_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!data->ImageList)
        return Fail(ERROR_INVALID_PARAMETER);
    data->ImageList = 0;
    return Ok();
}

// ---------------------------------------------------------------------------------------------------
// Install parameters and driver lists

bool SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS* params) {
    // The whole structure is copied from the element: cbSize and FlagsEx from AddElement, or
    // whatever SetDeviceInstallParams last stored.
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    *params = e->params;
    return Ok();
}

bool SetupDiSetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                   const SP_DEVINSTALL_PARAMS* params) {
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    // Stored only in this set's element. Nothing reaches state.db, so the values end with the set.
    e->params = *params;
    return Ok();
}

namespace {

// Reports the list's built flag and returns it. Any type other than class or compatible gives
// null.
std::vector<DriverEntry>* ListOf(Element& e, uint32_t type, bool& built) {
    if (type == SPDIT_CLASSDRIVER) {
        built = e.classListBuilt;
        return &e.classList;
    }
    if (type == SPDIT_COMPATDRIVER) {
        built = e.compatListBuilt;
        return &e.compatList;
    }
    return nullptr;
}

} // namespace

bool SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType) {
    // The type is checked before the set, so an unknown type fails even with an invalid handle.
    if (driverType != SPDIT_CLASSDRIVER && driverType != SPDIT_COMPATDRIVER)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!data) {
        // A set-wide class driver list: the simulation searches no INF folder, so it is empty.
        return Valid(set) ? Ok() : Fail(ERROR_INVALID_HANDLE);
    }
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    bool built = false;
    std::vector<DriverEntry>* list = ListOf(*e, driverType, built);
    // An already built list is kept. SetupDiDestroyDriverInfoList clears the flag so the list can
    // be built again.
    if (built)
        return Ok();
    list->clear();
    const Node& n = *e->node;
    // Lists only the installed driver, taken from the snapshot's driver key. A device without a
    // driver key gets a list that is empty but marked built.
    if (n.hasDriverKey) {
        std::string inf = n.DriverSz("infpath");
        std::string winPath = GetWindowsDirectory() + "\\INF\\" + inf;
        struct stat st {};
        // A missing INF name or file fails before the built flag is set, so the next call tries
        // again.
        if (inf.empty() || ::stat(ToHostPath(winPath).c_str(), &st) != 0)
            return Fail(ERROR_FILE_NOT_FOUND);
        DriverEntry d;
        d.info.cbSize = sizeof(SP_DRVINFO_DATA);
        d.info.DriverType = driverType;
        std::string desc = n.DriverSz("driverdesc");
        PutWide(d.info.Description, desc);
        PutWide(d.info.MfgName, ResolvedText(n.Sz("mfg")));
        PutWide(d.info.ProviderName, n.DriverSz("providername"));
        const RegValue* date = FindValue(n.driver, "driverdatedata");
        d.info.DriverDate = date && date->data.size() == 8 ? date->AsQword() : 0;
        d.info.DriverVersion = sim::ParseDriverVersion(n.DriverSz("driverversion"));
        d.section = n.DriverSz("infsection");
        d.infFile = winPath;
        d.description = desc;
        d.hardwareId = n.DriverSz("matchingdeviceid");
        // The INF date is the host file's modification time converted to a FILETIME.
        d.infDate = base::DateTimeToFileTime(base::UnixToDateTime(static_cast<double>(st.st_mtime)));
        d.rank = n.state.rank.value_or(0);
        // Example: provider "Microsoft" with "machine.inf" counts as inbox, while "oem12.inf" does
        // not, whatever its provider.
        bool inbox = base::EqualsNoCase(n.DriverSz("providername"), "Microsoft") &&
                     !base::StartsWithNoCase(inf, "oem");
        d.flags = DNF_INSTALLEDDRIVER | DNF_INF_IS_SIGNED | (inbox ? DNF_INBOX_DRIVER : 0) |
                  (driverType == SPDIT_CLASSDRIVER ? DNF_CLASS_DRIVER : DNF_COMPATIBLE_DRIVER);
        list->push_back(std::move(d));
    }
    (driverType == SPDIT_CLASSDRIVER ? e->classListBuilt : e->compatListBuilt) = true;
    return Ok();
}

bool SetupDiEnumDriverInfo(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType, uint32_t index,
                           SP_DRVINFO_DATA* driverInfo) {
    if (!driverInfo || driverInfo->cbSize != sizeof(SP_DRVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // The set-wide list is never filled, so any index gives ERROR_NO_MORE_ITEMS for a valid set.
    if (!data)
        return Valid(set) ? Fail(ERROR_NO_MORE_ITEMS) : Fail(ERROR_INVALID_HANDLE);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    bool built = false;
    std::vector<DriverEntry>* list = ListOf(*e, driverType, built);
    if (!list)
        return Fail(ERROR_INVALID_PARAMETER);
    // A list that was never built is empty, so enumerating before SetupDiBuildDriverInfoList
    // returns ERROR_NO_MORE_ITEMS.
    if (index >= list->size())
        return Fail(ERROR_NO_MORE_ITEMS);
    *driverInfo = (*list)[index].info;
    return Ok();
}

namespace {

// Matches on version, date and description, the fields a caller gets back from
// SetupDiEnumDriverInfo. The built flag is not consulted, and the first match wins.
const DriverEntry* FindDriver(Element& e, const SP_DRVINFO_DATA* info) {
    bool built = false;
    std::vector<DriverEntry>* list = ListOf(e, info->DriverType, built);
    if (!list)
        return nullptr;
    for (const auto& d : *list)
        if (d.info.DriverVersion == info->DriverVersion && d.info.DriverDate == info->DriverDate &&
            std::u16string_view(d.info.Description) == std::u16string_view(info->Description))
            return &d;
    return nullptr;
}

} // namespace

bool SetupDiGetDriverInfoDetail(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                SP_DRVINFO_DETAIL_DATA* detail, uint32_t detailSize, uint32_t* requiredSize) {
    if (!driverInfo || driverInfo->cbSize != sizeof(SP_DRVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (detail && detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    uint32_t error = 0;
    Element* e = data ? FindElement(set, data, error) : nullptr;
    if (!e)
        return Fail(data ? error : ERROR_INVALID_PARAMETER);
    const DriverEntry* d = FindDriver(*e, driverInfo);
    if (!d)
        return Fail(ERROR_INVALID_PARAMETER);
    // The ID multi-string: the matched hardware ID, its (empty) compatible list, the final NUL.
    std::u16string ids = base::Utf8ToUtf16(d->hardwareId);
    ids.push_back(0);
    ids.push_back(0);
    // The required size is the offset of HardwareID plus the ID list's bytes, regardless of how
    // large the structure's own HardwareID array is.
    const uint32_t fixed = offsetof(SP_DRVINFO_DETAIL_DATA, HardwareID);
    uint32_t needed = fixed + static_cast<uint32_t>(ids.size() * sizeof(char16_t));
    if (requiredSize)
        *requiredSize = needed;
    // A null detail is a size query and gets ERROR_INSUFFICIENT_BUFFER. A non-null buffer smaller
    // than the structure gets ERROR_INVALID_USER_BUFFER.
    if (!detail || detailSize < sizeof(SP_DRVINFO_DETAIL_DATA))
        return Fail(detail ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    detail->InfDate = d->infDate;
    detail->CompatIDsOffset = 0;
    detail->CompatIDsLength = 0;
    detail->Reserved = 0;
    PutWide(detail->SectionName, d->section);
    PutWide(detail->InfFileName, d->infFile);
    PutWide(detail->DrvDescription, d->description);
    // The fixed fields are filled even when the ID list does not fit. HardwareID is then left
    // empty and the call fails with the required size set.
    if (detailSize < needed) {
        detail->HardwareID[0] = 0;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(reinterpret_cast<uint8_t*>(detail) + fixed, ids.data(), ids.size() * sizeof(char16_t));
    return Ok();
}

bool SetupDiGetDriverInstallParams(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                   SP_DRVINSTALL_PARAMS* params) {
    if (!driverInfo || driverInfo->cbSize != sizeof(SP_DRVINFO_DATA) || !params ||
        params->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    uint32_t error = 0;
    Element* e = data ? FindElement(set, data, error) : nullptr;
    if (!e)
        return Fail(data ? error : ERROR_INVALID_PARAMETER);
    const DriverEntry* d = FindDriver(*e, driverInfo);
    if (!d)
        return Fail(ERROR_INVALID_PARAMETER);
    // Rank and flags come from the entry built by SetupDiBuildDriverInfoList; nothing is read from
    // the registry here.
    params->Rank = d->rank;
    params->Flags = d->flags;
    params->PrivateData = 0;
    params->Reserved = 0;
    return Ok();
}

bool SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType) {
    if (!data)
        return Valid(set) ? Ok() : Fail(ERROR_INVALID_HANDLE);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    bool built = false;
    std::vector<DriverEntry>* list = ListOf(*e, driverType, built);
    if (!list)
        return Fail(ERROR_INVALID_PARAMETER);
    // Clearing the built flag makes the next build read the set's driver-key snapshot and check
    // the INF file again.
    list->clear();
    (driverType == SPDIT_CLASSDRIVER ? e->classListBuilt : e->compatListBuilt) = false;
    return Ok();
}

// ---------------------------------------------------------------------------------------------------
// Configuration Manager

CONFIGRET CM_Get_DevNode_Status(uint32_t* status, uint32_t* problemNumber, DEVINST devInst, uint32_t flags) {
    if (!status || !problemNumber)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    std::string id;
    // Handles come from the process-wide table. One issued for an earlier machine fails with
    // CR_INVALID_DEVNODE unless its number has since been reused.
    if (!IdOfDevInst(devInst, id))
        return CR_INVALID_DEVNODE;
    bool present = false;
    uint32_t st = 0, problem = 0;
    // Status and problem are zeroed and CR_NO_SUCH_DEVINST returned when the device is unknown or
    // not present.
    if (!LiveState(id, present, st, problem) || !present) {
        *status = 0;
        *problemNumber = 0;
        return CR_NO_SUCH_DEVINST;
    }
    *status = st;
    *problemNumber = (st & DN_HAS_PROBLEM) ? problem : 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNode(DEVINST* devInst, const char* instanceId, uint32_t flags) {
    if (!devInst)
        return CR_INVALID_POINTER;
    // CM_LOCATE_DEVNODE_PHANTOM is the only flag accepted; it lets a non-present device be
    // located.
    if (flags & ~CM_LOCATE_DEVNODE_PHANTOM)
        return CR_INVALID_FLAG;
    std::string id = instanceId ? base::Trim(instanceId) : std::string();
    if (std::count(id.begin(), id.end(), '\\') != 2)
        return CR_NO_SUCH_DEVNODE;
    bool present = false;
    uint32_t st = 0, problem = 0;
    if (!LiveState(id, present, st, problem) || (!present && !(flags & CM_LOCATE_DEVNODE_PHANTOM)))
        return CR_NO_SUCH_DEVNODE;
    // Keep the instance ID as the machine stores it.
    std::vector<std::shared_ptr<Node>> nodes;
    uint32_t error = 0;
    std::string lid = base::AsciiLower(id);
    // When the load fails, the caller's spelling of the ID is stored with the handle instead.
    if (LoadNodes(&lid, nodes, error) && !nodes.empty())
        id = nodes[0]->id;
    *devInst = DevInstOf(id, lid);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID(DEVINST devInst, char* buffer, uint32_t bufferChars, uint32_t flags) {
    if (!buffer)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    std::string id;
    if (!IdOfDevInst(devInst, id))
        return CR_INVALID_DEVNODE;
    // bufferChars must cover the NUL. A short buffer gets CR_BUFFER_SMALL and nothing copied.
    if (bufferChars < id.size() + 1)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Physical drives

uint32_t QueryPhysicalDriveBusType(uint32_t driveNumber, uint32_t* busType) {
    std::vector<uint32_t> buses;
    {
        StateDb st;
        if (st && sim::EnsureDeviceSchema(st.Db()) == SQLITE_OK) {
            // Rows are read in number order, and driveNumber indexes that order, not the stored
            // numbers. Example: rows numbered 0 and 2 make drive 1 the second row.
            auto q = st->Prepare("SELECT bus FROM physical_drives ORDER BY number");
            while (q.Step() == SQLITE_ROW)
                buses.push_back(static_cast<uint32_t>(q.Int64(0)));
        }
    }
    // With no rows, or when state.db cannot be opened, only the profile's fixed and removable
    // drives count, in profile order.
    if (buses.empty())
        for (const auto& d : Machine::Current().Profile().drives)
            if (d.type == "fixed" || d.type == "removable")
                buses.push_back(sim::BusTypeFromName(d.bus));
    // An out-of-range drive returns ERROR_FILE_NOT_FOUND and also records it as the last error.
    if (driveNumber >= buses.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    if (busType)
        *busType = buses[driveNumber];
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Device removal (the rest of the installer: DeviceInstall.cpp)

bool DiUninstallDevice(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t flags, bool* needReboot) {
    // *needReboot is set to false at the start and is not changed afterwards.
    if (needReboot)
        *needReboot = false;
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (flags & ~DI_REMOVEDEVICE_GLOBAL)
        return Fail(ERROR_INVALID_FLAGS);
    uint32_t error = 0;
    Element* e = FindElement(set, data, error);
    if (!e)
        return Fail(error);
    const Node& n = *e->node;
    // The driver key goes with the device node; the Enum key last, so a failure leaves a findable device.
    if (std::string drv = n.Sz("driver"); !drv.empty()) {
        // A driver key that is already gone is accepted, so removal can be run again after a
        // partial failure.
        uint32_t rc = RegKey::DeleteTree(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + drv,
                                         KEY_WOW64_64KEY);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return Fail(rc);
    }
    {
        StateDb st;
        if (!st || sim::EnsureDeviceSchema(st.Db()) != SQLITE_OK)
            return Fail(ERROR_CANTOPEN);
        // If the Enum delete then fails, the device remains as a registry-only device with derived
        // state.
        auto del = st->Prepare("DELETE FROM devices WHERE lid = ?");
        del.Bind(1, n.lid);
        if (del.Step() != SQLITE_DONE)
            return Fail(ERROR_CANTWRITE);
    }
    // The set's element and the DEVINST are left as they were, so the snapshot still shows the
    // device until a new set is built.
    uint32_t rc =
        RegKey::DeleteTree(HKey::LocalMachine, std::string(sim::kEnumPath) + "\\" + n.id, KEY_WOW64_64KEY);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return Fail(rc);
    return Ok();
}

} // namespace platform

namespace platform::sim {

std::vector<DeviceSummary> ListDevices() {
    std::vector<DeviceSummary> out;
    std::vector<std::shared_ptr<Node>> nodes;
    uint32_t error = 0;
    // A load failure gives an empty list rather than an error.
    if (!LoadNodes(nullptr, nodes, error))
        return out;
    for (const auto& n : nodes) {
        DeviceSummary s;
        s.id = n->id;
        s.classGuid = IsNullGuid(n->classGuid) ? std::string() : GuidToString(n->classGuid);
        s.className = n->className;
        // The description is the friendly name, then the device description, then the bus-reported
        // description.
        std::string name = ResolvedText(n->Sz("friendlyname"));
        s.description = name.empty() ? ResolvedText(n->Sz("devicedesc")) : name;
        if (s.description.empty())
            s.description = n->state.busDesc;
        s.driverKey = n->Sz("driver");
        if (n->hasDriverKey) {
            s.driverVersion = n->DriverSz("driverversion");
            s.driverDate = n->DriverSz("driverdate");
        }
        // Live state is used here. A device reported as non-present lists a status and problem of
        // 0.
        LiveState(n->id, s.present, s.status, s.problem);
        if (!s.present)
            s.status = s.problem = 0;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace platform::sim
