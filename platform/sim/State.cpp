#include "platform/sim/State.h"

#include "platform/sim/Machine.h"
#include "platform/sim/Session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform::sim {

namespace {

std::atomic<uint64_t> g_generation{0};

struct StateConnection {
    std::recursive_mutex mutex;
    std::unique_ptr<SqliteDb> db;
    uint64_t generation = 0;
};

StateConnection& Conn() {
    static StateConnection* conn = new StateConnection; // never destroyed: used from atexit paths
    return *conn;
}

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS session(id INTEGER PRIMARY KEY CHECK(id = 1), "
                                "boot_utc REAL NOT NULL);";

} // namespace

uint64_t MachineGeneration() {
    return g_generation.load(std::memory_order_acquire);
}
void BumpMachineGeneration() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

double WallClockUtc() {
    using namespace std::chrono;
    double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return unixSeconds / 86400.0 + 25569.0; // 1970-01-01 is day 25569
}

StateDb::StateDb() {
    Machine& machine = Machine::Current(); // opens the machine first (and bumps the generation)
    auto& c = Conn();
    lock_ = std::unique_lock<std::recursive_mutex>(c.mutex);
    uint64_t gen = MachineGeneration();
    if (!c.db || c.generation != gen) {
        c.db.reset();
        auto db = std::make_unique<SqliteDb>();
        if (!db->Open(machine.StatePath("state.db"), SqliteDb::kCreate, error_))
            return;
        if (db->Exec(kSchema, &error_) != SQLITE_OK) {
            error_ = machine.StatePath("state.db") + ": " + error_;
            return;
        }
        c.db = std::move(db);
        c.generation = gen;
    }
    db_ = c.db.get();
}

StateDb::~StateDb() = default;

bool InitStateDb(const std::string& path, double bootUtc, std::string& error) {
    SqliteDb db;
    if (!db.Open(path, SqliteDb::kCreate, error))
        return false;
    std::string msg;
    db.Exec("PRAGMA synchronous=OFF"); // a new machine's folder is not visible yet
    if (db.Exec(kSchema, &msg) != SQLITE_OK) {
        error = path + ": " + msg;
        return false;
    }
    int rc = db.Transaction([&] {
        auto st = db.Prepare("INSERT OR REPLACE INTO session(id, boot_utc) VALUES(1, ?)");
        st.Bind(1, bootUtc);
        return st.Step() == SQLITE_DONE ? SQLITE_OK : st.Code();
    });
    if (rc != SQLITE_OK) {
        error = path + ": " + db.ErrorMessage();
        return false;
    }
    return true;
}

double SessionBootUtc() {
    StateDb st;
    if (!st)
        return WallClockUtc();
    {
        auto q = st->Prepare("SELECT boot_utc FROM session WHERE id = 1");
        if (q.Step() == SQLITE_ROW)
            return q.Double(0);
    }
    // A state.db without a session (deleted by hand): the session starts now.
    double now = MachineNowUtc();
    RestartSession(now);
    return now;
}

bool RestartSession() {
    return RestartSession(MachineNowUtc());
}

bool RestartSession(double bootUtc) {
    StateDb st;
    if (!st)
        return false;
    int rc = st->Transaction([&] {
        auto up = st->Prepare("INSERT OR REPLACE INTO session(id, boot_utc) VALUES(1, ?)");
        up.Bind(1, bootUtc);
        return up.Step() == SQLITE_DONE ? SQLITE_OK : up.Code();
    });
    return rc == SQLITE_OK;
}

} // namespace platform::sim
