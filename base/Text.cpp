#include "base/Text.h"

#include <algorithm>
#include <array>

namespace base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one strict UTF-8 sequence at s[i]. Returns the code point and sets len; an invalid byte
// (overlong form, surrogate, out of range, truncated) gives -1 with len = 1 so callers can resync.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80)
        return b0;
    int need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (i + need >= s.size())
        return -1; // truncated sequence
    for (int k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    len = static_cast<size_t>(need) + 1;
    return static_cast<int32_t>(cp);
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Shared by the three UTF-16 sources: `unit(i)` gives the i-th code unit.
template <typename Unit> std::string Utf16UnitsToUtf8(size_t count, Unit unit) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            const char16_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

// Windows-1252 0x80..0x9F; the five undefined bytes map to the C1 controls, as Windows does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Code page 437 0x80..0xFF (0x00..0x7F is ASCII, control codes kept as Windows converts them).
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

char16_t Cp1252ToUnicode(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : b;
}

char16_t Cp437ToUnicode(unsigned char b) {
    return b < 0x80 ? b : kCp437High[b - 0x80];
}

// Reverse lookup: linear over the small tables, conversions to 8-bit code pages are rare.
int UnicodeToCp1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    for (size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == cp)
            return static_cast<int>(0x80 + i);
    return -1;
}

int UnicodeToCp437(char32_t cp) {
    if (cp < 0x80)
        return static_cast<int>(cp);
    for (size_t i = 0; i < kCp437High.size(); ++i)
        if (kCp437High[i] == cp)
            return static_cast<int>(0x80 + i);
    return -1;
}

template <typename ToUnicode> std::string SingleByteToUtf8(std::string_view in, ToUnicode map) {
    std::string out;
    out.reserve(in.size() + in.size() / 4);
    for (char c : in)
        AppendUtf8(out, map(static_cast<unsigned char>(c)));
    return out;
}

template <typename FromUnicode>
std::string Utf8ToSingleByte(std::string_view utf8, char replacement, FromUnicode map) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t len;
        const int32_t cp = DecodeUtf8(utf8, i, len);
        const int b = cp < 0 ? -1 : map(static_cast<char32_t>(cp));
        out += b < 0 ? replacement : static_cast<char>(b);
        i += len;
    }
    return out;
}

// Simple (one-to-one) case mapping for the scripts we meet in device and file names. Characters whose
// mapping changes length (ß) or is language-specific (Turkish dotted/dotless i) are left alone.
char32_t UpperCp(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
            return c - 32;
        return c == 0xFF ? 0x178 : c;
    }
    if (c < 0x180) {
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? c - 1 : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : c - 1;
        return c;
    }
    if (c >= 0x370 && c < 0x400) {
        if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB))
            return c - 32;
        if (c == 0x3C2)
            return 0x3A3;
        if (c == 0x3AC)
            return 0x386;
        if (c >= 0x3AD && c <= 0x3AF)
            return c - 37;
        if (c == 0x3CC)
            return 0x38C;
        if (c == 0x3CD || c == 0x3CE)
            return c - 63;
        if (c >= 0x3D8 && c <= 0x3EF)
            return (c & 1) ? c - 1 : c;
        return c;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c >= 0x430 && c <= 0x44F)
            return c - 32;
        if (c >= 0x450 && c <= 0x45F)
            return c - 80;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
            return (c & 1) ? c - 1 : c;
        if (c >= 0x4C1 && c <= 0x4CE)
            return (c & 1) ? c : c - 1;
        if (c == 0x4CF)
            return 0x4C0;
        return c;
    }
    return c;
}

char32_t LowerCp(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c < 0x100)
        return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 32 : c;
    if (c < 0x180) {
        if (c == 0x178)
            return 0xFF;
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? c : c + 1;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c + 1 : c;
        return c;
    }
    if (c >= 0x370 && c < 0x400) {
        if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB))
            return c + 32;
        if (c == 0x386)
            return 0x3AC;
        if (c >= 0x388 && c <= 0x38A)
            return c + 37;
        if (c == 0x38C)
            return 0x3CC;
        if (c == 0x38E || c == 0x38F)
            return c + 63;
        if (c >= 0x3D8 && c <= 0x3EF)
            return (c & 1) ? c : c + 1;
        return c;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c >= 0x410 && c <= 0x42F)
            return c + 32;
        if (c >= 0x400 && c <= 0x40F)
            return c + 80;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
            return (c & 1) ? c : c + 1;
        if (c >= 0x4C1 && c <= 0x4CE)
            return (c & 1) ? c + 1 : c;
        if (c == 0x4C0)
            return 0x4CF;
        return c;
    }
    return c;
}

template <typename Map> std::string MapCase(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(map(b));
            ++i;
            continue;
        }
        size_t len;
        const int32_t cp = DecodeUtf8(s, i, len);
        if (cp < 0)
            out += s[i]; // not UTF-8: keep the byte as it is
        else
            AppendUtf8(out, map(static_cast<char32_t>(cp)));
        i += len;
    }
    return out;
}

// Reads the next code point for case-insensitive comparison, upper-cased; an invalid byte is
// returned as 0x110000 + byte so it only ever equals the same byte.
char32_t NextFolded(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return (b >= 'a' && b <= 'z') ? b - 32 : b;
    }
    size_t len;
    const int32_t cp = DecodeUtf8(s, i, len);
    i += len;
    return cp < 0 ? 0x110000 + b : UpperCp(static_cast<char32_t>(cp));
}

std::u32string Folded(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();)
        out += NextFolded(s, i);
    return out;
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t len;
        const int32_t cp = DecodeUtf8(utf8, i, len);
        AppendUtf16(out, cp < 0 ? kReplacement : static_cast<char32_t>(cp));
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    return Utf16UnitsToUtf8(utf16.size(), [&](size_t i) { return utf16[i]; });
}

std::string Utf16LeBytesToUtf8(std::string_view bytes) {
    // A trailing odd byte is not a code unit and is dropped.
    return Utf16UnitsToUtf8(bytes.size() / 2, [&](size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    });
}

std::string Utf16BeBytesToUtf8(std::string_view bytes) {
    return Utf16UnitsToUtf8(bytes.size() / 2, [&](size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                     static_cast<unsigned char>(bytes[2 * i + 1]));
    });
}

std::string Utf8ToUtf16LeBytes(std::string_view utf8) {
    const std::u16string units = Utf8ToUtf16(utf8);
    std::string out;
    out.resize(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) {
        out[2 * i] = static_cast<char>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return out;
}

size_t Utf8Length(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string Utf8Prefix(std::string_view utf8, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (n == chars)
                return std::string(utf8.substr(0, i));
            ++n;
        }
    }
    return std::string(utf8);
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        if (DecodeUtf8(bytes, i, len) < 0)
            return false;
        i += len;
    }
    return true;
}

std::string AnsiToUtf8(std::string_view ansi) {
    return SingleByteToUtf8(ansi, Cp1252ToUnicode);
}

std::string Utf8ToAnsi(std::string_view utf8, char replacement) {
    return Utf8ToSingleByte(utf8, replacement, UnicodeToCp1252);
}

std::string OemToUtf8(std::string_view oem) {
    return SingleByteToUtf8(oem, Cp437ToUnicode);
}

std::string Utf8ToOem(std::string_view utf8, char replacement) {
    return Utf8ToSingleByte(utf8, replacement, UnicodeToCp437);
}

std::string ToUpper(std::string_view utf8) {
    return MapCase(utf8, UpperCp);
}

std::string ToLower(std::string_view utf8) {
    return MapCase(utf8, LowerCp);
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (NextFolded(a, i) != NextFolded(b, j))
            return false;
    }
    return i == a.size() && j == b.size();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    size_t i = 0, j = 0;
    while (j < prefix.size()) {
        if (i >= s.size() || NextFolded(s, i) != NextFolded(prefix, j))
            return false;
    }
    return true;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    // Case pairs may differ in UTF-8 length (ı/I aside, e.g. ÿ/Ÿ), so compare folded code points.
    const std::u32string fs = Folded(s);
    const std::u32string fx = Folded(suffix);
    return fx.size() <= fs.size() && std::equal(fx.rbegin(), fx.rend(), fs.rbegin());
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
    if (from > hay.size())
        return std::string_view::npos;
    if (needle.empty())
        return from;
    for (size_t start = from; start < hay.size(); ++start) {
        // Only start at character boundaries.
        if ((static_cast<unsigned char>(hay[start]) & 0xC0) == 0x80)
            continue;
        size_t i = start, j = 0;
        bool match = true;
        while (j < needle.size()) {
            if (i >= hay.size() || NextFolded(hay, i) != NextFolded(needle, j)) {
                match = false;
                break;
            }
        }
        if (match)
            return start;
    }
    return std::string_view::npos;
}

std::string ReplaceAllNoCase(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty())
        return std::string(s);
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = FindNoCase(s, from, pos);
        if (hit == std::string_view::npos)
            break;
        // The matched text may be longer or shorter than `from` in bytes: measure it.
        size_t end = hit, j = 0;
        while (j < from.size()) {
            NextFolded(s, end);
            NextFolded(from, j);
        }
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = end;
    }
    out.append(s.substr(pos));
    return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty())
        return std::string(s);
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(s.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(s.substr(pos));
    return out;
}

std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Trim(std::string_view s) {
    return std::string(TrimView(s));
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b]))
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        const size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) {
            parts.emplace_back(s.substr(pos));
            return parts;
        }
        parts.emplace_back(s.substr(pos, hit - pos));
        pos = hit + 1;
    }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

std::string ToHex(const void* data, size_t len, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return out;
}

std::vector<std::string> SplitCommandLine(std::string_view cl) {
    std::vector<std::string> args;
    size_t i = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (i < cl.size() && isSpace(cl[i]))
        ++i;
    if (i >= cl.size())
        return args;

    // The program name: no backslash escapes; quotes only delimit it.
    std::string arg0;
    if (cl[i] == '"') {
        ++i;
        while (i < cl.size() && cl[i] != '"')
            arg0 += cl[i++];
        if (i < cl.size())
            ++i;
    } else {
        while (i < cl.size() && static_cast<unsigned char>(cl[i]) > ' ')
            arg0 += cl[i++];
    }
    args.push_back(std::move(arg0));

    while (true) {
        while (i < cl.size() && isSpace(cl[i]))
            ++i;
        if (i >= cl.size())
            break;
        std::string arg;
        bool quoted = false;
        while (i < cl.size()) {
            const char c = cl[i];
            if (!quoted && isSpace(c))
                break;
            if (c == '\\') {
                size_t n = 0;
                while (i < cl.size() && cl[i] == '\\')
                    ++n, ++i;
                if (i < cl.size() && cl[i] == '"') {
                    // 2n backslashes + quote: n backslashes, the quote toggles; 2n+1: n and a literal quote.
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < cl.size() && cl[i + 1] == '"') {
                    // "" inside quotes: a literal quote, and the quoted run ends.
                    arg += '"';
                    i += 2;
                    quoted = false;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote must be doubled or they would escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

namespace {

bool MatchFolded(std::u32string_view p, std::u32string_view n) {
    size_t pi = 0, ni = 0;
    size_t starP = std::u32string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == U'*') {
            starP = pi++;
            starN = ni;
        } else if (starP != std::u32string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*')
        ++pi;
    return pi == p.size();
}

} // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    const std::u32string p = Folded(pattern);
    const std::u32string n = Folded(name);
    if (MatchFolded(p, n))
        return true;
    // As FindFirstFile: a trailing ".*" also matches names without an extension ("*.*" matches all).
    if (p.size() >= 2 && p.ends_with(U".*"))
        return MatchFolded(std::u32string_view(p).substr(0, p.size() - 2), n);
    return false;
}

} // namespace base
