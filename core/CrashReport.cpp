#include "core/CrashReport.h"

#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

TCrashReportSettings g_settings;
// One report per process: a fault while the report is written ends the process at once.
std::atomic<bool> g_reporting{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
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

// Ends the process the way the fault would have, without coming back into our handlers.
[[noreturn]] void EndWithSignal(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

void OnFatalSignal(int sig) {
    if (!g_reporting.exchange(true))
        WriteFatalReport(std::string("Fatal signal ") + SignalName(sig));
    EndWithSignal(sig);
}

void OnTerminate() {
    std::string reason = "Unhandled exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason += std::string(": ") + e.what();
        } catch (...) {
            reason += ": unknown";
        }
    }
    if (!g_reporting.exchange(true))
        WriteFatalReport(reason);
    EndWithSignal(SIGABRT);
}

void InstallHandlers() {
    std::set_terminate(OnTerminate);
    for (int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        // One shot: a second fault of the same kind while the report is written takes the default action.
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

} // namespace

void ConfigureCrashReports(bool atStartup) {
    try {
        g_settings = TCrashReportSettings{};
        g_settings.configured = true;
        if (platform::NowUtc() - GetBuildTimeUtc() > kCrashReportMaxAgeDays) {
            g_settings.paused = true;
            return;
        }
        g_settings.mailSubject =
            std::string(kProductTitle) + (atStartup ? " V4 ATSTARTUP " : " V4 ") + std::string(kBuildStamp);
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

std::string WriteFatalReport(std::string_view reason) {
    try {
        const std::string work = Folders().Work;
        if (work.empty())
            return {};
        XLog::Error("CrashReport", std::string(reason), g_settings.mailSubject);
        SetExceptionReportInProgress(true);
        std::string archive = CreateReportArchive(work, std::string(kReportFatalZip), false);
        if (archive.empty()) {
            // Without the logger's archive, pack what AssignFolders registered.
            std::vector<std::string> files;
            const std::string target = work + std::string(kReportFatalZip);
            for (const std::string& path : CrashReportAttachments())
                if (path != target && platform::FileExists(path))
                    files.push_back(path);
            if (!files.empty() && ZipFile(files, target, true))
                archive = target;
        }
        SetExceptionReportInProgress(false);
        return archive;
    } catch (...) {
        return {};
    }
}
