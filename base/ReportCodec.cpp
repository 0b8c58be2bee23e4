#include "base/ReportCodec.h"

#include "base/Base64.h"
#include "base/Text.h"

#include <cstdint>
#include <cstdlib>

namespace base {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsHex40(const std::string& s) {
    if (s.size() != 40)
        return false;
    for (char c : s)
        if (HexValue(c) < 0)
            return false;
    return true;
}

bool IsNumber(const std::string& s) {
    if (s.empty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string PathEncode(std::string_view text) {
    static constexpr std::string_view kUnsafe = "*#%<>[]";
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 33 || c > 127 || kUnsafe.find(ch) != std::string_view::npos) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool PathDecode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string EncodeReport(std::string_view record, std::string_view key) {
    std::string text = PathEncode(base::Trim(record));
    if (!key.empty()) {
        unsigned extra = static_cast<unsigned>(key.size() / 2) % 256;
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned c =
                static_cast<unsigned char>(text[i]) + static_cast<unsigned char>(key[i % key.size()]) + extra;
            text[i] = static_cast<char>(c % 256);
        }
    }
    return PathEncode(base::Base64Encode(text));
}

bool DecodeReport(std::string_view encoded, std::string& record, std::string_view key) {
    record.clear();
    std::string b64, shifted, path;
    if (!PathDecode(base::Trim(encoded), b64) || !base::Base64Decode(b64, shifted) || shifted.empty())
        return false;
    if (!key.empty()) {
        unsigned extra = static_cast<unsigned>(key.size() / 2) % 256;
        for (size_t i = 0; i < shifted.size(); ++i) {
            unsigned sub = static_cast<unsigned char>(key[i % key.size()]) + extra;
            unsigned c = (static_cast<unsigned char>(shifted[i]) + 256u * 2 - sub) % 256;
            // The client only shifts path-encoded text, which is printable ASCII.
            if (c < 33 || c > 127)
                return false;
            shifted[i] = static_cast<char>(c);
        }
    }
    if (!PathDecode(shifted, path))
        return false;
    record = std::move(path);
    return true;
}

bool ParseReportRecord(std::string_view record, std::map<std::string, std::string>& fields) {
    fields.clear();
    for (const std::string& line : base::SplitLines(record)) {
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        if (!fields.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
            return false;
    }
    return !fields.empty();
}

bool IsValidReportRecord(const std::map<std::string, std::string>& fields, std::string& why) {
    auto get = [&](const char* name) -> const std::string* {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    };
    const std::string* id = get("Driver_id");
    const std::string* success = get("Success");
    const std::string* version = get("Version");
    const std::string* pc = get("PC");
    if (!id || !IsNumber(*id) || std::strtoll(id->c_str(), nullptr, 10) < 1)
        why = "Driver_id missing or not a positive number";
    else if (!success || (*success != "0" && *success != "1"))
        why = "Success must be 0 or 1";
    else if (!version || version->empty())
        why = "Version missing";
    else if (!pc || !IsHex40(*pc))
        why = "PC must be 40 hexadecimal digits";
    else
        return true;
    return false;
}

} // namespace base
