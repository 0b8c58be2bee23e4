// sc: the machine's service control manager from the command line, in sc.exe's syntax and output
// (query, qc, config ... start= ..., start, stop), and "script", which sets how a service answers a
// start (the simulation's own). It prints the Windows error code of what failed and ends with 1.

#include "tools/Command.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Services.h"
#include "platform/sim/Services.h"

#include <cstdio>
#include <string>

namespace tools {

namespace {

using namespace platform;

void Usage() {
    std::printf("DESCRIPTION:\n"
                "        SC is a command line program used for communicating with the\n"
                "        Service Control Manager and services.\n"
                "USAGE:\n"
                "        sc <server> [command] [service name] <option1> <option2>...\n\n"
                "        Commands:\n"
                "          query-----------Queries the status for a service, or\n"
                "                          enumerates the status for types of services.\n"
                "          qc--------------Queries the configuration information for a service.\n"
                "          config----------Changes the configuration of a service (persistent).\n"
                "                          sc config NAME start= boot|system|auto|demand|disabled\n"
                "          start-----------Starts a service.\n"
                "          stop------------Sends a STOP request to a service.\n"
                "          script----------Sets how a service answers a start (simulated machines):\n"
                "                          sc script NAME normal|start-stop|hang-rising|hang-falling|\n"
                "                                         stays-stopped|cannot-open|access-denied\n"
                "        sc query [NAME] [state= active|inactive|all]\n");
}

int Failed(const char* call, uint32_t code) {
    std::printf("[SC] %s FAILED %u:\n\n%s.\n\n", call, code, SystemErrorMessage(code).c_str());
    return 1;
}

std::string TypeName(uint32_t type) {
    switch (type & 0xFF) {
    case SERVICE_KERNEL_DRIVER:
        return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER:
        return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS:
        return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS:
        return "WIN32_SHARE_PROCESS";
    default:
        return "";
    }
}

const char* StateName(uint32_t state) {
    static const char* const names[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "";
}

const char* StartName(uint32_t start) {
    static const char* const names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START",
                                        "DISABLED"};
    return start < 5 ? names[start] : "";
}

void Hex(uint32_t v, char* buf, size_t size) {
    std::snprintf(buf, size, "%x", v);
}

void PrintStatus(const std::string& name, const ServiceStatus& s, bool withPid) {
    char type[16];
    Hex(s.serviceType, type, sizeof type);
    const bool stoppable = (s.controlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    const bool shutdown = (s.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    std::printf("\nSERVICE_NAME: %s \n", name.c_str());
    std::printf("        TYPE               : %-3s %s\n", type, TypeName(s.serviceType).c_str());
    std::printf("        STATE              : %u  %s\n", s.currentState, StateName(s.currentState));
    std::printf("                                (%s, NOT_PAUSABLE, %s)\n",
                stoppable ? "STOPPABLE" : "NOT_STOPPABLE",
                shutdown ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.win32ExitCode, s.win32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.serviceSpecificExitCode,
                s.serviceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.checkPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.waitHint);
    if (withPid) {
        std::printf("        PID                : %u\n", s.processId);
        std::printf("        FLAGS              : \n");
    }
}

bool OpenManager(const std::string& server, ScHandle& scm, int& rc) {
    if (OpenSCManager(server, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, scm))
        return true;
    rc = Failed("OpenSCManager", GetLastError());
    return false;
}

bool Open(const ScHandle& scm, const std::string& name, uint32_t access, ScHandle& svc, int& rc) {
    if (OpenService(scm, name, access, svc))
        return true;
    rc = Failed("OpenService", GetLastError());
    return false;
}

int Query(const std::string& server, const Args& a) {
    std::string name, state = "active";
    for (size_t i = 0; i < a.size(); ++i) {
        if (SameOption(a[i], "state=") && i + 1 < a.size())
            state = base::AsciiLower(a[++i]);
        else if (name.empty() && !a[i].ends_with("="))
            name = a[i];
        else {
            std::printf("ERROR:  Invalid Option: %s\n", a[i].c_str());
            return 1;
        }
    }
    if (state != "active" && state != "inactive" && state != "all") {
        std::printf("ERROR:  Invalid state= value: %s\n", state.c_str());
        return 1;
    }
    ScHandle scm;
    int rc = 0;
    if (!OpenManager(server, scm, rc))
        return rc;
    std::vector<std::string> names;
    if (!name.empty())
        names.push_back(name);
    else if (!EnumServices(scm, names))
        return Failed("EnumServicesStatus", GetLastError());
    for (const std::string& n : names) {
        ScHandle svc;
        if (!Open(scm, n, SERVICE_QUERY_STATUS, svc, rc))
            return rc;
        ServiceStatus s;
        if (!QueryServiceStatus(svc, s))
            return Failed("QueryServiceStatus", GetLastError());
        const bool active = s.currentState != SERVICE_STOPPED;
        if (name.empty() && ((state == "active" && !active) || (state == "inactive" && active)))
            continue;
        PrintStatus(n, s, false);
    }
    return 0;
}

int QueryConfig(const std::string& server, const std::string& name) {
    ScHandle scm, svc;
    int rc = 0;
    if (!OpenManager(server, scm, rc) || !Open(scm, name, SERVICE_QUERY_CONFIG, svc, rc))
        return rc;
    ServiceConfig c;
    uint32_t needed = 0;
    if (!QueryServiceConfig(svc, nullptr, 0, needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Failed("QueryServiceConfig", GetLastError());
    if (!QueryServiceConfig(svc, &c, needed, needed))
        return Failed("QueryServiceConfig", GetLastError());
    char type[16];
    Hex(c.serviceType, type, sizeof type);
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %-3s %s\n", type, TypeName(c.serviceType).c_str());
    std::printf("        START_TYPE         : %-3u %s\n", c.startType, StartName(c.startType));
    static const char* const errorControls[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    std::printf("        ERROR_CONTROL      : %-3u %s\n", c.errorControl,
                c.errorControl < 4 ? errorControls[c.errorControl] : "");
    std::printf("        BINARY_PATH_NAME   : %s\n", c.binaryPathName.c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", c.loadOrderGroup.c_str());
    std::printf("        TAG                : %u\n", c.tagId);
    std::printf("        DISPLAY_NAME       : %s\n", c.displayName.c_str());
    for (size_t i = 0; i < std::max<size_t>(1, c.dependencies.size()); ++i)
        std::printf("%s: %s\n", i == 0 ? "        DEPENDENCIES       " : "                           ",
                    i < c.dependencies.size() ? c.dependencies[i].c_str() : "");
    std::printf("        SERVICE_START_NAME : %s\n", c.serviceStartName.c_str());
    return 0;
}

int Config(const std::string& server, const std::string& name, const Args& a) {
    uint32_t start = SERVICE_NO_CHANGE;
    for (size_t i = 0; i < a.size(); ++i) {
        if (SameOption(a[i], "start=") && i + 1 < a.size()) {
            const std::string v = base::AsciiLower(a[++i]);
            static const char* const words[] = {"boot", "system", "auto", "demand", "disabled"};
            for (uint32_t k = 0; k < 5; ++k)
                if (v == words[k])
                    start = k;
            if (start == SERVICE_NO_CHANGE) {
                std::printf("ERROR:  Invalid start= field\n");
                return 1;
            }
        } else {
            std::printf("ERROR:  Invalid Option: %s\n", a[i].c_str());
            return 1;
        }
    }
    if (start == SERVICE_NO_CHANGE) {
        Usage();
        return 1;
    }
    ScHandle scm, svc;
    int rc = 0;
    if (!OpenManager(server, scm, rc) || !Open(scm, name, SERVICE_CHANGE_CONFIG, svc, rc))
        return rc;
    if (!ChangeServiceConfig(svc, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE))
        return Failed("ChangeServiceConfig", GetLastError());
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
}

int Start(const std::string& server, const std::string& name) {
    ScHandle scm, svc;
    int rc = 0;
    if (!OpenManager(server, scm, rc) || !Open(scm, name, SERVICE_START | SERVICE_QUERY_STATUS, svc, rc))
        return rc;
    if (!StartService(svc))
        return Failed("StartService", GetLastError());
    ServiceStatus s;
    if (QueryServiceStatus(svc, s))
        PrintStatus(name, s, true);
    return 0;
}

int Stop(const std::string& server, const std::string& name) {
    ScHandle scm, svc;
    int rc = 0;
    if (!OpenManager(server, scm, rc) || !Open(scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS, svc, rc))
        return rc;
    ServiceStatus s;
    if (!ControlService(svc, SERVICE_CONTROL_STOP, s))
        return Failed("ControlService", GetLastError());
    PrintStatus(name, s, false);
    return 0;
}

int Script(const std::string& name, const std::string& behaviour) {
    platform::sim::ServiceScript script;
    if (!platform::sim::ParseServiceScript(behaviour, script)) {
        std::printf("ERROR:  Invalid script: %s (one of %s)\n", behaviour.c_str(),
                    base::Join(platform::sim::ServiceScriptNames(), ", ").c_str());
        return 1;
    }
    std::string error;
    if (!platform::sim::SetServiceScript(name, script, error)) {
        std::printf("[SC] script FAILED: %s\n", error.c_str());
        return 1;
    }
    std::printf("[SC] script SUCCESS: %s %s\n", name.c_str(), platform::sim::ServiceScriptName(script));
    return 0;
}

int Sc(const Args& args) {
    Args a = args;
    std::string server;
    if (!a.empty() && a[0].starts_with("\\\\")) {
        server = a[0];
        a.erase(a.begin());
    }
    if (a.empty() || a[0] == "/?" || a[0] == "-?") {
        Usage();
        return 0;
    }
    const std::string cmd = base::AsciiLower(a[0]);
    Args rest(a.begin() + 1, a.end());
    if (cmd != "query" && cmd != "qc" && cmd != "config" && cmd != "start" && cmd != "stop" &&
        cmd != "script") {
        std::printf("ERROR:  Unrecognized command\n\n");
        Usage();
        return 1;
    }
    if (cmd != "query" && (rest.empty() || rest[0] == "/?")) {
        Usage();
        return rest.empty() ? 1 : 0;
    }
    if (!OpenMachine())
        return kNoMachine;
    if (cmd == "query")
        return Query(server, rest);
    const std::string name = rest[0];
    const Args options(rest.begin() + 1, rest.end());
    if (cmd == "config")
        return Config(server, name, options);
    if (cmd == "script") {
        if (options.size() != 1) {
            Usage();
            return 1;
        }
        return Script(name, options[0]);
    }
    if (!options.empty()) {
        std::printf("ERROR:  Invalid Option: %s\n", options[0].c_str());
        return 1;
    }
    return cmd == "qc"      ? QueryConfig(server, name)
           : cmd == "start" ? Start(server, name)
                            : Stop(server, name);
}

ToolCommand sc("sc", "query|qc|config|start|stop|script [NAME] ... (sc /? for details)",
               "the service control manager, as sc.exe", Sc);

} // namespace

} // namespace tools
