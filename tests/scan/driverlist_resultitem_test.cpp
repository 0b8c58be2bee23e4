// The result item without its widgets: the state rules, and the download thread it starts and stops,
// against vandrel-server with the demo catalog.

#include "base/Hash.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"
#include "scan/ResultItem.h"
#include "tests/support/LoopUntil.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using matching::TDeviceStatus;
using matching::TDriverPackageEntry;
using matching::TExtraParams;
using matching::TResultItem;
using matching::TResultItemState;
using S = TResultItemState;

struct Page : matching::TResultPage {
    int failed = 0, buttons = 0, changes = 0;
    void ItemStateChanged(TResultItem&) override { ++changes; }
    void ItemProgress(TResultItem&) override {}
    void DownloadFailed(TResultItem&) override { ++failed; }
    void UpdateMainButtons() override { ++buttons; }
};

class ResultItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        net::TDownloadSlots::ResetForTesting();
        AssignFolders();
        StartLogger(Folders().Work);
        ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
    }
    void TearDown() override {
        items_.clear();
        EXPECT_TRUE(RunUntil([] { return net::TDownloadThread::Running() == 0; }));
        EXPECT_EQ(net::TDownloadSlots::ActiveDownloads(), 0);
        ::unsetenv("VANDREL_SERVER");
        XLog::SaveAllLogs(true);
    }

    TDriverPackageEntry& Package(const std::string& hash, TDeviceStatus status = TDeviceStatus::dsNew,
                                 int32_t driverId = 0, const std::string& sha256 = "", int64_t size = 0) {
        TExtraParams params;
        params.DeviceStatus = status;
        params.Present = true;
        params.IsConnected = true;
        params.IsNewSystem = true;
        params.DriverID = driverId;
        params.Sha256 = sha256;
        params.Size = size;
        packages_.push_back(std::make_unique<TDriverPackageEntry>(hash, "Group", "05-17-2021", "Kestrel",
                                                                  "2.0", "", hash.substr(0, 40), params));
        params.DeviceID = "1" + std::string(40, 'A');
        packages_.back()->AddDevice("Kestrel LAN", "Group", "01-02-2018", "1.0", "Net",
                                    "{4d36e972-e325-11ce-bfc1-08002be10318}", params);
        return *packages_.back();
    }
    TResultItem& Item(TDriverPackageEntry& p, bool history = false) {
        items_.push_back(std::make_unique<TResultItem>(page_, p, history));
        return *items_.back();
    }
    bool RunUntil(const std::function<bool()>& done, int seconds = 60) {
        return testsupport::RunLoopUntil(loop_, done, seconds);
    }

    testsupport::TempMachine machine_;
    TEventLoop loop_;
    Page page_;
    std::vector<std::unique_ptr<TDriverPackageEntry>> packages_;
    std::vector<std::unique_ptr<TResultItem>> items_;
};

// The rules of UpdateState, without any download starting (riDownloading is the one that starts one).
TEST_F(ResultItemTest, StateRules) {
    const std::string onDisk = std::string(40, 'D') + ".7z";
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + onDisk, "x"));
    struct Case {
        const char* name;
        std::string hash;
        TDeviceStatus status;
        bool history;
        S from, request, expected;
    } cases[] = {
        {"auto: no file", std::string(40, '1') + ".7z", TDeviceStatus::dsNew, false, S::riNone, S::riAuto,
         S::riReady},
        {"auto: file present", onDisk, TDeviceStatus::dsNew, false, S::riNone, S::riAuto, S::riReadyInstall},
        {"auto: file present, pending", onDisk, TDeviceStatus::dsPending, false, S::riNone, S::riAuto,
         S::riPending},
        {"auto: history item installed", onDisk, TDeviceStatus::dsInstalled, true, S::riNone, S::riAuto,
         S::riFinished},
        {"auto: check after restart", onDisk, TDeviceStatus::dsCheckAfterRestart, false, S::riNone, S::riAuto,
         S::riRebootRequired},
        {"auto: ignored in riError", onDisk, TDeviceStatus::dsNew, false, S::riError, S::riAuto, S::riError},
        {"auto: ignored in riFinished", onDisk, TDeviceStatus::dsNew, false, S::riFinished, S::riAuto,
         S::riFinished},
        {"ready: ignored in riReadyInstall", onDisk, TDeviceStatus::dsNew, false, S::riReadyInstall,
         S::riReady, S::riReadyInstall},
        {"downloading: only from riReady", onDisk, TDeviceStatus::dsNew, false, S::riReadyInstall,
         S::riDownloading, S::riReadyInstall},
        {"downloading: not from riError", onDisk, TDeviceStatus::dsNew, false, S::riError, S::riDownloading,
         S::riError},
        {"other states as asked", onDisk, TDeviceStatus::dsNew, false, S::riReady, S::riMissing,
         S::riMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TResultItem& item = Item(Package(c.hash, c.status), c.history);
        if (c.from != S::riNone)
            item.UpdateState(c.from);
        item.UpdateState(c.request);
        EXPECT_EQ(item.CurrentState(), c.expected);
        EXPECT_EQ(item.DownloadThread(), nullptr);
    }
}

std::string HostBytes(const std::string& hostPath) {
    return testsupport::HostFileBytes(hostPath);
}

// Items download through their threads: a good package ends ready to install, a package whose digest
// never matches ends ready again and counts as failed, and cancelling an item that still waits for a slot
// sets it back at once.
TEST_F(ResultItemTest, DownloadsThroughTheItem) {
    platform::ScopedFakeClock clock; // the retry pauses
    const std::string catalog = testsupport::DemoCatalog();
    ASSERT_FALSE(catalog.empty());
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(catalog));
    ::setenv("VANDREL_SERVER", server.Url().c_str(), 1);

    const std::vector<testsupport::CatalogPackage> rows = testsupport::SmallestCatalogPackages(catalog, 3);
    ASSERT_EQ(rows.size(), 3u);
    auto sha = [](const std::string& bytes) {
        base::Hasher h(base::HashKind::Sha256);
        h.Update(bytes);
        return h.FinalHex(false);
    };

    net::TDownloadSlots::SetMaxDownloads(1);
    TResultItem& good = Item(Package(rows[0].hash + ".7z", TDeviceStatus::dsNew, rows[0].driverId,
                                     sha(HostBytes(rows[0].file)), rows[0].size));
    TResultItem& wrong = Item(Package(rows[1].hash + ".7z", TDeviceStatus::dsNew, rows[1].driverId,
                                      std::string(64, '0'), rows[1].size));
    TResultItem& queued = Item(Package(rows[2].hash + ".7z", TDeviceStatus::dsNew, rows[2].driverId,
                                       sha(HostBytes(rows[2].file)), rows[2].size));
    for (TResultItem* item : {&good, &wrong, &queued}) {
        item->UpdateState(S::riAuto);
        ASSERT_EQ(item->CurrentState(), S::riReady);
        item->UpdateState(S::riDownloading);
        ASSERT_EQ(item->CurrentState(), S::riDownloading);
        ASSERT_NE(item->DownloadThread(), nullptr);
    }
    ASSERT_FALSE(queued.DownloadThread()->AllowWork());
    queued.Cancel();
    EXPECT_EQ(queued.CurrentState(), S::riReady) << "a queued download goes back at once";

    ASSERT_TRUE(RunUntil(
        [&] { return good.CurrentState() != S::riDownloading && wrong.CurrentState() != S::riDownloading; }));
    EXPECT_EQ(good.CurrentState(), S::riReadyInstall);
    EXPECT_TRUE(good.InstallVisible());
    EXPECT_EQ(HostBytes(platform::ToHostPath(Folders().Download + rows[0].hash + ".7z")),
              HostBytes(rows[0].file));
    EXPECT_EQ(wrong.CurrentState(), S::riReady);
    EXPECT_EQ(wrong.ProgressCaption(), "Queued");
    EXPECT_EQ(page_.failed, 1);
    EXPECT_GE(page_.buttons, 3);
    EXPECT_FALSE(platform::FileExists(Folders().Download + rows[2].hash + ".7z"));
}

} // namespace
