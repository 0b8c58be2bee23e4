#pragma once
// Small device specs for a simulated machine (header only, no test framework: the benchmarks use it too).

#include "platform/Devices.h"
#include "platform/sim/DeviceTree.h"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr const char* kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kSystemClass = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kUnknownClass = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";

// A device with the Kestrel driver 3.14.15.92 of 5-17-2021 (oem42.inf) unless told otherwise; without it
// the device failed its installation.
inline platform::sim::DeviceSpec Device(const std::string& id, const std::string& classGuid,
                                        const std::string& desc, std::vector<std::string> hardwareIds,
                                        std::vector<std::string> compatibleIds = {}, bool withDriver = true) {
    platform::sim::DeviceSpec d;
    d.id = id;
    d.classGuid = classGuid;
    d.deviceDesc = desc;
    d.mfg = "Kestrel Networks";
    d.hardwareIds = std::move(hardwareIds);
    d.compatibleIds = std::move(compatibleIds);
    if (withDriver) {
        platform::sim::DriverSpec drv;
        drv.inf = "oem42.inf";
        drv.section = "Kestrel_Inst.NT";
        drv.provider = "Kestrel";
        drv.version = "3.14.15.92";
        drv.date = "5-17-2021";
        d.driver = drv;
        d.service = "kestrel";
    } else {
        d.problem = platform::CM_PROB_FAILED_INSTALL;
    }
    return d;
}

} // namespace testsupport
