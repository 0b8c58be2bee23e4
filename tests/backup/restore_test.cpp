// Back up and restore through the four jobs, on the demo laptop: the device's driver key reads the
// backed-up version again after a newer driver was installed, and the set survives a reboot. Also the
// restore's bookkeeping (Total, one install per device and hardware ID) and jobs that find no list or set.

#include "tests/backup/BackupFixture.h"

#include "tests/support/LogSearch.h"

#include <algorithm>

namespace {

using backup::TBackupItem;
using backuptest::BackupTest;
using backuptest::JobLog;
using backuptest::kNicId;

class DemoMachine : public BackupTest {
protected:
    DemoMachine() : BackupTest("demo") {}
};

TEST_F(DemoMachine, BackUpInstallNewerRestoreAndTheSetSurvivesAReboot) {
    AddNic();
    InstallThroughWindows("kestrel4", "03/04/2024", "4.0.0.1");
    ASSERT_EQ(DriverValue("DriverVersion"), "4.0.0.1");

    // Back up every driver that can be backed up.
    JobLog listed = RunJob(backup::GetBackupableItems);
    ASSERT_EQ(listed.final, TDriverResultStatus::drFinished);
    backup::TBackup* list = backup::CurrentBackupList();
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->Items.size(), 10u); // the laptop's devices; in-box drivers have no package to save
    for (auto& i : list->Items)
        i->Selected = i->Valid;
    // The laptop came with its vendors' drivers in the store.
    const auto gpu = std::find_if(list->Items.begin(), list->Items.end(), [](const auto& i) {
        return i->EnumKey == "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01\\3&11583659&0&10";
    });
    ASSERT_NE(gpu, list->Items.end());
    EXPECT_TRUE((*gpu)->Valid);
    TBackupItem* nic = Find(*list, kNicId);
    ASSERT_NE(nic, nullptr);
    ASSERT_TRUE(nic->Valid);
    // Sorted: what cannot be backed up comes last.
    EXPECT_TRUE(std::is_sorted(list->Items.begin(), list->Items.end(),
                               [](const auto& a, const auto& b) { return backup::BackupItemLess(*a, *b); }));
    EXPECT_EQ(list->Items.back()->ClassRaw, "!!invalid!!");

    JobLog saved =
        RunJob([](TGetDriverResultCallback cb) { backup::StartBackupDrivers("demo", std::move(cb)); });
    ASSERT_EQ(saved.final, TDriverResultStatus::drFinished);
    const std::string set = backup::LastBackupLocation();
    ASSERT_FALSE(set.empty());
    EXPECT_TRUE(nic->Backuped);
    const std::string nicDeviceId = nic->DeviceID;

    // A newer driver comes in.
    InstallThroughWindows("kestrel5", "06/01/2024", "5.0.0.0");
    ASSERT_EQ(DriverValue("DriverVersion"), "5.0.0.0");

    JobLog loaded = RunJob([&](TGetDriverResultCallback cb) { backup::StartGetBackup(set, std::move(cb)); });
    ASSERT_EQ(loaded.final, TDriverResultStatus::drFinished);
    backup::TBackup* loadedSet = backup::CurrentBackupSet();
    ASSERT_NE(loadedSet, nullptr);
    EXPECT_TRUE(loadedSet->Valid);
    EXPECT_EQ(loadedSet->Manifest, backup::TManifestState::msValid);
    ASSERT_GT(loadedSet->Items.size(), 1u);
    for (auto& i : loadedSet->Items)
        i->Selected = false;
    // The set names its devices by their device keys.
    const auto restoring = std::find_if(loadedSet->Items.begin(), loadedSet->Items.end(),
                                        [&](const auto& i) { return i->DeviceID == nicDeviceId; });
    ASSERT_NE(restoring, loadedSet->Items.end());
    TBackupItem& item = **restoring;
    EXPECT_TRUE(item.Valid);
    EXPECT_EQ(item.Version, "4.0.0.1");
    item.Selected = true;

    std::vector<install::TInstallStatus> installStatuses;
    TEventLoop loop;
    TDriverResultStatus final = TDriverResultStatus::drStarted;
    std::vector<int32_t> totals;
    backup::RestoreBackup(
        [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t total, bool&) {
            if (s == TDriverResultStatus::drScanning)
                totals.push_back(total);
            if (s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
                s == TDriverResultStatus::drFailed) {
                final = s;
                loop.Quit();
            }
        },
        false, [&](install::TInstallStatus s, int64_t, int64_t, bool&) { installStatuses.push_back(s); });
    ASSERT_TRUE(loop.Run(300000));
    ASSERT_TRUE(backup::WaitForBackupThreads(60000));
    EXPECT_EQ(final, TDriverResultStatus::drFinished);
    EXPECT_EQ(totals, std::vector<int32_t>{2});
    EXPECT_FALSE(installStatuses.empty());
    EXPECT_TRUE(backup::LastRestoreSucceeded());
    EXPECT_TRUE(item.Restored);
    EXPECT_EQ(DriverValue("DriverVersion"), "4.0.0.1");
    EXPECT_FALSE(platform::FileExists(Folders().Work + item.DeviceID + ".zip.backup"));

    // The set is a folder of the machine: it outlives the session.
    testsupport::CommandResult reboot = testsupport::RunCommandLine(
        testsupport::ShellQuote(testsupport::BinPath("vandrel-machine")) + " reboot 2>&1");
    ASSERT_EQ(reboot.code, 0) << reboot.out;
    std::vector<backup::TBackupBasic> sets = backup::GetBackups();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].SaveLocation, set);
    EXPECT_EQ(sets[0].UserDescription, "demo");
    EXPECT_EQ(sets[0].Manifest, backup::TManifestState::msValid);
    EXPECT_EQ(DriverValue("DriverVersion"), "4.0.0.1");
}

class Restore : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        AddNic();
        InstallThroughWindows("kestrel4", "03/04/2024", "4.0.0.1");
        std::unique_ptr<backup::TBackup> list = List();
        TBackupItem* nic = Find(*list, kNicId);
        ASSERT_NE(nic, nullptr);
        nic->Selected = true;
        ASSERT_TRUE(backup::BackupDrivers("", *list, {}, &set_));
        InstallThroughWindows("kestrel5", "06/01/2024", "5.0.0.0");
        Inventory();
    }
    std::string set_;
};

// Three selected items report Total 4; two of them are the same device and hardware ID and install once.
TEST_F(Restore, TotalCountsOneMoreAndTheSamePairInstallsOnce) {
    std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set_, {});
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->Items.size(), 1u);
    loaded->Items.push_back(std::make_unique<TBackupItem>(*loaded->Items[0]));
    auto unknown = std::make_unique<TBackupItem>(*loaded->Items[0]);
    unknown->DeviceID = "0" + std::string(40, 'C');
    loaded->Items.push_back(std::move(unknown));
    for (auto& i : loaded->Items)
        i->Selected = true;
    std::vector<int32_t> currents, totals;
    int installs = 0;
    XLog::ClearAllLogs();
    EXPECT_TRUE(backup::RestoreDrivers(
        *loaded,
        [&](install::TInstallStatus s, int64_t, int64_t, bool&) {
            installs += install::IsFinalInstallStatus(s) ? 1 : 0;
        },
        [&](TDriverResultStatus, const std::string&, int32_t current, int32_t, int32_t total, bool&) {
            currents.push_back(current);
            totals.push_back(total);
        }));
    EXPECT_EQ(totals, (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(currents, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(loaded->Items[0]->Restored);
    EXPECT_TRUE(loaded->Items[1]->Restored);
    EXPECT_FALSE(loaded->Items[2]->Restored);
    EXPECT_TRUE(testsupport::Logged("Section not found"));
    EXPECT_EQ(DriverValue("DriverVersion"), "4.0.0.1");
}

// A listing or set load that produced nothing leaves nothing for the next backup or restore to use.
TEST_F(Restore, AJobWithoutItsListOrSetDoesNothing) {
    ASSERT_EQ(RunJob(backup::GetBackupableItems).final, TDriverResultStatus::drFinished);
    ASSERT_NE(backup::CurrentBackupList(), nullptr);
    for (auto& i : backup::CurrentBackupList()->Items)
        i->Selected = i->Valid;
    ASSERT_EQ(RunJob([&](TGetDriverResultCallback cb) { backup::StartGetBackup(set_, std::move(cb)); }).final,
              TDriverResultStatus::drFinished);
    ASSERT_NE(backup::CurrentBackupSet(), nullptr);
    for (auto& i : backup::CurrentBackupSet()->Items)
        i->Selected = true;

    // The program closes while the inventory is taken: the listing fails.
    TMainThread::SetTerminating(true);
    EXPECT_EQ(RunJob(backup::GetBackupableItems).final, TDriverResultStatus::drFailed);
    TMainThread::SetTerminating(false);
    EXPECT_EQ(backup::CurrentBackupList(), nullptr);
    EXPECT_EQ(
        RunJob([](TGetDriverResultCallback cb) { backup::StartBackupDrivers("", std::move(cb)); }).final,
        TDriverResultStatus::drFinished);
    EXPECT_EQ(backup::LastBackupLocation(), "");
    EXPECT_EQ(backup::GetBackups().size(), 1u);

    // The set folder is gone: loading gives no set, and the restore restores nothing.
    EXPECT_EQ(RunJob([&](TGetDriverResultCallback cb) {
                  backup::StartGetBackup(set_ + "missing", std::move(cb));
              }).final,
              TDriverResultStatus::drFinished);
    EXPECT_EQ(backup::CurrentBackupSet(), nullptr);
    EXPECT_EQ(RunJob([](TGetDriverResultCallback cb) { backup::RestoreBackup(std::move(cb)); }).final,
              TDriverResultStatus::drFinished);
    EXPECT_FALSE(backup::LastRestoreSucceeded());
    EXPECT_EQ(DriverValue("DriverVersion"), "5.0.0.0");
}

// A cancel answered to the installation's statuses ends the restore as cancelled, like the job's own.
TEST_F(Restore, ACancelFromTheInstallationEndsTheJobCancelled) {
    ASSERT_EQ(RunJob([&](TGetDriverResultCallback cb) { backup::StartGetBackup(set_, std::move(cb)); }).final,
              TDriverResultStatus::drFinished);
    ASSERT_NE(backup::CurrentBackupSet(), nullptr);
    for (auto& i : backup::CurrentBackupSet()->Items)
        i->Selected = true;
    int heard = 0;
    const JobLog log = RunJob([&](TGetDriverResultCallback cb) {
        backup::RestoreBackup(std::move(cb), false,
                              [&](install::TInstallStatus, int64_t, int64_t, bool& cancel) {
                                  ++heard;
                                  cancel = true;
                              });
    });
    EXPECT_GT(heard, 0);
    EXPECT_EQ(log.final, TDriverResultStatus::drCancelled);
}

TEST_F(Restore, StartsAreRefusedWhileAJobRunsAndACancelAtStartStartsNothing) {
    JobLog cancelled;
    backup::GetBackupableItems(
        [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool& c) {
            cancelled.statuses.push_back(s);
            c = true;
        });
    EXPECT_EQ(cancelled.statuses, (std::vector<TDriverResultStatus>{TDriverResultStatus::drStarted,
                                                                    TDriverResultStatus::drCancelled}));
    EXPECT_FALSE(backup::IsGenerateInProgress());

    TEventLoop loop;
    bool second = false;
    backup::GetBackupableItems(
        [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
            if (s == TDriverResultStatus::drStarted) {
                loop.Post([&] {
                    XLog::ClearAllLogs();
                    backup::StartBackupDrivers("", [&](TDriverResultStatus, const std::string&, int32_t,
                                                       int32_t, int32_t, bool&) { second = true; });
                    EXPECT_TRUE(testsupport::Logged("IsGenerateInProgress"));
                });
            }
            if (s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drFailed)
                loop.Quit();
        });
    ASSERT_TRUE(loop.Run(120000));
    EXPECT_TRUE(backup::WaitForBackupThreads(60000));
    EXPECT_FALSE(second);
    EXPECT_FALSE(backup::IsGenerateInProgress());
}

} // namespace
