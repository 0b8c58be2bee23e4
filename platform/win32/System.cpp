/*
 * Thin wrappers over Win32 for the OS version and bitness, standard folders, user and machine
 * names, token privileges, memory, UI languages, time zone, baseboard data read through WMI, and
 * environment strings. Most return an empty string, zero or false when the API fails, while a few
 * report a code through win32::Fail or FailWin32. TokenInfo is the shared helper that reads one
 * class of the current process token into a sized buffer.
 */
#include "platform/win32/Win.h"

#include "base/Text.h"

#include <mutex>
#include <set>

namespace platform {

using win32::Narrow;
using win32::Wide;

OsVersion GetVersionEx() {
    OSVERSIONINFOEXW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    OsVersion v;
    if (::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi))) {
        v.major = vi.dwMajorVersion;
        v.minor = vi.dwMinorVersion;
        v.build = vi.dwBuildNumber;
    }
    return v;
}

bool GetVersionExInfo(OsVersion& version, uint8_t& productType) {
    OSVERSIONINFOEXW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi)))
        return win32::FailWin32();
    version = {vi.dwMajorVersion, vi.dwMinorVersion, vi.dwBuildNumber};
    productType = vi.wProductType;
    return true;
}

OsVersion RtlGetNtVersionNumbers() {
    using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
    OsVersion v;
    // Looked up in ntdll at run time; if it is absent, the default OsVersion comes back.
    if (auto fn = win32::LoadProc<Fn>(L"ntdll.dll", "RtlGetNtVersionNumbers")) {
        DWORD major = 0, minor = 0, build = 0;
        fn(&major, &minor, &build);
        v = {major, minor, build};
    }
    return v;
}

bool IsOs64Bit() {
    // A 64-bit process can only run on a 64-bit OS. A 32-bit process is on a 64-bit OS only when
    // running under WOW64, and a failing IsWow64Process counts as no.
    if constexpr (sizeof(void*) == 8)
        return true;
    BOOL wow = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow) && wow;
}

std::string GetShellFolder(Csidl id) {
    wchar_t buf[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, static_cast<int>(id), nullptr, SHGFP_TYPE_CURRENT, buf)))
        return {};
    // The trailing backslash is removed, and a failure gives an empty string.
    return ExcludeTrailingBackslash(Narrow(buf));
}

std::string GetWindowsDirectory() {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH);
    // On success n excludes the terminator. An n of MAX_PATH or more is the size the path would
    // need, so the result is empty then, as it is for n of zero.
    return n && n < MAX_PATH ? Narrow(std::wstring_view(buf, n)) : std::string();
}

std::string GetSystemDirectory() {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    return n && n < MAX_PATH ? Narrow(std::wstring_view(buf, n)) : std::string();
}

std::string GetUserName() {
    wchar_t buf[257];
    DWORD n = 257;
    // GetUserNameW counts the terminator in n, so the name is read up to the null.
    // GetComputerNameW below does not, so there n is the length.
    return ::GetUserNameW(buf, &n) ? Narrow(buf) : std::string();
}

std::string GetComputerName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(buf, &n) ? Narrow(std::wstring_view(buf, n)) : std::string();
}

namespace {

// The token's information of one class, in a buffer of its size.
std::string TokenInfo(TOKEN_INFORMATION_CLASS cls) {
    // Sizes the buffer with a first call, then reads into it. An empty result means failure, and
    // callers treat it that way.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    win32::Handle owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, cls, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, cls, buf.data(), size, &size))
        return {};
    return buf;
}

} // namespace

std::string GetUserSid() {
    std::string buf = TokenInfo(TokenUser);
    if (buf.empty())
        return {};
    wchar_t* text = nullptr;
    // The SID lies inside buf, so buf stays alive through the conversion; the text is freed with
    // LocalFree.
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
        return {};
    std::string sid = Narrow(text);
    ::LocalFree(text);
    return sid;
}

bool IsUserAdmin() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, &admins))
        return false;
    BOOL member = FALSE;
    // A null token means the calling thread's effective token. Only enabled group memberships
    // count, and a failed check counts as not a member.
    if (!::CheckTokenMembership(nullptr, admins, &member))
        member = FALSE;
    ::FreeSid(admins);
    return member != FALSE;
}

bool LookupPrivilegeValue(const std::string& name, uint64_t& luid) {
    LUID l;
    if (!::LookupPrivilegeValueW(nullptr, Wide(name).c_str(), &l))
        return win32::Fail(ERROR_NO_SUCH_PRIVILEGE);
    // HighPart is made unsigned before the shift so a negative value does not spread into the high
    // bits. For example, HighPart 1 and LowPart 5 give 0x100000005.
    luid = (static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32) | l.LowPart;
    return true;
}

bool EnablePrivilege(const std::string& name) {
    LUID l;
    if (!::LookupPrivilegeValueW(nullptr, Wide(name).c_str(), &l))
        return win32::Fail(ERROR_NO_SUCH_PRIVILEGE);
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return win32::FailWin32();
    win32::Handle owner(token);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = l;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr))
        return win32::FailWin32();
    // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        return win32::Fail(ERROR_NOT_ALL_ASSIGNED);
    return win32::Ok();
}

bool IsPrivilegeEnabled(const std::string& name) {
    LUID l;
    if (!::LookupPrivilegeValueW(nullptr, Wide(name).c_str(), &l))
        return false;
    std::string buf = TokenInfo(TokenPrivileges);
    if (buf.empty())
        return false;
    const auto* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
    // A privilege the token does not hold at all also yields false.
    for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = tp->Privileges[i];
        if (p.Luid.LowPart == l.LowPart && p.Luid.HighPart == l.HighPart)
            return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

uint64_t GetPhysicalMemory() {
    MEMORYSTATUSEX ms{};
    ms.dwLength = sizeof ms;
    return ::GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
}

uint64_t GetAvailableMemory() {
    MEMORYSTATUSEX ms{};
    ms.dwLength = sizeof ms;
    return ::GlobalMemoryStatusEx(&ms) ? ms.ullAvailPhys : 0;
}

uint16_t GetUserDefaultUILanguage() {
    return ::GetUserDefaultUILanguage();
}

uint16_t GetSystemDefaultUILanguage() {
    return ::GetSystemDefaultUILanguage();
}

uint32_t GetTimeZoneInformation(TimeZoneInformation& out) {
    TIME_ZONE_INFORMATION tz{};
    DWORD id = ::GetTimeZoneInformation(&tz);
    // On failure, out is untouched and the invalid id is returned.
    if (id == TIME_ZONE_ID_INVALID) {
        win32::FailWin32();
        return id;
    }
    out.bias = tz.Bias;
    out.standardBias = tz.StandardBias;
    out.daylightBias = tz.DaylightBias;
    return id;
}

int GetTimeZoneBiasMinutes() {
    TimeZoneInformation tz;
    uint32_t id = GetTimeZoneInformation(tz);
    // Biases are in minutes, with UTC = local + bias. For example, bias -60 with daylightBias -60
    // gives -120 in daylight time, and an unknown id uses bias alone.
    if (id == TIME_ZONE_ID_DAYLIGHT)
        return tz.bias + tz.daylightBias;
    if (id == TIME_ZONE_ID_STANDARD)
        return tz.bias + tz.standardBias;
    return tz.bias;
}

bool QueryBaseBoard(std::string& manufacturer, std::string& product) {
    WmiTable table;
    std::string error;
    if (!WmiQuery("root\\cimv2", "SELECT Manufacturer, Product FROM Win32_BaseBoard", table, error) ||
        table.size() < 2)
        return false;
    const auto& header = table[0];
    // Row 0 holds the column names and row 1 the first result. Columns are matched by name from
    // index 1 on, and an output whose column is absent is left as it was. True comes back even if
    // neither column was found.
    for (size_t c = 1; c < header.size() && c < table[1].size(); ++c) {
        if (base::EqualsNoCase(header[c], "Manufacturer"))
            manufacturer = table[1][c];
        else if (base::EqualsNoCase(header[c], "Product"))
            product = table[1][c];
    }
    return true;
}

// RequireSystem does nothing, and TryOpenSystem always succeeds with an empty error.
void RequireSystem() {}

bool TryOpenSystem(std::string& error) {
    error.clear();
    return true;
}

std::string GetEnvironmentVariable(const std::string& name) {
    std::wstring wname = Wide(name);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0)
        return {};
    std::wstring value(n, L'\0');
    // The first call counts the terminator and the second returns the length without it, hence the
    // resize.
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return Narrow(value);
}

std::string ExpandEnvironmentStrings(const std::string& text) {
    std::wstring wtext = Wide(text);
    DWORD n = ::ExpandEnvironmentStringsW(wtext.c_str(), nullptr, 0);
    if (n == 0)
        return text;
    std::wstring out(n, L'\0');
    n = ::ExpandEnvironmentStringsW(wtext.c_str(), out.data(), n);
    // Both calls count the terminator, so one character is dropped. A failing first call returns
    // the input unexpanded.
    out.resize(n > 0 ? n - 1 : 0);
    return Narrow(out);
}

} // namespace platform
