#pragma once
// What every conformance case may use besides platform/*.h: where it runs, a scratch folder, and
// second processes.

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace conformance {

// Wine rather than Windows: the runner sets VANDREL_UNDER_WINE=1, and Wine's ntdll exports
// wine_get_version.
bool UnderWine();

// A new empty folder (Windows path, no trailing backslash), removed with its contents when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// A run of a probe program beside this one (conformance_probe by default) whose output is read line by line.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args,
                   const std::string& program = "conformance_probe.exe");
    ~Probe(); // ends the probe if it still runs
    bool Started() const { return started_; }
    // The next output line, or "<timeout>" / "<eof>".
    std::string Line(uint32_t timeoutMs = 5000);
    // Waits for the end: the exit code, or STILL_ACTIVE when it did not end in time.
    uint32_t Finish(uint32_t timeoutMs = 5000);
    // Ends the probe the hard way (SIGKILL on the simulated machine) and waits until it is gone.
    void Kill();
    platform::Process& Process() { return process_; }

private:
    platform::Process process_;
    bool started_ = false;
    std::string buffer_;
};

} // namespace conformance

// A case whose Windows behaviour Wine does not have: skipped under Wine, with the reason.
#define WINE_DIFFERS(reason)                                                                                 \
    do {                                                                                                     \
        if (::conformance::UnderWine())                                                                      \
            GTEST_SKIP() << "Wine differs from Windows: " << reason;                                         \
    } while (0)
