// The driver cache cleaner's page under the off-screen platform: its sheets, the checked list, cleaning.

#include "core/CacheCleaner.h"
#include "platform/Files.h"
#include "tests/support/OffscreenApp.h"
#include "tests/support/TempMachine.h"
#include "ui/CacheCleanerPage.h"

#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace platform;

// Makes the screenshot folder if needed, then saves the widget's current pixels there as
// "<name>.png". A failed save is not checked, so a screenshot never fails a test.
void Shot(QWidget& w, const char* name) {
    QDir().mkpath(VANDREL_SCREENSHOT_DIR);
    w.grab().save(QString(VANDREL_SCREENSHOT_DIR) + "/" + name + ".png");
}

// Polls up to 500 times with 10 ms waits, about five seconds, while the page is still on
// csScanning. qWait runs the event loop, which is what lets the scan's ticks advance. Returns true
// only once the page has left the scanning sheet.
bool WaitForSheetChange(TCacheCleanerPage& page) {
    for (int i = 0; i < 500 && page.Sheet() == TCacheCleanerPage::csScanning; ++i)
        QTest::qWait(10);
    return page.Sheet() != TCacheCleanerPage::csScanning;
}

class CacheCleanerPage : public ::testing::Test {
protected:
    void SetUp() override { testsupport::OffscreenApp(); }
    // Creates the parent folders, then a file of `size` bytes of 'x'. A failing ASSERT here
    // returns from this helper only; the test records the failure and carries on.
    void Write(const std::string& path, size_t size) {
        ASSERT_TRUE(ForceDirectories(ExtractFilePath(path)));
        ASSERT_TRUE(WriteFileBytes(path, std::string(size, 'x')));
    }
    testsupport::TempMachine machine{"minimal"};
};

TEST_F(CacheCleanerPage, ScanListsCheckedFilesAndFixNowCleansOnlyTheChecked) {
    Write("C:\\Intel\\Pkg\\setup.exe", 3 * 1024 * 1024);
    Write("C:\\NVIDIA\\Display\\data.bin", 512 * 1024);
    Write("C:\\HP\\keep-me.txt", 100);
    TCacheCleanerPage page;
    page.resize(640, 420);
    page.SetTickIntervalForTesting(1);
    // Counts blockNavigation signals. The scan should block navigation once when it starts and
    // unblock it once when it ends.
    int blocks = 0, unblocks = 0;
    QObject::connect(&page, &TCacheCleanerPage::blockNavigation,
                     [&](bool blocked) { ++(blocked ? blocks : unblocks); });
    page.StartScan();
    page.show();
    Shot(page, "cachecleaner-scanning");
    ASSERT_TRUE(WaitForSheetChange(page));
    ASSERT_EQ(page.Sheet(), TCacheCleanerPage::csResult);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(unblocks, 1);
    QListWidget* list = page.List();
    ASSERT_EQ(list->count(), 3);
    for (int i = 0; i < list->count(); ++i)
        EXPECT_EQ(list->item(i)->checkState(), Qt::Checked);
    Shot(page, "cachecleaner-result");

    // Unticks only the 100-byte file. Cleaning then removes 3 MiB + 512 KiB = 3,145,728 + 524,288
    // = 3,670,016 bytes, and the unticked file stays on disk.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().endsWith("keep-me.txt"))
            list->item(i)->setCheckState(Qt::Unchecked);
    page.Clean();
    EXPECT_EQ(page.Sheet(), TCacheCleanerPage::csSuccess);
    EXPECT_EQ(page.LastResult().cleanedSize, 3u * 1024 * 1024 + 512 * 1024);
    EXPECT_TRUE(FileExists("C:\\HP\\keep-me.txt"));
    EXPECT_FALSE(FileExists("C:\\Intel\\Pkg\\setup.exe"));
    Shot(page, "cachecleaner-success");
}

TEST_F(CacheCleanerPage, UndeletableFileShowsTheFailedSheetAndNothingCheckedCleansNothing) {
    Write("C:\\AMD\\busy.dll", 2048);
    Write("C:\\AMD\\old.zip", 4096);
    TCacheCleanerPage page;
    page.resize(640, 420);
    page.SetTickIntervalForTesting(1);
    page.StartScan();
    ASSERT_TRUE(WaitForSheetChange(page));
    ASSERT_EQ(page.Sheet(), TCacheCleanerPage::csResult);

    // With nothing ticked, Clean neither changes the sheet nor touches any file.
    page.SetAllChecked(false);
    page.Clean();
    EXPECT_EQ(page.Sheet(), TCacheCleanerPage::csResult) << "nothing checked: the list stays";
    EXPECT_TRUE(FileExists("C:\\AMD\\old.zip"));

    page.SetAllChecked(true);
    File held;
    // Mapping busy.dll as an image keeps it open, so its deletion fails. old.zip (4096 bytes) is
    // still removed, which is why both the result and the stored size read 4096 while the sheet is
    // csFailed.
    ASSERT_TRUE(MapImageFile("C:\\AMD\\busy.dll", held));
    page.Clean();
    EXPECT_EQ(page.Sheet(), TCacheCleanerPage::csFailed);
    EXPECT_EQ(page.LastResult().cleanedSize, 4096u);
    EXPECT_EQ(TDriverCacheCleaner::StoredCleanedSize(), 4096u);
    page.show();
    Shot(page, "cachecleaner-failed");
}

// No files are written, so the scan ends straight on csSuccess with an empty list.
TEST_F(CacheCleanerPage, NoVendorFoldersEndsOnTheNothingToCleanSheet) {
    TCacheCleanerPage page;
    page.SetTickIntervalForTesting(1);
    page.StartScan();
    ASSERT_TRUE(WaitForSheetChange(page));
    EXPECT_EQ(page.Sheet(), TCacheCleanerPage::csSuccess);
    EXPECT_EQ(page.List()->count(), 0);
}

} // namespace
