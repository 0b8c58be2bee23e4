/*
 * Seals bytes with the Windows data protection API, appends a SHA-256 digest of the sealed blob,
 * and checks and strips that digest before unsealing. ProtectData calls Run to seal and then
 * Sha256 to hash. UnprotectData hashes, compares, and only then calls Run to unseal, so DPAPI only
 * ever sees blobs whose digest matched.
 */
#include "platform/win32/Win.h"

#include <bcrypt.h>

namespace platform {

namespace {

// DPAPI's own check does not cover every byte of its blob everywhere (Wine ignores a changed salt): a
// SHA-256 of the whole blob follows it, so any change fails before DPAPI is asked.
constexpr size_t kDigestSize = 32;

// Opens a provider and hashes data in one pass into a 32-byte digest. Both handles are released on
// every path, and a negative status from any step yields false.
bool Sha256(std::string_view data, std::string& digest) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
        return false;
    digest.assign(kDigestSize, '\0');
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = ::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
              ::BCryptHashData(hash, reinterpret_cast<UCHAR*>(const_cast<char*>(data.data())),
                               static_cast<ULONG>(data.size()), 0) >= 0 &&
              ::BCryptFinishHash(hash, reinterpret_cast<UCHAR*>(digest.data()), kDigestSize, 0) >= 0;
    if (hash)
        ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

bool Run(bool protect, std::string_view in, std::string& out) {
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB output{0, nullptr};
    // Prompts are forbidden, so a blob that would need user input fails instead of showing UI. The
    // description is left empty.
    BOOL ok = protect ? ::CryptProtectData(&input, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                           &output)
                      : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        DWORD e = ::GetLastError();
        // CryptoAPI reports a damaged or foreign blob in its own codes (NTE_BAD_DATA...).
        return win32::Fail(e == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA);
    }
    // The result buffer belongs to DPAPI: it is copied into out, wiped, and then released with
    // LocalFree.
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::SecureZeroMemory(output.pbData, output.cbData);
    ::LocalFree(output.pbData);
    return win32::Ok();
}

} // namespace

bool ProtectData(std::string_view plain, std::string& blob) {
    std::string sealed, digest;
    if (!Run(true, plain, sealed))
        return false;
    if (!Sha256(sealed, digest))
        return win32::Fail(ERROR_ACCESS_DENIED);
    blob = sealed + digest;
    return true;
}

bool UnprotectData(std::string_view blob, std::string& plain) {
    // A blob of 32 bytes or fewer has no sealed part. For example, 40 bytes split into 8 sealed
    // bytes, with the last 32 as the digest.
    if (blob.size() <= kDigestSize)
        return win32::Fail(ERROR_INVALID_DATA);
    std::string_view sealed = blob.substr(0, blob.size() - kDigestSize);
    std::string digest;
    if (!Sha256(sealed, digest))
        return win32::Fail(ERROR_ACCESS_DENIED);
    if (digest != blob.substr(sealed.size()))
        return win32::Fail(ERROR_INVALID_DATA);
    return Run(false, sealed, plain);
}

} // namespace platform
