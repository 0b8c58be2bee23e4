// The interface thread's side of a finding: one window at a time, "Monitor.log", the guard against a
// second notifier, one program window per monitor and second; and the cache check.

#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "scheduler/ScheduleRules.h"
#include "scheduler/monitors/NotificationCenter.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each center is built with this folder and writes Monitor.log there, where LogLines reads it.
constexpr const char* kLogFolder = "C:\\Log\\";

class Center : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::ForceDirectories(kLogFolder)); }

    // The hooks record names and size texts in shown instead of opening windows, and return true
    // as if each window came up.
    std::unique_ptr<TNotificationCenter> Make() {
        TNotificationCenter::THooks hooks;
        hooks.show = [this](const TFinding& f) {
            shown.push_back(f.name);
            return true;
        };
        hooks.showCache = [this](const std::string& size) {
            shown.push_back(size);
            return true;
        };
        return std::make_unique<TNotificationCenter>(kLogFolder, hooks);
    }

    // source tells monitors apart, and the tests pass the addresses of local ints to stand for two
    // monitors.
    static TFinding Finding(TFindingKind kind, const std::string& name, const void* source = nullptr) {
        TFinding f;
        f.kind = kind;
        f.name = name;
        f.source = source;
        return f;
    }

    // Each logged finding is one line, so counting newlines counts findings.
    static size_t LogLines() {
        std::string text;
        platform::ReadFileBytes(std::string(kLogFolder) + "Monitor.log", text);
        size_t n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    // As a member, the machine is built before SetUp runs, so the log folder is created inside it.
    testsupport::TempMachine machine{"minimal"};
    std::vector<std::string> shown;
};

TEST_F(Center, OneWindowAtATimeAndEveryFindingLogged) {
    auto center = Make();
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkStartup, "Chat")));
    EXPECT_TRUE(center->Busy());
    EXPECT_FALSE(center->Report(Finding(TFindingKind::fkNewProgram, "Paint"))) << "dropped, not queued";
    EXPECT_EQ(LogLines(), 1u) << "a finding dropped for an open window is not logged";
    // Clearing the busy state lets the next finding be shown.
    center->SetBusy(false);
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkExtension, "Ad Blocker")));
    EXPECT_EQ(shown, (std::vector<std::string>{"Chat", "Ad Blocker"}));
    EXPECT_EQ(LogLines(), 2u);
}

TEST_F(Center, GuardKeepsASecondNotifierSilentButLogs) {
    bool existed = false;
    auto other = platform::NamedMutex::Create(std::string(kFamilyNotifierMutex), existed);
    auto center = Make();
    // Another holder of kFamilyNotifierMutex keeps the window from showing, yet the finding still
    // reaches the log.
    EXPECT_FALSE(center->Report(Finding(TFindingKind::fkStartup, "Chat")));
    EXPECT_EQ(LogLines(), 1u);
    other.reset();
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkStartup, "Chat")));
    center->SetBusy(false);

    // This process's first center holds the notifier mutex: a second scheduler shows nothing.
    auto second = Make();
    EXPECT_FALSE(second->TakeGuard());
    EXPECT_TRUE(center->TakeGuard());
    // Destroying the first center releases the mutex it took.
    center.reset();
    EXPECT_TRUE(second->TakeGuard()) << "the mutex went with the first scheduler";
}

TEST_F(Center, ProgramWindowsOfOneMonitorAtLeastASecondApart) {
    // The fake clock lets the test set the gap between reports exactly.
    platform::ScopedFakeClock clock;
    auto center = Make();
    int monitorA = 0, monitorB = 0;
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkNewProgram, "One", &monitorA)));
    center->SetBusy(false);
    clock.clock().Advance(400);
    // The center is not busy here: "Two" is refused only because it follows "One" of the same kind
    // and monitor by 400 ms.
    EXPECT_FALSE(center->Report(Finding(TFindingKind::fkNewProgram, "Two", &monitorA)));
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkRemovedProgram, "Gone", &monitorA))) << "another kind";
    center->SetBusy(false);
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkNewProgram, "Three", &monitorB))) << "another monitor";
    center->SetBusy(false);
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkStartup, "Chat", &monitorA))) << "not a program";
    center->SetBusy(false);
    // This makes 400 + 600 = 1000 ms since "One", which is enough for another program window from
    // monitorA.
    clock.clock().Advance(600);
    EXPECT_TRUE(center->Report(Finding(TFindingKind::fkNewProgram, "Four", &monitorA)));
}

// Both cache folders start empty, with the notifier threshold set to 1 and the last notification
// one day back, since TDateTime counts in days.
class CacheCheck : public Center {
protected:
    void SetUp() override {
        Center::SetUp();
        paths.InternetCache = "C:\\Cache\\IE\\";
        paths.ChromeCache = "C:\\Cache\\Chrome\\";
        ASSERT_TRUE(platform::ForceDirectories(paths.InternetCache + "Content.IE5"));
        ASSERT_TRUE(platform::ForceDirectories(paths.ChromeCache));
        // A threshold of 1 means 1 MB: the next test shows 1048576 counted bytes do not trigger,
        // but one byte more does.
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueCacheSizeNotifier, 1);
        RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime, platform::Now() - 1);
    }
    static void File(const std::string& path, size_t size) {
        ASSERT_TRUE(platform::WriteFileBytes(path, std::string(size, 'x'))) << path;
    }
    TSchedulerPaths paths;
};

TEST_F(CacheCheck, MoreThanTheThresholdShowsTheWindowOnceEverySixHours) {
    // Exactly 1 MB in counted files, spread over both caches; index files and "_CACHE_" files do not count.
    File(paths.InternetCache + "Content.IE5\\a.jpg", 600000);
    // This gives 600000 + 448576 = 1048576 counted bytes in all.
    File(paths.ChromeCache + "data_1", 1048576 - 600000);
    File(paths.InternetCache + "index.dat", 5000000);
    File(paths.ChromeCache + "x_CACHE_001", 5000000);
    auto center = Make();
    EXPECT_FALSE(center->CheckCaches(paths, false)) << "exactly the threshold";
    File(paths.ChromeCache + "one", 1);
    // The second argument true stops the window even above the threshold.
    EXPECT_FALSE(center->CheckCaches(paths, true)) << "the main program runs";
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueCacheNotifier, false);
    EXPECT_FALSE(center->CheckCaches(paths, false)) << "switched off";
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueCacheNotifier, true);
    ASSERT_TRUE(center->CheckCaches(paths, false)) << "one byte more";
    EXPECT_EQ(shown, (std::vector<std::string>{"1.00 MB"}));
    center->SetBusy(false);
    // Showing the window stamped LastNotificationTime, so a check right after shows nothing.
    EXPECT_FALSE(center->CheckCaches(paths, false)) << "LastNotificationTime was set to now";
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime, platform::Now() - 5.9 / 24);
    // 5.9 / 24 of a day is 5.9 hours, still short of six.
    EXPECT_FALSE(center->CheckCaches(paths, false)) << "5 whole hours";
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime, platform::Now() - 6.01 / 24);
    EXPECT_TRUE(center->CheckCaches(paths, false));
}

TEST_F(CacheCheck, DefaultThresholdLinksAndLongPaths) {
    // With a threshold of 0, the default of 100 MB applies.
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueCacheSizeNotifier, 0);
    // 60 << 20 is 62914560 bytes, that is 60 MB.
    File(paths.ChromeCache + "big", 60 << 20);
    // A junction to a big folder elsewhere is not the cache's.
    ASSERT_TRUE(platform::ForceDirectories("C:\\Elsewhere"));
    File("C:\\Elsewhere\\huge", 60 << 20);
    ASSERT_TRUE(platform::CreateSymbolicLink(paths.InternetCache + "link", "C:\\Elsewhere", true));
    // The link is not followed, and Content.IE5 is empty, so the internet cache counts 0 bytes.
    EXPECT_EQ(CacheFolderSize(paths.InternetCache), 0u);
    auto center = Make();
    EXPECT_FALSE(center->CheckCaches(paths, false)) << "60 MB is below the default 100 MB";

    std::string deep = paths.ChromeCache;
    // Starting at 16 characters and adding 11 each time, the loop stops at 258, so the file's path
    // lies past 255 characters.
    while (deep.size() < 250)
        deep += "dddddddddd\\";
    ASSERT_TRUE(platform::ForceDirectories(deep));
    File(deep + "beyond", 50 << 20);
    EXPECT_EQ(CacheFolderSize(paths.ChromeCache), uint64_t(60) << 20) << "folders past 255 characters";
    // 123456789 / 1048576 = 117.737..., which is shown with two decimals as "117.74 MB".
    EXPECT_EQ(CacheSizeText(uint64_t(123456789)), "117.74 MB");
}

} // namespace
