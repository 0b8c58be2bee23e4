#pragma once
// The process-wide logger XLog: callers on any thread hand it a line; a low-priority thread writes
// batches into "program.log" of the work folder; errors also go at once, as a block with the preceding
// log lines, into "program_error.log". Nothing here ever throws.
// Before StartLogger (and in run modes that never start it) every call is discarded.
//
// Line formats (TIME = local time in the program's one locale format, see DateTimeToStr in FileUtils.h,
// "12/14/2026 5:03:07 AM"):
//   TIME : message[ PARAMS: params]
//   TIME ERROR (prefix): func[ MESS: mess][ PARAMS: params][ LAST_ERR (code, XXXXXXXX): system message]
//   TIME : Multiple logs: <repeated line> Count: n
//   Multiple errors: <repeated error line> Count: n
// Immediate repetitions are folded; the user's profile folder is written as "%userpath%".
//
// Threads: Info/Error only append to memory under a short lock (the calling thread never waits for a
// disk write and never waits for another thread); the logger thread moves the lines every 5 s and saves
// them every 30 s (at once from 100 pending lines or 60 s since the last save). Error blocks are written
// by the caller's thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Text put in the prefix place of lines logged without one ("TIME prefix: message", "ERROR (prefix): ...").
using TLogPrefixFunction = std::function<std::string()>;

class XLog {
public:
    static void Info(std::string_view message, std::string_view params = {});
    static void Error(std::string_view func, std::string_view mess, std::string_view params = {},
                      uint32_t lastError = 0);
    static void CustomInfo(std::string_view prefix, std::string_view message, std::string_view params = {});
    static void CustomError(std::string_view prefix, std::string_view func, std::string_view mess,
                            std::string_view params = {}, uint32_t lastError = 0);

    // Writes everything pending now; with terminate the logger stops (its thread is joined).
    static void SaveAllLogs(bool terminate);
    // Appends "Last log entries:" and up to 21 lines before the main log's last line; false without logger.
    static bool AddLastLogs(std::vector<std::string>& list);
    // Every line of this run (empty without logger).
    static std::vector<std::string> GetNonTrackLogs();
    // The log folder, with a trailing backslash (empty before StartLogger).
    static std::string GetLogFolder();
    // Writes the lines to the file as the batch writer does (rotation included) and empties the list;
    // the lines stay when the file cannot be written.
    static void SaveLogToFileExt(const std::string& fileName, std::vector<std::string>& lines,
                                 bool onTerminate);

    // Full names of the main and the error log ("" before StartLogger).
    static std::string GetLogName();
    static std::string GetLogErrorName();

    // The debug window's "clear": drops the pending lines, the run list and the repetition counts, and
    // deletes the main and error logs of the current names with their "_prev" generations.
    static void ClearAllLogs();
    // Writes every pending line, repetition counts included, so that the files are complete for a
    // report; no log file stays open afterwards. The logger keeps running.
    static void CloseAllLogs();
    // Installs (empty function: removes) the prefix of lines logged through Info and Error. The function
    // runs on the logging thread and must not log.
    static void RegisterLogPrefixFunction(TLogPrefixFunction function);
    // Hands an exception caught on any thread to the application's handler (SetGlobalExceptionHandler)
    // on the main thread and returns when it has run. Does nothing without a handler or while the
    // process is ending.
    static void SynchronizeGlobalException(const std::string& sender, std::exception_ptr exception);
};

// The application's handler of exceptions that escaped a thread; the GUI installs its own.
using TGlobalExceptionHandler = std::function<void(const std::string& sender, std::exception_ptr exception)>;
void SetGlobalExceptionHandler(TGlobalExceptionHandler handler);

// Debug aids, on when "c:\debug.log.pc" exists on the machine (tested once per process, at the first error
// that could use them). Core has no windows: the GUI installs the two views.
struct TLogDebugHooks {
    // Called on the main thread after each error: the previous and the current main log one after the
    // other, and the run list. A worker's error waits for the main thread to run it (one worker at a
    // time; a worker that cannot get its turn within 1 s shows nothing).
    std::function<void(const std::string& logText, const std::vector<std::string>& runList)> showDebugWindow;
    // An error logged after the stop flag was set; called on the logging thread (onMainThread tells which).
    std::function<void(const std::string& errorLine, bool onMainThread)> showTerminateError;
};
void SetLogDebugHooks(TLogDebugHooks hooks);
bool IsLogDebugMode();
// Forgets the result of the file test, so that the next error tests again.
void ResetLogDebugCheck();

// Creates and starts the logger unless the stop flag is set; with a logger running only the folder changes.
void StartLogger(const std::string& folder);
void StartCapture();
// Returns the lines captured so far; with stop, capturing ends.
std::vector<std::string> StopCapture(bool stop);
bool IsLoggerRunning();
// Clears the thread's alive flag and waits up to 3 s for it to be set again.
bool WaitLoggerAlive();
// Packs logs (and unless logsOnly the state files of the folder) into folder + archiveName (ZIP).
// folder empty: the log folder. Returns the archive's path, or "" when packing failed.
std::string CreateReportArchive(const std::string& folder, const std::string& archiveName, bool logsOnly);

// Process-wide switches.
// The "/COLLECT" run writes "program_c.log" and "program_c_error.log".
void SetLogNamesCollect(bool collect);
// Set at the end of a run: the logger thread ends and StartLogger does nothing any more in this process.
void SetLoggerStopFlag(bool stop);
bool GetLoggerStopFlag();
// Tests: ends the logger and clears the run's switches (stop flag, collect names, capture, exception
// report, debug check), so the next test starts as a new process would.
void ResetLoggerForTesting();
// While an exception report is prepared, lines go neither to the run list nor to the capture list.
void SetExceptionReportInProgress(bool inProgress);
// The profile folder masked as "%userpath%" (default: the parent of the Documents folder, taken when the
// logger starts). Empty turns masking off.
void SetLogUserPath(const std::string& path);
// The masked profile folder (lower case), for text that leaves the machine outside the logs.
std::string GetLogUserPath();
// The extended INF error log written in this process, added to the diagnostic archive.
void SetInfErrorLogPath(const std::string& path);

// The plain file logger of the driver-file dump, shared with the 64-bit helper: one UTF-16 line per error
// in "InternalLogsDoNotCopyToProduction\errors.log" below the dump folder.
class XDumpLog {
public:
    XDumpLog();
    ~XDumpLog();
    XDumpLog(const XDumpLog&) = delete;
    XDumpLog& operator=(const XDumpLog&) = delete;

    bool Open(const std::string& dumpFolder);
    void Close();
    bool IsOpen() const;
    // lastError -1: no system error part.
    void Error(std::string_view func, std::string_view mess, int64_t lastError, std::string_view params);

private:
    struct Impl;
    Impl* impl_;
};
