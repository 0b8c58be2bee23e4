// Windows path names taken apart and put together, the same for every backend.

#include "platform/Files.h"

namespace platform {

namespace {

bool IsDelimiter(char c) {
    return c == '\\' || c == '/' || c == ':';
}

} // namespace

std::string ExtractFilePath(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1]))
        --i;
    return std::string(path.substr(0, i));
}

std::string ExtractFileName(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1]))
        --i;
    return std::string(path.substr(i));
}

std::string ExtractFileExt(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1]) && path[i - 1] != '.')
        --i;
    if (i > 0 && path[i - 1] == '.')
        return std::string(path.substr(i - 1));
    return {};
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    std::string current = ExtractFileExt(path);
    return std::string(path.substr(0, path.size() - current.size())) + std::string(ext);
}

std::string IncludeTrailingBackslash(std::string_view path) {
    std::string out(path);
    if (out.empty() || (out.back() != '\\' && out.back() != '/'))
        out += '\\';
    return out;
}

std::string ExcludeTrailingBackslash(std::string_view path) {
    std::string out(path);
    if (!out.empty() && (out.back() == '\\' || out.back() == '/'))
        out.pop_back();
    return out;
}

std::string CombinePath(std::string_view dir, std::string_view name) {
    while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
        name.remove_prefix(1);
    if (dir.empty())
        return std::string(name);
    return IncludeTrailingBackslash(dir) + std::string(name);
}

} // namespace platform
