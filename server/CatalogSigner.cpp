/*
 * Builds signed catalogs: each member's content is hashed into a DER subject entry, the entries
 * and an optional OS name-value extension form a trust list, and that list becomes the content of
 * a PKCS#7 signed message. CatalogSigner keeps one RSA key and its self-signed certificate in
 * Keys. LoadOrCreate must succeed before MakeCatalog, which otherwise fails with "no catalog
 * signer". LoadOrCreate reuses a PEM key and certificate pair from the folder or creates and saves
 * a new one. CatalogOsName maps an OS key to the name that goes in the OS list.
 */
#include "server/CatalogSigner.h"

#include "base/DerWriter.h"
#include "base/Hash.h"
#include "base/Text.h"
#include "driverinfo/Catalog.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace server {

namespace {

using namespace base::der;
using driverinfo::kOidCatNameValue;
using driverinfo::kOidCtl;
using driverinfo::kOidIndirectData;

constexpr const char* kOidCatalogList = "1.3.6.1.4.1.311.12.1.1";
constexpr const char* kOidCatalogListMember = "1.3.6.1.4.1.311.12.1.2";
constexpr const char* kOidCabData = "1.3.6.1.4.1.311.2.1.25";
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
// CRYPTCAT_ATTR_AUTHENTICATED | NAMEASCII | DATAASCII, as catalog tools write names and values.
constexpr uint32_t kNameValueFlags = 0x10010001;

// Encodes a sequence of three parts: the tag under tag 0x1E, the flag word, and the value as
// octets. The tag and value pass different Utf16 options, whose meaning is defined in base::der.
std::string NameValue(const std::string& tag, const std::string& value) {
    return Seq(Tlv(0x1E, Utf16(tag, true, false)) + Int(kNameValueFlags) + Octets(Utf16(value, false, true)));
}
std::string Attribute(const char* oid, const std::string& value) {
    return Seq(Oid(oid) + SetOf({value}));
}

// One hex digest is used twice: as UTF-16 text that identifies the entry, and, through HexBytes,
// as the digest inside the indirect-data attribute. Both therefore come from the same Sha1Hex
// call.
std::string Member(const CatalogMember& m) {
    const std::string sha1 = base::Sha1Hex(m.content, true);
    const std::string digest = HexBytes(sha1);
    const std::string indirect =
        Seq(Seq(Oid(kOidCabData)) + Seq(Seq(Oid(kOidSha1) + Null()) + Octets(digest)));
    return Seq(Octets(Utf16(sha1, false, true)) +
               SetOf({Attribute(kOidCatNameValue, NameValue("File", m.name)),
                      Attribute(kOidIndirectData, indirect)}));
}

// Members keep their input order, and names are joined with newlines. OS names are joined with
// commas, so {"7X86","7X64"} gives "7X86,7X64". With no OS names there is no extension and no [0]
// block.
std::string TrustList(const std::vector<CatalogMember>& members, const std::vector<std::string>& osNames,
                      std::time_t thisUpdate) {
    std::string subjects, names;
    for (const CatalogMember& m : members) {
        subjects += Member(m);
        names += m.name + '\n';
    }
    std::string os;
    for (const std::string& n : osNames)
        os += (os.empty() ? "" : ",") + n;
    std::string extensions;
    if (!os.empty())
        extensions += Seq(Oid(kOidCatNameValue) + Octets(NameValue("OS", os)));
    // The identifier names the content, so the same package gives the same list.
    const std::string id = HexBytes(base::Sha1Hex(names + os, false).substr(0, 32));
    std::string body = Seq(Oid(kOidCatalogList)) + Octets(id) + UtcTime(thisUpdate) +
                       Seq(Oid(kOidCatalogListMember) + Null()) + Seq(subjects);
    if (!extensions.empty())
        body += Ctx0(Seq(extensions));
    return Seq(body);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Returns true only when the writer returns 1. The file is closed on either outcome, and a failed
// write can leave a partial file behind.
bool WritePem(const std::string& path, const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new_file(path.c_str(), "wb");
    if (!bio)
        return false;
    bool ok = write(bio) == 1;
    BIO_free(bio);
    return ok;
}

} // namespace

// The unique_ptr deleters free the OpenSSL objects when the signer is destroyed or a member is
// reset.
struct CatalogSigner::Keys {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
};

CatalogSigner::CatalogSigner() : keys_(std::make_unique<Keys>()) {}
CatalogSigner::~CatalogSigner() = default;

bool CatalogSigner::LoadOrCreate(const std::string& folder, std::string& error) {
    const std::string keyPath = folder + "/catalog-signer.key", certPath = folder + "/catalog-signer.crt";
    std::error_code ec;
    // Both files must exist to be reused. If only one exists, a new pair is generated and both
    // paths are overwritten.
    if (fs::exists(keyPath, ec) && fs::exists(certPath, ec)) {
        BIO* kb = BIO_new_file(keyPath.c_str(), "rb");
        BIO* cb = BIO_new_file(certPath.c_str(), "rb");
        if (kb && cb) {
            keys_->key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
            keys_->cert.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
        }
        BIO_free(kb);
        BIO_free(cb);
        // A pair that fails to load or does not match is reported as an error and left in place,
        // not replaced.
        if (keys_->key && keys_->cert && X509_check_private_key(keys_->cert.get(), keys_->key.get()) == 1)
            return true;
        error = folder + ": unreadable catalog signer";
        return false;
    }
    fs::create_directories(folder, ec);
    keys_->key.reset(EVP_RSA_gen(2048));
    keys_->cert.reset(X509_new());
    X509* c = keys_->cert.get();
    if (!keys_->key || !c) {
        error = "cannot make the catalog signer's key";
        return false;
    }
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(c, 2);
    // The serial is the current time in seconds.
    ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::time(nullptr)));
    // Validity starts 24 hours before now and ends 3650 days after now, since leap days are
    // ignored.
    X509_gmtime_adj(X509_getm_notBefore(c), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vandrel test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kCatSignerName), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed with its own key.
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, keys_->key.get());
    if (X509_sign(c, keys_->key.get(), EVP_sha256()) <= 0) {
        error = "cannot sign the catalog signer's certificate";
        return false;
    }
    EVP_PKEY* key = keys_->key.get();
    if (!WritePem(keyPath,
                  [key](BIO* b) {
                      return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                  }) ||
        !WritePem(certPath, [c](BIO* b) { return PEM_write_bio_X509(b, c); })) {
        error = folder + ": cannot write the catalog signer";
        return false;
    }
    return true;
}

bool CatalogSigner::MakeCatalog(const std::vector<CatalogMember>& members,
                                const std::vector<std::string>& osNames, std::time_t thisUpdate,
                                std::string& der, std::string& error) const {
    if (!keys_->key || !keys_->cert) {
        error = "no catalog signer";
        return false;
    }
    const std::string ctl = TrustList(members, osNames, thisUpdate);
    // Ownership passes down the chain seq, any, inner, p7. Each pointer is set to null once handed
    // over, so the frees below release only objects that were never attached.
    std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_new());
    PKCS7* inner = PKCS7_new();
    ASN1_TYPE* any = ASN1_TYPE_new();
    ASN1_STRING* seq = ASN1_STRING_new();
    bool ok = p7 && inner && any && seq && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1 &&
              ASN1_STRING_set(seq, ctl.data(), static_cast<int>(ctl.size())) == 1;
    if (ok) {
        ASN1_TYPE_set(any, V_ASN1_SEQUENCE, seq);
        seq = nullptr;
        inner->type = OBJ_txt2obj(kOidCtl, 1);
        inner->d.other = any;
        any = nullptr;
        ok = PKCS7_set_content(p7.get(), inner) == 1;
        if (ok)
            inner = nullptr;
    }
    ASN1_STRING_free(seq);
    ASN1_TYPE_free(any);
    PKCS7_free(inner);
    // The signer's certificate is also embedded in the message, so a reader does not need it from
    // elsewhere.
    PKCS7_SIGNER_INFO* si =
        ok ? PKCS7_add_signature(p7.get(), keys_->cert.get(), keys_->key.get(), EVP_sha256()) : nullptr;
    ok = si && PKCS7_add_certificate(p7.get(), keys_->cert.get()) == 1;
    // The message digest covers the content octets of the list, as for any non-data content.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (ok) {
        // ASN1_get_object moves p past the list's outer SEQUENCE header and sets len to its
        // content length. For 300 content bytes the header is 30 82 01 2C, so the digest covers
        // 300 bytes starting at offset 4.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ctl.data());
        long len = 0;
        int tag = 0, cls = 0;
        ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(ctl.size()));
        ok = EVP_Digest(p, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
    }
    // The content-type and message-digest attributes must be set before PKCS7_SIGNER_INFO_sign,
    // because that call signs the attribute set.
    ok = ok &&
         PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj(kOidCtl, 1)) == 1 &&
         PKCS7_add1_attrib_digest(si, md, static_cast<int>(mdLen)) == 1 && PKCS7_SIGNER_INFO_sign(si) == 1;
    // The first call only measures the encoding. The second writes into the buffer sized from that
    // result and advances out.
    int n = ok ? i2d_PKCS7(p7.get(), nullptr) : 0;
    if (n <= 0) {
        error = "cannot sign a catalog";
        return false;
    }
    der.resize(static_cast<size_t>(n));
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PKCS7(p7.get(), &out);
    return true;
}

// Keys not in the table give an empty string.
std::string CatalogOsName(const std::string& osKey) {
    static const std::map<std::string, std::string> names = {
        {"5_32", "XPX86"}, {"5_64", "XPX64"},     {"6_32", "VistaX86"}, {"6_64", "VistaX64"},
        {"7_32", "7X86"},  {"7_64", "7X64"},      {"8_32", "8X86"},     {"8_64", "8X64"},
        {"81_32", "_v63"}, {"81_64", "_v63_X64"}, {"10_32", "_v100"},   {"10_64", "_v100_X64"}};
    auto it = names.find(osKey);
    return it == names.end() ? std::string() : it->second;
}

} // namespace server
