#pragma once
// A machine with a network adapter whose driver came through the simulated installer, so the driver store
// holds its package: the listing can validate it, a backup can store it and a restore can put it back.

#include "backup/Backup.h"
#include "core/MainThread.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "driverinfo/SupportedOs.h"
#include "install/Pipeline.h"
#include "install/Stub64.h"
#include "platform/DeviceInstall.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "tests/devices/DevicesFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace backuptest {

inline constexpr const char* kNicId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";
inline constexpr const char* kNicHwid = "PCI\\VEN_1AF4&DEV_1041";

// A Kestrel package that copies one file; date "mm/dd/yyyy".
inline std::string KestrelInf(const std::string& date, const std::string& version) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
           "ClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\nCatalogFile=kestrel.cat\r\n"
           "DriverVer=" +
           date + "," + version +
           "\r\n\r\n[SourceDisksNames]\r\n1=%D%\r\n\r\n[SourceDisksFiles]\r\nkestrel.sys=1\r\n\r\n"
           "[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[Manufacturer]\r\n%P%=M,NTamd64,NTx86\r\n\r\n"
           "[M.NTamd64]\r\n%D%=Kestrel_Inst, " +
           std::string(kNicHwid) + "\r\n\r\n[M.NTx86]\r\n%D%=Kestrel_Inst, " + kNicHwid +
           "\r\n\r\n[Kestrel_Inst]\r\nCopyFiles=Kestrel.Files\r\n\r\n[Kestrel.Files]\r\nkestrel.sys\r\n\r\n"
           "[Strings]\r\nP=\"Kestrel\"\r\nD=\"Kestrel Gigabit Adapter\"\r\n";
}

// What a job reported, in order, and its final status.
struct JobLog {
    std::vector<TDriverResultStatus> statuses;
    std::vector<int32_t> totals;
    TDriverResultStatus final = TDriverResultStatus::drStarted;
};

class BackupTest : public devtest::DevicesTest {
protected:
    using devtest::DevicesTest::DevicesTest;

    void SetUp() override {
        SetOsVersionSourceForTesting(nullptr); // OS facts of an earlier case's machine are gone
        DevicesTest::SetUp();
        driverinfo::UseForDeviceInstaller();
        driverinfo::ClearSupportedOsCache();
        backup::ResetBackupState();
        install::ResetPipelineForTesting();
        install::PipelineTimings().RoundPauseMs = 10;
        // Restores install through the 64-bit helper: the program folder becomes a real folder that the
        // stub is written to.
        const std::string folder = platform::ExtractFilePath(platform::GetModuleFileName());
        const std::string host = platform::ToHostPath(platform::ExcludeTrailingBackslash(folder));
        ASSERT_FALSE(host.empty());
        std::error_code ec;
        std::filesystem::remove(host, ec);
        std::filesystem::create_directories(host);
        ASSERT_TRUE(install::CarriesStub64());
    }

    void AddNic() {
        Add({devtest::Device(kNicId, devtest::kNetClass, "Kestrel Gigabit Adapter", {kNicHwid})});
    }

    // Writes the package folder C:\Packages\<name> and returns its INF path.
    static std::string WritePackage(const std::string& name, const std::string& date,
                                    const std::string& version) {
        const std::string folder = "C:\\Packages\\" + name;
        EXPECT_TRUE(platform::ForceDirectories(folder));
        EXPECT_TRUE(platform::WriteFileBytes(folder + "\\kestrel.inf", KestrelInf(date, version)));
        EXPECT_TRUE(platform::WriteFileBytes(folder + "\\kestrel.sys", "driver " + version));
        EXPECT_TRUE(platform::WriteFileBytes(folder + "\\kestrel.cat", "catalog " + version));
        return folder + "\\kestrel.inf";
    }

    // Installs a package on the adapter as Windows would: the store and the driver key then hold it.
    static void InstallThroughWindows(const std::string& name, const std::string& date,
                                      const std::string& version) {
        const std::string inf = WritePackage(name, date, version);
        bool reboot = false;
        ASSERT_TRUE(platform::UpdateDriverForPlugAndPlayDevices(kNicHwid, inf.c_str(),
                                                                platform::INSTALLFLAG_FORCE, &reboot))
            << platform::GetLastError();
    }

    static std::string DriverValue(const std::string& name) {
        platform::RegKey e, k;
        platform::RegValue v;
        EXPECT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine,
                                         std::string(devices::kEnumRoot) + kNicId, platform::KEY_READ, e),
                  platform::ERROR_SUCCESS);
        e.QueryValue("Driver", v);
        EXPECT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine,
                                         std::string(devices::kClassKeyRoot) + v.AsString(),
                                         platform::KEY_READ, k),
                  platform::ERROR_SUCCESS);
        if (k.QueryValue(name, v) != platform::ERROR_SUCCESS)
            return {};
        return v.AsString();
    }

    // The inventory, then the listing.
    std::unique_ptr<backup::TBackup> List() {
        Inventory();
        return backup::CollectBackupItems({});
    }

    static backup::TBackupItem* Find(backup::TBackup& list, const std::string& enumKey) {
        for (auto& i : list.Items)
            if (base::EqualsNoCase(i->EnumKey, enumKey))
                return i.get();
        return nullptr;
    }

    // Runs a job to its end on an event loop of this thread, as the programs do.
    static JobLog RunJob(const std::function<void(TGetDriverResultCallback)>& start,
                         bool cancelFirst = false) {
        JobLog log;
        TEventLoop loop;
        bool cancelled = false;
        start([&](TDriverResultStatus status, const std::string&, int32_t, int32_t, int32_t total,
                  bool& cancel) {
            log.statuses.push_back(status);
            log.totals.push_back(total);
            if (cancelFirst && status == TDriverResultStatus::drScanning && !cancelled) {
                cancel = true;
                cancelled = true;
            }
            if (status == TDriverResultStatus::drFinished || status == TDriverResultStatus::drCancelled ||
                status == TDriverResultStatus::drFailed) {
                log.final = status;
                loop.Quit();
            }
        });
        if (log.final == TDriverResultStatus::drStarted) {
            EXPECT_TRUE(loop.Run(120000));
        }
        EXPECT_TRUE(backup::WaitForBackupThreads(60000));
        return log;
    }
};

} // namespace backuptest
