/*
 * Wraps two Windows desktop queries. Each copies its result out on success, and on failure returns
 * what win32::FailWin32 gives and leaves the output untouched.
 */
#include "platform/win32/Win.h"

namespace platform {

bool GetLastInputInfo(uint32_t& tick) {
    LASTINPUTINFO li{};
    li.cbSize = sizeof li;
    if (!::GetLastInputInfo(&li))
        return win32::FailWin32();
    tick = li.dwTime;
    return true;
}

bool GetPrimaryWorkArea(Rect& out) {
    RECT r;
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0))
        return win32::FailWin32();
    out = {r.left, r.top, r.right, r.bottom};
    return true;
}

} // namespace platform
