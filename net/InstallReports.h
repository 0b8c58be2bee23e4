#pragma once
// Installation reports to the update server. A report (".dul", net/ReportFile.h) becomes one encoded
// statistics record per device that is due, POSTed to "/stat/install" (acceptable installation) or
// "/stat/install_ex"; a device that was not updated also sends the packed report as "File".
//
// A device is reported once per offered driver: "NotifiedDateNew" in its install record holds the Date2
// last reported. A report stays pending ([Settings] Upload) until every due device of it went out; it
// expires unsent after 7 days, or after 60 days of database age for an old-system package.
//
// Threads: every send runs on a worker (TUploadThread), never on the caller's thread, since a failed try
// waits 60 s (300 s after 503) before its second one. One report is sent by one worker at a time; a
// second one for the same report waits for the first. Nothing here throws.

#include "net/ReportFile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace net {

// Sends the due devices of one report synchronously on the calling thread (a worker's).
void SendInstallStatistics(const std::string& reportPath);

// Checks that the report (a bare name in the work folder) is pending and fresh and starts a TUploadThread
// for it; true when a thread was started.
bool UploadToInstallStat(const std::string& fileName);

// Start-up: every pending "*.dul" of the work folder is uploaded again. Runs its pass on a worker.
void CheckUploadToInstallStat();

// Start-up and uninstall: every "*.install_started" marker turns its report into a broken-installation
// report, which is sent; the marker goes (or gets an "_ignore" companion). Runs on a worker.
void CheckUnfinishedInstallations();
// The same pass on the calling thread (the uninstall run, which ends the process right after).
void CheckUnfinishedInstallationsNow();

// Appends header and the last 100 lines of the log file (escaped) to the report; nothing when the log
// cannot be read.
void AppendLogTail(TReportFile& report, std::string_view header, const std::string& logPath);

// One device's statistics record (CR LF joined, no final line break), before encoding.
struct TStatisticsRecordInput {
    int64_t DriverID = 0;
    bool Success = false;
    std::string Error;  // used when !Success
    std::string Status; // used when !Success: device status [+ issue]
    std::string Time;   // "" gives "0"
    std::string PC;     // 40 hex digits
    std::string Repair; // "" gives "nothing"
};
std::string BuildStatisticsRecord(const TStatisticsRecordInput& in);

// The machine identifier of the records: a SHA-1 (40 upper-case hex digits) of the Windows installation's
// identity, the same at every run.
std::string MachineIdentifier();

// The upload worker of one report. Start() runs it detached; the object frees itself at the end.
class TUploadThread {
public:
    TUploadThread(bool isNewSystem, std::string fileName)
        : IsNewSystem(isNewSystem), FileName(std::move(fileName)) {}
    // Takes ownership; true when the worker started.
    static bool Start(TUploadThread* thread);

    const bool IsNewSystem;
    const std::string FileName; // relative to the work folder

private:
    void Execute();
};

// Waits until no upload worker (nor start-up pass) runs; false on time-out. For shutdown and tests.
bool WaitForReportUploads(uint32_t timeoutMs);
// Set while Windows shuts down: no new upload starts.
void SetForceStopWaiting(bool stop);

} // namespace net
