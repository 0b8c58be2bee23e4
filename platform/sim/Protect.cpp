// ProtectData/UnprotectData of the simulated machine: AES-256-GCM under a random per-user key kept in
// <machine>/keys/<user SID>.key (mode 0600, folder 0700). Blob layout:
//   version (1 byte, 1) | nonce (12 bytes) | ciphertext | tag (16 bytes)
// The version byte is authenticated too, so no byte of a blob can change unnoticed.

#include "platform/Protect.h"

#include "platform/Errors.h"
#include "platform/sim/Machine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Key bytes wiped when they go out of scope.
struct Key {
    unsigned char bytes[kKeySize] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

uint32_t ErrnoToError(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
        return ERROR_DISK_FULL;
    default:
        return ERROR_CANTOPEN;
    }
}

bool ReadKeyFile(const std::string& path, Key& key, uint32_t& error) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) {
        error = ErrnoToError(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    // A key others can read, or that someone else owns, protects nothing: refuse it.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(f.fd, key.bytes + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = ERROR_CANTREAD;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Writes a new random key under a temporary name and links it into place, so a reader never sees a
// partial key and two processes creating it at once end up with the same one.
bool CreateKeyFile(const std::string& path, uint32_t& error) {
    Key fresh;
    if (RAND_bytes(fresh.bytes, sizeof fresh.bytes) != 1) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(reinterpret_cast<uintptr_t>(&fresh));
    {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0) {
            error = ErrnoToError(errno);
            return false;
        }
        ::fchmod(f.fd, 0600);
        size_t done = 0;
        while (done < kKeySize) {
            ssize_t n = ::write(f.fd, fresh.bytes + done, kKeySize - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = ErrnoToError(errno);
                ::unlink(tmp.c_str());
                return false;
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(f.fd) != 0) {
            error = ERROR_WRITE_FAULT;
            ::unlink(tmp.c_str());
            return false;
        }
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && linkErrno != EEXIST) {
        error = ErrnoToError(linkErrno);
        return false;
    }
    return true;
}

bool LoadUserKey(Key& key) {
    uint32_t error = ERROR_SUCCESS;
    std::string machineError;
    if (!Machine::TryOpenCurrent(machineError)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const Machine& m = Machine::Current();
    std::string sid = m.Profile().userSid.empty() ? "user" : m.Profile().userSid;
    std::string dir = m.StatePath("keys");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    // The machine may have made the folder with default rights; the key names are nobody else's business.
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) == 0 && dirStat.st_uid == ::geteuid() && (dirStat.st_mode & 077) != 0)
        ::chmod(dir.c_str(), 0700);
    std::string path = dir + "/" + sid + ".key";
    if (ReadKeyFile(path, key, error))
        return true;
    if (error != ERROR_FILE_NOT_FOUND || !CreateKeyFile(path, error) || !ReadKeyFile(path, key, error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

} // namespace

bool ProtectData(std::string_view plain, std::string& blob) {
    blob.clear();
    if (plain.size() > static_cast<size_t>(INT32_MAX) - 64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Key key;
    if (!LoadUserKey(key))
        return false;
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    CipherCtx c;
    std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    p[0] = kVersion;
    std::copy(nonce, nonce + kNonceSize, p + 1);
    int len = 0, finalLen = 0;
    bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, p, 1) == 1 &&
        EVP_EncryptUpdate(c.ctx, p + 1 + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, p + 1 + kNonceSize + len, &finalLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, p + 1 + kNonceSize + plain.size()) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    blob = std::move(out);
    return true;
}

bool UnprotectData(std::string_view blob, std::string& plain) {
    plain.clear();
    if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<uint8_t>(blob[0]) != kVersion ||
        blob.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    Key key;
    if (!LoadUserKey(key))
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    const size_t ctSize = blob.size() - 1 - kNonceSize - kTagSize;
    unsigned char tag[kTagSize];
    std::copy(p + blob.size() - kTagSize, p + blob.size(), tag);
    CipherCtx c;
    std::string out(ctSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, finalLen = 0;
    unsigned char scratch[16];
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, p + 1) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, p, 1) == 1 &&
              EVP_DecryptUpdate(c.ctx, ctSize ? o : scratch, &len, p + 1 + kNonceSize,
                                static_cast<int>(ctSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, (ctSize ? o : scratch) + len, &finalLen) == 1;
    if (!ok) {
        // Never hand out plain text that failed authentication.
        OPENSSL_cleanse(out.data(), out.size());
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    plain = std::move(out);
    return true;
}

} // namespace platform
