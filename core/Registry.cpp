#include "core/Registry.h"

#include "base/Text.h"
#include "platform/Errors.h"

#include <cmath>
#include <cstring>

using platform::RegKey;
using platform::RegValue;

namespace {

std::string_view StripLeadingBackslash(std::string_view key) {
    while (!key.empty() && key.front() == '\\')
        key.remove_prefix(1);
    return key;
}

bool OpenForRead(platform::HKey root, std::string_view key, uint32_t viewFlags, RegKey& out) {
    return RegKey::Open(root, StripLeadingBackslash(key), platform::KEY_READ | viewFlags, out) ==
           platform::ERROR_SUCCESS;
}

bool QueryValue(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags,
                RegValue& value) {
    RegKey k;
    if (!OpenForRead(root, key, viewFlags, k))
        return false;
    return k.QueryValue(name, value) == platform::ERROR_SUCCESS;
}

bool WriteValue(platform::HKey root, std::string_view key, std::string_view name, const RegValue& value,
                uint32_t viewFlags) {
    RegKey k;
    if (RegKey::Create(root, StripLeadingBackslash(key), platform::KEY_ALL_ACCESS | viewFlags, k) !=
        platform::ERROR_SUCCESS)
        return false;
    return k.SetValue(name, value) == platform::ERROR_SUCCESS;
}

} // namespace

std::string RegReadString(platform::HKey root, std::string_view key, std::string_view name,
                          uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v))
        return {};
    if (v.type != platform::REG_SZ && v.type != platform::REG_EXPAND_SZ)
        return {};
    return base::Trim(v.AsString());
}

int32_t RegReadInteger(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v) || v.type != platform::REG_DWORD || v.data.size() < 4)
        return 0;
    return static_cast<int32_t>(v.AsDword());
}

bool RegReadBool(platform::HKey root, std::string_view key, std::string_view name, bool def,
                 uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v) || v.type != platform::REG_DWORD || v.data.size() < 4)
        return def;
    return v.AsDword() != 0;
}

base::TDateTime RegReadDateTime(platform::HKey root, std::string_view key, std::string_view name,
                                uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v) || v.type != platform::REG_BINARY ||
        v.data.size() != sizeof(double))
        return 0;
    double d = 0;
    std::memcpy(&d, v.data.data(), sizeof d); // stored little-endian, as the host is
    // A NaN or infinity from a damaged value would poison every date computation downstream.
    return std::isfinite(d) ? d : 0;
}

bool RegReadBinary(platform::HKey root, std::string_view key, std::string_view name, std::string& out,
                   uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v) || v.type != platform::REG_BINARY)
        return false;
    out = std::move(v.data);
    return true;
}

bool RegWriteString(platform::HKey root, std::string_view key, std::string_view name, std::string_view value,
                    uint32_t viewFlags) {
    return WriteValue(root, key, name, RegValue::Sz(value), viewFlags);
}

bool RegWriteInteger(platform::HKey root, std::string_view key, std::string_view name, int32_t value,
                     uint32_t viewFlags) {
    return WriteValue(root, key, name, RegValue::Dword(static_cast<uint32_t>(value)), viewFlags);
}

bool RegWriteBool(platform::HKey root, std::string_view key, std::string_view name, bool value,
                  uint32_t viewFlags) {
    return WriteValue(root, key, name, RegValue::Dword(value ? 1 : 0), viewFlags);
}

bool RegWriteDateTime(platform::HKey root, std::string_view key, std::string_view name, base::TDateTime value,
                      uint32_t viewFlags) {
    char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof value);
    return WriteValue(root, key, name, RegValue::Binary(std::string_view(bytes, sizeof bytes)), viewFlags);
}

bool RegWriteBinary(platform::HKey root, std::string_view key, std::string_view name, std::string_view bytes,
                    uint32_t viewFlags) {
    return WriteValue(root, key, name, RegValue::Binary(bytes), viewFlags);
}

bool RegValueExists(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags) {
    RegValue v;
    return QueryValue(root, key, name, viewFlags, v);
}

bool RegValueType(platform::HKey root, std::string_view key, std::string_view name, uint32_t& type,
                  uint32_t viewFlags) {
    RegValue v;
    if (!QueryValue(root, key, name, viewFlags, v)) {
        type = platform::REG_NONE;
        return false;
    }
    type = v.type;
    return true;
}

bool RegDeleteValue(platform::HKey root, std::string_view key, std::string_view name, uint32_t viewFlags) {
    RegKey k;
    if (RegKey::Open(root, StripLeadingBackslash(key), platform::KEY_ALL_ACCESS | viewFlags, k) !=
        platform::ERROR_SUCCESS)
        return false;
    return k.DeleteValue(name) == platform::ERROR_SUCCESS;
}

bool RegKeyExists(platform::HKey root, std::string_view key, uint32_t viewFlags) {
    RegKey k;
    return OpenForRead(root, key, viewFlags, k);
}
