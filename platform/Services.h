#pragma once
// The service control manager: services by name with their configuration (start type, binary path,
// dependencies, display name) and their run-time status (state, checkpoint, wait hint). Calls follow
// the Win32 service API: handles from OpenSCManager/OpenService, false plus the thread's last error on
// failure, Windows' own error codes (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DISABLED...).
//
// With the simulated backend the configuration is the registry key
// HKLM\SYSTEM\CurrentControlSet\Services\<name> (values Type, Start, ErrorControl, ImagePath,
// DisplayName, DependOnService, ObjectName) and the status a table of the machine that a reboot resets;
// how a service behaves when started can be scripted (platform/sim/Services.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// dwCurrentState
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// dwStartType
constexpr uint32_t SERVICE_BOOT_START = 0;
constexpr uint32_t SERVICE_SYSTEM_START = 1;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

// dwServiceType
constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x01;
constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;

constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Access rights of the manager and of a service.
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;

// ControlService codes.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

// dwControlsAccepted
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x01;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;

// The service errors of winerror.h that these calls give.
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
constexpr uint32_t ERROR_INVALID_SERVICE_NAME = 1213;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

// SERVICE_STATUS
struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0; // SERVICE_STATUS_PROCESS.dwProcessId (0 when not running)
};

// QUERY_SERVICE_CONFIGW
struct ServiceConfig {
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPathName;
    std::string loadOrderGroup;
    uint32_t tagId = 0;
    std::vector<std::string> dependencies;
    std::string serviceStartName;
    std::string displayName;
};

// SC_HANDLE of the manager or of one service; closed when it goes.
class ScHandle {
public:
    ScHandle();
    ~ScHandle();
    ScHandle(ScHandle&&) noexcept;
    ScHandle& operator=(ScHandle&&) noexcept;

    bool IsOpen() const;
    void Close(); // CloseServiceHandle

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend struct ScAccess;
};

// OpenSCManager of this computer (empty name, or its own name); another computer gives
// RPC_S_SERVER_UNAVAILABLE.
bool OpenSCManager(const std::string& machineName, uint32_t access, ScHandle& out);
// OpenService: ERROR_SERVICE_DOES_NOT_EXIST for unknown names; ERROR_ACCESS_DENIED when rights beyond
// querying are asked by a user without administrator rights.
bool OpenService(const ScHandle& manager, const std::string& serviceName, uint32_t access, ScHandle& out);
bool QueryServiceStatus(const ScHandle& service, ServiceStatus& out);
// QueryServiceConfigW with its two-call protocol: with a buffer smaller than the configuration needs
// (bufferSize 0 asks for the size) it fails with ERROR_INSUFFICIENT_BUFFER and sets bytesNeeded.
bool QueryServiceConfig(const ScHandle& service, ServiceConfig* out, uint32_t bufferSize,
                        uint32_t& bytesNeeded);
// ChangeServiceConfig of the three numbers; SERVICE_NO_CHANGE keeps one as it is. Everything else of the
// configuration stays.
bool ChangeServiceConfig(const ScHandle& service, uint32_t serviceType, uint32_t startType,
                         uint32_t errorControl);
// StartService without arguments. Dependencies that are not running are started first.
bool StartService(const ScHandle& service);
// ControlService: the status after the control in `status`.
bool ControlService(const ScHandle& service, uint32_t control, ServiceStatus& status);

// Names of the services of the manager (EnumServicesStatus of every Win32 service), sorted.
bool EnumServices(const ScHandle& manager, std::vector<std::string>& names);

} // namespace platform
