// GUID text and the wide fields of the Setup API records, the same for every backend.

#include "platform/Devices.h"

#include "base/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace platform {

std::string GuidToString(const GUID& g) {
    char buf[40];
    // The 40-byte buffer fits the 38 characters plus the NUL; %X gives upper case.
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

bool GuidFromString(std::string_view text, GUID& out) {
    std::string t = base::Trim(text);
    // 38 characters is two braces, 32 hex digits and 4 dashes.
    if (t.size() != 38 || t.front() != '{' || t.back() != '}')
        return false;
    // These are the dash positions counted from the opening brace: the groups span 1-8, 10-13,
    // 15-18, 20-23 and 25-36.
    static const int dashes[] = {9, 14, 19, 24};
    for (int i = 1; i < 37; ++i) {
        bool dash = std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes);
        if (dash ? t[static_cast<size_t>(i)] != '-'
                 : !std::isxdigit(static_cast<unsigned char>(t[static_cast<size_t>(i)])))
            return false;
    }
    // Every character was already checked as a hex digit, and at most 8 digits are read, so stoul
    // gets a valid number that fits.
    auto hex = [&](size_t pos, size_t len) {
        return static_cast<uint32_t>(std::stoul(t.substr(pos, len), nullptr, 16));
    };
    GUID g;
    g.Data1 = hex(1, 8);
    g.Data2 = static_cast<uint16_t>(hex(10, 4));
    g.Data3 = static_cast<uint16_t>(hex(15, 4));
    g.Data4[0] = static_cast<uint8_t>(hex(20, 2));
    g.Data4[1] = static_cast<uint8_t>(hex(22, 2));
    // The last six bytes are read two digits each, starting at 25, 27, ... up to 35.
    for (size_t i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
    // out is written only after the whole text is parsed.
    out = g;
    return true;
}

bool IsNullGuid(const GUID& g) {
    return g == GUID_NULL;
}

std::string WideToUtf8(const char16_t* field, size_t maxChars) {
    size_t n = 0;
    // Stops at the first NUL or at maxChars, so a field filled to its end without a NUL gives all
    // maxChars characters.
    while (n < maxChars && field[n])
        ++n;
    return base::Utf16ToUtf8(std::u16string_view(field, n));
}

} // namespace platform
