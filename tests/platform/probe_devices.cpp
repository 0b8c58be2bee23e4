// Device commands of the platform probe: a second process changing and reading the machine's devices.

#include "tests/platform/Probe.h"

#include "platform/Devices.h"
#include "platform/sim/DeviceTree.h"

#include <cstdio>
#include <string>

namespace {

using namespace platform;

// dev-problem ENUMKEY N: gives the device problem N (what `vandrel-machine device set --problem` does).
ProbeCommand devProblem("dev-problem", [](const std::vector<std::string>& args) {
    if (args.size() != 2)
        return 2;
    sim::DeviceChange change;
    change.problem = static_cast<uint32_t>(std::stoul(args[1]));
    return sim::ChangeDevice(args[0], change) == ERROR_SUCCESS ? 0 : 1;
});

// dev-status ENUMKEY: prints "status problem" or "cr N" as this process sees the device node.
ProbeCommand devStatus("dev-status", [](const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    DEVINST inst = 0;
    CONFIGRET cr = CM_Locate_DevNode(&inst, args[0].c_str(), CM_LOCATE_DEVNODE_PHANTOM);
    uint32_t status = 0, problem = 0;
    if (cr == CR_SUCCESS)
        cr = CM_Get_DevNode_Status(&status, &problem, inst, 0);
    if (cr != CR_SUCCESS)
        std::printf("cr %u\n", cr);
    else
        std::printf("%u %u\n", status, problem);
    return 0;
});

} // namespace
