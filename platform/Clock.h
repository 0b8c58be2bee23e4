#pragma once
// The one clock of the program: tick count since the machine booted, the current time, Sleep.
// Tests replace it with a fake whose Sleep moves virtual time instead of waiting.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t TickCount64() = 0; // ms since the machine's boot
    virtual double NowUtc() = 0;        // days since 1899-12-30, UTC
    virtual void Sleep(uint32_t ms) = 0;
    // What NowUtc read at the moment the machine's wall clock read wallUtc. Process start times are
    // taken from the wall clock; this puts them on the same time line as NowUtc.
    virtual double FromWallClock(double wallUtc) { return wallUtc; }
};

Clock& GetClock();
// Replaces the process's clock (nullptr restores the real one). Not thread-safe against callers.
void SetClockForTesting(Clock* clock);

uint64_t GetTickCount64();
uint32_t GetTickCount(); // the low 32 bits
void Sleep(uint32_t ms);
double NowUtc();
double Now();           // local time of the machine (its time-zone bias)
double BootTime();      // local date-time the machine's session started
uint64_t NowFileTime(); // UTC FILETIME

// A clock for tests: time moves only when told to or when someone sleeps.
class FakeClock : public Clock {
public:
    explicit FakeClock(double nowUtc = 46000.5, uint64_t tick = 3600000);
    uint64_t TickCount64() override;
    double NowUtc() override;
    void Sleep(uint32_t ms) override;
    void Advance(uint64_t ms);
    uint64_t TotalSlept() const { return slept_.load(); }
    // Wall-clock moments before the fake was made keep their distance to its start; later ones read
    // the fake time that held then.
    double FromWallClock(double wallUtc) override;

private:
    void Moved(uint64_t elapsed);

    // Worker threads sleep on the fake too: virtual time is one atomic count of elapsed milliseconds.
    const double now0_;
    const uint64_t tick0_;
    std::atomic<uint64_t> elapsed_{0};
    std::atomic<uint64_t> slept_{0};
    // (wall clock, elapsed) at each move of virtual time, the oldest dropped past a bound.
    double wall0_;
    std::mutex historyMutex_;
    std::deque<std::pair<double, uint64_t>> history_;
};

// Installs a fake clock for the lifetime of the object.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(double nowUtc = 46000.5, uint64_t tick = 3600000);
    ~ScopedFakeClock();
    FakeClock& clock() { return clock_; }

private:
    FakeClock clock_;
};

} // namespace platform
