#pragma once
// Driver.CoreInstallHelper, report side: the installation report (".dul") with the device snapshots and
// the tails of the setup logs, the check after a reboot of installations that waited for one, and the
// per-package ".status" / ".restart" files of the work folder.
//
// Threads: the installation worker, or the GUI thread at start-up; the files are not locked.

#include "install/Snapshot.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace install {

// Line counts of the setup logs when an installation starts; a log that grew past its mark gives its new
// lines to the report.
struct TLogPositions {
    int64_t App = 0, Dev = 0, Intel = 0, Cbs = 0;
};
TLogPositions MarkLogPositions();

// The installation issue codes' names ("isSuccess"...; 255 "Nothing"; other codes as their number).
inline constexpr uint8_t kIssueNone = 255;
std::string InstallIssueName(uint8_t issue);

struct TInstallLogRequest {
    int Stage = 0; // 0 at the start of an installation, 1 at its end (ends the log collection)
    std::string PackageFileName;
    TDeviceList* Devices = nullptr;
    bool AcceptableInstallation = false;
    uint8_t InstallIssue = kIssueNone;
    // How the run ended when it verified nothing: the error recorded for each device that was not updated
    // and has no Windows error of its own (an executable setup gives none). kIssueNone: "NO_ERROR".
    uint8_t FailedAs = kIssueNone;
    std::string UploadStatus;
    bool IsBackupRestore = false;
    bool IsNewSystem = false;
    bool AllowUploadNow = false;
    bool AllowUpload = false;
    int32_t SetupTime = 0; // ms
    TLogPositions Positions;
    TStringList ProcessListLog;
};

// Rebuilds the package's report (work folder + PackageFileName + ".dul"). The new report replaces the old
// one in one step: when it cannot be written the old report stays as it was. False then, or when the
// package name is not a plain file name.
bool SaveInstallLogs(const TInstallLogRequest& request);

// Start-up: every "*.pre" whose status asks for a check after a restart, and whose machine has restarted
// since (boot time after InstallTime, or the ".restart" marker gone), is verified again; updated devices
// mark their report and install record, the package becomes Installed, and the request is cleared.
void CheckInstallationAfterReboot();

// Marks the device updated in the report work folder + name + ".dul" (its after-reboot reading and
// serialized record appended). False when there is no report or no section for the device.
bool MarkDulAsInstalled(TDevice& device, const std::string& name);

// The user's profile folder as the report masks it (parent of Documents, lower case); empty when unknown.
std::string ReportUserPath();

// The ".restart" marker of a package that wants a second look after the next reboot: an empty file that
// Windows is asked to delete at the next boot, so its absence proves the restart. When Windows refuses,
// the marker goes at once (the boot time then decides alone). False when there is no marker afterwards.
bool CreateRestartMarker(const std::string& name);

// Work folder + name + ext, or "" when name is not a plain file name.
std::string PackageFilePath(const std::string& name, std::string_view ext);

} // namespace install
