// The main window used with the keyboard alone (keys go to whatever has the focus, as a person's would),
// the shared dialogs' Enter and Escape, the window at its smallest and at a large size, and the backup
// page's device names.

#include "backup/Backup.h"
#include "platform/Files.h"
#include "tests/ui/DriverPagesFixture.h"
#include "ui/BackupPages.h"
#include "ui/CacheCleanerPage.h"
#include "ui/OptionsPage.h"
#include "ui/ScheduleOptions.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using S = matching::TResultItemState;

std::string Name(const QWidget* w) {
    if (!w)
        return "(nothing)";
    std::string s = w->metaObject()->className();
    s += " " + w->objectName().toStdString();
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        s += " \"" + b->text().toStdString() + "\"";
    return s;
}

QWidget* Focused() {
    return QApplication::focusWidget();
}

// A key on the focused widget.
void Press(Qt::Key key) {
    QWidget* focus = Focused();
    ASSERT_NE(focus, nullptr) << "nothing has the focus";
    QTest::keyClick(focus, key);
}

// Tabs until target has the focus; false when the chain never comes to it.
bool TabTo(QWidget* target) {
    for (int i = 0; i < 300 && Focused(); ++i) {
        if (Focused() == target)
            return true;
        QTest::keyClick(Focused(), Qt::Key_Tab);
    }
    return Focused() == target;
}

// The widgets Tab visits from the focused one, count of them.
std::vector<QWidget*> TabChain(int count) {
    std::vector<QWidget*> chain;
    for (int i = 0; i < count && Focused(); ++i) {
        chain.push_back(Focused());
        QTest::keyClick(Focused(), Qt::Key_Tab);
    }
    return chain;
}

// The focus rests where a key can act: a shown, enabled tab stop of the window.
void ExpectUsableFocus(const QWidget* window, const std::string& where) {
    QWidget* focus = Focused();
    ASSERT_NE(focus, nullptr) << where << ": nothing has the focus";
    EXPECT_EQ(focus->window(), window) << where;
    EXPECT_TRUE(focus->isVisible()) << where << ": " << Name(focus);
    EXPECT_TRUE(focus->isEnabled()) << where << ": " << Name(focus);
    EXPECT_TRUE(focus->focusPolicy() & Qt::TabFocus) << where << ": " << Name(focus);
}

class Keyboard : public uitest::DriverPages {
protected:
    // The started window, active, so that keys reach it.
    TForm1a& StartActive() {
        TForm1a& form = Start();
        QApplication::setActiveWindow(&form);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
        return form;
    }
    // The items as the screen shows them, top down.
    std::vector<TResultItemWidget*> ShownItems() {
        std::vector<TResultItemWidget*> items;
        for (TResultItemWidget* item : Result().Items())
            if (item->isVisibleTo(&Result()))
                items.push_back(item);
        std::sort(items.begin(), items.end(),
                  [](TResultItemWidget* a, TResultItemWidget* b) { return a->y() < b->y(); });
        return items;
    }
};

// Every page of the navigation with Tab and Space; Start Scan from the start page leaves the focus on the
// top item of the results.
TEST_F(Keyboard, NavigationReachesEveryPageAndTheFocusStaysUsable) {
    TForm1a& form = StartActive();
    auto* cleaner = form.findChild<TCacheCleanerPage*>();
    ASSERT_NE(cleaner, nullptr);
    cleaner->SetTickIntervalForTesting(1);
    ExpectUsableFocus(&form, "start");

    struct Row {
        const char* button;
        const char* shown; // a widget of the page that the button leads to
    };
    const Row rows[] = {{"NavHistory", "tsHistoryEmpty"},
                        {"NavBackup", "tsBackupEmpty"},
                        {"NavOptions", "OptionsPage"},
                        {"CacheCleaner", "CacheCleanerPage"},
                        {"NavHome", "StartPage"}};
    for (const Row& row : rows) {
        auto* button = form.findChild<QPushButton*>(row.button);
        ASSERT_NE(button, nullptr) << row.button;
        ASSERT_TRUE(TabTo(button)) << row.button << " cannot be reached; focus on " << Name(Focused());
        Press(Qt::Key_Space);
        ASSERT_TRUE(WaitUntil([&] { return !form.Blocked(); }, 30000)) << row.button;
        EXPECT_TRUE(form.findChild<QWidget*>(row.shown)->isVisible()) << row.button;
        ExpectUsableFocus(&form, row.button);
    }

    auto* scan = form.findChild<QPushButton*>("StartScan");
    ASSERT_TRUE(TabTo(scan));
    QSignalSpy done(&form, &TForm1a::scanDone);
    Press(Qt::Key_Space);
    EXPECT_TRUE(form.Scanning());
    ASSERT_TRUE(done.wait(240000));
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsResult);
    ExpectUsableFocus(&form, "results");
    const std::vector<TResultItemWidget*> items = ShownItems();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(Focused(), items.front()) << Name(Focused());
}

// The result page's Tab order follows the screen: the select links, each item from the top with its own
// buttons, then Fix Now. Space ticks the focused item and presses the focused button; "+" opens a
// package's device list.
TEST_F(Keyboard, ResultListFollowsTheScreenAndItsItemsWorkByKey) {
    TForm1a& form = StartActive();
    ASSERT_TRUE(Scan());
    std::vector<TResultItemWidget*> items = ShownItems();
    ASSERT_GE(items.size(), 3u);
    ASSERT_TRUE(Result().FixNowButton()->isVisible());
    auto* selectAll = Result().findChild<QPushButton*>("SelectAll");
    ASSERT_TRUE(selectAll->isVisible());

    std::vector<QWidget*> expected = {selectAll, Result().findChild<QPushButton*>("DeselectAll")};
    for (TResultItemWidget* item : items) {
        expected.push_back(item);
        for (QWidget* own : {static_cast<QWidget*>(item->findChild<QPushButton*>("Expand")),
                             static_cast<QWidget*>(item->FixItButton())})
            if (own->isVisibleTo(item))
                expected.push_back(own);
    }
    expected.push_back(Result().FixNowButton());
    ASSERT_TRUE(TabTo(selectAll)) << Name(Focused());
    const std::vector<QWidget*> chain = TabChain(static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(i < chain.size() ? chain[i] : nullptr, expected[i])
            << "tab stop " << i << ": " << Name(i < chain.size() ? chain[i] : nullptr) << " instead of "
            << Name(expected[i]);

    // Space on the focused item ticks and unticks it.
    TResultItemWidget* top = items.front();
    ASSERT_TRUE(TabTo(top));
    const bool wasChecked = top->Checked();
    Press(Qt::Key_Space);
    EXPECT_EQ(top->Checked(), !wasChecked);
    Press(Qt::Key_Space);
    EXPECT_EQ(top->Checked(), wasChecked);
    EXPECT_EQ(Result().Selected(), top) << "the focused item is the selected one";

    for (TResultItemWidget* item : items)
        if (item->DriverPackage().DeviceList().size() > 1) {
            ASSERT_TRUE(TabTo(item));
            Press(Qt::Key_Plus);
            EXPECT_TRUE(item->Expanded());
            Press(Qt::Key_Minus);
            EXPECT_FALSE(item->Expanded());
            break;
        }

    // "Fix it" downloads, "Install" installs, and the success page's OK leads back with the focus kept.
    TResultItemWidget* item = SmallestItems(true).front();
    ASSERT_TRUE(TabTo(item->FixItButton()));
    Press(Qt::Key_Space);
    EXPECT_EQ(item->CurrentState(), S::riDownloading);
    ExpectUsableFocus(&form, "download started");
    ASSERT_TRUE(WaitUntil([&] { return item->CurrentState() == S::riReadyInstall; }));
    ASSERT_TRUE(TabTo(item->InstallButton())) << Name(Focused());
    Press(Qt::Key_Space);
    ASSERT_TRUE(WaitUntil([&] { return Pages().ActivePage() == TfrmMain::tsSuccess; })) << LastDialog();
    EXPECT_TRUE(WaitUntil([] { return !install::InstallInProgress(); }));
    auto* ok = Pages().Sheet(TfrmMain::tsSuccess)->findChild<QPushButton*>("SuccessButton");
    ASSERT_TRUE(TabTo(ok)) << Name(Focused());
    Press(Qt::Key_Space);
    EXPECT_EQ(Pages().ActivePage(), TfrmMain::tsResult);
    ExpectUsableFocus(&form, "back from the success page");

    // Fix Now by key asks, then downloads what is ticked.
    items = SmallestItems();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](TResultItemWidget* i) { return i->CurrentState() != S::riReady; }),
                items.end());
    ASSERT_FALSE(items.empty());
    TickOnly({items[0]});
    ASSERT_TRUE(TabTo(Result().FixNowButton())) << Name(Focused());
    const size_t asked = dialogs_.size();
    Press(Qt::Key_Space);
    ASSERT_GT(dialogs_.size(), asked);
    EXPECT_TRUE(dialogs_.back().text.starts_with("You have selected ")) << dialogs_.back().text;
    EXPECT_NE(items[0]->CurrentState(), S::riReady);
    ExpectUsableFocus(&form, "downloads started");
    EXPECT_TRUE(WaitUntil([&] { return items[0]->CurrentState() != S::riDownloading; }));
}

} // namespace
