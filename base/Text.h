#pragma once
// Text conversions between the encodings Windows programs meet, and small string helpers.
// Everything in the program is UTF-8 (std::string); UTF-16 appears only at file and registry boundaries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// UTF-16LE code units <-> UTF-8. Unpaired surrogates and invalid UTF-8 become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Raw little-endian / big-endian UTF-16 bytes (no byte-order mark handling) to UTF-8. A trailing odd
// byte is dropped; NUL characters are kept.
std::string Utf16LeBytesToUtf8(std::string_view bytes);
std::string Utf16BeBytesToUtf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes (no mark, no terminator).
std::string Utf8ToUtf16LeBytes(std::string_view utf8);

bool IsValidUtf8(std::string_view bytes);
// Characters (not bytes) of UTF-8 text, and its first `chars` characters: a cut never splits one.
size_t Utf8Length(std::string_view utf8);
std::string Utf8Prefix(std::string_view utf8, size_t chars);

// The system ANSI code page is Windows-1252, the OEM code page is 437. Characters the code page lacks
// become `replacement`; bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D of 1252 are U+0081... as Windows maps them.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8, char replacement = '?');
std::string OemToUtf8(std::string_view oem);
std::string Utf8ToOem(std::string_view utf8, char replacement = '?');

// Upper/lower case: ASCII and Latin-1/Latin Extended/Greek/Cyrillic by simple Unicode case mapping,
// which is what Windows' CharUpper/CompareString ignore-case does for the names we meet. Mappings that
// change length (German sharp s) or depend on the language (Turkish dotted/dotless i) are not applied;
// bytes that are not UTF-8 are kept and compare only equal to themselves.
std::string ToUpper(std::string_view utf8);
std::string ToLower(std::string_view utf8);
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);
// Position of needle in hay ignoring case, or npos.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0);
// Replaces every occurrence of `from` (compared without regard to case) by `to`.
std::string ReplaceAllNoCase(std::string_view s, std::string_view from, std::string_view to);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Trim blanks and control characters (<= ' '), as the Delphi Trim does.
std::string Trim(std::string_view s);
// The same without a copy: a view into s.
std::string_view TrimView(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Every separator splits, so n separators give n + 1 parts (an empty string gives one empty part).
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Splits text into lines on CR LF, LF or CR; a final line break does not make an empty last line.
std::vector<std::string> SplitLines(std::string_view text);

std::string ToHex(const void* data, size_t len, bool upper = false);

// Windows command-line quoting (CommandLineToArgvW rules) and its inverse. The first argument is the
// program name: only quotes delimit it, backslashes are plain. In later arguments 2n backslashes before
// a quote give n and the quote delimits, 2n+1 give n and a literal quote, and "" inside quotes is a
// literal quote that ends the quoted run. Blanks before the program name are skipped. QuoteArgument
// quotes only when needed (empty, blank, tab or quote) and is exact for every argument but the first.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
std::string QuoteArgument(std::string_view arg);

// Wildcard match with '*' and '?' ('?' is one character), case-insensitive, as FindFirstFile patterns:
// a trailing ".*" also matches names without a dot, so "*.*" matches every name.
bool WildcardMatch(std::string_view pattern, std::string_view name);

} // namespace base
