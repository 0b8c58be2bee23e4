#include "platform/Clock.h"

#include "base/DateTime.h"
#include "platform/System.h"
#include "platform/sim/Session.h"
#include "platform/sim/State.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr double kMsPerDay = 86400000.0;

// The host clock against the machine's session: the boot time comes from state.db and is read again
// now and then, so a reboot of the machine by another process shows here too.
class RealClock : public Clock {
public:
    uint64_t TickCount64() override {
        double boot = 0, offset = 0;
        Session(boot, offset);
        double ms = (sim::WallClockUtc() + offset - boot) * kMsPerDay;
        return ms > 0 ? static_cast<uint64_t>(ms) : 0;
    }
    double NowUtc() override {
        // Programs that never open a machine (the server) keep the host's clock.
        if (sim::MachineGeneration() == 0)
            return sim::WallClockUtc();
        double boot = 0, offset = 0;
        Session(boot, offset);
        return sim::WallClockUtc() + offset;
    }
    void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    // Boot time and clock offset of the machine, read again now and then so that a reboot or a clock
    // change made by another process shows here too.
    void Session(double& boot, double& offset) {
        auto now = std::chrono::steady_clock::now();
        uint64_t gen = sim::MachineGeneration();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (gen == generation_ && gen != 0 && now - fetched_ <= std::chrono::seconds(1)) {
                boot = boot_;
                offset = offset_;
                return;
            }
        }
        // Read without the lock: the state database takes its own lock, and a thread inside one of its
        // transactions may ask for the time (the two locks in opposite order would deadlock).
        boot = sim::SessionBootUtc();
        offset = sim::MachineClockOffset();
        std::lock_guard<std::mutex> lock(mutex_);
        boot_ = boot;
        offset_ = offset;
        generation_ = gen;
        fetched_ = now;
    }

    std::mutex mutex_;
    uint64_t generation_ = 0;
    double boot_ = 0;
    double offset_ = 0; // days
    std::chrono::steady_clock::time_point fetched_{};
};

RealClock& Real() {
    static RealClock* clock = new RealClock; // used from atexit paths (log flushing)
    return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

} // namespace

Clock& GetClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : Real();
}

void SetClockForTesting(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

uint64_t GetTickCount64() {
    return GetClock().TickCount64();
}
uint32_t GetTickCount() {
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
    return base::UtcToLocal(nowUtc - static_cast<double>(tick) / kMsPerDay, GetTimeZoneBiasMinutes());
}

uint64_t NowFileTime() {
    return base::DateTimeToFileTime(GetClock().NowUtc());
}

FakeClock::FakeClock(double nowUtc, uint64_t tick)
    : now0_(nowUtc), tick0_(tick), wall0_(sim::WallClockUtc()) {}

void FakeClock::Moved(uint64_t elapsed) {
    // Bounded for runaway loops only: a dropped entry would move the start times read from it.
    constexpr size_t kMaxHistory = size_t{1} << 20;
    std::lock_guard<std::mutex> lock(historyMutex_);
    history_.emplace_back(sim::WallClockUtc(), elapsed);
    if (history_.size() > kMaxHistory)
        history_.pop_front();
}

double FakeClock::FromWallClock(double wallUtc) {
    if (wallUtc < wall0_)
        return now0_ - (wall0_ - wallUtc);
    uint64_t elapsed = 0;
    {
        std::lock_guard<std::mutex> lock(historyMutex_);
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
    slept_.fetch_add(ms);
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
    SetClockForTesting(nullptr);
}

} // namespace platform
