#pragma once
// The in-memory INI object: what Delphi's TMemIniFile gives the program, with its quirks kept.
// - section and key names compare without regard to case; file order is kept;
// - reading a section returns every non-empty, non-comment line in file order, also lines without "=";
// - a key reads the value of its first line; the value is the text after the first "=", trimmed;
// - decoding: a byte-order mark selects UTF-8 or UTF-16 LE/BE; without one, valid UTF-8 is UTF-8 and
//   anything else is ANSI (Windows-1252); SystemAnsi reads unmarked bytes as ANSI always;
// - saving writes UTF-8 with a byte-order mark only when asked (see TextEncoding);
// - comment lines start with ";" after leading blanks; quotes and trailing "; ..." stay in values;
// - a section header is "[name]" (text after the "]" is ignored); a repeated header continues the
//   first section of that name, so its lines are read after the earlier ones and GetText writes them
//   together;
// - lines before the first header, and comment lines, are never read but GetText keeps them; blank
//   lines are dropped and GetText separates sections by one empty line.
// Lookups are hash-map based (per section and per key), so bulk parsing stays linear.
// Thread safety: concurrent const readers are safe; writers need outside locking.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class TextEncoding {
    Auto,    // byte-order mark, else UTF-8 when valid, else ANSI
    Utf8,    // strict UTF-8 (a mark is skipped); invalid bytes make decoding fail
    Utf8Bom, // UTF-8 written with a byte-order mark
    Utf16Le, // written with a byte-order mark
    Ansi,
    Utf16Be, // detected from its byte-order mark; written with one
    // Byte-order mark, else the system ANSI code page even when the bytes happen to be valid UTF-8:
    // how Windows' own setup reader takes INF files. Writes as Ansi.
    SystemAnsi,
};

// Decodes file bytes to UTF-8 text. Returns false only for strict UTF-8 (Utf8, Utf8Bom) with invalid bytes.
// Auto and SystemAnsi report Utf8Bom, Utf16Le or Utf16Be when a mark was found; otherwise Auto reports Utf8
// for valid UTF-8, else Ansi, and SystemAnsi reports Ansi.
bool DecodeText(std::string_view bytes, TextEncoding encoding, std::string& out,
                TextEncoding* detected = nullptr);
// Encodes UTF-8 text for writing (adds the mark for Utf8Bom, Utf16Le and Utf16Be).
std::string EncodeText(std::string_view utf8, TextEncoding encoding);

class IniFile {
public:
    IniFile();
    explicit IniFile(std::string fileName); // the name is only remembered, for Save by callers
    ~IniFile();
    IniFile(const IniFile&);
    IniFile& operator=(const IniFile&);

    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string name) { fileName_ = std::move(name); }

    // Parses text (already decoded to UTF-8). Replaces the content.
    void SetText(std::string_view utf8);
    // Decodes and parses bytes; false when decoding fails (strict UTF-8 only).
    bool LoadFromBytes(std::string_view bytes, TextEncoding encoding = TextEncoding::Auto);
    // The whole content as INI text, lines joined with CR LF (trailing CR LF).
    std::string GetText() const;

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
    bool ReadBool(std::string_view section, std::string_view key,
                  bool def) const; // "0" false, other ints true
    double ReadFloat(std::string_view section, std::string_view key, double def) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int64_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value); // "1"/"0"
    void WriteFloat(std::string_view section, std::string_view key, double value);

    std::vector<std::string> ReadSections() const;
    // Key names of a section, first occurrence of each, in file order.
    std::vector<std::string> ReadSection(std::string_view section) const;
    // Every non-empty non-comment line of the section in file order (as "key=value" or the bare line).
    std::vector<std::string> ReadSectionValues(std::string_view section) const;

    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);
    void Clear();

private:
    struct Data;
    std::string fileName_;
    std::unique_ptr<Data> d_;
};

} // namespace base
