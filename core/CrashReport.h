#pragma once
// The exception-report facility: on an unhandled C++ exception or a fatal signal the process writes
// "report-fatal.zip" into the work folder (the diagnostic archive of the logger, else the attachments
// registered by AssignFolders), best effort, and then ends. Reports stay off for builds older than 20
// days, counted from this build's own time stamp.

#include <string>
#include <string_view>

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

// Writes the fatal report now: logs the reason, then packs the archive. Returns its path, or "" when
// nothing could be written (no work folder yet, or packing failed).
std::string WriteFatalReport(std::string_view reason);
