// A program that starts up as Vandrel does (crash reports configured, work folder assigned, logger
// running) and then fails in the way its argument names:
//   core_crash_helper double-free | segfault | thread-throw
#include "core/CoreInit.h"
#include "core/CrashReport.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Clock.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    // Whatever day the build ran, this process counts as young enough for reports.
    platform::ScopedFakeClock young(GetBuildTimeUtc() + 1);
    InitVersions();
    ConfigureCrashReports(true);
    AssignFolders(false);
    StartLogger(Folders().Work);
    XLog::Info("core_crash_helper", "about to fail: " + mode);

    if (mode == "double-free") {
        // Too large for the thread cache: the second free is caught with the heap's lock held, where a
        // handler that allocates would wait for ever.
        char* volatile p = static_cast<char*>(std::malloc(4096));
        char* volatile guard = static_cast<char*>(std::malloc(64));
        std::memset(p, 1, 4096);
        std::free(p);
        std::free(p);
        std::free(guard);
    } else if (mode == "segfault") {
        volatile int* volatile p = nullptr;
        *p = 1;
    } else if (mode == "thread-throw") {
        std::thread([] { throw std::runtime_error("thrown on a worker"); }).join();
    }
    return 42; // the fault did not happen
}
