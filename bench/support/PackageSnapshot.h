#pragma once
// The files a scan leaves for one package that serves the given devices: their inventory sections
// ("DevicesPlus.ini", from the live reading), a scan result naming each device for the package with the
// given match-record fields, and the package's install snapshot made from both.

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Params.h"
#include "install/CoreInstallHelper.h"
#include "install/Snapshot.h"

#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

// live: the devices with EnumKey and DeviceIniSection set.
inline void WritePackageSnapshot(install::TDeviceList& live, const std::string& package,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
    install::GetCurrentSnapshot(live, false, true);
    base::IniFile plus, scan;
    scan.WriteString("Settings", "Base", "2024-01-10");
    scan.WriteString("Settings", "BaseNew", "2024-02-20");
    for (const auto& d : live) {
        const std::string& s = d->DeviceIniSection;
        base::IniFile after;
        after.SetText(base::Join(d->SnapshotAfter, "\n"));
        for (const std::string& line : after.ReadSectionValues(s + "-after")) {
            const size_t eq = line.find('=');
            plus.WriteString(s, line.substr(0, eq), line.substr(eq + 1));
        }
        plus.WriteString(s, "Count", "0");
        scan.WriteString(s, "PackageName", package);
        scan.WriteString(s, "DeviceIniSection", s);
        scan.WriteString(s, "EnumKey", d->EnumKey);
        scan.WriteString(s, "ClassKey", after.ReadString(s + "-after", "ClassKey", ""));
        scan.WriteString(s, "IsConnected", "1");
        for (const auto& [key, value] : fields)
            scan.WriteString(s, key, value);
    }
    const std::string work = Folders().Work;
    TrySaveStringList(base::SplitLines(scan.GetText()), work + std::string(kScanIni));
    TrySaveStringList(base::SplitLines(plus.GetText()), work + std::string(kDevicesPlusIni));
    install::CreateInstallSnapshots();
}

} // namespace benchsupport
