#pragma once
// A generated machine for scan benchmarks, built in the calling process: `devices` generated devices,
// a driver database holding their keys plus filler rows, and driver-query cache files that offer a
// newer driver to every `newerEvery`-th device. Offered devices share packages, `devicesPerPackage` to
// one, as real packages serve families of devices (so the scan writes ".pre" snapshots of many
// devices). Devices without a driver are asked about too.

#include "tests/support/TempMachine.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace benchsupport {

struct ScanMachineOptions {
    size_t devices = 1000;
    size_t fillerRows = 200000;
    size_t newerEvery = 2;
    size_t devicesPerPackage = 50;
};

class ScanMachine {
public:
    explicit ScanMachine(const ScanMachineOptions& options);

    // The driver-query answer for a device key (its package follows from the device's place).
    std::string AnswerLines(const std::string& key) const;
    // Inventory and matching, as the scan thread runs them; false when the scan did not finish.
    static bool RunScan();
    // Matching alone, on the inventory of the last run.
    static bool RunMatching();

    std::vector<std::string> keys;      // every device's key, inventory order
    std::vector<std::string> askedKeys; // the keys the scan asks the server about

private:
    std::unique_ptr<testsupport::TempMachine> machine_;
    ScanMachineOptions options_;
    std::unordered_map<std::string, size_t> placeOf_; // key -> place in `keys`
};

} // namespace benchsupport
