/*
 * Installs a driver from an INF for one device and records the outcome in its TDevice.
 * InstallInfDriver tries the hardware-ID install first and, if no device changed, then the
 * driver-store install. Each stage runs either in-process or, under WOW64, through the 64-bit
 * helper. Success is judged by IsAnyDeviceUpdated, not by the API result, and the stages add their
 * call time to InstallTime, set the install flags and error code, and raise the caller's reboot
 * flags. UninstallDevice and IsAntivirusMessing follow the same helper-or-in-process split.
 */
#include "install/InfInstaller.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "driverinfo/InfParser.h"
#include "install/ErrorNames.h"
#include "install/InstallState.h"
#include "install/Stub64.h"
#include "platform/DeviceInstall.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <chrono>

namespace install {

namespace {

// Helper waits: 30 minutes for an install, 5 seconds for an uninstall, 15 seconds for the
// self-test.
constexpr uint32_t kInstallTimeoutMs = 1800000;
constexpr uint32_t kUninstallTimeoutMs = 5000;
constexpr uint32_t kTestTimeoutMs = 15000;

// After these codes the install counts as blocked until a reboot, and InstallInfDriver skips the
// driver-store stage.
bool IsRebootRequiredError(uint32_t code) {
    return code == platform::ERROR_SERVICE_MARKED_FOR_DELETE ||
           code == platform::ERROR_FAIL_NOACTION_REBOOT ||
           code == platform::ERROR_PNP_QUERY_REMOVE_RELATED_DEVICE_TIMEOUT ||
           code == platform::WU_E_INSTALL_NOT_ALLOWED;
}

// Only a "finished" helper status allows the device's statistics; "started" is logged as not
// finished, and any other text is logged as unknown.
void LogStatus(const std::string& stage, const TStubResult& r, TDevice* device) {
    if (r.status == "finished") {
        if (device)
            device->AllowSendStatistics = true;
    } else if (r.status == "started") {
        XLog::Info(stage + " started and not finished");
    } else {
        XLog::Info(stage + " unknown status: " + r.status);
    }
}

// Seconds spent in the install calls go into the device's report.
class InstallTimer {
public:
    // Timing starts at construction, and each stage scopes the timer to the install call alone, so
    // logging and file checks are not counted.
    explicit InstallTimer(TDevice& device) : device_(device), start_(std::chrono::steady_clock::now()) {}
    ~InstallTimer() {
        // Only whole seconds are added, truncated, so a 2.9-second call adds 2 and any call under
        // a second adds nothing.
        device_.InstallTime += static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
                .count());
    }

private:
    TDevice& device_;
    std::chrono::steady_clock::time_point start_;
};

// Hardware-ID install through the helper. A start or wait failure is logged, but the result block
// is still examined, and IsTriedInstall is set either way. Success means the exact success
// message, and the error code goes into InstallError only when the message differs and the code is
// non-zero.
void HardwareIdStage64(const std::string& hardwareIdRaw, const std::string& infPath, TDevice& device,
                       bool& rebootRequiredError, bool& rebootRequired) {
    XLog::Info("Trying UpdateDriverForPlugAndPlayDevices x64");
    TStubResult r;
    {
        InstallTimer timer(device);
        r = RunStub64("install", {hardwareIdRaw, infPath}, kInstallTimeoutMs);
    }
    if (!r.started || !r.ended)
        XLog::Error("InstallInfDriver", "UpdateDriverForPlugAndPlayDevices x64 CreateProcessAndWait fail",
                    infPath, r.lastError);
    device.IsTriedInstall = true;
    // InstallInfDriver checked the INF before this stage, so this logs an INF that is gone after
    // the install, and whether its folder went too.
    if (!platform::FileExists(infPath)) {
        XLog::Info("File not found 2", infPath);
        if (!platform::DirectoryExists(platform::ExtractFilePath(infPath)))
            XLog::Info("Directory not exist", platform::ExtractFilePath(infPath));
    }
    if (!r.hasBlock) {
        XLog::Info("Data is nil 1");
        return;
    }
    // A non-zero code is logged even next to a success message, and it alone decides
    // rebootRequiredError.
    if (r.errorCode != 0) {
        XLog::Error("InstallInfDriver", "UpdateDriverForPlugAndPlayDevices x64 fail",
                    "Stub64 error: " + GetInstallErrorName(r.errorCode), r.errorCode);
        rebootRequiredError = IsRebootRequiredError(r.errorCode);
    }
    if (r.message != "UpdateDriverForPlugAndPlayDevices success") {
        XLog::Error("InstallInfDriver",
                    "UpdateDriverForPlugAndPlayDevices x64 fail: " + GetInstallErrorName(r.errorCode),
                    r.message, r.errorCode);
        if (r.errorCode != 0)
            device.InstallError = r.errorCode;
    } else {
        XLog::Info("UpdateDriverForPlugAndPlayDevices x64 success");
        device.IsFunctionInstallSuccess = true;
    }
    if (r.rebootRequired) {
        rebootRequired = true;
        XLog::Info("UpdateDriverForPlugAndPlayDevices x64 and RebootRequired");
    }
    LogStatus("UpdateDriverForPlugAndPlayDevices x64", r, &device);
}

// In-process, forced hardware-ID install. Statistics are always allowed here, unlike on the helper
// path, where only a finished status allows them.
void HardwareIdStage32(const std::string& hardwareIdRaw, const std::string& infPath, TDevice& device,
                       bool& rebootRequiredError, bool& rebootRequired) {
    driverinfo::UseForDeviceInstaller();
    bool reboot = false;
    bool ok = false;
    uint32_t code = 0;
    {
        InstallTimer timer(device);
        ok = platform::UpdateDriverForPlugAndPlayDevices(hardwareIdRaw.c_str(), infPath.c_str(),
                                                         platform::INSTALLFLAG_FORCE, &reboot);
        // The last error is read at once, inside the timed scope, before any log call can change
        // it.
        code = platform::GetLastError();
    }
    device.IsFunctionInstallSuccess = ok;
    device.IsTriedInstall = true;
    device.AllowSendStatistics = true;
    if (ok) {
        // A reboot is taken only from a successful call.
        if (reboot) {
            rebootRequired = true;
            XLog::Info("UpdateDriverForPlugAndPlayDevices and RebootRequired");
        }
        XLog::Info("UpdateDriverForPlugAndPlayDevices x86 success");
    } else {
        device.InstallError = code;
        rebootRequiredError = IsRebootRequiredError(code);
        XLog::Error("InstallInfDriver",
                    "UpdateDriverForPlugAndPlayDevices fail: " + GetInstallErrorName(code), infPath, code);
    }
}

// Driver-store install of the INF without a target device. Under WOW64 the helper does it, and its
// status is logged without touching the device's statistics. In both branches incompatibleLogo
// comes from ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH.
void DriverStoreStage(const std::string& infPath, TDevice& device, bool& incompatibleLogo,
                      bool& rebootRequired) {
    if (IsWow64()) {
        XLog::Info("Trying DiInstallDriver x64");
        TStubResult r;
        {
            InstallTimer timer(device);
            r = RunStub64("diinstall", {infPath}, kInstallTimeoutMs);
        }
        if (!r.started || !r.ended)
            XLog::Error("InstallInfDriver", "DiInstallDriver x64 fail", infPath, r.lastError);
        // Without a result block there is nothing to judge, so the reboot and logo flags stay as
        // they were.
        if (!r.hasBlock) {
            XLog::Info("Data is nil 2");
            return;
        }
        if (r.errorCode != 0)
            XLog::Error("InstallInfDriver", "DiInstallDriver x64 error",
                        "Stub64 error: " + GetInstallErrorName(r.errorCode), r.errorCode);
        incompatibleLogo = r.errorCode == platform::ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH;
        if (r.message != "DiInstallDriver success")
            XLog::Error("InstallInfDriver", "DiInstallDriver x64 fail", r.message, r.errorCode);
        else
            XLog::Info("DiInstallDriver x64 success");
        if (r.rebootRequired) {
            rebootRequired = true;
            XLog::Info("DiInstallDriver x64 and RebootRequired");
        }
        LogStatus("DiInstallDriver x64", r, nullptr);
        return;
    }
    driverinfo::UseForDeviceInstaller();
    bool reboot = false;
    bool ok = false;
    uint32_t code = 0;
    {
        InstallTimer timer(device);
        // In-process the INF is not forced, unlike in the helper.
        ok = platform::DiInstallDriver(infPath.c_str(), 0, &reboot);
        code = platform::GetLastError();
    }
    if (ok && reboot)
        rebootRequired = true;
    if (!ok) {
        XLog::Error("InstallInfDriver", "DiInstallDriver fail: " + GetInstallErrorName(code), infPath, code);
        incompatibleLogo = code == platform::ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH;
    }
}

} // namespace

// Resets the device's error, its statistics flag and rebootRequiredError, but never clears
// rebootRequired, which stays true across calls once set. A missing INF returns false before any
// stage runs, and exceptions are logged and give false.
bool InstallInfDriver(const std::string& hardwareIdRaw, const std::string& infPath, TDevice& device,
                      bool rollbackMode, bool& rebootRequiredError, bool& rebootRequired,
                      TDeviceList& devices) {
    try {
        const std::string name = platform::ExtractFileName(infPath);
        XLog::Info("InstallInfDriver: begin: FName=" + name + ", HardwareId=" + hardwareIdRaw);
        device.InstallError = 0;
        device.AllowSendStatistics = false;
        bool incompatibleLogo = false;
        rebootRequiredError = false;
        if (!platform::FileExists(infPath)) {
            XLog::Info("InstallInfDriver: File not found: " + name);
            return false;
        }

        // Stage one needs a hardware ID; when it is empty, only the driver-store stage is tried.
        if (!hardwareIdRaw.empty()) {
            if (IsWow64())
                HardwareIdStage64(hardwareIdRaw, infPath, device, rebootRequiredError, rebootRequired);
            else
                HardwareIdStage32(hardwareIdRaw, infPath, device, rebootRequiredError, rebootRequired);
            // A device actually changing counts as success, not the call's result, so an API
            // success with no change falls through to the driver store.
            if (IsAnyDeviceUpdated(devices, &device, rollbackMode)) {
                XLog::Info(std::string("UpdateDriverForPlugAndPlayDevices success, RebootRequired=") +
                           (rebootRequired ? "1" : "0"));
                return true;
            }
            XLog::Info("UpdateDriverForPlugAndPlayDevices nothing changed");
        }

        // This stage is skipped after a reboot-required error and on OS major versions 5 and
        // below.
        if (!rebootRequiredError && OsMajor() > 5) {
            // A file that is not an INF with models has nothing for the driver store.
            std::unique_ptr<base::IniFile> inf = driverinfo::OpenInfFile(infPath);
            // An INF that cannot be opened is still tried; only an opened INF without a
            // Manufacturer section is skipped.
            if (!inf || inf->SectionExists("Manufacturer")) {
                DriverStoreStage(infPath, device, incompatibleLogo, rebootRequired);
                if (IsAnyDeviceUpdated(devices, &device, rollbackMode)) {
                    XLog::Info(std::string("DiInstallDriver success, RebootRequired=") +
                               (rebootRequired ? "1" : "0"));
                    WaitingState().DriverStoreInstallDone = true;
                    return true;
                }
                XLog::Info("DiInstallDriver nothing changed");
            }
        }
        // This is logged only when neither stage changed a device.
        if (incompatibleLogo)
            XLog::Info("IncompatibleWindowsLogoError");
        return false;
    } catch (const std::exception& e) {
        XLog::Error("InstallInfDriver", std::string("Common error: ") + e.what(), infPath);
        return false;
    }
}

// On the helper path, success means the exact success message, and a status other than finished is
// logged only when a result block came back. In-process, the device set is destroyed on every path
// once created, and the reboot need that DiUninstallDevice reports is not passed on.
bool UninstallDevice(const std::string& enumKey) {
    if (IsWow64()) {
        TStubResult r = RunStub64("uninstall", {enumKey}, kUninstallTimeoutMs);
        if (r.errorCode != 0)
            XLog::Error("UninstallDevice", "UninstallDevice x64 fail",
                        "Stub64 error: " + GetInstallErrorName(r.errorCode), r.errorCode);
        const bool ok = r.message == "UninstallDevice success";
        if (ok)
            XLog::Info("UninstallDevice success", enumKey);
        else
            XLog::Error("UninstallDevice", "UninstallDevice fail", r.message, r.errorCode);
        if (r.hasBlock && r.status != "finished")
            XLog::Info(r.status == "started" ? "UninstallDevice started and not finished"
                                             : "UninstallDevice unknown status: " + r.status);
        return ok;
    }
    platform::HDEVINFO set = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
    if (set == platform::INVALID_DEVINFO_HANDLE) {
        XLog::Error("UninstallDevice", "SetupDiGetClassDevs failed", enumKey, platform::GetLastError());
        return false;
    }
    platform::SP_DEVINFO_DATA element{};
    uint32_t index = 0;
    bool ok = false, reboot = false;
    if (!devices::FindDevice(set, enumKey, element, index))
        XLog::Error("UninstallDevice", "FindDevice failed", enumKey, platform::GetLastError());
    else if (!platform::DiUninstallDevice(set, &element, 0, &reboot))
        XLog::Error("UninstallDevice", "DiUninstallDevice failed", enumKey, platform::GetLastError());
    else
        ok = true;
    platform::SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// True when the 64-bit helper is missing, cannot be started for lack of access, or returned a
// status other than finished; never true outside WOW64.
bool IsAntivirusMessing() {
    if (!IsWow64())
        return false;
    // Removed behind the program's back: not restored here, that is the finding.
    if (!platform::FileExists(Stub64Path()))
        return true;
    TStubResult r = RunStub64("test", {}, kTestTimeoutMs);
    bool result = false;
    if (!r.started || !r.ended) {
        XLog::Error("IsAntivirusMessing", "CreateProcessAndWait fail", Stub64Path(), r.lastError);
        // Only ERROR_ACCESS_DENIED turns a failed start into a finding.
        result = r.lastError == platform::ERROR_ACCESS_DENIED;
    }
    if (!r.hasBlock) {
        XLog::Info("Data is nil");
        return result;
    }
    if (r.status != "finished") {
        XLog::Error("IsAntivirusMessing", "Unknown stub64 status", r.status);
        return true;
    }
    return result;
}

} // namespace install
