// The scheduler's tray menu, with the scheduler in the test process: its texts and what each item
// starts.

#include "core/Texts.h"
#include "platform/Files.h"
#include "scheduler/Scheduler.h"
#include "tests/scheduler/SchedulerMachine.h"
#include "tests/support/OffscreenApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <string>
#include <vector>

namespace {

using TrayMenu = testsupport::SchedulerMachine;
using Strings = std::vector<std::string>;

TEST_F(TrayMenu, ItemsStartTheMainProgramWithTheirSwitchesWhileItExists) {
    testsupport::OffscreenApp();
    ASSERT_TRUE(
        platform::WriteFileBytes(Folders().Program + "English.ini",
                                 "[Reminder]\r\nRun=Scan with %s now\r\n[Buttons]\r\nClose=Quit\r\n"));
    ASSERT_TRUE(LoadLanguageFile(Folders().Program, 1));
    TScheduler scheduler;
    scheduler.Create();
    QMenu* menu = scheduler.TrayMenu();
    ASSERT_TRUE(menu);
    const QList<QAction*> items = menu->actions();
    QStringList texts;
    for (QAction* item : items)
        texts << item->text();
    EXPECT_EQ(texts, (QStringList{"Open Vandrel", "Scan with Vandrel now", "Settings", "Quit"}));
#ifdef VANDREL_SCREENSHOT_DIR
    menu->adjustSize();
    menu->grab().save(VANDREL_SCREENSHOT_DIR "/scheduler-tray-menu.png");
#endif

    for (int i = 0; i < 3; ++i)
        items[i]->trigger();
    ASSERT_TRUE(WaitForMainStarts(3));
    EXPECT_EQ(MainStarts(), (Strings{"[]", "[/START]", "[/OPTIONS]"}));

    // Without the main program beside the scheduler nothing is started.
    ASSERT_TRUE(platform::DeleteFile(Folders().Program + "Vandrel.exe"));
    for (int i = 0; i < 3; ++i)
        items[i]->trigger();
    EXPECT_FALSE(scheduler.StartMainProgram(TMainSwitch::msRun));
    EXPECT_EQ(MainStarts().size(), 3u);

    items[3]->trigger();
    EXPECT_TRUE(scheduler.Closing());
}

} // namespace
