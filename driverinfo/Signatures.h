#pragma once
// Common.Signing: the Authenticode signers of a signed file, read with OpenSSL. A program carries its
// PKCS#7 signature in the PE certificate table (WIN_CERTIFICATE in the security data directory); a
// catalog or a ".p7s" file is the PKCS#7 message itself (DER or Base64). Nested signatures (the
// unauthenticated attribute 1.3.6.1.4.1.311.2.4.1 of a signer) follow their outer signer.
// Nothing here throws; failures go to XLog with the routine's name and give an empty array.

#include <string>
#include <string_view>
#include <vector>

namespace driverinfo {

// One signer of a file.
struct TSignaturesInfo {
    std::string Owner;    // the signer certificate's simple display name
    std::string Centre;   // the issuer's simple display name
    std::string Email;    // the signer's e-mail attribute (1.2.840.113549.1.9.1), empty when none
    std::string FullInfo; // the signer's distinguished name in X.500 text ("C=US, O=..., CN=...")
};

enum class SignatureStatus {
    Signed,     // at least one signer was read
    NotSigned,  // no signature: not a PE or PKCS#7 file, a PE without certificate table, no signers
    Unreadable, // the file could not be read
    Malformed,  // a signature is present but does not decode
};

// Outer signers in message order, each followed by its nested signers. Empty for an unsigned file.
std::vector<TSignaturesInfo> GetSignaturesInfo(const std::string& filePath);
// Same on the file's bytes; `name` only names the file in logs; `status` (optional) says why the
// result is empty.
std::vector<TSignaturesInfo> GetSignaturesInfoFromBytes(std::string_view bytes, std::string_view name = {},
                                                        SignatureStatus* status = nullptr);

// The PKCS#7 blob of a PE file's certificate table. False when `bytes` is no PE file or carries no
// PKCS#7 certificate entry; `isPe` says whether it was a PE file at all.
bool ExtractPeSignature(std::string_view bytes, std::string& pkcs7, bool* isPe = nullptr);

// The signer name callers log: the last entry's Owner, or "nothing".
std::string SignerNameForLog(const std::vector<TSignaturesInfo>& signers);

} // namespace driverinfo
