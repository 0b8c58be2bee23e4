// The thread's last error, the same for every backend.

#include "platform/Errors.h"

namespace platform {

namespace {

// Kept apart from the system's own last error: a backend's cleanup calls must not overwrite what a
// failed call reported.
thread_local uint32_t t_lastError = ERROR_SUCCESS;

} // namespace

uint32_t GetLastError() {
    return t_lastError;
}

void SetLastError(uint32_t code) {
    t_lastError = code;
}

} // namespace platform
