#pragma once
// The encoding of an installation statistics record (the "data" form field of /stat/install and
// /stat/install_ex) and its reverse. Client and server must agree on the key and on the byte form of the
// shifted text: every shifted character is one byte (its code is always below 256, because the
// path-encoded text is ASCII and key characters are hex digits).
//
//   Encode: trim -> path-encode -> shift by key (code + key[k] + len(key)/2, mod 256) -> Base64 ->
//   path-encode Decode: the same steps reversed; Base64 line breaks and blanks are ignored.

#include <map>
#include <string>
#include <string_view>

namespace base {

// The report key shared with the client: 32 lower-case hexadecimal characters.
inline constexpr std::string_view kReportKey = "5c0e9a7d31b84f62a9d0e4c7b18f3a65";

// Percent-encodes what a URI path may not hold: bytes below 33 or above 127 and * # % < > [ ].
std::string PathEncode(std::string_view text);
// %XX -> byte; false for a "%" not followed by two hex digits.
bool PathDecode(std::string_view text, std::string& out);

std::string EncodeReport(std::string_view record, std::string_view key = kReportKey);
bool DecodeReport(std::string_view encoded, std::string& record, std::string_view key = kReportKey);

// The record's "name=value" lines (CR LF or LF); false when a line has no "=" or a name repeats.
bool ParseReportRecord(std::string_view record, std::map<std::string, std::string>& fields);
// A record the client can have sent: Driver_id >= 1, Success 0/1, Version and a 40-digit hex PC.
bool IsValidReportRecord(const std::map<std::string, std::string>& fields, std::string& why);

} // namespace base
