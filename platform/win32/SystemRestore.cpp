#include "platform/win32/Win.h"

#include <wbemidl.h>

#include <cstdio>

namespace platform {

using win32::Narrow;
using win32::Wide;

struct Library::Impl {
    HMODULE module = nullptr;
    ~Impl() {
        if (module)
            ::FreeLibrary(module);
    }
};

Library::Library() = default;
Library::~Library() = default;
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;

bool Library::Load(const std::string& name, Library& out) {
    // System libraries only: never one planted beside the program.
    HMODULE m = ::LoadLibraryExW(Wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m)
        return win32::Fail(ERROR_MOD_NOT_FOUND);
    out.impl_ = std::make_unique<Impl>();
    out.impl_->module = m;
    return win32::Ok();
}

bool Library::IsLoaded() const {
    return impl_ && impl_->module;
}

void* Library::GetProcAddress(const std::string& exportName) const {
    if (!IsLoaded()) {
        win32::Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = reinterpret_cast<void*>(::GetProcAddress(impl_->module, exportName.c_str()));
    if (!p)
        win32::Fail(ERROR_PROC_NOT_FOUND);
    return p;
}

void Library::Free() {
    impl_.reset();
}

// ---- WMI ----

namespace {

template <class T> struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p)
            p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

struct ComScope {
    bool ok;
    bool uninit;
    ComScope() {
        HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        uninit = SUCCEEDED(hr);
        ok = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
        if (uninit) // the first initialisation of the process sets its security; others keep theirs
            ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    }
    ~ComScope() {
        if (uninit)
            ::CoUninitialize();
    }
};

std::string VariantText(VARIANT& v) {
    if (v.vt == VT_NULL || v.vt == VT_EMPTY)
        return {};
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* a = v.parray;
        LONG lo = 0, hi = -1;
        ::SafeArrayGetLBound(a, 1, &lo);
        ::SafeArrayGetUBound(a, 1, &hi);
        std::string out;
        for (LONG i = lo; i <= hi; ++i) {
            VARIANT item;
            ::VariantInit(&item);
            item.vt = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
            if (item.vt == VT_VARIANT)
                ::SafeArrayGetElement(a, &i, &item);
            else
                ::SafeArrayGetElement(a, &i, &item.byref);
            if (i > lo)
                out += '|';
            out += VariantText(item);
            ::VariantClear(&item);
        }
        return out;
    }
    if (v.vt == VT_BOOL)
        return v.boolVal ? "True" : "False";
    VARIANT s;
    ::VariantInit(&s);
    std::string out;
    if (SUCCEEDED(::VariantChangeType(&s, &v, VARIANT_ALPHABOOL, VT_BSTR)) && s.bstrVal)
        out = Narrow(std::wstring_view(s.bstrVal, ::SysStringLen(s.bstrVal)));
    ::VariantClear(&s);
    return out;
}

} // namespace

bool WmiQuery(const std::string& wmiNamespace, const std::string& query, WmiTable& out, std::string& error) {
    out.clear();
    ComScope com;
    if (!com.ok) {
        error = "COM unavailable";
        return false;
    }
    ComPtr<IWbemLocator> locator;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator)))) {
        error = "WMI unavailable";
        return false;
    }
    ComPtr<IWbemServices> services;
    BSTR ns = ::SysAllocString(Wide(wmiNamespace).c_str());
    HRESULT hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    ::SysFreeString(ns);
    if (FAILED(hr)) {
        error = "Invalid namespace";
        return false;
    }
    ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    ComPtr<IEnumWbemClassObject> rows;
    BSTR lang = ::SysAllocString(L"WQL");
    BSTR text = ::SysAllocString(Wide(query).c_str());
    hr = services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &rows);
    ::SysFreeString(lang);
    ::SysFreeString(text);
    if (FAILED(hr)) {
        error = static_cast<uint32_t>(hr) == static_cast<uint32_t>(WBEM_E_INVALID_CLASS) ? "Invalid class"
                                                                                         : "Invalid query";
        return false;
    }
    out.push_back({""});
    constexpr size_t kMaxRows = 100000;
    for (size_t n = 1; n <= kMaxRows; ++n) {
        ComPtr<IWbemClassObject> row;
        ULONG got = 0;
        hr = rows->Next(WBEM_INFINITE, 1, &row, &got);
        if (got == 0) {
            if (FAILED(hr) && n == 1) { // WMI reports a bad class or query at the first row
                out.clear();
                error = static_cast<uint32_t>(hr) == static_cast<uint32_t>(WBEM_E_INVALID_CLASS)
                            ? "Invalid class"
                            : "Invalid query";
                return false;
            }
            break;
        }
        if (n == 1) {
            SAFEARRAY* names = nullptr;
            if (SUCCEEDED(row->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names)) && names) {
                LONG lo = 0, hi = -1;
                ::SafeArrayGetLBound(names, 1, &lo);
                ::SafeArrayGetUBound(names, 1, &hi);
                for (LONG i = lo; i <= hi; ++i) {
                    BSTR name = nullptr;
                    if (SUCCEEDED(::SafeArrayGetElement(names, &i, &name)) && name) {
                        out[0].push_back(Narrow(std::wstring_view(name, ::SysStringLen(name))));
                        ::SysFreeString(name);
                    }
                }
                ::SafeArrayDestroy(names);
            }
        }
        std::vector<std::string> line{std::to_string(n)};
        for (size_t c = 1; c < out[0].size(); ++c) {
            VARIANT v;
            ::VariantInit(&v);
            std::wstring name = Wide(out[0][c]);
            line.push_back(SUCCEEDED(row->Get(name.c_str(), 0, &v, nullptr, nullptr)) ? VariantText(v)
                                                                                      : std::string());
            ::VariantClear(&v);
        }
        out.push_back(std::move(line));
    }
    return true;
}

} // namespace platform
