#include "platform/win32/Win.h"

namespace platform {

namespace {

bool Run(bool protect, std::string_view in, std::string& out) {
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB output{0, nullptr};
    BOOL ok = protect ? ::CryptProtectData(&input, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                           &output)
                      : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        DWORD e = ::GetLastError();
        // CryptoAPI reports a damaged or foreign blob in its own codes (NTE_BAD_DATA...).
        return win32::Fail(e == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA);
    }
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::SecureZeroMemory(output.pbData, output.cbData);
    ::LocalFree(output.pbData);
    return win32::Ok();
}

} // namespace

bool ProtectData(std::string_view plain, std::string& blob) {
    return Run(true, plain, blob);
}

bool UnprotectData(std::string_view blob, std::string& plain) {
    if (blob.empty())
        return win32::Fail(ERROR_INVALID_DATA);
    return Run(false, blob, plain);
}

} // namespace platform
