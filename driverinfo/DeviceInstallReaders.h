#pragma once
// Hands the INF parser and the catalog reader down to the platform's device installer, which cannot
// include them. Every program that may install drivers calls it once at start (stub64, vandrel-machine,
// and the installation code before its first in-process install).

namespace driverinfo {

void UseForDeviceInstaller();

} // namespace driverinfo
