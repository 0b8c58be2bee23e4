#pragma once
// The driver cache cleaner: what vendors' driver installers leave in their extraction folders at the
// root of the Windows drive ("C:\HP", "C:\AMD", "C:\Intel", "C:\NVIDIA"), and the running total of what
// was cleaned (setting CacheCleanedSize).
//
// The walk stays inside its four roots: junctions and symbolic links are neither entered nor listed,
// and every delete checks again that no link has appeared on the way since the scan. Files other
// programs read are kept (the chipset installer's log, which the installation reports attach).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TCacheFile {
    std::string path; // full Windows path
    uint64_t size = 0;
};

struct TCacheCleanResult {
    uint64_t cleanedSize = 0;        // bytes of the files really deleted in this run
    uint64_t totalCleaned = 0;       // CacheCleanedSize after the run
    std::vector<TCacheFile> deleted; // in list order
    std::vector<TCacheFile> failed;  // still there (in use, denied) or refused (outside the roots)
    bool storedTotalWritten = false;
};

class TDriverCacheCleaner {
public:
    // Limits of one scan: a cache tree is small; anything beyond this is not a driver cache.
    static constexpr size_t kMaxFiles = 200000;
    static constexpr int kMaxDepth = 32;

    // The four roots on the drive of the Windows folder, with a trailing backslash.
    static std::vector<std::string> Roots();
    // Whether a path lies below one of the roots, with no link between the root and it (also the
    // root itself must be a real folder).
    static bool IsInsideRoots(const std::string& path);

    // Replaces the found list with a new walk of the roots. `cancelled` is asked between folders.
    void Scan(const std::function<bool()>& cancelled = {});
    const std::vector<TCacheFile>& Files() const { return files_; }
    uint64_t TotalSize() const { return total_; }
    // True when the last scan stopped at kMaxFiles.
    bool Truncated() const { return truncated_; }

    // Deletes the given files (normally the checked rows of Files()), waiting `pauseMs` between them,
    // and adds what was really deleted to CacheCleanedSize.
    static TCacheCleanResult Clean(const std::vector<TCacheFile>& files, uint32_t pauseMs = 10);

    // CacheCleanedSize as a number: 0 when missing or not a decimal number.
    static uint64_t StoredCleanedSize();

private:
    void Walk(const std::string& folder, int depth, const std::function<bool()>& cancelled);

    std::vector<TCacheFile> files_;
    uint64_t total_ = 0;
    bool truncated_ = false;
};
