#pragma once
// Ctrl-C for long-running commands: while an InterruptGuard lives, SIGINT only raises a flag that the
// command polls and turns into a cancel, so files stay consistent.

#include <atomic>
#include <csignal>

namespace cli {

// Raised by SIGINT while a guard lives; cleared when a guard is made.
std::atomic<bool>& InterruptFlag();

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
#ifdef _WIN32
    void (*old_)(int) = nullptr; // the C runtime has no sigaction
#else
    struct sigaction old_ {};
#endif
};

} // namespace cli
