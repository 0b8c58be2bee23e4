#include "core/CacheCleaner.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <charconv>

namespace {

constexpr const char* kVendorFolders[] = {"HP", "AMD", "Intel", "NVIDIA"};
constexpr std::string_view kCleanedSizeValue = "CacheCleanedSize";

// Read by the installation reports long after the chipset driver went in.
bool IsKeptFile(const std::string& path) {
    std::string drive = platform::GetWindowsDirectory().substr(0, 2);
    return base::EqualsNoCase(path, drive + "\\Intel\\Logs\\IntelChipset.log");
}

bool IsLink(const platform::FindData& f) {
    return (f.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool DeleteCacheFile(const std::string& path) {
    if (platform::DeleteFile(path))
        return true;
    if (platform::GetLastError() != platform::ERROR_ACCESS_DENIED)
        return false;
    uint32_t attrs = platform::GetFileAttributes(path);
    if (attrs == platform::INVALID_FILE_ATTRIBUTES || !(attrs & platform::FILE_ATTRIBUTE_READONLY))
        return false;
    platform::SetFileAttributes(path, attrs & ~platform::FILE_ATTRIBUTE_READONLY);
    return platform::DeleteFile(path);
}

} // namespace

std::vector<std::string> TDriverCacheCleaner::Roots() {
    std::string drive = platform::GetWindowsDirectory().substr(0, 2);
    std::vector<std::string> roots;
    for (const char* name : kVendorFolders)
        roots.push_back(drive + "\\" + name + "\\");
    return roots;
}

bool TDriverCacheCleaner::IsInsideRoots(const std::string& path) {
    for (const std::string& root : Roots()) {
        if (path.size() <= root.size() || !base::StartsWithNoCase(path, root))
            continue;
        std::string rest = path.substr(root.size());
        // Every step from the drive down, the root included, must be a plain folder or the file itself.
        std::string walked = platform::ExcludeTrailingBackslash(root);
        if (platform::IsSymbolicLink(walked))
            return false;
        for (const std::string& part : base::Split(rest, '\\')) {
            if (part.empty() || part == "." || part == "..")
                return false;
            walked += "\\" + part;
            if (platform::IsSymbolicLink(walked))
                return false;
        }
        return true;
    }
    return false;
}

void TDriverCacheCleaner::Scan(const std::function<bool()>& cancelled) {
    files_.clear();
    total_ = 0;
    truncated_ = false;
    for (const std::string& root : Roots()) {
        std::string folder = platform::ExcludeTrailingBackslash(root);
        // A vendor folder that is itself a link points somewhere else: nothing of ours is there.
        if (!platform::DirectoryExists(folder) || platform::IsSymbolicLink(folder))
            continue;
        Walk(folder, 0, cancelled);
    }
}

void TDriverCacheCleaner::Walk(const std::string& folder, int depth, const std::function<bool()>& cancelled) {
    if (truncated_ || depth > kMaxDepth || (cancelled && cancelled()))
        return;
    for (const platform::FindData& f : platform::FindFiles(folder + "\\*")) {
        if (IsLink(f))
            continue;
        std::string path = folder + "\\" + f.name;
        if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            Walk(path, depth + 1, cancelled);
            continue;
        }
        if (IsKeptFile(path))
            continue;
        if (files_.size() >= kMaxFiles) {
            truncated_ = true;
            return;
        }
        files_.push_back({path, f.size});
        total_ += f.size;
    }
}

uint64_t TDriverCacheCleaner::StoredCleanedSize() {
    std::string text =
        base::Trim(RegReadString(platform::HKey::CurrentUser, kSettingsKey, kCleanedSizeValue));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

TCacheCleanResult TDriverCacheCleaner::Clean(const std::vector<TCacheFile>& files, uint32_t pauseMs) {
    TCacheCleanResult r;
    uint64_t stored = StoredCleanedSize();
    for (const TCacheFile& f : files) {
        if (pauseMs)
            platform::Sleep(pauseMs);
        // The list is from the scan: a folder on the way may have become a link since.
        if (!IsInsideRoots(f.path) || IsKeptFile(f.path) || platform::DirectoryExists(f.path)) {
            XLog::Error("TDriverCacheCleaner.Clean", "Refused outside the cache folders", f.path);
            r.failed.push_back(f);
            continue;
        }
        if (DeleteCacheFile(f.path) || !platform::FileExists(f.path)) {
            // Gone (also when something else removed it first): its bytes are free now.
            r.cleanedSize += f.size;
            r.deleted.push_back(f);
        } else {
            XLog::Error("TDriverCacheCleaner.Clean", "Cannot delete", f.path, platform::GetLastError());
            r.failed.push_back(f);
        }
    }
    r.totalCleaned = stored + r.cleanedSize;
    r.storedTotalWritten = RegWriteString(platform::HKey::CurrentUser, kSettingsKey, kCleanedSizeValue,
                                          std::to_string(r.totalCleaned));
    return r;
}
