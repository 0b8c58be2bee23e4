#pragma once
// Registration files (.reg): "Windows Registry Editor Version 5.00" (UTF-16LE with a byte-order mark)
// and the older "REGEDIT4" (ANSI). Only the text format lives here; reg export/import do the registry
// work.

#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Builds a version 5.00 file key by key.
class RegFileWriter {
public:
    RegFileWriter();
    // "[HKEY_LOCAL_MACHINE\SOFTWARE\X]"; the values that follow belong to it.
    void Key(const std::string& fullName);
    // False, writing nothing, for a name the format cannot hold (one with a line break).
    bool Value(const std::string& name, const platform::RegValue& value);
    // The whole file as written to disk: byte-order mark, UTF-16LE, CR LF line ends.
    std::string Bytes() const;

private:
    std::string text_; // UTF-8 until Bytes()
};

struct RegFileEntry {
    enum Kind { Key, DeleteKey, Value, DeleteValue } kind = Key;
    platform::HKey root = platform::HKey::LocalMachine;
    std::string subKey; // below the root; empty for a root key
    std::string name;   // value name, "" for the default value
    platform::RegValue value;
    size_t line = 0; // 1-based, for messages
};

// What an imported file may hold: the whole file, one value's data, key nesting (Windows allows 512
// levels).
struct RegFileLimits {
    uint64_t maxFileBytes = 64ull << 20;
    size_t maxValueBytes = 4u << 20;
    size_t maxKeyDepth = 512;
};

// Parses a whole file into entries in file order. False with "line N: why" (or why the file as a whole
// is not one) in `error`; nothing is returned then.
bool ParseRegFile(std::string_view bytes, std::vector<RegFileEntry>& entries, std::string& error,
                  const RegFileLimits& limits = {});

} // namespace tools
