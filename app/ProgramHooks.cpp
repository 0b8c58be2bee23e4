#include "app/ProgramHooks.h"

#include "core/MainThread.h"
#include "driverinfo/Signatures.h"
#include "install/Pipeline.h"
#include "install/Snapshot.h"
#include "install/StatusFiles.h"
#include "net/InstallReports.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "ui/Dialogs.h"
#include "ui/GuiUtils.h"
#include "ui/MainForm.h"
#include "ui/ToolWindows.h"

#include <QApplication>
#include <QPointer>

#include <cstdlib>
#include <memory>

namespace {

int* g_argc = nullptr;
char** g_argv = nullptr;
std::unique_ptr<QApplication> g_app;
QPointer<TForm1a> g_mainForm;

// Qt starts only in the runs that show something: the other modes must work without a display.
QApplication& App() {
    if (!g_app) {
        g_app = std::make_unique<QApplication>(*g_argc, g_argv);
        // Workers hand their callbacks to the interface thread and wait for them.
        TMainThread::SetSynchronizer([](const std::function<void()>& fn) {
            QMetaObject::invokeMethod(
                qApp, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
        });
        InstallLogDebugWindows();
        // While Windows shuts down, the installation's last callbacks still need the interface thread.
        install::SetForceFinishMessagePump([] { QCoreApplication::processEvents(); });
    }
    return *g_app;
}

} // namespace

void InstallProgramHooks() {
    TCoreHooks hooks;
    hooks.readSetupSigner = [](const std::string& path) {
        auto signers = driverinfo::GetSignaturesInfo(path);
        return signers.empty() ? std::string() : signers.back().Owner;
    };
    hooks.sendInstallStatistics = [] { SendInstallPing(); };
    hooks.loadDeviceInterfaces = [] { install::LoadDeviceInterfaces(); };
    hooks.restoreSetupLogLevel = [] { install::RestoreSetupApiLogLevelAfterCrash(); };
    hooks.installationInProgress = [] { return install::InstallInProgress(); };
    hooks.forceInstallationFinish = [] { install::ForceFinishInstall(); };
    hooks.rebootNeeded = [] { return install::RestartNeeded(); };
    hooks.checkInstallationAfterReboot = [] { install::CheckInstallationAfterReboot(); };
    hooks.checkUploadToInstallStat = [] { net::CheckUploadToInstallStat(); };
    // The uninstall run ends right after: its pass cannot be left to a worker.
    hooks.reportUnfinishedInstallations = [] {
        if (RunModeOf(FirstArgument()) == TRunMode::rmUninstall)
            net::CheckUnfinishedInstallationsNow();
        else
            net::CheckUnfinishedInstallations();
    };
    hooks.startScan = [] {
        if (g_mainForm)
            g_mainForm->StartScan();
    };
    SetCoreHooks(std::move(hooks));
}

TRunHooks ProgramRunHooks(int& argc, char** argv) {
    g_argc = &argc;
    g_argv = argv;
    TRunHooks hooks;
    hooks.runInteractive = [] {
        QApplication& app = App();
        app.setQuitOnLastWindowClosed(true);
        net::ApplyTransportSettings();
        QPointer<TForm1a> form = new TForm1a;
        g_mainForm = form;
        form->setAttribute(Qt::WA_DeleteOnClose);
        form->show();
        app.exec();
        // The loop may end before the deferred delete ran; the destruction steps must run anyway.
        delete form.data();
    };
    hooks.runToolWindow = [](TRunMode mode) {
        App();
        RunToolWindow(mode);
    };
    hooks.askYesNo = [](const std::string& text, const std::string& caption) {
        // An uninstaller run without any display must finish its work, not abort in Qt's start.
        if (!g_app && !std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") &&
            !std::getenv("WAYLAND_DISPLAY"))
            return TDialogAnswer::daFailed;
        App();
        return AskYesNo(text, caption);
    };
    return hooks;
}

void ReleaseProgram() {
    WaitForInstallPing(10000);
    // A report upload waiting to retry gives up; one on the wire may finish.
    XInternet::SetTerminating(true);
    net::WaitForReportUploads(10000);
    TMainThread::SetSynchronizer({});
    g_app.reset();
}
