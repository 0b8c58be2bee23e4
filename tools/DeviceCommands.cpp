// devices, device set, gen-devices, drives, import-host; and the reboot step that completes pending
// device operations.

#include "tools/Command.h"

#include "base/Text.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/sim/Machine.h"
#include "platform/sim/DeviceTree.h"

#include <nlohmann/json.hpp>

#include <cstdio>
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

int Devices(const Args& args) {
    bool json = false;
    for (const auto& a : args) {
        if (SameOption(a, "--json"))
            json = true;
        else {
            std::fprintf(stderr, "usage: vandrel-machine devices [--json]\n");
            return 2;
        }
    }
    if (!OpenMachine())
        return 3;
    auto list = platform::sim::ListDevices();
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& d : list) {
            nlohmann::ordered_json j;
            j["instanceId"] = d.id;
            j["class"] = d.className;
            j["classGuid"] = d.classGuid;
            j["description"] = d.description;
            j["present"] = d.present;
            j["status"] = d.status;
            j["problem"] = d.problem;
            j["driver"] = d.driverKey;
            j["driverVersion"] = d.driverVersion;
            j["driverDate"] = d.driverDate;
            out.push_back(j);
        }
        std::printf("%s\n", out.dump(2).c_str());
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

int DeviceSet(const Args& args) {
    const char* usage = "usage: vandrel-machine device set ENUMKEY [--present 0|1] [--problem N] [--disabled "
                        "0|1] [--status HEX]\n";
    if (args.size() < 2 || args[0] != "set") {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    platform::sim::DeviceChange change;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vandrel-machine device set: %s needs a value\n%s", a.c_str(), usage);
            return 2;
        }
        const std::string& value = args[++i];
        uint32_t n = 0;
        bool ok = true;
        if (SameOption(a, "--present") || SameOption(a, "--disabled")) {
            ok = value == "0" || value == "1";
            (SameOption(a, "--present") ? change.present : change.disabled) = value == "1";
        } else if (SameOption(a, "--problem")) {
            ok = ParseUint(value, n);
            change.problem = n;
        } else if (SameOption(a, "--status")) {
            ok = ParseUint(value, n, 16);
            change.status = n;
        } else {
            std::fprintf(stderr, "vandrel-machine device set: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "vandrel-machine device set: bad value \"%s\" for %s\n", value.c_str(),
                         a.c_str());
            return 2;
        }
    }
    if (!OpenMachine())
        return 3;
    uint32_t rc = platform::sim::ChangeDevice(args[1], change);
    if (rc == platform::ERROR_NO_SUCH_DEVINST) {
        std::fprintf(stderr, "vandrel-machine device set: the machine has no device %s\n", args[1].c_str());
        return 1;
    }
    if (rc != platform::ERROR_SUCCESS) {
        std::fprintf(stderr, "vandrel-machine device set: %s (%u)\n",
                     platform::SystemErrorMessage(rc).c_str(), rc);
        return 1;
    }
    return 0;
}

int GenDevices(const Args& args) {
    uint32_t count = 0, seed = 1;
    if (args.empty() || !ParseUint(args[0], count) || (args.size() > 1 && !ParseUint(args[1], seed)) ||
        args.size() > 2) {
        std::fprintf(stderr, "usage: vandrel-machine gen-devices N [SEED]\n");
        return 2;
    }
    if (!OpenMachine())
        return 3;
    std::string error;
    if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(count, seed), error)) {
        std::fprintf(stderr, "vandrel-machine gen-devices: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u devices added\n", count);
    return 0;
}

int Drives(const Args& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: vandrel-machine drives BUS... (SATA, NVMe, SAS, USB, RAID, SCSI, ...) | "
                             "drives profile\n");
        return 2;
    }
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
        return 3;
    std::string error;
    if (!platform::sim::SetPhysicalDrives(buses, error)) {
        std::fprintf(stderr, "vandrel-machine drives: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int ImportHost(const Args& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: vandrel-machine import-host DIR\n");
        return 2;
    }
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

ToolCommand devicesCmd("devices", "[--json]", "lists the machine's devices", Devices);
ToolCommand deviceCmd("device", "set ENUMKEY [--present 0|1] [--problem N] [--disabled 0|1] [--status HEX]",
                      "changes the state of one device", DeviceSet);
ToolCommand genCmd("gen-devices", "N [SEED]", "adds N generated PCI devices (big machines for benchmarks)",
                   GenDevices);
ToolCommand drivesCmd("drives", "BUS... | profile", "sets the physical drives' bus types", Drives);
ToolCommand importCmd("import-host", "DIR", "creates a machine with this host's PCI and USB devices",
                      ImportHost);

RebootStep pendingDevices("devices", [](std::string& error) {
    return platform::sim::CompletePendingDeviceOperations(error);
});

} // namespace

} // namespace tools
