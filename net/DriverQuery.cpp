#include "net/DriverQuery.h"

namespace net {

std::unique_ptr<base::IniFile> AskServerAboutDriver(const std::string&) {
    return nullptr;
}
bool IsSupportedOS() {
    return true;
}
bool IsVirtualMachine() {
    return false;
}
void ResetVirtualMachineForTesting() {}

} // namespace net
