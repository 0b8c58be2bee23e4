#pragma once
// Change notifications: RegNotifyChangeKeyValue and FindFirstChangeNotification. Each gives an event that
// is signalled once the watched key or folder changes, whichever process of the machine changed it.
// The event stays signalled until Rearm (ResetEvent plus a new registration / FindNextChangeNotification).

#include "platform/Process.h" // WAIT_OBJECT_0, WAIT_TIMEOUT

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

class RegKey;

constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1; // sub-keys added or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4; // values added, changed or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x8;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;

class ChangeNotification {
public:
    virtual ~ChangeNotification() = default;
    // WaitForSingleObject: WAIT_OBJECT_0 as soon as a change happened since the last arming,
    // WAIT_TIMEOUT after timeoutMs of real time otherwise.
    virtual uint32_t Wait(uint32_t timeoutMs) = 0;
    // Forgets what changed so far and watches again from the current state.
    virtual bool Rearm() = 0;
};

// RegNotifyChangeKeyValue with an event (asynchronous). The key must be open with KEY_NOTIFY
// (KEY_READ includes it): ERROR_ACCESS_DENIED otherwise. Deleting the watched key signals too.
uint32_t RegNotifyChangeKeyValue(const RegKey& key, bool watchSubtree, uint32_t filter,
                                 std::unique_ptr<ChangeNotification>& out);

// FindFirstChangeNotification on a folder: nullptr with ERROR_PATH_NOT_FOUND when it is missing.
std::unique_ptr<ChangeNotification> FindFirstChangeNotification(std::string_view folder, bool watchSubtree,
                                                                uint32_t filter);

} // namespace platform
