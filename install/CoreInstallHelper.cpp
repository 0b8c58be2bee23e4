#include "install/CoreInstallHelper.h"

namespace install {

void CreateInstallSnapshots() {}

std::string PackageBaseName(const std::string& packageFileName) {
    auto pos = packageFileName.find('_');
    std::string name = pos == std::string::npos ? packageFileName : packageFileName.substr(pos + 1);
    return name.substr(0, 250);
}

} // namespace install
