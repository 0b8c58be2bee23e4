// VNTray: the companion tray program of Vandrel.

#include "core/Params.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "vntray/TrayApp.h"

#include <QApplication>

int main(int argc, char** argv) {
    platform::RequireSystem();
    // One tray per session: a second copy leaves quietly.
    bool existed = false;
    auto instance = platform::NamedMutex::Create("VNTray", existed);
    if (existed)
        return 0;
    InitVersions();
    LoadParams();
    AssignFolders(false);

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false); // it has no visible window
    TTrayApp tray;
    return app.exec();
}
