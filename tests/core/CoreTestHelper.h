#pragma once
// Shared pieces of the core tests: the helper process (core_test_helper) and small file readers.

#include "base/Text.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <chrono>
#include <string>
#include <vector>

namespace coretest {

// A running core_test_helper whose output is read line by line; ended when it goes out of scope.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args, bool capture = true) {
        info_.application = Program();
        info_.commandLine = base::QuoteArgument(info_.application);
        for (const std::string& a : args)
            info_.commandLine += " " + base::QuoteArgument(a);
        info_.hidden = true;
        info_.captureOutput = capture;
        started_ = platform::Process::Start(info_, process_);
    }
    ~Helper() {
        if (started_ && process_.Wait(0) == platform::WAIT_TIMEOUT) {
            process_.Terminate(1);
            process_.Wait(2000);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    static std::string Program() {
        std::string self = platform::GetModuleFileName();
        return self.substr(0, self.find_last_of('\\') + 1) + "core_test_helper.exe";
    }
    // Command line of a helper run, for the process helpers under test.
    static std::string CommandLine(const std::string& args) {
        return base::QuoteArgument(Program()) + " " + args;
    }

    bool Started() const { return started_; }
    platform::Process& Process() { return process_; }

    std::string Line(uint32_t timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string line = base::TrimRight(buffer_.substr(0, eol));
                buffer_.erase(0, eol + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!started_ || left.count() <= 0)
                return "<timeout>";
            char chunk[256];
            int64_t n = process_.ReadOutput(chunk, sizeof chunk, static_cast<uint32_t>(left.count()));
            if (n == -2)
                return "<timeout>";
            if (n <= 0)
                return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    platform::StartInfo info_;
    platform::Process process_;
    bool started_ = false;
    std::string buffer_;
};

inline std::string ReadBytes(const std::string& path) {
    std::string bytes;
    platform::ReadFileBytes(path, bytes);
    return bytes;
}

// Lines of a UTF-8 file without its byte-order mark.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::string bytes = ReadBytes(path);
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
        bytes.erase(0, 3);
    return base::SplitLines(bytes);
}

} // namespace coretest
