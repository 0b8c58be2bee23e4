#include "core/CrashReport.h"

#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

TCrashReportSettings g_settings;
// One record per process: a second fault while the first is recorded just ends the process.
std::atomic<bool> g_reporting{false};
platform::File g_record;
// The subject, copied where a handler can read it without touching the heap.
char g_subject[160] = {};

#ifdef _WIN32
constexpr int kFatalSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT}; // the C runtime knows no SIGBUS
#else
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#endif

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
#ifdef SIGBUS
    case SIGBUS:
        return "SIGBUS";
#endif
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

// Appends the pieces and a line break to a fixed buffer; no allocation, so a handler may call it.
class LineBuffer {
public:
    void Add(const char* text) noexcept {
        for (; text && *text && used_ < sizeof(buf_) - 2; ++text)
            buf_[used_++] = *text == '\r' || *text == '\n' ? ' ' : *text;
    }
    void EndLine() noexcept {
        buf_[used_++] = '\r';
        buf_[used_++] = '\n';
    }
    const char* Data() const noexcept { return buf_; }
    size_t Size() const noexcept { return used_; }

private:
    char buf_[640];
    size_t used_ = 0;
};

void RecordFault(const char* reasonHead, const char* reasonTail) noexcept {
    if (g_reporting.exchange(true))
        return;
    LineBuffer line;
    line.Add(reasonHead);
    line.Add(reasonTail);
    line.EndLine();
    line.Add(g_subject);
    line.EndLine();
    g_record.WriteFromSignalHandler(line.Data(), line.Size());
}

// Ends the process the way the fault would have, without coming back into our handlers.
[[noreturn]] void EndWithSignal(int sig) noexcept {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

void OnFatalSignal(int sig) {
    RecordFault("Fatal signal ", SignalName(sig));
    EndWithSignal(sig);
}

void OnTerminate() {
    // Not a signal handler, but the heap may still be broken by whatever threw: no allocation either.
    const char* what = "unknown";
    try {
        if (std::exception_ptr current = std::current_exception())
            std::rethrow_exception(current);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    RecordFault("Unhandled exception: ", what);
    EndWithSignal(SIGABRT);
}

void InstallHandlers() {
#ifdef _WIN32
    std::set_terminate(OnTerminate);
    for (int sig : kFatalSignals)
        std::signal(sig, OnFatalSignal);
#else
    // Room to run the handler when the fault is a stack overflow of the main thread.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof(altStack);
    sigaltstack(&ss, nullptr);

    std::set_terminate(OnTerminate);
    for (int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_ONSTACK;
        sigaction(sig, &action, nullptr);
    }
#endif
}

std::string RecordPath(const std::string& workFolder) {
    return platform::IncludeTrailingBackslash(workFolder) + std::string(kReportFatalRecord);
}

} // namespace

void ConfigureCrashReports(bool atStartup) {
    try {
        g_settings = TCrashReportSettings{};
        g_settings.configured = true;
        g_record.Close();
        g_subject[0] = '\0';
        if (platform::NowUtc() - GetBuildTimeUtc() > kCrashReportMaxAgeDays) {
            g_settings.paused = true;
            return;
        }
        g_settings.mailSubject =
            std::string(kProductTitle) + (atStartup ? " V4 ATSTARTUP " : " V4 ") + std::string(kBuildStamp);
        g_settings.mailSubject.copy(g_subject, sizeof(g_subject) - 1);
        g_subject[std::min(g_settings.mailSubject.size(), sizeof(g_subject) - 1)] = '\0';
        g_settings.autoSend = false;
        g_settings.showSendButton = true;
        g_settings.showShowButton = true;
        InstallHandlers();
        g_settings.handlersInstalled = true;
    } catch (...) {
        // A report facility that cannot be set up must not keep the program from starting.
    }
}

const TCrashReportSettings& CrashReportSettings() {
    return g_settings;
}

std::string PackPendingCrashReport(const std::string& workFolder) {
    try {
        if (workFolder.empty())
            return {};
        const std::string record = RecordPath(workFolder);
        if (platform::GetFileSize(record) <= 0)
            return {};
        const std::string work = platform::IncludeTrailingBackslash(workFolder);
        const std::string target = work + std::string(kReportFatalZip);
        std::vector<std::string> files{record};
        for (std::string_view name : kCrashReportAttachmentNames)
            if (name != kReportFatalZip)
                files.push_back(work + std::string(name));
        const bool packed = ZipFile(files, target, true);
        // Emptied even when packing failed: one bad record must not be retried at every start.
        platform::File f;
        if (platform::File::Open(record, platform::GENERIC_WRITE,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE |
                                     platform::FILE_SHARE_DELETE,
                                 platform::TRUNCATE_EXISTING, f))
            f.Close();
        return packed ? target : std::string();
    } catch (...) {
        return {};
    }
}

void PrepareCrashRecord(const std::string& workFolder) {
    try {
        if (!g_settings.configured || workFolder.empty())
            return;
        PackPendingCrashReport(workFolder);
        if (!g_settings.handlersInstalled)
            return;
        platform::File record;
        if (platform::File::Open(RecordPath(workFolder), platform::FILE_APPEND_DATA,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE |
                                     platform::FILE_SHARE_DELETE,
                                 platform::OPEN_ALWAYS, record))
            g_record = std::move(record);
    } catch (...) {
    }
}
