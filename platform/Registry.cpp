// The registry's names and value encodings, the same for every backend.

#include "platform/Registry.h"

#include "base/Text.h"

namespace platform {

const char* RegTypeName(uint32_t type) {
    switch (type) {
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return "REG_NONE";
    }
}

bool RegTypeFromName(std::string_view name, uint32_t& type) {
    static const uint32_t kTypes[] = {REG_NONE,  REG_SZ,       REG_EXPAND_SZ, REG_BINARY,
                                      REG_DWORD, REG_MULTI_SZ, REG_QWORD};
    for (uint32_t t : kTypes)
        if (base::EqualsNoCase(name, RegTypeName(t))) {
            type = t;
            return true;
        }
    if (base::EqualsNoCase(name, "REG_DWORD_LITTLE_ENDIAN")) {
        type = REG_DWORD;
        return true;
    }
    if (base::EqualsNoCase(name, "REG_QWORD_LITTLE_ENDIAN")) {
        type = REG_QWORD;
        return true;
    }
    return false;
}

const char* HKeyName(HKey root) {
    switch (root) {
    case HKey::ClassesRoot:
        return "HKEY_CLASSES_ROOT";
    case HKey::CurrentUser:
        return "HKEY_CURRENT_USER";
    case HKey::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case HKey::Users:
        return "HKEY_USERS";
    }
    return "";
}

const char* HKeyShortName(HKey root) {
    switch (root) {
    case HKey::ClassesRoot:
        return "HKCR";
    case HKey::CurrentUser:
        return "HKCU";
    case HKey::LocalMachine:
        return "HKLM";
    case HKey::Users:
        return "HKU";
    }
    return "";
}

bool ParseKeyPath(std::string_view full, HKey& root, std::string& subKey) {
    size_t slash = full.find('\\');
    std::string_view head = full.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1);
    static const HKey kRoots[] = {HKey::ClassesRoot, HKey::CurrentUser, HKey::LocalMachine, HKey::Users};
    for (HKey r : kRoots) {
        if (base::EqualsNoCase(head, HKeyName(r)) || base::EqualsNoCase(head, HKeyShortName(r))) {
            while (!rest.empty() && rest.back() == '\\')
                rest.remove_suffix(1);
            root = r;
            subKey = std::string(rest);
            return true;
        }
    }
    return false;
}

namespace {

std::string Utf16Z(std::string_view utf8) {
    std::string bytes = base::Utf8ToUtf16LeBytes(utf8);
    bytes.append(2, '\0');
    return bytes;
}

template <class T> std::string LittleEndian(T v) {
    std::string out(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

template <class T> T FromLittleEndian(const std::string& data) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<unsigned char>(data[i])) << (8 * i);
    return v;
}

// UTF-16LE code units up to the first NUL (an odd trailing byte is ignored).
std::string Utf16UntilNul(std::string_view bytes, size_t& consumed) {
    size_t i = 0;
    while (i + 1 < bytes.size() && (bytes[i] != 0 || bytes[i + 1] != 0))
        i += 2;
    consumed = i + 1 < bytes.size() ? i + 2 : bytes.size();
    return base::Utf16LeBytesToUtf8(bytes.substr(0, i));
}

} // namespace

RegValue RegValue::Sz(std::string_view utf8) {
    return {REG_SZ, Utf16Z(utf8)};
}
RegValue RegValue::ExpandSz(std::string_view utf8) {
    return {REG_EXPAND_SZ, Utf16Z(utf8)};
}
RegValue RegValue::MultiSz(const std::vector<std::string>& items) {
    RegValue v{REG_MULTI_SZ, {}};
    for (const auto& item : items)
        if (!item.empty()) // an empty item would end the list early
            v.data += Utf16Z(item);
    v.data.append(2, '\0');
    return v;
}
RegValue RegValue::Dword(uint32_t v) {
    return {REG_DWORD, LittleEndian(v)};
}
RegValue RegValue::Qword(uint64_t v) {
    return {REG_QWORD, LittleEndian(v)};
}
RegValue RegValue::Binary(std::string_view bytes) {
    return {REG_BINARY, std::string(bytes)};
}

std::string RegValue::AsString() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return {};
    size_t used = 0;
    return Utf16UntilNul(data, used);
}

std::vector<std::string> RegValue::AsMultiString() const {
    std::vector<std::string> items;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        items.push_back(AsString());
        return items;
    }
    if (type != REG_MULTI_SZ)
        return items;
    std::string_view rest(data);
    while (rest.size() >= 2) {
        size_t used = 0;
        std::string item = Utf16UntilNul(rest, used);
        if (item.empty())
            break;
        items.push_back(std::move(item));
        rest.remove_prefix(used);
    }
    return items;
}

uint32_t RegValue::AsDword() const {
    bool numeric = type == REG_DWORD || type == REG_QWORD || type == REG_BINARY || type == REG_NONE;
    return numeric && data.size() >= 4 ? FromLittleEndian<uint32_t>(data) : 0;
}

uint64_t RegValue::AsQword() const {
    if (type == REG_DWORD && data.size() >= 4)
        return FromLittleEndian<uint32_t>(data);
    bool numeric = type == REG_QWORD || type == REG_BINARY || type == REG_NONE;
    return numeric && data.size() >= 8 ? FromLittleEndian<uint64_t>(data) : 0;
}

} // namespace platform
