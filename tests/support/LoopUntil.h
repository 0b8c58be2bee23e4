#pragma once
// Tests that stand in for the interface thread: they run a TEventLoop (the workers' Synchronize calls)
// until a condition holds. Header only: the suites that use it link the core library.

#include "core/MainThread.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace testsupport {

// Runs the loop's queued calls until done holds (true) or the time is up (false).
inline bool RunLoopUntil(TEventLoop& loop, const std::function<bool()>& done, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        loop.Run(20);
    }
    loop.ProcessPending();
    return true;
}

// The bytes of a file of the host (a catalog's package), empty when it cannot be read.
inline std::string HostFileBytes(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testsupport
