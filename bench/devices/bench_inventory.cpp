// Inventory of a generated 1,000-device machine: the whole GenerateDevicesList run, and its two halves,
// the device-tree reads (every section built in memory) and the writing of the finished file.
// Goal: the whole inventory within 1 s. Costs are reported per device (seconds, "u" = microseconds).
#include "base/IniFile.h"
#include "bench/support/PerDevice.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "platform/Devices.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr size_t kDevices = 1000;

// One machine for all benchmarks: the minimal profile plus the generated devices.
struct BigMachine {
    testsupport::TempMachine machine{"minimal"};
    size_t entries = 0;
    BigMachine() {
        std::string error;
        if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(kDevices, 7), error)) {
            std::fprintf(stderr, "cannot add devices: %s\n", error.c_str());
            std::exit(1);
        }
        AssignFolders();
        StartLogger(Folders().Work);
        entries = platform::sim::ListDevices().size();
    }
};

BigMachine& Machine() {
    static BigMachine m;
    return m;
}

void BM_InventoryWhole(benchmark::State& state) {
    BigMachine& m = Machine();
    for (auto _ : state) {
        bool ok = devices::GenerateDevicesList("Devices.ini");
        benchmark::DoNotOptimize(ok);
    }
    benchsupport::PerDevice(state, m.entries);
}
BENCHMARK(BM_InventoryWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DeviceTreeReads(benchmark::State& state) {
    BigMachine& m = Machine();
    for (auto _ : state) {
        base::IniFile ini;
        platform::HDEVINFO set = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
        platform::SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        char id[2025];
        uint32_t required = 0;
        for (uint32_t i = 0; platform::SetupDiEnumDeviceInfo(set, i, &element); ++i) {
            platform::SetupDiGetDeviceInstanceId(set, &element, id, sizeof id, &required);
            devices::GetDeviceDetail(set, element, id, "", "", "", i, std::to_string(i), ini);
        }
        platform::SetupDiDestroyDeviceInfoList(set);
        benchmark::DoNotOptimize(ini);
    }
    benchsupport::PerDevice(state, m.entries);
}
BENCHMARK(BM_DeviceTreeReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FileWriting(benchmark::State& state) {
    BigMachine& m = Machine();
    devices::GenerateDevicesList("Devices.ini");
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, Folders().Work + "Devices.ini", base::TextEncoding::Utf8)) {
        state.SkipWithError("no inventory");
        return;
    }
    ini->SetFileName(Folders().Work + "DevicesCopy.ini");
    for (auto _ : state) {
        bool ok = TryUpdateIniFile(*ini, base::TextEncoding::Utf8);
        benchmark::DoNotOptimize(ok);
    }
    benchsupport::PerDevice(state, m.entries);
}
BENCHMARK(BM_FileWriting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace
