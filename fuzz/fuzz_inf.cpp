// ParseInfFile and GetInfFiles on arbitrary bytes, every OS key.
#include "base/IniFile.h"
#include "driverinfo/InfParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = driverinfo::kAllOsKeys32;
        k.insert(k.end(), driverinfo::kAllOsKeys64.begin(), driverinfo::kAllOsKeys64.end());
        return k;
    }();
    base::IniFile inf;
    inf.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<driverinfo::TDriver> rows;
    driverinfo::ParseInfFile(inf, "fuzz.inf", keys, rows);
    std::string sections;
    for (const driverinfo::TDriver& r : rows)
        sections += r.InstallSection + ",";
    driverinfo::GetInfFiles(inf, "fuzz.inf", sections, (size & 1) != 0, false);
    driverinfo::GetInfFiles(inf, "fuzz.inf", "", (size & 1) == 0, true);
    return 0;
}
