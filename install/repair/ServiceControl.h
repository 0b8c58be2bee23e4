#pragma once
// Driver.Repair services: the small service-control class the Windows repair uses. Every wait has the
// fixed limit of 15 s; failures are logged under "XService.<routine>" and answered by a neutral value.

#include <cstdint>
#include <string>
#include <vector>

class XService {
public:
    // ServiceGetStatus's own answers besides the service states of the manager.
    static constexpr uint32_t kStatusUnknown = 0;
    static constexpr uint32_t kStatusNoService = 100;
    // ServiceCommand's control code for "start the service".
    static constexpr uint32_t kControlStart = 1000;

    // The service's current state (1 stopped, 2 start pending, 4 running...), 0 when it could not be read,
    // 100 when there is no such service. machineName empty: this computer.
    static uint32_t ServiceGetStatus(const std::string& machineName, const std::string& serviceName);
    // Sets a disabled service to start on demand (WasDisabled tells) and, with startIt, starts it unless
    // it is running or starting. True when the configuration could be read (and changed where needed).
    static bool ServiceEnable(const std::string& machineName, const std::string& serviceName, bool startIt,
                              bool& wasDisabled);
    // Sends the control (kControlStart: starts the service) and waits up to 15 s for one of the wanted
    // states. A service that stopped again after being asked to start counts as started.
    static bool ServiceCommand(const std::string& machineName, const std::string& serviceName,
                               const std::vector<uint32_t>& wantedStates, uint32_t control, uint32_t access);
    static bool ServiceStart(const std::string& machineName, const std::string& serviceName);
};

// Leaves a running service alone (false); otherwise enables it (and starts it with startIt). With startIt
// true when it now runs or starts; without, true when it had been disabled.
bool CheckService(const std::string& name, bool startIt);
