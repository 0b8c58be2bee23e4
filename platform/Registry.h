#pragma once
// The Windows registry: four roots, typed values, 32- and 64-bit views, Windows error codes.
// Key and value names compare without regard to case and keep the case they were created with.
// Sub-keys enumerate in case-insensitive name order, values in the order they were first written.
// The 32-bit view of HKLM\SOFTWARE lives under HKLM\SOFTWARE\Wow6432Node on 64-bit machines; a
// process's default view is its own bitness (Process.h: IsWow64).
// HKCR merges HKCU\Software\Classes over HKLM\SOFTWARE\Classes: the user's keys and values win when
// reading; writes go to the hive that already has the key, a new key beside its nearest existing parent
// (the user's when both hives have it), else to the machine's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class ChangeNotification;

enum class HKey { ClassesRoot, CurrentUser, LocalMachine, Users };

// Value types, numerically as in winnt.h.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Access masks, numerically as in winnt.h. Only read/write and the view flags change behaviour.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

const char* RegTypeName(uint32_t type); // "REG_SZ", ...; "REG_NONE" for unknown
bool RegTypeFromName(std::string_view name, uint32_t& type);
const char* HKeyName(HKey root);      // "HKEY_LOCAL_MACHINE"
const char* HKeyShortName(HKey root); // "HKLM"
// Parses "HKLM\X\Y", "HKEY_LOCAL_MACHINE\X", "HKCU", ... into root and sub-key (no leading backslash).
bool ParseKeyPath(std::string_view full, HKey& root, std::string& subKey);

// A value as Windows stores it: strings are UTF-16LE with their terminating NUL(s).
struct RegValue {
    uint32_t type = REG_NONE;
    std::string data; // raw bytes

    static RegValue Sz(std::string_view utf8);
    static RegValue ExpandSz(std::string_view utf8);
    static RegValue MultiSz(const std::vector<std::string>& items);
    static RegValue Dword(uint32_t v);
    static RegValue Qword(uint64_t v);
    static RegValue Binary(std::string_view bytes);

    // Text of REG_SZ/REG_EXPAND_SZ up to the first NUL (other types: empty).
    std::string AsString() const;
    std::vector<std::string> AsMultiString() const; // REG_MULTI_SZ items (REG_SZ gives one item)
    uint32_t AsDword() const;                       // REG_DWORD (or first 4 bytes), else 0
    uint64_t AsQword() const;
};

// An open key. Closing is automatic. Every call returns a Windows error code (ERROR_SUCCESS = 0).
class RegKey {
public:
    RegKey();
    ~RegKey();
    RegKey(RegKey&&) noexcept;
    RegKey& operator=(RegKey&&) noexcept;

    // RegOpenKeyEx: ERROR_FILE_NOT_FOUND when missing; ERROR_ACCESS_DENIED when write access is asked
    // below HKLM by a process without administrator rights.
    static uint32_t Open(HKey root, std::string_view subKey, uint32_t access, RegKey& out);
    // RegCreateKeyEx: creates missing keys along the path. `created` tells whether the key was new.
    static uint32_t Create(HKey root, std::string_view subKey, uint32_t access, RegKey& out,
                           bool* created = nullptr);
    // RegDeleteKeyEx: the key must have no sub-keys (ERROR_ACCESS_DENIED otherwise).
    static uint32_t DeleteKey(HKey root, std::string_view subKey, uint32_t viewFlags = 0);
    // RegDeleteTree on root\subKey: the key itself and everything below it.
    static uint32_t DeleteTree(HKey root, std::string_view subKey, uint32_t viewFlags = 0);

    bool IsOpen() const;
    void Close();
    // Sub-key relative to this key.
    uint32_t OpenSubKey(std::string_view subKey, uint32_t access, RegKey& out) const;
    uint32_t CreateSubKey(std::string_view subKey, uint32_t access, RegKey& out,
                          bool* created = nullptr) const;

    uint32_t QueryValue(std::string_view name, RegValue& out) const; // ERROR_FILE_NOT_FOUND when missing
    uint32_t SetValue(std::string_view name, const RegValue& value); // ERROR_ACCESS_DENIED if read-only
    uint32_t DeleteValue(std::string_view name);                     // ERROR_FILE_NOT_FOUND when missing
    // Enumeration by index, ERROR_NO_MORE_ITEMS past the end.
    uint32_t EnumKey(uint32_t index, std::string& name) const;
    uint32_t EnumValue(uint32_t index, std::string& name, RegValue* value = nullptr) const;
    std::vector<std::string> SubKeyNames() const;
    std::vector<std::string> ValueNames() const;
    // Deletes a sub-key tree below this key (empty: everything below this key, the key stays).
    uint32_t DeleteSubTree(std::string_view subKey);

    HKey Root() const;
    // Path of the key as stored (after view redirection), without root, e.g. "SOFTWARE\Wow6432Node\X".
    std::string StoredPath() const;

    struct Impl;

private:
    friend uint32_t RegNotifyChangeKeyValue(const RegKey& key, bool watchSubtree, uint32_t filter,
                                            std::unique_ptr<ChangeNotification>& out);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
