/*
 * Wraps the service control manager for the repair code in three tasks: reading a service's state,
 * turning a disabled service into a demand-start one, and sending a control or start request and
 * then polling until a wanted state is reached. Each call opens its own manager and service
 * handles in ScHandle objects, so no state is shared between calls. ServiceEnable and CheckService
 * build on ServiceGetStatus and ServiceStart, and ServiceStart goes through ServiceCommand.
 */
#include "install/repair/ServiceControl.h"

#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Services.h"

#include <algorithm>

namespace {

using namespace platform;

bool Wanted(const std::vector<uint32_t>& states, uint32_t state) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

bool RunningOrStarting(uint32_t state) {
    return state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
}

} // namespace

uint32_t XService::ServiceGetStatus(const std::string& machineName, const std::string& serviceName) {
    constexpr const char* ctx = "XService.ServiceGetStatus";
    ScHandle scm, service;
    if (!OpenSCManager(machineName, SC_MANAGER_CONNECT, scm)) {
        XLog::Error(ctx, "OpenSCManager fail", serviceName, GetLastError());
        return kStatusUnknown;
    }
    if (!OpenService(scm, serviceName, SERVICE_QUERY_STATUS, service)) {
        const uint32_t error = GetLastError();
        XLog::Error(ctx, "OpenService fail", serviceName, error);
        // Only a missing service gives kStatusNoService. Access denied or any other open failure
        // gives kStatusUnknown.
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? kStatusNoService : kStatusUnknown;
    }
    ServiceStatus status;
    if (!QueryServiceStatus(service, status)) {
        XLog::Error(ctx, "QueryServiceStatus fail", serviceName, GetLastError());
        return kStatusUnknown;
    }
    return status.currentState;
}

bool XService::ServiceEnable(const std::string& machineName, const std::string& serviceName, bool startIt,
                             bool& wasDisabled) {
    constexpr const char* ctx = "XService.ServiceEnable";
    wasDisabled = false;
    ScHandle scm, service;
    if (!OpenSCManager(machineName, SC_MANAGER_CONNECT, scm)) {
        XLog::Error(ctx, "Service Manager open fail", serviceName, GetLastError());
        return false;
    }
    if (!OpenService(scm, serviceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG,
                     service)) {
        XLog::Error(ctx, "Service open fail", serviceName, GetLastError());
        return false;
    }
    bool result = false;
    uint32_t needed = 0;
    // The first query, made with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and
    // report the size in needed; the second query reads into config. Access denied on the first
    // query is not logged, and the result stays false.
    if (!QueryServiceConfig(service, nullptr, 0, needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        ServiceConfig config;
        if (!QueryServiceConfig(service, &config, needed, needed)) {
            XLog::Error(ctx, "QueryServiceConfigW fail", serviceName, GetLastError());
        } else {
            result = true;
            if (config.startType == SERVICE_DISABLED) {
                wasDisabled = true;
                // Only the start type changes, to demand start; the other two settings are passed
                // as no-change.
                if (ChangeServiceConfig(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                        SERVICE_NO_CHANGE)) {
                    XLog::CustomInfo(ctx, "Success updated: " + serviceName);
                } else {
                    XLog::Error(ctx, "ChangeServiceConfig fail", serviceName, GetLastError());
                    result = false;
                }
            }
        }
    } else if (GetLastError() != ERROR_ACCESS_DENIED) {
        XLog::Error(ctx, "Get size fail", serviceName, GetLastError());
    }
    // The start is tried even when reading or changing the configuration failed, and its result is
    // not returned.
    if (startIt && !RunningOrStarting(ServiceGetStatus(machineName, serviceName)))
        ServiceStart(machineName, serviceName);
    return result;
}

bool XService::ServiceCommand(const std::string& machineName, const std::string& serviceName,
                              const std::vector<uint32_t>& wantedStates, uint32_t control, uint32_t access) {
    constexpr const char* ctx = "XService.ServiceCommand";
    ScHandle scm, service;
    if (!OpenSCManager(machineName, SC_MANAGER_CONNECT, scm)) {
        XLog::Error(ctx, "OpenSCManager fail", serviceName, GetLastError());
        return false;
    }
    // Query-status access is always added because the wait below needs it.
    if (!OpenService(scm, serviceName, access | SERVICE_QUERY_STATUS, service)) {
        XLog::Error(ctx, "OpenService fail", serviceName, GetLastError());
        return false;
    }
    ServiceStatus status;
    const bool sent =
        control == kControlStart ? StartService(service) : ControlService(service, control, status);
    if (!sent)
        XLog::Error(ctx, "ControlService fail", serviceName, GetLastError());
    if (!QueryServiceStatus(service, status)) {
        XLog::Error(ctx, "QueryServiceStatus 2 fail", serviceName, GetLastError());
        return false;
    }
    const uint64_t start = GetTickCount64();
    const uint32_t initialState = status.currentState;
    // Polls every 500 ms, for at most 15 s after the first query.
    while (!Wanted(wantedStates, status.currentState)) {
        if (GetTickCount64() - start > 15000) {
            XLog::Error(ctx, "Timeout at " + std::to_string(status.currentState), serviceName);
            break;
        }
        const uint32_t checkPoint = status.checkPoint;
        Sleep(500);
        if (!QueryServiceStatus(service, status)) {
            XLog::Error(ctx, "QueryServiceStatus fail", serviceName, GetLastError());
            break;
        }
        // While a service is pending its checkpoint only grows, so a smaller value ends the wait
        // with whatever state is current.
        if (status.checkPoint < checkPoint)
            break; // the service gave up
        if (status.currentState == SERVICE_STOPPED) {
            // One that has not even begun to start gets a second before it counts as done.
            if (initialState != SERVICE_START_PENDING && GetTickCount64() - start <= 1000)
                continue;
            // Reached after the first second, or at once for a service that was already starting.
            // If RUNNING is wanted, a stopped service then counts as success: a stop seen at 1.5 s
            // after a start request returns true.
            if (Wanted(wantedStates, SERVICE_RUNNING))
                return true;
        }
    }
    // After a time-out, a failed query or a shrinking checkpoint, the answer is whether the last
    // state read is one of the wanted ones.
    return Wanted(wantedStates, status.currentState);
}

bool XService::ServiceStart(const std::string& machineName, const std::string& serviceName) {
    return ServiceCommand(machineName, serviceName, {SERVICE_RUNNING}, kControlStart, SERVICE_START);
}

bool CheckService(const std::string& name, bool startIt) {
    // A running or starting service is neither changed nor reported as fixed.
    if (RunningOrStarting(XService::ServiceGetStatus("", name)))
        return false;
    bool wasDisabled = false;
    // A failure to enable is logged, but the check goes on; with startIt the start was already
    // tried inside ServiceEnable.
    if (!XService::ServiceEnable("", name, startIt, wasDisabled))
        XLog::Error("CheckService", "Failed to enable", name, platform::GetLastError());
    if (startIt)
        return RunningOrStarting(XService::ServiceGetStatus("", name));
    return wasDisabled;
}
