#include "platform/Backend.h"
#include "platform/win32/Win.h"

#include "base/Text.h"

#include <algorithm>

namespace platform {

using win32::Fail;
using win32::FailWin32;
using win32::Narrow;
using win32::Wide;

namespace {

// Long paths pass MAX_PATH only with the \\?\ prefix, which also turns off the "/" to "\" and "."
// handling: the path is made full first.
std::wstring Native(std::string_view path) {
    std::wstring w = Wide(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    // Paths shorter than MAX_PATH - 12 pass unchanged, and so does any path that already starts
    // with "\\", whether UNC or already prefixed. For example, a 300-character "C:\..." path
    // becomes "\\?\C:\...".
    if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\", 0) == 0)
        return w;
    // A zero-length buffer asks for the needed size, terminator included. On failure the converted
    // path is returned without the prefix.
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return w;
    std::wstring full(n, L'\0');
    // The second call returns the length without the terminator, so the resize drops the extra
    // slot.
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    return L"\\\\?\\" + full;
}

bool Attributes(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return ::GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

FindData FromFind(const WIN32_FIND_DATAW& fd) {
    FindData d;
    d.name = Narrow(fd.cFileName);
    d.attributes = fd.dwFileAttributes;
    // The two 32-bit halves are joined: high 1 and low 5 give 4294967301 bytes.
    d.size = (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow;
    d.lastWriteTime = win32::FileTime64(fd.ftLastWriteTime);
    d.creationTime = win32::FileTime64(fd.ftCreationTime);
    return d;
}

} // namespace

// On this platform both names come back unchanged.
std::string PathForUser(std::string_view winPath) {
    return std::string(winPath);
}

std::string backend::DatabasePath(std::string_view winPath) {
    return std::string(winPath);
}

std::string GetCurrentDirectory() {
    // The first call returns the size with the terminator, and the second returns the length
    // without it, so the resize leaves no trailing null.
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring w(n, L'\0');
    n = ::GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return Narrow(w);
}

bool SetCurrentDirectory(std::string_view path) {
    if (!::SetCurrentDirectoryW(Native(path).c_str())) {
        DWORD e = ::GetLastError();
        // Windows says ERROR_DIRECTORY for a file where some versions say ERROR_INVALID_NAME.
        if (e == ERROR_INVALID_NAME && FileExists(path))
            e = ERROR_DIRECTORY;
        // The adjusted code is reported, so a file path shows up as ERROR_DIRECTORY.
        return Fail(e);
    }
    return true;
}

uint32_t GetFileAttributes(std::string_view path) {
    DWORD a = ::GetFileAttributesW(Native(path).c_str());
    // After recording the error, INVALID_FILE_ATTRIBUTES is still returned, so callers must
    // compare against it.
    if (a == INVALID_FILE_ATTRIBUTES)
        FailWin32();
    return a;
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
    return ::SetFileAttributesW(Native(path).c_str(), attributes) || FailWin32();
}

bool FileExists(std::string_view path) {
    DWORD a = ::GetFileAttributesW(Native(path).c_str());
    // Any failure, including access denied, counts as "not there" and records no error.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
    DWORD a = ::GetFileAttributesW(Native(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFile(std::string_view path) {
    return ::DeleteFileW(Native(path).c_str()) || FailWin32();
}

bool MoveFile(std::string_view from, std::string_view to) {
    // MOVEFILE_COPY_ALLOWED lets a move across volumes copy and then delete the source. Without
    // MOVEFILE_REPLACE_EXISTING, an existing target makes the call fail.
    return ::MoveFileExW(Native(from).c_str(), Native(to).c_str(), MOVEFILE_COPY_ALLOWED) || FailWin32();
}

bool MoveFileReplace(std::string_view from, std::string_view to) {
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
    return ::MoveFileExW(Native(from).c_str(), Native(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ||
           FailWin32();
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    // With failIfExists true, an existing target makes the copy fail instead of being overwritten.
    return ::CopyFileW(Native(from).c_str(), Native(to).c_str(), failIfExists) || FailWin32();
}

bool CreateDirectory(std::string_view path) {
    return ::CreateDirectoryW(Native(path).c_str(), nullptr) || FailWin32();
}

bool ForceDirectories(std::string_view path) {
    // Recurses from the deepest missing folder upward. "C:\a\b\" becomes "C:\a\b", its parent is
    // "C:\a", and that parent's parent "C:" stops the recursion.
    std::string p = ExcludeTrailingBackslash(path);
    if (p.empty() || DirectoryExists(p))
        return true;
    std::string parent = ExcludeTrailingBackslash(ExtractFilePath(p));
    // A drive ("C:") or the top of a UNC path has no parent to make.
    if (!parent.empty() && parent != p && parent.back() != ':' && !ForceDirectories(parent))
        return false;
    // ERROR_ALREADY_EXISTS counts as success only when a directory is now there, for example when
    // another creator got there first. A file with that name fails with ERROR_ALREADY_EXISTS.
    if (::CreateDirectoryW(Native(p).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return DirectoryExists(p) || Fail(ERROR_ALREADY_EXISTS);
    return FailWin32();
}

bool RemoveDirectory(std::string_view path) {
    return ::RemoveDirectoryW(Native(path).c_str()) || FailWin32();
}

bool IsSymbolicLink(std::string_view path) {
    DWORD a = ::GetFileAttributesW(Native(path).c_str());
    // Any reparse point makes this true, not only symbolic links.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool CreateSymbolicLink(std::string_view link, std::string_view target, bool directory) {
    DWORD flags =
        (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (::CreateSymbolicLinkW(Native(link).c_str(), Native(target).c_str(), flags))
        return true;
    // Windows before 10.0.14972 refuses the flag it does not know.
    if (::GetLastError() == ERROR_INVALID_PARAMETER &&
        ::CreateSymbolicLinkW(Native(link).c_str(), Native(target).c_str(), flags & ~DWORD{2}))
        return true;
    return FailWin32();
}

std::vector<FindData> FindFiles(std::string_view pathWithPattern) {
    std::vector<FindData> out;
    WIN32_FIND_DATAW fd;
    // FindExInfoBasic leaves out the short 8.3 names.
    HANDLE h = ::FindFirstFileExW(Native(pathWithPattern).c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        // If the search can't start, the error is recorded and an empty list is returned.
        FailWin32();
        return out;
    }
    do {
        if (std::wcscmp(fd.cFileName, L".") == 0 || std::wcscmp(fd.cFileName, L"..") == 0)
            continue;
        out.push_back(FromFind(fd));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    // The sort compares lowercased names, so "b.txt" comes after "A.txt".
    std::sort(out.begin(), out.end(), [](const FindData& a, const FindData& b) {
        return base::ToLower(a.name) < base::ToLower(b.name);
    });
    // A match list that holds only "." and ".." comes back empty but is reported as
    // ERROR_FILE_NOT_FOUND.
    if (out.empty())
        Fail(ERROR_FILE_NOT_FOUND);
    return out;
}

bool GetFileInfo(std::string_view path, FindData& out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Attributes(path, data))
        return FailWin32();
    // The trailing backslash is removed first, so "C:\dir\" gives the name "dir".
    out.name = ExtractFileName(ExcludeTrailingBackslash(path));
    out.attributes = data.dwFileAttributes;
    out.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    out.lastWriteTime = win32::FileTime64(data.ftLastWriteTime);
    out.creationTime = win32::FileTime64(data.ftCreationTime);
    return true;
}

int64_t GetFileSize(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Missing entries and directories both give -1.
    if (!Attributes(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        FailWin32();
        return -1;
    }
    return static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

bool GetFinalPathName(std::string_view path, std::string& out) {
    // Access 0 opens the entry for metadata only. FILE_FLAG_BACKUP_SEMANTICS is needed to open a
    // directory, and full sharing avoids conflicts with others who hold it open.
    win32::Handle h(::CreateFileW(Native(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.Valid())
        return FailWin32();
    wchar_t buf[32768];
    DWORD n = ::GetFinalPathNameByHandleW(h.Get(), buf, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A result at or above the buffer size is the size that was needed, which means the path did
    // not fit.
    if (n == 0 || n >= 32768)
        return FailWin32();
    std::wstring w(buf, n);
    // The prefix is stripped back to a plain path: "\\?\UNC\srv\share" becomes "\\srv\share" and
    // "\\?\C:\x" becomes "C:\x".
    if (w.rfind(L"\\\\?\\UNC\\", 0) == 0)
        w = L"\\\\" + w.substr(8);
    else if (w.rfind(L"\\\\?\\", 0) == 0)
        w = w.substr(4);
    out = Narrow(w);
    return true;
}

bool SetFileTime(std::string_view path, uint64_t lastWriteFileTime) {
    win32::Handle h(::CreateFileW(Native(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.Valid())
        return FailWin32();
    // FILETIME keeps the low DWORD first. Passing nullptr for creation and access times leaves
    // them unchanged.
    FILETIME ft{static_cast<DWORD>(lastWriteFileTime), static_cast<DWORD>(lastWriteFileTime >> 32)};
    return ::SetFileTime(h.Get(), nullptr, nullptr, &ft) || FailWin32();
}

// ---- File ----

struct File::Impl {
    win32::Handle handle;
    win32::Handle mapping; // MapImageFile's section
};

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

bool File::Open(std::string_view path, uint32_t access, uint32_t shareMode, uint32_t disposition, File& out,
                uint32_t flagsAndAttributes) {
    // out is closed first, so a failed open leaves it closed, and an Impl exists only after
    // success.
    out.Close();
    HANDLE h = ::CreateFileW(Native(path).c_str(), access, shareMode, nullptr, disposition,
                             flagsAndAttributes, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return FailWin32();
    out.impl_ = std::make_unique<Impl>();
    out.impl_->handle.Reset(h);
    return true;
}

bool MapImageFile(std::string_view path, File& out) {
    // A section over the file is what makes Windows refuse to delete or write it while it is held.
    if (!File::Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, out))
        return false;
    // Sizes of 0 and 0 cover the whole file. The section is only held, never mapped into view.
    HANDLE m = ::CreateFileMappingW(out.impl_->handle.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m) {
        win32::FailWin32();
        // Close also drops the file handle opened above, so out ends up fully closed.
        out.Close();
        return false;
    }
    out.impl_->mapping.Reset(m);
    return true;
}

bool File::IsOpen() const {
    return impl_ && impl_->handle.Valid();
}

void File::Close() {
    impl_.reset();
}

int64_t File::Read(void* buffer, size_t size) {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE), -1;
    DWORD got = 0;
    // Each call is capped at 1 GiB so the size fits a DWORD, which means callers can get fewer
    // bytes than they asked for.
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::ReadFile(impl_->handle.Get(), buffer, want, &got, nullptr)) {
        // A broken pipe or EOF reads as end of data (0). At the end of a disk file, ReadFile
        // succeeds with got = 0, which also returns 0.
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return FailWin32(), -1;
    }
    return got;
}

bool File::Write(const void* data, size_t size) {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    const char* p = static_cast<const char*>(data);
    // Loops until every byte is written, at most 1 GiB per call: a 3 GiB buffer takes three
    // WriteFile calls, and each call advances by what it actually wrote.
    while (size > 0) {
        DWORD put = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        if (!::WriteFile(impl_->handle.Get(), p, chunk, &put, nullptr))
            return FailWin32();
        p += put;
        size -= put;
    }
    return true;
}

bool File::WriteFromSignalHandler(const void* data, size_t size) const noexcept {
    if (!impl_)
        return false;
    DWORD put = 0;
    // Makes a single call with no chunking and no error recording. It returns true only when every
    // byte went out.
    return ::WriteFile(impl_->handle.Get(), data, static_cast<DWORD>(size), &put, nullptr) && put == size;
}

bool File::Seek(int64_t offset, int whence) {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    LARGE_INTEGER li;
    li.QuadPart = offset;
    // whence 0 means the start, 1 means the current position, and any other value means the end.
    DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
    return ::SetFilePointerEx(impl_->handle.Get(), li, nullptr, method) || FailWin32();
}

int64_t File::Position() const {
    if (!IsOpen())
        return -1;
    LARGE_INTEGER zero{}, pos{};
    // Moving zero bytes from the current position reads the pointer without changing it. A closed
    // file or a failure gives -1 and records nothing.
    return ::SetFilePointerEx(impl_->handle.Get(), zero, &pos, FILE_CURRENT) ? pos.QuadPart : -1;
}

int64_t File::Size() const {
    LARGE_INTEGER size{};
    return IsOpen() && ::GetFileSizeEx(impl_->handle.Get(), &size) ? size.QuadPart : -1;
}

bool File::SetEndOfFile() {
    return (IsOpen() && ::SetEndOfFile(impl_->handle.Get())) || FailWin32();
}

bool File::Flush() {
    return (IsOpen() && ::FlushFileBuffers(impl_->handle.Get())) || FailWin32();
}

bool File::ReadAll(std::string& out) {
    out.clear();
    // Rewinds first, so the whole file is read whatever the position was. On a read failure, out
    // keeps what was read before it.
    if (!Seek(0, 0))
        return false;
    char buf[65536];
    for (;;) {
        int64_t n = Read(buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool ReadFileBytes(std::string_view path, std::string& out) {
    File f;
    // Sharing read only makes this fail while another handle has the file open for writing.
    return File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, f) && f.ReadAll(out);
}

bool WriteFileBytes(std::string_view path, std::string_view data) {
    File f;
    // CREATE_ALWAYS truncates or creates the file, and share mode 0 keeps it exclusive while
    // writing.
    return File::Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS, f) && f.Write(data);
}

// ---- volumes ----

bool GetDiskFreeSpace(std::string_view path, uint64_t& freeBytes, uint64_t* totalBytes) {
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(Native(path).c_str(), &avail, &total, &free))
        return FailWin32();
    // freeBytes is the space available to the caller, which may be less than the volume's total
    // free space.
    freeBytes = avail.QuadPart;
    if (totalBytes)
        *totalBytes = total.QuadPart;
    return true;
}

std::vector<std::string> GetLogicalDriveStrings() {
    std::vector<std::string> out;
    DWORD mask = ::GetLogicalDrives();
    // Bit i means drive 'A' + i, so a mask of 0b1100 gives "C:\" and "D:\".
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i))
            out.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
    return out;
}

bool QueryDosDevice(std::string_view drive, std::string& deviceName) {
    wchar_t buf[1024];
    // The name is passed without the trailing backslash, as "C:".
    std::wstring name = Wide(ExcludeTrailingBackslash(drive));
    DWORD n = ::QueryDosDeviceW(name.c_str(), buf, 1024);
    if (n == 0)
        return FailWin32();
    // The buffer holds null-separated names, and Narrow stops at the first null.
    deviceName = Narrow(buf); // the first of the list
    return true;
}

uint32_t GetDriveType(std::string_view root) {
    // The root is given a trailing backslash before the call.
    return ::GetDriveTypeW(Wide(IncludeTrailingBackslash(root)).c_str());
}

// ---- WOW64 redirection ----

namespace {
// Redirection is per thread, so the flag is thread_local too.
thread_local bool t_redirectionOff = false;
} // namespace

bool DisableWow64FsRedirection(void** oldValue) {
    BOOL wow = FALSE;
    ::IsWow64Process(::GetCurrentProcess(), &wow);
    if (wow && !::Wow64DisableWow64FsRedirection(oldValue))
        return FailWin32();
    // A process that is not WOW64 has nothing to turn off. It gets a null old value, and the flag
    // is still set so that IsWow64FsRedirectionDisabled reflects the request.
    if (!wow && oldValue)
        *oldValue = nullptr;
    t_redirectionOff = true;
    return true;
}

bool RevertWow64FsRedirection(void* oldValue) {
    BOOL wow = FALSE;
    ::IsWow64Process(::GetCurrentProcess(), &wow);
    if (wow && !::Wow64RevertWow64FsRedirection(oldValue))
        return FailWin32();
    // The flag clears only after a successful revert, or at once when not under WOW64.
    t_redirectionOff = false;
    return true;
}

bool IsWow64FsRedirectionDisabled() {
    return t_redirectionOff;
}

} // namespace platform
