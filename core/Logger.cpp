/*
 * Buffered logging with a background saver thread. Callers of XLog::Info and XLog::Error build a
 * timestamped line with the user path masked, then append it under lineMutex to an in-memory
 * buffer and to the run or capture list; consecutive repeats are folded into a count. The thread
 * started by StartLogger moves the buffer into the pending list every 5 s and checks every 30 s
 * whether a batch should be appended to the main log; SaveAllLogs forces both steps. Each new
 * error also writes a block to the error log that holds the last lines of the main log, and may
 * call the debug hooks. StartLogger must run before any line is kept, and SaveAllLogs(true) or the
 * stop flag ends the logger.
 */
#include "core/Logger.h"

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/FileUtils.h"
#include "core/MainThread.h"
#include "core/ProcessUtils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The logger thread calls BatchSave(false) at most once per this many milliseconds; BatchSave
// itself decides whether anything is written.
constexpr uint32_t kSaveTimeOut = 30000; // fTimeOut
// Milliseconds between two moves of the caller-side buffer into the pending list by the logger
// thread.
constexpr uint32_t kAddTimeOut = 5000;   // fAddTimeOut
constexpr size_t kBatchLines = 100;      // an unforced save waits for this many lines...
constexpr uint64_t kBatchAge = 60000;    // ...or this long since the last save
// Bytes above which Rotate moves a log to its "_prev.log" name before the next append.
constexpr int64_t kRotateSize = 400000;
// AppendLastLogs copies at most this many lines: with 30 lines in the log, i runs from 8 to 28,
// which is 21 lines, and the last line is skipped.
constexpr int kBlockLines = 21;

// Lock order: fileMutex before lineMutex. Callers of Info take only lineMutex, so they never wait for a
// disk write; the logger thread and error writers take fileMutex for the files and pending lines.
struct LoggerState {
    // Guards buffer, the last-line texts and counts, runList, captureList, capturing, userPath and
    // userPathSet.
    std::mutex lineMutex;
    // Deques: appending under lineMutex never moves the lines already held (a growing vector did, and
    // every caller of Info waited for it).
    std::deque<std::string> buffer; // Buffer
    // Masked text of the last info and the last error line, without time, compared by LogMsg to
    // fold repeats; the counts hold the repeats folded since, later written as a "Multiple ..."
    // line.
    std::string lastLog, lastError;
    int lastLogCount = 0, lastErrorCount = 0;
    // Every emitted line of the run, returned by GetNonTrackLogs; while capturing, lines go to
    // captureList instead, and neither list gets lines during an exception report.
    std::deque<std::string> runList;
    std::deque<std::string> captureList;
    bool capturing = false;

    // Recursive because SaveLogToFileExt takes it again while BatchSave, WriteErrorBlock or
    // SaveAllLogs already hold it.
    std::recursive_mutex fileMutex;
    // Lines waiting for the disk; SaveLogToFileExt clears them only when the write succeeds, so a
    // failed write keeps them for the next attempt.
    std::vector<std::string> pending; // LogStringList
    // Tick count of the last batch save attempt, compared with kBatchAge.
    uint64_t lastSaveTick = 0;

    std::string userPath; // lower case; guarded by lineMutex
    // Set by SetLogUserPath so that StartLogger does not replace that path with the default one.
    bool userPathSet = false;
    std::atomic<uint64_t> userPathVersion{0}; // bumped on each change, so threads can mask with a copy
    std::atomic<int> biasMinutes{0};          // the machine's time zone, read when the logger starts

    // Guards folder and infErrorLog.
    std::mutex configMutex;
    std::string folder; // with trailing backslash
    // Path of an extra file that CreateReportArchive adds when it is set and logsOnly is false.
    std::string infErrorLog;

    // Serializes StartLogger with a terminating SaveAllLogs, so a restart cannot slip in between
    // stopping the thread and clearing exists.
    std::mutex lifeMutex;
    // The thread waits on threadCv with a 100-ms timeout; StopThread and SetLoggerStopFlag notify
    // it, and the thread notifies WaitLoggerAlive after setting alive.
    std::mutex threadMutex;
    std::condition_variable threadCv;
    bool terminateThread = false;
    std::thread thread;

    // exists: lines are accepted; shuttingDown: the final flush runs and new lines are dropped;
    // alive: set by each round of the thread; collect: selects the "_c" file names; stopFlag: ends
    // the thread and blocks StartLogger; exceptionReport: keeps lines out of the run and capture
    // lists.
    std::atomic<bool> exists{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> alive{false};
    std::atomic<bool> collect{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> exceptionReport{false};

    std::mutex hookMutex;
    std::atomic<bool> hasPrefixFunction{false};
    TLogPrefixFunction prefixFunction;
    TGlobalExceptionHandler exceptionHandler;
    std::atomic<bool> hasDebugHooks{false};
    TLogDebugHooks debugHooks;
    std::atomic<int> debugMode{-1};         // -1: not tested yet
    std::atomic<bool> synchronizing{false}; // IsSinchronizing
};

// Never destroyed: the logger may be called while other static objects of the process are torn down.
LoggerState& S() {
    static LoggerState* state = new LoggerState;
    return *state;
}

thread_local bool tlInFileSection = false; // this thread writes a log file now
// Keeps WriteErrorBlock from starting again on this thread when saving the logs itself logs an
// error.
thread_local bool tlInErrorBlock = false;
// Keeps AfterError from running again on this thread when a debug hook logs an error.
thread_local bool tlInDebugHook = false;

// Sets the flag for its scope and restores the earlier value, so nested guards on one flag leave
// it set until the outermost guard ends.
struct FlagGuard {
    explicit FlagGuard(bool& f) : flag(f), old(f) { flag = true; }
    ~FlagGuard() { flag = old; }
    bool& flag;
    bool old;
};

std::string Folder() {
    std::lock_guard<std::mutex> lock(S().configMutex);
    return S().folder;
}

std::string UserPath() {
    std::lock_guard<std::mutex> lock(S().lineMutex);
    return S().userPath;
}

// This thread's copy of the user path: masking a line then needs no lock.
const std::string& ThreadUserPath() {
    // No version equals UINT64_MAX in practice, so the first call on each thread copies the path.
    thread_local uint64_t version = UINT64_MAX;
    thread_local std::string copy;
    const uint64_t now = S().userPathVersion.load(std::memory_order_acquire);
    // Only a changed version costs a lock; otherwise the cached copy is returned.
    if (now != version) {
        copy = UserPath();
        version = now;
    }
    return copy;
}

void SetUserPathLocked(std::string path) {
    S().userPath = std::move(path);
    // Bumped after the store and while lineMutex is held, so a thread that sees the new version
    // and then reads under the lock gets the new path.
    S().userPathVersion.fetch_add(1, std::memory_order_acq_rel);
}

// TIME of a line; formatting once per second and thread keeps Info cheap.
std::string TimeText() {
    thread_local int64_t cachedSecond = INT64_MIN;
    thread_local std::string cachedText;
    // UTC plus the bias taken at start: asking the machine for its time zone on every line would make
    // the callers of Info queue on its lock.
    double now = base::UtcToLocal(platform::NowUtc(), S().biasMinutes.load(std::memory_order_relaxed));
    // now is in days, so times 86400 gives seconds; floor keeps the whole second, e.g. 43203.7 s
    // becomes 43203, and the text shows the second truncated, not rounded.
    auto second = static_cast<int64_t>(std::floor(now * 86400.0));
    if (second != cachedSecond) {
        cachedSecond = second;
        // Formatted from the whole second, so every line within that second gets the same text.
        cachedText = DateTimeToStr(static_cast<double>(second) / 86400.0);
    }
    return cachedText;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string Mask(std::string line, const std::string& userPath) {
    // An empty path or a line shorter than the path cannot match; the line is returned without
    // rebuilding.
    if (userPath.empty() || line.size() < userPath.size())
        return line;
    if (!IsAscii(userPath))
        return base::ReplaceAllNoCase(line, userPath, "%userpath%");
    std::string out;
    size_t copied = 0;
    const size_t m = userPath.size();
    for (size_t i = 0; i + m <= line.size();) {
        size_t k = 0;
        // Only the line's characters are lowered; userPath is already lower case (DefaultUserPath
        // and SetLogUserPath lower it), which makes the match case-insensitive.
        while (k < m && LowerAscii(line[i + k]) == userPath[k])
            ++k;
        if (k == m) {
            out.append(line, copied, i - copied);
            out += "%userpath%";
            // Scanning resumes after the match, so matches never overlap.
            i += m;
            copied = i;
        } else {
            ++i;
        }
    }
    // A match always leaves copied at least m, which is above 0, so 0 means nothing matched and
    // the line is returned unchanged.
    if (copied == 0)
        return line;
    out.append(line, copied);
    return out;
}

std::string DefaultUserPath() {
    std::string docs =
        platform::ExcludeTrailingBackslash(platform::GetShellFolder(platform::Csidl::Personal));
    if (docs.empty())
        return {};
    std::string parent = platform::ExcludeTrailingBackslash(platform::ExtractFilePath(docs));
    return base::ToLower(parent);
}

// Caller holds lineMutex. `copy`, when given, is the text already copied outside the lock.
void EmitLocked(std::string text, std::string* copy = nullptr) {
    LoggerState& s = S();
    if (!s.exceptionReport.load(std::memory_order_relaxed)) {
        std::deque<std::string>& list = s.capturing ? s.captureList : s.runList;
        if (copy)
            list.push_back(std::move(*copy));
        else
            list.push_back(text);
    }
    s.buffer.push_back(std::move(text));
}

// Log names in the configured folder; collect switches to the "_c" names. Empty when no folder is
// set, which makes every writer skip.
std::string LogNameFor(bool error) {
    std::string folder = Folder();
    if (folder.empty())
        return {};
    bool collect = S().collect.load();
    if (error)
        return folder + (collect ? "program_c_error.log" : "program_error.log");
    return folder + (collect ? "program_c.log" : "program.log");
}

// Moves the caller-side buffer into the pending list. Caller holds fileMutex.
void MoveBufferLocked() {
    LoggerState& s = S();
    std::deque<std::string> moved;
    {
        std::lock_guard<std::mutex> lock(s.lineMutex);
        // Only the swap is done under lineMutex; moving the lines into pending happens after it,
        // so callers of Info do not wait for it.
        moved.swap(s.buffer);
    }
    s.pending.insert(s.pending.end(), std::make_move_iterator(moved.begin()),
                     std::make_move_iterator(moved.end()));
}

// Appends pending lines to the main log when forced, or when the batch size or age is reached;
// without a folder the lines are dropped, since nothing could ever write them.
void BatchSave(bool force) {
    LoggerState& s = S();
    std::lock_guard<std::recursive_mutex> lock(s.fileMutex);
    if (Folder().empty()) {
        s.pending.clear();
        return;
    }
    uint64_t now = platform::GetTickCount64();
    if (!force && s.pending.size() < kBatchLines && now - s.lastSaveTick < kBatchAge)
        return;
    {
        std::lock_guard<std::mutex> lines(s.lineMutex);
        // Error repeats still counted are added to the batch, so the count reaches the file even
        // if no different error follows.
        if (s.lastErrorCount > 0) {
            s.pending.push_back("Multiple errors:" + s.lastError +
                                " Count: " + std::to_string(s.lastErrorCount));
            s.lastErrorCount = 0;
        }
    }
    // The tick is updated even when the write fails, so a failed batch waits for the next
    // threshold unless forced.
    XLog::SaveLogToFileExt(LogNameFor(false), s.pending, false);
    s.lastSaveTick = now;
}

// The previous generation is replaced in one step; when that is impossible the log simply keeps
// growing, so no line is ever lost to rotation.
void Rotate(const std::string& fileName) {
    // Names of fewer than 4 characters cannot lose their extension; files up to 400000 bytes stay
    // as they are.
    if (fileName.size() < 4 || platform::GetFileSize(fileName) <= kRotateSize)
        return;
    // Drops the last 4 characters, e.g. "program.log" becomes "program_prev.log".
    std::string prev = fileName.substr(0, fileName.size() - 4) + "_prev.log";
    platform::MoveFileReplace(fileName, prev);
}

// Lines of the main log as it is on disk now; empty without folder or when the file cannot be
// read.
std::vector<std::string> ReadMainLogLines() {
    std::string bytes, text;
    std::string name = LogNameFor(false);
    if (name.empty() || !platform::ReadFileBytes(name, bytes))
        return {};
    base::DecodeText(bytes, base::TextEncoding::Auto, text);
    return base::SplitLines(text);
}

// "Last log entries:" and the lines count-22 .. count-2 of the main log (its last line is the newest).
void AppendLastLogs(std::vector<std::string>& out) {
    out.push_back("Last log entries:");
    std::vector<std::string> lines = ReadMainLogLines();
    int count = static_cast<int>(lines.size());
    // With fewer than 2 lines the range is empty and only the heading is added.
    for (int i = std::max(0, count - kBlockLines - 1); i <= count - 2; ++i)
        out.push_back(lines[static_cast<size_t>(i)]);
}

// Writes the error line, the last main-log lines and a separator to the error log; skipped when
// this thread is already in a block or writing a log file, to avoid recursion.
void WriteErrorBlock(const std::string& maskedLine) {
    if (tlInErrorBlock || tlInFileSection)
        return;
    FlagGuard inBlock(tlInErrorBlock);
    std::string errorName = LogNameFor(true);
    if (errorName.empty())
        return;
    // Flushes first, so the main log already ends with the error just emitted and the copied lines
    // lead up to it.
    XLog::SaveAllLogs(false);
    LoggerState& s = S();
    std::lock_guard<std::recursive_mutex> lock(s.fileMutex);
    std::vector<std::string> block;
    // platform::Now is asked directly here, not the cached TimeText.
    block.push_back(DateTimeToStr(platform::Now()) + ": " + maskedLine);
    AppendLastLogs(block);
    block.push_back(std::string(40, '='));
    XLog::SaveLogToFileExt(errorName, block, false);
}

// Folds, emits and, for errors, reports one line; isError selects which last-line text and count
// are used.
void LogMsg(std::string line, bool isError) {
    LoggerState& s = S();
    // No line is kept before StartLogger or during the final flush.
    if (!s.exists.load(std::memory_order_acquire) || s.shuttingDown.load(std::memory_order_relaxed))
        return;
    std::string time = TimeText();
    bool capturing, emitted = false;
    // Everything a new line needs is built and allocated before the lock; under it only moves remain.
    std::string masked = Mask(std::move(line), ThreadUserPath());
    std::string text;
    text.reserve(time.size() + 1 + masked.size());
    text.append(time).append(1, ' ').append(masked);
    std::string listCopy = text;
    std::string errorLine = isError ? masked : std::string();
    {
        std::lock_guard<std::mutex> lock(s.lineMutex);
        capturing = s.capturing;
        std::string& last = isError ? s.lastError : s.lastLog;
        int& count = isError ? s.lastErrorCount : s.lastLogCount;
        // A repeat of the last line of the same kind only counts, and only while not capturing; an
        // empty text while the last text is still empty is neither counted nor emitted.
        if (!capturing && masked == last) {
            if (!last.empty())
                ++count;
        } else {
            // Both pending counts are written before the new line, errors first; e.g. "A" three
            // times then "B" gives "A", "... Multiple logs: A Count: 2", "B".
            if (s.lastErrorCount > 0) {
                EmitLocked("Multiple errors: " + s.lastError + " Count: " + std::to_string(s.lastErrorCount));
                s.lastErrorCount = 0;
            }
            if (s.lastLogCount > 0) {
                EmitLocked(time + " : Multiple logs: " + s.lastLog +
                           " Count: " + std::to_string(s.lastLogCount));
                s.lastLogCount = 0;
            }
            EmitLocked(std::move(text), &listCopy);
            // last takes the new text; the old text, now in masked, is freed when masked goes out
            // of scope after the lock.
            last.swap(masked); // the old text is freed after the lock
            emitted = true;
        }
    }
    // A folded repetition gets no block of its own: the block shows the error as the log's last line.
    if (isError && emitted)
        WriteErrorBlock(errorLine);
    // While capturing, each line goes to disk at once; skipped while this thread writes a log
    // file, which would re-enter.
    if (capturing && !tlInFileSection)
        XLog::SaveAllLogs(false);
}

// e.g. prefix "Scan", func "Load", lastError 5 gives "ERROR (Scan): Load LAST_ERR (5, 00000005): "
// followed by the system message.
std::string ErrorLine(std::string_view prefix, std::string_view func, std::string_view mess,
                      std::string_view params, uint32_t lastError) {
    std::string line = "ERROR (";
    line += prefix;
    line += "): ";
    line += func;
    if (!mess.empty()) {
        line += " MESS: ";
        line += mess;
    }
    if (!params.empty()) {
        line += " PARAMS: ";
        line += params;
    }
    if (lastError != 0) {
        char hex[16];
        // Eight zero-padded upper-case hex digits; 16 bytes hold them and the terminator.
        std::snprintf(hex, sizeof hex, "%08X", lastError);
        line += " LAST_ERR (" + std::to_string(lastError) + ", " + hex +
                "): " + platform::SystemErrorMessage(lastError);
    }
    return line;
}

// "prefix: message" plus " PARAMS: params" when given; an empty prefix yields ": message".
std::string InfoLine(std::string_view prefix, std::string_view message, std::string_view params) {
    std::string line(prefix);
    line += ": ";
    line += message;
    if (!params.empty()) {
        line += " PARAMS: ";
        line += params;
    }
    return line;
}

// The prefix of lines logged without one; the function runs outside every lock of the logger.
std::string RegisteredPrefix() {
    LoggerState& s = S();
    // Lock-free fast path when no function is registered.
    if (!s.hasPrefixFunction.load(std::memory_order_acquire))
        return {};
    TLogPrefixFunction fn;
    {
        std::lock_guard<std::mutex> lock(s.hookMutex);
        // Copied under hookMutex and called outside it, so the function may log or register
        // without deadlock; an exception from it gives an empty prefix.
        fn = s.prefixFunction;
    }
    try {
        return fn ? fn() : std::string();
    } catch (...) {
        return {};
    }
}

// A copy, so the hooks run without hookMutex.
TLogDebugHooks DebugHooks() {
    std::lock_guard<std::mutex> lock(S().hookMutex);
    return S().debugHooks;
}

std::string ReadLogText(const std::string& name) {
    std::string bytes, text;
    if (!name.empty() && platform::ReadFileBytes(name, bytes))
        base::DecodeText(bytes, base::TextEncoding::Auto, text);
    return text;
}

// Shows the previous and current main log plus the run list through the hook, directly on the main
// thread and through TMainThread::Synchronize from any other thread.
void ShowDebugWindow(const TLogDebugHooks& hooks) {
    LoggerState& s = S();
    auto show = [&hooks] {
        std::string name = LogNameFor(false);
        std::string prev = name.size() > 4 ? name.substr(0, name.size() - 4) + "_prev.log" : std::string();
        hooks.showDebugWindow(ReadLogText(prev) + ReadLogText(name), XLog::GetNonTrackLogs());
    };
    if (TMainThread::IsMainThread()) {
        show();
        return;
    }
    // One hand-over at a time; a worker that cannot get its turn within a second shows nothing.
    bool expected = false;
    // On failure compare_exchange writes the current value into expected, so it is reset; 100
    // rounds of 10 ms make about one second.
    for (int round = 0; !s.synchronizing.compare_exchange_strong(expected, true); ++round) {
        if (round >= 100)
            return;
        expected = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Clears the flag on every exit, including an exception from Synchronize.
    struct Release {
        ~Release() { S().synchronizing = false; }
    } release;
    TMainThread::Synchronize(show);
}

// The debug aids after an error has been logged (or dropped because the logger has ended).
void AfterError(const std::string& line) {
    // Runs only with a hook set, in debug mode and outside a hook already running on this thread.
    LoggerState& s = S();
    if (tlInDebugHook || !s.hasDebugHooks.load(std::memory_order_acquire) || !IsLogDebugMode())
        return;
    FlagGuard inHook(tlInDebugHook);
    TLogDebugHooks hooks = DebugHooks();
    // After the stop flag only the terminate hook runs, with the line masked here because
    // ErrorLine's text is not masked; the second argument says whether this is the main thread.
    if (s.stopFlag.load()) {
        if (hooks.showTerminateError)
            hooks.showTerminateError(Mask(line, UserPath()), TMainThread::IsMainThread());
        return;
    }
    // The main thread may already be waiting for this worker while the process ends.
    if (hooks.showDebugWindow && IsLoggerRunning() && !TMainThread::Terminating())
        ShowDebugWindow(hooks);
}

// Builds the error line once, logs it while the logger exists, and passes it to the debug aids.
void LogError(std::string_view prefix, std::string_view func, std::string_view mess, std::string_view params,
              uint32_t lastError) {
    LoggerState& s = S();
    bool running = s.exists.load(std::memory_order_acquire);
    // After the stop flag the logger is gone, but the debug aids still show late errors.
    if (!running && !(s.stopFlag.load() && s.hasDebugHooks.load(std::memory_order_acquire)))
        return;
    platform::LastErrorKeeper keep;
    try {
        std::string line = ErrorLine(prefix, func, mess, params, lastError);
        if (running)
            LogMsg(line, true);
        AfterError(line);
    } catch (...) {
    }
}

// Each round marks the thread alive, moves the buffer every 5 s and offers a batch every 30 s,
// then waits up to 100 ms.
void ThreadMain() {
    LoggerState& s = S();
    uint64_t now = platform::GetTickCount64();
    uint64_t nextAdd = now + kAddTimeOut;
    uint64_t nextSave = now + kSaveTimeOut;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.threadMutex);
            s.alive = true;
            s.threadCv.notify_all();
            // Leaves the loop under threadMutex, the same lock StopThread sets terminateThread
            // under.
            if (s.terminateThread || s.stopFlag.load())
                break;
        }
        try {
            now = platform::GetTickCount64();
            if (now >= nextAdd) {
                std::lock_guard<std::recursive_mutex> lock(s.fileMutex);
                MoveBufferLocked();
                nextAdd = now + kAddTimeOut;
            }
            if (now >= nextSave) {
                BatchSave(false);
                nextSave = now + kSaveTimeOut;
            }
        } catch (const std::exception& e) {
            XLog::Error("XLog.Execute", "Common error", e.what());
            if (!s.stopFlag.load() && !s.shuttingDown.load())
                XLog::SynchronizeGlobalException("XLog", std::current_exception());
        } catch (...) {
            XLog::Error("XLog.Execute", "Common error", "unknown exception");
            if (!s.stopFlag.load() && !s.shuttingDown.load())
                XLog::SynchronizeGlobalException("XLog", std::current_exception());
        }
        // A real wait, not platform::Sleep: a fake clock in tests must not make this loop spin.
        std::unique_lock<std::mutex> lock(s.threadMutex);
        s.threadCv.wait_for(lock, std::chrono::milliseconds(100),
                            [&s] { return s.terminateThread || s.stopFlag.load(); });
    }
    // terminateThread was read under threadMutex when the loop ended, so it still tells which of
    // the two ways ended it.
    if (!s.terminateThread) {
        // Ended by the stop flag: this thread clears the logger itself.
        s.shuttingDown = true;
        try {
            std::lock_guard<std::recursive_mutex> lock(s.fileMutex);
            MoveBufferLocked();
            // Forced, so every buffered line is written before exists is cleared.
            BatchSave(true);
        } catch (...) {
        }
        s.exists = false;
    }
}

// Sets the flag under threadMutex so the waiting thread sees it, wakes it and waits for it; on the
// logger thread itself join is not allowed, so it is detached.
void StopThread() {
    LoggerState& s = S();
    {
        std::lock_guard<std::mutex> lock(s.threadMutex);
        s.terminateThread = true;
    }
    s.threadCv.notify_all();
    if (s.thread.joinable()) {
        if (s.thread.get_id() == std::this_thread::get_id())
            s.thread.detach();
        else
            s.thread.join();
    }
}

// Registered once through atexit: final flush and stop at normal process exit.
void AtExitFlush() {
    XLog::SaveAllLogs(true);
}

} // namespace

// ---- XLog ----

void XLog::Info(std::string_view message, std::string_view params) {
    // Checked before the prefix function runs, so a stopped logger costs nothing.
    if (!S().exists.load(std::memory_order_acquire))
        return;
    platform::LastErrorKeeper keep;
    try {
        LogMsg(InfoLine(RegisteredPrefix(), message, params), false);
    } catch (...) {
    }
}

void XLog::Error(std::string_view func, std::string_view mess, std::string_view params, uint32_t lastError) {
    // Also passes after the stop flag, so LogError can still run the debug aids for late errors.
    if (!S().exists.load(std::memory_order_acquire) && !S().stopFlag.load())
        return;
    std::string prefix;
    {
        platform::LastErrorKeeper keep;
        prefix = RegisteredPrefix();
    }
    LogError(prefix, func, mess, params, lastError);
}

// As Info, with the caller's prefix instead of the registered one.
void XLog::CustomInfo(std::string_view prefix, std::string_view message, std::string_view params) {
    if (!S().exists.load(std::memory_order_acquire))
        return;
    platform::LastErrorKeeper keep;
    try {
        LogMsg(InfoLine(prefix, message, params), false);
    } catch (...) {
    }
}

void XLog::CustomError(std::string_view prefix, std::string_view func, std::string_view mess,
                       std::string_view params, uint32_t lastError) {
    // No check here; LogError decides whether the logger or the debug aids take the line.
    LogError(prefix, func, mess, params, lastError);
}

// Forced flush; with terminate it also stops the thread, clears the run list and marks the logger
// gone.
void XLog::SaveAllLogs(bool terminate) {
    LoggerState& s = S();
    if (!s.exists.load())
        return;
    platform::LastErrorKeeper keep;
    try {
        // Set before the flush, so lines arriving meanwhile are dropped rather than left in the
        // buffer.
        if (terminate)
            s.shuttingDown = true;
        {
            std::lock_guard<std::recursive_mutex> lock(s.fileMutex);
            MoveBufferLocked();
            BatchSave(true);
        }
        if (terminate) {
            // Lock order here is lifeMutex, then StopThread's threadMutex, then lineMutex.
            std::lock_guard<std::mutex> life(s.lifeMutex);
            StopThread();
            std::lock_guard<std::mutex> lock(s.lineMutex);
            s.runList.clear();
            s.runList.shrink_to_fit();
            s.exists = false;
        }
    } catch (...) {
    }
}

// Flushes first, so the appended "Last log entries:" lines include everything logged so far.
bool XLog::AddLastLogs(std::vector<std::string>& list) {
    if (!IsLoggerRunning())
        return false;
    try {
        SaveAllLogs(false);
        std::lock_guard<std::recursive_mutex> lock(S().fileMutex);
        AppendLastLogs(list);
        return true;
    } catch (...) {
        return false;
    }
}

// A copy of the run list, taken under lineMutex.
std::vector<std::string> XLog::GetNonTrackLogs() {
    LoggerState& s = S();
    if (!s.exists.load())
        return {};
    std::lock_guard<std::mutex> lock(s.lineMutex);
    return {s.runList.begin(), s.runList.end()};
}

std::string XLog::GetLogFolder() {
    return Folder();
}

std::string XLog::GetLogName() {
    return LogNameFor(false);
}

std::string XLog::GetLogErrorName() {
    return LogNameFor(true);
}

// Rotates, then appends the lines joined by CR LF to an existing file (shared write, one retry
// after 100 ms) or writes a new UTF-8 file with byte-order mark; lines is cleared only on success.
void XLog::SaveLogToFileExt(const std::string& fileName, std::vector<std::string>& lines,
                            bool /*onTerminate*/) {
    std::string folder = Folder();
    if (folder.empty() || lines.empty() || fileName.empty())
        return;
    platform::LastErrorKeeper keep;
    try {
        std::lock_guard<std::recursive_mutex> lock(S().fileMutex);
        // Errors logged from inside this write neither write error blocks nor trigger capture
        // flushes.
        FlagGuard inFile(tlInFileSection);
        Rotate(fileName);
        if (platform::FileExists(fileName)) {
            platform::File f;
            auto open = [&] {
                return platform::File::Open(fileName, platform::FILE_APPEND_DATA | platform::GENERIC_WRITE,
                                            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                            platform::OPEN_EXISTING, f);
            };
            if (!open()) {
                platform::Sleep(100);
                if (!open())
                    return;
            }
            // Trimmed as one text, not line by line, then ended with CR LF.
            std::string text = base::Trim(base::Join(lines, "\r\n")) + "\r\n";
            if (f.Seek(0, 2) && f.Write(text))
                lines.clear();
            return;
        }
        platform::ForceDirectories(folder);
        if (TrySaveStringList(lines, fileName, base::TextEncoding::Utf8Bom))
            lines.clear();
    } catch (...) {
    }
}

// Drops buffered and pending lines, the run list and the fold state, then deletes the main and
// error logs with their "_prev" files; the capture list stays.
void XLog::ClearAllLogs() {
    LoggerState& s = S();
    if (!s.exists.load())
        return;
    platform::LastErrorKeeper keep;
    try {
        std::lock_guard<std::recursive_mutex> files(s.fileMutex);
        {
            std::lock_guard<std::mutex> lines(s.lineMutex);
            s.buffer.clear();
            s.runList.clear();
            s.lastLog.clear();
            s.lastError.clear();
            s.lastLogCount = s.lastErrorCount = 0;
        }
        s.pending.clear();
        for (const std::string& name : {LogNameFor(false), LogNameFor(true)}) {
            // Skips empty names, which occur when no folder is set.
            if (name.size() <= 4)
                continue;
            platform::DeleteFile(name);
            platform::DeleteFile(name.substr(0, name.size() - 4) + "_prev.log");
        }
    } catch (...) {
    }
}

// Writes the repeats still counted, then flushes; the logger keeps running.
void XLog::CloseAllLogs() {
    LoggerState& s = S();
    if (!s.exists.load())
        return;
    try {
        {
            // The repetitions not yet written are part of what happened.
            std::lock_guard<std::mutex> lock(s.lineMutex);
            if (s.lastErrorCount > 0) {
                EmitLocked("Multiple errors: " + s.lastError + " Count: " + std::to_string(s.lastErrorCount));
                s.lastErrorCount = 0;
            }
            if (s.lastLogCount > 0) {
                EmitLocked(TimeText() + " : Multiple logs: " + s.lastLog +
                           " Count: " + std::to_string(s.lastLogCount));
                s.lastLogCount = 0;
            }
        }
        SaveAllLogs(false);
    } catch (...) {
    }
}

void XLog::RegisterLogPrefixFunction(TLogPrefixFunction function) {
    LoggerState& s = S();
    std::lock_guard<std::mutex> lock(s.hookMutex);
    // Stored under hookMutex; RegisteredPrefix reads the flag without a lock.
    s.hasPrefixFunction = static_cast<bool>(function);
    s.prefixFunction = std::move(function);
}

// Runs the registered handler on the main thread; skipped after the stop flag or while the main
// thread terminates.
void XLog::SynchronizeGlobalException(const std::string& sender, std::exception_ptr exception) {
    LoggerState& s = S();
    if (s.stopFlag.load() || TMainThread::Terminating())
        return;
    try {
        TGlobalExceptionHandler handler;
        {
            std::lock_guard<std::mutex> lock(s.hookMutex);
            handler = s.exceptionHandler;
        }
        if (handler)
            TMainThread::Synchronize([&] { handler(sender, exception); });
    } catch (...) {
    }
}

// ---- Module-level operations ----

void StartLogger(const std::string& folder) {
    // The folder is updated even when the logger already runs, so later saves go to the new
    // folder; the stop flag blocks any start.
    LoggerState& s = S();
    if (s.stopFlag.load())
        return;
    std::lock_guard<std::mutex> life(s.lifeMutex);
    {
        std::lock_guard<std::mutex> lock(s.configMutex);
        s.folder = folder.empty() ? std::string() : platform::IncludeTrailingBackslash(folder);
    }
    if (s.exists.load())
        return;
    // A thread that ended by the stop flag is still joinable, and assigning a new std::thread over
    // a joinable one would call std::terminate.
    if (s.thread.joinable())
        StopThread();
    std::string userPath = DefaultUserPath();
    // Read once for TimeText; a time-zone change during the run is not reflected in line times.
    s.biasMinutes = platform::GetTimeZoneBiasMinutes();
    {
        std::lock_guard<std::recursive_mutex> files(s.fileMutex);
        std::lock_guard<std::mutex> lines(s.lineMutex);
        s.buffer.clear();
        s.pending.clear();
        s.runList.clear();
        s.lastLog.clear();
        s.lastError.clear();
        s.lastLogCount = s.lastErrorCount = 0;
        s.lastSaveTick = platform::GetTickCount64();
        // A path set by SetLogUserPath is kept.
        if (!s.userPathSet)
            SetUserPathLocked(userPath);
    }
    s.terminateThread = false;
    s.shuttingDown = false;
    // Set before the thread starts, so lines logged at once are buffered.
    s.exists = true;
    try {
        s.thread = std::thread(ThreadMain);
    } catch (...) {
        s.exists = false;
        return;
    }
    static std::once_flag atExitOnce;
    // Registered once per process, however often the logger restarts.
    std::call_once(atExitOnce, [] { std::atexit(AtExitFlush); });
}

// While capturing, lines go to the capture list, repeats are not folded and each line is flushed
// to disk at once.
void StartCapture() {
    LoggerState& s = S();
    std::lock_guard<std::mutex> lock(s.lineMutex);
    s.captureList.clear();
    s.capturing = true;
}

// A copy of the captured lines; with stop false capturing goes on.
std::vector<std::string> StopCapture(bool stop) {
    LoggerState& s = S();
    std::lock_guard<std::mutex> lock(s.lineMutex);
    if (stop)
        s.capturing = false;
    return {s.captureList.begin(), s.captureList.end()};
}

bool IsLoggerRunning() {
    return S().exists.load() && !S().shuttingDown.load();
}

// Clears alive and waits up to 30 × 100 ms = 3 s for the thread to set it again, proving its loop
// still turns.
bool WaitLoggerAlive() {
    LoggerState& s = S();
    if (!IsLoggerRunning())
        return false;
    std::unique_lock<std::mutex> lock(s.threadMutex);
    s.alive = false;
    for (int round = 0; round < 30; ++round) {
        if (s.threadCv.wait_for(lock, std::chrono::milliseconds(100), [&s] { return s.alive.load(); }))
            return true;
    }
    return false;
}

// Zips the logs, a masked process list and, unless logsOnly, the INI files, the inf log and the
// status files into dir + archiveName; returns that path, or empty on failure.
std::string CreateReportArchive(const std::string& folder, const std::string& archiveName, bool logsOnly) {
    try {
        std::string dir = folder.empty() ? XLog::GetLogFolder() : platform::IncludeTrailingBackslash(folder);
        if (dir.empty())
            return {};
        XLog::SaveAllLogs(false);
        std::vector<std::string> files;
        if (!logsOnly)
            for (const char* name : {"Devices.ini", "DevicesPlus.ini", "Scan.ini", "Snapshot.ini"})
                files.push_back(dir + name);
        for (const char* name :
             {"program.log", "program_c.log", "program_prev.log", "program_c_prev.log", "program_error.log",
              "program_c_error.log", "program_error_prev.log", "program_c_error_prev.log"})
            files.push_back(dir + name);

        std::vector<std::string> processes;
        XProcess::CreateProcessList(processes, false, 0);
        std::string userPath = UserPath();
        for (std::string& line : processes)
            line = Mask(line, userPath);
        std::string processesLog = dir + "processes.log";
        if (TrySaveStringList(processes, processesLog, base::TextEncoding::Utf8Bom))
            files.push_back(processesLog);

        if (!logsOnly) {
            std::string infLog;
            {
                std::lock_guard<std::mutex> lock(S().configMutex);
                infLog = S().infErrorLog;
            }
            if (!infLog.empty())
                files.push_back(infLog);
            // Only files match; folders matching a pattern are skipped.
            for (const char* pattern : {"*.dul", "*.pre", "*.status", "*.install_started*"})
                for (const platform::FindData& fd : platform::FindFiles(dir + pattern))
                    if (!(fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
                        files.push_back(dir + fd.name);
        }
        std::string target = dir + archiveName;
        return ZipFile(files, target, true) ? target : std::string();
    } catch (const std::exception& e) {
        XLog::Error("CreateReportArchive", std::string("Common error: ") + e.what());
        return {};
    }
}

void SetLogNamesCollect(bool collect) {
    // Affects only names chosen from now on; files under the old names stay.
    S().collect = collect;
}

void SetLoggerStopFlag(bool stop) {
    S().stopFlag = stop;
    // Wakes the thread at once so it leaves its wait and does the final flush itself.
    S().threadCv.notify_all();
}

bool GetLoggerStopFlag() {
    return S().stopFlag.load();
}

// Ends the logger and clears flags, capture and the user-path choice, so the next StartLogger
// starts with the default path and a fresh debug-mode test.
void ResetLoggerForTesting() {
    XLog::SaveAllLogs(true);
    LoggerState& s = S();
    s.stopFlag = false;
    s.collect = false;
    s.exceptionReport = false;
    s.debugMode = -1;
    {
        std::lock_guard<std::mutex> lock(s.lineMutex);
        s.capturing = false;
        s.captureList.clear();
        s.userPathSet = false;
    }
    std::lock_guard<std::mutex> lock(s.configMutex);
    s.infErrorLog.clear();
}

void SetExceptionReportInProgress(bool inProgress) {
    S().exceptionReport = inProgress;
}

void SetLogUserPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(S().lineMutex);
    SetUserPathLocked(base::ToLower(platform::ExcludeTrailingBackslash(path)));
    S().userPathSet = true;
}

std::string GetLogUserPath() {
    return UserPath();
}

void SetGlobalExceptionHandler(TGlobalExceptionHandler handler) {
    std::lock_guard<std::mutex> lock(S().hookMutex);
    S().exceptionHandler = std::move(handler);
}

void SetLogDebugHooks(TLogDebugHooks hooks) {
    LoggerState& s = S();
    std::lock_guard<std::mutex> lock(s.hookMutex);
    // True when at least one of the two hooks is set.
    s.hasDebugHooks = hooks.showDebugWindow || hooks.showTerminateError;
    s.debugHooks = std::move(hooks);
}

bool IsLogDebugMode() {
    LoggerState& s = S();
    int mode = s.debugMode.load();
    if (mode < 0) {
        // Tested once and cached; ResetLogDebugCheck forces a new test.
        mode = platform::FileExists("c:\\debug.log.pc") ? 1 : 0;
        s.debugMode = mode;
    }
    return mode == 1;
}

void ResetLogDebugCheck() {
    S().debugMode = -1;
}

void SetInfErrorLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(S().configMutex);
    S().infErrorLog = path;
}

// ---- XDumpLog ----

struct XDumpLog::Impl {
    // Guards file for Open, Close and Error.
    std::mutex mutex;
    platform::File file;
};

XDumpLog::XDumpLog() : impl_(new Impl) {}

XDumpLog::~XDumpLog() {
    delete impl_;
}

// Creates the folder, reopens errors.log for appending (created when missing, others may read) and
// moves to its end; an earlier file is closed first.
bool XDumpLog::Open(const std::string& dumpFolder) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::string dir = platform::IncludeTrailingBackslash(dumpFolder) + "InternalLogsDoNotCopyToProduction";
    platform::ForceDirectories(dir);
    impl_->file.Close();
    if (!platform::File::Open(dir + "\\errors.log", platform::GENERIC_WRITE | platform::FILE_APPEND_DATA,
                              platform::FILE_SHARE_READ, platform::OPEN_ALWAYS, impl_->file))
        return false;
    return impl_->file.Seek(0, 2);
}

void XDumpLog::Close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->file.Close();
}

bool XDumpLog::IsOpen() const {
    return impl_->file.IsOpen();
}

// Line "func: mess; Params: params", plus the system message when lastError is not -1, written as
// UTF-16LE with one retry after 300 ms; dropped when no file is open.
void XDumpLog::Error(std::string_view func, std::string_view mess, int64_t lastError,
                     std::string_view params) {
    platform::LastErrorKeeper keep;
    std::string line = std::string(func) + ": " + std::string(mess) + "; Params: " + std::string(params);
    if (lastError != -1) {
        std::string msg = platform::SystemErrorMessage(static_cast<uint32_t>(lastError));
        // Trailing spaces, CR, LF and dots are removed so the message ends the line cleanly.
        while (!msg.empty() &&
               (msg.back() == ' ' || msg.back() == '\r' || msg.back() == '\n' || msg.back() == '.'))
            msg.pop_back();
        line += "; Last error: " + std::to_string(lastError) + " " + msg;
    }
    // Built before the lock, so writers only wait for the write itself.
    std::string bytes = base::Utf8ToUtf16LeBytes(line + "\r\n");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->file.IsOpen())
        return;
    if (!impl_->file.Write(bytes)) {
        platform::Sleep(300);
        impl_->file.Write(bytes);
    }
}
