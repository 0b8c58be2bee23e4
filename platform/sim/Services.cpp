// The simulated service control manager. Configuration is the registry's Services key; the run-time state
// is the last start or stop command of this session (state.db), from which the status is worked out at
// each query against the clock, so a fake clock in a test moves services on as it moves time.

#include "platform/Services.h"

#include "base/Text.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Services.h"
#include "platform/sim/State.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace platform {

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr double kMsPerDay = 86400000.0;

bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

bool EnsureTables(SqliteDb& db) {
    return db.Exec("CREATE TABLE IF NOT EXISTS service_state(name TEXT PRIMARY KEY COLLATE NOCASE, "
                   "op TEXT NOT NULL, at REAL NOT NULL, boot REAL NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS service_scripts(name TEXT PRIMARY KEY COLLATE NOCASE, "
                   "script TEXT NOT NULL)") == SQLITE_OK;
}

// The service's key; false (last error set) when there is no such service.
bool OpenServiceKey(const std::string& name, uint32_t access, RegKey& key) {
    if (name.empty() || name.find_first_of("\\/") != std::string::npos)
        return Fail(ERROR_INVALID_SERVICE_NAME);
    uint32_t rc = RegKey::Open(HKey::LocalMachine, std::string(kServicesKey) + "\\" + name,
                               access | KEY_WOW64_64KEY, key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    RegValue type;
    if (key.QueryValue("Type", type) != ERROR_SUCCESS || type.type != REG_DWORD)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return true;
}

uint32_t DwordOr(const RegKey& key, const char* name, uint32_t def) {
    RegValue v;
    return key.QueryValue(name, v) == ERROR_SUCCESS && v.type == REG_DWORD ? v.AsDword() : def;
}

std::string TextOr(const RegKey& key, const char* name) {
    RegValue v;
    return key.QueryValue(name, v) == ERROR_SUCCESS ? v.AsString() : std::string();
}

ServiceConfig ReadConfig(const RegKey& key) {
    ServiceConfig c;
    c.serviceType = DwordOr(key, "Type", SERVICE_WIN32_OWN_PROCESS);
    c.startType = DwordOr(key, "Start", SERVICE_DEMAND_START);
    c.errorControl = DwordOr(key, "ErrorControl", 1);
    c.binaryPathName = TextOr(key, "ImagePath");
    c.loadOrderGroup = TextOr(key, "Group");
    c.tagId = DwordOr(key, "Tag", 0);
    RegValue deps;
    if (key.QueryValue("DependOnService", deps) == ERROR_SUCCESS)
        for (const std::string& d : deps.AsMultiString())
            if (!d.empty())
                c.dependencies.push_back(d);
    c.serviceStartName = TextOr(key, "ObjectName");
    if (c.serviceStartName.empty() && c.serviceType >= SERVICE_WIN32_OWN_PROCESS)
        c.serviceStartName = "LocalSystem";
    c.displayName = TextOr(key, "DisplayName");
    if (c.displayName.empty())
        c.displayName = key.StoredPath().substr(key.StoredPath().rfind('\\') + 1);
    return c;
}

// QUERY_SERVICE_CONFIGW on 32-bit Windows: nine fields, then the UTF-16 strings.
uint32_t ConfigBytes(const ServiceConfig& c) {
    auto units = [](const std::string& s) { return static_cast<uint32_t>(s.size() + 1) * 2; };
    uint32_t n = 36 + units(c.binaryPathName) + units(c.loadOrderGroup) + units(c.serviceStartName) +
                 units(c.displayName) + 2;
    for (const std::string& d : c.dependencies)
        n += units(d);
    return n;
}

struct Command {
    bool present = false;
    std::string op; // "start", "stop"
    double at = 0;  // UTC date-time of the command
};

Command LastCommand(SqliteDb& db, const std::string& name) {
    Command c;
    auto q = db.Prepare("SELECT op, at, boot FROM service_state WHERE name = ?");
    q.Bind(1, name);
    // A command of an earlier session is forgotten: the reboot put every service back to its start type.
    if (q.Step() == SQLITE_ROW && q.Double(2) == sim::SessionBootUtc()) {
        c.present = true;
        c.op = q.Text(0);
        c.at = q.Double(1);
    }
    return c;
}

sim::ServiceScript ScriptOf(SqliteDb& db, const std::string& name) {
    auto q = db.Prepare("SELECT script FROM service_scripts WHERE name = ?");
    q.Bind(1, name);
    sim::ServiceScript s = sim::ServiceScript::Normal;
    if (q.Step() == SQLITE_ROW)
        sim::ParseServiceScript(q.Text(0), s);
    return s;
}

uint32_t FakePid(const std::string& name) {
    return 600 + static_cast<uint32_t>(std::hash<std::string>{}(base::AsciiLower(name)) % 9000) * 4;
}

ServiceStatus StatusOf(SqliteDb& db, const std::string& name, const ServiceConfig& config) {
    ServiceStatus s;
    s.serviceType = config.serviceType;
    const Command cmd = LastCommand(db, name);
    const double elapsed = cmd.present ? (GetClock().NowUtc() - cmd.at) * kMsPerDay : 0;
    // Rounded: a date-time in days cannot hold every millisecond exactly.
    const auto ms = static_cast<uint32_t>(std::llround(std::max(0.0, elapsed)));
    if (!cmd.present) {
        s.currentState = config.startType <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
    } else if (cmd.op == "stop") {
        s.currentState = ms < 300 ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
        if (s.currentState == SERVICE_STOP_PENDING) {
            s.checkPoint = 1 + ms / 100;
            s.waitHint = 3000;
        }
    } else {
        switch (ScriptOf(db, name)) {
        case sim::ServiceScript::StartThenStop:
            // Running only between two polls of anyone who waits half a second.
            s.currentState = ms < 400 ? SERVICE_START_PENDING : ms < 450 ? SERVICE_RUNNING : SERVICE_STOPPED;
            if (s.currentState == SERVICE_STOPPED)
                s.win32ExitCode = ERROR_PROCESS_ABORTED;
            break;
        case sim::ServiceScript::HangRising:
            s.currentState = SERVICE_START_PENDING;
            s.checkPoint = 1 + ms / 500;
            break;
        case sim::ServiceScript::HangFalling:
            s.currentState = SERVICE_START_PENDING;
            s.checkPoint = ms / 500 >= 20 ? 0 : 20 - ms / 500;
            break;
        case sim::ServiceScript::StaysStopped:
            s.currentState = SERVICE_STOPPED;
            break;
        default:
            s.currentState = ms < 500 ? SERVICE_START_PENDING : SERVICE_RUNNING;
            if (s.currentState == SERVICE_START_PENDING)
                s.checkPoint = 1 + ms / 100;
            break;
        }
        if (s.currentState == SERVICE_START_PENDING)
            s.waitHint = 2000;
    }
    if (s.currentState == SERVICE_RUNNING)
        s.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (s.currentState != SERVICE_STOPPED)
        s.processId = FakePid(name);
    return s;
}

bool Record(SqliteDb& db, const std::string& name, const char* op) {
    int rc = db.Transaction([&] {
        auto ins = db.Prepare("INSERT OR REPLACE INTO service_state(name, op, at, boot) VALUES(?, ?, ?, ?)");
        ins.Bind(1, name).Bind(2, op).Bind(3, GetClock().NowUtc()).Bind(4, sim::SessionBootUtc());
        return ins.Step() == SQLITE_DONE ? SQLITE_OK : ins.Code();
    });
    return rc == SQLITE_OK || Fail(ERROR_CANTWRITE);
}

bool IsActive(uint32_t state) {
    return state != SERVICE_STOPPED;
}

} // namespace

struct ScHandle::Impl {
    bool manager = false;
    std::string name; // the service's name as the registry spells it
    uint32_t access = 0;
};

struct ScAccess {
    static ScHandle::Impl* Get(const ScHandle& h) { return h.impl_.get(); }
    static void Set(ScHandle& h, std::unique_ptr<ScHandle::Impl> impl) { h.impl_ = std::move(impl); }
};

ScHandle::ScHandle() = default;
ScHandle::~ScHandle() = default;
ScHandle::ScHandle(ScHandle&&) noexcept = default;
ScHandle& ScHandle::operator=(ScHandle&&) noexcept = default;
bool ScHandle::IsOpen() const {
    return impl_ != nullptr;
}
void ScHandle::Close() {
    impl_.reset();
}

namespace {

// The open service behind a handle, with the right asked for; false (last error set) otherwise.
const ScHandle::Impl* ServiceOf(const ScHandle& h, uint32_t right) {
    const ScHandle::Impl* impl = ScAccess::Get(h);
    if (!impl || impl->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((impl->access & right) != right) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return impl;
}

} // namespace

bool OpenSCManager(const std::string& machineName, uint32_t access, ScHandle& out) {
    out.Close();
    std::string name = machineName;
    while (name.starts_with("\\"))
        name.erase(0, 1);
    if (!name.empty() && !base::EqualsNoCase(name, GetComputerName()))
        return Fail(RPC_S_SERVER_UNAVAILABLE);
    auto impl = std::make_unique<ScHandle::Impl>();
    impl->manager = true;
    impl->access = access;
    ScAccess::Set(out, std::move(impl));
    return true;
}

bool OpenService(const ScHandle& manager, const std::string& serviceName, uint32_t access, ScHandle& out) {
    out.Close();
    const ScHandle::Impl* m = ScAccess::Get(manager);
    if (!m || !m->manager)
        return Fail(ERROR_INVALID_HANDLE);
    RegKey key;
    if (!OpenServiceKey(serviceName, KEY_READ, key))
        return false;
    sim::ServiceScript script;
    {
        sim::StateDb st;
        if (!st || !EnsureTables(st.Db()))
            return Fail(ERROR_CANTREAD);
        script = ScriptOf(st.Db(), serviceName);
    }
    if (script == sim::ServiceScript::CannotOpen)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    constexpr uint32_t kReadRights = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE;
    if ((access & ~kReadRights) != 0 &&
        (script == sim::ServiceScript::AccessDenied || !Machine::Current().Profile().isAdmin))
        return Fail(ERROR_ACCESS_DENIED);
    auto impl = std::make_unique<ScHandle::Impl>();
    const std::string stored = key.StoredPath();
    impl->name = stored.substr(stored.rfind('\\') + 1);
    impl->access = access;
    ScAccess::Set(out, std::move(impl));
    return true;
}

bool QueryServiceStatus(const ScHandle& service, ServiceStatus& out) {
    const ScHandle::Impl* s = ServiceOf(service, SERVICE_QUERY_STATUS);
    if (!s)
        return false;
    RegKey key;
    if (!OpenServiceKey(s->name, KEY_READ, key))
        return Fail(ERROR_KEY_DELETED);
    sim::StateDb st;
    if (!st || !EnsureTables(st.Db()))
        return Fail(ERROR_CANTREAD);
    out = StatusOf(st.Db(), s->name, ReadConfig(key));
    return true;
}

bool QueryServiceConfig(const ScHandle& service, ServiceConfig* out, uint32_t bufferSize,
                        uint32_t& bytesNeeded) {
    const ScHandle::Impl* s = ServiceOf(service, SERVICE_QUERY_CONFIG);
    if (!s)
        return false;
    RegKey key;
    if (!OpenServiceKey(s->name, KEY_READ, key))
        return Fail(ERROR_KEY_DELETED);
    ServiceConfig c = ReadConfig(key);
    bytesNeeded = ConfigBytes(c);
    if (!out || bufferSize < bytesNeeded)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    *out = std::move(c);
    return true;
}

bool ChangeServiceConfig(const ScHandle& service, uint32_t serviceType, uint32_t startType,
                         uint32_t errorControl) {
    const ScHandle::Impl* s = ServiceOf(service, SERVICE_CHANGE_CONFIG);
    if (!s)
        return false;
    if ((startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > 3))
        return Fail(ERROR_INVALID_PARAMETER);
    RegKey key;
    if (!OpenServiceKey(s->name, KEY_READ | KEY_WRITE, key))
        return Fail(ERROR_KEY_DELETED);
    // Boot and system start belong to drivers only.
    const uint32_t type = serviceType != SERVICE_NO_CHANGE ? serviceType : DwordOr(key, "Type", 0);
    if (startType != SERVICE_NO_CHANGE && startType < SERVICE_AUTO_START && type >= SERVICE_WIN32_OWN_PROCESS)
        return Fail(ERROR_INVALID_PARAMETER);
    uint32_t rc = ERROR_SUCCESS;
    if (serviceType != SERVICE_NO_CHANGE)
        rc = key.SetValue("Type", RegValue::Dword(serviceType));
    if (rc == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE)
        rc = key.SetValue("Start", RegValue::Dword(startType));
    if (rc == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE)
        rc = key.SetValue("ErrorControl", RegValue::Dword(errorControl));
    return rc == ERROR_SUCCESS || Fail(rc);
}

namespace {

// Starts the service and, first, what it depends on; `depth` stops dependency cycles.
bool StartByName(SqliteDb& db, const std::string& name, int depth) {
    if (depth > 16)
        return Fail(ERROR_SERVICE_DEPENDENCY_FAIL);
    RegKey key;
    if (!OpenServiceKey(name, KEY_READ, key))
        return false;
    const ServiceConfig c = ReadConfig(key);
    if (c.startType == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    if (IsActive(StatusOf(db, name, c).currentState))
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    for (const std::string& dep : c.dependencies) {
        if (dep.starts_with("+")) // a load-order group, not a service
            continue;
        RegKey depKey;
        if (!OpenServiceKey(dep, KEY_READ, depKey))
            return Fail(ERROR_SERVICE_DEPENDENCY_FAIL);
        if (IsActive(StatusOf(db, dep, ReadConfig(depKey)).currentState))
            continue;
        if (!StartByName(db, dep, depth + 1))
            return Fail(ERROR_SERVICE_DEPENDENCY_FAIL);
    }
    return Record(db, name, "start");
}

} // namespace

bool StartService(const ScHandle& service) {
    const ScHandle::Impl* s = ServiceOf(service, SERVICE_START);
    if (!s)
        return false;
    sim::StateDb st;
    if (!st || !EnsureTables(st.Db()))
        return Fail(ERROR_CANTWRITE);
    return StartByName(st.Db(), s->name, 0);
}

bool ControlService(const ScHandle& service, uint32_t control, ServiceStatus& status) {
    uint32_t right = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                     : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                     : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                         ? SERVICE_PAUSE_CONTINUE
                         : 0;
    if (right == 0) {
        const ScHandle::Impl* s = ScAccess::Get(service);
        return Fail(s && !s->manager ? ERROR_INVALID_SERVICE_CONTROL : ERROR_INVALID_HANDLE);
    }
    const ScHandle::Impl* s = ServiceOf(service, right);
    if (!s)
        return false;
    RegKey key;
    if (!OpenServiceKey(s->name, KEY_READ, key))
        return Fail(ERROR_KEY_DELETED);
    const ServiceConfig c = ReadConfig(key);
    sim::StateDb st;
    if (!st || !EnsureTables(st.Db()))
        return Fail(ERROR_CANTREAD);
    status = StatusOf(st.Db(), s->name, c);
    if (status.currentState == SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (control == SERVICE_CONTROL_INTERROGATE)
        return true;
    if (control != SERVICE_CONTROL_STOP || status.currentState != SERVICE_RUNNING)
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (!Record(st.Db(), s->name, "stop"))
        return false;
    status = StatusOf(st.Db(), s->name, c);
    return true;
}

bool EnumServices(const ScHandle& manager, std::vector<std::string>& names) {
    names.clear();
    const ScHandle::Impl* m = ScAccess::Get(manager);
    if (!m || !m->manager)
        return Fail(ERROR_INVALID_HANDLE);
    RegKey root;
    uint32_t rc = RegKey::Open(HKey::LocalMachine, kServicesKey, KEY_READ | KEY_WOW64_64KEY, root);
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    for (const std::string& name : root.SubKeyNames()) {
        RegKey key;
        if (OpenServiceKey(name, KEY_READ, key) && DwordOr(key, "Type", 0) >= SERVICE_WIN32_OWN_PROCESS)
            names.push_back(name);
    }
    return true;
}

namespace sim {

namespace {

struct ScriptName {
    ServiceScript script;
    const char* name;
};
constexpr ScriptName kScripts[] = {
    {ServiceScript::Normal, "normal"},
    {ServiceScript::StartThenStop, "start-stop"},
    {ServiceScript::HangRising, "hang-rising"},
    {ServiceScript::HangFalling, "hang-falling"},
    {ServiceScript::StaysStopped, "stays-stopped"},
    {ServiceScript::CannotOpen, "cannot-open"},
    {ServiceScript::AccessDenied, "access-denied"},
};

} // namespace

bool ParseServiceScript(std::string_view name, ServiceScript& out) {
    for (const ScriptName& s : kScripts)
        if (base::EqualsNoCase(name, s.name)) {
            out = s.script;
            return true;
        }
    return false;
}

const char* ServiceScriptName(ServiceScript script) {
    for (const ScriptName& s : kScripts)
        if (s.script == script)
            return s.name;
    return "normal";
}

std::vector<std::string> ServiceScriptNames() {
    std::vector<std::string> names;
    for (const ScriptName& s : kScripts)
        names.push_back(s.name);
    return names;
}

bool SetServiceScript(const std::string& serviceName, ServiceScript script, std::string& error) {
    RegKey key;
    if (!OpenServiceKey(serviceName, KEY_READ, key)) {
        error = "no service " + serviceName + " on this machine";
        return false;
    }
    StateDb st;
    if (!st || !EnsureTables(st.Db())) {
        error = st ? "cannot write the machine's service table" : st.Error();
        return false;
    }
    int rc = st->Transaction([&] {
        auto q = script == ServiceScript::Normal
                     ? st->Prepare("DELETE FROM service_scripts WHERE name = ?")
                     : st->Prepare("INSERT OR REPLACE INTO service_scripts(name, script) VALUES(?, ?)");
        q.Bind(1, serviceName);
        if (script != ServiceScript::Normal)
            q.Bind(2, ServiceScriptName(script));
        return q.Step() == SQLITE_DONE ? SQLITE_OK : q.Code();
    });
    if (rc != SQLITE_OK) {
        error = "cannot write the machine's service table (" + st->ErrorMessage() + ")";
        return false;
    }
    return true;
}

ServiceScript GetServiceScript(const std::string& serviceName) {
    StateDb st;
    if (!st || !EnsureTables(st.Db()))
        return ServiceScript::Normal;
    return ScriptOf(st.Db(), serviceName);
}

} // namespace sim

} // namespace platform
