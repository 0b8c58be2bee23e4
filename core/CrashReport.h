#pragma once
// The exception-report facility. A fatal signal or an unhandled C++ exception only appends its reason to
// "report-fatal.txt" in the work folder (opened ahead, written with the bare system call, since the heap
// or a lock may be what broke) and ends the process. The next process that assigns the work folder packs
// that record with the attachments registered by AssignFolders into "report-fatal.zip". Reports stay off
// for builds older than 20 days, counted from this build's own time stamp.

#include <string>

struct TCrashReportSettings {
    bool configured = false;
    bool paused = false; // the build is too old: no report for the whole process
    bool handlersInstalled = false;
    std::string mailSubject; // product title + " V4 ATSTARTUP " + build stamp
    bool autoSend = false;   // reports are never sent on their own
    bool showSendButton = false;
    bool showShowButton = false;
};

// Days after the build time stamp during which reports are made.
inline constexpr double kCrashReportMaxAgeDays = 20.0;

// Configures the facility: pauses it when now minus the build time is more than 20 days, otherwise sets
// the report's subject and buttons and installs the handlers. Failures inside are swallowed.
void ConfigureCrashReports(bool atStartup);
const TCrashReportSettings& CrashReportSettings();

// Called by AssignFolders once the work folder exists: packs a fault recorded by an earlier process, then,
// when the handlers are installed, opens the record for this process's handlers.
void PrepareCrashRecord(const std::string& workFolder);

// Packs "report-fatal.zip" from a non-empty "report-fatal.txt" of workFolder and empties the record.
// Returns the archive's path, or "" when there was nothing to pack or packing failed.
std::string PackPendingCrashReport(const std::string& workFolder);
