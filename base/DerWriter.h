#pragma once
// A minimal DER writer for the structures OpenSSL has no type for (the certificate trust list of a
// security catalog). Each function returns one whole element (tag, length, body).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::der {

std::string Tlv(unsigned char tag, std::string_view body);
std::string Seq(std::string_view body);
// A SET whose body is given as it is.
std::string Set(std::string_view body);
// A SET OF: DER orders the elements by their encodings.
std::string SetOf(std::vector<std::string> elements);
// [0] EXPLICIT.
std::string Ctx0(std::string_view body);
std::string Octets(std::string_view bytes);
std::string Null();
std::string Int(uint32_t value);
// "1.3.6.1..."; an arc list that is not dotted decimal gives an empty OID body.
std::string Oid(std::string_view dotted);
// UTCTime "YYMMDDHHMMSSZ" of a Unix time.
std::string UtcTime(int64_t unixSeconds);
// ASCII as UTF-16 (BMPString bytes when bigEndian), with a terminating zero character when nul.
std::string Utf16(std::string_view ascii, bool bigEndian, bool nul);
// Hex digits (either case) to bytes; stops at the first pair that is not hex.
std::string HexBytes(std::string_view hex);

} // namespace base::der
