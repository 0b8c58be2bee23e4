#pragma once

#include <string>
#include <string_view>

namespace base {

// Standard alphabet, padded.
std::string Base64Encode(std::string_view bytes);

// Blanks and line breaks are ignored and padding may be left off, but nothing may follow padding and
// a leftover single character is an error.
bool Base64Decode(std::string_view text, std::string& out);

// Whole groups of four only (n a multiple of 4), '=' counting as zero bits; the byte count written
// (padding included), or -1 for a character outside the alphabet.
int DecodeBase64Block(unsigned char* out, const unsigned char* in, int n);

} // namespace base
