/*
 * Turns Win32 error codes into readable text and converts strings between UTF-8 and UTF-16 for the
 * wide API calls. Fail, FailWin32 and Ok record a code in the platform's last-error slot and
 * return the matching bool, so callers can write return Fail(code).
 */
#include "platform/win32/Win.h"

namespace platform {

// English text is tried first and then the system default language; trailing newlines, spaces and
// periods are trimmed. If neither lookup gives text, the result is "Unknown error" followed by the
// code.
std::string SystemErrorMessage(uint32_t code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) // no English table installed: the user's language
        n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text, which is why it is released
    // with LocalFree.
    if (n > 0 && text)
        message = win32::Narrow(std::wstring_view(text, n));
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    if (message.empty())
        return "Unknown error " + std::to_string(code);
    return message;
}

namespace win32 {

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    // Two passes: the first call returns the length needed, the second converts into a string of
    // exactly that size.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty())
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

std::string Narrow(const wchar_t* wide) {
    return wide ? Narrow(std::wstring_view(wide)) : std::string();
}

// Always returns false, so a failure path can record its code and return in one step.
bool Fail(uint32_t code) {
    platform::SetLastError(code);
    return false;
}

bool FailWin32() {
    return Fail(::GetLastError());
}

bool Ok() {
    platform::SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace win32

} // namespace platform
