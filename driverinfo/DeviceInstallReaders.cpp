#include "driverinfo/DeviceInstallReaders.h"

#include "base/Text.h"
#include "core/Params.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Signatures.h"
#include "driverinfo/SupportedOs.h"
#include "platform/DeviceInstall.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <algorithm>
#include <map>

namespace driverinfo {

namespace {

// Catalogs beyond this size are not real driver catalogs; they are not read into memory.
constexpr int64_t kMaxCatalogBytes = 64ll << 20;

bool ReadInf(const std::string& infPath, platform::InfPackage& out) {
    base::IniFile inf;
    if (!LoadInfFile(infPath, inf) || !inf.SectionExists("Version"))
        return false;
    out = {};
    auto version = [&](const char* key) { return ExpandInfValue(inf.ReadString("Version", key, ""), inf); };
    out.classGuid = version("ClassGUID");
    out.className = NormalizeClassName(version("Class"));
    out.provider = version("Provider");
    ParseDriverVer(inf.ReadString("Version", "DriverVer", ""), inf, out.version, out.date);
    const bool is64 = platform::IsOs64Bit();
    for (const char* key :
         {is64 ? "CatalogFile.NTamd64" : "CatalogFile.NTx86", "CatalogFile.NT", "CatalogFile"}) {
        out.catalogFile = version(key);
        if (!out.catalogFile.empty())
            break;
    }
    std::vector<TDriver> rows;
    if (!ParseInfFile(inf, infPath, {GetOSKey(false)}, rows))
        return false;
    for (const TDriver& r : rows)
        out.models.push_back({r.HID, r.SectionWindows, r.Description, r.Manufacturer});
    return true;
}

std::vector<platform::InfFileCopy> ReadFiles(const std::string& infPath, const std::string& section) {
    std::string error;
    std::map<std::string, std::string> sources; // lower-case destination name -> source
    for (const TDriverFile& f : GetInfFiles(infPath, section, platform::IsOs64Bit(), false)) {
        std::string dest = f.Destination.empty() ? platform::ExtractFileName(f.Source) : f.Destination;
        sources.emplace(base::AsciiLower(dest), f.Source);
    }
    std::vector<platform::InfFileCopy> out;
    for (const std::string& target : GetFilesList(infPath, section, error, false)) {
        auto it = sources.find(base::AsciiLower(platform::ExtractFileName(target)));
        out.push_back({it == sources.end() ? platform::ExtractFileName(target) : it->second, target});
    }
    return out;
}

bool ReadCatalog(const std::string& catPath, std::string& signer, bool& coversOs) {
    signer.clear();
    coversOs = true;
    int64_t size = platform::GetFileSize(catPath);
    std::string bytes;
    if (size < 0 || size > kMaxCatalogBytes || !platform::ReadFileBytes(catPath, bytes))
        return false;
    std::vector<TSignaturesInfo> signers =
        GetSignaturesInfoFromBytes(bytes, platform::ExtractFileName(catPath));
    if (!signers.empty())
        signer = signers.front().Owner;
    if (std::unique_ptr<base::IniFile> dump = ParseCatBytes(bytes, platform::ExtractFileName(catPath))) {
        std::string osText = CatalogOsText(*dump);
        if (!osText.empty()) {
            std::vector<std::string> keys = PrepareSupportedOS(osText, platform::ExtractFilePath(catPath));
            coversOs = std::find(keys.begin(), keys.end(), GetOSKey(false)) != keys.end();
        }
    }
    return true;
}

} // namespace

void UseForDeviceInstaller() {
    if (platform::HasDeviceInstallReaders())
        return;
    platform::SetDeviceInstallReaders({ReadInf, ReadFiles, ReadCatalog});
}

} // namespace driverinfo
