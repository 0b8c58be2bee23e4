#include "driverinfo/Signatures.h"

#include "core/Logger.h"
#include "driverinfo/Catalog.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#ifdef _WIN32
#include "base/Text.h"

#include <windows.h>

#include <wincrypt.h>
#undef ERROR_FILE_NOT_FOUND // the name is platform's below
#else
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

namespace driverinfo {

namespace {

constexpr const char* kFunc = "GetSignaturesInfo";
constexpr const char* kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr uint32_t kCryptAsn1BadTag = 0x8009310B;  // CRYPT_E_ASN1_BADTAG
constexpr uint32_t kCryptNotFound = 0x80092004;    // CRYPT_E_NOT_FOUND
constexpr uint16_t kWinCertTypePkcsSignedData = 2; // WIN_CERT_TYPE_PKCS_SIGNED_DATA

#ifndef _WIN32
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

#endif

uint32_t Le32(std::string_view b, size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}

uint16_t Le16(std::string_view b, size_t off) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1])
                                                                          << 8);
}

#ifndef _WIN32
// UTF-8 text of a name value; control characters blanked so that a signer stays one log line.
std::string StringText(const ASN1_STRING* s) {
    if (!s)
        return {};
    std::string out;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0 && utf8) {
        out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    } else {
        // A value OpenSSL cannot convert (a badly typed string) keeps its bytes as Latin-1.
        const unsigned char* d = ASN1_STRING_get0_data(s);
        for (int i = 0; d && i < ASN1_STRING_length(s); ++i) {
            unsigned char c = d[i];
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    OPENSSL_free(utf8);
    ERR_clear_error();
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return out;
}

std::string OidOf(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buf))
        return {};
    return buf;
}

std::string FirstEntry(const X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0)
        return {};
    return StringText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

// CertGetNameString's simple display name: common name, else unit, else organisation, else the
// e-mail attribute, else the first e-mail of the alternative names.
std::string SimpleDisplayName(const X509_NAME* name, const X509* cert, int altNameNid) {
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string v = FirstEntry(name, nid);
        if (!v.empty())
            return v;
    }
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> alt(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, altNameNid, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt.get(), i);
        if (g->type == GEN_EMAIL)
            return StringText(g->d.rfc822Name);
    }
    return {};
}

// The X.500 keys CertNameToStr uses; anything else is written as "OID." + dotted number.
const char* X500Key(const std::string& oid) {
    static const struct {
        const char* oid;
        const char* key;
    } kKeys[] = {
        {"2.5.4.3", "CN"},
        {"2.5.4.7", "L"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"1.2.840.113549.1.9.1", "E"},
        {"2.5.4.6", "C"},
        {"2.5.4.8", "S"},
        {"2.5.4.9", "STREET"},
        {"2.5.4.12", "T"},
        {"2.5.4.42", "G"},
        {"2.5.4.43", "I"},
        {"2.5.4.4", "SN"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"2.5.4.5", "SERIALNUMBER"},
        {"2.5.4.13", "Description"},
        {"2.5.4.17", "PostalCode"},
        {"2.5.4.18", "POBox"},
        {"2.5.4.20", "Phone"},
        {"2.5.4.24", "X21Address"},
        {"2.5.4.46", "dnQualifier"},
        {"0.9.2342.19200300.100.1.1", "UID"},
    };
    for (const auto& k : kKeys)
        if (oid == k.oid)
            return k.key;
    return nullptr;
}

// A value is quoted (inner quotes doubled) when blanks surround it or it holds a separator.
std::string QuoteRdnValue(const std::string& v) {
    bool quote = !v.empty() && (v.front() == ' ' || v.back() == ' ');
    for (char c : v)
        if (std::strchr(",+=\"\n<>#;", c) && c != '\0')
            quote = true;
    if (!quote)
        return v;
    std::string out = "\"";
    for (char c : v) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// CertNameToStr with CERT_X500_NAME_STR: RDNs in encoding order joined by ", ", multi-valued RDNs
// by " + ".
std::string X500NameText(const X509_NAME* name) {
    std::string out;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        std::string oid = OidOf(X509_NAME_ENTRY_get_object(e));
        const char* key = X500Key(oid);
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0)
            out += set == lastSet ? " + " : ", ";
        lastSet = set;
        out += key ? std::string(key) : "OID." + oid;
        out += "=" + QuoteRdnValue(StringText(X509_NAME_ENTRY_get_data(e)));
    }
    return out;
}

TSignaturesInfo InfoOf(const X509* cert) {
    TSignaturesInfo info;
    const X509_NAME* subject = X509_get_subject_name(cert);
    info.Owner = SimpleDisplayName(subject, cert, NID_subject_alt_name);
    info.Centre = SimpleDisplayName(X509_get_issuer_name(cert), cert, NID_issuer_alt_name);
    info.Email = FirstEntry(subject, NID_pkcs9_emailAddress);
    info.FullInfo = X500NameText(subject);
    return info;
}

// The certificate of a signer, found in the message's certificates by issuer and serial number.
X509* SignerCertificate(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
    if (!si || !si->issuer_and_serial || !PKCS7_type_is_signed(p7) || !p7->d.sign)
        return nullptr;
    return X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                          si->issuer_and_serial->serial);
}

Pkcs7Ptr DecodePkcs7(const unsigned char* data, size_t len) {
    const unsigned char* p = data;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    return p7;
}

// The nested signatures of one signer: every value of its attribute 1.3.6.1.4.1.311.2.4.1 is a
// message of its own whose first signer gives one entry.
void AddNestedSigners(PKCS7_SIGNER_INFO* si, std::string_view name, std::vector<TSignaturesInfo>& out) {
    STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
    for (int a = 0; a < sk_X509_ATTRIBUTE_num(attrs); ++a) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, a);
        if (OidOf(X509_ATTRIBUTE_get0_object(attr)) != kOidNestedSignature)
            continue;
        for (int v = 0; v < X509_ATTRIBUTE_count(attr); ++v) {
            ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, v);
            if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) {
                XLog::Error(kFunc, "CryptMsgOpenToDecode fail", name, kCryptAsn1BadTag);
                continue;
            }
            Pkcs7Ptr nested =
                DecodePkcs7(value->value.sequence->data, static_cast<size_t>(value->value.sequence->length));
            if (!nested) {
                XLog::Error(kFunc, "CryptQueryObject fail", name, kCryptAsn1BadTag);
                continue;
            }
            STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(nested.get());
            if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
                XLog::Error(kFunc, "CryptMsgGetParam 7 fail", name, kCryptNotFound);
                continue;
            }
            X509* cert = SignerCertificate(nested.get(), sk_PKCS7_SIGNER_INFO_value(infos, 0));
            if (!cert) {
                XLog::Error(kFunc, "CertFindCertificateInStore 2 fail", name, kCryptNotFound);
                continue;
            }
            out.push_back(InfoOf(cert));
        }
    }
}

#else
// Crypt32 reads the message and names the certificates as Windows shows them.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct MsgClose {
    void operator()(void* m) const { CryptMsgClose(m); }
};
using MsgPtr = std::unique_ptr<void, MsgClose>;
struct StoreClose {
    void operator()(void* s) const { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;
struct CertFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// The start of a buffer rounded up for the structure Crypt32 writes there.
void* Aligned(std::string& buffer) {
    auto p = reinterpret_cast<uintptr_t>(buffer.data());
    constexpr uintptr_t kAlign = alignof(CMSG_SIGNER_INFO);
    return reinterpret_cast<void*>((p + kAlign - 1) & ~(kAlign - 1));
}

// Control characters blanked so that a signer stays one log line.
std::string OneLine(const std::wstring& w) {
    std::string out =
        base::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return out;
}

std::string NameString(const CERT_CONTEXT* cert, DWORD type, DWORD flags, void* param) {
    DWORD n = CertGetNameStringW(cert, type, flags, param, nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring w(n, L'\0');
    n = CertGetNameStringW(cert, type, flags, param, w.data(), n);
    w.resize(n > 0 ? n - 1 : 0);
    return OneLine(w);
}

TSignaturesInfo InfoOf(const CERT_CONTEXT* cert) {
    TSignaturesInfo info;
    info.Owner = NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr);
    info.Centre = NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr);
    info.Email = NameString(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_RSA_emailAddr));
    CERT_NAME_BLOB* subject = &cert->pCertInfo->Subject;
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
    if (n > 1) {
        std::wstring w(n, L'\0');
        n = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, w.data(), n);
        w.resize(n > 0 ? n - 1 : 0);
        info.FullInfo = OneLine(w);
    }
    return info;
}

MsgPtr DecodeMessage(const void* data, size_t len) {
    if (len > 0xFFFFFFFFu)
        return nullptr;
    MsgPtr msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (!msg || !CryptMsgUpdate(msg.get(), static_cast<const BYTE*>(data), static_cast<DWORD>(len), TRUE))
        return nullptr;
    DWORD type = 0, size = sizeof type;
    if (!CryptMsgGetParam(msg.get(), CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED)
        return nullptr;
    return msg;
}

DWORD SignerCount(void* msg) {
    DWORD count = 0, size = sizeof count;
    return CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size) ? count : 0;
}

// CMSG_SIGNER_INFO of one signer, in a buffer sized for it.
bool SignerInfo(void* msg, DWORD index, std::string& buffer) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, nullptr, &size) || size == 0)
        return false;
    buffer.assign(size + alignof(CMSG_SIGNER_INFO), '\0');
    return CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, Aligned(buffer), &size) != FALSE;
}

// The certificate of a signer, found in the message's certificates by issuer and serial number.
CertPtr SignerCertificate(void* msg, const CMSG_SIGNER_INFO* si) {
    StorePtr store(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg));
    if (!store)
        return nullptr;
    CERT_INFO ci{};
    ci.Issuer = si->Issuer;
    ci.SerialNumber = si->SerialNumber;
    return CertPtr(
        CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT, &ci, nullptr));
}

// The nested signatures of one signer: every value of its attribute 1.3.6.1.4.1.311.2.4.1 is a
// message of its own whose first signer gives one entry.
void AddNestedSigners(const CMSG_SIGNER_INFO* si, std::string_view name, std::vector<TSignaturesInfo>& out) {
    for (DWORD a = 0; a < si->UnauthAttrs.cAttr; ++a) {
        const CRYPT_ATTRIBUTE& attr = si->UnauthAttrs.rgAttr[a];
        if (!attr.pszObjId || std::strcmp(attr.pszObjId, kOidNestedSignature) != 0)
            continue;
        for (DWORD v = 0; v < attr.cValue; ++v) {
            const CRYPT_ATTR_BLOB& value = attr.rgValue[v];
            if (value.cbData == 0 || value.pbData[0] != 0x30) {
                XLog::Error(kFunc, "CryptMsgOpenToDecode fail", name, kCryptAsn1BadTag);
                continue;
            }
            MsgPtr nested = DecodeMessage(value.pbData, value.cbData);
            if (!nested) {
                XLog::Error(kFunc, "CryptQueryObject fail", name, kCryptAsn1BadTag);
                continue;
            }
            std::string buffer;
            if (SignerCount(nested.get()) == 0 || !SignerInfo(nested.get(), 0, buffer)) {
                XLog::Error(kFunc, "CryptMsgGetParam 7 fail", name, kCryptNotFound);
                continue;
            }
            CertPtr cert =
                SignerCertificate(nested.get(), reinterpret_cast<CMSG_SIGNER_INFO*>(Aligned(buffer)));
            if (!cert) {
                XLog::Error(kFunc, "CertFindCertificateInStore 2 fail", name, kCryptNotFound);
                continue;
            }
            out.push_back(InfoOf(cert.get()));
        }
    }
}
#endif

void SetStatus(SignatureStatus* status, SignatureStatus value) {
    if (status)
        *status = value;
}

std::vector<TSignaturesInfo> ReadSigners(std::string_view bytes, std::string_view name,
                                         SignatureStatus* status) {
    std::vector<TSignaturesInfo> out;
    SetStatus(status, SignatureStatus::NotSigned);

    std::string blob;
    bool isPe = false;
    std::string_view der;
    if (ExtractPeSignature(bytes, blob, &isPe)) {
        der = blob;
    } else if (isPe) {
        return out; // a program without a signature: not an error
    } else if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) {
        der = bytes;
    } else if (DecodeBase64Der(bytes, blob)) {
        der = blob;
    } else {
        return out; // no content kind matches: the file is simply not signed
    }

#ifdef _WIN32
    MsgPtr msg = DecodeMessage(der.data(), der.size());
    if (!msg) {
        // Only a program's certificate table claims to be a signature; other bytes merely do not match.
        if (!blob.empty() && isPe) {
            XLog::Error(kFunc, "CryptQueryObject fail", name, kCryptAsn1BadTag);
            SetStatus(status, SignatureStatus::Malformed);
        }
        return out;
    }
    const DWORD count = SignerCount(msg.get());
    for (DWORD i = 0; i < count; ++i) {
        std::string buffer;
        CertPtr cert;
        const CMSG_SIGNER_INFO* si = nullptr;
        if (SignerInfo(msg.get(), i, buffer)) {
            si = reinterpret_cast<CMSG_SIGNER_INFO*>(Aligned(buffer));
            cert = SignerCertificate(msg.get(), si);
        }
        if (!cert) {
            XLog::Error(kFunc, "CertFindCertificateInStore 1 fail", name, kCryptNotFound);
            continue;
        }
        out.push_back(InfoOf(cert.get()));
        AddNestedSigners(si, name, out);
    }
#else
    Pkcs7Ptr p7 = DecodePkcs7(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    if (!p7) {
        // Only a program's certificate table claims to be a signature; other bytes merely do not match.
        if (!blob.empty() && isPe) {
            XLog::Error(kFunc, "CryptQueryObject fail", name, kCryptAsn1BadTag);
            SetStatus(status, SignatureStatus::Malformed);
        }
        return out;
    }
    if (!PKCS7_type_is_signed(p7.get()))
        return out;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    int count = sk_PKCS7_SIGNER_INFO_num(infos);
    for (int i = 0; i < count; ++i) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
        X509* cert = SignerCertificate(p7.get(), si);
        if (!cert) {
            XLog::Error(kFunc, "CertFindCertificateInStore 1 fail", name, kCryptNotFound);
            continue;
        }
        out.push_back(InfoOf(cert));
        AddNestedSigners(si, name, out);
    }
#endif
    if (!out.empty())
        SetStatus(status, SignatureStatus::Signed);
    else if (count > 0)
        SetStatus(status, SignatureStatus::Malformed);
    return out;
}

} // namespace

bool ExtractPeSignature(std::string_view b, std::string& pkcs7, bool* isPe) {
    if (isPe)
        *isPe = false;
    if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z')
        return false;
    uint64_t peOff = Le32(b, 0x3C);
    if (peOff + 24 > b.size() || b.compare(peOff, 4, std::string_view("PE\0\0", 4)) != 0)
        return false;
    uint64_t optSize = Le16(b, peOff + 20);
    uint64_t opt = peOff + 24;
    if (opt + 2 > b.size())
        return false;
    uint16_t magic = Le16(b, opt);
    uint64_t countOff, dirsOff;
    if (magic == 0x10B) { // PE32
        countOff = 92;
        dirsOff = 96;
    } else if (magic == 0x20B) { // PE32+
        countOff = 108;
        dirsOff = 112;
    } else {
        return false;
    }
    if (isPe)
        *isPe = true;
    constexpr uint64_t kSecurityDir = 4;
    if (countOff + 4 > optSize || opt + countOff + 4 > b.size())
        return false;
    if (Le32(b, opt + countOff) <= kSecurityDir)
        return false;
    uint64_t dir = opt + dirsOff + kSecurityDir * 8;
    if (dirsOff + kSecurityDir * 8 + 8 > optSize || dir + 8 > b.size())
        return false;
    // The security directory holds a file offset, not an RVA.
    uint64_t off = Le32(b, dir), size = Le32(b, dir + 4);
    if (off == 0 || size < 8 || off + size > b.size())
        return false;
    // WIN_CERTIFICATE entries, each 8-byte aligned: the first PKCS#7 one is the signature.
    uint64_t end = off + size;
    while (off + 8 <= end) {
        uint64_t len = Le32(b, off);
        uint16_t type = Le16(b, off + 6);
        if (len < 8 || off + len > end)
            return false;
        if (type == kWinCertTypePkcsSignedData) {
            pkcs7.assign(b.substr(off + 8, len - 8));
            return true;
        }
        off += (len + 7) & ~uint64_t{7};
    }
    return false;
}

std::vector<TSignaturesInfo> GetSignaturesInfoFromBytes(std::string_view bytes, std::string_view name,
                                                        SignatureStatus* status) {
    try {
        auto out = ReadSigners(bytes, name, status);
#ifndef _WIN32
        ERR_clear_error();
#endif
        return out;
    } catch (const std::exception& e) {
        XLog::Error(kFunc, std::string("Common error: ") + e.what(), name);
        SetStatus(status, SignatureStatus::Malformed);
        return {};
    }
}

std::vector<TSignaturesInfo> GetSignaturesInfo(const std::string& filePath) {
    std::string bytes;
    if (!platform::ReadFileBytes(filePath, bytes)) {
        uint32_t error = platform::GetLastError();
        XLog::Error(kFunc, "CryptQueryObject fail", filePath, error ? error : platform::ERROR_FILE_NOT_FOUND);
        return {};
    }
    return GetSignaturesInfoFromBytes(bytes, filePath);
}

std::string SignerNameForLog(const std::vector<TSignaturesInfo>& signers) {
    return signers.empty() ? std::string("nothing") : signers.back().Owner;
}

} // namespace driverinfo
