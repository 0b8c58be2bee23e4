#pragma once
// ZIP and 7z archives (libarchive). Extraction is guarded: an entry with an absolute path, a drive, a ".."
// component or a link makes the whole extraction fail before anything is written. When libarchive cannot
// read a 7z method and the `7zz` program is installed, extraction and listing fall back to it under the
// same checks. Nothing here throws; failures are logged through XLog. Paths are Windows paths.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Progress of an extraction: bytes of the archive consumed so far and the archive's size. Setting
// cancel stops the extraction (it then fails).
using TArchiveProgress = std::function<void(uint64_t done, uint64_t total, bool& cancel)>;

// Extracts a ".zip" or ".7z" archive (by extension, any letter case) into dir (created, one level).
// Other extensions give false at once. A failed first attempt deletes dir (unless it is the archive's own
// folder) and tries once more after 2 s. maxUnpacked (0: none): the most bytes the extracted files may hold
// together; a larger archive fails (checked against the listing first, then against what is written).
bool UnZipFile(const std::string& archive, const std::string& dir, const TArchiveProgress& progress = {},
               bool isRetry = false, uint64_t maxUnpacked = 0);

// True when every file below dir is an item of the archive (paths compared without regard to case).
// An archive that cannot be opened, or has no items, gives false.
bool VerifyArchive(const std::string& archive, const std::string& dir);

// Item paths of an archive with backslashes ("sub\file.txt"); false when it cannot be listed or an entry
// is refused (why: the reason). unpacked: the sizes the entries declare, added up.
bool ListArchive(const std::string& archive, std::vector<std::string>& items, std::string* why = nullptr,
                 uint64_t* unpacked = nullptr);

// ZIP (asZip) or 7z archive of the listed files that exist, each under its bare file name, level 5.
// The target is deleted first; none of the files existing gives false.
bool ZipFile(const std::vector<std::string>& files, const std::string& target, bool asZip);
bool ZipFile(const std::string& file, const std::string& target, bool asZip);
// The same with one more attempt after 1 s.
bool TryZipFile(const std::vector<std::string>& files, const std::string& target, bool asZip);
bool TryZipFile(const std::string& file, const std::string& target, bool asZip);

// Every file below dir, stored under the folder's own name ("Dir\sub\file"), or without it ("sub\file")
// when underFolderName is false. False when dir is missing.
bool ZipDirectory(const std::string& dir, const std::string& target, bool asZip, bool underFolderName = true);
bool TryZipDirectory(const std::string& dir, const std::string& target, bool asZip,
                     bool underFolderName = true);
