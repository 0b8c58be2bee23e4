/*
 * Reads the snapshot file written before a package was installed, builds one TDevice per connected
 * device of that package, reads each device's present state from the live device list, and decides
 * whether the installation changed it. CollectDevices opens the ".pre" or ".backup" file and fills
 * the initial fields through LoadDeviceSnapshot and ExtractSnapshot. UpdateFiles digests the
 * driver files, and GetCurrentSnapshot fills the current fields through SetupDi.
 * IsAnyDeviceUpdated refreshes the current state and compares the two sides through
 * IsDeviceUpdated. The initial fields must be loaded before any current reading, since missing
 * current values fall back to them.
 */
#include "install/Snapshot.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/InfParser.h"
#include "install/CoreInstallHelper.h"
#include "platform/Clock.h"
#include "platform/DeviceInstall.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

namespace install {

namespace {

// Log tag shared by the update decision and its per-device checks.
constexpr std::string_view kDecide = "IsAnyDeviceUpdated";

base::TDateTime ProgramDate(std::string_view text) {
    return ParseProgramDate(text, false);
}

// Whole days between two program dates; nullopt when either is unreadable.
std::optional<double> DaysApart(const std::string& a, const std::string& b) {
    // A parsed date of zero stands for unreadable text here.
    const base::TDateTime da = ProgramDate(a), db = ProgramDate(b);
    if (da == 0 || db == 0)
        return std::nullopt;
    // Truncating first drops the time of day, so day 45000.95 and day 45001.04 come out 1 day
    // apart, not 0.09.
    return std::fabs(std::trunc(da) - std::trunc(db));
}

// Booleans go into the serialized section as "1" or "0".
std::string Bool01(bool b) {
    return b ? "1" : "0";
}

} // namespace

// Turns a day count held as text into the date text used inside fingerprints. It returns "" when
// the text is not a number, is not finite, is below 1 or is above 2958465. For example "0", "-3"
// and "abc" all give "". An empty result lets MultiHash treat that part as missing.
std::string FingerprintDate(std::string_view dayCount) {
    const std::optional<double> days = TryStrToFloatAnySeparator(base::Trim(dayCount));
    if (!days || *days == 0 || !std::isfinite(*days) || *days < 1 || *days > 2958465)
        return "";
    return FormatProgramDate(false, base::DateOf(*days));
}

// The Drv and Dev parts win whenever either is non-empty, and the Reg part is then dropped
// entirely. For example reg "1.0", drv "" and dev "2.0" give "|2.0", while reg "1.0" with both
// others empty gives "1.0".
std::string MultiHash(const std::string& reg, const std::string& drv, const std::string& dev) {
    if (!drv.empty() || !dev.empty())
        return drv + "|" + dev;
    return reg;
}

// True only when an expected Version exists, the device reports the same version, and both dates
// are readable and at most one whole day apart.
bool TDevice::IsActuallyInstalled() const {
    if (Version.empty() || VersionActual != Version)
        return false;
    const std::optional<double> apart = DaysApart(Date, DateActual);
    return apart && *apart <= 1;
}

// Rebuilds SerializeList on each call and returns a reference to it, so the list a caller holds
// changes on the next call. The header is "[DeviceIniSection-subSectionName]", followed by one
// key=value line per field.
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
    // Install dates are written as DateTimeToStr text, not as the raw day count.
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
    // The numeric fields are written as decimal text.
    put("InstallError", std::to_string(InstallError));
    put("NodeProblem", std::to_string(NodeProblem));
    return out;
}

// Returns whether the installation changed this device, and sets IsInstalled when it did.
// DetectedUpdate receives the reasons.
bool IsDeviceUpdated(TDevice& device, bool checkFiles, bool rollbackMode) {
    TDevice& d = device;
    // In rollback mode, success means the date and version fingerprints are back to their initial
    // values; the other fields are not looked at.
    if (rollbackMode) {
        const bool back =
            d.DateHashCurrent == d.DateHashInitial && d.VersionHashCurrent == d.VersionHashInitial;
        if (back) {
            XLog::Info("IsAnyDeviceUpdated: RollBack found", d.Name);
            d.IsInstalled = true;
        }
        return back;
    }
    // Only a change from working to failed rejects the device; a device that had already failed
    // before stays eligible.
    if (!d.IsFailedInitial && d.IsFailedCurrent) {
        XLog::Info("Became failed " + d.DeviceID, d.Name);
        return false;
    }
    // On a new system a missing device counts as not updated. Elsewhere a missing device goes on
    // to be compared using the registry values that OnFail stored.
    if (d.IsNewSystem && !d.Found) {
        XLog::Info("Not found " + d.DeviceID, d.Name);
        return false;
    }

    // DetectedUpdate is rebuilt on each call as a list of reason words, each followed by a blank,
    // for example "Date Version ".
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
    // When neither fingerprint moved but the device already reports the expected version, it still
    // counts as updated if the dates are 0 or 1 whole days apart. For example Version "10.1"
    // equals VersionActual "10.1", and days 45000 and 45001 are 1 apart, so the reason
    // "AlreadyUpdated" is added.
    if (d.DetectedUpdate.empty() && !d.Version.empty() && d.Version == d.VersionActual) {
        const std::optional<double> apart = DaysApart(d.Date, d.DateActual);
        if (apart && *apart < 2) {
            d.DetectedUpdate += "AlreadyUpdated ";
            XLog::Info(std::string(kDecide) + ": already updated", d.Name);
        }
    }
    // Provider, manufacturer, install date, INF path, INF section and file digests are compared
    // only on systems that are not new.
    if (!d.IsNewSystem) {
        check("Provider", "Provider", d.ProviderHashInitial, d.ProviderHashCurrent);
        check("Manufacturer", "Manufacturer", d.ManufacturerHashInitial, d.ManufacturerHashCurrent);
        check("Install", "Install", DateTimeToStr(d.InstallInitial), DateTimeToStr(d.InstallCurrent));
        check("InfPath", "InfPath", d.InfPathInitial, d.InfPathCurrent);
        check("InfSection", "InfSection", d.InfSectionInitial, d.InfSectionCurrent);
        if (checkFiles)
            check("Files", "FilesHash", d.FilesHashInitial, d.FilesHashCurrent);
    }
    // No reason collected means no change. IsInstalled is only ever set here, never cleared.
    if (d.DetectedUpdate.empty())
        return false;
    d.IsInstalled = true;
    return true;
}

// Refreshes the current state, file digests included, then checks every device, or only the one
// equal to `device` when that is not null. A pointer that matches no device checks nothing and
// returns false.
bool IsAnyDeviceUpdated(TDeviceList& devices, TDevice* device, bool rollbackMode) {
    // A std::exception thrown by the refresh ends the check with false and leaves the devices
    // unchecked.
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
        // There is no early exit, so every checked device gets its own DetectedUpdate and
        // IsInstalled.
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

} // namespace install

// ---- Snapshot file and live reading ------------------------------------------------------------------

namespace install {

namespace {

constexpr std::string_view kCollect = "CollectDevices";
constexpr std::string_view kCurrent = "GetCurrentSnapshot";

// Shortest round-trip text of a double, for example 45000.5 gives "45000.5". It is "0" if the
// conversion fails.
std::string FloatText(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// A stored files line is "path" or "path md5": the digest is 32 hex digits after the last blank.
std::string StripDigest(const std::string& line) {
    // The digest is only stripped when exactly 32 hex digits follow the last blank. A path such as
    // "C:\x y\a.sys" keeps its blank, because "a.sys" is not a digest.
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos || line.size() - blank - 1 != 32)
        return line;
    if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(blank) + 1, line.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return line;
    return line.substr(0, blank);
}

// Each block is a "[header]" line, the values, and a closing empty line, so appended blocks stay
// separated like INI sections.
TStringList Block(const std::string& header, const TStringList& values) {
    TStringList out;
    out.reserve(values.size() + 2);
    out.push_back("[" + header + "]");
    out.insert(out.end(), values.begin(), values.end());
    out.push_back("");
    return out;
}

void Append(TStringList& to, const TStringList& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Initial fingerprints come from the snapshot's raw values. Dates pass through FingerprintDate
// first, so an unreadable date becomes an empty part. Providers and manufacturers are trimmed, so
// blanks around them cannot register as a change.
void GenerateInitialMultiHashes(TDevice& d) {
    d.DateHashInitial = MultiHash(FingerprintDate(d.RegDriverDate), FingerprintDate(d.DrvDriverDate),
                                  FingerprintDate(d.DevDriverDate));
    d.VersionHashInitial = MultiHash(d.RegDriverVersion, d.DrvDriverVersion, d.DevDriverVersion);
    d.ProviderHashInitial =
        MultiHash(base::Trim(d.RegProvider), base::Trim(d.DrvProvider), base::Trim(d.DevProvider));
    d.ManufacturerHashInitial = MultiHash(base::Trim(d.RegManufacturer), base::Trim(d.DrvManufacturer),
                                          base::Trim(d.DevManufacturer));
}

// A current Drv or Dev part that reads empty keeps the snapshot's value: drivers whose node cannot be
// described after an install would otherwise always look changed.
std::string CurrentPart(const base::IniFile& ini, const std::string& section, std::string_view key,
                        const std::string& initial, const std::string& name) {
    // A value of "0" is treated like an empty one, so a zero day count also keeps the initial
    // value.
    std::string value = ini.ReadString(section, key, "");
    if (value.empty() || value == "0") {
        XLog::Info("new " + std::string(key) + " empty " + name);
        return initial;
    }
    return value;
}

// Reg parts are read straight from the after-section, and Drv and Dev parts fall back to their
// initial values through CurrentPart. Because MultiHash drops the Reg part whenever a Drv or Dev
// part exists, a Reg change alone shows only for devices with no Drv or Dev values at all.
void GenerateCurrentMultiHashes(TDevice& d, const base::IniFile& ini, const std::string& section) {
    d.IsConnectedCurrent = ini.ReadBool(section, "IsConnected", false);
    d.IsFailedCurrent = ini.ReadBool(section, "IsFailed", false);
    auto reg = [&](std::string_view key) { return ini.ReadString(section, key, ""); };
    auto cur = [&](std::string_view key, const std::string& initial) {
        return CurrentPart(ini, section, key, initial, d.Name);
    };
    d.DateHashCurrent = MultiHash(FingerprintDate(reg("RegDriverDate")),
                                  FingerprintDate(cur("DrvDriverDate", d.DrvDriverDate)),
                                  FingerprintDate(cur("DevDriverDate", d.DevDriverDate)));
    d.VersionHashCurrent = MultiHash(reg("RegDriverVersion"), cur("DrvDriverVersion", d.DrvDriverVersion),
                                     cur("DevDriverVersion", d.DevDriverVersion));
    d.ProviderHashCurrent =
        MultiHash(base::Trim(reg("RegProvider")), base::Trim(cur("DrvProvider", d.DrvProvider)),
                  base::Trim(cur("DevProvider", d.DevProvider)));
    d.ManufacturerHashCurrent =
        MultiHash(base::Trim(reg("RegManufacturer")), base::Trim(cur("DrvManufacturer", d.DrvManufacturer)),
                  base::Trim(cur("DevManufacturer", d.DevManufacturer)));
}

// The fingerprint's text after its "|" (with the bar), or "" for a Reg-only fingerprint.
std::string DevTail(const std::string& hash) {
    // For example "1.0|2.0" gives "|2.0", and "1.0" gives "".
    const size_t bar = hash.find('|');
    return bar == std::string::npos ? std::string() : hash.substr(bar);
}

// The device is not in the device list: its driver key still tells date, version and provider.
void OnFail(TDevice& d) {
    // Found is cleared before anything else, so a device with no driver key is still marked
    // missing. Its current fingerprints keep whatever they held.
    d.Found = false;
    if (d.DriverKey.empty()) {
        XLog::Error(kCurrent, "DriverKey empty", d.Name);
        return;
    }
    // The date, version and provider are read from the driver's class key, the only source left
    // for a device that cannot be found.
    const base::TDateTime date = devices::ReadClassKeyDate(d.DriverKey, "DriverDateData");
    const std::string version =
        driverinfo::NormalizeDriverVersion(devices::ReadClassKeyString(d.DriverKey, "DriverVersion"));
    const std::string provider = base::Trim(devices::ReadClassKeyString(d.DriverKey, "ProviderName"));
    // The date enters in the fingerprint's own form: a raw day count never equals a date text, which
    // would make every device that went missing look updated.
    const std::string dateText = FingerprintDate(FloatText(date));
    // Each part replaces only the text before the bar and keeps the initial tail. For example an
    // initial version fingerprint "1.0|2.0" and a registry version "1.1" give "1.1|2.0". A value
    // that reads empty leaves its current fingerprint unchanged.
    if (!dateText.empty())
        d.DateHashCurrent = dateText + DevTail(d.DateHashInitial);
    if (!version.empty())
        d.VersionHashCurrent = version + DevTail(d.VersionHashInitial);
    if (!provider.empty())
        d.ProviderHashCurrent = provider + DevTail(d.ProviderHashInitial);
    XLog::Info("OnFail DriverDateData=" + FloatText(date), d.Name);
    XLog::Info("OnFail DriverVersion=" + version, d.Name);
    XLog::Info("OnFail ProviderName=" + provider, d.Name);
}

// Copies the device's section into SnapshotBefore and appends each candidate section
// "<section>-drv-<j>" to Drivers; Drivers is only appended to here. It then reads the name and the
// raw Reg, Drv and Dev values, builds the initial fingerprints and reads the initial install date.
void ExtractSnapshot(const base::IniFile& snapshot, TDevice& d, bool quiet) {
    const std::string& s = d.DeviceIniSection;
    TStringList values = snapshot.ReadSectionValues(s);
    if (values.empty())
        XLog::Error(kCollect, "Empty before section: " + s + " for " + d.Name);
    d.SnapshotBefore = Block(s, values);

    // The count comes from a file: never more candidates than the file has sections.
    const int64_t count = std::min<int64_t>(snapshot.ReadInteger(s, "Count", 0),
                                            static_cast<int64_t>(snapshot.ReadSections().size()));
    // For example Count=5 in a file with 3 sections gives 3 candidates. A missing Count gives 0,
    // which is logged unless quiet.
    if (count <= 0 && !quiet)
        XLog::Error(kCollect, "CandidateAmount empty", s);
    // A candidate section that is missing still adds its header line and an empty line to Drivers.
    for (int64_t j = 0; j < count; ++j) {
        const std::string candidate = s + "-drv-" + std::to_string(j);
        values = snapshot.ReadSectionValues(candidate);
        if (values.empty())
            XLog::Error(kCollect, "Empty section: " + candidate);
        Append(d.Drivers, Block(candidate, values));
    }

    d.Name = snapshot.ReadString(s, "DeviceDescRaw", "");
    if (d.Name.empty())
        XLog::Error(kCollect, "DeviceDescRaw empty", s);

    // These checks only log; reading continues with empty defaults.
    if (!snapshot.SectionExists(s))
        XLog::Error(kCollect, "Section not found", s);
    else if (!snapshot.ValueExists(s, "RegDriverDate"))
        XLog::Error(kCollect, "RegDriverDate not found", s);
    auto r = [&](std::string_view key) { return snapshot.ReadString(s, key, ""); };
    d.RegDriverDate = r("RegDriverDate");
    d.DrvDriverDate = r("DrvDriverDate");
    d.DevDriverDate = r("DevDriverDate");
    d.RegDriverVersion = r("RegDriverVersion");
    d.DrvDriverVersion = r("DrvDriverVersion");
    d.DevDriverVersion = r("DevDriverVersion");
    d.RegProvider = r("RegProvider");
    d.DrvProvider = r("DrvProvider");
    d.DevProvider = r("DevProvider");
    d.RegManufacturer = r("RegManufacturer");
    d.DrvManufacturer = r("DrvManufacturer");
    d.DevManufacturer = r("DevManufacturer");
    GenerateInitialMultiHashes(d);
    // The raw install date is kept as a day count and later serves as the current value when the
    // device reports none.
    d.InstallInitial = StrToFloatAnySeparator(snapshot.ReadString(s, "DevInstallDateRaw", "0"), 0);
}

} // namespace

// Fills the fields kept in the scan section. DeviceIniSection, read here, names the device section
// that ExtractSnapshot then reads, so it must be read before that call.
void LoadDeviceSnapshot(const base::IniFile& snapshot, const std::string& scanSection, TDevice& d,
                        bool quiet) {
    auto r = [&](std::string_view key) { return snapshot.ReadString(scanSection, key, ""); };
    d.DriverHash = r("Md5Hash");
    d.BaseDate = r("BaseDate");
    d.BaseDateOld = r("BaseDateOld");
    d.FileDescription = r("Description");
    d.HardwareID = r("HardId");
    d.HardwareIDRaw = r("HardIdRaw");
    d.DeviceID = r("DeviceID");
    d.EnumKey = r("EnumKey");
    d.Vendor = r("Vendor");
    d.Version = r("Version2");
    d.Date = r("Date2");
    d.Installer = r("Installer");
    d.DeviceIniSection = r("DeviceIniSection");
    d.DriverKey = r("ClassKey");
    d.FullHID = snapshot.ReadBool(scanSection, "FullHID", false);
    d.IsConnectedInitial = snapshot.ReadBool(scanSection, "IsConnected", false);
    d.IsFailedInitial = snapshot.ReadBool(scanSection, "IsFailed", false);
    d.IsNewSystem = snapshot.ReadBool(scanSection, "IsNewSystem", false);
    d.DriverID = static_cast<int32_t>(snapshot.ReadInteger(scanSection, "DriverID", 0));
    const std::string& s = d.DeviceIniSection;
    // The device section's INF section and path win; the scan section's values serve as defaults.
    d.InfSectionInitial = snapshot.ReadString(s, "InfSection", r("InfSection"));
    d.InfPathInitial = snapshot.ReadString(s, "InfPath", r("InfPath"));
    ExtractSnapshot(snapshot, d, quiet);
}

// Clears `out`, then returns whatever devices were collected, even when an exception cut the work
// short.
TDeviceList CollectDevices(const std::string& baseName, bool isBackupRestore, TCollectResult& out) {
    out = {};
    TDeviceList devices;
    try {
        // The package name must pass IsPlainFileName before it is joined to the work folder.
        if (!IsPlainFileName(baseName)) {
            XLog::Error(kCollect, "PackageName is not a file name", baseName);
            return devices;
        }
        const std::string path = Folders().Work + baseName + (isBackupRestore ? ".backup" : ".pre");
        std::unique_ptr<base::IniFile> snapshot;
        if (!TryOpenIniFile(snapshot, path, base::TextEncoding::Utf8)) {
            XLog::Error(kCollect, "TryOpenIniFile failed", path, platform::GetLastError());
            return devices;
        }
        out.IsNewSystem = snapshot->ReadBool("Settings", "IsNewSystem", false);
        // Only sections whose name contains "-scan", whose PackageName matches case-insensitively
        // and whose IsConnected is true become devices.
        for (const std::string& section : snapshot->ReadSections()) {
            if (section.find("-scan") == std::string::npos ||
                !base::EqualsNoCase(snapshot->ReadString(section, "PackageName", ""), baseName) ||
                !snapshot->ReadBool(section, "IsConnected", false))
                continue;
            auto device = std::make_unique<TDevice>();
            TDevice& d = *device;
            if (snapshot->ReadString(section, "EnumKey", "").empty()) {
                XLog::Error(kCollect, "EnumKey empty", section);
                continue;
            }
            // The class name is compared case-sensitively.
            if (snapshot->ReadString(section, "ClassName", "") == "Net")
                out.IsNetwork = true;
            LoadDeviceSnapshot(*snapshot, section, d, false);
            StoreLocationAndVerification(d.InfPathInitial, d.FullInfPathInitial, d.InfVerificationInitial);
            if (d.IsConnectedInitial)
                out.IsAnyConnected = true;
            else
                out.IsAllConnected = false;
            const TStringList values = snapshot->ReadSectionValues(section);
            if (values.empty())
                XLog::Error(kCollect, "Device.Scan empty", section);
            d.Scan = Block(section, values);
            // File digests are taken before the live reading, from the INF path stored in the
            // snapshot.
            UpdateFiles(d, true);
            devices.Items.push_back(std::move(device));
        }
        // With no connected device collected, IsAllConnected ends false.
        if (!out.IsAnyConnected)
            out.IsAllConnected = false;
        if (devices.Empty())
            XLog::Info("Nothing found", baseName);

        // Quiet reading that includes files, so every current field, FilesHashCurrent among them,
        // exists for the comparison below.
        GetCurrentSnapshot(devices, true, true);

        // This comparison only logs and sets IsAnyChanged; it decides nothing for the device.
        // Unlike IsDeviceUpdated, it compares file digests on new systems too.
        for (const auto& dp : devices) {
            TDevice& d = *dp;
            XLog::Info("Found device: " + d.Name + " " + d.VersionHashInitial + " " + d.DateHashInitial);
            auto compare = [&](std::string_view what, const std::string& initial,
                               const std::string& current) {
                if (initial == current)
                    return;
                XLog::Info(std::string(what) + " was changed from " + initial + " to " + current, d.Name);
                out.IsAnyChanged = true;
            };
            compare("VersionHash", d.VersionHashInitial, d.VersionHashCurrent);
            compare("DateHash", d.DateHashInitial, d.DateHashCurrent);
            compare("ProviderHash", d.ProviderHashInitial, d.ProviderHashCurrent);
            compare("ManufacturerHash", d.ManufacturerHashInitial, d.ManufacturerHashCurrent);
            compare("InfSectionHash", d.InfSectionInitial, d.InfSectionCurrent);
            compare("InfPathHash", d.InfPathInitial, d.InfPathCurrent);
            compare("FilesHash", d.FilesHashInitial, d.FilesHashCurrent);
            if (!d.IsNewSystem)
                compare("InstallHash", DateTimeToStr(d.InstallInitial), DateTimeToStr(d.InstallCurrent));
        }
        XLog::Info("CollectDevices: Found " + std::to_string(devices.Count()) + " devices");
    } catch (const std::exception& e) {
        XLog::Error(kCollect, std::string("Common error: ") + e.what(), baseName);
    }
    return devices;
}

// Opens one list of all devices and throws when that fails. Each device is looked up by EnumKey,
// with a single retry after 1000 ms. Its details go into a temporary INI section
// "<DeviceIniSection>-after", and the current fields are built from that section. Any device that
// cannot be read goes through OnFail. Whenever it returns, it returns true.
bool GetCurrentSnapshot(TDeviceList& devices, bool withFiles, bool quiet) {
    using namespace platform;
    const HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_DEVINFO_HANDLE) {
        const uint32_t code = GetLastError();
        throw TDeviceListOpenError(SystemErrorMessage(code) + " " + std::to_string(code), code);
    }
    // The guard destroys the device list on every way out, thrown exceptions included.
    struct SetGuard {
        HDEVINFO set;
        ~SetGuard() { SetupDiDestroyDeviceInfoList(set); }
    } guard{set};

    base::IniFile temp;
    for (const auto& dp : devices) {
        TDevice& d = *dp;
        if (d.EnumKey.empty()) {
            XLog::Error(kCurrent, "EnumKey empty", d.Name);
            OnFail(d);
            continue;
        }
        d.SnapshotAfter.clear();
        SP_DEVINFO_DATA element{};
        uint32_t index = 0;
        if (!devices::FindDevice(set, d.EnumKey, element, index)) {
            XLog::Info("GetCurrentSnapshot.FindDevice fail: " + d.Name + " | " + d.EnumKey);
            platform::Sleep(1000);
            if (!devices::FindDevice(set, d.EnumKey, element, index)) {
                XLog::Error(kCurrent, "FindDevice fail", d.Name + " | " + d.EnumKey, GetLastError());
                OnFail(d);
                continue;
            }
        }
        const std::string section = d.DeviceIniSection + "-after";
        // The temporary file is cleared for each device, so no section or error carries over to
        // the next one.
        temp.Clear();
        if (!devices::GetDeviceDetail(set, element, d.EnumKey, "", "", "", index, section, temp)) {
            XLog::Error(kCurrent, "GetDeviceDetail fail", d.Name);
            OnFail(d);
            continue;
        }
        devices::TDriverParameters driver;
        // When the driver parameters cannot be read, VersionActual and DateActual keep their older
        // values, and the failure is logged only for a device that is connected and working.
        if (devices::GetDriverParameters(set, d.EnumKey, &temp, section, nullptr, driver)) {
            d.VersionActual = driver.Version;
            d.DateActual = FormatProgramDate(false, driver.Date);
        } else if (temp.ReadBool(section, "IsConnected", false) &&
                   !temp.ReadBool(section, "IsFailed", false)) {
            XLog::Error(kCurrent, "GetCurrentSnapshot.GetDriverParameters fail: " + d.Name);
        }
        // The driver values are written into the after-section so that GenerateCurrentMultiHashes
        // reads them as Drv keys. When they are empty or "0", CurrentPart keeps the initial
        // values.
        temp.WriteString(section, "DrvProvider", driver.Provider);
        temp.WriteString(section, "DrvManufacturer", driver.Manufacturer);
        temp.WriteString(section, "DrvDriverVersion", driver.Version);
        temp.WriteFloat(section, "DrvDriverDate", driver.Date);

        // SnapshotAfter holds the whole temporary text, including any "Errors" section logged
        // below.
        d.SnapshotAfter = base::SplitLines(temp.GetText());
        for (const std::string& error : temp.ReadSectionValues("Errors"))
            XLog::Error(kCurrent, error + ": " + d.Name);

        GenerateCurrentMultiHashes(d, temp, section);
        d.InstallCurrent = devices::ReadDeviceDateProperty(set, element, DEVPKEY_Device_InstallDate);
        // A missing install date falls back to the initial one, so it cannot register as a change.
        // The INF section and path below follow the same rule.
        if (d.InstallCurrent == 0)
            d.InstallCurrent = d.InstallInitial;
        d.InfSectionCurrent = temp.ReadString(section, "InfSection", "");
        if (d.InfSectionCurrent.empty())
            d.InfSectionCurrent = d.InfSectionInitial;
        d.InfPathCurrent = temp.ReadString(section, "InfPath", "");
        if (d.InfPathCurrent.empty())
            d.InfPathCurrent = d.InfPathInitial;
        StoreLocationAndVerification(d.InfPathCurrent, d.FullInfPathCurrent, d.InfVerificationCurrent);
        // A missing NodeProblemNumber reads as -1 and is stored as 4294967295.
        d.NodeProblem = static_cast<uint32_t>(temp.ReadInteger(section, "NodeProblemNumber", -1));
        d.NeedRestart = temp.ReadBool(section, "NeedRestart", false);
        d.Found = true;
        if (!quiet)
            XLog::Info("Found: " + d.Name + " " + d.VersionHashCurrent + " " + d.DateHashCurrent);
        if (withFiles)
            UpdateFiles(d, false);
    }
    return true;
}

// Refreshes one side's file list and its fingerprint: FilesBefore and the initial fields when
// `before` is true, FilesAfter and the current fields otherwise. With useStored the paths come
// from the list itself (headers and empty lines skipped, digests stripped) instead of from the
// INF.
void UpdateFiles(TDevice& d, bool before, bool useStored) {
    TStringList& list = before ? d.FilesBefore : d.FilesAfter;
    const std::string& section = before ? d.InfSectionInitial : d.InfSectionCurrent;
    const std::string& inf = before ? d.InfPathInitial : d.InfPathCurrent;
    TStringList files;
    if (useStored) {
        for (const std::string& line : list) {
            if (line.empty() || line.front() == '[')
                continue;
            files.push_back(StripDigest(line));
        }
    } else if (inf.empty()) {
        const std::string what = before ? "InfPathInitial empty" : "InfPathCurrent empty";
        // An empty INF path is an error only for a device that was connected and working before.
        if (d.IsConnectedInitial && !d.IsFailedInitial)
            XLog::Error("UpdateFiles", what, d.Name);
        else
            XLog::Info(what, d.Name);
    } else {
        std::string error;
        files = driverinfo::GetFilesList(inf, section, error, true);
    }
    // Devices whose section is "NO_DRV" in any letter case are not reported when they have no
    // files.
    if (files.empty() && !base::EqualsNoCase(section, "NO_DRV"))
        XLog::Info("UpdateFiles: no files found for " + d.Name);

    std::string fingerprint;
    list.clear();
    list.push_back("[" + d.DeviceIniSection + (before ? "-files-before]" : "-files-after]"));
    {
        ScopedWow64Redirection redirectionOff;
        for (const std::string& file : files) {
            if (file.empty())
                continue;
            // A missing file stays in the list without a digest and adds nothing to the
            // fingerprint. Paths containing '%' are not logged.
            if (!platform::FileExists(file)) {
                if (file.find('%') == std::string::npos)
                    XLog::Info("UpdateFiles: cannot find file " + file + " for " + d.Name);
                list.push_back(file);
                continue;
            }
            const std::string digest = GetMd5OfFile(file);
            // The fingerprint is the digests joined in list order, so two files with digests A and
            // B give "AB". A change to either file, or a change of order, changes it.
            list.push_back(digest.empty() ? file : file + " " + digest);
            fingerprint += digest;
        }
    }
    list.push_back("");
    (before ? d.FilesHashInitial : d.FilesHashCurrent) = fingerprint;
}

} // namespace install

namespace install {

// Looks the code up in the table below, one entry at a time. An unlisted code comes back in
// decimal, for example 0xE0000100 gives "3758096640".
std::string SignatureErrorName(uint32_t code) {
    static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
        {0, "NO_ERROR"},
        {2, "ERROR_FILE_NOT_FOUND"},
        {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {87, "ERROR_INVALID_PARAMETER"},
        {1006, "ERROR_FILE_INVALID"},
        {1062, "ERROR_SERVICE_NOT_ACTIVE"},
        {1168, "ERROR_NOT_FOUND"},
        {1460, "ERROR_TIMEOUT"},
        {0x800700C1, "ERROR_BAD_EXE_FORMAT"},
        {0x80092003, "CRYPT_E_FILE_ERROR"},
        {0x80096002, "TRUST_E_NO_SIGNER_CERT"},
        {0x80096004, "TRUST_E_CERT_SIGNATURE"},
        {0x80096010, "TRUST_E_BAD_DIGEST"},
        {0x800B0100, "TRUST_E_NOSIGNATURE"},
        {0x800B0101, "CERT_E_EXPIRED"},
        {0x800B0109, "CERT_E_UNTRUSTEDROOT"},
        {0x800B010A, "CERT_E_CHAINING"},
        {0xC0000006, "STATUS_IN_PAGE_ERROR"},
        {0xE0000003, "ERROR_GENERAL_SYNTAX"},
        {0xE000022F, "ERROR_NO_CATALOG_FOR_OEM_INF"},
        {0xE0000240, "ERROR_AUTHENTICODE_DISALLOWED"},
        {0xE0000241, "ERROR_AUTHENTICODE_TRUSTED_PUBLISHER"},
        {0xE0000242, "ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED"},
        {0xE0000243, "ERROR_AUTHENTICODE_PUBLISHER_NOT_TRUSTED"},
        {0xE0000244, "ERROR_SIGNATURE_OSATTRIBUTE_MISMATCH"},
    };
    for (const auto& [value, name] : kNames)
        if (value == code)
            return std::string(name);
    return std::to_string(code);
}

// Clears both outputs first, so an empty INF name leaves both empty. The driver-store path is
// looked up only when OsMajor() is 6 or more, and is cleared again if that lookup fails. A
// successful verification gives "WHQL". Otherwise the last error is read right after the
// verification call and stored by name.
void StoreLocationAndVerification(const std::string& infName, std::string& fullPath,
                                  std::string& verification) {
    fullPath.clear();
    verification.clear();
    if (infName.empty())
        return;
    if (OsMajor() >= 6 && !platform::SetupGetInfDriverStoreLocation(infName.c_str(), fullPath))
        fullPath.clear();
    platform::InfSignerInfo signer;
    verification = platform::SetupVerifyInfFile(infName.c_str(), &signer)
                       ? "WHQL"
                       : SignatureErrorName(platform::GetLastError());
}

} // namespace install
