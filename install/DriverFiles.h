#pragma once
// Driver.CoreInstallHelper, driver-file dump: what Windows itself says of a device's installed driver
// (driver-store copy and its signature, the names it was shipped with, the driver node, and every file of
// its file queue with signer and catalog), for the installation report. On a 64-bit Windows a 32-bit
// program cannot ask the device installer for this, so the dump runs in the 64-bit helper ("dumpfiles")
// and comes back through files of an output folder.

#include "install/Snapshot.h"

#include <string>

namespace install {

// Fills DriverFilesBefore or DriverFilesAfter (once; false when that list exists already or nothing
// could be dumped). The list form is true when any device succeeded.
bool CollectDriverFiles(TDevice& device, bool before);
bool CollectDriverFiles(TDeviceList& devices, bool before);

// The dump itself, in-process: outputFolder\InternalLogsDoNotCopyToProduction\files.ini and errors.log.
// Also the helper's "dumpfiles" command. False when the device or the output folder cannot be had.
bool GetDriverFiles(const std::string& outputFolder, const std::string& enumKey, const std::string& infName);

} // namespace install
