/*
 * Wraps registry keys behind RegKey, whose Impl owns the open HKEY together with the root, the
 * caller's path, the access mask and a derived 32-bit-view flag. Every open or create goes through
 * OpenOrCreate into a fresh Impl, which replaces the caller's only on success. Each call reports
 * its status through Done. StoredPath rebuilds where a 32-bit-view key lives under HKLM, and
 * RegNotifyChangeKeyValue builds a RegChange watch that owns its own key handle and event.
 */
#include "platform/win32/Win.h"

#include "base/Text.h"

namespace platform {

using win32::Narrow;
using win32::Wide;

namespace {

HKEY RootHandle(HKey root) {
    switch (root) {
    case HKey::ClassesRoot:
        return HKEY_CLASSES_ROOT;
    case HKey::CurrentUser:
        return HKEY_CURRENT_USER;
    case HKey::LocalMachine:
        return HKEY_LOCAL_MACHINE;
    case HKey::Users:
        return HKEY_USERS;
    }
    // An HKey value outside the four cases falls back to HKEY_LOCAL_MACHINE.
    return HKEY_LOCAL_MACHINE;
}

// Stores the code as the thread's last error as well as returning it, so callers may read either.
uint32_t Done(LSTATUS code) {
    SetLastError(static_cast<uint32_t>(code));
    return static_cast<uint32_t>(code);
}

// Normalises a sub-key path: slashes become backslashes, then leading and trailing backslashes are
// dropped. For example, "/Software/Foo/" becomes "Software\Foo".
std::string Trimmed(std::string_view sub) {
    std::string s(sub);
    for (char& c : s)
        if (c == '/')
            c = '\\';
    while (!s.empty() && s.front() == '\\')
        s.erase(0, 1);
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    return s;
}

// Explicit view flags win, with KEY_WOW64_32KEY checked first if both are set. With neither flag,
// the answer comes from IsWow64Process().
bool View32(uint32_t access) {
    if (access & KEY_WOW64_32KEY)
        return true;
    if (access & KEY_WOW64_64KEY)
        return false;
    return IsWow64Process();
}

// Where Windows keeps a key of the 32-bit view: HKLM\SOFTWARE\X lives under SOFTWARE\Wow6432Node\X.
std::string StoredPathOf(HKey root, const std::string& sub, bool view32) {
    if (!view32 || !IsOs64Bit() || root != HKey::LocalMachine)
        return sub;
    std::string lower = base::AsciiLower(sub);
    if (lower != "software" && lower.rfind("software\\", 0) != 0)
        return sub;
    // Paths already under Wow6432Node, and those under SOFTWARE\Classes, come back unchanged.
    if (lower.rfind("software\\wow6432node", 0) == 0 || lower.rfind("software\\classes", 0) == 0)
        return sub;
    // Keeps the caller's spelling of the first eight characters. "Software\Foo" becomes
    // "Software\Wow6432Node\Foo", and a bare "software" becomes "software\Wow6432Node".
    return sub.substr(0, 8) + "\\Wow6432Node" + sub.substr(8);
}

} // namespace

// Owns the HKEY and closes it on destruction, so Close, moving over, or destroying a RegKey
// releases its key.
struct RegKey::Impl {
    HKEY h = nullptr;
    HKey root = HKey::LocalMachine;
    std::string path; // as the caller named it
    uint32_t access = 0;
    bool view32 = false;
    ~Impl() {
        if (h)
            ::RegCloseKey(h);
    }
};

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey&&) noexcept = default;
RegKey& RegKey::operator=(RegKey&&) noexcept = default;

namespace {

// Opens or creates subKey below parent and fills k only on success. *created is true only when
// create is set and a new key was made; it is false on failure or when the key already existed.
uint32_t OpenOrCreate(HKEY parent, HKey root, const std::string& parentPath, std::string_view subKey,
                      uint32_t access, bool create, RegKey::Impl& k, bool* created) {
    std::string sub = Trimmed(subKey);
    std::wstring wsub = Wide(sub);
    HKEY h = nullptr;
    LSTATUS rc;
    if (create) {
        DWORD disposition = 0;
        rc = ::RegCreateKeyExW(parent, wsub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &h,
                               &disposition);
        if (created)
            *created = rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    } else {
        rc = ::RegOpenKeyExW(parent, wsub.c_str(), 0, access, &h);
    }
    if (rc != ERROR_SUCCESS)
        return Done(rc);
    k.h = h;
    k.root = root;
    // The recorded path joins parent and child: "Software\A" plus "B" gives "Software\A\B". An
    // empty child keeps the parent's path, and keys opened from a root have an empty parent path.
    k.path = parentPath.empty() ? sub : sub.empty() ? parentPath : parentPath + "\\" + sub;
    k.access = access;
    k.view32 = View32(access);
    return Done(ERROR_SUCCESS);
}

} // namespace

// On failure, out keeps whatever key it held before.
uint32_t RegKey::Open(HKey root, std::string_view subKey, uint32_t access, RegKey& out) {
    auto impl = std::make_unique<Impl>();
    uint32_t rc = OpenOrCreate(RootHandle(root), root, {}, subKey, access, false, *impl, nullptr);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return rc;
}

uint32_t RegKey::Create(HKey root, std::string_view subKey, uint32_t access, RegKey& out, bool* created) {
    auto impl = std::make_unique<Impl>();
    uint32_t rc = OpenOrCreate(RootHandle(root), root, {}, subKey, access, true, *impl, created);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return rc;
}

// Only the view bits of viewFlags reach RegDeleteKeyExW, which removes a key only when it has no
// sub-keys.
uint32_t RegKey::DeleteKey(HKey root, std::string_view subKey, uint32_t viewFlags) {
    LSTATUS rc = ::RegDeleteKeyExW(RootHandle(root), Wide(Trimmed(subKey)).c_str(),
                                   viewFlags & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), 0);
    return Done(rc);
}

uint32_t RegKey::DeleteTree(HKey root, std::string_view subKey, uint32_t viewFlags) {
    // RegDeleteTree takes no view: open the key itself in the view asked for, empty it, then delete it.
    std::string sub = Trimmed(subKey);
    HKEY h = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(RootHandle(root), Wide(sub).c_str(), 0,
                                 KEY_ALL_ACCESS | (viewFlags & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)), &h);
    if (rc != ERROR_SUCCESS)
        return Done(rc);
    // With no sub-key name, this deletes everything under the key but leaves the key itself. The
    // handle is closed before DeleteKey removes the now-empty key.
    rc = ::RegDeleteTreeW(h, nullptr);
    ::RegCloseKey(h);
    if (rc != ERROR_SUCCESS)
        return Done(rc);
    return DeleteKey(root, sub, viewFlags);
}

bool RegKey::IsOpen() const {
    return impl_ && impl_->h;
}

void RegKey::Close() {
    impl_.reset();
}

uint32_t RegKey::OpenSubKey(std::string_view subKey, uint32_t access, RegKey& out) const {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    auto impl = std::make_unique<Impl>();
    uint32_t rc = OpenOrCreate(impl_->h, impl_->root, impl_->path, subKey, access, false, *impl, nullptr);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return rc;
}

uint32_t RegKey::CreateSubKey(std::string_view subKey, uint32_t access, RegKey& out, bool* created) const {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    auto impl = std::make_unique<Impl>();
    uint32_t rc = OpenOrCreate(impl_->h, impl_->root, impl_->path, subKey, access, true, *impl, created);
    if (rc == ERROR_SUCCESS)
        out.impl_ = std::move(impl);
    return rc;
}

// Asks for the size first; a first failure, such as a missing value, skips the loop and is
// returned. Each read allocates the last reported size. ERROR_MORE_DATA means the value grew, so
// it tries again, giving up after ten reads.
uint32_t RegKey::QueryValue(std::string_view name, RegValue& out) const {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    std::wstring wname = Wide(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = ::RegQueryValueExW(impl_->h, wname.c_str(), nullptr, &type, nullptr, &size);
    for (int attempt = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++attempt) {
        std::string data(size, '\0');
        rc = ::RegQueryValueExW(impl_->h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &size);
        if (rc == ERROR_SUCCESS) {
            // The value may have shrunk since its size was read, so the size from the last call is
            // kept.
            data.resize(size);
            out.type = type;
            out.data = std::move(data);
            return Done(ERROR_SUCCESS);
        }
        if (rc != ERROR_MORE_DATA || attempt > 8) // grown meanwhile: ask again
            break;
    }
    return Done(rc);
}

uint32_t RegKey::SetValue(std::string_view name, const RegValue& value) {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    // value.data is written byte for byte under value.type; no conversion is done here.
    return Done(::RegSetValueExW(impl_->h, Wide(name).c_str(), 0, value.type,
                                 reinterpret_cast<const BYTE*>(value.data.data()),
                                 static_cast<DWORD>(value.data.size())));
}

uint32_t RegKey::DeleteValue(std::string_view name) {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    return Done(::RegDeleteValueW(impl_->h, Wide(name).c_str()));
}

uint32_t RegKey::EnumKey(uint32_t index, std::string& name) const {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    wchar_t buf[256]; // key names are at most 255 characters
    DWORD len = 256;
    // len goes in as the buffer size in characters and comes back as the name length without its
    // terminator. Past the last key, the call returns ERROR_NO_MORE_ITEMS.
    LSTATUS rc = ::RegEnumKeyExW(impl_->h, index, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS)
        name = Narrow(std::wstring_view(buf, len));
    return Done(rc);
}

uint32_t RegKey::EnumValue(uint32_t index, std::string& name, RegValue* value) const {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    std::wstring buf(16384, L'\0'); // value names are at most 16383 characters
    DWORD len = 16384;
    LSTATUS rc = ::RegEnumValueW(impl_->h, index, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return Done(rc);
    name = Narrow(std::wstring_view(buf.data(), len));
    // The value is fetched by a second read through QueryValue, under the name just found.
    if (value)
        return QueryValue(name, *value);
    return Done(ERROR_SUCCESS);
}

std::vector<std::string> RegKey::SubKeyNames() const {
    std::vector<std::string> names;
    std::string name;
    // Stops at the first code other than success, so any error, not only the end of the list, ends
    // it early.
    for (uint32_t i = 0; EnumKey(i, name) == ERROR_SUCCESS; ++i)
        names.push_back(name);
    return names;
}

std::vector<std::string> RegKey::ValueNames() const {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; EnumValue(i, name) == ERROR_SUCCESS; ++i)
        names.push_back(name);
    return names;
}

uint32_t RegKey::DeleteSubTree(std::string_view subKey) {
    if (!IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    std::string sub = Trimmed(subKey);
    // An empty or all-slash sub-key deletes the contents of this key while keeping the key itself.
    LSTATUS rc = ::RegDeleteTreeW(impl_->h, sub.empty() ? nullptr : Wide(sub).c_str());
    return Done(rc);
}

HKey RegKey::Root() const {
    // A RegKey without an Impl reports LocalMachine.
    return impl_ ? impl_->root : HKey::LocalMachine;
}

std::string RegKey::StoredPath() const {
    return impl_ ? StoredPathOf(impl_->root, impl_->path, impl_->view32) : std::string();
}

// ---- RegNotifyChangeKeyValue ----

namespace {

// A one-shot watch over a key. Arm registers an asynchronous notification that signals the
// manual-reset event, and Wait maps the wait result to signalled, timeout or failed. Rearm is
// needed after each signal, because one registration reports only one change.
class RegChange : public ChangeNotification {
public:
    RegChange(HKEY key, bool subtree, uint32_t filter, HANDLE event)
        : key_(key), subtree_(subtree), filter_(filter), event_(event) {}
    ~RegChange() override { ::RegCloseKey(key_); }
    uint32_t Arm() {
        return static_cast<uint32_t>(::RegNotifyChangeKeyValue(key_, subtree_, filter_, event_.Get(), TRUE));
    }
    uint32_t Wait(uint32_t timeoutMs) override {
        DWORD r = ::WaitForSingleObject(event_.Get(), timeoutMs);
        return r == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
    }
    bool Rearm() override {
        ::ResetEvent(event_.Get());
        // The event is reset before re-arming, so a change that lands after Arm cannot be wiped by
        // a later reset.
        uint32_t rc = Arm();
        return rc == ERROR_SUCCESS || win32::Fail(rc);
    }

private:
    HKEY key_;
    bool subtree_;
    uint32_t filter_;
    win32::Handle event_;
};

} // namespace

uint32_t RegNotifyChangeKeyValue(const RegKey& key, bool watchSubtree, uint32_t filter,
                                 std::unique_ptr<ChangeNotification>& out) {
    if (!key.IsOpen())
        return Done(ERROR_INVALID_HANDLE);
    // Checks the access mask recorded at open time, not the handle.
    if (!(key.impl_->access & KEY_NOTIFY))
        return Done(ERROR_ACCESS_DENIED);
    // A handle of our own: the watch outlives the caller's key object.
    HKEY dup = nullptr;
    // Opening with a null sub-key name yields a second handle to the same key, carrying only
    // KEY_NOTIFY.
    LSTATUS rc = ::RegOpenKeyExW(key.impl_->h, nullptr, 0, KEY_NOTIFY, &dup);
    if (rc != ERROR_SUCCESS)
        return Done(rc);
    // The event is manual-reset and starts clear; it stays signalled until Rearm resets it.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        ::RegCloseKey(dup);
        return Done(static_cast<LSTATUS>(::GetLastError()));
    }
    auto watch = std::make_unique<RegChange>(dup, watchSubtree, filter, event);
    uint32_t armed = watch->Arm();
    // On failure the watch is destroyed, closing its key handle, and out is left unchanged.
    if (armed != ERROR_SUCCESS)
        return Done(static_cast<LSTATUS>(armed));
    out = std::move(watch);
    return Done(ERROR_SUCCESS);
}

} // namespace platform
