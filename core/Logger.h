#pragma once
// The process-wide logger XLog: callers on any thread hand it a line; a low-priority thread writes
// batches into "program.log" of the work folder; errors also go at once, as a block with the preceding
// log lines, into "program_error.log". Nothing here ever throws.
// Before StartLogger (and in run modes that never start it) every call is discarded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class XLog {
public:
    static void Info(std::string_view message, std::string_view params = {});
    static void Error(std::string_view func, std::string_view mess, std::string_view params = {},
                      uint32_t lastError = 0);
    static void CustomInfo(std::string_view prefix, std::string_view message, std::string_view params = {});
    static void CustomError(std::string_view prefix, std::string_view func, std::string_view mess,
                            std::string_view params = {}, uint32_t lastError = 0);

    static void SaveAllLogs(bool terminate);
    static bool AddLastLogs(std::vector<std::string>& list);
    static std::vector<std::string> GetNonTrackLogs();
    static std::string GetLogFolder();
    static void SaveLogToFileExt(const std::string& fileName, std::vector<std::string>& lines, bool onTerminate);
};

void StartLogger(const std::string& folder);
void StartCapture();
std::vector<std::string> StopCapture(bool stop);
bool IsLoggerRunning();
bool WaitLoggerAlive();
std::string CreateReportArchive(const std::string& folder, const std::string& archiveName, bool logsOnly);
