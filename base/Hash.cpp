#include "base/Hash.h"

#include "base/Text.h"

#include <openssl/evp.h>

namespace base {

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
