#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/sim/IpcObjects.h"

namespace platform {

namespace {

constexpr const char* kKind = "mutex";

// "Local\X" is the session namespace, the same object as plain "X"; "Global\X" stays a name of its own.
std::string NormalisedName(const std::string& name) {
    static const std::string local = "Local\\";
    return name.compare(0, local.size(), local) == 0 ? name.substr(local.size()) : name;
}

} // namespace

NamedMutex::~NamedMutex() {
    LastErrorKeeper keep; // closing a handle leaves the caller's last error alone
    if (fd_ < 0)
        return;
    std::string dir = sim::ObjectsDir(kKind);
    sim::ReleaseHolder(dir, sim::ObjectFileName(NormalisedName(name_)), sim::UniqueFd(fd_));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool& alreadyExisted) {
    alreadyExisted = false;
    std::unique_ptr<NamedMutex> mutex(new NamedMutex());
    mutex->name_ = name;
    if (name.empty()) { // an unnamed mutex is private to its handle
        SetLastError(ERROR_SUCCESS);
        return mutex;
    }
    std::string dir = sim::ObjectsDir(kKind);
    if (dir.empty())
        return nullptr;
    uint32_t error = ERROR_SUCCESS;
    sim::UniqueFd fd =
        sim::AcquireHolder(dir, sim::ObjectFileName(NormalisedName(name)), true, alreadyExisted, error);
    if (!fd.Valid()) {
        SetLastError(error);
        return nullptr;
    }
    mutex->fd_ = fd.Release();
    SetLastError(alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string dir = sim::ObjectsDir(kKind);
    if (dir.empty())
        return nullptr;
    bool existed = false;
    uint32_t error = ERROR_SUCCESS;
    sim::UniqueFd fd =
        sim::AcquireHolder(dir, sim::ObjectFileName(NormalisedName(name)), false, existed, error);
    if (!fd.Valid()) {
        SetLastError(error);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> mutex(new NamedMutex());
    mutex->name_ = name;
    mutex->fd_ = fd.Release();
    SetLastError(ERROR_SUCCESS);
    return mutex;
}

bool NamedMutex::Exists(const std::string& name) {
    if (name.empty())
        return false;
    std::string dir = sim::ObjectsDir(kKind);
    return !dir.empty() && sim::HolderAlive(dir, sim::ObjectFileName(NormalisedName(name)));
}

} // namespace platform
