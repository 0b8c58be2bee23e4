#include "platform/sim/IpcObjects.h"

#include "platform/Errors.h"
#include "platform/sim/Machine.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0)
        CloseUnlocked(fd_);
    fd_ = fd;
}

void CloseUnlocked(int fd) {
    // A program another thread is starting holds a copy of the descriptor until it execs; its holder
    // lock would live on with that copy.
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

namespace {

bool KeptAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

int FlockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

uint32_t ErrnoToWindows(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

std::string PercentEscape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (KeptAsIs(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string PercentUnescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

uint64_t Fnv1a64(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string ObjectFileName(const std::string& name) {
    // Host file names are limited to 255 bytes; Windows object names are not, and escaping triples them.
    constexpr size_t kMaxLength = 200;
    std::string escaped = PercentEscape(name);
    if (escaped.size() <= kMaxLength)
        return escaped;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    size_t keep = 150;
    // Do not cut an escape sequence in half: the prefix stays readable.
    while (keep > 0 && (escaped[keep - 1] == '%' || (keep > 1 && escaped[keep - 2] == '%')))
        --keep;
    return escaped.substr(0, keep) + "~" + hash;
}

std::string ObjectsDir(const std::string& kind) {
    std::string dir = Machine::Current().StatePath("objects");
    // mkdir on each call is one cheap syscall and copes with a folder removed behind our back.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        SetLastError(ErrnoToWindows(errno));
        return {};
    }
    dir += "/" + kind;
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        SetLastError(ErrnoToWindows(errno));
        return {};
    }
    return dir;
}

FolderGuard::FolderGuard(const std::string& dir) {
    UniqueFd fd(::open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.Valid() && FlockRetry(fd.Get(), LOCK_EX) == 0)
        fd_ = std::move(fd);
}

UniqueFd AcquireHolder(const std::string& dir, const std::string& file, bool create, bool& existed,
                       uint32_t& error, FirstHolderFn onFirst, void* context) {
    existed = false;
    error = ERROR_SUCCESS;
    FolderGuard guard(dir);
    if (!guard.Locked()) {
        error = ErrnoToWindows(errno);
        return {};
    }
    std::string path = dir + "/" + file;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (!fd.Valid()) {
        error = ErrnoToWindows(errno);
        return {};
    }
    // Under the guard nobody else tests or converts locks, so "exclusive lock is free" means "no holder".
    if (FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        if (!create) {
            error = ERROR_FILE_NOT_FOUND; // a leftover of a killed holder
            return {};
        }
        if (onFirst) {
            error = onFirst(fd.Get(), context);
            if (error != ERROR_SUCCESS)
                return {};
        }
    } else if (errno == EWOULDBLOCK) {
        existed = true;
    } else {
        error = ErrnoToWindows(errno);
        return {};
    }
    if (FlockRetry(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
        error = ErrnoToWindows(errno);
        return {};
    }
    return fd;
}

bool HolderAlive(const std::string& dir, const std::string& file) {
    FolderGuard guard(dir);
    if (!guard.Locked())
        return false;
    UniqueFd fd(::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    return FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

namespace {

std::string NamedObjectFile(const std::string& name) {
    static const std::string local = "Local\\";
    return ObjectFileName(name.compare(0, local.size(), local) == 0 ? name.substr(local.size()) : name);
}

} // namespace

UniqueFd AcquireNamedObject(const char* kind, const std::string& name, bool create, bool& existed,
                            FirstHolderFn onFirst, void* context) {
    const std::string dir = ObjectsDir(kind);
    if (dir.empty())
        return UniqueFd();
    uint32_t error = ERROR_SUCCESS;
    UniqueFd fd = AcquireHolder(dir, NamedObjectFile(name), create, existed, error, onFirst, context);
    if (!fd.Valid())
        SetLastError(error);
    return fd;
}

void ReleaseNamedObject(const char* kind, const std::string& name, UniqueFd fd) {
    ReleaseHolder(ObjectsDir(kind), NamedObjectFile(name), std::move(fd));
}

bool NamedObjectAlive(const char* kind, const std::string& name) {
    const std::string dir = ObjectsDir(kind);
    return !dir.empty() && HolderAlive(dir, NamedObjectFile(name));
}

void ReleaseHolder(const std::string& dir, const std::string& file, UniqueFd fd) {
    if (!fd.Valid())
        return;
    FolderGuard guard(dir);
    // The upgrade succeeds only for the last holder; the guard keeps new openers out meanwhile. Without
    // the guard the file simply stays, which costs nothing but a stale name.
    // The inode check keeps us from removing a newer file of the same name (another machine, a
    // recreated folder).
    std::string path = dir + "/" + file;
    struct stat mine {
    }, named{};
    if (guard.Locked() && FlockRetry(fd.Get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.Get(), &mine) == 0 &&
        ::stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        ::unlink(path.c_str());
    fd.Reset();
}

} // namespace platform::sim
