#pragma once
// MD5 and SHA-1 through OpenSSL EVP (BCrypt on Windows). File hashing lives in the platform/core layers
// (they own file access); here are the streaming hasher and the digest of bytes in memory.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

enum class HashKind { Md5, Sha1, Sha256 };

class Hasher {
public:
    explicit Hasher(HashKind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Update(const void* data, size_t len);
    void Update(std::string_view data) { Update(data.data(), data.size()); }
    // Raw digest bytes; the hasher is reset afterwards.
    std::string Final();
    // Hex digest; lower-case unless upper.
    std::string FinalHex(bool upper = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string Md5Hex(std::string_view data); // 32 lower-case hex digits
std::string Sha1Hex(std::string_view data, bool upper = false);

} // namespace base
