#pragma once
// The interactive session: the user's last input, the primary monitor's work area, power events.

#include "platform/Ipc.h" // Rect

#include <cstdint>

namespace platform {

// GetLastInputInfo: the tick count (Clock.h) of the user's last keyboard or mouse input.
bool GetLastInputInfo(uint32_t& tick);

// SystemParametersInfo(SPI_GETWORKAREA): the primary monitor without the taskbar, in pixels.
bool GetPrimaryWorkArea(Rect& out);

// Posted to every top-level window when the machine resumes from suspend.
constexpr uint32_t WM_POWERBROADCAST = 0x0218;
constexpr uint64_t PBT_APMRESUMESUSPEND = 7;

} // namespace platform
