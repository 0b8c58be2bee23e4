// devices, device set, gen-devices, drives, import-host; and the reboot step that completes pending
// device operations.

#include "tools/Command.h"

#include "base/Text.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Machine.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace tools {

namespace {

bool ParseUint(const std::string& text, uint32_t& out, int base = 10) {
    std::string t = text;
    if (base == 16 && (t.starts_with("0x") || t.starts_with("0X")))
        t = t.substr(2);
    if (t.empty() || t.size() > (base == 16 ? 8u : 10u))
        return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(t.c_str(), &end, base);
    if (*end || v > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The registry's DriverDate ("m-d-yyyy") as "yyyy-mm-dd"; "" when it is not a date.
std::string IsoDate(const std::string& text) {
    unsigned m = 0, d = 0, y = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u-%u-%u%c", &m, &d, &y, &tail) != 3 || m < 1 || m > 12 || d < 1 ||
        d > 31 || y < 1601 || y > 9999)
        return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
    return buf;
}

int Devices(bool json) {
    if (!OpenMachine())
        return json ? cliutil::Fail("vandrel-machine devices", true, kNoMachine,
                                    "the machine cannot be opened")
                    : kNoMachine;
    auto list = platform::sim::ListDevices();
    if (json) {
        nlohmann::ordered_json out;
        size_t present = 0;
        for (const auto& d : list)
            present += d.present ? 1 : 0;
        out["summary"] = {{"devices", list.size()}, {"connected", present}};
        out["devices"] = nlohmann::ordered_json::array();
        for (const auto& d : list) {
            nlohmann::ordered_json j;
            j["instanceId"] = d.id;
            j["name"] = d.description;
            j["className"] = d.className;
            j["classGuid"] = d.classGuid;
            j["connected"] = d.present;
            j["status"] = d.status;
            j["problem"] = d.problem;
            j["driverKey"] = d.driverKey;
            j["installedVersion"] = d.driverVersion;
            j["installedDate"] = IsoDate(d.driverDate);
            out["devices"].push_back(j);
        }
        cliutil::PrintJson(out.dump(2));
        return 0;
    }
    std::printf("%-64s %-16s %-7s %-10s %-4s %-18s %-10s %s\n", "INSTANCE ID", "CLASS", "PRESENT", "STATUS",
                "PROB", "DRIVER VERSION", "DATE", "DESCRIPTION");
    for (const auto& d : list) {
        std::string id = d.id.size() > 64 ? d.id.substr(0, 61) + "..." : d.id;
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", d.status);
        std::printf("%-64s %-16s %-7s %-10s %-4u %-18s %-10s %s\n", id.c_str(), d.className.c_str(),
                    d.present ? "yes" : "no", d.present ? status : "-", d.problem, d.driverVersion.c_str(),
                    d.driverDate.c_str(), d.description.c_str());
    }
    std::printf("%zu devices\n", list.size());
    return 0;
}

struct DeviceSetArgs {
    std::string key, present, disabled, problem, status;
};

int DeviceSet(const DeviceSetArgs& a) {
    platform::sim::DeviceChange change;
    if (!a.present.empty())
        change.present = a.present == "1";
    if (!a.disabled.empty())
        change.disabled = a.disabled == "1";
    uint32_t n = 0;
    if (!a.problem.empty() && ParseUint(a.problem, n))
        change.problem = n;
    if (!a.status.empty() && ParseUint(a.status, n, 16))
        change.status = n;
    if (!OpenMachine())
        return kNoMachine;
    uint32_t rc = platform::sim::ChangeDevice(a.key, change);
    if (rc == platform::ERROR_NO_SUCH_DEVINST) {
        std::fprintf(stderr, "vandrel-machine device set: the machine has no device %s\n", a.key.c_str());
        return 1;
    }
    if (rc != platform::ERROR_SUCCESS) {
        std::fprintf(stderr, "vandrel-machine device set: %s (%u)\n",
                     platform::SystemErrorMessage(rc).c_str(), rc);
        return 1;
    }
    return 0;
}

int GenDevices(uint32_t count, uint32_t seed) {
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(count, seed), error)) {
        std::fprintf(stderr, "vandrel-machine gen-devices: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u devices added\n", count);
    return 0;
}

int Drives(const Args& args) {
    std::vector<std::string> buses;
    if (!(args.size() == 1 && args[0] == "profile"))
        for (const auto& a : args) {
            if (platform::sim::BusTypeFromName(a) == platform::BusTypeUnknown &&
                !base::EqualsNoCase(a, "Unknown")) {
                std::fprintf(stderr, "vandrel-machine drives: unknown bus type %s\n", a.c_str());
                return 2;
            }
            buses.push_back(a);
        }
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (!platform::sim::SetPhysicalDrives(buses, error)) {
        std::fprintf(stderr, "vandrel-machine drives: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int ImportHost(const std::string& folder) {
    const Args args{folder};
    auto devices = platform::sim::HostDevices("/sys", "/usr/share/hwdata");
    if (devices.empty()) {
        std::fprintf(stderr, "vandrel-machine import-host: no PCI or USB devices found under /sys\n");
        return 1;
    }
    std::string error;
    if (!platform::Machine::Create(args[0], "minimal", error) ||
        !platform::Machine::UseFolder(args[0], error) ||
        !platform::sim::AddDevicesToCurrentMachine(devices, error)) {
        std::fprintf(stderr, "vandrel-machine import-host: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %zu host devices imported\n", args[0].c_str(), devices.size());
    return 0;
}

// "0" or "1".
CLI::Validator Bit() {
    return CLI::Validator(
        [](std::string& v) { return v == "0" || v == "1" ? std::string() : "0 or 1 wanted"; }, "0|1", "bit");
}

ToolCommand devicesCmd("devices", "lists the machine's devices", "vandrel-machine devices --json",
                       [](CLI::App& cmd) {
                           auto json = std::make_shared<bool>(false);
                           cliutil::AddJsonFlag(cmd, *json);
                           return [json] { return Devices(*json); };
                       });
ToolCommand
    deviceCmd("device", "changes the state of one device",
              "vandrel-machine device set \"PCI\\VEN_8086&DEV_1502\\3&11583659&0&C8\" --present 0",
              [](CLI::App& cmd) {
                  auto a = std::make_shared<DeviceSetArgs>();
                  cmd.require_subcommand(1);
                  CLI::App* set = cliutil::AddCommand(cmd, "set", "changes the state of one device",
                                                      "vandrel-machine device set ENUMKEY --problem 28");
                  set->add_option("ENUMKEY", a->key, "the device's instance ID")->required()->type_name("");
                  set->add_option("--present", a->present, "plugged in or not")->check(Bit())->ignore_case();
                  set->add_option("--disabled", a->disabled, "disabled or not")->check(Bit())->ignore_case();
                  set->add_option("--problem", a->problem, "problem code (0: none)")
                      ->type_name("N")
                      ->check(CLI::Validator(
                          [](std::string& v) {
                              uint32_t n = 0;
                              return ParseUint(v, n) ? std::string() : "a whole number wanted";
                          },
                          "", "number"))
                      ->ignore_case();
                  set->add_option("--status", a->status, "status flags")
                      ->type_name("HEX")
                      ->check(CLI::Validator(
                          [](std::string& v) {
                              uint32_t n = 0;
                              return ParseUint(v, n, 16) ? std::string() : "hexadecimal digits wanted";
                          },
                          "", "hex"))
                      ->ignore_case();
                  return [a] { return DeviceSet(*a); };
              });
ToolCommand genCmd("gen-devices", "adds N generated PCI devices (big machines for benchmarks)",
                   "vandrel-machine gen-devices 3000 7", [](CLI::App& cmd) {
                       auto count = std::make_shared<uint32_t>(0);
                       auto seed = std::make_shared<uint32_t>(1);
                       cmd.add_option("N", *count, "how many")
                           ->required()
                           ->type_name("")
                           ->check(cliutil::WholeNumber(1, 1000000));
                       cmd.add_option("SEED", *seed, "seed of the generator (default 1)")
                           ->type_name("")
                           ->check(cliutil::WholeNumber(0, 0xFFFFFFFFll));
                       return [count, seed] { return GenDevices(*count, *seed); };
                   });
ToolCommand drivesCmd("drives", "sets the physical drives' bus types (profile: back to the profile's)",
                      "vandrel-machine drives NVMe USB", [](CLI::App& cmd) {
                          auto buses = std::make_shared<Args>();
                          cmd.add_option("BUS", *buses, "SATA, NVMe, SAS, USB, RAID, SCSI, ... or profile")
                              ->required()
                              ->type_name("");
                          return [buses] { return Drives(*buses); };
                      });
ToolCommand
    importCmd("import-host", "creates a machine with this host's PCI and USB devices",
              "vandrel-machine import-host host-machine", [](CLI::App& cmd) {
                  auto folder = std::make_shared<std::string>();
                  cmd.add_option("DIR", *folder, "folder of the new machine")->required()->type_name("");
                  return [folder] { return ImportHost(*folder); };
              });

RebootStep pendingDevices("devices", [](std::string& error) {
    return platform::sim::CompletePendingDeviceOperations(error);
});

} // namespace

} // namespace tools
