/*
 * Sets up the main window over a temporary demo machine and a local server process that serves the
 * demo catalog. SetUp resets the library's global state and points it at that server and at a
 * program folder holding the machine tool. It also routes every shared dialog into dialogs_,
 * answering through answer_. Tests call Start, then Scan, then reach the driver pages through
 * Pages, Result and History. TearDown closes the window before it removes the hooks, the
 * environment variables, the machine and the program folder.
 */
#pragma once
// The main window over a temporary demo machine and vandrel-server with the demo catalog, with the shared
// dialogs answered by the test: what the driver-page suites and the screenshots start from.

#include "app/ProgramHooks.h"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "install/Pipeline.h"
#include "net/CoreUpdater.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "platform/sim/Host.h"
#include "scan/Core.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"
#include "ui/HistoryFrame.h"
#include "ui/MainForm.h"
#include "ui/ResultFrame.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

// One QApplication per test process, on the off-screen platform; never deleted (Qt crashes among the
// static destructors).
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    // The environment variable is set before the first construction so Qt picks the off-screen
    // platform. argc and argv are static because QApplication keeps referring to them.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Records one shared dialog the code under test raised: whether it asked a question, and its text.
struct Dialog {
    bool question;
    std::string text;
};

class DriverPages : public ::testing::Test {
protected:
    // Order matters: the server URL and the program folder are exported, and the global state
    // reset, before the window or App touch them. The folder links to the built machine tool, so
    // the app can run it as a separate process.
    void SetUp() override {
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built";
        ASSERT_TRUE(server_.Start(catalog_));
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
        platform::SetCurrentProcessBitnessForTesting(32);
        programDir_ = testsupport::MakeTempDir("vandrel-program");
        std::filesystem::create_symlink(std::string(VANDREL_BIN_DIR) + "/vandrel-machine",
                                        programDir_ + "/vandrel-machine");
        ::setenv("VANDREL_PROGRAM_DIR", programDir_.c_str(), 1);
        machine_ = std::make_unique<testsupport::TempMachine>("demo");
        ResetLoggerForTesting();
        ResetCoreInitForTesting();
        InitVersions();
        SetFirstArgument("");
        App();
        XInternet::ResetStateForTesting();
        ResetUpdaterForTesting();
        net::TDownloadSlots::ResetForTesting();
        install::ResetPipelineForTesting();
        install::PipelineTimings() = {0, 0, 0, 3000};
        net::ApplyTransportSettings();
        // The probe always reports that no virtual machine is present.
        SetVirtualMachineProbe([] { return false; });
        // A blocking queued call makes the calling thread wait until fn has run on the
        // application's thread, which is why fn can be captured by reference. Callers must not
        // already be on that thread, or the call waits on itself.
        TMainThread::SetSynchronizer([](const std::function<void()>& fn) {
            QMetaObject::invokeMethod(
                qApp, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
        });
        InstallProgramHooks();
        // Every dialog is recorded. It is answered by answer_ when a test set one, and otherwise
        // with yes.
        SetDialogResponder([this](bool question, const std::string& text) {
            dialogs_.push_back({question, text});
            return answer_ ? answer_(text) : TDialogAnswer::daYes;
        });
    }
    // The window is closed while the hooks and responder still exist. The machine goes before the
    // program folder that holds the tool's link.
    void TearDown() override {
        if (form_)
            CloseAndDestroy();
        SetDialogResponder({});
        WaitForInstallPing(10000);
        SetCoreHooks({});
        TMainThread::SetSynchronizer({});
        SetVirtualMachineProbe({});
        ::unsetenv("VANDREL_SERVER");
        machine_.reset();
        ::unsetenv("VANDREL_PROGRAM_DIR");
        std::error_code ec;
        std::filesystem::remove_all(programDir_, ec);
    }

    // A started window (shown, WM_USER+1 handled).
    TForm1a& Start() {
        // With WA_DeleteOnClose, closing deletes the form and the QPointer turns null, which
        // CloseAndDestroy waits for for up to 30 s.
        form_ = new TForm1a;
        form_->setAttribute(Qt::WA_DeleteOnClose);
        // The spy exists before show, so a startUpDone emitted during show is counted by the count
        // check and needs no wait.
        QSignalSpy started(form_.data(), &TForm1a::startUpDone);
        form_->show();
        EXPECT_TRUE(started.count() > 0 || started.wait(5000));
        return *form_;
    }
    void CloseAndDestroy() {
        form_->close();
        QTRY_VERIFY_WITH_TIMEOUT(form_.isNull(), 30000);
    }
    // Start Scan and the scan's end.
    bool Scan() {
        QSignalSpy done(form_.data(), &TForm1a::scanDone);
        form_->StartScan();
        // A scan that has already ended when StartScan returns needs no wait. Otherwise the wait
        // lasts up to 240 s.
        return !form_->Scanning() || done.wait(240000);
    }
    TForm1a& Form() { return *form_; }
    TfrmMain& Pages() { return *form_->DriverPages(); }
    TfrmResult& Result() { return *Pages().Result(); }
    TfrmHistory& History() { return *Pages().History(); }
    // Polls the event loop until done() holds.
    static bool WaitUntil(const std::function<bool()>& done, int ms = 120000) {
        // Polls every 20 ms, so the default 120000 ms allows about 6000 checks. A last check after
        // the timeout catches a late change.
        for (int waited = 0; waited < ms; waited += 20) {
            if (done())
                return true;
            QTest::qWait(20);
        }
        return done();
    }
    // The connected items of the result list, smallest package first.
    std::vector<TResultItemWidget*> SmallestItems(bool infOnly = false) {
        std::vector<TResultItemWidget*> items;
        for (TResultItemWidget* item : Result().Items())
            if (item->DriverPackage().IsConnected() && (!infOnly || item->DriverPackage().IsInfInstaller()))
                items.push_back(item);
        std::sort(items.begin(), items.end(), [](TResultItemWidget* a, TResultItemWidget* b) {
            return a->DriverPackage().ServerSize() < b->DriverPackage().ServerSize();
        });
        return items;
    }
    // Ticks exactly these items.
    void TickOnly(const std::vector<TResultItemWidget*>& items) {
        // Clears every tick first, ticks the given items, then refreshes the main buttons for the
        // new selection.
        Result().DeselectAll();
        for (TResultItemWidget* item : items)
            item->SetChecked(true);
        Result().UpdateMainButtons();
    }
    // A click as a person makes it: only on a shown, enabled button.
    static void Click(QAbstractButton* button) {
        // A failed ASSERT returns from this void function, so no click reaches a hidden or
        // disabled button.
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(button->window())) << button->objectName().toStdString();
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        QCoreApplication::processEvents(); // pending layouts give the button its place
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Gives an empty string when no dialog was shown.
    std::string LastDialog() const { return dialogs_.empty() ? std::string() : dialogs_.back().text; }
    // Needs an exact match of the whole text.
    bool Said(const std::string& text) const {
        for (const Dialog& d : dialogs_)
            if (d.text == text)
                return true;
        return false;
    }

    // Built when the fixture is constructed, before SetUp, which stops the test if the build gave
    // nothing.
    std::string catalog_ = testsupport::DemoCatalog();
    testsupport::ServerProcess server_;
    std::string programDir_;
    std::unique_ptr<testsupport::TempMachine> machine_;
    QPointer<TForm1a> form_;
    std::vector<Dialog> dialogs_;
    // Left empty, every dialog is answered with yes.
    std::function<TDialogAnswer(const std::string&)> answer_;
};

} // namespace uitest
