// The installation check over one package that serves all devices of a generated 1,000-device machine:
// reading the package's snapshot with the live state (CollectDevices) and one verification round
// (IsAnyDeviceUpdated: live reading, file digests, decision). Costs per device ("u" = microseconds).
#include "base/IniFile.h"
#include "base/Text.h"
#include "bench/support/PackageSnapshot.h"
#include "bench/support/PerDevice.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/CoreInstallHelper.h"
#include "install/Snapshot.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// VANDREL_BENCH_DEVICES changes the size, to see how the cost grows.
size_t DeviceCount() {
    const char* env = std::getenv("VANDREL_BENCH_DEVICES");
    return env != nullptr ? std::strtoul(env, nullptr, 10) : 1000;
}
constexpr const char* kPackage = "big_package.7z";

// The machine, its inventory and a scan result naming every device for one package, and the snapshot.
struct BigPackage {
    testsupport::TempMachine machine{"minimal"};
    size_t devices = 0;
    BigPackage() {
        std::string error;
        if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(DeviceCount(), 7),
                                                       error)) {
            std::fprintf(stderr, "cannot add devices: %s\n", error.c_str());
            std::exit(1);
        }
        AssignFolders();
        StartLogger(Folders().Work);
        install::TDeviceList live;
        int n = 0;
        for (const platform::sim::DeviceSummary& d : platform::sim::ListDevices()) {
            install::TDevice& device = live.Add();
            device.EnumKey = d.id;
            device.DeviceIniSection = std::to_string(++n);
        }
        benchsupport::WritePackageSnapshot(live, kPackage,
                                           {{"Version2", "99.0.0.1"}, {"Date2", "01-01-2030"}});
        devices = live.Count();
    }
};

BigPackage& Package() {
    static BigPackage p;
    return p;
}

void BM_CollectDevices(benchmark::State& state) {
    Package();
    size_t count = 0;
    for (auto _ : state) {
        install::TCollectResult result;
        install::TDeviceList devices = install::CollectDevices(kPackage, false, result);
        count = devices.Count();
        benchmark::DoNotOptimize(count);
    }
    benchsupport::PerDevice(state, count);
}
BENCHMARK(BM_CollectDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_VerificationRound(benchmark::State& state) {
    Package();
    install::TCollectResult result;
    install::TDeviceList devices = install::CollectDevices(kPackage, false, result);
    for (auto _ : state) {
        bool any = install::IsAnyDeviceUpdated(devices, nullptr, false);
        benchmark::DoNotOptimize(any);
    }
    benchsupport::PerDevice(state, devices.Count());
}
BENCHMARK(BM_VerificationRound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace
