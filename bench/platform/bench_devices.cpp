// Device-tree reads on a big machine (the demo laptop plus 1,000 generated devices): building the
// all-classes set, and the reads an inventory makes per device. Goal: the whole inventory of a
// 1,000-device machine <= 1 s, so the per-device reads here must stay well below 1 ms.

#include "platform/Devices.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace platform;

testsupport::TempMachine& BigMachine() {
    static auto* m = [] {
        auto* machine = new testsupport::TempMachine("demo");
        std::string error;
        if (!sim::AddDevicesToCurrentMachine(sim::GeneratedDevices(1000, 7), error))
            std::abort();
        return machine;
    }();
    return *m;
}

void BM_BuildAllClassesSet(benchmark::State& state) {
    BigMachine();
    size_t n = 0;
    for (auto _ : state) {
        HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
        SP_DEVINFO_DATA d{};
        d.cbSize = sizeof d;
        for (n = 0; SetupDiEnumDeviceInfo(set, static_cast<uint32_t>(n), &d); ++n) {
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    state.counters["devices"] = static_cast<double>(n);
}
BENCHMARK(BM_BuildAllClassesSet)->Unit(benchmark::kMillisecond);

// What one inventory pass reads of every device: instance ID, registry properties, unified
// properties, device-node status and the installed driver.
void BM_InventoryReadsPerDevice(benchmark::State& state) {
    BigMachine();
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
    const uint32_t spdrp[] = {SPDRP_DEVICEDESC,      SPDRP_HARDWAREID,
                              SPDRP_COMPATIBLEIDS,   SPDRP_SERVICE,
                              SPDRP_CLASS,           SPDRP_DRIVER,
                              SPDRP_CONFIGFLAGS,     SPDRP_MFG,
                              SPDRP_FRIENDLYNAME,    SPDRP_LOCATION_INFORMATION,
                              SPDRP_CAPABILITIES,    SPDRP_ENUMERATOR_NAME,
                              SPDRP_CHARACTERISTICS, SPDRP_UI_NUMBER_DESC_FORMAT,
                              SPDRP_INSTALL_STATE};
    const DEVPROPKEY keys[] = {
        DEVPKEY_Device_BusReportedDeviceDesc, DEVPKEY_Device_DriverRank,        DEVPKEY_Device_DriverDate,
        DEVPKEY_Device_DriverVersion,         DEVPKEY_Device_DriverProvider,    DEVPKEY_Device_Manufacturer,
        DEVPKEY_Device_InstallDate,           DEVPKEY_Device_FirstInstallDate,  DEVPKEY_Device_DriverDesc,
        DEVPKEY_DrvPkg_DetailedDescription,   DEVPKEY_DrvPkg_DocumentationLink, DEVPKEY_DrvPkg_Model,
        DEVPKEY_Device_FriendlyName,          DEVPKEY_Device_MatchingDeviceId,  DEVPKEY_Device_HardwareIds,
        DEVPKEY_Device_CompatibleIds};
    uint8_t buf[4114];
    char id[2025];
    uint32_t index = 0, devices = 0;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (auto _ : state) {
        if (!SetupDiEnumDeviceInfo(set, index, &d)) {
            index = 0;
            SetupDiEnumDeviceInfo(set, index, &d);
        }
        ++index;
        SetupDiGetDeviceInstanceId(set, &d, id, sizeof id, nullptr);
        uint32_t type = 0;
        for (uint32_t p : spdrp)
            SetupDiGetDeviceRegistryProperty(set, &d, p, &type, buf, sizeof buf, nullptr);
        DEVPROPTYPE pt = 0;
        for (const auto& k : keys)
            SetupDiGetDeviceProperty(set, &d, &k, &pt, buf, 4048, nullptr, 0);
        uint32_t status = 0, problem = 0;
        CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0);
        ++devices;
    }
    SetupDiDestroyDeviceInfoList(set);
    state.SetItemsProcessed(devices);
}
BENCHMARK(BM_InventoryReadsPerDevice)->Unit(benchmark::kMicrosecond);

// The installed-driver lookup the driver parameters step makes per device.
void BM_InstalledDriverPerDevice(benchmark::State& state) {
    BigMachine();
    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
    uint32_t index = 0;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (auto _ : state) {
        if (!SetupDiEnumDeviceInfo(set, index, &d)) {
            index = 0;
            SetupDiEnumDeviceInfo(set, index, &d);
        }
        ++index;
        SP_DEVINSTALL_PARAMS params{};
        params.cbSize = sizeof params;
        SetupDiGetDeviceInstallParams(set, &d, &params);
        params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
        SetupDiSetDeviceInstallParams(set, &d, &params);
        SetupDiBuildDriverInfoList(set, &d, SPDIT_CLASSDRIVER);
        SP_DRVINFO_DATA info{};
        info.cbSize = sizeof info;
        SetupDiEnumDriverInfo(set, &d, SPDIT_CLASSDRIVER, 0, &info);
        SetupDiDestroyDriverInfoList(set, &d, SPDIT_CLASSDRIVER);
    }
    SetupDiDestroyDeviceInfoList(set);
}
BENCHMARK(BM_InstalledDriverPerDevice)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
