#pragma once
// The scan and installation summary in the settings key, written the same way by every front end (the
// main window's pages and vandrel-cli), so the status page reads one truth.
//
// Threads: the settings key is opened per call; callers write from one thread at a time.

#include <cstdint>

namespace matching {

// After every finished scan: LastScan = now, OutdatedDrivers, OutdatedPackages, TotalDrivers and
// ScanExecuted = True.
void WriteScanCounters(int32_t outdatedDrivers, int32_t outdatedPackages, int32_t totalDrivers);

// How an installation ended, as far as the counters care.
enum class TInstallCount {
    icVerified,  // installed and verified: InstalledDrivers and CorrectlyInstalled +1
    icUnverified // failed, Windows issues or waiting for a reboot: InstalledDrivers +1 only
};
// After an installation of `devices` devices: the counts above, and OutdatedDrivers lowered by `devices`
// (never below 0). A package that was pending before (a retry of a failed install) was counted by its
// first attempt and changes nothing.
void WriteInstallCounters(TInstallCount outcome, int32_t devices, bool wasEarlierPending);

} // namespace matching
