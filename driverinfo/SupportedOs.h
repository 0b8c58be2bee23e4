#pragma once
// The systems a driver package supports, from the OS names its catalog was signed for (the "OS" or
// "OSAttr" text) and the decorations of its INF: used when a backed-up driver is restored.
// Nothing here throws; problems go to XLog with the routine's name.

#include "base/IniFile.h"
#include "driverinfo/InfParser.h"

#include <string>
#include <vector>

namespace driverinfo {

// The fields of a backed-up driver that GetSupportedOS reads and fills (the backup item embeds or
// mirrors these).
struct TSupportedOsItem {
    std::string DeviceID;
    bool IsSystem = false;
    std::string RepositoryPath;  // package folder, Windows path (a trailing backslash is added if missing)
    std::string CatNameOriginal; // catalog file name inside RepositoryPath
    std::string InfNameOriginal; // INF file name inside RepositoryPath
    std::string HIDs;            // comma-separated hardware IDs of the device
    std::string SupportedOS;     // comma-separated OS keys (output)
};

// The OS text of a catalog dump: [General] OS, else [General] OSAttr, else [0] OSAttr.
std::string CatalogOsText(const base::IniFile& dump);

// OS keys for an OS text ("XPX86,7X64,_v100_X64_RS3" or "2:6.1,2:10.0"), extended to every newer key
// of the same bitness. An empty text is looked for in `folder` (its cat_file.ini dumps, else its one
// catalog); without any text, the running system's keys. Empty when the folder does not exist.
std::vector<std::string> PrepareSupportedOS(const std::string& osText, const std::string& folder);

// ParseInfFile for the keys of PrepareSupportedOS(osText, folder of infPath); true with no rows when
// there are no keys.
bool ParseInfFileWithCat(const std::string& osText, const std::string& infPath, std::vector<TDriver>& rows);

// Fills item.SupportedOS: the running system's detailed key plus every OS key of the INF's rows for
// the device's hardware IDs with the same bitness. Remembered per DeviceID for the process's life.
void GetSupportedOS(TSupportedOsItem& item);
// Forgets the remembered answers (tests).
void ClearSupportedOsCache();

} // namespace driverinfo
