// The simulated registry: registry.db of the machine folder, shared by every process of the machine.

#include "platform/Registry.h"

#include "platform/Errors.h"
#include "platform/Notify.h"
#include "platform/Process.h"
#include "platform/sim/ChangeWatch.h"
#include "platform/sim/Machine.h"
#include "platform/sim/RegistryStore.h"
#include "platform/sim/State.h"

#include "base/Text.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace platform {

// ---------------------------------------------------------------------------------------------------
// Storage

namespace sim {

int RegInitSchema(SqliteDb& db) {
    return db.Exec(
        "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "INSERT OR IGNORE INTO meta(k, v) VALUES('schema', '1');"
        // AUTOINCREMENT: a deleted key's id is never reused, so stale handles stay detectable.
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER,"
        " lpath TEXT NOT NULL UNIQUE, path TEXT NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS keys_children ON keys(parent, lname);"
        "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,"
        " lname TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        " UNIQUE(key, lname));"
        "CREATE INDEX IF NOT EXISTS vals_key ON vals(key);"
        "INSERT OR IGNORE INTO keys(parent, lpath, path, name, lname) VALUES(NULL, 'hklm', 'HKLM', "
        "'HKLM', 'hklm');"
        "INSERT OR IGNORE INTO keys(parent, lpath, path, name, lname) VALUES(NULL, 'hku', 'HKU', "
        "'HKU', 'hku');");
}

std::string RegFold(std::string_view name) {
    return base::ToLower(name);
}

int RegFindKey(SqliteDb& db, std::string_view fullPath, int64_t& id, std::string* casedPath) {
    auto q = db.Prepare("SELECT id, path FROM keys WHERE lpath = ?");
    q.Bind(1, RegFold(fullPath));
    int rc = q.Step();
    if (rc == SQLITE_DONE)
        return SQLITE_NOTFOUND;
    if (rc != SQLITE_ROW)
        return rc;
    id = q.Int64(0);
    if (casedPath)
        *casedPath = q.Text(1);
    return SQLITE_OK;
}

int RegCreateKeyPath(SqliteDb& db, std::string_view fullPath, int64_t& id, bool* created,
                     std::string* casedPath) {
    if (created)
        *created = false;
    int rc = RegFindKey(db, fullPath, id, casedPath);
    if (rc != SQLITE_NOTFOUND)
        return rc;
    // Walk down from the deepest existing ancestor.
    size_t cut = fullPath.rfind('\\');
    if (cut == std::string_view::npos)
        return SQLITE_CONSTRAINT; // roots exist from the start
    int64_t parent = 0;
    std::string parentPath;
    rc = RegCreateKeyPath(db, fullPath.substr(0, cut), parent, nullptr, &parentPath);
    if (rc != SQLITE_OK)
        return rc;
    std::string_view name = fullPath.substr(cut + 1);
    std::string path = parentPath + "\\" + std::string(name);
    auto ins = db.Prepare("INSERT INTO keys(parent, lpath, path, name, lname) VALUES(?, ?, ?, ?, ?)");
    ins.Bind(1, parent).Bind(2, RegFold(path)).Bind(3, path).Bind(4, name).Bind(5, RegFold(name));
    rc = ins.Step();
    if (rc != SQLITE_DONE)
        return rc;
    id = db.LastInsertRowId();
    if (created)
        *created = true;
    if (casedPath)
        *casedPath = std::move(path);
    return SQLITE_OK;
}

int RegPutValue(SqliteDb& db, int64_t key, std::string_view name, uint32_t type, std::string_view data) {
    // The first writer's spelling of the name stays, as Windows keeps it.
    auto up = db.Prepare("INSERT INTO vals(key, lname, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5"
                         " WHERE EXISTS(SELECT 1 FROM keys WHERE id = ?1)"
                         " ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
    up.Bind(1, key).Bind(2, RegFold(name)).Bind(3, name).Bind(4, type).BindBlob(5, data);
    int rc = up.Step();
    if (rc != SQLITE_DONE)
        return rc;
    return db.Changes() == 0 ? SQLITE_NOTFOUND : SQLITE_OK;
}

int64_t RegCountKeys(SqliteDb& db) {
    auto q = db.Prepare("SELECT count(*) FROM keys");
    return q.Step() == SQLITE_ROW ? q.Int64(0) : -1;
}

int64_t RegCountValues(SqliteDb& db) {
    auto q = db.Prepare("SELECT count(*) FROM vals");
    return q.Step() == SQLITE_ROW ? q.Int64(0) : -1;
}

} // namespace sim

// ---------------------------------------------------------------------------------------------------
// Keys

namespace {

using platform::SqliteDb;

constexpr uint32_t kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /*KEY_CREATE_LINK*/ |
                                  0x00010000 /*DELETE*/ | 0x00040000 /*WRITE_DAC*/ |
                                  0x00080000 /*WRITE_OWNER*/ | 0x40000000 /*GENERIC_WRITE*/ |
                                  0x10000000 /*GENERIC_ALL*/;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// One connection per process and machine; SQLite connections are not shared between threads here.
struct Connection {
    std::mutex mutex;
    std::unique_ptr<SqliteDb> db;
    uint64_t generation = 0;
};

Connection& Conn() {
    static Connection* c = new Connection; // never destroyed: handles may close during exit
    return *c;
}

uint32_t FromSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_NOTFOUND:
        return ERROR_FILE_NOT_FOUND;
    case SQLITE_NOTADB:
        return ERROR_BADDB;
    case SQLITE_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_IOERR:
        return ERROR_CANTWRITE;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_BADDB;
    }
}

uint32_t Done(uint32_t code) {
    SetLastError(code);
    return code;
}

// Locks the registry connection of the current machine for one call.
class Db {
public:
    Db() : lock_(Conn().mutex) {
        Machine& m = Machine::Current();
        auto& c = Conn();
        uint64_t gen = sim::MachineGeneration();
        if (!c.db || c.generation != gen) {
            c.db.reset();
            auto db = std::make_unique<SqliteDb>();
            std::string error;
            if (!db->Open(m.StatePath("registry.db"), SqliteDb::kExisting, error)) {
                error_ =
                    error.find("not a valid database") != std::string::npos ? ERROR_BADDB : ERROR_CANTOPEN;
                return;
            }
            c.db = std::move(db);
            c.generation = gen;
        }
        db_ = c.db.get();
    }
    uint32_t Error() const { return error_; }
    SqliteDb& operator*() const { return *db_; }
    SqliteDb* operator->() const { return db_; }

private:
    std::unique_lock<std::mutex> lock_;
    SqliteDb* db_ = nullptr;
    uint32_t error_ = ERROR_SUCCESS;
};

// HKCR is the user's classes merged over the machine's; the machine's tree is its plain stored root.
constexpr const char* kMachineClasses = "HKLM\\SOFTWARE\\Classes";

// Stored form of a root: the stored path every key of that root starts with.
std::string RootPrefix(HKey root) {
    switch (root) {
    case HKey::LocalMachine:
        return "HKLM";
    case HKey::Users:
        return "HKU";
    case HKey::CurrentUser:
        return "HKU\\" + Machine::Current().Profile().userSid;
    case HKey::ClassesRoot:
        return kMachineClasses;
    }
    return "HKLM";
}

std::string UserClasses() {
    return "HKU\\" + Machine::Current().Profile().userSid + "\\Software\\Classes";
}

// Strips outer backslashes; false for empty components or over-long names.
bool NormalizeSubKey(std::string_view in, std::string& out) {
    while (!in.empty() && in.front() == '\\')
        in.remove_prefix(1);
    while (!in.empty() && in.back() == '\\')
        in.remove_suffix(1);
    out.assign(in);
    if (in.empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t end = in.find('\\', start);
        std::string_view part = in.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || base::Utf8ToUtf16(part).size() > kMaxKeyNameChars)
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool Is32View(uint32_t access, bool fallback32) {
    if (access & KEY_WOW64_64KEY)
        return false;
    if (access & KEY_WOW64_32KEY)
        return true;
    return fallback32;
}

// Applies the WOW64 redirection to a path below root `root` for the given view.
std::string Redirect(HKey root, const std::string& sub, bool view32) {
    if (root != HKey::LocalMachine || !view32 || !Machine::Current().Profile().is64)
        return sub;
    size_t cut = sub.find('\\');
    std::string_view first = std::string_view(sub).substr(0, cut);
    if (!base::EqualsNoCase(first, "SOFTWARE"))
        return sub;
    if (cut == std::string::npos)
        return sub + "\\Wow6432Node";
    std::string_view rest = std::string_view(sub).substr(cut + 1);
    std::string_view second = rest.substr(0, rest.find('\\'));
    // Already in the 32-bit tree, or in the classes tree both views share.
    if (base::EqualsNoCase(second, "Wow6432Node") || base::EqualsNoCase(second, "Classes"))
        return sub;
    return std::string(first) + "\\Wow6432Node\\" + std::string(rest);
}

std::string Join(const std::string& prefix, const std::string& sub) {
    return sub.empty() ? prefix : prefix + "\\" + sub;
}

bool IsBelow(const std::string& path, const std::string& prefix) {
    return base::EqualsNoCase(path, prefix) || (path.size() > prefix.size() && path[prefix.size()] == '\\' &&
                                                base::StartsWithNoCase(path, prefix));
}

// Without administrator rights only the user's own hive may be changed.
bool MayWrite(const std::string& storedPath) {
    const MachineProfile& p = Machine::Current().Profile();
    return p.isAdmin || IsBelow(storedPath, "HKU\\" + p.userSid);
}

bool DefaultView32() {
    return !IsCurrentProcess64();
}

} // namespace

struct RegKey::Impl {
    HKey root = HKey::LocalMachine;
    std::string prefix; // stored path of the root ("HKU\S-1-...")
    std::string stored; // full stored path with the stored spelling ("HKLM\SOFTWARE\Wow6432Node\X")
    int64_t id = 0;
    uint32_t access = 0;
    bool view32 = false;
    uint64_t generation = 0;
    // Enumeration snapshots (index loops would otherwise rescan with OFFSET); guarded by the connection
    // lock and dropped whenever the database changed.
    mutable bool keysCached = false, valuesCached = false;
    mutable uint64_t keysStamp = 0, valuesStamp = 0;
    mutable std::vector<std::string> keyNames;
    mutable std::vector<std::pair<std::string, RegValue>> values;

    // Path below the root as stored (for relative opens and StoredPath).
    std::string Relative() const {
        return stored.size() > prefix.size() ? stored.substr(prefix.size() + 1) : "";
    }
};

namespace {

// Checks that the key behind a handle still exists (after a failed lookup in it).
uint32_t MissingOr(SqliteDb& db, const RegKey::Impl& k, uint32_t missing) {
    auto q = db.Prepare("SELECT 1 FROM keys WHERE id = ?");
    q.Bind(1, k.id);
    int rc = q.Step();
    if (rc == SQLITE_ROW)
        return missing;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

bool KeyExists(SqliteDb& db, const std::string& full) {
    int64_t id = 0;
    return sim::RegFindKey(db, full, id) == SQLITE_OK;
}

// The stored root a path below HKCR lives in. The user's key wins when both exist (the root itself is
// the machine's). A new key goes beside its nearest existing ancestor, the user's when both have it, as
// a key created below an HKCR handle lands where that handle's key is.
std::string ClassesPrefix(SqliteDb& db, const std::string& sub, bool create) {
    if (sub.empty())
        return kMachineClasses;
    std::string user = UserClasses();
    if (KeyExists(db, Join(user, sub)))
        return user;
    if (!create || KeyExists(db, Join(kMachineClasses, sub)))
        return kMachineClasses;
    for (size_t cut = sub.rfind('\\'); cut != std::string::npos && cut > 0; cut = sub.rfind('\\', cut - 1)) {
        std::string parent = sub.substr(0, cut);
        if (KeyExists(db, Join(user, parent)))
            return user;
        if (KeyExists(db, Join(kMachineClasses, parent)))
            return kMachineClasses;
    }
    return kMachineClasses;
}

// Opens or creates root\sub (sub already normalized and redirected).
uint32_t OpenStored(HKey root, const std::string& sub, uint32_t access, bool view32, bool create,
                    bool* created, std::unique_ptr<RegKey::Impl>& impl) {
    if (created)
        *created = false;
    Db db;
    if (db.Error())
        return db.Error();
    std::string prefix = root == HKey::ClassesRoot ? ClassesPrefix(*db, sub, create) : RootPrefix(root);
    std::string full = Join(prefix, sub);
    if ((access & kWriteAccess) && !MayWrite(full))
        return ERROR_ACCESS_DENIED;
    auto k = std::make_unique<RegKey::Impl>();
    k->root = root;
    k->prefix = prefix;
    k->access = access;
    k->view32 = view32;
    k->generation = sim::MachineGeneration();
    int rc = sim::RegFindKey(*db, full, k->id, &k->stored);
    if (rc == SQLITE_NOTFOUND && create) {
        if (!MayWrite(full))
            return ERROR_ACCESS_DENIED;
        rc = db->Transaction([&] { return sim::RegCreateKeyPath(*db, full, k->id, created, &k->stored); });
    }
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    impl = std::move(k);
    return ERROR_SUCCESS;
}

// The keys a read through this handle sees, the one that wins first: below HKCR the user's and the
// machine's key of the same path, looked up now so a key made after the open shows too.
std::vector<int64_t> ReadIds(SqliteDb& db, const RegKey::Impl& k) {
    if (k.root != HKey::ClassesRoot)
        return {k.id};
    bool userFirst = k.prefix != kMachineClasses;
    std::string rel = k.stored.size() > k.prefix.size() ? k.stored.substr(k.prefix.size() + 1) : "";
    int64_t other = 0;
    if (sim::RegFindKey(db, Join(userFirst ? std::string(kMachineClasses) : UserClasses(), rel), other) !=
        SQLITE_OK)
        return {k.id};
    if (userFirst)
        return {k.id, other};
    return {other, k.id};
}

// Sub-key names in case-insensitive order; a name both merged keys have shows once, as the first spells it.
int LoadKeyNames(SqliteDb& db, const RegKey::Impl& k, std::vector<std::string>& names) {
    names.clear();
    std::vector<int64_t> ids = ReadIds(db, k);
    std::map<std::string, std::string> merged; // lname -> name
    for (int64_t id : ids) {
        auto q = db.Prepare("SELECT name, lname FROM keys WHERE parent = ? ORDER BY lname");
        q.Bind(1, id);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            if (ids.size() == 1)
                names.push_back(q.Text(0));
            else
                merged.emplace(q.Text(1), q.Text(0));
        }
        if (rc != SQLITE_DONE)
            return rc;
    }
    for (auto& entry : merged)
        names.push_back(std::move(entry.second));
    return SQLITE_DONE;
}

// Values in the order they were first written; with merged keys the first key's values, then the others
// it does not override.
int LoadValues(SqliteDb& db, const RegKey::Impl& k, std::vector<std::pair<std::string, RegValue>>& values) {
    values.clear();
    std::set<std::string> seen;
    std::vector<int64_t> ids = ReadIds(db, k);
    for (int64_t id : ids) {
        auto q = db.Prepare("SELECT name, type, data, lname FROM vals WHERE key = ? ORDER BY id");
        q.Bind(1, id);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW)
            if (ids.size() == 1 || seen.insert(q.Text(3)).second)
                values.emplace_back(q.Text(0), RegValue{static_cast<uint32_t>(q.Int64(1)), q.Blob(2)});
        if (rc != SQLITE_DONE)
            return rc;
    }
    return SQLITE_DONE;
}

// Deletes the values and sub-keys below a stored path (and the key itself when `self`).
int DeleteBelow(SqliteDb& db, int64_t id, const std::string& lpath, bool self) {
    std::string lo = lpath + "\\", hi = lpath + "]"; // ']' follows '\' in byte order
    auto dv = db.Prepare("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE lpath > ? AND lpath < ?)");
    dv.Bind(1, lo).Bind(2, hi);
    if (dv.Step() != SQLITE_DONE)
        return dv.Code();
    auto dk = db.Prepare("DELETE FROM keys WHERE lpath > ? AND lpath < ?");
    dk.Bind(1, lo).Bind(2, hi);
    if (dk.Step() != SQLITE_DONE)
        return dk.Code();
    if (!self) {
        auto own = db.Prepare("DELETE FROM vals WHERE key = ?");
        own.Bind(1, id);
        return own.Step() == SQLITE_DONE ? SQLITE_OK : own.Code();
    }
    auto ov = db.Prepare("DELETE FROM vals WHERE key = ?");
    ov.Bind(1, id);
    if (ov.Step() != SQLITE_DONE)
        return ov.Code();
    auto ok = db.Prepare("DELETE FROM keys WHERE id = ?");
    ok.Bind(1, id);
    return ok.Step() == SQLITE_DONE ? SQLITE_OK : ok.Code();
}

// Deletes root\sub (already redirected), and its tree when `tree`.
uint32_t DeleteStored(HKey root, const std::string& sub, bool tree) {
    Db db;
    if (db.Error())
        return db.Error();
    std::string full =
        Join(root == HKey::ClassesRoot ? ClassesPrefix(*db, sub, false) : RootPrefix(root), sub);
    if (!MayWrite(full))
        return ERROR_ACCESS_DENIED;
    uint32_t result = ERROR_SUCCESS;
    int rc = db->Transaction([&] {
        int64_t id = 0;
        int r = sim::RegFindKey(*db, full, id);
        if (r == SQLITE_NOTFOUND) {
            result = ERROR_FILE_NOT_FOUND;
            return SQLITE_ABORT;
        }
        if (r != SQLITE_OK)
            return r;
        if (!tree) {
            auto q = db->Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
            q.Bind(1, id);
            r = q.Step();
            if (r == SQLITE_ROW) {
                result = ERROR_ACCESS_DENIED;
                return SQLITE_ABORT;
            }
            if (r != SQLITE_DONE)
                return r;
        }
        return DeleteBelow(*db, id, sim::RegFold(full), true);
    });
    if (rc == SQLITE_ABORT && result != ERROR_SUCCESS)
        return result;
    return FromSqlite(rc);
}

} // namespace

namespace {

// A handle from before the process switched machines refers to a key of the old machine.
uint32_t Check(const RegKey::Impl* k) {
    if (!k)
        return ERROR_INVALID_HANDLE;
    return k->generation == sim::MachineGeneration() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

} // namespace

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&&) noexcept = default;
RegKey& RegKey::operator=(RegKey&&) noexcept = default;

uint32_t RegKey::Open(HKey root, std::string_view subKey, uint32_t access, RegKey& out) {
    std::string sub;
    if (!NormalizeSubKey(subKey, sub))
        return Done(ERROR_INVALID_PARAMETER);
    bool view32 = Is32View(access, DefaultView32());
    std::unique_ptr<Impl> impl;
    uint32_t rc = OpenStored(root, Redirect(root, sub, view32), access, view32, false, nullptr, impl);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return Done(rc);
}

uint32_t RegKey::Create(HKey root, std::string_view subKey, uint32_t access, RegKey& out, bool* created) {
    std::string sub;
    if (!NormalizeSubKey(subKey, sub))
        return Done(ERROR_INVALID_PARAMETER);
    bool view32 = Is32View(access, DefaultView32());
    std::unique_ptr<Impl> impl;
    uint32_t rc = OpenStored(root, Redirect(root, sub, view32), access, view32, true, created, impl);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return Done(rc);
}

uint32_t RegKey::DeleteKey(HKey root, std::string_view subKey, uint32_t viewFlags) {
    std::string sub;
    if (!NormalizeSubKey(subKey, sub) || sub.empty())
        return Done(ERROR_INVALID_PARAMETER);
    bool view32 = Is32View(viewFlags, DefaultView32());
    return Done(DeleteStored(root, Redirect(root, sub, view32), false));
}

uint32_t RegKey::DeleteTree(HKey root, std::string_view subKey, uint32_t viewFlags) {
    std::string sub;
    if (!NormalizeSubKey(subKey, sub) || sub.empty())
        return Done(ERROR_INVALID_PARAMETER);
    bool view32 = Is32View(viewFlags, DefaultView32());
    return Done(DeleteStored(root, Redirect(root, sub, view32), true));
}

bool RegKey::IsOpen() const {
    return impl_ != nullptr;
}
void RegKey::Close() {
    impl_.reset();
}

uint32_t RegKey::OpenSubKey(std::string_view subKey, uint32_t access, RegKey& out) const {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    std::string sub;
    if (!NormalizeSubKey(subKey, sub))
        return Done(ERROR_INVALID_PARAMETER);
    bool view32 = Is32View(access, impl_->view32);
    std::string rel = Join(impl_->Relative(), sub);
    if (impl_->Relative().empty())
        rel = sub;
    std::unique_ptr<Impl> impl;
    uint32_t rc =
        OpenStored(impl_->root, Redirect(impl_->root, rel, view32), access, view32, false, nullptr, impl);
    if (rc == ERROR_FILE_NOT_FOUND) {
        Db db;
        if (!db.Error())
            rc = MissingOr(*db, *impl_, rc);
    }
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return Done(rc);
}

uint32_t RegKey::CreateSubKey(std::string_view subKey, uint32_t access, RegKey& out, bool* created) const {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    std::string sub;
    if (!NormalizeSubKey(subKey, sub))
        return Done(ERROR_INVALID_PARAMETER);
    {
        // Creating below a deleted key would silently bring its path back.
        Db db;
        if (db.Error())
            return Done(db.Error());
        if (uint32_t rc = MissingOr(*db, *impl_, ERROR_SUCCESS); rc != ERROR_SUCCESS)
            return Done(rc);
    }
    bool view32 = Is32View(access, impl_->view32);
    std::string rel = impl_->Relative().empty() ? sub : Join(impl_->Relative(), sub);
    std::unique_ptr<Impl> impl;
    uint32_t rc =
        OpenStored(impl_->root, Redirect(impl_->root, rel, view32), access, view32, true, created, impl);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return Done(rc);
}

uint32_t RegKey::QueryValue(std::string_view name, RegValue& out) const {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    Db db;
    if (db.Error())
        return Done(db.Error());
    for (int64_t id : ReadIds(*db, *impl_)) {
        auto q = db->Prepare("SELECT type, data FROM vals WHERE key = ? AND lname = ?");
        q.Bind(1, id).Bind(2, sim::RegFold(name));
        int rc = q.Step();
        if (rc == SQLITE_ROW) {
            out.type = static_cast<uint32_t>(q.Int64(0));
            out.data = q.Blob(1);
            return Done(ERROR_SUCCESS);
        }
        if (rc != SQLITE_DONE)
            return Done(FromSqlite(rc));
    }
    return Done(MissingOr(*db, *impl_, ERROR_FILE_NOT_FOUND));
}

uint32_t RegKey::SetValue(std::string_view name, const RegValue& value) {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    if (!(impl_->access & (KEY_SET_VALUE | 0x40000000 | 0x10000000)))
        return Done(ERROR_ACCESS_DENIED);
    bool badSize = (value.type == REG_DWORD && value.data.size() != 4) ||
                   (value.type == REG_QWORD && value.data.size() != 8);
    if (value.type > REG_QWORD || badSize || base::Utf8ToUtf16(name).size() > kMaxValueNameChars)
        return Done(ERROR_INVALID_PARAMETER);
    Db db;
    if (db.Error())
        return Done(db.Error());
    int rc = sim::RegPutValue(*db, impl_->id, name, value.type, value.data);
    if (rc == SQLITE_NOTFOUND)
        return Done(ERROR_KEY_DELETED);
    return Done(FromSqlite(rc));
}

uint32_t RegKey::DeleteValue(std::string_view name) {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    if (!(impl_->access & (KEY_SET_VALUE | 0x40000000 | 0x10000000)))
        return Done(ERROR_ACCESS_DENIED);
    Db db;
    if (db.Error())
        return Done(db.Error());
    auto d = db->Prepare("DELETE FROM vals WHERE key = ? AND lname = ?");
    d.Bind(1, impl_->id).Bind(2, sim::RegFold(name));
    if (d.Step() != SQLITE_DONE)
        return Done(FromSqlite(d.Code()));
    d.Reset();
    if (db->Changes() > 0)
        return Done(ERROR_SUCCESS);
    return Done(MissingOr(*db, *impl_, ERROR_FILE_NOT_FOUND));
}

uint32_t RegKey::EnumKey(uint32_t index, std::string& name) const {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    Db db;
    if (db.Error())
        return Done(db.Error());
    uint64_t stamp = db->ChangeStamp();
    Impl& k = *impl_;
    if (!k.keysCached || k.keysStamp != stamp || index == 0) {
        if (int rc = LoadKeyNames(*db, k, k.keyNames); rc != SQLITE_DONE)
            return Done(FromSqlite(rc));
        k.keysCached = true;
        k.keysStamp = stamp;
    }
    if (index < k.keyNames.size()) {
        name = k.keyNames[index];
        return Done(ERROR_SUCCESS);
    }
    return Done(MissingOr(*db, k, ERROR_NO_MORE_ITEMS));
}

uint32_t RegKey::EnumValue(uint32_t index, std::string& name, RegValue* value) const {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    Db db;
    if (db.Error())
        return Done(db.Error());
    uint64_t stamp = db->ChangeStamp();
    Impl& k = *impl_;
    if (!k.valuesCached || k.valuesStamp != stamp || index == 0) {
        if (int rc = LoadValues(*db, k, k.values); rc != SQLITE_DONE)
            return Done(FromSqlite(rc));
        k.valuesCached = true;
        k.valuesStamp = stamp;
    }
    if (index < k.values.size()) {
        name = k.values[index].first;
        if (value)
            *value = k.values[index].second;
        return Done(ERROR_SUCCESS);
    }
    return Done(MissingOr(*db, k, ERROR_NO_MORE_ITEMS));
}

std::vector<std::string> RegKey::SubKeyNames() const {
    std::vector<std::string> names;
    if (Check(impl_.get()))
        return names;
    Db db;
    if (!db.Error())
        LoadKeyNames(*db, *impl_, names);
    return names;
}

std::vector<std::string> RegKey::ValueNames() const {
    std::vector<std::string> names;
    if (Check(impl_.get()))
        return names;
    Db db;
    std::vector<std::pair<std::string, RegValue>> values;
    if (!db.Error())
        LoadValues(*db, *impl_, values);
    for (auto& v : values)
        names.push_back(std::move(v.first));
    return names;
}

uint32_t RegKey::DeleteSubTree(std::string_view subKey) {
    if (uint32_t bad = Check(impl_.get()))
        return Done(bad);
    std::string sub;
    if (!NormalizeSubKey(subKey, sub))
        return Done(ERROR_INVALID_PARAMETER);
    if (!(impl_->access & kWriteAccess))
        return Done(ERROR_ACCESS_DENIED);
    if (!sub.empty()) {
        std::string rel = impl_->Relative().empty() ? sub : Join(impl_->Relative(), sub);
        return Done(DeleteStored(impl_->root, Redirect(impl_->root, rel, impl_->view32), true));
    }
    if (!MayWrite(impl_->stored))
        return Done(ERROR_ACCESS_DENIED);
    Db db;
    if (db.Error())
        return Done(db.Error());
    uint32_t result = ERROR_SUCCESS;
    int rc = db->Transaction([&] {
        uint32_t exists = MissingOr(*db, *impl_, ERROR_SUCCESS);
        if (exists != ERROR_SUCCESS) {
            result = exists;
            return SQLITE_ABORT;
        }
        return DeleteBelow(*db, impl_->id, sim::RegFold(impl_->stored), false);
    });
    if (rc == SQLITE_ABORT && result != ERROR_SUCCESS)
        return Done(result);
    return Done(FromSqlite(rc));
}

HKey RegKey::Root() const {
    return impl_ ? impl_->root : HKey::LocalMachine;
}

std::string RegKey::StoredPath() const {
    return impl_ ? impl_->Relative() : std::string();
}

// ---------------------------------------------------------------------------------------------------
// Change notifications

namespace {

// Digest of what the filter watches below a stored path; a deleted key digests as gone.
uint64_t WatchedDigest(const std::string& lpath, bool subtree, uint32_t filter) {
    sim::Digest d;
    Db db;
    if (db.Error())
        return 0;
    std::string lo = lpath + "\\", hi = lpath + "]";
    auto keys =
        db->Prepare(subtree ? "SELECT id, lpath FROM keys WHERE lpath = ?1 OR (lpath > ?2 AND lpath < ?3)"
                              " ORDER BY lpath"
                            : "SELECT id, lpath FROM keys WHERE lpath = ?1 OR parent = "
                              "(SELECT id FROM keys WHERE lpath = ?1) ORDER BY lpath");
    keys.Bind(1, lpath);
    if (subtree)
        keys.Bind(2, lo).Bind(3, hi);
    bool any = false;
    while (keys.Step() == SQLITE_ROW) {
        any = true;
        int64_t id = keys.Int64(0);
        std::string path = keys.Text(1);
        if (filter & REG_NOTIFY_CHANGE_NAME)
            d.Add(path);
        // Without the subtree flag only the key's own values count, as on Windows.
        if (!(filter & REG_NOTIFY_CHANGE_LAST_SET) || (!subtree && path != lpath))
            continue;
        auto vals = db->Prepare("SELECT lname, type, data FROM vals WHERE key = ? ORDER BY lname");
        vals.Bind(1, id);
        while (vals.Step() == SQLITE_ROW) {
            d.Add(vals.Text(0));
            d.Add(static_cast<uint64_t>(vals.Int64(1)));
            d.Add(vals.Blob(2));
        }
    }
    if (!any)
        d.Add("(gone)");
    return d.Value();
}

} // namespace

uint32_t RegNotifyChangeKeyValue(const RegKey& key, bool watchSubtree, uint32_t filter,
                                 std::unique_ptr<ChangeNotification>& out) {
    const RegKey::Impl* k = key.impl_.get();
    if (uint32_t rc = Check(k))
        return Done(rc);
    // KEY_READ and KEY_ALL_ACCESS carry the notify right; a handle opened for values alone does not.
    if (!(k->access & (KEY_NOTIFY | 0x80000000 /*GENERIC_READ*/ | 0x10000000 /*GENERIC_ALL*/)))
        return Done(ERROR_ACCESS_DENIED);
    std::string lpath = sim::RegFold(k->stored);
    auto stamp = std::make_shared<uint64_t>(0);
    out = std::make_unique<sim::PolledNotification>(
        [lpath, watchSubtree, filter] { return WatchedDigest(lpath, watchSubtree, filter); },
        [stamp] {
            Db db;
            if (db.Error())
                return false;
            uint64_t now = db->ChangeStamp();
            bool same = now == *stamp;
            *stamp = now;
            return same;
        });
    return Done(ERROR_SUCCESS);
}

} // namespace platform
