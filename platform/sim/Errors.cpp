/*
 * Maps a numeric system error code to the English text the simulated platform reports for it. A
 * constant table pairs each code with its message, and SystemErrorMessage scans that table and
 * copies out the text of the first matching row. Codes missing from the table get a generic text
 * that carries the number, so every call returns something printable. The table is built at
 * compile time and nothing in the file changes afterwards, so calls need no setup and may come in
 * any order.
 */
#include "platform/Errors.h"

#include <string_view>

namespace platform {

namespace {

// One table row: a code and a view of its text. Every view points into a string literal, which
// lives for the whole program, so the view can be copied from at any time.
struct Message {
    // Compared as an unsigned 32-bit value. Most rows use the named error constants and a few use
    // bare numbers; both are matched the same way.
    uint32_t code;
    // The text has no trailing period, and placeholders such as %1 are left as they stand, never
    // filled in.
    std::string_view text;
};

// The system's English texts, as FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | IGNORE_INSERTS) gives them.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "Incorrect function"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
    {ERROR_ACCESS_DENIED, "Access is denied"},
    {ERROR_INVALID_HANDLE, "The handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command"},
    {ERROR_INVALID_DATA, "The data is invalid"},
    {ERROR_NO_MORE_FILES, "There are no more files"},
    {ERROR_NOT_READY, "The device is not ready"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file"},
    {ERROR_HANDLE_EOF, "Reached the end of the file"},
    {ERROR_NOT_SUPPORTED, "The request is not supported"},
    {ERROR_FILE_EXISTS, "The file exists"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended"},
    {ERROR_DISK_FULL, "There is not enough space on the disk"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty"},
    {ERROR_BAD_PATHNAME, "The specified path is invalid"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists"},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application"},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered"},
    {ERROR_MORE_DATA, "More data is available"},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out"},
    {ERROR_NO_MORE_ITEMS, "No more data is available"},
    {ERROR_DIRECTORY, "The directory name is invalid"},
    {ERROR_PARTIAL_COPY, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed"},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress"},
    {ERROR_NOACCESS, "Invalid access to memory location"},
    {ERROR_BADDB, "The configuration registry database is corrupt"},
    {ERROR_BADKEY, "The configuration registry key is invalid"},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened"},
    {ERROR_CANTREAD, "The configuration registry key could not be read"},
    {ERROR_CANTWRITE, "The configuration registry key could not be written"},
    {ERROR_REGISTRY_CORRUPT,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
     "or the system's memory image of the file is corrupted, or the file could not be recovered because the "
     "alternate copy or log was absent or corrupted"},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion"},
    {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or because it has "
                             "no enabled devices associated with it"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service"},
    {1052, "The requested control is not valid for this service"},
    {1053, "The service did not respond to the start or control request in a timely fashion"},
    {1056, "An instance of the service is already running"},
    {1061, "The service cannot accept control messages at this time"},
    {1062, "The service has not been started"},
    {1067, "The process terminated unexpectedly"},
    {1068, "The dependency service or group failed to start"},
    {1213, "The format of the specified service name is invalid"},
    {1722, "The RPC server is unavailable"},
    {ERROR_INVALID_FLAGS, "Invalid flags"},
    {ERROR_NOT_FOUND, "Element not found"},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller"},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation"},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command"},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist"},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client"},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired"},
    {ERROR_CLASS_MISMATCH,
     "The INF or the device information set or element does not match the specified install class"},
    {ERROR_INVALID_REG_PROPERTY, "The registry property passed in is invalid"},
    {ERROR_NO_DEVICE_SELECTED,
     "There is no device information element currently selected for this device information set"},
    {ERROR_NO_DRIVER_SELECTED, "There is no driver selected for the device information set or element"},
    {ERROR_INVALID_CLASS, "The class is invalid"},
    {ERROR_NO_SUCH_DEVINST, "The device instance does not exist"},
    {ERROR_NO_ASSOCIATED_SERVICE,
     "The installation failed because a function driver was not specified for this device instance"},
    {ERROR_INVALID_INF_LOGCONFIG, "The INF file contains an invalid LogConfig entry"},
    {ERROR_NO_CATALOG_FOR_OEM_INF, "The third-party INF does not contain digital signature information"},
    {ERROR_IN_WOW64, "The operation cannot be performed by a 32-bit application running on a 64-bit system"},
    {ERROR_AUTHENTICODE_PUBLISHER_NOT_TRUSTED,
     "The publisher of an Authenticode(tm) signed catalog has not yet been established as trusted"},
};

} // namespace

// Returns a fresh std::string, so the caller owns the result and may change it without touching
// the table. Known codes give their table text: ERROR_ACCESS_DENIED gives "Access is denied". Any
// code without a row gives a built text instead.
std::string SystemErrorMessage(uint32_t code) {
    // Linear scan in table order; the first row whose code matches wins. If two rows ever shared a
    // code, the later text would never be returned. Row order therefore matters only for
    // duplicates, not for speed of correctness.
    for (const Message& m : kMessages)
        if (m.code == code)
            return std::string(m.text);
    // Fallback for codes with no row, built with std::to_string so the number shows in decimal.
    // Example: code 4321 gives "Unknown error 4321". This path never fails and never sets a last
    // error.
    return "Unknown error " + std::to_string(code);
}

} // namespace platform
