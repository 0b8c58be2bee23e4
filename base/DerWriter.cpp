#include "base/DerWriter.h"

#include <algorithm>
#include <ctime>

namespace base::der {

std::string Tlv(unsigned char tag, std::string_view body) {
    std::string out(1, static_cast<char>(tag));
    size_t n = body.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    out += body;
    return out;
}

std::string Seq(std::string_view body) {
    return Tlv(0x30, body);
}

std::string Set(std::string_view body) {
    return Tlv(0x31, body);
}

std::string SetOf(std::vector<std::string> elements) {
    std::sort(elements.begin(), elements.end());
    std::string body;
    for (const std::string& e : elements)
        body += e;
    return Set(body);
}

std::string Ctx0(std::string_view body) {
    return Tlv(0xA0, body);
}

std::string Octets(std::string_view bytes) {
    return Tlv(0x04, bytes);
}

std::string Null() {
    return std::string("\x05\x00", 2);
}

std::string Int(uint32_t value) {
    std::string b;
    do {
        b.insert(b.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value);
    if (static_cast<unsigned char>(b[0]) & 0x80)
        b.insert(b.begin(), '\0');
    return Tlv(0x02, b);
}

std::string Oid(std::string_view dotted) {
    std::vector<uint64_t> arcs;
    uint64_t v = 0;
    bool digit = false;
    for (char c : dotted) {
        if (c >= '0' && c <= '9' && v < (uint64_t{1} << 56)) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            digit = true;
        } else if (c == '.' && digit) {
            arcs.push_back(v);
            v = 0;
            digit = false;
        } else {
            return Tlv(0x06, "");
        }
    }
    if (!digit)
        return Tlv(0x06, "");
    arcs.push_back(v);
    if (arcs.size() < 2 || arcs[0] > 2)
        return Tlv(0x06, "");
    std::string b;
    for (size_t i = 1; i < arcs.size(); ++i) {
        uint64_t a = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        std::string enc(1, static_cast<char>(a & 0x7F));
        for (a >>= 7; a; a >>= 7)
            enc.insert(enc.begin(), static_cast<char>(0x80 | (a & 0x7F)));
        b += enc;
    }
    return Tlv(0x06, b);
}

std::string UtcTime(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
    return Tlv(0x17, buf);
}

std::string Utf16(std::string_view ascii, bool bigEndian, bool nul) {
    std::string b;
    b.reserve((ascii.size() + 1) * 2);
    auto put = [&](char c) {
        if (bigEndian) {
            b += '\0';
            b += c;
        } else {
            b += c;
            b += '\0';
        }
    };
    for (char c : ascii)
        put(c);
    if (nul)
        put('\0');
    return b;
}

std::string HexBytes(std::string_view hex) {
    auto value = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

} // namespace base::der
