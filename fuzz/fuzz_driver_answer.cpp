// A server's answer to a driver query, made into the [Driver] reply, and its fields read the way the
// scan reads them (dates, numbers, hash).
#include "base/Text.h"
#include "driverdb/DriverDatabase.h"
#include "net/DriverQuery.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto lines = base::SplitLines(bytes);
    auto ini = net::ParseDriverAnswer(lines, "2024-01-02T03:04:05", "answer.ini");
    if (!ini)
        return 0;
    auto value = [&](const char* key) { return base::Trim(ini->ReadString("Driver", key, "")); };
    const std::string result = value("result");
    if (result != "success" && result != "nothing" && result != "notfound")
        std::abort();
    if (value("Fetched") != "2024-01-02T03:04:05")
        std::abort();
    (void)matching::ParseDatabaseDate(value("date"));
    const std::string id = value("driver_id");
    int32_t n = 0;
    (void)std::from_chars(id.data(), id.data() + id.size(), n);
    const std::string sizeText = value("size");
    uint64_t bytesCount = 0;
    (void)std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), bytesCount);
    for (const char* key : {"version", "filehash", "Installer", "description", "vendor", "condition"})
        (void)value(key);
    return 0;
}
