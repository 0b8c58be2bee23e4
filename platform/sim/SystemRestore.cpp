// Simulated System Restore: the machine's restore points (state.db), the WMI classes the program asks
// for, and "srclient.dll" with its one export.

#include "platform/SystemRestore.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/State.h"
#include "platform/sim/SystemRestore.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kSrClient = "srclient.dll";
constexpr uint32_t kErrorInternal = 1359; // ERROR_INTERNAL_ERROR

bool EnsureTable(SqliteDb& db) {
    return db.Exec("CREATE TABLE IF NOT EXISTS restore_points(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "creation TEXT NOT NULL, description TEXT NOT NULL, type INTEGER NOT NULL, "
                   "event INTEGER NOT NULL)") == SQLITE_OK;
}

bool SystemRestoreDisabled() {
    RegKey key;
    if (RegKey::Open(HKey::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore",
                     KEY_READ | KEY_WOW64_64KEY, key) != ERROR_SUCCESS)
        return false;
    RegValue v;
    return key.QueryValue("DisableSR", v) == ERROR_SUCCESS && v.AsDword() == 1;
}

// SRSetRestorePointA of the simulated client library.
int32_t SimSetRestorePoint(const RESTOREPOINTINFOA* info, STATEMGRSTATUS* status) {
    if (!info || !status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    status->llSequenceNumber = 0;
    auto fail = [&](uint32_t code) {
        status->nStatus = code;
        SetLastError(code);
        return 0;
    };
    if (SystemRestoreDisabled())
        return fail(ERROR_SERVICE_DISABLED);
    sim::StateDb st;
    if (!st || !EnsureTable(st.Db()))
        return fail(kErrorInternal);
    const uint32_t event = info->dwEventType;
    if (event == BEGIN_SYSTEM_CHANGE || event == BEGIN_NESTED_SYSTEM_CHANGE) {
        const std::string description(info->szDescription, strnlen(info->szDescription, MAX_DESC));
        sim::RestorePointRow row;
        row.creationTime = sim::WmiDateTime(GetClock().NowUtc());
        row.description = base::AnsiToUtf8(description);
        row.restorePointType = info->dwRestorePtType;
        row.eventType = event;
        std::string error;
        if (!sim::AddRestorePoint(row, error))
            return fail(kErrorInternal);
        status->nStatus = ERROR_SUCCESS;
        status->llSequenceNumber = row.sequenceNumber;
        return 1;
    }
    if (event == END_SYSTEM_CHANGE || event == END_NESTED_SYSTEM_CHANGE) {
        int changed = 0;
        int rc = st->Transaction([&] {
            // Closing with CANCELLED_OPERATION keeps the point as a cancelled one.
            auto up = st->Prepare("UPDATE restore_points SET event = ?, type = CASE WHEN ? = 13 THEN 13 "
                                  "ELSE type END WHERE seq = ? AND event IN (100, 102)");
            up.Bind(1, event).Bind(2, info->dwRestorePtType).Bind(3, info->llSequenceNumber);
            if (up.Step() != SQLITE_DONE)
                return up.Code();
            changed = st->Changes();
            return SQLITE_OK;
        });
        if (rc != SQLITE_OK)
            return fail(kErrorInternal);
        if (changed == 0)
            return fail(ERROR_INVALID_DATA);
        status->nStatus = ERROR_SUCCESS;
        status->llSequenceNumber = info->llSequenceNumber;
        return 1;
    }
    return fail(ERROR_INVALID_DATA);
}

bool QuerySystemRestore(WmiTable& out, std::string& error) {
    std::vector<sim::RestorePointRow> rows;
    if (!sim::ListRestorePoints(rows, error))
        return false;
    out.push_back({"", "CreationTime", "Description", "EventType", "RestorePointType", "SequenceNumber"});
    for (const sim::RestorePointRow& r : rows)
        out.push_back({std::to_string(out.size()), r.creationTime, r.description, std::to_string(r.eventType),
                       std::to_string(r.restorePointType), std::to_string(r.sequenceNumber)});
    return true;
}

} // namespace

struct Library::Impl {
    std::string name; // lower case
};

Library::Library() = default;
Library::~Library() = default;
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;

bool Library::Load(const std::string& name, Library& out) {
    out.Free();
    const std::string file = base::AsciiLower(ExtractFileName(name));
    if (file != kSrClient || !FileExists(CombinePath(GetSystemDirectory(), kSrClient))) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    out.impl_ = std::make_unique<Impl>();
    out.impl_->name = file;
    return true;
}

bool Library::IsLoaded() const {
    return impl_ != nullptr;
}

void* Library::GetProcAddress(const std::string& exportName) const {
    if (!impl_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (exportName == "SRSetRestorePointA")
        return reinterpret_cast<void*>(&SimSetRestorePoint);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void Library::Free() {
    impl_.reset();
}

bool WmiQuery(const std::string& wmiNamespace, const std::string& query, WmiTable& out, std::string& error) {
    out.clear();
    error.clear();
    std::string ns = base::AsciiLower(wmiNamespace);
    while (ns.starts_with("\\"))
        ns.erase(0, 1);
    if (ns != "root\\default" && ns != "root\\cimv2") {
        error = "Invalid namespace";
        return false;
    }
    // Only the plain "SELECT * FROM Class" form; its words are case-insensitive like WQL's.
    const std::vector<std::string> words = base::Split(base::Trim(query), ' ');
    std::vector<std::string> w;
    for (const std::string& word : words)
        if (!word.empty())
            w.push_back(word);
    if (w.size() != 4 || !base::EqualsNoCase(w[0], "SELECT") || w[1] != "*" ||
        !base::EqualsNoCase(w[2], "FROM")) {
        error = "Invalid query";
        return false;
    }
    if (ns == "root\\default" && base::EqualsNoCase(w[3], "SystemRestore"))
        return QuerySystemRestore(out, error);
    error = "Invalid class";
    return false;
}

namespace sim {

std::string WmiDateTime(double utc) {
    const base::CivilTime c = base::DateTimeToCivil(utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06d+000", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond * 1000);
    return text;
}

bool AddRestorePoint(RestorePointRow& row, std::string& error) {
    StateDb st;
    if (!st || !EnsureTable(st.Db())) {
        error = st ? "cannot write the machine's restore points" : st.Error();
        return false;
    }
    int rc = st->Transaction([&] {
        auto ins =
            st->Prepare("INSERT INTO restore_points(creation, description, type, event) VALUES(?, ?, ?, ?)");
        ins.Bind(1, row.creationTime)
            .Bind(2, row.description)
            .Bind(3, row.restorePointType)
            .Bind(4, row.eventType);
        if (ins.Step() != SQLITE_DONE)
            return ins.Code();
        row.sequenceNumber = st->LastInsertRowId();
        return SQLITE_OK;
    });
    if (rc != SQLITE_OK) {
        error = "cannot write the machine's restore points (" + st->ErrorMessage() + ")";
        return false;
    }
    return true;
}

bool ListRestorePoints(std::vector<RestorePointRow>& rows, std::string& error) {
    rows.clear();
    StateDb st;
    if (!st || !EnsureTable(st.Db())) {
        error = st ? "cannot read the machine's restore points" : st.Error();
        return false;
    }
    auto q = st->Prepare("SELECT seq, creation, description, type, event FROM restore_points ORDER BY seq");
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        RestorePointRow r;
        r.sequenceNumber = q.Int64(0);
        r.creationTime = q.Text(1);
        r.description = q.Text(2);
        r.restorePointType = static_cast<uint32_t>(q.Int64(3));
        r.eventType = static_cast<uint32_t>(q.Int64(4));
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = "cannot read the machine's restore points (" + st->ErrorMessage() + ")";
        return false;
    }
    return true;
}

bool ClearRestorePoints(std::string& error) {
    StateDb st;
    if (!st || !EnsureTable(st.Db()) || st->Exec("DELETE FROM restore_points") != SQLITE_OK) {
        error = st ? "cannot write the machine's restore points" : st.Error();
        return false;
    }
    return true;
}

} // namespace sim

} // namespace platform
