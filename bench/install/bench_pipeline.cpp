// One INF package installed from the download folder to verified, on the fake clock: the fixed waits
// (15 s settling, the pauses between verification rounds, the runners' polls) cost nothing, so what is
// measured is our own work per device: extraction, the 64-bit helper, snapshots, the status file, the
// report. The package serves N network adapters of one hardware ID (Arg), as a vendor's INF does.
// Between iterations the adapters get their old driver back (not timed).
#include "base/IniFile.h"
#include "base/Text.h"
#include "bench/support/PackageSnapshot.h"
#include "bench/support/PerDevice.h"
#include "core/Archive.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/CoreInstallHelper.h"
#include "install/Pipeline.h"
#include "install/Snapshot.h"
#include "install/Stub64.h"
#include "install/repair/WindowsRepair.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "tests/support/DeviceSpecs.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr const char* kPackage = "kestrelnet.7z";
constexpr const char* kHwid = "PCI\\VEN_1AF4&DEV_1041";

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench_pipeline: %s\n", what.c_str());
    std::exit(1);
}

std::string Inf() {
    return std::string("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
                       "ClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\n"
                       "DriverVer=03/04/2024,4.0.0.1\r\n\r\n[Manufacturer]\r\n%P%=M,NTamd64,NTx86\r\n\r\n"
                       "[M.NTamd64]\r\n%D%=Kestrel_Inst, ") +
           kHwid + "\r\n\r\n[M.NTx86]\r\n%D%=Kestrel_Inst, " + kHwid +
           "\r\n\r\n[Kestrel_Inst]\r\n\r\n[Strings]\r\nP=\"Kestrel\"\r\nD=\"Kestrel Gigabit Adapter\"\r\n";
}

std::string InstanceId(size_t i) {
    return std::string(kHwid) + "\\3&11583659&0&" + std::to_string(10 + i);
}

// The machine with `count` adapters on the old driver, their scan result and snapshot, the package.
class Machine {
public:
    explicit Machine(size_t count) : count_(count) {
        std::vector<platform::sim::DeviceSpec> specs;
        for (size_t i = 0; i < count; ++i)
            specs.push_back(testsupport::Device(InstanceId(i), testsupport::kNetClass,
                                                "Kestrel Gigabit Adapter", {kHwid}));
        std::string error;
        if (!platform::sim::AddDevicesToCurrentMachine(specs, error))
            Die(error);
        AssignFolders();
        InitParams();
        StartLogger(Folders().Work);
        SetVirtualMachineProbe([] { return true; }); // no report leaves the machine
        // The program folder becomes a real one, so the helper written there is this machine's own.
        const std::string folder = platform::ExtractFilePath(platform::GetModuleFileName());
        const std::string host = platform::ToHostPath(platform::ExcludeTrailingBackslash(folder));
        std::error_code ec;
        std::filesystem::remove(host, ec);
        std::filesystem::create_directories(host);
        if (!install::CarriesStub64())
            Die("no stub64");

        Snapshot();
        const std::string source = "C:\\PackageSource\\kestrel.inf";
        platform::ForceDirectories("C:\\PackageSource");
        platform::WriteFileBytes(source, Inf());
        platform::ForceDirectories(Folders().Download);
        if (!ZipFile(source, Folders().Download + kPackage, false))
            Die("cannot pack");
    }

    // The adapters' old driver, as before the installation.
    void Restore() const {
        for (size_t i = 0; i < count_; ++i) {
            const std::string key = std::string(devices::kClassKeyRoot) + DriverKey(InstanceId(i));
            platform::RegKey k;
            if (platform::RegKey::Open(platform::HKey::LocalMachine, key, platform::KEY_ALL_ACCESS, k) != 0)
                Die("driver key of " + InstanceId(i));
            k.SetValue("DriverVersion", platform::RegValue::Sz("3.14.15.92"));
            k.SetValue("DriverDate", platform::RegValue::Sz("5-17-2021"));
            const uint64_t ft = platform::sim::DriverDateToFileTime("5-17-2021");
            k.SetValue("DriverDateData",
                       platform::RegValue::Binary(std::string_view(reinterpret_cast<const char*>(&ft), 8)));
            k.SetValue("InfPath", platform::RegValue::Sz("oem42.inf"));
            k.SetValue("InfSection", platform::RegValue::Sz("Kestrel_Inst.NT"));
        }
    }

private:
    static std::string DriverKey(const std::string& id) {
        platform::RegKey key;
        platform::RegKey::Open(platform::HKey::LocalMachine, std::string(devices::kEnumRoot) + id,
                               platform::KEY_READ, key);
        platform::RegValue v;
        key.QueryValue("Driver", v);
        return v.AsString();
    }

    void Snapshot() const {
        install::TDeviceList live;
        for (size_t i = 0; i < count_; ++i) {
            install::TDevice& d = live.Add();
            d.EnumKey = InstanceId(i);
            d.DeviceIniSection = std::to_string(i + 1);
        }
        benchsupport::WritePackageSnapshot(live, kPackage,
                                           {{"DeviceName", "Kestrel Gigabit Adapter"},
                                            {"ClassName", "Net"},
                                            {"Version2", "4.0.0.1"},
                                            {"Date2", "03-04-2024"},
                                            {"IsNewSystem", "1"},
                                            {"DriverID", "4242"},
                                            {"HardId", kHwid},
                                            {"HardIdRaw", kHwid},
                                            {"DeviceID", kHwid},
                                            {"FullHID", "1"},
                                            {"Md5Hash", "5d41402abc4b2a76b9719d911017c592"},
                                            {"Installer", "\\kestrel.inf"}});
    }

    size_t count_;
};

void BM_InstallToVerified(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    testsupport::TempMachine machine("minimal");
    platform::ScopedFakeClock clock{46000.5};
    Machine m(count);
    install::TInstallStatus last = install::isPreparing;
    const auto callback = [&last](install::TInstallStatus s, int64_t, int64_t, bool&) { last = s; };
    for (auto _ : state) {
        state.PauseTiming();
        m.Restore();
        install::ResetWindowsRepairState();
        state.ResumeTiming();
        if (!install::InstallDriverLL(kPackage, false, callback) || last != install::isSuccess)
            Die("not verified: status " + std::to_string(last));
    }
    benchsupport::PerDevice(state, count);
    state.counters["fake_waits_ms"] =
        static_cast<double>(clock.clock().TotalSlept()) / static_cast<double>(state.iterations());
    SetVirtualMachineProbe({});
    XLog::SaveAllLogs(true);
    ResetLoggerForTesting();
}
BENCHMARK(BM_InstallToVerified)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

} // namespace
