#pragma once
// The progress protocol of a scan (also used by the driver backup): one status per call, a device name,
// counts, and a Cancel answer from the caller.

#include <cstdint>
#include <functional>
#include <string>

// drFinished, drCancelled and drFailed are final: exactly one of them ends every scan.
enum class TDriverResultStatus { drStarted, drScanning, drFinished, drCancelled, drFailed };

// Setting cancel asks the scan to stop.
using TGetDriverResultCallback =
    std::function<void(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                       int32_t foundDevices, int32_t totalDevices, bool& cancel)>;

// "drStarted", ...
inline const char* DriverResultStatusName(TDriverResultStatus status) {
    switch (status) {
    case TDriverResultStatus::drStarted:
        return "drStarted";
    case TDriverResultStatus::drScanning:
        return "drScanning";
    case TDriverResultStatus::drFinished:
        return "drFinished";
    case TDriverResultStatus::drCancelled:
        return "drCancelled";
    case TDriverResultStatus::drFailed:
        return "drFailed";
    }
    return "";
}
