// One PNG per page of the main window, from a real run against the demo server on a temporary demo machine
// (make screenshots). The folder is VANDREL_SCREENSHOT_DIR of the environment, else the build's
// screenshots/ folder; QT_SCALE_FACTOR=2 gives the high-DPI set.

#include "platform/Files.h"
#include "tests/ui/DriverPagesFixture.h"
#include "ui/OptionsPage.h"

#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

namespace {

using S = matching::TResultItemState;

class Screenshots : public uitest::DriverPages {
protected:
    std::string Folder() const {
        const char* env = std::getenv("VANDREL_SCREENSHOT_DIR");
        return env && *env ? env : VANDREL_SCREENSHOT_DIR;
    }
    // Saves the window as name.png and checks that it holds a real picture (not one flat colour).
    void Shot(const std::string& name) {
        QCoreApplication::processEvents();
        const QPixmap shot = Form().grab();
        ASSERT_FALSE(shot.isNull());
        const QImage image = shot.toImage();
        int colours = 0;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && colours < 3; y += 7)
            for (int x = 0; x < image.width() && colours < 3; x += 7)
                colours += image.pixel(x, y) != first ? 1 : 0;
        EXPECT_GE(colours, 3) << name << " is blank";
        std::filesystem::create_directories(Folder());
        EXPECT_TRUE(shot.save(QString::fromStdString(Folder() + "/" + name + ".png"), "PNG")) << name;
        ++saved_;
    }
    int saved_ = 0;
};

TEST_F(Screenshots, EveryPage) {
    TForm1a& form = Start();
    form.resize(960, 640);
    Shot("01-start");
    ASSERT_TRUE(Scan());

    // The transient sheets, filled as the scan and the update fill them.
    Pages().UpdateWaitUpdateStatus("Database updating", "Preparing", "", true, false, 4200, 10000);
    Shot("02-update");
    const QListWidget* devices = Pages().ScannedDevices();
    Pages().UpdateWaitScanningStatus("Searching for driver updates", "Scanning",
                                     "Found 7 outdated drivers out of 42 devices", true, false, 30, 42);
    for (int i = 0; i < devices->count() && i < 3; ++i)
        Pages().AddScannedDevice(devices->item(i)->text());
    Shot("03-scanning");

    Pages().ChangeActivePage(TfrmMain::tsResult);
    std::vector<TResultItemWidget*> items = SmallestItems();
    ASSERT_GE(items.size(), 2u);
    for (TResultItemWidget* item : Result().Items())
        if (item->DriverPackage().DeviceList().size() > 1) {
            item->SetExpanded(true);
            break;
        }
    items[0]->Select(true);
    Shot("04-result");

    TickOnly({items[0], items[1]});
    Result().FixNowClick();
    ASSERT_TRUE(WaitUntil([&] {
        return items[0]->CurrentState() != S::riDownloading && items[1]->CurrentState() != S::riDownloading;
    }));
    Shot("05-result-downloaded");

    Pages().UpdateWaitStatus("Installing", QString::fromStdString(items[0]->DriverPackage().Caption()),
                             "Creating Restore Point", false, true, TCurrentMode::cmDriverInstalling, 0, 0);
    Shot("06-wait-installing");
    Pages().ShowSuccess("Driver was successfully installed!", TfrmMain::tsResult);
    Shot("07-success");
    Pages().ShowFailedInstall(
        LangText("Engine", "FailMessage",
                 "It seems something went wrong. While we work on finding a better solution "
                 "we will mark this driver as \"Pending\". If you wish to try installing "
                 "this driver again you will find it on the History menu."),
        TfrmMain::tsResult);
    Shot("08-failed-install");
    Pages().ShowBrokenHardware(TfrmMain::tsResult);
    Shot("09-broken-hardware");
    Pages().ShowNoInet(false, "Service down for maintenance", TfrmMain::tsResult);
    Shot("10-no-internet");

    form.Navigate(TForm1a::nvHistory);
    Shot("11-history");
    Pages().ChangeActivePage(TfrmMain::tsHistoryEmpty);
    Shot("12-history-empty");
    form.Navigate(TForm1a::nvBackup);
    Shot("13-backup");
    form.Navigate(TForm1a::nvOptions);
    Shot("14-options");
    EXPECT_EQ(saved_, 14);
}

} // namespace
