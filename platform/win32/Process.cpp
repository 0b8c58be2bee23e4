/*
 * Starts, waits on, reads and ends child processes, lists running processes with details, runs
 * shell verbs, and finds and runs command-line tools. Process keeps its handle, id and the read
 * end of a capture pipe in an Impl, which Start or ShellExecuteEx fills. Start can redirect stdout
 * and stderr into an anonymous pipe, merge extra environment variables and turn off WOW64
 * redirection around CreateProcessW. RunTool runs FindTool, Start, ReadOutput (until it returns 0
 * or less), Wait and ExitCode in that order.
 */
#include "platform/win32/Win.h"

#include "base/DateTime.h"
#include "base/Text.h"

#include <algorithm>
#include <set>

namespace platform {

using win32::Fail;
using win32::FailWin32;
using win32::Narrow;
using win32::Wide;

struct Process::Impl {
    win32::Handle process;
    DWORD id = 0;
    win32::Handle output; // read end of the captured output
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

namespace {

// The environment block: the caller's, with the additions replacing variables of the same name.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
    // Names compare without case, so "Path" in extra replaces "PATH".
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; });
    wchar_t* env = ::GetEnvironmentStringsW();
    for (const wchar_t* p = env; p && *p; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        // The search starts at index 1, so an entry such as "=C:=C:\dir" gets the key "=C:".
        size_t eq = entry.find(L'=', 1); // "=C:=C:\dir" entries start with '='
        if (eq != std::wstring::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (env)
        ::FreeEnvironmentStringsW(env);
    for (const auto& [k, v] : extra)
        vars[Wide(k)] = Wide(v);
    std::wstring block;
    for (const auto& [k, v] : vars)
        block += k + L"=" + v + L'\0';
    // Each entry ends in a null, and a final null closes the block.
    block += L'\0';
    return block;
}

} // namespace

bool Process::Start(const StartInfo& info, Process& out) {
    std::wstring app = Wide(info.application);
    std::wstring cmd =
        Wide(info.commandLine.empty() ? base::QuoteArgument(info.application) : info.commandLine);
    std::wstring dir = Wide(info.currentDirectory);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (info.hidden) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    win32::Handle readEnd, writeEnd, nul;
    if (info.captureOutput) {
        // Both pipe ends and NUL are created inheritable.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0))
            return FailWin32();
        readEnd.Reset(r);
        writeEnd.Reset(w);
        ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
        nul.Reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                0, nullptr));
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = nul.Get();
        si.hStdOutput = w;
        // stderr shares the pipe with stdout, so the two are interleaved.
        si.hStdError = w;
    }
    std::wstring env;
    DWORD flags = info.creationFlags | CREATE_UNICODE_ENVIRONMENT;
    // An empty map passes no block, so the child inherits the caller's environment.
    if (!info.environment.empty())
        env = EnvironmentBlock(info.environment);
    void* oldRedirection = nullptr;
    // Redirection is off only around CreateProcessW, and a failed disable just runs without it.
    bool redirected = info.disableWow64Redirection && DisableWow64FsRedirection(&oldRedirection);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr,
                               info.captureOutput ? TRUE : FALSE, flags, env.empty() ? nullptr : env.data(),
                               dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    // Captured before the revert, which could change the last error.
    DWORD error = ::GetLastError();
    if (redirected)
        RevertWow64FsRedirection(oldRedirection);
    if (!ok)
        return Fail(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
    ::CloseHandle(pi.hThread);
    out.impl_ = std::make_unique<Impl>();
    out.impl_->process.Reset(pi.hProcess);
    out.impl_->id = pi.dwProcessId;
    // writeEnd and nul close when Start returns, leaving the child as the only writer, so the pipe
    // breaks once it exits.
    out.impl_->output = std::move(readEnd);
    return win32::Ok();
}

bool Process::IsValid() const {
    return impl_ && impl_->process.Valid();
}

uint32_t Process::Id() const {
    return impl_ ? impl_->id : 0;
}

uint32_t Process::Wait(uint32_t timeoutMs) {
    if (!IsValid())
        return Fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
    DWORD r = ::WaitForSingleObject(impl_->process.Get(), timeoutMs);
    if (r == WAIT_FAILED)
        FailWin32();
    // Other results, such as WAIT_ABANDONED, are folded into WAIT_FAILED.
    return r == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

uint32_t Process::ExitCode() {
    DWORD code = STILL_ACTIVE;
    if (!IsValid() || !::GetExitCodeProcess(impl_->process.Get(), &code))
        FailWin32();
    // STILL_ACTIVE is returned while the process runs and after a failure.
    return code;
}

bool Process::Terminate(uint32_t exitCode) {
    if (!IsValid())
        return Fail(ERROR_INVALID_HANDLE);
    return ::TerminateProcess(impl_->process.Get(), exitCode) || FailWin32();
}

int64_t Process::ReadOutput(char* buffer, size_t size, uint32_t timeoutMs) {
    if (!impl_ || !impl_->output.Valid())
        return Fail(ERROR_INVALID_HANDLE), -1;
    HANDLE pipe = impl_->output.Get();
    // Anonymous pipes cannot be waited on: poll for data up to the deadline.
    ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    // The pause doubles through 1, 2, 4, 8 and 16 ms, then stays at 20.
    for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 20)) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr))
            return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : (FailWin32(), -1);
        // INFINITE skips polling and blocks in ReadFile.
        if (avail > 0 || timeoutMs == INFINITE)
            break;
        if (::GetTickCount64() >= deadline)
            return -2;
        ::Sleep(pause);
    }
    DWORD got = 0;
    // At most 1 MiB is read per call.
    if (!::ReadFile(pipe, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 20)), &got, nullptr))
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : (FailWin32(), -1);
    return got;
}

// ---- the process list ----

namespace {

std::string ImagePathOf(HANDLE h) {
    wchar_t buf[32768];
    DWORD n = 32768;
    // n is passed in as the buffer size and comes back as the length. Failure gives an empty
    // string.
    return ::QueryFullProcessImageNameW(h, 0, buf, &n) ? Narrow(std::wstring_view(buf, n)) : std::string();
}

// The command line of another process (ProcessCommandLineInformation, Windows 8.1 and later).
std::string CommandLineOf(HANDLE h) {
    using Fn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    // The lookup happens once per process.
    static Fn query = win32::LoadProc<Fn>(L"ntdll.dll", "NtQueryInformationProcess");
    if (!query)
        return {};
    ULONG size = 0;
    constexpr ULONG kProcessCommandLineInformation = 60;
    // The first call, with no buffer, only reports the size needed.
    query(h, kProcessCommandLineInformation, nullptr, 0, &size);
    if (size < sizeof(UNICODE_STRING) || size > (1u << 20))
        return {};
    std::string buf(size, '\0');
    // A negative status is a failure.
    if (query(h, kProcessCommandLineInformation, buf.data(), size, &size) < 0)
        return {};
    const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    // Length is in bytes, so 20 gives 10 characters.
    return us->Buffer ? Narrow(std::wstring_view(us->Buffer, us->Length / sizeof(wchar_t))) : std::string();
}

std::set<DWORD> ProcessesWithVisibleWindows() {
    std::set<DWORD> ids;
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            if (::IsWindowVisible(w)) {
                DWORD pid = 0;
                ::GetWindowThreadProcessId(w, &pid);
                // Each id belongs to a process that owns at least one visible top-level window.
                reinterpret_cast<std::set<DWORD>*>(p)->insert(pid);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&ids));
    return ids;
}

void Describe(const PROCESSENTRY32W& pe, const std::set<DWORD>& visible, ProcessEntry& e) {
    e.id = pe.th32ProcessID;
    e.parentId = pe.th32ParentProcessID;
    e.exeName = Narrow(pe.szExeFile);
    e.hasVisibleWindow = visible.count(pe.th32ProcessID) > 0;
    // Starts from the OS bitness and becomes false only for a WOW64 process. A process that can't
    // be opened keeps the OS bitness.
    e.is64 = IsOs64Bit();
    win32::Handle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pe.th32ProcessID));
    // Retries without PROCESS_VM_READ, which is refused more often.
    if (!h.Valid())
        h.Reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
    // A process that can't be opened keeps only the snapshot fields.
    if (!h.Valid())
        return;
    e.imagePath = ImagePathOf(h.Get());
    e.commandLine = CommandLineOf(h.Get());
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(h.Get(), &created, &exited, &kernel, &user))
        e.startTime =
            base::UtcToLocal(base::FileTimeToDateTime(win32::FileTime64(created)), GetTimeZoneBiasMinutes());
    BOOL wow = FALSE;
    if (::IsWow64Process(h.Get(), &wow) && wow)
        e.is64 = false;
}

} // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.Valid()) {
        FailWin32();
        return out;
    }
    // Computed once per listing and shared by every entry.
    std::set<DWORD> visible = ProcessesWithVisibleWindows();
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap.Get(), &pe); ok; ok = ::Process32NextW(snap.Get(), &pe)) {
        ProcessEntry e;
        Describe(pe, visible, e);
        out.push_back(std::move(e));
    }
    return out;
}

bool GetProcessEntry(uint32_t id, ProcessEntry& out) {
    // Builds the whole list and picks one entry. An unknown id gives ERROR_INVALID_PARAMETER.
    for (auto& e : ListProcesses())
        if (e.id == id) {
            out = std::move(e);
            return win32::Ok();
        }
    return Fail(ERROR_INVALID_PARAMETER);
}

bool TerminateProcessById(uint32_t id, uint32_t exitCode) {
    win32::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, id));
    if (!h.Valid())
        return FailWin32();
    return ::TerminateProcess(h.Get(), exitCode) || FailWin32();
}

uint32_t GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

std::string GetModuleFileName() {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // n is the length without the terminator.
    buf.resize(n);
    return Narrow(buf);
}

std::string GetCommandLine() {
    return Narrow(::GetCommandLineW());
}

bool IsWow64Process() {
    BOOL wow = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow) && wow;
}

bool IsCurrentProcess64() {
    return sizeof(void*) == 8;
}

// ---- the shell ----

bool ShellExecuteEx(const ShellExecuteInfo& info, Process& process) {
    std::wstring verb = Wide(info.verb), file = Wide(info.file), params = Wide(info.parameters),
                 dir = Wide(info.directory);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    // NOCLOSEPROCESS returns the process handle, FLAG_NO_UI suppresses error dialogs, and NOASYNC
    // finishes the launch before returning.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    sei.lpVerb = verb.empty() ? nullptr : verb.c_str();
    sei.lpFile = file.c_str();
    sei.lpParameters = params.empty() ? nullptr : params.c_str();
    sei.lpDirectory = dir.empty() ? nullptr : dir.c_str();
    sei.nShow = info.show ? SW_SHOWNORMAL : SW_HIDE;
    if (!::ShellExecuteExW(&sei))
        return FailWin32();
    // No handle, for example when no new process was started, leaves process unchanged.
    if (sei.hProcess) {
        process.impl_ = std::make_unique<Process::Impl>();
        process.impl_->process.Reset(sei.hProcess);
        process.impl_->id = ::GetProcessId(sei.hProcess);
    }
    return win32::Ok();
}

bool ShellExecute(const std::string& verb, const std::string& file, const std::string& parameters,
                  const std::string& directory, bool show) {
    Process p;
    // The process handle is dropped when p goes out of scope.
    return ShellExecuteEx({verb, file, parameters, directory, show}, p);
}

bool RequestReboot(uint32_t reason) {
    // Without the privilege enabled, the call fails as ERROR_PRIVILEGE_NOT_HELD before the
    // shutdown is tried.
    if (!IsPrivilegeEnabled("SeShutdownPrivilege"))
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    return ::ExitWindowsEx(EWX_REBOOT, reason) || FailWin32();
}

// ---- tools ----

namespace {

std::string FindTool(const std::string& name) {
    std::wstring wname = Wide(name);
    wchar_t buf[MAX_PATH];
    // A null search path uses the system's default search order. ".exe" is added only when the
    // name has no extension.
    DWORD n = ::SearchPathW(nullptr, wname.c_str(), L".exe", MAX_PATH, buf, nullptr);
    // A result of MAX_PATH or more means the buffer was too small, so an empty string is returned.
    return n > 0 && n < MAX_PATH ? Narrow(std::wstring_view(buf, n)) : std::string();
}

} // namespace

bool ToolExists(const std::string& name) {
    return !FindTool(name).empty();
}

int RunTool(const std::string& name, const std::vector<ToolArg>& args, const std::string& workDirectory,
            std::string* output) {
    std::string exe = FindTool(name);
    if (exe.empty()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    std::string cmd = base::QuoteArgument(exe);
    for (const ToolArg& a : args)
        cmd += " " + base::QuoteArgument(a.text + a.windowsPath);
    StartInfo si;
    si.application = exe;
    si.commandLine = cmd;
    si.currentDirectory = workDirectory;
    si.captureOutput = true;
    si.creationFlags = CREATE_NO_WINDOW;
    Process p;
    if (!Process::Start(si, p))
        return -1;
    std::string text;
    char buf[65536];
    // Output is collected until ReadOutput returns 0 or less.
    for (int64_t n; (n = p.ReadOutput(buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    p.Wait(INFINITE);
    if (output)
        *output = std::move(text);
    // Returns -1 when the tool is not found or fails to start, and otherwise its exit code.
    return static_cast<int>(p.ExitCode());
}

} // namespace platform
