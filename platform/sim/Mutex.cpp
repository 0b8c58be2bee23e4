#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/sim/IpcObjects.h"

namespace platform {

namespace {

constexpr const char* kKind = "mutex";

} // namespace

NamedMutex::~NamedMutex() {
    LastErrorKeeper keep; // closing a handle leaves the caller's last error alone
    if (fd_ < 0)
        return;
    sim::ReleaseNamedObject(kKind, name_, sim::UniqueFd(fd_));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool& alreadyExisted) {
    alreadyExisted = false;
    std::unique_ptr<NamedMutex> mutex(new NamedMutex());
    mutex->name_ = name;
    if (name.empty()) { // an unnamed mutex is private to its handle
        SetLastError(ERROR_SUCCESS);
        return mutex;
    }
    sim::UniqueFd fd = sim::AcquireNamedObject(kKind, name, true, alreadyExisted);
    if (!fd.Valid())
        return nullptr;
    mutex->fd_ = fd.Release();
    SetLastError(alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    sim::UniqueFd fd = sim::AcquireNamedObject(kKind, name, false, existed);
    if (!fd.Valid())
        return nullptr;
    std::unique_ptr<NamedMutex> mutex(new NamedMutex());
    mutex->name_ = name;
    mutex->fd_ = fd.Release();
    SetLastError(ERROR_SUCCESS);
    return mutex;
}

bool NamedMutex::Exists(const std::string& name) {
    if (name.empty())
        return false;
    return sim::NamedObjectAlive(kKind, name);
}

} // namespace platform
