// The window helpers under the off-screen Qt platform: text widths, nested update locks, bringing a
// window to the front, placement, and the logger's debug windows.

#include "core/Logger.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "tests/support/OffscreenApp.h"
#include "tests/support/TempMachine.h"
#include "ui/GuiUtils.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

class GuiUtils : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::OffscreenApp();
        folder_ = platform::GetShellFolder(platform::Csidl::AppData) + "\\Vandrel\\";
        ASSERT_TRUE(platform::ForceDirectories(folder_));
        StartLogger(folder_);
    }
    void TearDown() override {
        SetLogDebugHooks({});
        ResetLogDebugCheck();
        XLog::SaveAllLogs(true);
        SetLoggerStopFlag(false);
        while (XVclUtils::LockCount() > 0)
            XVclUtils::UnlockWindowUpdate();
        for (QWidget* w : QApplication::topLevelWidgets())
            delete w;
    }
    // Counts the non-track log lines that contain the text, each line at most once.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : XLog::GetNonTrackLogs())
            n += line.find(text) != std::string::npos;
        return n;
    }

    testsupport::TempMachine machine_;
    std::string folder_;
};

TEST_F(GuiUtils, TextWidthFollowsTheFont) {
    QFont font = QApplication::font();
    // An empty text has zero width, and a text's width equals QFontMetrics' horizontal advance for
    // the same font.
    EXPECT_EQ(GetTextWidth("", font), 0);
    EXPECT_LT(GetTextWidth("iii", font), GetTextWidth("WWW", font));
    EXPECT_EQ(GetTextWidth("Scan now", font), QFontMetrics(font).horizontalAdvance("Scan now"));

    QLabel label("Scan now");
    QFont large = font;
    large.setPointSize(font.pointSize() * 3);
    label.setFont(large);
    EXPECT_GT(GetTextWidth(&label), GetTextWidth("Scan now", font)) << "the label's own font counts";
    EXPECT_EQ(GetTextWidth(nullptr), 0);
}

TEST_F(GuiUtils, NestedLocksRepaintOnlyAfterTheLastUnlock) {
    QWidget first, second;
    // A null window fails, logs one error and leaves the lock count at 0.
    EXPECT_FALSE(XVclUtils::LockWindowUpdate(nullptr));
    EXPECT_EQ(Count("ERROR (): XVclUtils.LockWindowUpdate MESS: Handle = 0"), 1u);
    EXPECT_EQ(XVclUtils::LockCount(), 0);

    ASSERT_TRUE(XVclUtils::LockWindowUpdate(&first));
    // Only the first window is locked; the second call just raises the count to 2. Updates come
    // back only when the count returns to 0.
    ASSERT_TRUE(XVclUtils::LockWindowUpdate(&second));
    EXPECT_FALSE(first.updatesEnabled());
    EXPECT_TRUE(second.updatesEnabled()) << "one window is locked at a time; nesting only counts";
    XVclUtils::UnlockWindowUpdate();
    EXPECT_FALSE(first.updatesEnabled());
    XVclUtils::UnlockWindowUpdate();
    EXPECT_TRUE(first.updatesEnabled());

    // A third unlock with the count already at 0 logs an error and keeps the count at 0.
    XVclUtils::UnlockWindowUpdate();
    EXPECT_EQ(Count("XVclUtils.UnlockWindowUpdate MESS: FLockCount < 0"), 1u);
    EXPECT_EQ(XVclUtils::LockCount(), 0);

    // The locked window is destroyed before the unlock.
    auto gone = std::make_unique<QWidget>();
    ASSERT_TRUE(XVclUtils::LockWindowUpdate(gone.get()));
    gone.reset();
    // The locked window is gone, so the unlock logs an error instead of touching it.
    XVclUtils::UnlockWindowUpdate();
    EXPECT_EQ(Count("XVclUtils.UnlockWindowUpdate MESS: FLockedWindow = 0"), 1u);

    bool locked = true;
    // A lock from a thread other than the interface thread fails, logs, and does not count.
    std::thread worker([&] { locked = XVclUtils::LockWindowUpdate(&first); });
    worker.join();
    EXPECT_FALSE(locked);
    EXPECT_EQ(Count("XVclUtils.LockWindowUpdate MESS: LockWindowUpdate fail"), 1u);
    EXPECT_EQ(XVclUtils::LockCount(), 0);
}

TEST_F(GuiUtils, WindowComesToTheFrontRestoredAndNotTopmost) {
    QWidget window;
    window.resize(300, 200);
    window.showMinimized();
    QApplication::processEvents();
    // Brings a minimized window back: visible, restored, not left topmost, and active.
    BringWindowToFront(&window);
    QApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    BringWindowToFront(nullptr);
}

TEST_F(GuiUtils, PlacementReportsStateAndRestoredFrame) {
    TWindowPlacement placement;
    // Null fails with the "(no window)" message.
    EXPECT_FALSE(GetWindowPlacement(nullptr, placement));
    EXPECT_EQ(Count("ERROR (): GetWindowPlacement MESS: GetWindowPlacement fail (no window)"), 1u);

    QWidget window;
    QWidget child(&window);
    EXPECT_FALSE(GetWindowPlacement(&child, placement));
    // A child widget is not a window, so it fails too. The count is 2 because the earlier "(no
    // window)" line also contains this shorter text.
    EXPECT_EQ(Count("ERROR (): GetWindowPlacement MESS: GetWindowPlacement fail"), 2u);

    window.setGeometry(40, 50, 320, 240);
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(GetWindowPlacement(&window, placement));
    EXPECT_EQ(placement.showCmd, TWindowPlacement::ShowNormal);
    EXPECT_EQ(placement.normalPosition.size(), QSize(320, 240));

    window.showMinimized();
    QApplication::processEvents();
    // While minimized, the placement still reports the restored 320x240 frame.
    ASSERT_TRUE(GetWindowPlacement(&window, placement));
    EXPECT_EQ(placement.showCmd, TWindowPlacement::ShowMinimized);
    EXPECT_EQ(placement.normalPosition.size(), QSize(320, 240));
}

// Returns the top-level message box titled "Error on Terminate", or null if none is shown.
QMessageBox* TerminateBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->windowTitle() == "Error on Terminate")
            return box;
    return nullptr;
}

TEST_F(GuiUtils, DebugWindowsAppearOnlyWithTheMarkerFile) {
    InstallLogDebugWindows();
    XLog::Error("Quiet", "no marker");
    // Without the marker file, no debug window appears.
    EXPECT_EQ(LogDebugWindow(), nullptr);

    // Makes the logger check for the marker again, so the file written next is seen.
    ResetLogDebugCheck();
    ASSERT_TRUE(platform::WriteFileBytes("C:\\debug.log.pc", ""));
    XLog::Info("before");
    XLog::Error("Loud", "with marker");
    QPointer<QWidget> window = LogDebugWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Debug window");
    auto panes = window->findChildren<QPlainTextEdit*>();
    // The first pane holds the error. The second holds the log up to it, including the earlier
    // Info line.
    ASSERT_EQ(panes.size(), 2);
    EXPECT_TRUE(panes[0]->toPlainText().contains("ERROR (): Loud MESS: with marker"));
    EXPECT_TRUE(panes[1]->toPlainText().trimmed().endsWith("ERROR (): Loud MESS: with marker"));
    EXPECT_TRUE(panes[1]->toPlainText().contains(": before"));

    // After the stop flag: a box, shown at once on the GUI thread, and queued from a worker.
    SetLoggerStopFlag(true);
    // After the stop flag, an error on the interface thread shows a non-modal box at once.
    XLog::Error("CoreDone", "late");
    QMessageBox* box = TerminateBox();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->text(), "ERROR (): CoreDone MESS: late");
    // The first box is deleted so that the lookup below can only find a new one.
    delete box;
    std::thread worker([] { XLog::Error("Worker", "late too"); });
    worker.join();
    // From a worker thread the box is queued: it does not exist until events are processed.
    EXPECT_EQ(TerminateBox(), nullptr);
    QApplication::processEvents();
    box = TerminateBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "ERROR (): Worker MESS: late too");
}

} // namespace
