// A second process for the core tests: holds files open, prints console output in the OEM code page,
// starts a child that keeps the output pipe open.
//   core_test_helper hold PATH          open PATH with share mode 0, print "ready", sleep
//   core_test_helper map PATH           hold PATH as a loaded program image, print "ready", sleep
//   core_test_helper sleep MS           sleep
//   core_test_helper exit CODE          end with CODE
//   core_test_helper oem                print "Gr\x81\xE1e" (CP437 for "Grüße") and a line break
//   core_test_helper tree               start "sleep 60000" (inheriting the output), print its id, sleep
#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
void SleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string cmd = argv[1];
    if (cmd == "hold" && argc >= 3) {
        platform::File f;
        if (!platform::File::Open(argv[2], platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                  platform::OPEN_EXISTING, f)) {
            std::printf("error %u\n", platform::GetLastError());
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        SleepMs(60000);
        return 0;
    }
    if (cmd == "map" && argc >= 3) {
        platform::File f;
        if (!platform::MapImageFile(argv[2], f)) {
            std::printf("error %u\n", platform::GetLastError());
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        SleepMs(60000);
        return 0;
    }
    if (cmd == "sleep" && argc >= 3) {
        SleepMs(std::atol(argv[2]));
        return 0;
    }
    if (cmd == "exit" && argc >= 3)
        return std::atoi(argv[2]);
    if (cmd == "oem") {
        std::fputs("Gr\x81\xE1"
                   "e\r\n",
                   stdout);
        return 0;
    }
    if (cmd == "tree") {
        std::string self = platform::GetModuleFileName();
        platform::StartInfo si;
        si.application = self;
        si.commandLine = base::QuoteArgument(self) + " sleep 60000";
        platform::Process child;
        if (!platform::Process::Start(si, child))
            return 1;
        std::printf("child %u\n", child.Id());
        std::fflush(stdout);
        SleepMs(60000);
        return 0;
    }
    return 2;
}
