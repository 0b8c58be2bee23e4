#pragma once
// Archives and digests of the server's own host files (libarchive, OpenSSL through base/Hash.h).
// The client's archive helpers work on the simulated machine's Windows paths; the server does not.

#include <cstdint>
#include <string>
#include <vector>

namespace server {

struct PackEntry {
    std::string source; // host path of the file
    std::string name;   // entry name inside the archive ("sub/file.inf")
};

// Writes a 7z archive of the entries (LZMA2 at the given level), with a fixed time stamp so the same
// input gives the same bytes. Unix permissions are kept, so installer scripts stay executable.
bool Pack7z(const std::vector<PackEntry>& entries, const std::string& target, int level, std::string& error);
// The same for one file through the 7-Zip program (`7zz`, several times faster than libarchive's LZMA
// on large files), falling back to Pack7z when the program is missing or fails.
bool Pack7zFast(const std::string& file, const std::string& entryName, const std::string& target, int level,
                std::string& error);
// Every regular file below dir, named relative to it, in sorted order.
std::vector<PackEntry> ListFolder(const std::string& dir);

// Extracts a .7z or .zip archive into dir. Entries with absolute paths, ".." parts or links fail the
// whole extraction before anything is written.
bool ExtractArchive(const std::string& archive, const std::string& dir, std::string& error);

struct FileDigest {
    int64_t size = 0;
    std::string sha1; // upper-case
    std::string md5;  // lower-case
};
bool DigestFile(const std::string& path, FileDigest& digest);

bool ReadWholeFile(const std::string& path, std::string& content);
bool WriteWholeFile(const std::string& path, const std::string& content, bool executable = false);

} // namespace server
