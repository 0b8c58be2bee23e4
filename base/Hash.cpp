#include "base/Hash.h"

#include "base/Text.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace base {

#ifdef _WIN32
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

#else
namespace {

// Fetched once: a fresh implicit fetch on every init costs more than hashing a short string.
// The objects live for the whole process on purpose.
const EVP_MD* Algorithm(HashKind kind) {
    static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    switch (kind) {
    case HashKind::Md5:
        return md5 ? md5 : EVP_md5();
    case HashKind::Sha1:
        return sha1 ? sha1 : EVP_sha1();
    case HashKind::Sha256:
        break;
    }
    return sha256 ? sha256 : EVP_sha256();
}

struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

struct Hasher::Impl {
    const EVP_MD* md = nullptr;
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx;
    // Set when OpenSSL refused to start (out of memory, algorithm disabled by policy); digests are empty.
    bool failed = false;

    void Reset() { failed = !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1; }
};

Hasher::Hasher(HashKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->md = Algorithm(kind);
    impl_->ctx.reset(EVP_MD_CTX_new());
    impl_->Reset();
}

Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t len) {
    if (!impl_->failed && len > 0 && EVP_DigestUpdate(impl_->ctx.get(), data, len) != 1)
        impl_->failed = true;
}

std::string Hasher::Final() {
    std::string digest;
    if (!impl_->failed) {
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(impl_->ctx.get(), buf, &len) == 1)
            digest.assign(reinterpret_cast<const char*>(buf), len);
    }
    impl_->Reset();
    return digest;
}

#endif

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
