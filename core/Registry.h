#pragma once
// The typed registry helpers through which both programs read and write their settings.
// Storage rules (shared with the scheduler program):
//   string    REG_SZ; readers also accept REG_EXPAND_SZ (never expanded) and trim the text
//   integer   REG_DWORD
//   Boolean   REG_DWORD 1/0; any non-zero value reads as True
//   date-time REG_BINARY of 8 bytes, the IEEE-754 double of the date-time (days since 1899-12-30)
// Each helper opens and closes the key itself, so no lock is held across calls and any thread may use
// them. Key paths are given without a leading backslash (one is tolerated). Readers open the key with
// KEY_READ; writers open it with full access and create it when needed. Nothing here throws; a key
// that cannot be opened leaves the reader's neutral value or makes the writer do nothing.
//
// viewFlags may add KEY_WOW64_64KEY / KEY_WOW64_32KEY for keys below HKLM\SOFTWARE.

#include "base/DateTime.h"
#include "platform/Registry.h"

#include <cstdint>
#include <string>
#include <string_view>

// Trimmed text; empty when the key or value is missing or the value is not REG_SZ/REG_EXPAND_SZ.
std::string RegReadString(platform::HKey root, std::string_view key, std::string_view name,
                          uint32_t viewFlags = 0);
// REG_DWORD as a signed 32-bit integer; 0 when missing or of another type (a string "5" reads 0).
int32_t RegReadInteger(platform::HKey root, std::string_view key, std::string_view name,
                       uint32_t viewFlags = 0);
// The stored Boolean; def when the key or value is missing or not a REG_DWORD.
bool RegReadBool(platform::HKey root, std::string_view key, std::string_view name, bool def,
                 uint32_t viewFlags = 0);
// The stored date-time; 0 when missing, not an 8-byte REG_BINARY, or not a finite number.
base::TDateTime RegReadDateTime(platform::HKey root, std::string_view key, std::string_view name,
                                uint32_t viewFlags = 0);
// Raw bytes of a REG_BINARY value; false when missing or of another type.
bool RegReadBinary(platform::HKey root, std::string_view key, std::string_view name, std::string& out,
                   uint32_t viewFlags = 0);

// Writers return whether the value was written (callers may ignore it).
bool RegWriteString(platform::HKey root, std::string_view key, std::string_view name, std::string_view value,
                    uint32_t viewFlags = 0);
bool RegWriteInteger(platform::HKey root, std::string_view key, std::string_view name, int32_t value,
                     uint32_t viewFlags = 0);
bool RegWriteBool(platform::HKey root, std::string_view key, std::string_view name, bool value,
                  uint32_t viewFlags = 0);
bool RegWriteDateTime(platform::HKey root, std::string_view key, std::string_view name, base::TDateTime value,
                      uint32_t viewFlags = 0);
bool RegWriteBinary(platform::HKey root, std::string_view key, std::string_view name, std::string_view bytes,
                    uint32_t viewFlags = 0);

bool RegValueExists(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags = 0);
// Type of a value (platform::REG_*), or REG_NONE with false when missing.
bool RegValueType(platform::HKey root, std::string_view key, std::string_view name, uint32_t& type,
                  uint32_t viewFlags = 0);
// Does nothing when the value is missing; returns whether a value was deleted.
bool RegDeleteValue(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags = 0);
bool RegKeyExists(platform::HKey root, std::string_view key, uint32_t viewFlags = 0);
