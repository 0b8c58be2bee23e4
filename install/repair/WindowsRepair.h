#pragma once
// Driver.Repair: the fix-ups of Windows that an installation runs (services the device installer needs,
// the device-installation policy, system INF files a package includes), the driver-folder rights check,
// and the removal of broken devices. Every fix-up is logged and absorbed: nothing here throws or stops an
// installation. The names of installation error codes are in install/ErrorNames.h.
//
// Threads: the install thread (one installation at a time); the run state below is plain data.

#include <cstdint>
#include <string>
#include <vector>

namespace install {

// What one program run of the repair has done so far.
struct TWindowsRepairState {
    bool checked = false;               // CheckAndFixWindows has run
    bool restartRequiredAnyway = false; // the device-installation block was removed: restart first
    std::string lastPackage;            // package file name of the last installation
};
TWindowsRepairState& WindowsRepairState();
// A new run (tests, and the command line between its own runs).
void ResetWindowsRepairState();
bool RestartRequiredAnyway();

// Once per program run, at the first installation: removes DeviceInstallDisabled=1 (Windows 8 and later,
// then a restart is required), starts SystemEventsBroker, Wcmsvc and DeviceInstall when they are not
// running, and sets a disabled TrustedInstaller to start on demand (Vista and later).
void CheckAndFixWindows();

// The fix for an INF installation that failed with `code`; true when the installation should be tried
// again (1058: Windows Update could be started; 0xC8000222: the firewall service had been disabled and
// now runs; 1723: after a pause of 5 s).
bool FixServiceForInstallError(uint32_t code);

// Checks the access rights of the driver folders with icacls and logs what is wrong. Changes nothing;
// always false.
bool RestoreFoldersPermissions();

// Puts back the system INF files that the INF includes (recursively over Include=) into the Windows
// INF folder: from the driver store, or the stub of "dshowext.inf". Include names that are not plain
// file names are rejected. visited: the INF names already seen (nullptr at the top level).
void RestoreSystemInfFiles(const std::string& infPath, bool is64,
                           std::vector<std::string>* visited = nullptr);

// The installation pipeline names the package it installs; UninstallBrokenDevices acts on it.
void SetLastInstalledPackage(const std::string& packageName);
// Windows 7 and later: removes the devices listed under [BrokenHardware] of the last installed package's
// status file, erases that section and, when one was removed, offers the package again ("Downloaded")
// for after the restart. True when at least one device was removed.
bool UninstallBrokenDevices();

// One thing the repair finds wrong, for people: what and where, and what the repair does about it.
struct TRepairItem {
    std::string area;    // "policy", "service", "inf"
    std::string name;    // value, service or INF name
    std::string problem; // "DeviceInstallDisabled=1", "disabled", "stopped", "missing", "rejected"...
    std::string action;  // what the repair does: "delete", "start", "set demand start", "copy from ...",
                         // "write stub", "none"
};
// What CheckAndFixWindows would change now (whether or not it already ran in this program run).
std::vector<TRepairItem> PlanWindowsRepair();
// What RestoreSystemInfFiles would put back for the INF: its included system INFs, recursively.
std::vector<TRepairItem> PlanSystemInfFiles(const std::string& infPath, bool is64);

} // namespace install
