#pragma once
// What each backend (platform/sim, platform/win32) provides to the code that both share.

#include <string>
#include <string_view>

namespace platform {
class Clock;
}

namespace platform::backend {

// The clock of the system the program runs on (GetClock's answer when no test replaced it).
Clock& SystemClock();
// The path SQLite opens for a Windows path of the system.
std::string DatabasePath(std::string_view winPath);

} // namespace platform::backend
