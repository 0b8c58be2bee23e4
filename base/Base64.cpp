#include "base/Base64.h"

#ifdef _WIN32
#include <cstdint>
#else
#include <openssl/evp.h>
#endif

namespace base {

#ifdef _WIN32
namespace {

// OpenSSL's block coders (no OpenSSL on Windows): whole padded groups in, '=' decoded as zero bits.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int EVP_EncodeBlock(unsigned char* out, const unsigned char* in, int n) {
    int o = 0;
    for (int i = 0; i < n; i += 3) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < n)
            v |= uint32_t{in[i + 1]} << 8;
        if (i + 2 < n)
            v |= in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

int Sextet(unsigned char c) {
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
    return c == '=' ? 0 : -1;
}

int DecodeBlock(unsigned char* out, const unsigned char* in, int n) {
    if (n % 4 != 0)
        return -1;
    int o = 0;
    for (int i = 0; i < n; i += 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int s = Sextet(in[i + k]);
            if (s < 0)
                return -1;
            v = v << 6 | static_cast<uint32_t>(s);
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        out[o++] = static_cast<unsigned char>(v >> 8);
        out[o++] = static_cast<unsigned char>(v);
    }
    return o;
}

} // namespace

int DecodeBase64Block(unsigned char* out, const unsigned char* in, int n) {
    return DecodeBlock(out, in, n);
}
#else
int DecodeBase64Block(unsigned char* out, const unsigned char* in, int n) {
    return EVP_DecodeBlock(out, in, n);
}
#endif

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
    int n = DecodeBase64Block(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(clean.data()),
                              static_cast<int>(clean.size()));
    if (n < 0) {
        out.clear();
        return false;
    }
    // The block decoder counts the padded positions as zero bytes.
    out.resize(static_cast<size_t>(n) - missing);
    return true;
}

} // namespace base
