#pragma once
// Running child processes (waiting for them, or reading their console output), process lists and
// facts, privileges and reboot. Nothing here throws; failures are logged through XLog.

#include "base/DateTime.h"

#include <cstdint>
#include <string>
#include <vector>

class XProcess {
public:
    // Runs "file" params (current directory: the file's folder) and waits up to timeoutMs. True only when
    // the process ended within the time; it is not ended otherwise. The last error survives the logging.
    static bool CreateProcessAndWait(const std::string& file, const std::string& params, uint32_t timeoutMs);

    // Runs a console command hidden, standard output and error on one pipe, and appends what it printed
    // (OEM code page, converted once as a whole) to output. Reading stops at the deadline: the process
    // and its children are then ended and what was read is kept. True when the process could be started.
    static bool GetDosOutput(const std::string& commandLine, std::string& output, uint32_t timeoutMs,
                             bool disableRedirection = false, const std::string& currentDir = {});

    // Appends a header line and one line per running process (id above 9) not yet in lines:
    // "path   id   Parent=p   Visible=0|1   Start=time", with "+ "/"- " in front when since > 0.
    static void CreateProcessList(std::vector<std::string>& lines, bool onlyVisible, base::TDateTime since);

    // Command line of another process of the same bitness; empty on failure. Ids 4 and 8 are never asked.
    static std::string GetCommandLineX86(uint32_t processId);
    // Creation time as a local date-time, 0 when it cannot be read.
    static base::TDateTime GetProcessStartTime(uint32_t processId, bool logErrors);
    // Image path as a drive path ("" when unknown).
    static std::string GetProcessImagePath(uint32_t processId);
    // Ends the process and every process started below it.
    static void TerminateProcessTree(uint32_t processId, uint32_t exitCode);
};

class XSettings {
public:
    // Enables SeDebugPrivilege, SeIncreaseQuotaPrivilege, SeImpersonatePrivilege, SeLoadDriverPrivilege.
    // Logs "AdjustTokenPrivileges N.1 fail" when the N-th adjustment fails and "N.2 fail" when it
    // changed nothing (the token lacks the privilege).
    static void GetDebugPrivilege();
};

// Restarts Windows (shutdown privilege, then ExitWindowsEx with EWX_REBOOT).
bool RebootSystem();
