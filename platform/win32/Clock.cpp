/*
 * Backs the platform Clock with Windows calls: a millisecond tick count, the current UTC time
 * converted from FILETIME to a day-based date-time, and Sleep.
 */
#include "platform/Backend.h"
#include "platform/win32/Win.h"

#include "base/DateTime.h"

namespace platform {

namespace {

class SystemClockImpl : public Clock {
public:
    uint64_t TickCount64() override { return ::GetTickCount64(); }
    double NowUtc() override {
        FILETIME ft;
        ::GetSystemTimeAsFileTime(&ft);
        return base::FileTimeToDateTime(win32::FileTime64(ft));
    }
    void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

} // namespace

Clock& backend::SystemClock() {
    // Never deleted, so the clock stays valid during static destruction.
    static SystemClockImpl* clock = new SystemClockImpl; // used from atexit paths (log flushing)
    return *clock;
}

} // namespace platform
