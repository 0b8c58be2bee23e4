/*
 * Provides the helpers the conformance cases share: detecting Wine once per process, a scratch
 * folder per object, and a sibling probe program whose standard output is read as lines.
 * ScratchFolder builds a unique path from the process ID and a counter, clears any leftover tree
 * there, creates the folder, and removes the whole tree again in its destructor. Probe starts the
 * program hidden with its output captured. Line pulls output chunks into buffer_ until a newline
 * arrives or the deadline passes, Finish waits for the exit code, and the destructor terminates a
 * probe that is still running.
 */
#include "tests/platform/conformance/Conformance.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/SystemRestore.h"

#include <atomic>
#include <chrono>

namespace conformance {

bool UnderWine() {
    // The lambda runs once, on the first call, and its answer is kept for the rest of the process.
    static const bool wine = [] {
        // The environment variable is checked first, so the runner can give the answer without
        // ntdll being loaded.
        if (platform::GetEnvironmentVariable("VANDREL_UNDER_WINE") == "1")
            return true;
        platform::LastErrorKeeper keep;
        platform::Library ntdll;
        // Both the load and the export lookup must succeed, so an ntdll without wine_get_version
        // gives false.
        return platform::Library::Load("ntdll.dll", ntdll) &&
               ntdll.GetProcAddress("wine_get_version") != nullptr;
    }();
    return wine;
}

namespace {

// Works depth first, so every folder is emptied before it is removed. Read-only files refuse
// deletion with ERROR_ACCESS_DENIED, so each file is set to normal attributes first. Failures are
// not reported.
void RemoveTree(const std::string& folder) {
    for (const auto& f : platform::FindFiles(folder + "\\*")) {
        std::string path = folder + "\\" + f.name;
        if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            RemoveTree(path);
        } else {
            platform::SetFileAttributes(path, platform::FILE_ATTRIBUTE_NORMAL);
            platform::DeleteFile(path);
        }
    }
    // The folder itself goes last, after its contents.
    platform::RemoveDirectory(folder);
}

} // namespace

ScratchFolder::ScratchFolder() {
    // The counter keeps several folders in one process apart, and the process ID keeps concurrent
    // test processes apart; for example, process 4120's second folder ends in
    // vandrel-conformance-4120-2.
    static std::atomic<int> counter{0};
    path_ = platform::GetShellFolder(platform::Csidl::LocalAppData) + "\\Temp\\vandrel-conformance-" +
            std::to_string(platform::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // Clears a tree left at the same path by an earlier run, so the folder starts empty.
    RemoveTree(path_);
    // EXPECT rather than ASSERT, because a constructor cannot return out of the test; the failure
    // is recorded and the test goes on.
    EXPECT_TRUE(platform::ForceDirectories(path_)) << path_ << ": error " << platform::GetLastError();
}

ScratchFolder::~ScratchFolder() {
    RemoveTree(path_);
}

Probe::Probe(const std::vector<std::string>& args, const std::string& programName) {
    std::string self = platform::GetModuleFileName();
    // Keeps everything up to and including the last backslash of this executable's path; with no
    // backslash, npos + 1 is 0 and only programName remains.
    std::string program = self.substr(0, self.find_last_of('\\') + 1) + programName;
    platform::StartInfo info;
    info.application = program;
    // The quoted program name leads the command line, so in the probe argv[1] is the command and
    // the arguments follow.
    info.commandLine = base::QuoteArgument(program);
    for (const std::string& arg : args)
        info.commandLine += " " + base::QuoteArgument(arg);
    info.hidden = true;
    info.captureOutput = true;
    started_ = platform::Process::Start(info, process_);
    EXPECT_TRUE(started_) << "cannot start " << program << ": error " << platform::GetLastError();
}

Probe::~Probe() {
    // Wait(0) returning WAIT_TIMEOUT means the probe still runs; it is ended and given up to 5 s
    // to go, so it does not outlive the test while holding files or mutexes.
    if (started_ && process_.Wait(0) == platform::WAIT_TIMEOUT) {
        process_.Terminate(1);
        process_.Wait(5000);
    }
}

std::string Probe::Line(uint32_t timeoutMs) {
    // The deadline is fixed once, so the timeout bounds the whole line, even when it arrives over
    // several reads.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Lines already buffered are returned first, even after the process has ended.
        size_t eol = buffer_.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            // Strips the carriage return of a CRLF line ending.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!started_)
            return "<eof>";
        // The remaining time is recomputed on each pass; with 5000 ms and 3200 ms already spent,
        // the next read waits at most 1800 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "<timeout>";
        char chunk[512];
        int64_t n = process_.ReadOutput(chunk, sizeof chunk, static_cast<uint32_t>(left.count()));
        // ReadOutput's -2 is mapped to "<timeout>"; zero and any other negative value count as the
        // end of output.
        if (n == -2)
            return "<timeout>";
        // Text after the last newline stays in buffer_ and is not returned as a line.
        if (n <= 0)
            return "<eof>";
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

uint32_t Probe::Finish(uint32_t timeoutMs) {
    // A probe that never started and one that did not end in time both give STILL_ACTIVE.
    if (!started_ || process_.Wait(timeoutMs) != platform::WAIT_OBJECT_0)
        return platform::STILL_ACTIVE;
    return process_.ExitCode();
}

void Probe::Kill() {
    // Terminates with exit code 9, then requires the process to be gone within 5 s.
    ASSERT_TRUE(process_.Terminate(9));
    ASSERT_EQ(process_.Wait(5000), platform::WAIT_OBJECT_0);
}

} // namespace conformance
