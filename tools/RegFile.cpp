// Registration files (.reg) as the registry editor and reg.exe write and read them.

#include "tools/RegFile.h"

#include "base/Text.h"

#include <cstdio>

namespace tools {

namespace {

using namespace platform;

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// The registry editor wraps hex data so lines stay within 80 columns.
constexpr size_t kHexWrapColumn = 77;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kQuoteInMessages = 60;

std::string Quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Outside text in a message: cut, and without line breaks.
std::string Excerpt(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, kQuoteInMessages))
        out += c == '\r' || c == '\n' ? ' ' : c;
    return s.size() > kQuoteInMessages ? out + "..." : out;
}

void AppendHex(std::string& line, uint32_t type, std::string_view data) {
    char buf[24];
    if (type == REG_BINARY)
        line += "hex:";
    else {
        std::snprintf(buf, sizeof buf, "hex(%x):", type);
        line += buf;
    }
    size_t column = line.size();
    static const char* kDigits = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        line += kDigits[b >> 4];
        line += kDigits[b & 0x0F];
        if (i + 1 == data.size())
            break;
        line += ',';
        column += 3;
        if (column >= kHexWrapColumn) {
            line += "\\\n  ";
            column = 2;
        }
    }
}

// A REG_SZ is written as text only when reading that text back gives the same bytes.
bool TextRoundTrips(const RegValue& v, std::string& text) {
    text = v.AsString();
    return text.find_first_of("\r\n") == std::string::npos && RegValue::Sz(text).data == v.data;
}

} // namespace

RegFileWriter::RegFileWriter() : text_(std::string(kHeader5) + "\n") {}

void RegFileWriter::Key(const std::string& fullName) {
    text_ += "\n[" + fullName + "]\n";
}

bool RegFileWriter::Value(const std::string& name, const RegValue& value) {
    if (name.find_first_of("\r\n") != std::string::npos)
        return false; // a line break in a name has no spelling in the format
    std::string line = name.empty() ? "@=" : Quoted(name) + "=";
    std::string text;
    if (value.type == REG_SZ && TextRoundTrips(value, text)) {
        line += Quoted(text);
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", value.AsDword());
        line += buf;
    } else {
        AppendHex(line, value.type, value.data);
    }
    text_ += line + "\n";
    return true;
}

std::string RegFileWriter::Bytes() const {
    std::string crlf;
    crlf.reserve(text_.size() + text_.size() / 16);
    for (char c : text_ + "\n") {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return "\xFF\xFE" + base::Utf8ToUtf16LeBytes(crlf);
}

namespace {

class Parser {
public:
    Parser(const RegFileLimits& limits, std::vector<RegFileEntry>& entries, std::string& error)
        : limits_(limits), entries_(entries), error_(error) {}

    bool Run(std::string_view bytes) {
        if (bytes.size() > limits_.maxFileBytes)
            return Fail(0, "the file is larger than " + std::to_string(limits_.maxFileBytes >> 20) +
                               " MiB, the most an import takes");
        std::string text;
        bool marked = true;
        if (bytes.starts_with("\xFF\xFE"))
            text = base::Utf16LeBytesToUtf8(bytes.substr(2));
        else if (bytes.starts_with("\xFE\xFF"))
            text = base::Utf16BeBytesToUtf8(bytes.substr(2));
        else if (bytes.starts_with("\xEF\xBB\xBF"))
            text = bytes.substr(3);
        else {
            text = bytes;
            marked = false;
        }
        lines_ = base::SplitLines(text);
        text.clear();
        size_t i = 0;
        while (i < lines_.size() && base::TrimView(lines_[i]).empty())
            ++i;
        std::string_view header = i < lines_.size() ? base::TrimView(lines_[i]) : std::string_view();
        if (header == kHeader4)
            ansi_ = true;
        else if (header != kHeader5)
            return Fail(0, "not a registration file: the first line must be \"" + std::string(kHeader5) +
                               "\" or \"" + std::string(kHeader4) + "\"");
        for (++i; i < lines_.size(); ++i) {
            // Without a byte-order mark the text is ANSI, as the registry editor writes REGEDIT4 files.
            if (!marked && (ansi_ || !base::IsValidUtf8(lines_[i])))
                lines_[i] = base::AnsiToUtf8(lines_[i]);
            if (!Line(i))
                return false;
        }
        return true;
    }

private:
    bool Fail(size_t index, const std::string& why) {
        error_ = index ? "line " + std::to_string(index + 1) + ": " + why : why;
        entries_.clear();
        return false;
    }

    bool Line(size_t& i) {
        std::string_view t = base::TrimView(lines_[i]);
        if (t.empty() || t[0] == ';')
            return true;
        if (t[0] == '[')
            return KeyLine(i, t);
        if (t[0] == '@' || t[0] == '"')
            return ValueLine(i, t);
        return Fail(i, "unexpected text \"" + Excerpt(t) + "\"");
    }

    bool KeyLine(size_t i, std::string_view t) {
        size_t close = t.rfind(']');
        if (close == std::string_view::npos)
            return Fail(i, "a key line must end with ']'");
        std::string_view name = t.substr(1, close - 1);
        bool remove = name.starts_with('-');
        if (remove)
            name.remove_prefix(1);
        RegFileEntry e;
        e.kind = remove ? RegFileEntry::DeleteKey : RegFileEntry::Key;
        e.line = i + 1;
        if (!ParseKeyPath(name, e.root, e.subKey))
            return Fail(i, "\"" + Excerpt(name) +
                               "\" does not start with a root key such as HKEY_LOCAL_MACHINE");
        size_t depth = 0, start = 0;
        std::string_view sub = e.subKey;
        while (!sub.empty()) {
            size_t end = sub.find('\\', start);
            std::string_view part = sub.substr(start, end == std::string_view::npos ? end : end - start);
            if (part.empty())
                return Fail(i, "empty key name in \"" + Excerpt(name) + "\"");
            if (base::Utf8ToUtf16(part).size() > kMaxKeyNameChars)
                return Fail(i, "a key name is longer than 255 characters");
            if (++depth > limits_.maxKeyDepth)
                return Fail(i, "keys nested deeper than " + std::to_string(limits_.maxKeyDepth) + " levels");
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        inKey_ = true;
        keyDeleted_ = remove;
        keyIsRoot_ = e.subKey.empty();
        entries_.push_back(std::move(e));
        return true;
    }

    // A quoted string from t[pos] (the opening quote); pos ends after the closing quote.
    static bool Unquote(std::string_view t, size_t& pos, std::string& out) {
        out.clear();
        for (++pos; pos < t.size(); ++pos) {
            char c = t[pos];
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c == '\\' && pos + 1 < t.size() && (t[pos + 1] == '\\' || t[pos + 1] == '"'))
                c = t[++pos];
            out += c;
        }
        return false;
    }

    bool ValueLine(size_t& i, std::string_view t) {
        if (!inKey_)
            return Fail(i, "a value before the first [key] line");
        RegFileEntry e;
        e.kind = RegFileEntry::Value;
        e.line = i + 1;
        size_t pos = 1; // after "@"
        if (t[0] == '"') {
            pos = 0;
            if (!Unquote(t, pos, e.name))
                return Fail(i, "the value name has no closing quote");
        }
        if (base::Utf8ToUtf16(e.name).size() > kMaxValueNameChars)
            return Fail(i, "a value name is longer than 16383 characters");
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t'))
            ++pos;
        if (pos >= t.size() || t[pos] != '=')
            return Fail(i, "'=' expected after the value name");
        std::string_view data = base::TrimView(t.substr(pos + 1));
        std::string shown = e.name.empty() ? "@" : "\"" + Excerpt(e.name) + "\"";
        if (data == "-") {
            e.kind = RegFileEntry::DeleteValue;
        } else if (data.starts_with('"')) {
            std::string text;
            size_t end = 0;
            if (!Unquote(data, end, text) || !base::TrimView(data.substr(end)).empty())
                return Fail(i, "the text of " + shown + " is not one quoted string");
            e.value = RegValue::Sz(text);
        } else if (base::StartsWithNoCase(data, "dword:")) {
            std::string_view digits = data.substr(6);
            uint32_t v = 0;
            if (digits.empty() || digits.size() > 8 || !ParseHexNumber(digits, v))
                return Fail(i, "the dword of " + shown + " must be 1 to 8 hex digits");
            e.value = RegValue::Dword(v);
        } else if (base::StartsWithNoCase(data, "hex")) {
            if (!HexValue(i, data, shown, e.value))
                return false;
        } else {
            return Fail(i, "cannot read the data of " + shown + ": \"" + Excerpt(data) + "\"");
        }
        if (keyIsRoot_)
            return Fail(i, "a root key holds no values (" + shown + ")");
        if (!keyDeleted_) // the registry editor ignores the values of a key it deletes
            entries_.push_back(std::move(e));
        return true;
    }

    static bool ParseHexNumber(std::string_view digits, uint32_t& out) {
        out = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return false;
            out = out << 4 | static_cast<uint32_t>(d);
        }
        return true;
    }

    static int HexDigit(char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    }

    // "hex:..." or "hex(N):...", continued on following lines after a trailing backslash.
    bool HexValue(size_t& i, std::string_view data, const std::string& shown, RegValue& value) {
        uint32_t type = REG_BINARY;
        size_t colon = data.find(':');
        std::string_view head = data.substr(0, colon);
        if (colon == std::string_view::npos)
            return Fail(i, "':' expected after hex in " + shown);
        if (head.size() > 3) {
            std::string_view n = head.substr(3);
            if (n.size() < 3 || n.front() != '(' || n.back() != ')' || n.size() > 10 ||
                !ParseHexNumber(n.substr(1, n.size() - 2), type))
                return Fail(i, "bad type \"" + Excerpt(head) + "\" in " + shown);
            if (type > REG_QWORD)
                return Fail(i, "value type " + std::to_string(type) + " of " + shown + " is not supported");
        }
        std::string bytes;
        std::string_view rest = data.substr(colon + 1);
        while (true) {
            rest = base::TrimView(rest);
            bool more = rest.ends_with('\\');
            if (more)
                rest.remove_suffix(1);
            size_t start = 0;
            while (start <= rest.size()) {
                size_t comma = rest.find(',', start);
                std::string_view token = base::TrimView(
                    rest.substr(start, comma == std::string_view::npos ? comma : comma - start));
                bool last = comma == std::string_view::npos;
                if (!token.empty()) {
                    int hi = token.size() == 2 ? HexDigit(token[0]) : 0;
                    int lo = HexDigit(token.back());
                    if (token.size() > 2 || hi < 0 || lo < 0)
                        return Fail(i, "\"" + Excerpt(token) + "\" in " + shown + " is not a hex byte");
                    bytes += static_cast<char>(hi << 4 | lo);
                    if (bytes.size() > limits_.maxValueBytes)
                        return Fail(i, "the data of " + shown + " is larger than " +
                                           std::to_string(limits_.maxValueBytes >> 20) + " MiB");
                } else if (!last) {
                    return Fail(i, "empty byte in the data of " + shown);
                }
                if (last)
                    break;
                start = comma + 1;
            }
            if (!more || i + 1 >= lines_.size())
                break;
            rest = lines_[++i];
        }
        // REGEDIT4 files hold strings as ANSI bytes; the registry holds UTF-16.
        if (ansi_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ))
            bytes = base::Utf8ToUtf16LeBytes(base::AnsiToUtf8(bytes));
        value = RegValue{type, std::move(bytes)};
        return true;
    }

    const RegFileLimits& limits_;
    std::vector<RegFileEntry>& entries_;
    std::string& error_;
    std::vector<std::string> lines_;
    bool ansi_ = false, inKey_ = false, keyDeleted_ = false, keyIsRoot_ = false;
};

} // namespace

bool ParseRegFile(std::string_view bytes, std::vector<RegFileEntry>& entries, std::string& error,
                  const RegFileLimits& limits) {
    entries.clear();
    return Parser(limits, entries, error).Run(bytes);
}

} // namespace tools
