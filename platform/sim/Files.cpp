// Files of the simulated machine.
//
// Attributes live in the host mode bits so they persist across processes and travel with rename:
//   READONLY  owner-write bit cleared (checked by this code too, since root ignores permission bits)
//   HIDDEN    sticky bit (files and folders)
//   SYSTEM    set-group-id bit (files only: on folders it would be inherited by new subfolders)
//   ARCHIVE   set unless the set-user-id bit marks the file "not archived" (files only); opening a file
//             for writing sets it again, as Windows does when a file changes.
//
// Share modes are open-file-description byte-range locks far beyond any real file size, one byte per
// "some handle has read/write access" and "some handle refuses to share read/write/delete". An open
// tests the opposite bytes and takes its own under an flock() guard, so two opens cannot both pass.
// The locks vanish with the descriptor, also when the holder is killed, as Windows handles do.

#include "platform/Files.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kEpochDiff100ns = 116444736000000000ull; // 1601-01-01 to 1970-01-01

// Adds whole seconds as 10,000,000 ticks each and truncates the nanoseconds to 100 ns ticks.
// Example: {tv_sec 1, tv_nsec 550} gives kEpochDiff100ns + 10000000 + 5.
uint64_t ToFileTime(const struct timespec& ts) {
    return kEpochDiff100ns + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Inverse of ToFileTime for utimensat: turns a Windows file time back into a host timespec, with
// tv_nsec always kept in the range 0 to 999999900.
struct timespec FromFileTime(uint64_t ft) {
    struct timespec ts {};
    int64_t rel = static_cast<int64_t>(ft) - static_cast<int64_t>(kEpochDiff100ns);
    // Floors rather than truncates when rel is negative, so tv_nsec stays non-negative. Example:
    // rel = -1 gives sec = -1 and tv_nsec = 9999999 * 100 = 999999900.
    int64_t sec = rel >= 0 ? rel / 10000000 : -((-rel + 9999999) / 10000000);
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>((rel - sec * 10000000) * 100);
    return ts;
}

// An empty host path means the Windows path could not be mapped; it counts as missing without a
// system call. lstat examines links themselves, not their targets.
bool HostLstat(const std::string& host, struct stat& st) {
    return !host.empty() && ::lstat(host.c_str(), &st) == 0;
}

// Uses stat, so a link to a folder counts as a folder; a missing path or a plain file gives false.
bool HostIsDir(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything before the last slash. "/a/b" gives "/a", while "/a" and a path with no slash both
// give "/".
std::string HostParent(const std::string& host) {
    auto slash = host.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

// The error of a path that does not exist: the file or, when its folder is missing too, the path.
uint32_t MissingError(const std::string& host) {
    // Example: for /m/c/x/y.txt, if /m/c/x is a folder the result is ERROR_FILE_NOT_FOUND, and if
    // /m/c/x is missing it is ERROR_PATH_NOT_FOUND.
    return HostIsDir(HostParent(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Stores the code as the thread's last error and returns false, so bool functions can end with
// `return Fail(code);`.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Translates a host errno into the nearest Windows error. With a host path, ENOENT is split by
// MissingError into file or path not found; without one it is always file not found. Permission,
// read-only file system and is-a-folder errors all become access denied, and any errno not listed
// becomes ERROR_WRITE_FAULT.
uint32_t ErrnoToError(int e, const std::string& host = {}) {
    switch (e) {
    case ENOENT:
        return host.empty() ? ERROR_FILE_NOT_FOUND : MissingError(host);
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    default:
        return ERROR_WRITE_FAULT;
    }
}

bool FailErrno(int e, const std::string& host = {}) {
    return Fail(ErrnoToError(e, host));
}

// Windows path -> host path (case-insensitive, WOW64 redirection, ".exe" fallback).
std::string Host(std::string_view winPath) {
    return ToHostPath(winPath);
}

// Decodes the mode-bit scheme described at the top of the file. Folders only ever report DIRECTORY
// and HIDDEN. A plain file with owner-write and setuid set, and sticky and setgid clear, yields 0,
// which is reported as FILE_ATTRIBUTE_NORMAL, so NORMAL never appears together with another bit.
uint32_t AttributesOf(const struct stat& st, bool isLink) {
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode)) {
        a |= FILE_ATTRIBUTE_DIRECTORY;
        if (st.st_mode & S_ISVTX)
            a |= FILE_ATTRIBUTE_HIDDEN;
    } else {
        if (!(st.st_mode & S_IWUSR))
            a |= FILE_ATTRIBUTE_READONLY;
        if (st.st_mode & S_ISVTX)
            a |= FILE_ATTRIBUTE_HIDDEN;
        if (st.st_mode & S_ISGID)
            a |= FILE_ATTRIBUTE_SYSTEM;
        if (!(st.st_mode & S_ISUID))
            a |= FILE_ATTRIBUTE_ARCHIVE;
    }
    // Fill passes the target's stat for a link whose target resolves, so a link reports its
    // target's bits plus REPARSE_POINT.
    if (isLink)
        a |= FILE_ATTRIBUTE_REPARSE_POINT;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Inverse of AttributesOf: keeps the permission bits of `mode`, drops the file-type bits and
// encodes the attributes again. Example: a file at 0644 with READONLY|HIDDEN and no ARCHIVE gives
// 0444 | S_ISVTX | S_ISUID = 05444.
mode_t ModeWithAttributes(mode_t mode, uint32_t attrs, bool isDir) {
    mode &= 07777;
    if (isDir)
        return (mode & ~S_ISVTX) | ((attrs & FILE_ATTRIBUTE_HIDDEN) ? S_ISVTX : 0);
    mode &= ~(S_ISUID | S_ISGID | S_ISVTX);
    // Read-only clears write for owner, group and others, but clearing read-only only sets
    // owner-write back; group and other write bits stay as they were.
    if (attrs & FILE_ATTRIBUTE_READONLY)
        mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (attrs & FILE_ATTRIBUTE_HIDDEN)
        mode |= S_ISVTX;
    if (attrs & FILE_ATTRIBUTE_SYSTEM)
        mode |= S_ISGID;
    // ARCHIVE is stored inverted: a set setuid bit means "not archived", so a mode without that
    // bit reads as archived.
    if (!(attrs & FILE_ATTRIBUTE_ARCHIVE))
        mode |= S_ISUID;
    return mode;
}

// Only regular files can be read-only; folders and other kinds give false whatever their write
// bits say.
bool IsReadOnlyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

// Fills one FindData for a host path under the given display name. It returns false without
// setting any error when lstat fails. For a link whose target resolves, it reports the target's
// type, size and times; otherwise it reports the link itself.
bool Fill(const std::string& host, const std::string& name, FindData& out) {
    struct stat st;
    if (!HostLstat(host, st))
        return false;
    bool isLink = S_ISLNK(st.st_mode);
    if (isLink) {
        struct stat target;
        if (::stat(host.c_str(), &target) == 0)
            st = target;
    }
    out.name = name;
    out.attributes = AttributesOf(st, isLink);
    // Folders, links to missing targets and other non-regular kinds report size 0.
    out.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    out.lastWriteTime = ToFileTime(st.st_mtim);
    // Creation time falls back to last-write time. It is replaced only when statx reports a birth
    // time, which not every host file system keeps. statx follows links here, so a link gets its
    // target's birth time.
    out.creationTime = out.lastWriteTime;
    struct statx sx;
    if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts {};
        ts.tv_sec = sx.stx_btime.tv_sec;
        ts.tv_nsec = sx.stx_btime.tv_nsec;
        out.creationTime = ToFileTime(ts);
    }
    return true;
}

// ---- share modes ----

constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
// Offsets from kLockBase of the one-byte lock ranges. kHas* records what open handles do, kDeny*
// what they refuse to share, and kImageMapped a file mapped as a program image. ReleaseShareSlots
// depends on kImageMapped being the last slot.
enum LockSlot { kHasRead, kHasWrite, kHasDelete, kDenyRead, kDenyWrite, kDenyDelete, kImageMapped };

// Probes the slot byte with a write lock, which conflicts with any read lock held through another
// open file description. Locks held by this same description never conflict with themselves and so
// are not seen. If the probe itself fails, the slot reads as free.
bool SlotTaken(int fd, LockSlot slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + slot;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

// Takes a shared read lock, so any number of handles can mark the same slot at once. The fcntl
// result is ignored.
void TakeSlot(int fd, LockSlot slot) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + slot;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl); // a write-only descriptor cannot hold it: that handle then shares all
}

// Unlocks every slot, from kHasRead through kImageMapped, in one call; the length equals the slot
// count.
void ReleaseShareSlots(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase;
    fl.l_len = kImageMapped + 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Serialises the test-and-take of share locks between all openers of one file.
class ShareGuard {
public:
    // Waits for an exclusive flock on the file and retries when a signal interrupts the wait. Any
    // other error ends the loop without the lock.
    explicit ShareGuard(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Releasing only at scope exit makes the test-then-take in AcquireShare one step with respect
    // to every other holder of the guard.
    ~ShareGuard() { ::flock(fd_, LOCK_UN); }
    ShareGuard(const ShareGuard&) = delete;
    ShareGuard& operator=(const ShareGuard&) = delete;

private:
    int fd_;
};

// Checks the requested access against what other handles deny, and the requested sharing against
// what they hold, then marks this handle's own access and denials. Example: read access with share
// FILE_SHARE_READ fails if another handle holds kHasWrite or kDenyRead. On success it takes
// kHasRead, kDenyWrite and kDenyDelete. Writers are also refused while a program image is mapped.
bool AcquireShare(int fd, bool read, bool write, uint32_t share) {
    ShareGuard guard(fd);
    if ((read && SlotTaken(fd, kDenyRead)) || (write && SlotTaken(fd, kDenyWrite)) ||
        (write && SlotTaken(fd, kImageMapped)) || (!(share & FILE_SHARE_READ) && SlotTaken(fd, kHasRead)) ||
        (!(share & FILE_SHARE_WRITE) && SlotTaken(fd, kHasWrite)) ||
        (!(share & FILE_SHARE_DELETE) && SlotTaken(fd, kHasDelete)))
        return false;
    if (read)
        TakeSlot(fd, kHasRead);
    if (write)
        TakeSlot(fd, kHasWrite);
    if (!(share & FILE_SHARE_READ))
        TakeSlot(fd, kDenyRead);
    if (!(share & FILE_SHARE_WRITE))
        TakeSlot(fd, kDenyWrite);
    if (!(share & FILE_SHARE_DELETE))
        TakeSlot(fd, kDenyDelete);
    return true;
}

// Owns a descriptor and closes it on destruction unless release() has handed it on; -1 means
// empty. Early returns in File::Open therefore drop a half-opened file together with any locks it
// took.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Runs `op` (a delete or rename of `host`) unless a handle refusing FILE_SHARE_DELETE is open on it.
// A file mapped as a program image can be renamed but not deleted, as on Windows.
template <typename Op> bool WithDeleteAccess(const std::string& host, Op op, bool isDelete = false) {
    // The file is opened only to reach its share slots. O_NOFOLLOW makes a link fail to open, so
    // links go straight to op. O_NONBLOCK keeps the open from waiting on a FIFO.
    UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return op(); // unreadable or not a plain file: nobody of ours can hold it open
    // The guard stays held while op runs, so no new handle refusing delete can open between the
    // check and the delete or rename.
    ShareGuard guard(fd.get());
    if (SlotTaken(fd.get(), kDenyDelete))
        return Fail(ERROR_SHARING_VIOLATION);
    // Image mapping blocks deletion only; renames of a mapped file pass.
    if (isDelete && SlotTaken(fd.get(), kImageMapped))
        return Fail(ERROR_ACCESS_DENIED);
    return op();
}

// Device and inode identify one file, however its paths differ in spelling or letter case.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last component of a normalised Windows path, as the caller wrote it.
std::string LastComponent(const std::string& norm) {
    // Example: C:\\a\\Foo.TXT gives Foo.TXT; a path with no backslash comes back whole.
    auto pos = norm.find_last_of('\\');
    return pos == std::string::npos ? norm : norm.substr(pos + 1);
}

// Looks up a drive profile by letter, ignoring case, and returns null for unknown letters. A
// profile listing no drives behaves as if it had a single default C drive. That default is a
// function-local static, so the returned pointer stays valid.
const DriveProfile* FindDrive(char letter) {
    static const DriveProfile kDefault{};
    const auto& drives = Machine::Current().Profile().drives;
    if (drives.empty())
        return std::toupper(static_cast<unsigned char>(letter)) == 'C' ? &kDefault : nullptr;
    for (const auto& d : drives)
        if (std::toupper(static_cast<unsigned char>(d.letter)) ==
            std::toupper(static_cast<unsigned char>(letter)))
            return &d;
    return nullptr;
}

// Returns the letter as written, upper- or lower-case, or 0 for a path with no drive, such as a
// UNC path.
char DriveOf(std::string_view path) {
    std::string norm = sim::NormalizeWindowsPath(path);
    return norm.size() >= 2 && norm[1] == ':' ? norm[0] : 0;
}

// Renames only when the destination is absent, and otherwise fails with errno EEXIST. If the
// kernel or file system rejects RENAME_NOREPLACE (EINVAL or ENOSYS), it checks with lstat and then
// does a plain rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Shared body of MoveFile and MoveFileReplace. It checks that the source exists and maps the
// destination. It treats a change of letter case only as a rename onto the new spelling. It
// refuses folders and read-only files as replace targets. The rename runs under the share guards
// of the destination and then the source, and a rename across host file systems is redone as a
// copy followed by a delete.
bool MoveImpl(std::string_view from, std::string_view to, bool replace) {
    std::string src = Host(from);
    struct stat sst;
    if (!HostLstat(src, sst))
        return Fail(src.empty() ? ERROR_PATH_NOT_FOUND : MissingError(src));
    std::string dstNorm = sim::NormalizeWindowsPath(to);
    std::string dst = Host(to);
    if (dst.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    struct stat dst_st;
    bool dstExists = HostLstat(dst, dst_st);
    // Example: moving C:\\x\\a.txt to C:\\x\\A.TXT maps both paths to the same host file, so the
    // destination becomes the host folder plus "A.TXT" and the host name takes the new case.
    if (dstExists && SameFile(sst, dst_st)) {
        // Only the letter case changes (or nothing): rename to the name as written.
        dst = HostParent(dst) + "/" + LastComponent(dstNorm);
        dstExists = false;
    }
    if (!HostIsDir(HostParent(dst)))
        return Fail(ERROR_PATH_NOT_FOUND);
    if (dstExists) {
        if (!replace)
            return Fail(ERROR_ALREADY_EXISTS);
        // An existing folder or read-only file is never overwritten, matching the checks in Open
        // and DeleteFile.
        if (S_ISDIR(dst_st.st_mode) || IsReadOnlyFile(dst_st))
            return Fail(ERROR_ACCESS_DENIED);
    }
    bool crossDevice = false;
    auto doRename = [&] {
        // With replace, rename() overwrites the destination in one step. Without it,
        // RenameNoReplace still refuses a destination that appeared after the earlier check.
        bool ok = replace ? ::rename(src.c_str(), dst.c_str()) == 0 : RenameNoReplace(src, dst);
        if (ok)
            return true;
        // Only a cross-device failure on a plain file leads to the copy fallback; folders fail
        // with the translated error.
        crossDevice = errno == EXDEV && S_ISREG(sst.st_mode);
        return FailErrno(errno, dst);
    };
    auto checkSource = [&] {
        if (S_ISREG(sst.st_mode))
            return WithDeleteAccess(src, doRename);
        return doRename();
    };
    // When an existing plain file is replaced, its guard is taken first and the source's guard
    // inside it. The replaced file must therefore not be held by a handle refusing delete sharing.
    bool ok = dstExists && S_ISREG(dst_st.st_mode) ? WithDeleteAccess(dst, checkSource) : checkSource();
    if (ok || !crossDevice)
        return ok;
    // Another host file system: copy, then delete, outside the share guards (the copy opens both files).
    return CopyFile(from, to, !replace) && DeleteFile(from);
}

} // namespace

// ---- current directory ----

std::string GetCurrentDirectory() {
    return sim::CurrentDirectory();
}

// Resolves the path through WOW64 redirection and host mapping, using stat so a link to a folder
// is accepted. What is stored is the normalised Windows path, not the host path.
bool SetCurrentDirectory(std::string_view path) {
    std::string norm = sim::NormalizeWindowsPath(path);
    if (norm.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    std::string host = sim::MapToHost(sim::ApplyWow64Redirection(norm), false);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return Fail(MissingError(host));
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    sim::SetCurrentDirectoryPath(norm);
    return true;
}

// ---- attributes and simple queries ----

uint32_t GetFileAttributes(std::string_view path) {
    // Goes through Fill, so a link reports its target's attributes plus REPARSE_POINT. Failure
    // returns INVALID_FILE_ATTRIBUTES with the last error set.
    std::string host = Host(path);
    FindData fd;
    if (!Fill(host, {}, fd)) {
        SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
        return INVALID_FILE_ATTRIBUTES;
    }
    return fd.attributes;
}

// Only read-only, hidden, system and archive are kept in the mode bits. DIRECTORY or other bits in
// the word have no effect, since the kind comes from the file itself.
bool SetFileAttributes(std::string_view path, uint32_t attributes) {
    std::string host = Host(path);
    struct stat st;
    if (!HostLstat(host, st))
        return Fail(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
    if (S_ISLNK(st.st_mode))
        return true; // host links carry no mode of their own
    if (::chmod(host.c_str(), ModeWithAttributes(st.st_mode, attributes, S_ISDIR(st.st_mode))) != 0)
        return FailErrno(errno, host);
    return true;
}

// Any existing entry that is not a folder counts, including a link whose target is missing,
// because Fill then falls back to the link itself.
bool FileExists(std::string_view path) {
    uint32_t a = GetFileAttributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
    uint32_t a = GetFileAttributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Folders are refused with access denied. Links are unlinked at once with no share check, since
// handles on the target are unaffected. Read-only files are refused. Any other file is unlinked
// only while no handle refuses delete sharing and no program image of it is mapped.
bool DeleteFile(std::string_view path) {
    std::string host = Host(path);
    struct stat st;
    if (!HostLstat(host, st))
        return Fail(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
    if (S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    auto unlinkIt = [&] { return ::unlink(host.c_str()) == 0 || FailErrno(errno, host); };
    if (S_ISLNK(st.st_mode))
        return unlinkIt();
    if (IsReadOnlyFile(st))
        return Fail(ERROR_ACCESS_DENIED);
    return WithDeleteAccess(host, unlinkIt, true);
}

bool MoveFile(std::string_view from, std::string_view to) {
    return MoveImpl(from, to, false);
}
bool MoveFileReplace(std::string_view from, std::string_view to) {
    return MoveImpl(from, to, true);
}

// The source is opened sharing read and delete but not write, so a source that another handle
// holds open for writing fails with a sharing violation.
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    File src;
    if (!File::Open(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, src))
        return false;
    std::string srcHost = Host(from), dstHost = Host(to);
    struct stat sst, dst;
    if (!HostLstat(srcHost, sst))
        return Fail(ERROR_FILE_NOT_FOUND);
    if (HostLstat(dstHost, dst)) {
        // Copying a file onto itself, for example under a name differing in case, would truncate
        // the source before it is read, so it is refused.
        if (SameFile(sst, dst))
            return Fail(ERROR_SHARING_VIOLATION);
        if (failIfExists)
            return Fail(ERROR_FILE_EXISTS);
    }
    {
        // Scoped so the destination handle closes, and its locks go, before the mode and time are
        // set below. Share mode 0 locks every other handle out during the copy, and CREATE_NEW
        // keeps the no-overwrite rule even if the file appeared after the check.
        File out;
        if (!File::Open(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, out))
            return false;
        // A 1 MiB heap buffer. Each read is written out in full, and only a zero-byte read ends
        // the loop.
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        for (;;) {
            int64_t n = src.Read(buf.get(), 1 << 20);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            if (!out.Write(buf.get(), static_cast<size_t>(n)))
                return false;
        }
    }
    // The copy keeps the source's attributes (archived anew) and last-write time, as Windows does.
    uint32_t attrs = AttributesOf(sst, false) | FILE_ATTRIBUTE_ARCHIVE;
    // Owner-write is added before the attributes are encoded again; ModeWithAttributes clears
    // write once more if the source was read-only. The results of chmod and utimensat are ignored,
    // and the last error is reset to success afterwards.
    mode_t mode = ModeWithAttributes((sst.st_mode & 0777) | S_IWUSR, attrs, false);
    std::string outHost = Host(to);
    ::chmod(outHost.c_str(), mode);
    // UTIME_OMIT leaves the access time alone; only the last-write time is copied.
    struct timespec times[2] = {{0, UTIME_OMIT}, sst.st_mtim};
    ::utimensat(AT_FDCWD, outHost.c_str(), times, 0);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// Mode 0777 is narrowed by the process umask. A missing parent gives path not found, and an
// existing entry gives ERROR_ALREADY_EXISTS through ErrnoToError.
bool CreateDirectory(std::string_view path) {
    std::string host = Host(path);
    if (host.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    if (::mkdir(host.c_str(), 0777) != 0) {
        if (errno == ENOENT)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno(errno, host);
    }
    return true;
}

// Creates each missing folder from the root down. For C:\\a\\b the scan starts at index 3, past
// "C:\\", and visits C:\\a and then C:\\a\\b. For \\\\srv\\share\\x the first prefix visited is
// \\\\srv\\share. A bare \\\\srv\\share only has to exist.
bool ForceDirectories(std::string_view path) {
    std::string norm = sim::NormalizeWindowsPath(path);
    if (norm.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    size_t start = norm.rfind("\\\\", 0) == 0 ? norm.find('\\', norm.find('\\', 2) + 1) : 3;
    if (start == std::string::npos)
        return DirectoryExists(norm) || Fail(ERROR_PATH_NOT_FOUND);
    for (size_t pos = start; pos <= norm.size(); ++pos) {
        if (pos != norm.size() && norm[pos] != '\\')
            continue;
        std::string prefix = norm.substr(0, pos);
        // Drive roots such as "C:" or "C:\\" are never created or checked.
        if (prefix.size() <= 3 && prefix.size() >= 2 && prefix[1] == ':')
            continue;
        if (DirectoryExists(prefix))
            continue;
        // ERROR_ALREADY_EXISTS is tolerated so a folder made meanwhile by another process does not
        // fail the call. The check below then tells a folder from a file.
        if (!CreateDirectory(prefix) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (!DirectoryExists(prefix))
            return Fail(ERROR_PATH_NOT_FOUND); // a file is in the way
    }
    return true;
}

// A link to a folder is removed by unlinking the link, leaving the target and its contents in
// place. A link to anything else, or to nothing, gives ERROR_DIRECTORY.
bool RemoveDirectory(std::string_view path) {
    std::string host = Host(path);
    struct stat st;
    if (!HostLstat(host, st))
        return Fail(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
    if (S_ISLNK(st.st_mode)) {
        if (!HostIsDir(host))
            return Fail(ERROR_DIRECTORY);
        return ::unlink(host.c_str()) == 0 || FailErrno(errno, host);
    }
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    // rmdir may report a non-empty folder as EEXIST or as ENOTEMPTY; both become
    // ERROR_DIR_NOT_EMPTY.
    if (::rmdir(host.c_str()) != 0)
        return FailErrno(errno == EEXIST ? ENOTEMPTY : errno, host);
    return true;
}

// false is both an answer and a failure. Only a missing path sets the last error, so callers must
// read GetLastError to tell them apart.
bool IsSymbolicLink(std::string_view path) {
    std::string host = Host(path);
    struct stat st;
    if (!HostLstat(host, st)) {
        SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
        return false;
    }
    return S_ISLNK(st.st_mode);
}

// A target is relative unless it has a drive letter or starts with a slash or backslash. A
// relative target is resolved against the folder of the normalised link path. The host link stores
// the target relative to the link's host folder, e.g. link /m/c/a/l to /m/c/b/t stores ../b/t, and
// the absolute host path only when no relative form exists.
bool CreateSymbolicLink(std::string_view link, std::string_view target, bool directory) {
    (void)directory; // host links serve files and folders alike
    std::string linkNorm = sim::NormalizeWindowsPath(link);
    std::string linkHost = Host(link);
    if (linkHost.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (HostLstat(linkHost, st))
        return Fail(ERROR_ALREADY_EXISTS);
    bool relative = !(target.size() >= 2 && target[1] == ':') &&
                    !(!target.empty() && (target[0] == '\\' || target[0] == '/'));
    std::string targetWin = relative ? ExtractFilePath(linkNorm) + std::string(target) : std::string(target);
    std::string targetHost = Host(targetWin);
    if (targetHost.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    // Relative host links keep working when the machine folder moves.
    std::string stored = fs::path(targetHost).lexically_relative(fs::path(HostParent(linkHost))).string();
    if (stored.empty())
        stored = targetHost;
    if (::symlink(stored.c_str(), linkHost.c_str()) != 0)
        return FailErrno(errno, linkHost);
    return true;
}

// Lists entries of one folder that match the last path component. A pattern without * or ? is
// looked up directly. Wildcard patterns scan the folder and sort the matches case-insensitively,
// with the exact name breaking ties. The last error ends as ERROR_PATH_NOT_FOUND for a missing
// folder, ERROR_FILE_NOT_FOUND for no match, and success otherwise.
std::vector<FindData> FindFiles(std::string_view pathWithPattern) {
    std::vector<FindData> out;
    std::string norm = sim::NormalizeWindowsPath(pathWithPattern);
    bool endsWithSep =
        !pathWithPattern.empty() && (pathWithPattern.back() == '\\' || pathWithPattern.back() == '/');
    auto slash = norm.find_last_of('\\');
    // A path ending in a separator, one with no backslash, or one with an empty last component
    // finds nothing.
    if (norm.empty() || endsWithSep || slash == std::string::npos || slash + 1 >= norm.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return out;
    }
    std::string pattern = norm.substr(slash + 1);
    std::string dirWin = norm.substr(0, slash == 2 ? 3 : slash);
    std::string dirHost = sim::MapToHost(sim::ApplyWow64Redirection(dirWin), false);
    if (!HostIsDir(dirHost)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return out;
    }
    if (pattern.find_first_of("*?") == std::string::npos) {
        std::string host = sim::MapToHost(sim::ApplyWow64Redirection(norm), true);
        std::string name = host.substr(host.rfind('/') + 1);
        FindData fd;
        // The host spelling is reported when it equals the pattern ignoring case; otherwise the
        // pattern as requested is used.
        if (Fill(host, base::EqualsNoCase(name, pattern) ? name : pattern, fd))
            out.push_back(std::move(fd));
    } else {
        if (pattern == "*.*")
            pattern = "*"; // Windows matches names without a dot too
        // A folder that cannot be opened yields no entries, and the call ends with
        // ERROR_FILE_NOT_FOUND.
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dirHost.c_str()), ::closedir);
        while (d) {
            dirent* e = ::readdir(d.get());
            if (!e)
                break;
            std::string name = e->d_name;
            if (name == "." || name == ".." || !base::WildcardMatch(pattern, name))
                continue;
            FindData fd;
            // An entry that vanished between readdir and Fill is skipped.
            if (Fill(dirHost + "/" + name, name, fd))
                out.push_back(std::move(fd));
        }
        // Sorting on a lower-cased key orders names such as Zeta, alpha and Beta as alpha, Beta,
        // Zeta.
        std::vector<std::pair<std::string, FindData>> keyed;
        keyed.reserve(out.size());
        for (auto& f : out)
            keyed.emplace_back(base::ToLower(f.name), std::move(f));
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
        });
        out.clear();
        for (auto& k : keyed)
            out.push_back(std::move(k.second));
    }
    SetLastError(out.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    return out;
}

// The reported name is the host file name as stored, not as typed. For an empty host path, rfind
// gives npos, npos + 1 wraps to 0, the name is empty, and Fill fails.
bool GetFileInfo(std::string_view path, FindData& out) {
    std::string host = Host(path);
    if (!Fill(host, host.substr(host.rfind('/') + 1), out))
        return Fail(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
    return true;
}

// stat follows links. Folders report 0, and a missing or unmappable path gives -1 with the last
// error set.
int64_t GetFileSize(std::string_view path) {
    std::string host = Host(path);
    struct stat st;
    if (host.empty() || ::stat(host.c_str(), &st) != 0) {
        SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
        return -1;
    }
    return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// canonical resolves every link and dot component on the host, and the result is mapped back to a
// Windows path. The call fails if the file is missing or that host location has no Windows form.
bool GetFinalPathName(std::string_view path, std::string& out) {
    std::string host = Host(path);
    std::error_code ec;
    std::filesystem::path real =
        host.empty() ? std::filesystem::path() : std::filesystem::canonical(host, ec);
    if (host.empty() || ec) {
        SetLastError(host.empty() ? ERROR_PATH_NOT_FOUND : MissingError(host));
        return false;
    }
    out = ToWindowsPath(real.string());
    if (out.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

// Sets only the last-write time and follows links. An unmappable path is reported as ENOTDIR,
// which becomes ERROR_PATH_NOT_FOUND.
bool SetFileTime(std::string_view path, uint64_t lastWriteFileTime) {
    std::string host = Host(path);
    struct timespec times[2] = {{0, UTIME_OMIT}, FromFileTime(lastWriteFileTime)};
    if (host.empty() || ::utimensat(AT_FDCWD, host.c_str(), times, 0) != 0)
        return FailErrno(host.empty() ? ENOTDIR : errno, host);
    return true;
}

// ---- File ----

struct File::Impl {
    int fd = -1;
    // Access granted at open and enforced by Read, Write and SetEndOfFile. The descriptor is
    // O_RDWR even for write-only handles, so it cannot enforce this itself.
    bool canRead = false;
    bool canWrite = false;
    ~Impl() {
        if (fd >= 0) {
            // A program another thread is starting holds a copy of the descriptor until it execs: the
            // share locks go now, or the closed handle would still keep others out meanwhile.
            ReleaseShareSlots(fd);
            ::close(fd);
        }
    }
};

// Defined here, where Impl is a complete type, so unique_ptr<Impl> can destroy and move it.
File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

// Emulates the CreateFile dispositions. It validates the request, checks existence and read-only
// state, opens or creates the host file, takes share locks, truncates, and then sets the mode bits
// for the requested attributes. Truncation comes after the share check, so a refused open never
// destroys data. Failure after the open closes the descriptor through UniqueFd, which drops its
// locks.
bool File::Open(std::string_view path, uint32_t access, uint32_t shareMode, uint32_t disposition, File& out,
                uint32_t flagsAndAttributes) {
    // Closing first leaves `out` empty after any failure.
    out.Close();
    std::string host = Host(path);
    if (host.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    // The range check assumes the dispositions are the contiguous values CREATE_NEW through
    // TRUNCATE_EXISTING.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER);
    bool read = access & GENERIC_READ;
    // FILE_APPEND_DATA alone counts as write access. Without GENERIC_WRITE it opens with O_APPEND,
    // so every write lands at the end.
    bool write = access & (GENERIC_WRITE | FILE_APPEND_DATA);
    bool appendOnly = (access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE);
    if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))
        return Fail(ERROR_INVALID_PARAMETER);

    struct stat st;
    // stat follows links, so opening a link acts on its target.
    bool existed = ::stat(host.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (existed && disposition == CREATE_NEW)
        return Fail(ERROR_FILE_EXISTS);
    if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
        return Fail(MissingError(host));
    bool truncate = existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (existed && (write || truncate) && IsReadOnlyFile(st))
        return Fail(ERROR_ACCESS_DENIED);
    if (!existed && !HostIsDir(HostParent(host)))
        return Fail(ERROR_PATH_NOT_FOUND);

    // Write access opens read-write even without GENERIC_READ, because the share slots are read
    // locks, which a write-only descriptor cannot hold.
    int flags = O_CLOEXEC | (write || truncate ? O_RDWR : O_RDONLY);
    if (!existed)
        flags |= O_CREAT | (disposition == CREATE_NEW ? O_EXCL : 0);
    if (appendOnly)
        flags |= O_APPEND;
    // Windows starts any program file; a program written by a program must be startable here too.
    const mode_t createMode = base::EndsWithNoCase(host, ".exe") ? 0777 : 0666;
    int raw = ::open(host.c_str(), flags, createMode);
    // Retries write-only when the file grants no read permission. That handle then holds no share
    // slots.
    if (raw < 0 && errno == EACCES && (write || truncate) && !read)
        raw = ::open(host.c_str(), (flags & ~O_RDWR) | O_WRONLY, createMode); // a file without read rights
    if (raw < 0)
        return errno == EEXIST ? Fail(ERROR_FILE_EXISTS) : FailErrno(errno, host);
    UniqueFd fd(raw);
    if (!AcquireShare(fd.get(), read, write, shareMode))
        return Fail(ERROR_SHARING_VIOLATION);
    if (truncate && ::ftruncate(fd.get(), 0) != 0)
        return FailErrno(errno, host);

    struct stat now;
    if (::fstat(fd.get(), &now) == 0) {
        mode_t mode = now.st_mode & 07777;
        // New or truncated files get exactly the requested read-only, hidden and system bits plus
        // archive. Example: HIDDEN on a new file created 0644 under umask 022 gives 01644. An
        // existing file opened for writing just loses its not-archived mark.
        if (!existed || truncate) {
            uint32_t attrs = (flagsAndAttributes &
                              (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) |
                             FILE_ATTRIBUTE_ARCHIVE;
            mode = ModeWithAttributes(mode | S_IWUSR, attrs, false);
        } else if (write) {
            mode &= ~S_ISUID; // written to: archive it anew
        }
        // fchmod runs only when the mode changes, and its failure is ignored.
        if (mode != (now.st_mode & 07777))
            ::fchmod(fd.get(), mode);
    }

    out.impl_ = std::make_unique<Impl>();
    out.impl_->fd = fd.release();
    out.impl_->canRead = read;
    out.impl_->canWrite = write;
    // A successful CREATE_ALWAYS or OPEN_ALWAYS on an existing file leaves ERROR_ALREADY_EXISTS,
    // so callers can tell reuse from creation.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return true;
}

// Opens sharing read and delete but not write, so an existing writer makes it fail. It then marks
// the image slot under the guard, so later writers are refused and deletes denied while renames
// still pass. The mark goes away with the handle.
bool MapImageFile(std::string_view path, File& out) {
    if (!File::Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, out))
        return false;
    ShareGuard guard(out.impl_->fd);
    TakeSlot(out.impl_->fd, kImageMapped);
    return true;
}

bool File::IsOpen() const {
    return impl_ && impl_->fd >= 0;
}

// Destroying Impl releases the share locks and closes the descriptor; on a closed File it does
// nothing.
void File::Close() {
    impl_.reset();
}

// Returns the bytes read, 0 at end of file, or -1 with the last error set. One call may return
// fewer bytes than asked, and interrupted reads are retried.
int64_t File::Read(void* buffer, size_t size) {
    if (!IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!impl_->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(impl_->fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            SetLastError(ErrnoToError(errno));
            return -1;
        }
    }
}

// Loops because write() may accept only part of the data. A failure midway leaves the earlier
// bytes written and sets the last error.
bool File::Write(const void* data, size_t size) {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if (!impl_->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(impl_->fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FailErrno(errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Calls only write() and records no last error, so it can run inside a signal handler. Any error
// or zero-byte write returns false.
bool File::WriteFromSignalHandler(const void* data, size_t size) const noexcept {
    if (!impl_ || impl_->fd < 0 || !impl_->canWrite)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(impl_->fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// whence 0, 1 and 2 count from the start, the current position and the end. Other values, or a
// negative resulting position, give ERROR_INVALID_PARAMETER.
bool File::Seek(int64_t offset, int whence) {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0 || ::lseek(impl_->fd, offset, w) < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    return true;
}

// -1 for a closed handle or a failed lseek; no last error is set.
int64_t File::Position() const {
    if (!IsOpen())
        return -1;
    return ::lseek(impl_->fd, 0, SEEK_CUR);
}

// The current size of the open file; -1 for a closed handle or a failed fstat, with no last error
// set.
int64_t File::Size() const {
    struct stat st;
    if (!IsOpen() || ::fstat(impl_->fd, &st) != 0)
        return -1;
    return st.st_size;
}

// Cuts or extends the file at the current position; seeking past the end first grows the file with
// zero bytes.
bool File::SetEndOfFile() {
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if (!impl_->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    off_t pos = ::lseek(impl_->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(impl_->fd, pos) != 0)
        return FailErrno(errno);
    return true;
}

// Written data is already in the host kernel, visible to every process; surviving a host crash is not
// part of the simulation, so there is nothing to wait for.
bool File::Flush() {
    return IsOpen() || Fail(ERROR_INVALID_HANDLE);
}

// Rewinds first, so the earlier position is lost and the handle ends at end of file. The reserve
// uses the size at the start, but the loop still reads until a read returns 0.
bool File::ReadAll(std::string& out) {
    out.clear();
    if (!Seek(0, 0))
        return false;
    int64_t size = Size();
    if (size > 0)
        out.reserve(static_cast<size_t>(size));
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

// Shares read only, so it fails while another handle has the file open for writing or refuses read
// sharing.
bool ReadFileBytes(std::string_view path, std::string& out) {
    File f;
    return File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, f) && f.ReadAll(out);
}

// Replaces the whole file. An existing file is truncated only after the share checks pass, and
// other handles may read meanwhile.
bool WriteFileBytes(std::string_view path, std::string_view data) {
    File f;
    return File::Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, f) && f.Write(data);
}

// ---- drives ----

bool GetDiskFreeSpace(std::string_view path, uint64_t& freeBytes, uint64_t* totalBytes) {
    // Profile values win and the host file system under the drive's folder fills the gaps. A
    // negative freeBytes or a non-positive totalBytes in the profile means "use the host".
    char letter = DriveOf(path);
    const DriveProfile* drive = letter ? FindDrive(letter) : nullptr;
    if (!drive)
        return Fail(ERROR_PATH_NOT_FOUND);
    std::string folder = sim::DriveFolder(letter);
    struct statvfs vfs {};
    bool haveHost = ::statvfs(folder.c_str(), &vfs) == 0;
    // With neither a profile value nor a reachable host folder, removable and CD drives read as
    // not ready and other drives as missing.
    if (drive->freeBytes < 0 && !haveHost)
        return Fail(drive->type == "cdrom" || drive->type == "removable" ? ERROR_NOT_READY
                                                                         : ERROR_PATH_NOT_FOUND);
    uint64_t total = drive->totalBytes > 0
                         ? drive->totalBytes
                         : (haveHost ? static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize : 0);
    freeBytes = drive->freeBytes >= 0 ? static_cast<uint64_t>(drive->freeBytes)
                                      : static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Example: a profile total of 100 GB with host free space of 500 GB reports 100 GB free.
    if (total > 0 && freeBytes > total)
        freeBytes = total; // the host disk may be larger than the machine's
    if (totalBytes)
        *totalBytes = total;
    return true;
}

// Letters are upper-cased, sorted and de-duplicated. A profile with no drives lists only C:\\.
std::vector<std::string> GetLogicalDriveStrings() {
    std::vector<std::string> out;
    const auto& drives = Machine::Current().Profile().drives;
    if (drives.empty())
        out.push_back("C:\\");
    for (const auto& d : drives)
        out.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(d.letter)))) +
                      ":\\");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool QueryDosDevice(std::string_view drive, std::string& deviceName) {
    // Only a bare letter plus colon is accepted; "C:\\" gives ERROR_FILE_NOT_FOUND.
    if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0])))
        return Fail(ERROR_FILE_NOT_FOUND);
    const DriveProfile* d = FindDrive(drive[0]);
    if (!d)
        return Fail(ERROR_FILE_NOT_FOUND);
    deviceName = d->device;
    return true;
}

uint32_t GetDriveType(std::string_view root) {
    // An empty root uses the drive of the current directory. Profile types not listed below give
    // 3.
    char letter = root.empty() ? DriveOf(GetCurrentDirectory()) : DriveOf(root);
    const DriveProfile* d = letter ? FindDrive(letter) : nullptr;
    if (!d)
        return 1; // DRIVE_NO_ROOT_DIR
    if (d->type == "removable")
        return 2;
    if (d->type == "network" || d->type == "remote")
        return 4;
    if (d->type == "cdrom")
        return 5;
    if (d->type == "ramdisk")
        return 6;
    return 3;
}

// ---- WOW64 redirection ----

bool DisableWow64FsRedirection(void** oldValue) {
    // Fails on a 32-bit OS. The old state comes back as a pointer holding 0 or 1 and must be
    // passed to RevertWow64FsRedirection. A 64-bit process succeeds without changing the
    // per-thread flag.
    if (!IsOs64Bit())
        return Fail(ERROR_INVALID_FUNCTION);
    if (oldValue)
        *oldValue = reinterpret_cast<void*>(static_cast<uintptr_t>(sim::Wow64DisabledForThread() ? 1 : 0));
    if (!IsCurrentProcess64())
        sim::SetWow64DisabledForThread(true);
    return true;
}

bool RevertWow64FsRedirection(void* oldValue) {
    if (!IsOs64Bit())
        return Fail(ERROR_INVALID_FUNCTION);
    // A null token turns redirection back on for the thread; any other value keeps it off.
    if (!IsCurrentProcess64())
        sim::SetWow64DisabledForThread(oldValue != nullptr);
    return true;
}

bool IsWow64FsRedirectionDisabled() {
    // Reports the thread's flag as it stands, without checking IsOs64Bit.
    return sim::Wow64DisabledForThread();
}

} // namespace platform
