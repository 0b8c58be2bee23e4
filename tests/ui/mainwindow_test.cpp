// The main window under the off-screen platform: start-up, the hand-over messages, a screenshot, and
// closing with CoreDone's stop banner.

#include "app/ProgramHooks.h"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/CoreUpdater.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/sim/Host.h"
#include "scan/Core.h"
#include "tests/support/TempMachine.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/Dialogs.h"
#include "ui/MainForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using MainWindow = uitest::MainWindowMachine;

bool AnyLineContains(const std::string& path, const std::string& text) {
    std::string bytes;
    platform::ReadFileBytes(path, bytes);
    return bytes.find(text) != std::string::npos;
}

TEST_F(MainWindow, StartsGrabsAndClosesWithTheStopBanner) {
    QPointer<TForm1a> form = StartWindow();
    ASSERT_FALSE(form.isNull());
    EXPECT_EQ(form->windowTitle(), "Vandrel");
    EXPECT_EQ(form->objectName(), "Form1a");
    EXPECT_TRUE(form->StartedUp());
    EXPECT_NE(Form3a(), nullptr);
    EXPECT_NE(Form3b(), nullptr);
    EXPECT_EQ(Form3b()->windowTitle(), "Confirmation");
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueAppStart), 1);

    // Other processes find it by its caption.
    auto info = platform::FindWindow(std::nullopt, std::string("Vandrel"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->className, "TForm1a");
    EXPECT_TRUE(info->visible);

    QPixmap shot = form->grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 400);
    fs::create_directories(VANDREL_SCREENSHOT_DIR);
    const std::string png = std::string(VANDREL_SCREENSHOT_DIR) + "/main-window-start.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
    QImage reread(QString::fromStdString(png));
    EXPECT_EQ(reread.size(), shot.size());

    const std::string log = XLog::GetLogName();
    CloseWindow(form);
    EXPECT_TRUE(GetLoggerStopFlag());
    EXPECT_TRUE(AnyLineContains(log, "-----PROGRAM STARTED 24-06-2019 13-30 105_64 -----"));
    EXPECT_TRUE(AnyLineContains(log, "TForm1a.FormDestroy PARAMS: begin"));
    EXPECT_TRUE(AnyLineContains(log, "-----PROGRAM STOPPED 24-06-2019 13-30 10_True -----"));
    EXPECT_FALSE(platform::FindWindow(std::nullopt, std::string("Vandrel")).has_value());
}

TEST_F(MainWindow, HandOverMessagesRestoreAndClose) {
    QPointer<TForm1a> form = StartWindow();
    ASSERT_FALSE(form.isNull());
    const uint64_t hwnd = form->Handle();

    form->hide();
    // A wrong wParam is ignored.
    platform::PostMessage(hwnd, platform::RegisterWindowMessage("VNRestore"), 1, 0);
    QTest::qWait(300);
    EXPECT_FALSE(form->isVisible());
    platform::PostMessage(hwnd, platform::RegisterWindowMessage("VNRestore"), 1026, 0);
    QTRY_VERIFY_WITH_TIMEOUT(form->isVisible(), 5000);
    EXPECT_TRUE(platform::FindWindow(std::nullopt, std::string("Vandrel"))->visible);

    // VNStart is registered but has no effect of its own.
    platform::PostMessage(hwnd, platform::RegisterWindowMessage("VNStart"), 1030, 0);
    QTest::qWait(300);
    EXPECT_FALSE(form.isNull());

    platform::PostMessage(hwnd, platform::RegisterWindowMessage("VNUninstall"), 1027, 0);
    QTRY_VERIFY_WITH_TIMEOUT(form.isNull(), 5000);
    EXPECT_TRUE(GetLoggerStopFlag());
}

TEST_F(MainWindow, OffScreenDialogsCannotBeAnswered) {
    // Nobody can answer here, so a question that guards a deletion keeps what it guards.
    EXPECT_FALSE(DialogsCanBeAnswered());
    EXPECT_EQ(AskYesNo("Are you sure you wish to delete all backups?", "Confirmation"),
              TDialogAnswer::daFailed);
    EXPECT_EQ(Form3b()->Answer, 0);
    FreeSharedDialogs();
}

// The program's own hooks over the demo machine and vandrel-server with the demo catalog.
class MainWindowWithServer : public uitest::MainWindowWithServer {
protected:
    void SetUp() override {
        serverLog_ = logFile_;
        uitest::MainWindowWithServer::SetUp();
    }
    void TearDown() override {
        uitest::MainWindowWithServer::TearDown();
        std::error_code ec;
        fs::remove_all(fs::path(logFile_).parent_path(), ec);
    }

    std::string ServerLog() const {
        std::ifstream in(logFile_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits for the scan's end; the outdated and total counts it wrote into the settings.
    static std::pair<int, int> FinishedCounts(TForm1a& form) {
        QSignalSpy done(&form, &TForm1a::scanDone);
        EXPECT_TRUE(!form.Scanning() || done.wait(240000));
        EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueScanExecuted, false));
        return {RegReadInteger(kSettingsRoot, kSettingsKey, kValueOutdatedDrivers),
                RegReadInteger(kSettingsRoot, kSettingsKey, kValueTotalDrivers)};
    }

    std::string logFile_ = testsupport::MakeTempDir("vandrel-ui-log") + "/access.log";
};

TEST_F(MainWindowWithServer, StartScanFetchesTheDatabaseScansAndShowsTheCount) {
    QPointer<TForm1a> form = StartWindow();
    ASSERT_FALSE(form.isNull());
    EXPECT_FALSE(form->Scanning()) << "no scan without /START";
    auto* button = form->findChild<QPushButton*>("StartScan");
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(form->Scanning());
    EXPECT_FALSE(button->isEnabled());
    const auto [found, total] = FinishedCounts(*form);
    EXPECT_GT(found, 0);
    EXPECT_GT(total, found);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(platform::FileExists(Folders().Work + "Scan.ini"));
    EXPECT_TRUE(platform::FileExists(Folders().Work + "Drivers_new.db"));
    // The first start also told the statistics server about the installation.
    EXPECT_TRUE(WaitForInstallPing(10000));
    EXPECT_NE(ServerLog().find("/si?p="), std::string::npos);
    CloseWindow(form);
}

TEST_F(MainWindowWithServer, StartSwitchScansAtOnceAndClosingMidScanEnds) {
    SetFirstArgument("/START");
    QPointer<TForm1a> form = StartWindow();
    ASSERT_FALSE(form.isNull());
    EXPECT_TRUE(form->Scanning());
    const auto [found, total] = FinishedCounts(*form);
    EXPECT_GT(found, 0);
    EXPECT_GT(total, found);

    // A second scan, closed while it runs: the window goes and no worker is left behind. (A start within
    // 2 s of the last one is taken for a double click and ignored.)
    QTest::qWait(2100);
    form->StartScan();
    EXPECT_TRUE(form->Scanning());
    CloseWindow(form);
    EXPECT_FALSE(IsUpdating());
    EXPECT_FALSE(matching::IsGenerateInProgress());
}

} // namespace
