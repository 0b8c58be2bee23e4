// The notification options window: what it saves, and that a running scheduler hears of it.

#include "core/CoreInit.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Ipc.h"
#include "tests/support/OffscreenApp.h"
#include "tests/support/TempMachine.h"
#include "ui/ScheduleOptions.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>

#include <string>
#include <utility>
#include <vector>

namespace {

using Messages = std::vector<std::pair<uint32_t, uint64_t>>;

// Waits on the window's queue, then drains it, keeping each message's id and wParam; an empty
// vector means nothing arrived.
Messages Take(platform::Window& window) {
    Messages got;
    window.WaitForMessages(2000);
    for (const auto& m : window.TakeMessages())
        got.emplace_back(m.message, m.wParam);
    return got;
}

// Matches on the exact caption and returns the first hit, or nullptr, so a reworded caption fails
// the ASSERT below rather than crashing.
QCheckBox* Box(QWidget& window, const QString& text) {
    for (QCheckBox* box : window.findChildren<QCheckBox*>())
        if (box->text() == text)
            return box;
    return nullptr;
}

TEST(ScheduleOptions, SavingTellsTheSchedulerToReload) {
    testsupport::OffscreenApp();
    testsupport::TempMachine machine;
    InitVersions();
    AssignFolders(false);
    // Both captions get a window so the test can tell which one receives the reload message.
    auto scheduler = platform::Window::Create("VNSchedule", "TForm1a", false);
    auto mainWindow = platform::Window::Create("Vandrel", "TForm1a", false);
    ASSERT_TRUE(scheduler && mainWindow);
    // Seeded so the test can see whether saving resets the daily scan's run record.
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueExec, true);
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanDate, 46000);

    TScheduleOptionsWindow window;
    window.show();
    QCheckBox* daily = Box(window, "Scan for driver updates at a set time");
    QCheckBox* startup = Box(window, "Tell me when a program adds itself to the Windows startup");
    ASSERT_TRUE(daily && startup);
    EXPECT_FALSE(daily->isChecked());
    EXPECT_TRUE(startup->isChecked());
    daily->setChecked(true);
    startup->setChecked(false);
    window.findChild<QTimeEdit*>()->setTime(QTime(7, 45));
#ifdef VANDREL_SCREENSHOT_DIR
    window.grab().save(VANDREL_SCREENSHOT_DIR "/schedule-options.png");
#endif
    window.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();

    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueDailyScan, false));
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueStartupNotifier, true));
    // The time is stored as a fraction of a day: 7:45 is 465 minutes, and 465 / 1440 ≈ 0.3229.
    EXPECT_DOUBLE_EQ(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanTime),
                     (7 * 60 + 45) / 1440.0);
    // The new daily schedule has not run yet.
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueExec, true));
    EXPECT_FALSE(RegValueExists(kSettingsRoot, kSettingsKey, kValueDailyScanDate));
    // Only the scheduler should get VNSchR with kWParamStart; the main window's queue must stay
    // empty.
    const Messages want = {{platform::RegisterWindowMessage("VNSchR"), kWParamStart}};
    EXPECT_EQ(Take(*scheduler), want);
    EXPECT_EQ(Take(*mainWindow), Messages{});

    // Saving what did not change keeps the daily scan's record.
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueExec, true);
    // A load-then-save round trip with nothing changed leaves Exec true, yet the scheduler is
    // still sent the reload message.
    SaveScheduleOptions(LoadScheduleOptions());
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueExec, false));
    EXPECT_EQ(Take(*scheduler), want);
}

} // namespace
