// A second process for the updater tests, on the machine of VANDREL_MACHINE:
//   net_test_helper hold-update-lock   takes the database update lock, prints "held", sleeps until killed
//   net_test_helper update             updates the database from VANDREL_SERVER: prints "started=0|1",
//                                      each final report ("finished", "failed", "canceled"), then "end"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Settings.h"
#include "net/CoreUpdater.h"
#include "platform/Ipc.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The name of a final report; null for progress.
const char* FinalName(TBaseUpdaterStatus status) {
    static const char* const kNames[] = {nullptr, nullptr, "canceled", "failed", "finished"};
    return kNames[static_cast<int>(status)];
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "hold-update-lock") {
        bool existed = false;
        auto lock = platform::NamedMutex::Create(std::string(kMutexDbUpdate), existed);
        if (!lock || existed)
            return 1;
        Say("held");
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (command == "update") {
        LoadParams();
        AssignFolders();
        StartLogger(Folders().Work);
        bool exists = false;
        const bool started = UpdateDriverBases(exists, [](TBaseUpdaterStatus status, int, int, bool&) {
            if (const char* name = FinalName(status))
                Say(name);
        });
        Say(std::string("started=") + (started ? "1" : "0"));
        if (started && !WaitForUpdateThread(120000))
            return 1;
        XLog::SaveAllLogs(true);
        Say("end");
        return 0;
    }
    return 2;
}
