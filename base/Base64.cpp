#include "base/Base64.h"

#include <openssl/evp.h>

namespace base {

std::string Base64Encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

namespace {

bool IsAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

bool Base64Decode(std::string_view text, std::string& out) {
    out.clear();
    std::string clean;
    clean.reserve(text.size());
    size_t padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (!IsAlphabet(c) || padding > 0)
            return false;
        clean += c;
    }
    if (clean.size() % 4 == 1 || padding > 2)
        return false;
    size_t missing = (4 - clean.size() % 4) % 4;
    clean.append(missing, '=');
    if (clean.empty())
        return true;
    out.resize(clean.size() / 4 * 3);
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) {
        out.clear();
        return false;
    }
    // The block decoder counts the padded positions as zero bytes.
    out.resize(static_cast<size_t>(n) - missing);
    return true;
}

} // namespace base
