#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/sim/IpcObjects.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kKind = "shm";

// The first holder starts from zeros, whatever a killed holder left in the file.
uint32_t ZeroFill(int fd, void* context) {
    size_t size = *static_cast<size_t*>(context);
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return sim::ErrnoToWindows(errno);
    return ERROR_SUCCESS;
}

} // namespace

SharedMemory::~SharedMemory() {
    LastErrorKeeper keep; // closing a handle leaves the caller's last error alone
    if (data_)
        ::munmap(data_, size_);
    if (fd_ >= 0) {
        sim::ReleaseNamedObject(kKind, name_, sim::UniqueFd(fd_));
    }
}

namespace {

// Maps `size` bytes of the object file (0: all of it); nullptr with the last error set on failure.
uint8_t* MapObject(int fd, size_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetLastError(sim::ErrnoToWindows(errno));
        return nullptr;
    }
    size_t available = static_cast<size_t>(st.st_size);
    if (size == 0)
        size = available;
    // A view larger than the section is refused, as MapViewOfFile does.
    if (size == 0 || size > available) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        SetLastError(sim::ErrnoToWindows(errno));
        return nullptr;
    }
    return static_cast<uint8_t*>(data);
}

} // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, size_t size,
                                                   bool& alreadyExisted) {
    alreadyExisted = false;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<SharedMemory> block(new SharedMemory());
    block->name_ = name;
    if (name.empty()) { // unnamed: private to this process and its handle
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        block->data_ = static_cast<uint8_t*>(data);
        block->size_ = size;
        SetLastError(ERROR_SUCCESS);
        return block;
    }
    sim::UniqueFd fd = sim::AcquireNamedObject(kKind, name, true, alreadyExisted, &ZeroFill, &size);
    if (!fd.Valid())
        return nullptr;
    block->fd_ = fd.Release(); // from here the destructor releases the holder lock
    size_t mapped = size;
    block->data_ = MapObject(block->fd_, mapped);
    if (!block->data_)
        return nullptr;
    block->size_ = mapped;
    SetLastError(alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return block;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, size_t size) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    sim::UniqueFd fd = sim::AcquireNamedObject(kKind, name, false, existed);
    if (!fd.Valid())
        return nullptr;
    std::unique_ptr<SharedMemory> block(new SharedMemory());
    block->name_ = name;
    block->fd_ = fd.Release();
    size_t mapped = size;
    block->data_ = MapObject(block->fd_, mapped);
    if (!block->data_)
        return nullptr;
    block->size_ = mapped;
    SetLastError(ERROR_SUCCESS);
    return block;
}

} // namespace platform
