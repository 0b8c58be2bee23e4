#include "platform/sim/Session.h"

#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Errors.h"
#include "platform/sim/State.h"

namespace platform {

namespace sim {

namespace {

constexpr double kMsPerDay = 86400000.0;

bool EnsureTables(StateDb& st) {
    return st && st->Exec("CREATE TABLE IF NOT EXISTS user_input(id INTEGER PRIMARY KEY CHECK(id = 1), "
                          "at_utc REAL NOT NULL);"
                          "CREATE TABLE IF NOT EXISTS machine_clock(id INTEGER PRIMARY KEY CHECK(id = 1), "
                          "offset_days REAL NOT NULL);") == SQLITE_OK;
}

bool PutRow(const char* sql, double value) {
    StateDb st;
    if (!EnsureTables(st))
        return false;
    int rc = st->Transaction([&] {
        auto up = st->Prepare(sql);
        up.Bind(1, value);
        return up.Step() == SQLITE_DONE ? SQLITE_OK : up.Code();
    });
    return rc == SQLITE_OK;
}

bool GetRow(const char* sql, double& value) {
    StateDb st;
    if (!EnsureTables(st))
        return false;
    auto q = st->Prepare(sql);
    if (q.Step() != SQLITE_ROW)
        return false;
    value = q.Double(0);
    return true;
}

} // namespace

bool SetLastInputUtc(double utc) {
    return PutRow("INSERT OR REPLACE INTO user_input(id, at_utc) VALUES(1, ?)", utc);
}

double MachineClockOffset() {
    double offset = 0;
    return GetRow("SELECT offset_days FROM machine_clock WHERE id = 1", offset) ? offset : 0.0;
}

bool SetMachineClock(double utc) {
    return PutRow("INSERT OR REPLACE INTO machine_clock(id, offset_days) VALUES(1, ?)", utc - WallClockUtc());
}

double MachineNowUtc() {
    return WallClockUtc() + MachineClockOffset();
}

} // namespace sim

bool GetLastInputInfo(uint32_t& tick) {
    uint64_t now = GetTickCount64();
    double at = 0;
    if (!sim::GetRow("SELECT at_utc FROM user_input WHERE id = 1", at)) {
        tick = static_cast<uint32_t>(now);
        return true;
    }
    double idleMs = (NowUtc() - at) * sim::kMsPerDay;
    if (idleMs < 0)
        idleMs = 0;
    uint64_t idle = static_cast<uint64_t>(idleMs);
    tick = static_cast<uint32_t>(idle >= now ? 0 : now - idle);
    return true;
}

bool GetPrimaryWorkArea(Rect& out) {
    // A 1920 x 1080 screen with the taskbar along the bottom.
    out = Rect{0, 0, 1920, 1040};
    return true;
}

} // namespace platform
