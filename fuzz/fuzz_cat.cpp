// Catalog decoding, its dump and its signing date on arbitrary bytes.
#include "driverinfo/Catalog.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    driverinfo::CatalogInfo info;
    if (driverinfo::DecodeCatalog(bytes, info) == driverinfo::CatDecodeStatus::Ok) {
        auto dump = driverinfo::MakeCatalogDump(info, info.thisUpdate);
        (void)dump->GetText();
    }
    (void)driverinfo::GetSignDateOfCatBytes(bytes, 45000.0);
    return 0;
}
