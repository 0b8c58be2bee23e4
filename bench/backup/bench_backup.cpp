// A backup of 100 drivers (driver-store folders of about 3 MiB each: a third incompressible, the rest
// text-like, as driver packages are) against `zip -r` of the same folders in the same run. Goal: the
// backup takes at most 1.3 times as long as zip. Both write to the same disk; the folders are read once
// before timing so both start from a warm cache.
#include "backup/Backup.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "platform/DeviceInstall.h"
#include "platform/Files.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr int kDrivers = 100;
constexpr const char* kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

std::string Hex4(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", n);
    return buf;
}

std::string Inf(const std::string& hwid) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nClassGUID={4d36e972-e325-11ce-bfc1-"
           "08002be10318}\r\nProvider=Kestrel\r\nCatalogFile=drv.cat\r\nDriverVer=03/04/2024,4.0.0.1\r\n\r\n"
           "[SourceDisksNames]\r\n1=disk\r\n\r\n[SourceDisksFiles]\r\ndrv.sys=1\r\ndrv.dll=1\r\n\r\n"
           "[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[Manufacturer]\r\nKestrel=M,NTamd64\r\n\r\n"
           "[M.NTamd64]\r\nKestrel Adapter=Inst, " +
           hwid + "\r\n\r\n[Inst]\r\nCopyFiles=Files\r\n\r\n[Files]\r\ndrv.sys\r\ndrv.dll\r\n";
}

// A machine with kDrivers adapters, each with its own package installed through the device installer.
struct Machine {
    testsupport::TempMachine machine{"minimal"};
    std::unique_ptr<backup::TBackup> list;
    std::vector<std::string> storeFolders; // host paths

    Machine() {
        AssignFolders();
        StartLogger(Folders().Work);
        driverinfo::UseForDeviceInstaller();
        std::vector<platform::sim::DeviceSpec> specs;
        for (int i = 0; i < kDrivers; ++i) {
            platform::sim::DeviceSpec d;
            d.id = "PCI\\VEN_1AF4&DEV_" + Hex4(0x2000 + i) + "\\3&11583659&0&" + std::to_string(i);
            d.hardwareIds = {"PCI\\VEN_1AF4&DEV_" + Hex4(0x2000 + i)};
            d.classGuid = kNetClass;
            d.deviceDesc = "Kestrel Adapter " + std::to_string(i);
            d.mfg = "Kestrel";
            specs.push_back(d);
        }
        std::string error;
        if (!platform::sim::AddDevicesToCurrentMachine(specs, error))
            Die("cannot add devices: " + error);
        std::mt19937 rng(7);
        for (int i = 0; i < kDrivers; ++i) {
            const std::string folder = "C:\\Packages\\p" + std::to_string(i);
            std::string random(1 << 20, '\0'), text;
            for (char& c : random)
                c = static_cast<char>(rng());
            while (text.size() < (2u << 20))
                text += "DriverEntry IoCreateDevice " + std::to_string(rng() % 100000) +
                        " KeWaitForSingleObject\n";
            platform::ForceDirectories(folder);
            platform::WriteFileBytes(folder + "\\drv.inf", Inf(specs[i].hardwareIds[0]));
            platform::WriteFileBytes(folder + "\\drv.sys", random);
            platform::WriteFileBytes(folder + "\\drv.dll", text);
            platform::WriteFileBytes(folder + "\\drv.cat", "catalog");
            bool reboot = false;
            if (!platform::UpdateDriverForPlugAndPlayDevices(specs[i].hardwareIds[0].c_str(),
                                                             (folder + "\\drv.inf").c_str(),
                                                             platform::INSTALLFLAG_FORCE, &reboot))
                Die("install failed: " + std::to_string(platform::GetLastError()));
        }
        devices::GenerateDevicesList(kDevicesIni);
        list = backup::CollectBackupItems({});
        for (auto& item : list->Items) {
            item->Selected = item->Valid;
            if (item->Valid)
                storeFolders.push_back(
                    platform::ToHostPath(platform::ExcludeTrailingBackslash(item->RepositoryPath)));
        }
        if (storeFolders.size() != kDrivers)
            Die("only " + std::to_string(storeFolders.size()) + " drivers can be backed up");
        for (const std::string& f : storeFolders)
            for (const auto& e : std::filesystem::recursive_directory_iterator(f))
                if (e.is_regular_file()) {
                    std::string bytes;
                    platform::ReadFileBytes(platform::ToWindowsPath(e.path().string()), bytes);
                }
    }
    static void Die(const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
};

Machine& TheMachine() {
    static Machine m;
    return m;
}

void BM_BackupDrivers(benchmark::State& state) {
    Machine& m = TheMachine();
    for (auto _ : state) {
        std::string location;
        if (!backup::BackupDrivers("bench", *m.list, {}, &location))
            state.SkipWithError("backup failed");
        state.PauseTiming();
        backup::DeleteBackup(location);
        state.ResumeTiming();
    }
    state.counters["drivers"] = kDrivers;
}
BENCHMARK(BM_BackupDrivers)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ZipR(benchmark::State& state) {
    Machine& m = TheMachine();
    const std::string out = testsupport::MakeTempDir("vandrel-zipr");
    std::string line = "cd " +
                       testsupport::ShellQuote(std::filesystem::path(m.storeFolders[0]).parent_path()) +
                       " && zip -q -r " + testsupport::ShellQuote(out + "/all.zip");
    for (const std::string& f : m.storeFolders)
        line += " " + testsupport::ShellQuote(std::filesystem::path(f).filename());
    for (auto _ : state) {
        if (testsupport::RunCommandLine(line).code != 0)
            state.SkipWithError("zip failed");
        state.PauseTiming();
        std::filesystem::remove(out + "/all.zip");
        state.ResumeTiming();
    }
    std::filesystem::remove_all(out);
}
BENCHMARK(BM_ZipR)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
