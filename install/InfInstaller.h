#pragma once
// Driver.CoreInstall, INF side: installing an INF package on a device through the Windows device
// installer (in the 64-bit helper on 64-bit Windows, in-process otherwise), each stage verified by the
// device snapshots; removing a device; telling whether security software keeps the helper from
// working. (The extraction progress callback is with the runners.)
//
// Threads: the installation worker only.

#include "install/Snapshot.h"

#include <cstdint>
#include <string>

namespace install {

// Installs one INF for one device of the package: the hardware-ID stage (skipped for an empty
// hardwareIdRaw), then the driver-store stage; each is followed by IsAnyDeviceUpdated for the device.
// True when the device (in rollback mode: its earlier driver) is in place afterwards. Sets the device's
// InstallError, IsTriedInstall, IsFunctionInstallSuccess and AllowSendStatistics; rebootRequiredError
// when Windows must restart before drivers can install; rebootRequired when an install call asked for a
// restart.
bool InstallInfDriver(const std::string& hardwareIdRaw, const std::string& infPath, TDevice& device,
                      bool rollbackMode, bool& rebootRequiredError, bool& rebootRequired,
                      TDeviceList& devices);

// Removes a device node. True on success.
bool UninstallDevice(const std::string& enumKey);

// True when the 64-bit helper cannot run or cannot finish (security software); false on 32-bit Windows.
bool IsAntivirusMessing();

} // namespace install
