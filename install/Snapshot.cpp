#include "install/Snapshot.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"

#include <cmath>
#include <exception>

namespace install {

namespace {

constexpr std::string_view kDecide = "IsAnyDeviceUpdated";

base::TDateTime ProgramDate(std::string_view text) {
    return ParseProgramDate(text, false);
}

// Whole days between two program dates; nullopt when either is unreadable.
std::optional<double> DaysApart(const std::string& a, const std::string& b) {
    const base::TDateTime da = ProgramDate(a), db = ProgramDate(b);
    if (da == 0 || db == 0)
        return std::nullopt;
    return std::fabs(std::trunc(da) - std::trunc(db));
}

std::string Bool01(bool b) {
    return b ? "1" : "0";
}

} // namespace

std::string FingerprintDate(std::string_view dayCount) {
    const std::optional<double> days = TryStrToFloatAnySeparator(base::Trim(dayCount));
    if (!days || *days == 0 || !std::isfinite(*days) || *days < 1 || *days > 2958465)
        return "";
    return FormatProgramDate(false, base::DateOf(*days));
}

std::string MultiHash(const std::string& reg, const std::string& drv, const std::string& dev) {
    if (!drv.empty() || !dev.empty())
        return drv + "|" + dev;
    return reg;
}

bool TDevice::IsActuallyInstalled() const {
    if (Version.empty() || VersionActual != Version)
        return false;
    const std::optional<double> apart = DaysApart(Date, DateActual);
    return apart && *apart <= 1;
}

const TStringList& TDevice::Serialize(std::string_view subSectionName) {
    TStringList& out = SerializeList;
    out.clear();
    out.push_back("[" + DeviceIniSection + "-" + std::string(subSectionName) + "]");
    auto put = [&out](std::string_view key, const std::string& value) {
        out.push_back(std::string(key) + "=" + value);
    };
    put("Name", Name);
    put("DriverHash", DriverHash);
    put("BaseDate", BaseDate);
    put("BaseDateOld", BaseDateOld);
    put("FileDescription", FileDescription);
    put("HardwareIDRaw", HardwareIDRaw);
    put("HardwareID", HardwareID);
    put("DeviceID", DeviceID);
    put("EnumKey", EnumKey);
    put("Vendor", Vendor);
    put("Version", Version);
    put("VersionActual", VersionActual);
    put("Date", Date);
    put("DateActual", DateActual);
    put("Installer", Installer);
    put("DeviceIniSection", DeviceIniSection);
    put("RegDriverDate", RegDriverDate);
    put("DrvDriverDate", DrvDriverDate);
    put("DevDriverDate", DevDriverDate);
    put("RegDriverVersion", RegDriverVersion);
    put("DrvDriverVersion", DrvDriverVersion);
    put("DevDriverVersion", DevDriverVersion);
    put("RegProvider", RegProvider);
    put("DrvProvider", DrvProvider);
    put("DevProvider", DevProvider);
    put("RegManufacturer", RegManufacturer);
    put("DrvManufacturer", DrvManufacturer);
    put("DevManufacturer", DevManufacturer);
    put("DateHashInitial", DateHashInitial);
    put("DateHashCurrent", DateHashCurrent);
    put("VersionHashInitial", VersionHashInitial);
    put("VersionHashCurrent", VersionHashCurrent);
    put("ProviderHashInitial", ProviderHashInitial);
    put("ProviderHashCurrent", ProviderHashCurrent);
    put("ManufacturerHashInitial", ManufacturerHashInitial);
    put("ManufacturerHashCurrent", ManufacturerHashCurrent);
    put("InfSectionInitial", InfSectionInitial);
    put("InfSectionCurrent", InfSectionCurrent);
    put("InfPathInitial", InfPathInitial);
    put("FullInfPathInitial", FullInfPathInitial);
    put("InfVerificationInitial", InfVerificationInitial);
    put("InfPathCurrent", InfPathCurrent);
    put("FullInfPathCurrent", FullInfPathCurrent);
    put("InfVerificationCurrent", InfVerificationCurrent);
    put("FilesHashInitial", FilesHashInitial);
    put("FilesHashCurrent", FilesHashCurrent);
    put("InstallInitial", DateTimeToStr(InstallInitial));
    put("InstallCurrent", DateTimeToStr(InstallCurrent));
    put("DetectedUpdate", DetectedUpdate);
    put("FullHID", Bool01(FullHID));
    put("DriverKey", DriverKey);
    put("NeedRestart", Bool01(NeedRestart));
    put("IsConnectedInitial", Bool01(IsConnectedInitial));
    put("IsConnectedCurrent", Bool01(IsConnectedCurrent));
    put("IsFailedInitial", Bool01(IsFailedInitial));
    put("IsFailedCurrent", Bool01(IsFailedCurrent));
    put("IsInstalled", Bool01(IsInstalled));
    put("IsTriedInstall", Bool01(IsTriedInstall));
    put("Found", Bool01(Found));
    put("AllowSendStatistics", Bool01(AllowSendStatistics));
    put("IsNewSystem", Bool01(IsNewSystem));
    put("InstallError", std::to_string(InstallError));
    put("NodeProblem", std::to_string(NodeProblem));
    return out;
}

bool IsDeviceUpdated(TDevice& device, bool checkFiles, bool rollbackMode) {
    TDevice& d = device;
    if (rollbackMode) {
        const bool back =
            d.DateHashCurrent == d.DateHashInitial && d.VersionHashCurrent == d.VersionHashInitial;
        if (back) {
            XLog::Info("IsAnyDeviceUpdated: RollBack found", d.Name);
            d.IsInstalled = true;
        }
        return back;
    }
    if (!d.IsFailedInitial && d.IsFailedCurrent) {
        XLog::Info("Became failed " + d.DeviceID, d.Name);
        return false;
    }
    if (d.IsNewSystem && !d.Found) {
        XLog::Info("Not found " + d.DeviceID, d.Name);
        return false;
    }

    d.DetectedUpdate.clear();
    auto check = [&d](std::string_view word, std::string_view kind, const std::string& initial,
                      const std::string& current) {
        if (initial == current)
            return;
        d.DetectedUpdate += std::string(word) + " ";
        XLog::Info(std::string(kDecide) + ": detected by " + std::string(kind) + " at " + d.Name + ": " +
                   initial + " vs " + current);
    };
    check("Date", "Date", d.DateHashInitial, d.DateHashCurrent);
    check("Version", "Version", d.VersionHashInitial, d.VersionHashCurrent);
    if (d.DetectedUpdate.empty() && !d.Version.empty() && d.Version == d.VersionActual) {
        const std::optional<double> apart = DaysApart(d.Date, d.DateActual);
        if (apart && *apart < 2) {
            d.DetectedUpdate += "AlreadyUpdated ";
            XLog::Info(std::string(kDecide) + ": already updated", d.Name);
        }
    }
    if (!d.IsNewSystem) {
        check("Provider", "Provider", d.ProviderHashInitial, d.ProviderHashCurrent);
        check("Manufacturer", "Manufacturer", d.ManufacturerHashInitial, d.ManufacturerHashCurrent);
        check("Install", "Install", DateTimeToStr(d.InstallInitial), DateTimeToStr(d.InstallCurrent));
        check("InfPath", "InfPath", d.InfPathInitial, d.InfPathCurrent);
        check("InfSection", "InfSection", d.InfSectionInitial, d.InfSectionCurrent);
        if (checkFiles)
            check("Files", "FilesHash", d.FilesHashInitial, d.FilesHashCurrent);
    }
    if (d.DetectedUpdate.empty())
        return false;
    d.IsInstalled = true;
    return true;
}

bool GetCurrentSnapshot(TDeviceList& devices, bool withFiles, bool quiet) {
    (void)devices;
    (void)withFiles;
    (void)quiet;
    return false;
}

bool IsAnyDeviceUpdated(TDeviceList& devices, TDevice* device, bool rollbackMode) {
    try {
        GetCurrentSnapshot(devices, true, false);
    } catch (const std::exception& e) {
        XLog::Error(kDecide, std::string("Common error: ") + e.what());
        return false;
    }
    bool any = false;
    for (const auto& d : devices) {
        if (device != nullptr && d.get() != device)
            continue;
        if (IsDeviceUpdated(*d, true, rollbackMode))
            any = true;
        else
            XLog::Info(std::string(kDecide) + ": nothing found: " + d->VersionHashInitial + " " +
                       d->DateHashInitial);
    }
    if (!any)
        XLog::Info(std::string(kDecide) + ": nothing found");
    return any;
}

TDeviceList CollectDevices(const std::string& baseName, bool isBackupRestore, TCollectResult& out) {
    (void)baseName;
    (void)isBackupRestore;
    out = {};
    return {};
}

void UpdateFiles(TDevice& device, bool before, bool useStored) {
    (void)device;
    (void)before;
    (void)useStored;
}

} // namespace install
