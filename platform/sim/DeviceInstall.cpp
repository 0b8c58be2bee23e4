// The device installer over the simulated machine.

#include "platform/DeviceInstall.h"

#include "platform/Errors.h"
#include "platform/Process.h"

namespace platform {

namespace {

DeviceInstallReaders& Readers() {
    static DeviceInstallReaders r;
    return r;
}

bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

} // namespace

void SetDeviceInstallReaders(DeviceInstallReaders readers) {
    Readers() = std::move(readers);
}
bool HasDeviceInstallReaders() {
    return Readers().readInf != nullptr;
}

bool UpdateDriverForPlugAndPlayDevices(const char* hardwareId, const char* fullInfPath, uint32_t,
                                       bool* rebootRequired) {
    if (rebootRequired)
        *rebootRequired = false;
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!hardwareId || !fullInfPath)
        return Fail(ERROR_INVALID_PARAMETER);
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

bool DiInstallDriver(const char* infPath, uint32_t, bool* needReboot) {
    if (needReboot)
        *needReboot = false;
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!infPath)
        return Fail(ERROR_INVALID_PARAMETER);
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

bool SetupCopyOEMInf(const char* sourceInfFileName, const char*, uint32_t, uint32_t, char*, uint32_t,
                     uint32_t*) {
    if (IsWow64Process())
        return Fail(ERROR_IN_WOW64);
    if (!sourceInfFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

bool SetupGetInfDriverStoreLocation(const char*, std::string&) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupVerifyInfFile(const char*, InfSignerInfo*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupGetInfInformation(const char*, InfInformation*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupQueryInfOriginalFileInformation(const InfInformation&, InfOriginalFileInfo*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
HSPFILEQ SetupOpenFileQueue() {
    Fail(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_FILEQUEUE;
}
bool SetupCloseFileQueue(HSPFILEQ) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupDiSetSelectedDriver(HDEVINFO, SP_DEVINFO_DATA*, SP_DRVINFO_DATA*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupDiCallClassInstaller(uint32_t, HDEVINFO, SP_DEVINFO_DATA*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool SetupScanFileQueue(HSPFILEQ, const std::function<bool(const QueuedFile&)>&) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
bool MoveFileEx(const char*, const char*, uint32_t) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

} // namespace platform
