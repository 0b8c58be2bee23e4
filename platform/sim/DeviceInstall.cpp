// The device installer over the simulated machine: INF packages are read through the readers the
// program hands down, staged in the driver store and written into the device tree as Windows does.

#include "platform/DeviceInstall.h"

#include "base/DateTime.h"
#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/InstallerScript.h"
#include "platform/sim/State.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace platform {

namespace {

// Joined to the Windows directory by StoreRoot, so the store always lies below the running
// system's Windows folder.
constexpr const char* kStoreFolder = "System32\\DriverStore\\FileRepository";
// An INF names at most this many models we look at, and a package at most this many files: a hostile
// INF must not make the installer copy or compare without end.
constexpr size_t kMaxModels = 20000;
// Counts distinct source files copied in Stage and entries queued by SetupDiCallClassInstaller;
// once reached, every further file is skipped.
constexpr size_t kMaxPackageFiles = 5000;

// One reader set for the whole process, kept in a function-local static; SetDeviceInstallReaders
// replaces it and every install or query call here reads through it.
DeviceInstallReaders& Readers() {
    static DeviceInstallReaders r;
    return r;
}

// Lets callers write `return Fail(code);`, which sets the last error and gives false in one step.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Clears the last error so a successful call never leaves behind a code set by an earlier failing
// step.
bool Ok() {
    SetLastError(ERROR_SUCCESS);
    return true;
}

// Lower-cased names are the keys for oem records, store folders and pending plans, so lookups
// ignore case.
std::string Lower(std::string_view s) {
    return base::AsciiLower(std::string(s));
}

// No trailing backslash: callers add "\\" before a file name.
std::string InfFolder() {
    return IncludeTrailingBackslash(GetWindowsDirectory()) + "INF";
}

std::string StoreRoot() {
    return IncludeTrailingBackslash(GetWindowsDirectory()) + kStoreFolder;
}

// Any backslash, slash or colon makes a name a path, so only bare file names are looked for in the
// INF folder or beside an INF.
bool HasFolderPart(std::string_view name) {
    return name.find_first_of("\\/:") != std::string_view::npos;
}

// "01-05-2020" -> "1-5-2020", as Windows writes DriverDate.
std::string WindowsDriverDate(const std::string& date) {
    // sscanf gives 3 only for exactly three numbers with nothing after them: "01-05-2020" gives
    // m=1, d=5, y=2020, while "01-05-2020x" gives 4 and "1/5/2020" gives 1, and both come back
    // unchanged.
    int m = 0, d = 0, y = 0;
    char tail = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d%c", &m, &d, &y, &tail) != 3)
        return date;
    return std::to_string(m) + "-" + std::to_string(d) + "-" + std::to_string(y);
}

// Little-endian byte order, lowest byte first: 0x0102 becomes bytes 02 01 00 00 00 00 00 00. This
// is the binary form written as DriverDateData.
std::string FileTimeBytes(uint64_t ft) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((ft >> (8 * i)) & 0xFF);
    return b;
}

// ---- state tables ----------------------------------------------------------------------------------

int EnsureInstallerSchema(SqliteDb& db) {
    // IF NOT EXISTS makes this idempotent, so every reader and writer calls it first. A script
    // rule's uses of -1 is never spent by TakeInstallerRule, and 0 is never taken. oem_infs is
    // keyed by the lower-cased oem name, and pending_installs holds one plan per lower-cased
    // device ID.
    return db.Exec(
        "CREATE TABLE IF NOT EXISTS installer_script(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " action TEXT NOT NULL, code INTEGER NOT NULL DEFAULT 0, uses INTEGER NOT NULL DEFAULT -1);"
        "CREATE TABLE IF NOT EXISTS oem_infs(oem TEXT PRIMARY KEY, original_inf TEXT NOT NULL,"
        " original_cat TEXT NOT NULL, store TEXT NOT NULL, signer TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS pending_installs(lid TEXT PRIMARY KEY, plan TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS delayed_file_ops(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " src TEXT NOT NULL, dst TEXT NOT NULL, replace INTEGER NOT NULL);");
}

using OemRecord = sim::StagedInf;

// Looks up by the lower-cased name, the same way RecordStagedInf stores it. Returns false when the
// state database cannot be opened or when no row matches.
bool FindOemRecord(const std::string& oemName, OemRecord& out) {
    sim::StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
        return false;
    auto q = st->Prepare("SELECT oem, original_inf, original_cat, store, signer FROM oem_infs WHERE oem = ?");
    q.Bind(1, Lower(oemName));
    if (q.Step() != SQLITE_ROW)
        return false;
    out = {q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4)};
    return true;
}

// RecordStagedInf replaces any row with the same oem name, so staging the same INF again rewrites
// its record.
bool SaveOemRecord(const OemRecord& r) {
    sim::StateDb st;
    return st && sim::RecordStagedInf(st.Db(), r) == SQLITE_OK;
}

// ---- reading a package -----------------------------------------------------------------------------

struct Package {
    // Used both to copy the INF into the store and to read its file lists.
    std::string infPath; // as given, normalised to a Windows path
    std::string folder;  // with trailing backslash
    InfPackage inf;
    // Set only for a bare catalog name found beside the INF.
    std::string catalogPath; // full path, empty when the INF names none or it is missing
    std::string signer;      // empty: unsigned
    // Stays true when there is no catalog or no catalog reader, so only a catalog reader can make
    // a signed package fail CheckPackageTrust.
    bool coversOs = true;
};

// False with the last error set.
bool ReadPackage(const std::string& infPath, Package& out) {
    // The reader check comes first: without readInf every package call fails ERROR_NOT_SUPPORTED,
    // even for a missing file.
    if (!HasDeviceInstallReaders())
        return Fail(ERROR_NOT_SUPPORTED);
    // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND; a missing folder gives
    // ERROR_PATH_NOT_FOUND.
    if (!FileExists(infPath))
        return Fail(DirectoryExists(ExtractFilePath(infPath)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    out.infPath = infPath;
    out.folder = ExtractFilePath(infPath);
    if (!Readers().readInf(infPath, out.inf))
        return Fail(ERROR_GENERAL_SYNTAX);
    // Keeps only the first kMaxModels models in INF order; later ones are never ranked or copied.
    if (out.inf.models.size() > kMaxModels)
        out.inf.models.resize(kMaxModels);
    // A catalog named with a folder part is ignored. When the catalog exists but there is no
    // catalog reader, catalogPath is set while signer stays empty, so the package counts as
    // unsigned.
    if (!out.inf.catalogFile.empty() && !HasFolderPart(out.inf.catalogFile)) {
        std::string cat = out.folder + out.inf.catalogFile;
        if (FileExists(cat)) {
            out.catalogPath = cat;
            if (Readers().readCatalog)
                Readers().readCatalog(cat, out.signer, out.coversOs);
        }
    }
    return true;
}

// ---- devices ---------------------------------------------------------------------------------------

struct DeviceInfo {
    std::string id;
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string driver; // Enum "Driver" value
};

std::string EnumKeyPath(const std::string& id) {
    return std::string(sim::kEnumPath) + "\\" + id;
}

// Fails only when the Enum key cannot be opened; a missing value leaves its field empty.
bool ReadDevice(const std::string& id, DeviceInfo& out) {
    RegKey key;
    if (RegKey::Open(HKey::LocalMachine, EnumKeyPath(id), KEY_READ | KEY_WOW64_64KEY, key) != ERROR_SUCCESS)
        return false;
    out.id = id;
    RegValue v;
    if (key.QueryValue("HardwareID", v) == ERROR_SUCCESS)
        out.hardwareIds = v.AsMultiString();
    if (key.QueryValue("CompatibleIDs", v) == ERROR_SUCCESS)
        out.compatibleIds = v.AsMultiString();
    if (key.QueryValue("Driver", v) == ERROR_SUCCESS)
        out.driver = v.AsString();
    return true;
}

// Walks every present device of every class until SetupDiEnumDeviceInfo fails. A device whose
// instance ID does not fit in 2048 bytes, or whose Enum key cannot be read, is left out. cbSize
// must be set before the first call.
std::vector<DeviceInfo> PresentDevices() {
    std::vector<DeviceInfo> out;
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_DEVINFO_HANDLE)
        return out;
    SP_DEVINFO_DATA data;
    data.cbSize = sizeof(data);
    char id[2048];
    for (uint32_t i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        DeviceInfo d;
        if (SetupDiGetDeviceInstanceId(set, &data, id, sizeof(id), nullptr) && ReadDevice(id, d))
            out.push_back(std::move(d));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// ---- ranking ---------------------------------------------------------------------------------------

// Smaller is better in every field but the last three.
struct Rank {
    // The value 2 is never assigned. BetterThan negates this field, so a lower class compares as
    // better.
    int idClass = 3; // 0: device hardware ID, 1: device compatible ID, 3: no match
    // Not part of BetterThan: it only chooses between models in BestCandidate and is packed into
    // the stored rank.
    size_t idPos = 0;
    bool isSigned = false;
    uint64_t date = 0;
    uint64_t version = 0;
    // Compares lexicographically: match class first, then signed over unsigned, then newer date,
    // then higher version. A hardware-ID match (0) beats a compatible-ID match (1) whatever the
    // dates are. Equal ranks are not better, so the same driver is not reinstalled without a force
    // flag.
    bool BetterThan(const Rank& o) const {
        return std::make_tuple(-idClass, isSigned, date, version) >
               std::make_tuple(-o.idClass, o.isSigned, o.date, o.version);
    }
};

struct Candidate {
    // Points into the Package's model vector, so it is valid only while that Package lives
    // unchanged.
    const InfModelLine* model = nullptr;
    std::string matchedId; // lower-cased
    Rank rank;
};

// Where an ID sits in the device's lists (class 0 hardware, 1 compatible; 3 when absent).
void Locate(const DeviceInfo& d, const std::string& id, int& idClass, size_t& pos) {
    for (size_t i = 0; i < d.hardwareIds.size(); ++i)
        if (base::EqualsNoCase(d.hardwareIds[i], id)) {
            idClass = 0;
            pos = i;
            return;
        }
    for (size_t i = 0; i < d.compatibleIds.size(); ++i)
        if (base::EqualsNoCase(d.compatibleIds[i], id)) {
            idClass = 1;
            pos = i;
            return;
        }
    idClass = 3;
}

// Date and version come from the package and are the same for every model, so only idClass and
// idPos choose among models, and on a tie the first model in INF order is kept. For example, with
// hardware IDs [A, B] and compatible IDs [C], a model for B (0,1) beats a model for C (1,0).
std::optional<Candidate> BestCandidate(const Package& p, const DeviceInfo& d) {
    std::optional<Candidate> best;
    // The date is normalised first so it converts the same way as the DriverDate that ApplyPlan
    // writes and InstalledRank reads back.
    const uint64_t date = sim::DriverDateToFileTime(WindowsDriverDate(p.inf.date));
    const uint64_t version = sim::ParseDriverVersion(p.inf.version);
    for (const InfModelLine& m : p.inf.models) {
        Candidate c;
        Locate(d, m.hardwareId, c.rank.idClass, c.rank.idPos);
        if (c.rank.idClass == 3)
            continue;
        c.model = &m;
        c.matchedId = Lower(m.hardwareId);
        c.rank.isSigned = !p.signer.empty();
        c.rank.date = date;
        c.rank.version = version;
        if (!best || std::make_tuple(c.rank.idClass, c.rank.idPos) <
                         std::make_tuple(best->rank.idClass, best->rank.idPos))
            best = c;
    }
    return best;
}

// The rank of the driver a device has now; nullopt when it has none.
std::optional<Rank> InstalledRank(const DeviceInfo& d) {
    if (d.driver.empty())
        return std::nullopt;
    RegKey key;
    if (RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + d.driver,
                     KEY_READ | KEY_WOW64_64KEY, key) != ERROR_SUCCESS)
        return std::nullopt;
    RegValue v;
    Rank r;
    // A MatchingDeviceId that is no longer in the device's lists leaves idClass at 3, so any
    // candidate match outranks it.
    if (key.QueryValue("MatchingDeviceId", v) == ERROR_SUCCESS)
        Locate(d, v.AsString(), r.idClass, r.idPos);
    if (key.QueryValue("DriverDate", v) == ERROR_SUCCESS)
        r.date = sim::DriverDateToFileTime(v.AsString());
    if (key.QueryValue("DriverVersion", v) == ERROR_SUCCESS)
        r.version = sim::ParseDriverVersion(v.AsString());
    // Signed when the store holds a signed package for it, or a signed catalog lies beside its INF.
    if (key.QueryValue("InfPath", v) == ERROR_SUCCESS && !v.AsString().empty() &&
        !HasFolderPart(v.AsString())) {
        OemRecord rec;
        Package installed;
        if (FindOemRecord(v.AsString(), rec))
            r.isSigned = !rec.signer.empty();
        else if (ReadPackage(InfFolder() + "\\" + v.AsString(), installed))
            r.isSigned = !installed.signer.empty();
    }
    return r;
}

// ---- the driver store ------------------------------------------------------------------------------

bool SafeRelative(const std::string& rel) {
    // Rejects empty names, anything with a colon, rooted names and any ".." component after
    // slashes become backslashes. "sub/a.sys" passes; "sub\\..\\a.sys" and "\\a.sys" fail.
    if (rel.empty() || rel.find(':') != std::string::npos || rel[0] == '\\' || rel[0] == '/')
        return false;
    for (const std::string& part : base::Split(base::ReplaceAll(rel, "/", "\\"), '\\'))
        if (part == "..")
            return false;
    return true;
}

// Copies the package into the store and its INF into the INF folder as oemNN.inf (reused when the same
// INF is there already). False with the last error set.
bool Stage(const Package& p, OemRecord& out) {
    std::string bytes;
    if (!ReadFileBytes(p.infPath, bytes))
        return false;
    const std::string infName = Lower(ExtractFileName(p.infPath));
    // The folder name is built from the lower-cased INF name, the bitness and a hash of the INF
    // bytes, so identical INF bytes always map to the same store folder and changed bytes to a new
    // one.
    const std::string store = StoreRoot() + "\\" + sim::DriverStoreFolderName(infName, bytes, IsOs64Bit());

    // The same INF staged before keeps its oem name.
    std::string oem;
    // Compares byte for byte with every existing oemNN.inf; the first identical file gives the oem
    // name, and folders are skipped.
    for (const FindData& f : FindFiles(InfFolder() + "\\oem*.inf")) {
        std::string other;
        if ((f.attributes & FILE_ATTRIBUTE_DIRECTORY) || !ReadFileBytes(InfFolder() + "\\" + f.name, other) ||
            other != bytes)
            continue;
        oem = Lower(f.name);
        break;
    }
    if (!ForceDirectories(store))
        return false;
    // Installing from the store's own copy (a rollback to the earlier driver) stages nothing new.
    const auto copyInto = [](const std::string& from, const std::string& to) {
        // When source and destination name the same path (ignoring case), nothing is copied and
        // the step counts as done.
        return Lower(from) == Lower(to) || CopyFile(from, to, false);
    };
    if (!copyInto(p.infPath, store + "\\" + infName))
        return false;
    if (!p.catalogPath.empty() && !copyInto(p.catalogPath, store + "\\" + ExtractFileName(p.catalogPath)))
        return false;
    // Files are copied only when a file-list reader is set. The set of sections removes repeats,
    // so a section shared by many models is read once.
    if (Readers().readFiles) {
        std::set<std::string> sections, copied;
        for (const InfModelLine& m : p.inf.models)
            sections.insert(m.section);
        for (const std::string& section : sections) {
            for (const InfFileCopy& f : Readers().readFiles(p.infPath, section)) {
                // Once the limit is hit, this check ends each remaining section at its first
                // entry, so no further file is copied.
                if (copied.size() >= kMaxPackageFiles)
                    break;
                // Unsafe names and repeated sources (ignoring case) are skipped and do not count
                // toward the limit.
                if (!SafeRelative(f.source) || !copied.insert(Lower(f.source)).second)
                    continue;
                const std::string from = p.folder + f.source;
                // Windows refuses a package whose files are missing; the files of test packages are
                // often left out, so a missing one is only skipped.
                if (!FileExists(from))
                    continue;
                // Keeps the source's subfolders below the store folder, creating them first.
                const std::string to = store + "\\" + f.source;
                if (!ForceDirectories(ExtractFilePath(to)) || !copyInto(from, to))
                    return false;
            }
        }
    }
    // A new name is needed only when no identical INF was found. The lowest free number wins: with
    // oem0.inf and oem1.inf present, this picks oem2.inf.
    if (oem.empty()) {
        for (int n = 0; n < 100000 && oem.empty(); ++n) {
            std::string name = "oem" + std::to_string(n) + ".inf";
            if (!FileExists(InfFolder() + "\\" + name))
                oem = name;
        }
        // All 100000 candidate names are taken.
        if (oem.empty())
            return Fail(ERROR_FILE_EXISTS);
        if (!ForceDirectories(InfFolder()) || !WriteFileBytes(InfFolder() + "\\" + oem, bytes))
            return false;
    }
    // The original INF and catalog names keep the case they were given; only the oem key is
    // lower-cased when saved.
    out = {oem, ExtractFileName(p.infPath),
           p.catalogPath.empty() ? std::string() : ExtractFileName(p.catalogPath), store, p.signer};
    // Files copied above stay in place when the record cannot be written.
    if (!SaveOemRecord(out))
        return Fail(ERROR_CANTWRITE);
    return Ok();
}

// ---- writing a driver into the device tree ---------------------------------------------------------

struct Plan {
    // All text, so that a deferred plan can round-trip through JSON in pending_installs.
    std::string id, oem, section, matchedId, description, manufacturer, classGuid, className, provider, date,
        version;
    // Packed value built in InstallOnTargets and stored with the device's run state.
    uint32_t rank = 0;
    // Makes ApplyPlan record CM_PROB_FAILED_START for the device.
    bool failsAfter = false;
};

// The keys must match those that FromJson reads.
nlohmann::json ToJson(const Plan& p) {
    return {{"id", p.id},
            {"oem", p.oem},
            {"section", p.section},
            {"matched", p.matchedId},
            {"desc", p.description},
            {"mfg", p.manufacturer},
            {"classGuid", p.classGuid},
            {"className", p.className},
            {"provider", p.provider},
            {"date", p.date},
            {"version", p.version},
            {"rank", p.rank},
            {"failsAfter", p.failsAfter}};
}

// Parsing with exceptions off turns bad text into a discarded value, which is not an object.
// Missing or non-string text fields become empty; the result is false only when the plan has no
// device ID.
bool FromJson(const std::string& text, Plan& p) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return false;
    auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    p.id = s("id");
    p.oem = s("oem");
    p.section = s("section");
    p.matchedId = s("matched");
    p.description = s("desc");
    p.manufacturer = s("mfg");
    p.classGuid = s("classGuid");
    p.className = s("className");
    p.provider = s("provider");
    p.date = s("date");
    p.version = s("version");
    p.rank = j.value("rank", 0u);
    p.failsAfter = j.value("failsAfter", false);
    return !p.id.empty();
}

// A free driver key index below the class key.
std::string NewDriverIndex(const std::string& classKeyPath) {
    RegKey cls;
    std::set<std::string> used;
    if (RegKey::Open(HKey::LocalMachine, classKeyPath, KEY_READ | KEY_WOW64_64KEY, cls) == ERROR_SUCCESS)
        for (const std::string& n : cls.SubKeyNames())
            used.insert(n);
    for (int i = 0; i < 10000; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "%04d", i);
        if (!used.count(buf))
            return buf;
    }
    return {};
}

// Starts from the device row's stored status, or from the default status when there is none.
uint32_t SetRunState(const std::string& id, uint32_t problem, uint32_t rank, bool needRestart,
                     bool installed) {
    sim::StateDb st;
    if (!st || sim::EnsureDeviceSchema(st.Db()) != SQLITE_OK)
        return ERROR_CANTOPEN;
    const std::string lid = Lower(id);
    bool present = true;
    std::optional<uint32_t> status;
    uint32_t oldProblem = 0;
    const bool hasRow = sim::ReadDeviceRow(st.Db(), lid, present, status, oldProblem);
    uint32_t s = status ? *status : sim::DefaultDeviceStatus(true, oldProblem, id);
    // An install clears the earlier problem, restart and started flags. It then sets driver-loaded
    // plus either started (problem 0) or has-problem (for example CM_PROB_FAILED_START).
    if (installed) {
        s &= ~(DN_HAS_PROBLEM | DN_NEED_RESTART | DN_STARTED);
        s |= DN_DRIVER_LOADED | (problem ? DN_HAS_PROBLEM : DN_STARTED);
    }
    if (needRestart)
        s |= DN_NEED_RESTART;
    // Used both for install_date and, only on a first install, first_install_date.
    const uint64_t now = base::DateTimeToFileTime(sim::WallClockUtc());
    // Inserting a missing row and updating it happen in one transaction, so a failed update leaves
    // no half-made device row.
    int rc = st->Transaction([&] {
        if (!hasRow) {
            // A new row is ordered one past the highest existing ord, or 1 in an empty table.
            auto ins = st->Prepare("INSERT INTO devices(lid, id, ord, present) VALUES(?, ?,"
                                   " (SELECT COALESCE(MAX(ord), 0) + 1 FROM devices), 1)");
            ins.Bind(1, lid).Bind(2, id);
            if (ins.Step() != SQLITE_DONE)
                return ins.Code();
        }
        auto up =
            st->Prepare(installed ? "UPDATE devices SET status = ?, problem = ?, rank = ?, install_state = 0,"
                                    " install_date = ?, first_install_date = COALESCE(first_install_date, ?),"
                                    " pending = 0 WHERE lid = ?"
                                  : "UPDATE devices SET status = ?, pending = ? WHERE lid = ?");
        // A deferred call only adds the restart flag and marks the row pending with
        // kPendingRestart; the problem, rank and install dates are untouched.
        if (installed)
            up.Bind(1, static_cast<int64_t>(s))
                .Bind(2, problem)
                .Bind(3, rank)
                .Bind(4, static_cast<int64_t>(now))
                .Bind(5, static_cast<int64_t>(now))
                .Bind(6, lid);
        else
            up.Bind(1, static_cast<int64_t>(s)).Bind(2, sim::kPendingRestart).Bind(3, lid);
        return up.Step() == SQLITE_DONE ? SQLITE_OK : up.Code();
    });
    // Every SQLite failure is reported as ERROR_CANTWRITE.
    return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// Order matters: the device's Enum key must exist, then the driver key is chosen, then driver
// values are written, then Enum values, and the run state comes last. A failure at any step
// returns early and leaves the earlier writes in place.
uint32_t ApplyPlan(const Plan& p) {
    RegKey enumKey;
    uint32_t rc =
        RegKey::Open(HKey::LocalMachine, EnumKeyPath(p.id), KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, enumKey);
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DEVINST : rc;
    RegValue v;
    std::string driver;
    if (enumKey.QueryValue("Driver", v) == ERROR_SUCCESS)
        driver = v.AsString();
    const std::string guidUpper = base::AsciiUpper(p.classGuid);
    const std::string classKey = std::string(sim::kClassPath) + "\\" + guidUpper;
    std::string index;
    // A current driver under the same class GUID (ignoring case) keeps its index: "{guid}\\0003"
    // reuses 0003 and is overwritten in place.
    if (!driver.empty() && base::StartsWithNoCase(driver, p.classGuid + "\\"))
        index = driver.substr(p.classGuid.size() + 1);
    else {
        // A driver of another class has its old key removed before a new index is taken under the
        // new class.
        if (!driver.empty())
            RegKey::DeleteTree(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + driver,
                               KEY_WOW64_64KEY);
        RegKey cls;
        bool created = false;
        if ((rc = RegKey::Create(HKey::LocalMachine, classKey, KEY_WRITE | KEY_WOW64_64KEY, cls, &created)) !=
            ERROR_SUCCESS)
            return rc;
        // Class name and description are written only when this call created the class key, from
        // the known class table when it lists the GUID, otherwise from the INF's class name.
        if (created) {
            const sim::DeviceClassInfo* known = sim::FindDeviceClass(p.classGuid);
            cls.SetValue("", RegValue::Sz(known ? known->description : p.className));
            cls.SetValue("Class", RegValue::Sz(known ? known->name : p.className));
        }
        index = NewDriverIndex(classKey);
        if (index.empty())
            return ERROR_CANTWRITE;
    }
    RegKey drv;
    if ((rc = RegKey::Create(HKey::LocalMachine, classKey + "\\" + index, KEY_WRITE | KEY_WOW64_64KEY,
                             drv)) != ERROR_SUCCESS)
        return rc;
    // DriverDate and DriverDateData both come from the same normalised date, so they agree.
    const std::string date = WindowsDriverDate(p.date);
    const std::pair<const char*, RegValue> values[] = {
        {"DriverDate", RegValue::Sz(date)},
        {"DriverDateData", RegValue::Binary(FileTimeBytes(sim::DriverDateToFileTime(date)))},
        {"DriverVersion", RegValue::Sz(p.version)},
        {"InfPath", RegValue::Sz(p.oem)},
        {"InfSection", RegValue::Sz(p.section)},
        {"ProviderName", RegValue::Sz(p.provider)},
        {"MatchingDeviceId", RegValue::Sz(p.matchedId)},
        {"DriverDesc", RegValue::Sz(p.description)},
    };
    for (const auto& [name, value] : values)
        if ((rc = drv.SetValue(name, value)) != ERROR_SUCCESS)
            return rc;
    const std::pair<const char*, std::string> enumValues[] = {
        {"ClassGUID", Lower(p.classGuid)},
        {"Class", p.className},
        {"Driver", Lower(p.classGuid) + "\\" + index},
        {"Mfg", p.manufacturer},
        {"DeviceDesc", p.description},
    };
    // Empty values are skipped, so an INF without a manufacturer keeps the device's existing Mfg.
    for (const auto& [name, value] : enumValues)
        if (!value.empty() && (rc = enumKey.SetValue(name, RegValue::Sz(value))) != ERROR_SUCCESS)
            return rc;
    return SetRunState(p.id, p.failsAfter ? CM_PROB_FAILED_START : 0, p.rank, false, true);
}

// Stores the plan for CompletePendingDriverInstalls and marks the device as waiting for a restart.
// A second deferred install for the same device replaces the first plan.
uint32_t DeferPlan(const Plan& p) {
    {
        // Scoped so this state handle is closed before SetRunState opens its own.
        sim::StateDb st;
        if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
            return ERROR_CANTOPEN;
        auto ins = st->Prepare("INSERT OR REPLACE INTO pending_installs(lid, plan) VALUES(?, ?)");
        ins.Bind(1, Lower(p.id)).Bind(2, ToJson(p).dump());
        if (ins.Step() != SQLITE_DONE)
            return ERROR_CANTWRITE;
    }
    return SetRunState(p.id, 0, 0, true, false);
}

// ---- the two installing calls ----------------------------------------------------------------------

struct Target {
    DeviceInfo device;
    Candidate candidate;
};

// What both installing calls share once their targets are known. `staged` may be set already.
bool InstallOnTargets(const Package& p, const std::vector<Target>& targets,
                      const std::optional<sim::InstallerRule>& rule, bool* reboot) {
    OemRecord rec;
    if (!Stage(p, rec))
        return false;
    const bool deferred = rule && rule->action == sim::InstallerAction::RebootRequired;
    for (const Target& t : targets) {
        // For the rank, match class is shifted into bits 12 and up, the position is masked to 12
        // bits and 0x8000 marks unsigned. A compatible ID at position 2, unsigned, gives
        // 0x1000|0x2|0x8000 = 36866.
        Plan plan{t.device.id,
                  rec.oem,
                  t.candidate.model->section,
                  t.candidate.matchedId,
                  t.candidate.model->description,
                  t.candidate.model->manufacturer,
                  p.inf.classGuid,
                  p.inf.className,
                  p.inf.provider,
                  p.inf.date,
                  p.inf.version,
                  static_cast<uint32_t>((t.candidate.rank.idClass << 12) | (t.candidate.rank.idPos & 0xFFF) |
                                        (t.candidate.rank.isSigned ? 0 : 0x8000)),
                  rule && rule->action == sim::InstallerAction::DeviceFailsAfter};
        uint32_t rc = deferred ? DeferPlan(plan) : ApplyPlan(plan);
        if (rc != ERROR_SUCCESS)
            return Fail(rc);
    }
    // A restart is reported only when plans were deferred and there was at least one device.
    if (reboot)
        *reboot = deferred && !targets.empty();
    return Ok();
}

// The script's answer before any work; true when the call is settled (result in `result`).
bool ScriptSettles(const std::optional<sim::InstallerRule>& rule, const std::string& infPath, bool& result) {
    if (!rule)
        return false;
    switch (rule->action) {
    case sim::InstallerAction::Fail:
        result = Fail(rule->code);
        return true;
    case sim::InstallerAction::NoChange:
        result = Ok();
        return true;
    case sim::InstallerAction::AntivirusDeletesInf:
        DeleteFile(infPath);
        result = Fail(ERROR_FILE_NOT_FOUND);
        return true;
    default:
        return false;
    }
}

// Unsigned packages pass; only a signed catalog that does not cover this system fails.
bool CheckPackageTrust(const Package& p) {
    if (!p.signer.empty() && !p.coversOs)
        return Fail(ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH);
    return true;
}

// What both installing calls do first: the script's rule for this call, then the package. False when the
// call is settled already (its result in `result`).
bool BeginInstall(const std::string& infPath, std::optional<sim::InstallerRule>& rule, Package& p,
                  bool& result) {
    result = false;
    if (!FileExists(infPath))
        return Fail(ERROR_FILE_NOT_FOUND);
    rule = sim::TakeInstallerRule();
    if (ScriptSettles(rule, infPath, result))
        return false;
    return ReadPackage(infPath, p) && CheckPackageTrust(p);
}

} // namespace

// Replaces every reader at once; until readInf is set, the package calls fail ERROR_NOT_SUPPORTED.
void SetDeviceInstallReaders(DeviceInstallReaders readers) {
    Readers() = std::move(readers);
}
// Returns a copy; changing it does not affect the installer until it is passed to
// SetDeviceInstallReaders.
DeviceInstallReaders GetDeviceInstallReaders() {
    return Readers();
}
bool HasDeviceInstallReaders() {
    return Readers().readInf != nullptr;
}

// The reboot flag is cleared first, so every failure leaves it false. A device qualifies when the
// given ID appears in either of its lists, but its best model may match any of its IDs. The three
// error codes are checked in order: no such device, no matching model, then nothing better than
// what is installed. None of these error cases stages the package.
bool UpdateDriverForPlugAndPlayDevices(const char* hardwareId, const char* fullInfPath, uint32_t installFlags,
                                       bool* rebootRequired) {
    if (rebootRequired)
        *rebootRequired = false;
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!hardwareId || !*hardwareId || !fullInfPath || !*fullInfPath)
        return Fail(ERROR_INVALID_PARAMETER);
    std::optional<sim::InstallerRule> rule;
    Package p;
    bool result = false;
    if (!BeginInstall(fullInfPath, rule, p, result))
        return result;
    std::vector<Target> targets;
    bool anyDevice = false, anyCandidate = false;
    for (DeviceInfo& d : PresentDevices()) {
        int cls = 3;
        size_t pos = 0;
        Locate(d, hardwareId, cls, pos);
        if (cls == 3)
            continue;
        anyDevice = true;
        std::optional<Candidate> c = BestCandidate(p, d);
        if (!c)
            continue;
        anyCandidate = true;
        std::optional<Rank> installed = InstalledRank(d);
        // INSTALLFLAG_FORCE installs even over an equal or better driver.
        if ((installFlags & INSTALLFLAG_FORCE) || !installed || c->rank.BetterThan(*installed))
            targets.push_back({std::move(d), *c});
    }
    if (!anyDevice)
        return Fail(ERROR_NO_SUCH_DEVINST);
    if (!anyCandidate)
        return Fail(ERROR_NO_DRIVER_SELECTED);
    if (targets.empty())
        return Fail(ERROR_NO_MORE_ITEMS);
    return InstallOnTargets(p, targets, rule, rebootRequired);
}

// Only DIIRFLAG_FORCE_INF is accepted. Every present device is considered, and with no matching
// device the package is still staged and the call succeeds without a reboot.
bool DiInstallDriver(const char* infPath, uint32_t flags, bool* needReboot) {
    if (needReboot)
        *needReboot = false;
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!infPath || !*infPath)
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~DIIRFLAG_FORCE_INF)
        return Fail(ERROR_INVALID_FLAGS);
    std::optional<sim::InstallerRule> rule;
    Package p;
    bool result = false;
    if (!BeginInstall(infPath, rule, p, result))
        return result;
    std::vector<Target> targets;
    for (DeviceInfo& d : PresentDevices()) {
        std::optional<Candidate> c = BestCandidate(p, d);
        if (!c)
            continue;
        std::optional<Rank> installed = InstalledRank(d);
        if ((flags & DIIRFLAG_FORCE_INF) || !installed || c->rank.BetterThan(*installed))
            targets.push_back({std::move(d), *c});
    }
    return InstallOnTargets(p, targets, rule, needReboot);
}

// No script rule is taken here. The package is staged before the buffer is checked, so a call with
// too small a buffer still stages it; a retry finds the identical INF and gets the same oem name.
bool SetupCopyOEMInf(const char* sourceInfFileName, const char*, uint32_t, uint32_t copyStyle,
                     char* destination, uint32_t bufferChars, uint32_t* requiredChars) {
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!sourceInfFileName || !*sourceInfFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    Package p;
    if (!ReadPackage(sourceInfFileName, p))
        return false;
    OemRecord rec;
    if (!Stage(p, rec))
        return false;
    const std::string dest = InfFolder() + "\\" + rec.oem;
    // Counts the terminating null: a 23-character path needs 24.
    if (requiredChars)
        *requiredChars = static_cast<uint32_t>(dest.size() + 1);
    if (destination) {
        if (bufferChars < dest.size() + 1)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(destination, dest.c_str(), dest.size() + 1);
    }
    (void)copyStyle;
    return Ok();
}

namespace {

// An INF given by name is looked for in the INF folder (then System32 when `system32`).
std::string ResolveInf(const std::string& spec, bool system32) {
    if (HasFolderPart(spec))
        return spec;
    std::string inInf = InfFolder() + "\\" + spec;
    if (FileExists(inInf) || !system32)
        return inInf;
    std::string inSys = IncludeTrailingBackslash(GetSystemDirectory()) + spec;
    return FileExists(inSys) ? inSys : inInf;
}

// The [Version] CatalogFile entry that Windows picks for the platform: the architecture's decoration, then
// ".NT", then the plain key. The value is taken as Windows reads it: comment cut, quotes removed.
std::string CatalogForPlatform(const std::string& infPath, const AltPlatformInfo& alt) {
    std::string bytes;
    base::IniFile inf;
    if (!ReadFileBytes(infPath, bytes) || !inf.LoadFromBytes(bytes))
        return {};
    const char* arch = alt.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? "CatalogFile.NTamd64"
                                                                                 : "CatalogFile.NTx86";
    for (const char* key : {arch, "CatalogFile.NT", "CatalogFile"}) {
        std::string v = inf.ReadString("Version", key, "");
        if (size_t semi = v.find(';'); semi != std::string::npos)
            v.resize(semi);
        v = base::Trim(v);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = base::Trim(v.substr(1, v.size() - 2));
        if (!v.empty())
            return v;
    }
    return {};
}

// The trailing backslash keeps a sibling folder whose name merely starts the same way from
// matching.
bool IsUnderStore(const std::string& path) {
    return base::StartsWithNoCase(path, StoreRoot() + "\\");
}

} // namespace

// Searches the INF folder only. A path already inside the store is returned as given; a published
// oemNN.inf in the INF folder maps to its store copy; any other INF gives ERROR_NOT_FOUND.
bool SetupGetInfDriverStoreLocation(const char* fileName, std::string& driverStoreLocation) {
    driverStoreLocation.clear();
    if (!fileName || !*fileName)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string path = ResolveInf(fileName, false);
    if (!FileExists(path))
        return Fail(ERROR_FILE_NOT_FOUND);
    if (IsUnderStore(path)) {
        driverStoreLocation = path;
        return Ok();
    }
    OemRecord rec;
    if (!base::EqualsNoCase(ExtractFilePath(path), InfFolder() + "\\") ||
        !FindOemRecord(ExtractFileName(path), rec))
        return Fail(ERROR_NOT_FOUND);
    // Stage names the store copy with the lower-cased INF name, so the record's original name is
    // lower-cased here too.
    driverStoreLocation = rec.store + "\\" + Lower(rec.originalInf);
    if (!FileExists(driverStoreLocation))
        return Fail(ERROR_NOT_FOUND);
    return Ok();
}

// The signer info is cleared first and filled as soon as a catalog is known, so an unsigned result
// still reports its catalog. Errors come in order: no catalog, no signature, then a catalog that
// does not cover this system.
bool SetupVerifyInfFile(const char* infName, InfSignerInfo* signerInfo) {
    if (signerInfo)
        *signerInfo = {};
    if (!infName || !*infName)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string path = ResolveInf(infName, false);
    Package p;
    if (!ReadPackage(path, p))
        return false;
    // A published INF has no catalog beside it: Windows checks it against its package's.
    OemRecord rec;
    if (p.catalogPath.empty() && base::EqualsNoCase(ExtractFilePath(path), InfFolder() + "\\") &&
        FindOemRecord(ExtractFileName(path), rec) && !rec.originalCat.empty() &&
        FileExists(rec.store + "\\" + rec.originalCat)) {
        p.catalogPath = rec.store + "\\" + rec.originalCat;
        if (Readers().readCatalog)
            Readers().readCatalog(p.catalogPath, p.signer, p.coversOs);
    }
    if (p.catalogPath.empty())
        return Fail(ERROR_NO_CATALOG_FOR_OEM_INF);
    if (signerInfo) {
        signerInfo->catalogFile = p.catalogPath;
        signerInfo->digitalSigner = p.signer;
    }
    if (p.signer.empty())
        return Fail(TRUST_E_NOSIGNATURE);
    if (!p.coversOs)
        return Fail(ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH);
    return Ok();
}

// Also looks in System32 for a bare name. Reading the package only confirms the INF parses; the
// style is always INF_STYLE_WIN4.
bool SetupGetInfInformation(const char* infSpec, InfInformation* info) {
    if (!infSpec || !*infSpec || !info)
        return Fail(ERROR_INVALID_PARAMETER);
    *info = {};
    const std::string path = ResolveInf(infSpec, true);
    Package p;
    if (!ReadPackage(path, p))
        return false;
    info->infName = path;
    info->infStyle = INF_STYLE_WIN4;
    return Ok();
}

// A published INF reports the names recorded when it was staged. With a platform given, the
// catalog name is read afresh from the store copy for that architecture and may come back empty.
// Any other INF reports its own file name.
bool SetupQueryInfOriginalFileInformation(const InfInformation& info, InfOriginalFileInfo* original,
                                          const AltPlatformInfo* altPlatform) {
    if (!original || info.infName.empty())
        return Fail(ERROR_INVALID_PARAMETER);
    *original = {};
    if (altPlatform && altPlatform->platform != VER_PLATFORM_WIN32_NT)
        return Fail(ERROR_INVALID_PARAMETER);
    OemRecord rec;
    if (base::EqualsNoCase(ExtractFilePath(info.infName), InfFolder() + "\\") &&
        FindOemRecord(ExtractFileName(info.infName), rec)) {
        original->originalInfName = rec.originalInf;
        original->originalCatalogName = rec.originalCat;
        if (altPlatform)
            original->originalCatalogName =
                CatalogForPlatform(rec.store + "\\" + Lower(rec.originalInf), *altPlatform);
        return Ok();
    }
    Package p;
    if (!ReadPackage(info.infName, p))
        return false;
    original->originalInfName = ExtractFileName(info.infName);
    original->originalCatalogName =
        altPlatform ? CatalogForPlatform(info.infName, *altPlatform) : p.inf.catalogFile;
    return Ok();
}

// ---- file queues ---------------------------------------------------------------------------------------

namespace {

// One mutex guards all three members. Handles come from the counter starting at 1 and are never
// reused, since next only increases.
struct QueueTable {
    std::mutex mutex;
    HSPFILEQ next = 1;
    std::map<HSPFILEQ, std::vector<QueuedFile>> queues;
    std::set<std::pair<HDEVINFO, uint32_t>> selected; // (set, DevInst) with a selected driver
};

// Allocated once and never freed, so it stays usable even while other statics are being destroyed.
QueueTable& Queues() {
    static QueueTable* t = new QueueTable;
    return *t;
}

} // namespace

HSPFILEQ SetupOpenFileQueue() {
    auto& t = Queues();
    std::lock_guard<std::mutex> lock(t.mutex);
    HSPFILEQ q = t.next++;
    // Creates the empty file list for the new handle.
    t.queues[q];
    Ok();
    return q;
}

bool SetupCloseFileQueue(HSPFILEQ queue) {
    auto& t = Queues();
    std::lock_guard<std::mutex> lock(t.mutex);
    // An unknown or already closed handle gives ERROR_INVALID_HANDLE.
    if (!t.queues.erase(queue))
        return Fail(ERROR_INVALID_HANDLE);
    return Ok();
}

// Only the pair (set, DevInst) is remembered; the driver data passed in is checked for size but
// not stored. Fetching install params makes the call fail for a set or element that SetupDi does
// not accept.
bool SetupDiSetSelectedDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA* driverInfo) {
    if (!data || !driverInfo)
        return Fail(ERROR_INVALID_PARAMETER);
    if (driverInfo->cbSize != sizeof(SP_DRVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    SP_DEVINSTALL_PARAMS params;
    params.cbSize = sizeof(params);
    if (!SetupDiGetDeviceInstallParams(set, data, &params))
        return false; // a bad set or element
    auto& t = Queues();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.selected.insert({set, data->DevInst});
    return Ok();
}

// Only DIF_INSTALLDEVICEFILES is handled; every other function asks for default handling. The
// files queued come from the device's installed driver (its class key's InfPath and InfSection),
// not from the driver that was selected. The lock is dropped while the INF is read, so the queue
// is looked up again before appending, in case it was closed meanwhile.
bool SetupDiCallClassInstaller(uint32_t installFunction, HDEVINFO set, SP_DEVINFO_DATA* data) {
    if (installFunction != DIF_INSTALLDEVICEFILES)
        return Fail(ERROR_DI_DO_DEFAULT);
    if (!data)
        return Fail(ERROR_INVALID_PARAMETER);
    SP_DEVINSTALL_PARAMS params;
    params.cbSize = sizeof(params);
    if (!SetupDiGetDeviceInstallParams(set, data, &params))
        return false;
    {
        auto& t = Queues();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.selected.count({set, data->DevInst}))
            return Fail(ERROR_NO_DRIVER_SELECTED);
        // Without DI_NOVCP the class installer would copy the files itself; there is nothing to copy
        // again for an installed driver.
        if (!(params.Flags & DI_NOVCP))
            return Ok();
        if (!t.queues.count(params.FileQueue))
            return Fail(ERROR_INVALID_HANDLE);
    }
    char id[2048];
    DeviceInfo d;
    if (!SetupDiGetDeviceInstanceId(set, data, id, sizeof(id), nullptr) || !ReadDevice(id, d))
        return Fail(ERROR_NO_SUCH_DEVINST);
    RegKey drv;
    RegValue inf, section;
    if (d.driver.empty() ||
        RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + d.driver,
                     KEY_READ | KEY_WOW64_64KEY, drv) != ERROR_SUCCESS ||
        drv.QueryValue("InfPath", inf) != ERROR_SUCCESS ||
        drv.QueryValue("InfSection", section) != ERROR_SUCCESS)
        return Fail(ERROR_NO_DRIVER_SELECTED);
    const std::string infPath = InfFolder() + "\\" + inf.AsString();
    if (!FileExists(infPath))
        return Fail(ERROR_FILE_NOT_FOUND);
    if (!HasDeviceInstallReaders() || !Readers().readFiles)
        return Fail(ERROR_NOT_SUPPORTED);
    OemRecord rec;
    const bool inStore = FindOemRecord(inf.AsString(), rec);
    std::vector<QueuedFile> files;
    for (const InfFileCopy& f : Readers().readFiles(infPath, section.AsString())) {
        if (files.size() >= kMaxPackageFiles)
            break;
        QueuedFile q;
        q.target = f.target;
        // A staged INF's files are sourced from its store folder; otherwise the target itself
        // stands as its source.
        q.source = inStore && SafeRelative(f.source) ? rec.store + "\\" + f.source : f.target;
        if (inStore && !rec.signer.empty()) {
            q.digitalSigner = rec.signer;
            q.catalogFile = rec.originalCat;
        }
        // Each entry records whether its source exists, without stopping the queueing.
        q.win32Error = FileExists(q.source) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        files.push_back(std::move(q));
    }
    auto& t = Queues();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.queues.find(params.FileQueue);
    if (it == t.queues.end())
        return Fail(ERROR_INVALID_HANDLE);
    // Entries are appended, so calling this twice queues every file twice.
    it->second.insert(it->second.end(), files.begin(), files.end());
    return Ok();
}

// The list is copied under the lock and the callbacks run after it is released, so a callback may
// call the other queue functions. A null callback only checks the handle; a callback returning
// false stops the scan with ERROR_CANCELLED.
bool SetupScanFileQueue(HSPFILEQ queue, const std::function<bool(const QueuedFile&)>& callback) {
    std::vector<QueuedFile> files;
    {
        auto& t = Queues();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.queues.find(queue);
        if (it == t.queues.end())
            return Fail(ERROR_INVALID_HANDLE);
        files = it->second;
    }
    for (const QueuedFile& f : files)
        if (callback && !callback(f))
            return Fail(ERROR_CANCELLED);
    return Ok();
}

// ---- delayed file operations ---------------------------------------------------------------------------

bool MoveFileEx(const char* from, const char* to, uint32_t flags) {
    if (!from || !*from)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string dst = to ? to : "";
    if (!(flags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
        if (dst.empty())
            return DeleteFile(from);
        return (flags & MOVEFILE_REPLACE_EXISTING) ? MoveFileReplace(from, dst) : MoveFile(from, dst);
    }
    // The operations are kept below HKLM on Windows: only an administrator may ask for them.
    if (!IsUserAdmin())
        return Fail(ERROR_ACCESS_DENIED);
    if (!FileExists(from) && !DirectoryExists(from))
        return Fail(ERROR_FILE_NOT_FOUND);
    sim::StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
        return Fail(ERROR_CANTOPEN);
    auto ins = st->Prepare("INSERT INTO delayed_file_ops(src, dst, replace) VALUES(?, ?, ?)");
    ins.Bind(1, std::string(from)).Bind(2, dst).Bind(3, (flags & MOVEFILE_REPLACE_EXISTING) ? 1 : 0);
    if (ins.Step() != SQLITE_DONE)
        return Fail(ERROR_CANTWRITE);
    return Ok();
}

} // namespace platform

namespace platform::sim {

namespace {

struct ActionName {
    InstallerAction action;
    const char* name;
};
// The names are what the script table stores; matching them is case-insensitive.
constexpr ActionName kActions[] = {
    {InstallerAction::Fail, "fail"},
    {InstallerAction::RebootRequired, "reboot-required"},
    {InstallerAction::NoChange, "no-change"},
    {InstallerAction::AntivirusDeletesInf, "antivirus-deletes-inf"},
    {InstallerAction::DeviceFailsAfter, "device-fails-after"},
};

// One statement on the installer's tables; false with SQLite's message.
bool ExecInstallerSql(const char* sql, std::string& error) {
    // The error comes from SQLite when the database opened, otherwise from the failed open itself.
    StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK || st->Exec(sql) != SQLITE_OK) {
        error = st ? st->ErrorMessage() : st.Error();
        return false;
    }
    return true;
}

} // namespace

// For example "Net.inf" on a 64-bit system becomes "net.inf_amd64_" followed by the first 16 hex
// digits of the SHA-1 of the INF bytes.
std::string DriverStoreFolderName(const std::string& infName, const std::string& infBytes, bool is64) {
    return Lower(infName) + (is64 ? "_amd64_" : "_x86_") + base::Sha1Hex(infBytes).substr(0, 16);
}

// INSERT OR REPLACE keyed on the lower-cased oem name, so one oem name always has exactly one
// record.
int RecordStagedInf(SqliteDb& state, const StagedInf& r) {
    int rc = EnsureInstallerSchema(state);
    if (rc != SQLITE_OK)
        return rc;
    auto ins = state.Prepare("INSERT OR REPLACE INTO oem_infs(oem, original_inf, original_cat, store, signer)"
                             " VALUES(?, ?, ?, ?, ?)");
    ins.Bind(1, Lower(r.oem))
        .Bind(2, r.originalInf)
        .Bind(3, r.originalCat)
        .Bind(4, r.store)
        .Bind(5, r.signer);
    return ins.Step() == SQLITE_DONE ? SQLITE_OK : ins.Code();
}

// Gives an empty name for an action missing from the table.
const char* InstallerActionName(InstallerAction action) {
    for (const auto& a : kActions)
        if (a.action == action)
            return a.name;
    return "";
}

bool InstallerActionFromName(const std::string& name, InstallerAction& action) {
    for (const auto& a : kActions)
        if (base::EqualsNoCase(name, a.name)) {
            action = a.action;
            return true;
        }
    return false;
}

// Rules are appended after every existing one (seq grows), and uses is stored exactly as given.
bool AddInstallerRule(const InstallerRule& rule, std::string& error) {
    StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK) {
        error = st ? st->ErrorMessage() : st.Error();
        return false;
    }
    auto ins = st->Prepare("INSERT INTO installer_script(action, code, uses) VALUES(?, ?, ?)");
    ins.Bind(1, InstallerActionName(rule.action)).Bind(2, static_cast<int64_t>(rule.code)).Bind(3, rule.uses);
    if (ins.Step() != SQLITE_DONE) {
        error = st->ErrorMessage();
        return false;
    }
    return true;
}

bool ClearInstallerScript(std::string& error) {
    return ExecInstallerSql("DELETE FROM installer_script", error);
}

// Rules with no uses left are left out, and rows whose action name is not known are skipped; the
// rest come in the order they were added.
std::vector<InstallerRule> InstallerScript() {
    std::vector<InstallerRule> out;
    StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
        return out;
    auto q = st->Prepare("SELECT action, code, uses FROM installer_script WHERE uses != 0 ORDER BY seq");
    while (q.Step() == SQLITE_ROW) {
        InstallerRule r;
        if (!InstallerActionFromName(q.Text(0), r.action))
            continue;
        r.code = static_cast<uint32_t>(q.Int64(1));
        r.uses = static_cast<int>(q.Int64(2));
        out.push_back(r);
    }
    return out;
}

// Takes the first rule that still has uses: a count of 1 deletes its row, a larger count is
// lowered by one and a negative count is left as it is. The rule returned carries its uses from
// before the change.
std::optional<InstallerRule> TakeInstallerRule() {
    StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
        return std::nullopt;
    std::optional<InstallerRule> taken;
    // Two processes installing at once must not both spend the last use.
    st->Transaction([&] {
        taken.reset();
        auto q =
            st->Prepare("SELECT seq, action, code, uses FROM installer_script WHERE uses != 0 ORDER BY seq "
                        "LIMIT 1");
        if (q.Step() != SQLITE_ROW)
            return SQLITE_OK;
        InstallerRule r;
        const int64_t seq = q.Int64(0);
        if (!InstallerActionFromName(q.Text(1), r.action))
            return SQLITE_OK;
        r.code = static_cast<uint32_t>(q.Int64(2));
        r.uses = static_cast<int>(q.Int64(3));
        if (r.uses > 0) {
            auto up = st->Prepare(r.uses == 1 ? "DELETE FROM installer_script WHERE seq = ?"
                                              : "UPDATE installer_script SET uses = uses - 1 WHERE seq = ?");
            up.Bind(1, seq);
            if (up.Step() != SQLITE_DONE)
                return up.Code();
        }
        taken = r;
        return SQLITE_OK;
    });
    return taken;
}

// All plans are read and the state handle is closed before any plan is applied, since applying one
// opens the state database again. ApplyPlan results are not checked, and plans that fail to parse
// are dropped; the table is emptied once every plan has been tried.
bool CompletePendingDriverInstalls(std::string& error) {
    std::vector<std::string> plans;
    {
        StateDb st;
        if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK) {
            error = st ? st->ErrorMessage() : st.Error();
            return false;
        }
        auto q = st->Prepare("SELECT plan FROM pending_installs ORDER BY rowid");
        while (q.Step() == SQLITE_ROW)
            plans.push_back(q.Text(0));
    }
    for (const std::string& text : plans) {
        Plan p;
        // A device removed meanwhile simply does not get its driver.
        if (FromJson(text, p))
            ApplyPlan(p);
    }
    return ExecInstallerSql("DELETE FROM pending_installs", error);
}

// Returned in the order they were requested.
std::vector<DelayedFileOperation> DelayedFileOperations() {
    std::vector<DelayedFileOperation> out;
    StateDb st;
    if (!st || EnsureInstallerSchema(st.Db()) != SQLITE_OK)
        return out;
    auto q = st->Prepare("SELECT src, dst, replace FROM delayed_file_ops ORDER BY seq");
    while (q.Step() == SQLITE_ROW)
        out.push_back({q.Text(0), q.Text(1), q.Int64(2) != 0});
    return out;
}

// An empty destination deletes the file, or the folder when deleting a file fails. Results of the
// moves are not checked, and every row is cleared afterwards.
bool CompleteDelayedFileOperations(std::string& error) {
    for (const DelayedFileOperation& op : DelayedFileOperations()) {
        if (op.to.empty()) {
            if (!DeleteFile(op.from))
                RemoveDirectory(op.from);
        } else if (op.replace) {
            MoveFileReplace(op.from, op.to);
        } else {
            MoveFile(op.from, op.to);
        }
    }
    return ExecInstallerSql("DELETE FROM delayed_file_ops", error);
}

} // namespace platform::sim
