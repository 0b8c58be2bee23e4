#pragma once
// The packages of the last scan as the commands name them, and their downloads through the result items
// (download slots, resume, the server's checks) with one progress line per running download on a
// terminal; shared by download and install.

#include "scan/CoreDriverList.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cli {

// The user's word names the package by its file name or its hash (case-insensitive).
bool PackageMatches(const matching::TDriverPackageEntry& package, const std::string& word);

// The packages of the lists.
std::vector<matching::TDriverPackageEntry*> PackagesOf(std::initializer_list<matching::TDriversList*> lists);

// The packages named by words (all candidates when words is empty), in the order named; a package of two
// lists counts once, the first list's. On a word that names none, unknown is set to it and the result is
// empty.
std::vector<matching::TDriverPackageEntry*>
ChoosePackages(const std::vector<matching::TDriverPackageEntry*>& candidates,
               const std::vector<std::string>& words, std::string& unknown);

struct TPackageDownload {
    matching::TDriverPackageEntry* package = nullptr;
    // "downloaded", "present" (there before), "failed", "notfound" (the server has it no more),
    // "cancelled".
    std::string result;
    std::string path;    // Windows path of the file when it is there
    int64_t size = 0;    // bytes of the file when it is there
    int64_t partial = 0; // bytes kept for the next run otherwise
    bool Ok() const { return result == "downloaded" || result == "present"; }
};

struct TDownloadBatch {
    std::vector<TPackageDownload> items;
    bool cancelled = false; // interrupted was raised
    int downloaded = 0;     // present ones included
    int failed = 0;         // cancelled ones not included
};

// Downloads what is missing of the packages, waiting for the end; draw: progress lines on a terminal's
// standard error. interrupted cancels the running downloads (partial files are kept).
TDownloadBatch DownloadPackages(const std::vector<matching::TDriverPackageEntry*>& packages, bool draw,
                                const std::atomic<bool>& interrupted);

} // namespace cli
