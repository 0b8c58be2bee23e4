/*
 * Reads a command's FILE argument whole into a string and refuses files above a size cap. A path
 * shaped like "X:\" or "\\share" goes through the platform file functions and their error text.
 * Any other path goes through std::ifstream and strerror(errno). On failure both fill error as
 * "cannot read PATH: reason" and return false.
 */
#include "cli/ArgFiles.h"

#include "platform/Errors.h"
#include "platform/Files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// True for an ASCII letter, a colon and either slash, or for a leading double backslash; "C:"
// alone or "C:file" gives false.
bool IsWindowsPathArg(const std::string& p) {
    return (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
            (p[2] == '\\' || p[2] == '/')) ||
           p.rfind("\\\\", 0) == 0;
}

bool ReadArgFile(const std::string& path, std::string& bytes, std::string& error, uint64_t maxBytes) {
    auto tooLarge = [&](int64_t size) {
        // A negative size counts as unknown and does not block the read.
        if (size < 0 || static_cast<uint64_t>(size) <= maxBytes)
            return false;
        error = "cannot read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
        return true;
    };
    if (IsWindowsPathArg(path)) {
        if (tooLarge(platform::GetFileSize(path)))
            return false;
        if (platform::ReadFileBytes(path, bytes))
            return true;
        error = "cannot read " + path + ": " + platform::SystemErrorMessage(platform::GetLastError());
        return false;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in) {
        if (tooLarge(static_cast<int64_t>(in.tellg())))
            return false;
        in.seekg(0);
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.good() || in.eof()) {
            bytes = ss.str();
            return true;
        }
    }
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
}
