#pragma once
// Files as Windows programs see them: paths like C:\Windows\INF\oem12.inf, names resolved without
// regard to case, attributes, share modes, last-write times, free space and DOS device names.
// Every call sets the thread's last error (Errors.h) on failure.
//
// A 32-bit process on a 64-bit machine sees C:\Windows\System32 redirected to C:\Windows\SysWOW64
// unless it switched redirection off for its thread (DisableWow64FsRedirection).
//
// A name ending in ".exe" that does not exist resolves to the same name without the extension when
// that exists, so native programs linked into the program folder answer to their Windows names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t FILE_APPEND_DATA = 0x4;

constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;

constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// Where the user finds a file to open it (messages of the command-line tools): the host path on the
// simulated machine, the path itself on Windows.
std::string PathForUser(std::string_view winPath);

// The process's current directory (GetCurrentDirectory): a Windows path, "C:\" at a root. It starts as
// the Windows path of the host working directory when that lies in the machine, else "C:\".
std::string GetCurrentDirectory();
// SetCurrentDirectory: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing, ERROR_DIRECTORY for a file.
bool SetCurrentDirectory(std::string_view path);

// Path helpers on Windows paths (backslash separated; "/" accepted as a separator on input).
std::string ExtractFilePath(std::string_view path); // with trailing backslash
std::string ExtractFileName(std::string_view path);
std::string ExtractFileExt(std::string_view path); // with the dot, "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string IncludeTrailingBackslash(std::string_view path);
std::string ExcludeTrailingBackslash(std::string_view path);
std::string CombinePath(std::string_view dir, std::string_view name);

uint32_t GetFileAttributes(std::string_view path); // INVALID_FILE_ATTRIBUTES when missing
bool SetFileAttributes(std::string_view path, uint32_t attributes);
bool FileExists(std::string_view path); // a file, not a folder
bool DirectoryExists(std::string_view path);

// DeleteFile: ERROR_ACCESS_DENIED for a read-only file, ERROR_SHARING_VIOLATION while another handle
// without FILE_SHARE_DELETE is open, ERROR_FILE_NOT_FOUND when missing.
bool DeleteFile(std::string_view path);
// MoveFile (no overwrite; ERROR_ALREADY_EXISTS) and MoveFileEx with replace (atomic on one volume).
bool MoveFile(std::string_view from, std::string_view to);
bool MoveFileReplace(std::string_view from, std::string_view to);
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
bool CreateDirectory(std::string_view path);  // one level; ERROR_ALREADY_EXISTS
bool ForceDirectories(std::string_view path); // all missing levels
bool RemoveDirectory(std::string_view path);  // must be empty (ERROR_DIR_NOT_EMPTY)
bool IsSymbolicLink(std::string_view path);   // symbolic link or junction
bool CreateSymbolicLink(std::string_view link, std::string_view target, bool directory);

struct FindData {
    std::string name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t lastWriteTime = 0; // FILETIME, UTC
    uint64_t creationTime = 0;  // FILETIME, UTC
};
// FindFirstFile/FindNextFile over "dir\pattern" ('*' and '?'), "." and ".." not listed, sorted by
// name without regard to case. Empty (and ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND) when none.
std::vector<FindData> FindFiles(std::string_view pathWithPattern);
bool GetFileInfo(std::string_view path, FindData& out);
int64_t GetFileSize(std::string_view path); // -1 when missing
// GetFinalPathNameByHandle of an existing file or folder: links and "." / ".." resolved, the drive form.
bool GetFinalPathName(std::string_view path, std::string& out);
bool SetFileTime(std::string_view path, uint64_t lastWriteFileTime);

// A file handle (CreateFile). Closed on destruction.
class File {
public:
    File();
    ~File();
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;

    static bool Open(std::string_view path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                     File& out, uint32_t flagsAndAttributes = FILE_ATTRIBUTE_NORMAL);
    bool IsOpen() const;
    void Close();
    // Returns bytes read (0 at end); -1 on error.
    int64_t Read(void* buffer, size_t size);
    bool Write(const void* data, size_t size);
    bool Write(std::string_view data) { return Write(data.data(), data.size()); }
    // Only the write system call (no allocation, lock or last error): safe inside a fatal-signal handler.
    bool WriteFromSignalHandler(const void* data, size_t size) const noexcept;
    bool Seek(int64_t offset, int whence /* 0 begin, 1 current, 2 end */);
    int64_t Position() const;
    int64_t Size() const;
    bool SetEndOfFile();
    bool Flush();
    bool ReadAll(std::string& out);

    struct Impl;

private:
    friend bool MapImageFile(std::string_view path, File& out);
    std::unique_ptr<Impl> impl_;
};

// Holds a file the way a loaded program or library holds its image: others may read and rename it, but
// deleting it fails with ERROR_ACCESS_DENIED and writing with ERROR_SHARING_VIOLATION until `out` closes.
bool MapImageFile(std::string_view path, File& out);

// Whole-file conveniences (share read, no retries).
bool ReadFileBytes(std::string_view path, std::string& out);
bool WriteFileBytes(std::string_view path, std::string_view data); // CREATE_ALWAYS

// GetDiskFreeSpaceEx: bytes free to the caller on the drive of the path.
bool GetDiskFreeSpace(std::string_view path, uint64_t& freeBytes, uint64_t* totalBytes = nullptr);
// "A:\", "C:\", ... of the machine's drives.
std::vector<std::string> GetLogicalDriveStrings();
// QueryDosDevice("C:") -> "\Device\HarddiskVolume2".
bool QueryDosDevice(std::string_view drive, std::string& deviceName);
uint32_t GetDriveType(std::string_view root); // 2 removable, 3 fixed, 4 remote, 5 cdrom, 1 none

// WOW64 file-system redirection for the calling thread. In a 64-bit process on a 64-bit machine they succeed
// and change nothing; on a 32-bit machine they fail with ERROR_INVALID_FUNCTION, as on 32-bit Windows.
bool DisableWow64FsRedirection(void** oldValue);
bool RevertWow64FsRedirection(void* oldValue);
bool IsWow64FsRedirectionDisabled();

} // namespace platform
