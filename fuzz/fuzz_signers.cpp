// Authenticode signers of arbitrary bytes: PE certificate tables, PKCS#7 in DER and Base64.
#include "driverinfo/Signatures.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    driverinfo::SignatureStatus status;
    auto signers = driverinfo::GetSignaturesInfoFromBytes(bytes, {}, &status);
    (void)driverinfo::SignerNameForLog(signers);
    std::string blob;
    (void)driverinfo::ExtractPeSignature(bytes, blob);
    return 0;
}
