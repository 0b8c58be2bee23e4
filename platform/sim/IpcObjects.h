#pragma once
// Building blocks of the simulated kernel objects (mutexes, shared memory, windows): safe file names
// for object names, the machine's object folders and "holder" locks that live exactly as long as the
// processes holding them (flock on O_CLOEXEC descriptors, released by the kernel also on SIGKILL).

#include <cstdint>
#include <string>

namespace platform::sim {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Percent-encodes every byte outside [A-Za-z0-9_-]: the result never contains '/', '.', or a control
// character, so it cannot leave its folder or collide with the folder's own ".xxx" files.
std::string PercentEscape(const std::string& text);
// Inverse of PercentEscape; malformed escapes are kept as they are.
std::string PercentUnescape(const std::string& text);

// A file name for an object name: the escaped name, shortened with a hash when it would be too long.
std::string ObjectFileName(const std::string& name);

// Releases the descriptor's flock, then closes it.
void CloseUnlocked(int fd);

// flock() that goes on waiting when a signal interrupts it.
int FlockRetry(int fd, int op);

// The Windows error code closest to an errno value.
uint32_t ErrnoToWindows(int err);

// 64-bit FNV-1a, for names derived from long texts.
uint64_t Fnv1a64(const std::string& text);

// The host folder <machine>/objects/<kind>, created when missing. Empty (and the last error set) when it
// cannot be created.
std::string ObjectsDir(const std::string& kind);

// Machine-wide serialisation of create-and-test steps on one object folder: an exclusive flock on
// <dir>/.guard for the lifetime of the object.
class FolderGuard {
public:
    explicit FolderGuard(const std::string& dir);
    bool Locked() const { return fd_.Valid(); }

private:
    UniqueFd fd_;
};

// Opens <dir>/<file> and takes a shared holder lock on it, under the folder guard.
// `create`: the file is created when missing (CreateMutex); otherwise only an object that some process
// holds is opened (OpenMutex). `existed` tells whether another holder was alive. `onFirst` runs (still
// under the guard and with an exclusive lock) when this is the first holder, e.g. to zero the contents;
// a Windows error code other than ERROR_SUCCESS fails the call. Returns an invalid fd with the Windows
// error code in `error`.
using FirstHolderFn = uint32_t (*)(int fd, void* context);
UniqueFd AcquireHolder(const std::string& dir, const std::string& file, bool create, bool& existed,
                       uint32_t& error, FirstHolderFn onFirst = nullptr, void* context = nullptr);

// True when some process holds <dir>/<file>.
bool HolderAlive(const std::string& dir, const std::string& file);

// Drops a holder lock; the last holder removes the file so objects do not pile up.
void ReleaseHolder(const std::string& dir, const std::string& file, UniqueFd fd);

// Named kernel objects of one kind ("mutex", "shm"): "Local\X" is the session namespace, the same
// object as plain "X"; "Global\X" stays a name of its own.
// AcquireNamedObject: AcquireHolder on the object's file; on failure the last error is set and the fd
// is invalid.
UniqueFd AcquireNamedObject(const char* kind, const std::string& name, bool create, bool& existed,
                            FirstHolderFn onFirst = nullptr, void* context = nullptr);
void ReleaseNamedObject(const char* kind, const std::string& name, UniqueFd fd);
bool NamedObjectAlive(const char* kind, const std::string& name);

} // namespace platform::sim
