#pragma once
// Windows error codes (their numeric values are part of the program's logs) and the per-thread last
// error that every platform call sets, as GetLastError/SetLastError do.

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BAD_PATHNAME = 161;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_WAIT_TIMEOUT = 258;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_PARTIAL_COPY = 299;
constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t ERROR_NOACCESS = 998;
constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_BADKEY = 1010;
constexpr uint32_t ERROR_CANTOPEN = 1011;
constexpr uint32_t ERROR_CANTREAD = 1012;
constexpr uint32_t ERROR_CANTWRITE = 1013;
constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
constexpr uint32_t ERROR_KEY_DELETED = 1018;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;
constexpr uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr uint32_t ERROR_INVALID_CLASS = 0xE0000206;   // setupapi
constexpr uint32_t ERROR_IN_WOW64 = 0xE0000235;        // setupapi
constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B; // setupapi
constexpr uint32_t ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr uint32_t ERROR_CLASS_MISMATCH = 0xE0000201;
constexpr uint32_t ERROR_INVALID_REG_PROPERTY = 0xE0000209;
constexpr uint32_t ERROR_NO_DEVICE_SELECTED = 0xE0000211;
constexpr uint32_t ERROR_NO_ASSOCIATED_SERVICE = 0xE0000219;
constexpr uint32_t ERROR_INVALID_INF_LOGCONFIG = 0xE000022A;
constexpr uint32_t ERROR_NO_CATALOG_FOR_OEM_INF = 0xE000022F;
constexpr uint32_t ERROR_AUTHENTICODE_PUBLISHER_NOT_TRUSTED = 0xE0000243;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// The system's message text for a code (as FormatMessage gives it, with its trailing ". " and line
// break removed). Unknown codes give "Unknown error " + code.
std::string SystemErrorMessage(uint32_t code);

// Restores the last error when it leaves scope (the program's helpers keep the caller's error intact).
class LastErrorKeeper {
public:
    LastErrorKeeper() : code_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(code_); }
    void Set(uint32_t code) { code_ = code; }

private:
    uint32_t code_;
};

} // namespace platform
