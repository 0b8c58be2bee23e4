// The main window used with the keyboard alone (keys go to whatever has the focus, as a person's would),
// the shared dialogs' Enter and Escape, the window at its smallest and at a large size, and the backup
// page's device names.

#include "backup/Backup.h"
#include "core/Texts.h"
#include "driverinfo/DeviceInstallReaders.h"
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
    // Back from the next item onto this one's button: the item of the focused button is the selected one.
    TResultItemWidget* item = SmallestItems(true).front();
    const auto next = std::find(items.begin(), items.end(), item) + 1;
    if (next != items.end()) {
        ASSERT_TRUE(TabTo(*next));
        Press(Qt::Key_Backtab);
        ASSERT_EQ(Focused(), item->FixItButton()) << Name(Focused());
        EXPECT_EQ(Result().Selected(), item);
    }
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
    ASSERT_TRUE(WaitUntil([&] { return items[0]->CurrentState() != S::riDownloading; }));

    // The history likewise: each item with its Delete, then the page's Install and Delete. Delete by key
    // removes the focused item's package and leaves the focus usable.
    ASSERT_TRUE(TabTo(form.NavigationButton(TForm1a::nvHistory)));
    Press(Qt::Key_Space);
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsHistory);
    std::vector<TResultItemWidget*> history = History().VisibleItems();
    ASSERT_EQ(history.size(), 2u);
    std::sort(history.begin(), history.end(),
              [](TResultItemWidget* a, TResultItemWidget* b) { return a->y() < b->y(); });
    expected.clear();
    for (TResultItemWidget* item : history) {
        expected.push_back(item);
        for (QWidget* own : item->OwnTabStops())
            if (own->isVisibleTo(item))
                expected.push_back(own);
    }
    ASSERT_TRUE(TabTo(history.front())) << Name(Focused());
    const std::vector<QWidget*> historyChain = TabChain(static_cast<int>(expected.size()) + 1);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(historyChain[i], expected[i])
            << "tab stop " << i << ": " << Name(historyChain[i]) << " instead of " << Name(expected[i]);
    // Install shows only for a package that can still be installed: the selection decides.
    EXPECT_TRUE(historyChain.back() == History().InstallButton() ||
                historyChain.back() == History().DeleteButton())
        << Name(historyChain.back());
    ASSERT_TRUE(TabTo(history.front()->DeleteButton()));
    Press(Qt::Key_Space);
    EXPECT_EQ(LastDialog(), "Are you sure you wish to delete driver?");
    EXPECT_FALSE(history.front()->isVisible());
    ExpectUsableFocus(&form, "history item deleted");
}

// What a layout must give every shown widget of the window: a place inside it, and for buttons, labels,
// lists and scrolled boxes the room their contents need.
void ExpectLaidOut(QWidget* window, const std::string& where) {
    QCoreApplication::processEvents(); // pending layout requests
    const QRect area = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible())
            continue;
        bool scrolled = false; // a scroll area shows the part of its box that fits, by design
        for (QWidget* p = w->parentWidget(); p && p != window && !scrolled; p = p->parentWidget())
            scrolled = qobject_cast<QAbstractScrollArea*>(p) != nullptr;
        if (scrolled)
            continue;
        const std::string what = where + ": " + Name(w);
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(area.contains(r)) << what << " at " << r.x() << "," << r.y() << " " << r.width() << "x"
                                      << r.height() << " outside " << area.width() << "x" << area.height();
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            EXPECT_GE(b->width(), b->sizeHint().width()) << what << " cuts its text";
        }
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
            if (l->wordWrap())
                EXPECT_GE(l->height(), l->heightForWidth(l->width())) << what << " cuts its lines";
            else
                EXPECT_GE(l->width(), l->sizeHint().width()) << what << " cuts its text";
        }
        if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model() && v->model()->rowCount() > 0) {
            EXPECT_GE(v->viewport()->height(), v->sizeHintForRow(0)) << what << " shows no whole row";
        }
        if (auto* scroll = qobject_cast<QScrollArea*>(w); scroll && scroll->widget()) {
            EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width())
                << what << " cuts its items at the right";
        }
    }
}

// The window at its smallest and at a large size, on every page: nothing overlaps its edge or is cut.
TEST_F(Keyboard, EveryPageFitsTheSmallestAndALargeWindow) {
    TForm1a& form = Start();
    ASSERT_TRUE(platform::ForceDirectories("C:\\Intel\\Pkg"));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Intel\\Pkg\\setup.exe", std::string(300000, 'x')));
    auto* cleaner = form.findChild<TCacheCleanerPage*>();
    cleaner->SetTickIntervalForTesting(1);
    ASSERT_TRUE(Scan());
    for (TResultItemWidget* item : Result().Items())
        if (item->DriverPackage().DeviceList().size() > 1) {
            item->SetExpanded(true);
            break;
        }
    ASSERT_TRUE(Result().FixNowButton()->isVisible());

    // The sheets below are the driver pages': the window shows those first.
    auto ShowDriverPages = [&] { form.Navigate(TForm1a::nvScan); };
    struct Page {
        const char* name;
        std::function<void()> show;
    };
    const QString longText = QString::fromStdString(
        GetText("Engine", "FailMessage",
                "It seems something went wrong. While we work on finding a better solution we will mark this "
                "driver as \"Pending\". If you wish to try installing this driver again you will find it on "
                "the History menu."));
    const Page pages[] = {
        {"start", [&] { form.Navigate(TForm1a::nvStart); }},
        {"result", [&] { form.Navigate(TForm1a::nvScan); }},
        {"result while waiting for downloads",
         [&] {
             form.Navigate(TForm1a::nvScan);
             net::TDownloadSlots::SetMaxDownloads(0); // they wait, showing bar and Cancel
             Result().SelectAll();
             Result().FixNowClick();
         }},
        {"history", [&] { form.Navigate(TForm1a::nvHistory); }},
        {"backup", [&] { form.Navigate(TForm1a::nvBackup); }},
        {"options", [&] { form.Navigate(TForm1a::nvOptions); }},
        {"cache cleaner",
         [&] {
             form.Navigate(TForm1a::nvCache);
             ASSERT_TRUE(WaitUntil([&] { return cleaner->Sheet() == TCacheCleanerPage::csResult; }, 30000));
         }},
        {"update",
         [&] {
             ShowDriverPages();
             Pages().UpdateWaitUpdateStatus("Database updating", "Preparing", "", true, false, 1, 3);
         }},
        {"scanning",
         [&] {
             ShowDriverPages();
             Pages().UpdateWaitScanningStatus("Searching for driver updates", "Scanning", "Found 7", true,
                                              false, 30, 42);
             Pages().AddScannedDevice("Intel(R) Iris(R) Xe Graphics");
         }},
        {"wait",
         [&] {
             ShowDriverPages();
             Pages().UpdateWaitStatus("Installing", "Intel - Ethernet Connection (13) I219-V", "Preparing",
                                      true, true, TCurrentMode::cmDriverInstalling, 0, 0, "Please wait");
         }},
        {"success",
         [&] {
             ShowDriverPages();
             Pages().ShowSuccess(longText, TfrmMain::tsResult);
         }},
        {"failed",
         [&] {
             ShowDriverPages();
             Pages().ShowFailedInstall(longText, TfrmMain::tsResult);
         }},
        {"broken hardware",
         [&] {
             ShowDriverPages();
             Pages().ShowBrokenHardware(TfrmMain::tsResult);
         }},
        {"no internet",
         [&] {
             ShowDriverPages();
             Pages().ShowNoInet(true, "Service down for maintenance");
         }},
    };
    for (const QSize size : {form.minimumSize(), QSize(1920, 1200)}) {
        form.resize(size);
        ASSERT_EQ(form.size(), size);
        for (const Page& page : pages) {
            page.show();
            ExpectLaidOut(&form, std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " +
                                     page.name);
            if (Result().CancelAllButton()->isVisible())
                Result().CancelAllClick();
            form.UnblockInterface();
        }
    }
}

// A backup set of the laptop's graphics driver, whose stored name is an indirect string: the backup page
// opens it by key and shows the name as people read it; its drivers tick by key, Restore and Back work.
TEST_F(Keyboard, BackupPageOpensASetByKeyAndShowsReadableNames) {
    TForm1a& form = StartActive();
    auto runJob = [&](const std::function<void(TGetDriverResultCallback)>& start) {
        bool ended = false;
        start([&](TDriverResultStatus status, const std::string&, int32_t, int32_t, int32_t, bool&) {
            ended = ended || status == TDriverResultStatus::drFinished ||
                    status == TDriverResultStatus::drCancelled || status == TDriverResultStatus::drFailed;
        });
        EXPECT_TRUE(WaitUntil([&] { return ended && !backup::IsGenerateInProgress(); }));
        EXPECT_TRUE(backup::WaitForBackupThreads(60000));
    };
    // The set is made as vandrel-cli makes it; the window only reads it.
    driverinfo::UseForDeviceInstaller();
    runJob(backup::GetBackupableItems);
    ASSERT_NE(backup::CurrentBackupList(), nullptr);
    int gpus = 0;
    for (auto& item : backup::CurrentBackupList()->Items) {
        item->Selected = item->Valid && item->Description.starts_with("@oem12.inf,");
        gpus += item->Selected ? 1 : 0;
    }
    ASSERT_EQ(gpus, 1) << "the demo laptop's graphics adapter";
    runJob([](TGetDriverResultCallback cb) { backup::StartBackupDrivers("keys", std::move(cb)); });
    ASSERT_FALSE(backup::LastBackupLocation().empty());

    ASSERT_TRUE(TabTo(form.NavigationButton(TForm1a::nvBackup)));
    Press(Qt::Key_Space);
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsBackup);
    QListWidget* sets = Pages().Backups()->SetList();
    ASSERT_EQ(sets->count(), 1);
    ASSERT_TRUE(TabTo(sets));
    QSignalSpy read(Pages().Backups(), &TBackupPages::jobDone);
    Press(Qt::Key_Return);
    ASSERT_TRUE(read.count() > 0 || read.wait(60000));
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsBackupSelect);
    ExpectUsableFocus(&form, "backup set opened");

    QListWidget* drivers = Pages().Backups()->ItemList();
    ASSERT_EQ(drivers->count(), 1);
    EXPECT_TRUE(drivers->item(0)->text().startsWith("Intel(R) Iris(R) Xe Graphics  "))
        << drivers->item(0)->text().toStdString();
    EXPECT_EQ(drivers->item(0)->checkState(), Qt::Checked);
    ASSERT_TRUE(TabTo(drivers));
    drivers->setCurrentRow(0);
    Press(Qt::Key_Space);
    EXPECT_EQ(drivers->item(0)->checkState(), Qt::Unchecked);

    // Nothing ticked: Restore asks for a selection instead of restoring.
    ASSERT_TRUE(TabTo(Pages().Sheet(TfrmMain::tsBackupSelect)->findChild<QPushButton*>("BackupRestore")));
    Press(Qt::Key_Space);
    EXPECT_EQ(LastDialog(), "Please select a driver!");
    ASSERT_TRUE(TabTo(Pages().Sheet(TfrmMain::tsBackupSelect)->findChild<QPushButton*>("BackupBack")));
    Press(Qt::Key_Space);
    EXPECT_EQ(Pages().ActivePage(), TfrmMain::tsBackup);
    ExpectUsableFocus(&form, "back to the sets");
}

// Enter confirms and Escape cancels in every dialog of the program, wherever its focus starts; the
// schedule window keeps what the keys changed only on Enter.
using Dialogs = uitest::MainWindowMachine;

TEST_F(Dialogs, EnterConfirmsAndEscapeCancels) {
    CreateSharedDialogs();
    struct Row {
        const char* name;
        std::function<QDialog*()> dialog;
    };
    std::unique_ptr<TScheduleOptionsWindow> schedule;
    const Row rows[] = {{"information", [] { return static_cast<QDialog*>(Form3a()); }},
                        {"confirmation", [] { return static_cast<QDialog*>(Form3b()); }},
                        {"schedule options", [&] {
                             schedule = std::make_unique<TScheduleOptionsWindow>();
                             return static_cast<QDialog*>(schedule.get());
                         }}};
    for (const Row& row : rows)
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            const bool before = LoadScheduleOptions().NewAppNotifier;
            QDialog* dialog = row.dialog();
            dialog->open();
            QApplication::setActiveWindow(dialog);
            ASSERT_TRUE(QTest::qWaitForWindowActive(dialog)) << row.name;
            ExpectUsableFocus(dialog, row.name);
            if (schedule) // a change made by key, that Enter keeps and Escape drops
                Press(Qt::Key_Space);
            Press(key);
            EXPECT_FALSE(dialog->isVisible()) << row.name;
            EXPECT_EQ(dialog->result(), key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected)
                << row.name;
            if (schedule) {
                EXPECT_EQ(LoadScheduleOptions().NewAppNotifier, key == Qt::Key_Return ? !before : before);
                schedule.reset();
            }
        }
    FreeSharedDialogs();
}

} // namespace
