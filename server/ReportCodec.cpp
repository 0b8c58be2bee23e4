#include "server/ReportCodec.h"

#include "base/Text.h"

#include <cstdint>
#include <cstdlib>

namespace server {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int B64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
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

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        bool two = i + 1 < bytes.size();
        if (two)
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += two ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0, count = 0, padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = B64Value(c);
        if (v < 0 || padding > 0) // nothing may follow the padding
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        ++count;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // One leftover character cannot carry a byte; padding may be absent but never excessive.
    if (count % 4 == 1 || padding > 2)
        return false;
    return true;
}

std::string EncodeReport(std::string_view record, std::string_view key) {
    std::string text = PathEncode(base::Trim(record));
    if (!key.empty()) {
        unsigned extra = static_cast<unsigned>(key.size() / 2) % 256;
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned c = static_cast<unsigned char>(text[i]) + static_cast<unsigned char>(key[i % key.size()]) + extra;
            text[i] = static_cast<char>(c % 256);
        }
    }
    return PathEncode(Base64Encode(text));
}

bool DecodeReport(std::string_view encoded, std::string& record, std::string_view key) {
    record.clear();
    std::string b64, shifted, path;
    if (!PathDecode(base::Trim(encoded), b64) || !Base64Decode(b64, shifted) || shifted.empty())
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

} // namespace server
