#include "base/Hash.h"

#include "base/Text.h"

#include <windows.h>

#include <bcrypt.h>

namespace base {

namespace {

// One provider per algorithm for the whole process: opening one costs far more than hashing a short string.
BCRYPT_ALG_HANDLE Algorithm(HashKind kind) {
    auto open = [](const wchar_t* id) {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, id, nullptr, 0) >= 0 ? h : nullptr;
    };
    static const BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
    static const BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
    static const BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
    switch (kind) {
    case HashKind::Md5:
        return md5;
    case HashKind::Sha1:
        return sha1;
    case HashKind::Sha256:
        break;
    }
    return sha256;
}

} // namespace

struct Hasher::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Set when the provider refused (out of memory, algorithm disabled by policy); digests are empty.
    bool failed = false;

    void Close() {
        if (hash)
            BCryptDestroyHash(hash);
        hash = nullptr;
    }
    void Reset() {
        Close();
        failed = !alg || BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) < 0;
    }
    ~Impl() { Close(); }
};

Hasher::Hasher(HashKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->alg = Algorithm(kind);
    impl_->Reset();
}

Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t len) {
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    // BCryptHashData takes a ULONG length.
    while (!impl_->failed && len > 0) {
        ULONG chunk = len > 0x40000000 ? 0x40000000 : static_cast<ULONG>(len);
        if (BCryptHashData(impl_->hash, p, chunk, 0) < 0)
            impl_->failed = true;
        p += chunk;
        len -= chunk;
    }
}

std::string Hasher::Final() {
    std::string digest;
    DWORD size = 0;
    ULONG got = 0;
    if (!impl_->failed &&
        BCryptGetProperty(impl_->hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got,
                          0) >= 0 &&
        size > 0 && size <= 64) {
        digest.resize(size);
        if (BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(digest.data()), size, 0) < 0)
            digest.clear();
    }
    impl_->Reset();
    return digest;
}

std::string Hasher::FinalHex(bool upper) {
    const std::string digest = Final();
    return ToHex(digest.data(), digest.size(), upper);
}

std::string Md5Hex(std::string_view data) {
    Hasher h(HashKind::Md5);
    h.Update(data);
    return h.FinalHex();
}

std::string Sha1Hex(std::string_view data, bool upper) {
    Hasher h(HashKind::Sha1);
    h.Update(data);
    return h.FinalHex(upper);
}

} // namespace base
