// The clock seam and the fake clock of the tests, the same for every backend.

#include "platform/Clock.h"

#include "base/DateTime.h"
#include "platform/Backend.h"
#include "platform/System.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

namespace {

constexpr double kMsPerDay = 86400000.0;

// Null means no test clock is installed. The release store in SetClockForTesting pairs with the
// acquire load in GetClock, so a thread that sees the pointer also sees the fully built fake.
std::atomic<Clock*> g_clock{nullptr};

double WallClockUtc() {
    using namespace std::chrono;
    double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    // Converts Unix seconds to days since 1899-12-30. For example, 0 seconds gives 25569.0 and
    // 86400 seconds gives 25570.0.
    return unixSeconds / 86400.0 + 25569.0; // 1970-01-01 is day 25569
}

} // namespace

Clock& GetClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : backend::SystemClock();
}

void SetClockForTesting(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

uint64_t GetTickCount64() {
    return GetClock().TickCount64();
}
uint32_t GetTickCount() {
    // Keeps only the low 32 bits, so the value wraps to zero every 2^32 ms, which is about 49.7
    // days.
    return static_cast<uint32_t>(GetClock().TickCount64());
}
void Sleep(uint32_t ms) {
    GetClock().Sleep(ms);
}
double NowUtc() {
    return GetClock().NowUtc();
}
double Now() {
    return base::UtcToLocal(GetClock().NowUtc(), GetTimeZoneBiasMinutes());
}

double BootTime() {
    Clock& c = GetClock();
    double nowUtc = c.NowUtc();
    uint64_t tick = c.TickCount64();
    // Both values come from the same clock object. With the fake defaults (46000.5, tick 3600000 =
    // 1/24 day), the boot moment is 46000.4583 UTC before the local shift.
    return base::UtcToLocal(nowUtc - static_cast<double>(tick) / kMsPerDay, GetTimeZoneBiasMinutes());
}

uint64_t NowFileTime() {
    return base::DateTimeToFileTime(GetClock().NowUtc());
}

// wall0_ is the real time at construction. FromWallClock treats earlier wall times differently
// from later ones.
FakeClock::FakeClock(double nowUtc, uint64_t tick) : now0_(nowUtc), tick0_(tick), wall0_(WallClockUtc()) {}

void FakeClock::Moved(uint64_t elapsed) {
    // Bounded for runaway loops only: a dropped entry would move the start times read from it.
    constexpr size_t kMaxHistory = size_t{1} << 20;
    std::lock_guard<std::mutex> lock(historyMutex_);
    // The upper_bound in FromWallClock needs entries in rising wall-time order. Appending under
    // the lock gives that order as long as the system clock does not step back.
    history_.emplace_back(WallClockUtc(), elapsed);
    if (history_.size() > kMaxHistory)
        history_.pop_front();
}

double FakeClock::FromWallClock(double wallUtc) {
    // Wall times before the fake existed keep their distance from its start. A moment one day
    // before wall0_ reads now0_ - 1.
    if (wallUtc < wall0_)
        return now0_ - (wall0_ - wallUtc);
    uint64_t elapsed = 0;
    {
        std::lock_guard<std::mutex> lock(historyMutex_);
        // Finds the first move after wallUtc, so the entry before it is the last move at or before
        // that moment. With moves at w1 (500 ms) and w2 (1500 ms), a time between them reads now0_
        // + 500 ms. A time before every move reads now0_.
        auto it =
            std::upper_bound(history_.begin(), history_.end(), wallUtc,
                             [](double w, const std::pair<double, uint64_t>& h) { return w < h.first; });
        if (it != history_.begin())
            elapsed = std::prev(it)->second;
    }
    return now0_ + static_cast<double>(elapsed) / kMsPerDay;
}

uint64_t FakeClock::TickCount64() {
    return tick0_ + elapsed_.load();
}

double FakeClock::NowUtc() {
    return now0_ + static_cast<double>(elapsed_.load()) / kMsPerDay;
}

void FakeClock::Sleep(uint32_t ms) {
    // slept_ counts Sleep only; Advance moves time without adding to it.
    slept_.fetch_add(ms);
    // fetch_add returns the old count, so adding ms records the new total elapsed time in the
    // history.
    Moved(elapsed_.fetch_add(ms) + ms);
    std::this_thread::yield(); // let a thread polling in a sleep loop see the others progress
}

void FakeClock::Advance(uint64_t ms) {
    Moved(elapsed_.fetch_add(ms) + ms);
}

ScopedFakeClock::ScopedFakeClock(double nowUtc, uint64_t tick) : clock_(nowUtc, tick) {
    SetClockForTesting(&clock_);
}

ScopedFakeClock::~ScopedFakeClock() {
    // Clears the installed clock, so GetClock returns the system clock again.
    SetClockForTesting(nullptr);
}

} // namespace platform
