#include "server/HttpInput.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace server {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Decimal digits only, at most 18 of them (no overflow); false otherwise.
bool ReadNumber(std::string_view s, uint64_t& value) {
    if (s.empty() || s.size() > 18)
        return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of `key=` in a header's "; "-separated parameters, quoted or not; false when absent or
// malformed. Quoted values end at the next quote: the client never escapes inside them.
bool HeaderParam(std::string_view header, std::string_view key, std::string& value) {
    size_t i = header.find(';');
    while (i != std::string_view::npos) {
        ++i;
        size_t eq = header.find('=', i);
        if (eq == std::string_view::npos)
            return false;
        std::string_view name = Trim(header.substr(i, eq - i));
        size_t j = eq + 1;
        while (j < header.size() && (header[j] == ' ' || header[j] == '\t'))
            ++j;
        std::string_view parsed;
        if (j < header.size() && header[j] == '"') {
            size_t close = header.find('"', j + 1);
            if (close == std::string_view::npos)
                return false;
            parsed = header.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            size_t k = std::min(header.find(';', j), header.size());
            parsed = Trim(header.substr(j, k - j));
            j = k;
        }
        if (IEquals(name, key)) {
            value.assign(parsed);
            return true;
        }
        i = header.find(';', j);
    }
    return false;
}

bool HasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

} // namespace

RangeAnswer ReadRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& length) {
    header = Trim(header);
    if (header.size() < 6 || !IEquals(header.substr(0, 6), "bytes="))
        return RangeAnswer::Whole;
    std::string_view spec = Trim(header.substr(6));
    // Several ranges get the whole file: allowed, and it cannot be abused to multiply an answer.
    if (spec.find(',') != std::string_view::npos)
        return RangeAnswer::Whole;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return RangeAnswer::Whole;
    std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
    uint64_t from = 0, to = 0;
    if (a.empty()) {
        if (!ReadNumber(b, to))
            return RangeAnswer::Whole;
        if (to == 0 || size == 0)
            return RangeAnswer::Unsatisfiable;
        length = std::min(to, size);
        first = size - length;
        return RangeAnswer::Part;
    }
    if (!ReadNumber(a, from) || (!b.empty() && !ReadNumber(b, to)) || (!b.empty() && to < from))
        return RangeAnswer::Whole;
    if (from >= size)
        return RangeAnswer::Unsatisfiable;
    uint64_t last = b.empty() ? size - 1 : std::min(to, size - 1);
    first = from;
    length = last - from + 1;
    return RangeAnswer::Part;
}

bool ReadMultipart(std::string_view contentType, std::string_view body, std::vector<FormPart>& parts,
                   std::string& why) {
    parts.clear();
    std::string boundary;
    size_t semi = contentType.find(';');
    if (!IEquals(Trim(contentType.substr(0, semi)), "multipart/form-data") ||
        !HeaderParam(contentType, "boundary", boundary) || boundary.empty() || boundary.size() > 70 ||
        HasControlByte(boundary)) {
        why = "not a multipart form";
        return false;
    }
    const std::string delimiter = "--" + boundary;
    const std::string inner = "\r\n" + delimiter;
    size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        pos = body.find(inner);
        if (pos == std::string_view::npos) {
            why = "no form boundary";
            return false;
        }
        pos += inner.size();
    }
    for (;;) {
        if (body.substr(pos, 2) == "--")
            return true; // closing delimiter; an epilogue is ignored
        // Blanks may follow a delimiter before its line break.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.substr(pos, 2) != "\r\n") {
            why = "malformed form boundary";
            return false;
        }
        pos += 2;
        if (parts.size() == kMaxFormParts) {
            why = "too many form parts";
            return false;
        }
        size_t headersEnd = body.find("\r\n\r\n", pos);
        size_t contentStart = headersEnd + 4;
        if (body.substr(pos, 2) == "\r\n") { // a part without headers
            headersEnd = pos;
            contentStart = pos + 2;
        }
        if (headersEnd == std::string_view::npos || headersEnd - pos > kMaxPartHeaderBytes) {
            why = "malformed form part";
            return false;
        }
        FormPart part;
        bool disposition = false;
        std::string_view headers = body.substr(pos, headersEnd - pos);
        while (!headers.empty()) {
            size_t eol = std::min(headers.find("\r\n"), headers.size());
            std::string_view line = headers.substr(0, eol);
            headers.remove_prefix(std::min(eol + 2, headers.size()));
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                why = "malformed form part header";
                return false;
            }
            if (!IEquals(Trim(line.substr(0, colon)), "Content-Disposition"))
                continue;
            if (HasControlByte(line)) {
                why = "control byte in a form part name";
                return false;
            }
            std::string_view value = Trim(line.substr(colon + 1));
            if (!IEquals(Trim(value.substr(0, value.find(';'))), "form-data")) {
                why = "form part is not form-data";
                return false;
            }
            disposition = HeaderParam(value, "name", part.name);
            part.hasFilename = HeaderParam(value, "filename", part.filename);
        }
        if (!disposition) {
            why = "form part without a name";
            return false;
        }
        size_t end = body.find(inner, contentStart);
        if (end == std::string_view::npos) {
            why = "form ends early";
            return false;
        }
        part.content = body.substr(contentStart, end - contentStart);
        parts.push_back(std::move(part));
        pos = end + inner.size();
    }
}

const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
    for (const FormPart& p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

bool AllOf(std::string_view s, const char* allowed, size_t maxLen) {
    if (s.empty() || s.size() > maxLen)
        return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               (c != '\0' && std::strchr(allowed, c) != nullptr);
    });
}

bool IsPrintable(std::string_view s, size_t maxLen) {
    return s.size() <= maxLen && !HasControlByte(s);
}

std::string LogSafe(std::string_view s, size_t maxLen) {
    std::string out;
    out.reserve(std::min(s.size(), maxLen) + 3);
    for (size_t i = 0; i < s.size() && i < maxLen; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c < 32 || c >= 127 || c == '"') ? '?' : static_cast<char>(c);
    }
    if (s.size() > maxLen)
        out += "...";
    return out;
}

} // namespace server
