// Feeds arbitrary bytes to the INI reader the way INF and language files reach it, then reads every
// section back and checks that the text it writes parses to the same content.
#include "base/IniFile.h"
#include "base/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    base::IniFile ini;
    if (!ini.LoadFromBytes(bytes, base::TextEncoding::Auto))
        std::abort(); // Auto never fails

    const std::string text = ini.GetText();
    base::IniFile again;
    again.SetText(text);
    if (again.GetText() != text)
        std::abort();

    for (const std::string& section : ini.ReadSections()) {
        if (!ini.SectionExists(section) || again.ReadSectionValues(section) != ini.ReadSectionValues(section))
            std::abort();
        for (const std::string& key : ini.ReadSection(section)) {
            if (!ini.ValueExists(section, key))
                std::abort();
            (void)ini.ReadString(section, base::ToLower(key), "");
            (void)ini.ReadInteger(section, key, 0);
            (void)ini.ReadFloat(section, key, 0);
        }
    }

    // Writes and deletes on the fuzzed content must keep it consistent as well.
    base::IniFile edited = ini;
    const std::string section = size > 0 ? std::string(bytes.substr(0, size % 8)) : "S";
    edited.WriteString(section, "Key", "value");
    if (edited.ReadString(section, "KEY", "") != "value")
        std::abort();
    edited.DeleteKey(section, "key");
    edited.EraseSection(section);
    (void)edited.GetText();

    // Strict decoding must agree with the validity check.
    std::string out;
    const bool strict = base::DecodeText(bytes, base::TextEncoding::Utf8, out);
    const std::string_view body = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    if (strict != base::IsValidUtf8(body))
        std::abort();
    return 0;
}
