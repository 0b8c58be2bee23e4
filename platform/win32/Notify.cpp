/*
 * Watches a folder for changes through a Win32 change-notification handle. Wait latches the first
 * signal and keeps reporting it until Rearm, which drains the pending notifications so that only
 * later changes count.
 */
#include "platform/win32/Win.h"

namespace platform {

namespace {

class FolderChange : public ChangeNotification {
public:
    explicit FolderChange(HANDLE h) : h_(h) {}
    ~FolderChange() override { ::FindCloseChangeNotification(h_); }
    uint32_t Wait(uint32_t timeoutMs) override {
        if (signalled_)
            return WAIT_OBJECT_0;
        // Results other than signalled or timeout, such as abandoned, become WAIT_FAILED.
        DWORD r = ::WaitForSingleObject(h_, timeoutMs);
        if (r == WAIT_OBJECT_0) {
            signalled_ = true; // stays signalled until Rearm, as the interface promises
            return WAIT_OBJECT_0;
        }
        return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    bool Rearm() override {
        signalled_ = false;
        // Drain what arrived so far; the next wait sees only later changes.
        while (::WaitForSingleObject(h_, 0) == WAIT_OBJECT_0)
            if (!::FindNextChangeNotification(h_))
                return win32::FailWin32();
        return true;
    }

private:
    HANDLE h_;
    bool signalled_ = false;
};

} // namespace

std::unique_ptr<ChangeNotification> FindFirstChangeNotification(std::string_view folder, bool watchSubtree,
                                                                uint32_t filter) {
    HANDLE h = ::FindFirstChangeNotificationW(win32::Wide(folder).c_str(), watchSubtree, filter);
    if (h == INVALID_HANDLE_VALUE) {
        uint32_t e = ::GetLastError();
        // A missing folder is reported as ERROR_PATH_NOT_FOUND.
        win32::Fail(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
        return nullptr;
    }
    return std::make_unique<FolderChange>(h);
}

} // namespace platform
