// The driver pages end to end under the off-screen platform, against vandrel-server on 127.0.0.1 and a
// temporary demo machine: scan, select, download, install, history; the failure pages; the item's widget
// rules. Keyboard-only use and resizing: keyboard_test.cpp.

#include "core/FileUtils.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/InstallerScript.h"
#include "scan/CoreDriverList.h"
#include "tests/net/TestHttpServer.h"
#include "tests/ui/DriverPagesFixture.h"
#include "ui/OptionsPage.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>

namespace {

using uitest::DriverPages;
using S = matching::TResultItemState;

// Reads one of the program's integer counters from the settings key.
int32_t Counter(std::string_view name) {
    return RegReadInteger(kSettingsRoot, kSettingsKey, name);
}

// A downloaded package lies in the download folder under its package hash as the file name.
bool PackageFileExists(const TResultItemWidget& item) {
    return platform::FileExists(Folders().Download + item.DriverPackage().PackageHash());
}

// Start -> scan -> two packages -> Fix Now with one download slot (the other waits) -> install -> success
// page, the counters written; the history shows the installed package and deletes the downloaded one.
TEST_F(DriverPages, ScanDownloadInstallAndHistory) {
    TForm1a& form = Start();
    // Written before Fix Now, which reads it (checked further down), so only one download slot
    // exists.
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueDownloads, 1);
    ASSERT_TRUE(Scan());
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsResult);
    EXPECT_TRUE(form.ResultsWereShown());
    EXPECT_FALSE(form.Blocked());
    EXPECT_GT(Pages().ScannedDevices()->count(), 0) << "the device names passed by";
    // The outdated counter counts drivers while the packages counter counts result items. The
    // total must exceed the outdated count.
    const int outdated = Counter(kValueOutdatedDrivers);
    EXPECT_GT(outdated, 0);
    EXPECT_EQ(Counter(kValueOutdatedPackages), static_cast<int>(Result().Items().size()));
    EXPECT_GT(Counter(kValueTotalDrivers), outdated);
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueScanExecuted, false));
    EXPECT_TRUE(Result().TotalLabel()->text().contains("driver packages found for your computer"));

    std::vector<TResultItemWidget*> items = SmallestItems(true);
    ASSERT_GE(items.size(), 2u);
    items.resize(2);
    TickOnly(items);
    // Sums the device counts of the two ticked packages for the confirmation text. For example,
    // packages with 1 and 2 devices give "You have selected 3 drivers which are contained in 2
    // driver packages."
    int devices = 0;
    for (TResultItemWidget* item : items)
        devices += static_cast<int>(item->DriverPackage().DeviceList().size());
    Click(Result().FixNowButton());
    ASSERT_FALSE(dialogs_.empty());
    EXPECT_EQ(dialogs_.back().text,
              devices == 1
                  ? "You have selected 1 driver which is contained in 1 driver package. Click OK to download."
                  : "You have selected " + std::to_string(devices) +
                        " drivers which are contained in 2 driver packages. "
                        "Click OK to download.");
    EXPECT_EQ(net::TDownloadSlots::MaxDownloads(), 1) << "nDownloads loaded at Fix Now";
    // Both items show riDownloading at once, although with one slot the second only waits for it.
    EXPECT_EQ(items[0]->CurrentState(), S::riDownloading);
    EXPECT_EQ(items[1]->CurrentState(), S::riDownloading);
    EXPECT_TRUE(form.Blocked());
    EXPECT_TRUE(Result().CancelAllButton()->isVisible());
    EXPECT_FALSE(Result().FixNowButton()->isVisible());
    EXPECT_TRUE(items[0]->ProgressBar()->isVisible());
    EXPECT_TRUE(Result().HintLabel()->text().startsWith("Please wait while selected drivers"));
    // Set if more than one download is ever active while the wait polls. With one slot it must
    // stay 0.
    int bothDownloading = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (net::TDownloadSlots::ActiveDownloads() > 1)
            bothDownloading = 1; // never with one slot
        return items[0]->CurrentState() == S::riReadyInstall && items[1]->CurrentState() == S::riReadyInstall;
    }));
    EXPECT_EQ(bothDownloading, 0);
    EXPECT_EQ(Result().CurrentStage, matching::TfrmResultCurrentStage::csDownloaded);
    EXPECT_FALSE(form.Blocked());
    EXPECT_FALSE(Result().FixNowButton()->isVisible());
    EXPECT_TRUE(Result().TotalLabel()->text().startsWith(QString::number(devices) +
                                                         " new drivers in 2 driver "
                                                         "packages downloaded"));
    // After the downloads, only the two ticked items remain visible on the result page.
    for (TResultItemWidget* item : Result().Items())
        EXPECT_EQ(item->isVisibleTo(&Result()), item == items[0] || item == items[1]);
    ASSERT_TRUE(items[0]->InstallButton()->isVisibleTo(items[0]));
    EXPECT_TRUE(PackageFileExists(*items[0]));

    // Captured before installing: the device count for the counter check, and the hashes to find
    // both packages in the history.
    const int installedDevices = static_cast<int>(items[0]->DriverPackage().DeviceList().size());
    const std::string installedHash = items[0]->DriverPackage().PackageHash();
    const std::string downloadedHash = items[1]->DriverPackage().PackageHash();
    Click(items[0]->InstallButton());
    // Waits for either end page, so that a failed install shows its message and sheet name instead
    // of a plain timeout.
    ASSERT_TRUE(WaitUntil([&] {
        return Pages().ActivePage() == TfrmMain::tsSuccess ||
               Pages().ActivePage() == TfrmMain::tsFailedInstall;
    })) << LastDialog()
        << " / " << TfrmMain::SheetName(Pages().ActivePage());
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsSuccess) << Pages().FailedText()->text().toStdString();
    EXPECT_TRUE(Pages().SuccessText()->text().startsWith("Driver was successfully installed!"));
    EXPECT_EQ(items[0]->CurrentState(), S::riFinished);
    EXPECT_TRUE(items[0]->StatusLabel("finished")->isVisibleTo(items[0]));
    EXPECT_EQ(Counter(kValueInstalledDrivers), 1);
    EXPECT_EQ(Counter(kValueCorrectlyInstalled), 1);
    // The outdated counter drops by the installed package's devices, floored at 0. For example, 5
    // outdated drivers and 2 devices give 3.
    EXPECT_EQ(Counter(kValueOutdatedDrivers), std::max(0, outdated - installedDevices));
    // Lets the install pipeline finish before leaving the success page.
    EXPECT_TRUE(WaitUntil([] { return !install::InstallInProgress(); }));
    Click(Pages().Sheet(TfrmMain::tsSuccess)->findChild<QPushButton*>("SuccessButton"));
    EXPECT_EQ(Pages().ActivePage(), TfrmMain::tsResult);

    form.Navigate(TForm1a::nvHistory);
    ASSERT_EQ(Pages().ActivePage(), TfrmMain::tsHistory);
    TResultItemWidget* installed = nullptr;
    TResultItemWidget* downloaded = nullptr;
    for (TResultItemWidget* item : History().Items()) {
        if (item->DriverPackage().PackageHash() == installedHash)
            installed = item;
        if (item->DriverPackage().PackageHash() == downloadedHash)
            downloaded = item;
    }
    ASSERT_NE(installed, nullptr);
    ASSERT_NE(downloaded, nullptr);
    EXPECT_EQ(installed->CurrentState(), S::riFinished);
    installed->Select(true);
    EXPECT_EQ(History().StatusText(), "Successfully installed");
    EXPECT_FALSE(History().InstallButton()->isVisibleTo(&History()));
    EXPECT_EQ(downloaded->CurrentState(), S::riReadyInstall);
    downloaded->Select(true);
    EXPECT_EQ(History().StatusText(), "This driver has not yet been installed");
    EXPECT_TRUE(History().InstallButton()->isVisibleTo(&History()));
    EXPECT_TRUE(downloaded->StatusLabel("downloaded")->isVisibleTo(downloaded));
    // Remembers the dialog count so that the delete question can be told apart from earlier
    // dialogs.
    const size_t asked = dialogs_.size();
    Click(History().DeleteButton());
    ASSERT_GT(dialogs_.size(), asked);
    EXPECT_EQ(dialogs_.back().text, "Are you sure you wish to delete driver?");
    EXPECT_FALSE(downloaded->isVisibleTo(&History()));
    // Deleting removes the item from view and also its package file from the download folder.
    EXPECT_FALSE(platform::FileExists(Folders().Download + downloadedHash));
    EXPECT_TRUE(installed->isVisibleTo(&History()));

    // The history without anything left: its empty sheet with Start Scan.
    installed->Select(true);
    Click(History().DeleteButton());
    // Deleting the last remaining item switches the history to its empty sheet.
    EXPECT_EQ(Pages().ActivePage(), TfrmMain::tsHistoryEmpty);
}

// The queued downloads of a batch go back to riReady with "Queued" when cancelled; Cancel All ends the
// batch; "Fix Now" with nothing ticked asks for a selection.
TEST_F(DriverPages, CancelQueuedDownloadsAndEmptySelection) {
    Start();
    ASSERT_TRUE(Scan());
    std::vector<TResultItemWidget*> items = SmallestItems();
    ASSERT_GE(items.size(), 3u);

    // An empty list unticks every item. Fix Now then only asks for a selection.
    TickOnly({});
    Click(Result().FixNowButton());
    EXPECT_EQ(LastDialog(), "Please select a driver!");

    // No download slot at all: every item waits for one.
    RegDeleteValue(kSettingsRoot, kSettingsKey, kValueDownloads);
    net::TDownloadSlots::SetMaxDownloads(0);
    items.resize(3);
    TickOnly(items);
    Result().FixNowClick();
    for (TResultItemWidget* item : items)
        ASSERT_EQ(item->CurrentState(), S::riDownloading);
    EXPECT_TRUE(items[0]->CancelButton()->isVisibleTo(items[0]));

    // One item, with the question answered No: nothing changes.
    answer_ = [](const std::string&) { return TDialogAnswer::daNo; };
    Click(items[0]->CancelButton());
    EXPECT_EQ(LastDialog(), "Are you sure you want to cancel updating your drivers?");
    EXPECT_EQ(items[0]->CurrentState(), S::riDownloading);
    answer_ = nullptr;
    Click(items[0]->CancelButton());
    EXPECT_EQ(items[0]->CurrentState(), S::riReady) << "a queued download goes back at once";
    EXPECT_EQ(items[0]->Core().ProgressCaption(), "Queued");
    EXPECT_FALSE(items[0]->ProgressBar()->isVisibleTo(items[0]));
    EXPECT_TRUE(items[0]->FixItButton()->isVisibleTo(items[0]));

    // Cancel All returns every item to riReady with the "Queued" caption, shows Fix Now again and
    // unblocks the window.
    Click(Result().CancelAllButton());
    for (TResultItemWidget* item : items) {
        EXPECT_EQ(item->CurrentState(), S::riReady);
        EXPECT_EQ(item->Core().ProgressCaption(), "Queued");
    }
    EXPECT_EQ(Result().CurrentStage, matching::TfrmResultCurrentStage::csDownloadCancelled);
    EXPECT_FALSE(Result().CancelAllButton()->isVisible());
    EXPECT_TRUE(Result().FixNowButton()->isVisible());
    EXPECT_FALSE(Form().Blocked());
    // Waits until no download thread is left running, so none outlives the test.
    EXPECT_TRUE(WaitUntil([] { return net::TDownloadThread::Running() == 0; }));
}

// Every download of a batch failing: the server test runs off the interface thread and the no-internet
// page shows what the test page answered.
TEST_F(DriverPages, AllDownloadsFailingShowTheNoInternetPage) {
    Start();
    ASSERT_TRUE(Scan());
    std::vector<TResultItemWidget*> items = SmallestItems();
    ASSERT_GE(items.size(), 2u);
    items.resize(2);

    // From now on the servers answer errors, slowly enough to see that the window keeps running.
    nettest::TestHttpServer broken;
    std::atomic<int> tests{0};
    // The /test/ page answers after 700 ms with text other than "passed", and every other path
    // answers 500. This makes every download fail and the server test fail slowly.
    broken.http().Get("/test/", [&](const httplib::Request&, httplib::Response& res) {
        ++tests;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        res.set_content("  Service down for maintenance\n", "text/plain"); // anything but "passed"
    });
    broken.http().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    ASSERT_TRUE(broken.Start());
    ::setenv("VANDREL_SERVER", broken.Url().c_str(), 1);
    XInternet::ResetStateForTesting();
    platform::ScopedFakeClock clock; // the retry pauses

    TickOnly(items);
    Result().FixNowClick();
    // The server test may already be over by the time this is polled, so landing on the
    // no-internet page also counts.
    ASSERT_TRUE(
        WaitUntil([&] { return Pages().ServerTestRunning() || Pages().ActivePage() == TfrmMain::tsNoInet; }));
    // The interface thread keeps serving events while the test waits on the server.
    bool timerRan = false;
    // This 50 ms timer can only fire if the event loop keeps running during the 700 ms server
    // test.
    QTimer::singleShot(50, [&] { timerRan = true; });
    ASSERT_TRUE(WaitUntil([&] { return Pages().ActivePage() == TfrmMain::tsNoInet; }));
    EXPECT_TRUE(timerRan);
    // Two downloads failed, but the server was tested exactly once.
    EXPECT_EQ(tests.load(), 1);
    EXPECT_EQ(Pages().NoInetFirstLine()->text(),
              "The program cannot connect to the Internet to download the drivers.");
    EXPECT_TRUE(Pages().NoInetBrowser()->isVisibleTo(&Pages()));
    EXPECT_TRUE(Pages().NoInetBrowser()->toPlainText().contains("Service down for maintenance"));
    EXPECT_TRUE(
        Pages().NoInetBrowser()->toPlainText().contains(QString::fromStdString(broken.Url() + "/test/")));
    // The failed items go back to riReady and DownloadFailed stays 0.
    for (TResultItemWidget* item : items)
        EXPECT_EQ(item->CurrentState(), S::riReady);
    EXPECT_EQ(Result().DownloadFailed, 0);
    Click(Pages().Sheet(TfrmMain::tsNoInet)->findChild<QPushButton*>("ProxySettings"));
    EXPECT_TRUE(Form().Options()->isVisible());
    ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
}

// A package whose device keeps failing after the new driver: the broken-hardware page.
TEST_F(DriverPages, PackageThatBreaksItsDeviceShowsTheBrokenHardwarePage) {
    Start();
    ASSERT_TRUE(Scan());
    std::vector<TResultItemWidget*> items = SmallestItems(true);
    ASSERT_FALSE(items.empty());
    TResultItemWidget* item = items[0];
    TickOnly({item});
    Result().FixNowClick();
    ASSERT_TRUE(WaitUntil([&] { return item->CurrentState() == S::riReadyInstall; }));

    // Its devices fail before the installation and still after it.
    for (const auto& device : item->DriverPackage().DeviceList()) {
        std::unique_ptr<base::IniFile> pre;
        ASSERT_TRUE(TryOpenIniFile(pre, device->IniPath()) && pre);
        const std::string key = pre->ReadString(device->IniSection(), "EnumKey", "");
        ASSERT_FALSE(key.empty());
        const testsupport::CommandResult r =
            testsupport::RunCommandLine(testsupport::ShellQuote(testsupport::BinPath("vandrel-machine")) +
                                        " device set " + testsupport::ShellQuote(key) + " --problem 10 2>&1");
        ASSERT_EQ(r.code, 0) << r.out;
    }
    std::string error;
    // Adds an installer rule so that the device keeps failing after the new driver is installed.
    ASSERT_TRUE(
        platform::sim::AddInstallerRule({platform::sim::InstallerAction::DeviceFailsAfter, 0, -1}, error))
        << error;
    item->InstallClick();
    // Waits for any of the three end pages, so that a wrong outcome fails the check below rather
    // than timing out.
    ASSERT_TRUE(WaitUntil([&] {
        const TfrmMain::TTabSheet page = Pages().ActivePage();
        return page == TfrmMain::tsBrokenHardware || page == TfrmMain::tsSuccess ||
               page == TfrmMain::tsFailedInstall;
    }));
    EXPECT_EQ(Pages().ActivePage(), TfrmMain::tsBrokenHardware);
}

} // namespace
