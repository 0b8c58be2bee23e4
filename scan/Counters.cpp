#include "scan/Counters.h"

#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"

#include <algorithm>

namespace matching {

void WriteScanCounters(int32_t outdatedDrivers, int32_t outdatedPackages, int32_t totalDrivers) {
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueLastScan, platform::Now());
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueOutdatedDrivers, std::max(0, outdatedDrivers));
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueOutdatedPackages, std::max(0, outdatedPackages));
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueScanExecuted, true);
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueTotalDrivers, std::max(0, totalDrivers));
}

void WriteInstallCounters(TInstallCount outcome, int32_t devices, bool wasEarlierPending) {
    if (wasEarlierPending)
        return;
    auto bump = [](std::string_view name, int32_t delta) {
        const int64_t value = int64_t{RegReadInteger(kSettingsRoot, kSettingsKey, name)} + delta;
        RegWriteInteger(kSettingsRoot, kSettingsKey, name,
                        static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX)));
    };
    bump(kValueInstalledDrivers, 1);
    if (outcome == TInstallCount::icVerified)
        bump(kValueCorrectlyInstalled, 1);
    bump(kValueOutdatedDrivers, -std::max(0, devices));
}

} // namespace matching
