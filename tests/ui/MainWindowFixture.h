#pragma once
// The main window's start on a fresh demo machine with a private program folder (the start writes its
// first-run defaults and log-on task there); the test process plays the 32-bit main program. With a server:
// vandrel-server on the demo catalog and the program's own hooks, as the program's start sets them.

#include "app/ProgramHooks.h"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "install/Pipeline.h"
#include "net/CoreUpdater.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "platform/sim/Host.h"
#include "tests/support/OffscreenApp.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"
#include "ui/MainForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace uitest {

class MainWindowMachine : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetCurrentProcessBitnessForTesting(32);
        programFolder_ = std::make_unique<testsupport::ProgramFolder>();
        machine_ = std::make_unique<testsupport::TempMachine>("demo");
        // A closed window stopped the logger for good and ran CoreInit's once-only part: start afresh.
        ResetLoggerForTesting();
        ResetCoreInitForTesting();
        InitVersions();
        SetFirstArgument("");
        testsupport::OffscreenApp();
    }
    void TearDown() override {
        machine_.reset();
        programFolder_.reset();
    }

    // A started window: shown, WM_USER+1 handled.
    static QPointer<TForm1a> StartWindow() {
        QPointer<TForm1a> form = new TForm1a;
        form->setAttribute(Qt::WA_DeleteOnClose);
        QSignalSpy started(form.data(), &TForm1a::startUpDone);
        form->show();
        EXPECT_TRUE(started.count() > 0 || started.wait(5000));
        return form;
    }
    // Closes through the window's own close and lets the deferred delete run.
    static void CloseWindow(QPointer<TForm1a>& form, int timeoutMs = 5000) {
        form->close();
        QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), timeoutMs);
    }

    std::unique_ptr<testsupport::ProgramFolder> programFolder_;
    std::unique_ptr<testsupport::TempMachine> machine_;
};

class MainWindowWithServer : public MainWindowMachine {
protected:
    void SetUp() override {
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built";
        ASSERT_TRUE(server_.Start(catalog_, serverLog_));
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
        MainWindowMachine::SetUp();
        XInternet::ResetStateForTesting();
        ResetUpdaterForTesting();
        net::TDownloadSlots::ResetForTesting();
        install::ResetPipelineForTesting();
        net::ApplyTransportSettings();
        SetVirtualMachineProbe([] { return false; });
        // As the program's start does: workers hand their callbacks to the interface thread.
        TMainThread::SetSynchronizer([](const std::function<void()>& fn) {
            QMetaObject::invokeMethod(
                qApp, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
        });
        InstallProgramHooks();
    }
    void TearDown() override {
        WaitForInstallPing(10000);
        SetCoreHooks({});
        TMainThread::SetSynchronizer({});
        SetVirtualMachineProbe({});
        ::unsetenv("VANDREL_SERVER");
        MainWindowMachine::TearDown();
    }

    std::string catalog_ = testsupport::DemoCatalog();
    std::string serverLog_; // the server's access log, set before SetUp ("": none)
    testsupport::ServerProcess server_;
};

} // namespace uitest
