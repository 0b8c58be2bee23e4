#include "platform/Clock.h"
#include "platform/Backend.h"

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

} // namespace

Clock& backend::SystemClock() {
    static RealClock* clock = new RealClock; // used from atexit paths (log flushing)
    return *clock;
}

} // namespace platform
