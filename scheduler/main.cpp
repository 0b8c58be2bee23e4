// VNSchedule: the tray scheduler of Vandrel. "/U" (the uninstaller's call) closes the running programs.

#include "base/Text.h"
#include "core/Params.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "scheduler/Scheduler.h"

#include <QApplication>

int main(int argc, char** argv) {
    platform::RequireSystem();
    InitVersions();
    LoadParams();
    const std::string first = argc > 1 ? base::AsciiUpper(base::Trim(argv[1])) : std::string();
    if (first == "/U") {
        PostUninstallMessages();
        return 0;
    }
    // One scheduler per log-on; the mutex settles two starts at the same moment.
    bool existed = false;
    auto instance = platform::NamedMutex::Create("VNSchedule", existed);
    if (existed || SchedulerWindowExists())
        return 0;
    AssignFolders(false);

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false); // its only window is hidden
    TScheduler scheduler;
    scheduler.SetMonitors(CreateSchedulerMonitors(scheduler));
    scheduler.Create();
    if (scheduler.Closing())
        return 0;
    return app.exec();
}
