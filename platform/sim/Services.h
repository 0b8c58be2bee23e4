#pragma once
// Scripts of the simulated service control manager: how a service of the machine answers a start.
// A script stays with the machine (state.db) until it is set back to "normal"; a reboot keeps it.

#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

enum class ServiceScript {
    Normal,        // start pending for half a second, then running
    StartThenStop, // start pending, then stopped again before anyone sees it run
    HangRising,    // start pending for ever, the checkpoint rising
    HangFalling,   // start pending for ever, the checkpoint falling
    StaysStopped,  // the start is accepted but the service never leaves "stopped"
    CannotOpen,    // OpenService fails as for a service that does not exist
    AccessDenied,  // OpenService fails with access denied for anything beyond querying
};

bool ParseServiceScript(std::string_view name, ServiceScript& out);
const char* ServiceScriptName(ServiceScript script);
std::vector<std::string> ServiceScriptNames();

// False with a message when the service does not exist or the machine's state cannot be written.
bool SetServiceScript(const std::string& serviceName, ServiceScript script, std::string& error);
ServiceScript GetServiceScript(const std::string& serviceName);

} // namespace platform::sim
