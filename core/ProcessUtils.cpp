#include "core/ProcessUtils.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"

#include <chrono>
#include <map>
#include <unordered_set>

bool XProcess::CreateProcessAndWait(const std::string& file, const std::string& params, uint32_t timeoutMs) {
    platform::StartInfo si;
    si.application = file;
    si.commandLine = params.empty() ? file : "\"" + file + "\" " + params;
    si.currentDirectory = platform::ExtractFilePath(file);
    platform::Process process;
    if (!platform::Process::Start(si, process)) {
        uint32_t code = platform::GetLastError();
        XLog::Error("CreateProcessAndWait", "CreateProcess fail", file, code);
        platform::SetLastError(code);
        return false;
    }
    uint32_t result = process.Wait(timeoutMs);
    if (result == platform::WAIT_OBJECT_0)
        return true;
    uint32_t code = platform::GetLastError();
    if (result == platform::WAIT_TIMEOUT)
        XLog::Error("CreateProcessAndWait", "CreateProcess 2 fail: WAIT_TIMEOUT", file + " | " + params,
                    code);
    else
        XLog::Error("CreateProcessAndWait", "CreateProcess 2 fail: " + std::to_string(result),
                    file + " | " + params, code);
    platform::SetLastError(code);
    return false;
}

bool XProcess::GetDosOutput(const std::string& commandLine, std::string& output, uint32_t timeoutMs,
                            bool disableRedirection, const std::string& currentDir) {
    platform::StartInfo si;
    si.commandLine = commandLine;
    si.currentDirectory = currentDir;
    si.hidden = true;
    si.captureOutput = true;
    si.disableWow64Redirection = disableRedirection;
    platform::Process process;
    if (!platform::Process::Start(si, process)) {
        uint32_t code = platform::GetLastError();
        XLog::Error("GetDosOutput", "CreateProcess fail", commandLine, code);
        platform::SetLastError(code);
        return false;
    }
    // The child runs in real time, so its deadline is a real one (not the program's replaceable clock).
    using SteadyClock = std::chrono::steady_clock;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    auto remainingMs = [&deadline]() -> uint32_t {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        return left > 0 ? static_cast<uint32_t>(left) : 0;
    };
    std::string raw;
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        uint32_t left = remainingMs();
        if (left == 0) {
            timedOut = true;
            break;
        }
        int64_t n = process.ReadOutput(buffer, sizeof buffer, left);
        if (n > 0)
            raw.append(buffer, static_cast<size_t>(n));
        else if (n != -2)
            break; // end of output or a read error
    }
    if (!timedOut && process.Wait(remainingMs()) != platform::WAIT_OBJECT_0)
        timedOut = true;
    if (timedOut) {
        TerminateProcessTree(process.Id(), 1);
        XLog::Error("GetDosOutput", "Timeout: " + std::to_string(timeoutMs) + " ms", commandLine);
    }
    // Converted once as a whole: a character split between two reads must not be broken.
    output += base::OemToUtf8(raw);
    return true;
}

void XProcess::TerminateProcessTree(uint32_t processId, uint32_t exitCode) {
    std::vector<platform::ProcessEntry> all = platform::ListProcesses();
    std::multimap<uint32_t, uint32_t> children;
    for (const platform::ProcessEntry& p : all)
        if (p.id != p.parentId)
            children.emplace(p.parentId, p.id);
    std::vector<uint32_t> tree{processId};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto range = children.equal_range(tree[i]);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second > 9)
                tree.push_back(it->second);
    }
    // The root first, so it cannot start new children while the others end.
    for (uint32_t id : tree)
        platform::TerminateProcessById(id, exitCode);
}

void XProcess::CreateProcessList(std::vector<std::string>& lines, bool onlyVisible, base::TDateTime since) {
    std::vector<platform::ProcessEntry> processes = platform::ListProcesses();
    if (processes.empty()) {
        XLog::Error("CreateProcessList", "Processes 1 fail", {}, platform::GetLastError());
        return;
    }
    std::unordered_set<std::string> present(lines.begin(), lines.end());
    lines.push_back(DateTimeToStr(platform::Now()) + " ---------------------------------------");
    for (const platform::ProcessEntry& p : processes) {
        if (p.id <= 9 || (onlyVisible && !p.hasVisibleWindow))
            continue;
        std::string path = p.imagePath.empty() ? p.exeName : XFile::ExpandRawPath(p.imagePath);
        std::string line = path + "   " + std::to_string(p.id) + "   Parent=" + std::to_string(p.parentId) +
                           "   Visible=" + (p.hasVisibleWindow ? "1" : "0") +
                           "   Start=" + DateTimeToStr(p.startTime);
        if (since > 0)
            line = (p.startTime > since ? "+ " : "- ") + line;
        if (present.insert(line).second)
            lines.push_back(std::move(line));
    }
}

std::string XProcess::GetCommandLineX86(uint32_t processId) {
    if (processId == 4 || processId == 8)
        return {};
    platform::ProcessEntry entry;
    if (!platform::GetProcessEntry(processId, entry) || entry.is64 != platform::IsCurrentProcess64()) {
        XLog::Error("GetCommandLineX86", "General error", "pid=" + std::to_string(processId),
                    platform::GetLastError());
        return {};
    }
    return entry.commandLine;
}

base::TDateTime XProcess::GetProcessStartTime(uint32_t processId, bool logErrors) {
    platform::ProcessEntry entry;
    if (platform::GetProcessEntry(processId, entry))
        return entry.startTime;
    uint32_t code = platform::GetLastError();
    if (logErrors && code != platform::ERROR_ACCESS_DENIED)
        XLog::Error("XProcess.GetProcessStartTime", "OpenProcess fail", "pid=" + std::to_string(processId),
                    code);
    return 0;
}

std::string XProcess::GetProcessImagePath(uint32_t processId) {
    platform::ProcessEntry entry;
    if (!platform::GetProcessEntry(processId, entry))
        return {};
    return entry.imagePath.empty() ? std::string() : XFile::ExpandRawPath(entry.imagePath);
}

void XSettings::GetDebugPrivilege() {
    static const char* const privileges[] = {"SeDebugPrivilege", "SeIncreaseQuotaPrivilege",
                                             "SeImpersonatePrivilege", "SeLoadDriverPrivilege"};
    int step = 0;
    for (const char* name : privileges) {
        ++step;
        uint64_t luid = 0;
        if (!platform::LookupPrivilegeValue(name, luid)) {
            XLog::Error("XSettings.GetDebugPrivilege",
                        "LookupPrivilegeValue " + std::to_string(step) + " fail", name,
                        platform::GetLastError());
            continue;
        }
        if (platform::EnablePrivilege(name))
            continue;
        // For a privilege the token lacks, AdjustTokenPrivileges itself succeeds but changes nothing, so
        // the previous state it hands back is empty (length 0).
        uint32_t code = platform::GetLastError();
        XLog::Error("XSettings.GetDebugPrivilege",
                    "AdjustTokenPrivileges " + std::to_string(step) +
                        (code == platform::ERROR_NOT_ALL_ASSIGNED ? ".2 fail" : ".1 fail"),
                    name, code);
    }
}

bool RebootSystem() {
    constexpr uint32_t SHTDN_REASON_MINOR_MAINTENANCE = 0x00000001;
    uint64_t luid = 0;
    if (!platform::LookupPrivilegeValue("SeShutdownPrivilege", luid)) {
        XLog::Error("RebootSystem", "LookupPrivilegeValue fail", {}, platform::GetLastError());
        return false;
    }
    // As AdjustTokenPrivileges, a privilege not granted shows only when the reboot itself is refused.
    platform::EnablePrivilege("SeShutdownPrivilege");
    if (!platform::RequestReboot(SHTDN_REASON_MINOR_MAINTENANCE)) {
        XLog::Error("RebootSystem", "ExitWindowsEx fail", {}, platform::GetLastError());
        return false;
    }
    return true;
}
