/*
 * While an InterruptGuard lives, SIGINT runs a handler that only sets one shared atomic flag, read
 * through InterruptFlag(). The guard clears the flag when it is built and puts back the previous
 * SIGINT handling when it is destroyed.
 */
#include "cli/Interrupt.h"

namespace cli {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

} // namespace

std::atomic<bool>& InterruptFlag() {
    return g_interrupted;
}

InterruptGuard::InterruptGuard() {
    g_interrupted.store(false);
#ifdef _WIN32
    old_ = std::signal(SIGINT, OnInterrupt);
#else
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
#endif
}

InterruptGuard::~InterruptGuard() {
#ifdef _WIN32
    std::signal(SIGINT, old_ == SIG_ERR ? SIG_DFL : old_);
#else
    sigaction(SIGINT, &old_, nullptr);
#endif
}

} // namespace cli
