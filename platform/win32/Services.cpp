/*
 * Wraps the service control manager. ScHandle owns an SC_HANDLE inside an Impl that closes it, and
 * ScAccess is how this file reads or installs that handle. Callers open the manager with
 * OpenSCManager, then a service with OpenService, and pass those handles to the status, config and
 * control calls. Those calls turn native structures into ServiceStatus and ServiceConfig. An empty
 * ScHandle yields a null handle, which OpenService rejects and the other calls pass on to the API.
 */
#include "platform/win32/Win.h"

#include <algorithm>

namespace platform {

using win32::Narrow;
using win32::Wide;

struct ScHandle::Impl {
    SC_HANDLE h = nullptr;
    ~Impl() {
        if (h)
            ::CloseServiceHandle(h);
    }
};

struct ScAccess {
    static SC_HANDLE Get(const ScHandle& s) { return s.impl_ ? s.impl_->h : nullptr; }
    // Installs a fresh Impl, closing any handle s held before.
    static void Set(ScHandle& s, SC_HANDLE h) {
        s.impl_ = std::make_unique<ScHandle::Impl>();
        s.impl_->h = h;
    }
};

ScHandle::ScHandle() = default;
ScHandle::~ScHandle() = default;
ScHandle::ScHandle(ScHandle&&) noexcept = default;
ScHandle& ScHandle::operator=(ScHandle&&) noexcept = default;

bool ScHandle::IsOpen() const {
    return impl_ && impl_->h;
}

void ScHandle::Close() {
    impl_.reset();
}

namespace {

void FromNative(const SERVICE_STATUS_PROCESS& s, ServiceStatus& out) {
    out.serviceType = s.dwServiceType;
    out.currentState = s.dwCurrentState;
    out.controlsAccepted = s.dwControlsAccepted;
    out.win32ExitCode = s.dwWin32ExitCode;
    out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    out.checkPoint = s.dwCheckPoint;
    out.waitHint = s.dwWaitHint;
    out.processId = s.dwProcessId;
}

SC_HANDLE Of(const ScHandle& s) {
    return ScAccess::Get(s);
}

} // namespace

bool OpenSCManager(const std::string& machineName, uint32_t access, ScHandle& out) {
    std::wstring machine = Wide(machineName);
    // An empty machine name means the local machine; the database name is left null.
    SC_HANDLE h = ::OpenSCManagerW(machine.empty() ? nullptr : machine.c_str(), nullptr, access);
    if (!h)
        return win32::FailWin32();
    ScAccess::Set(out, h);
    return win32::Ok();
}

bool OpenService(const ScHandle& manager, const std::string& serviceName, uint32_t access, ScHandle& out) {
    if (!Of(manager))
        return win32::Fail(ERROR_INVALID_HANDLE);
    SC_HANDLE h = ::OpenServiceW(Of(manager), Wide(serviceName).c_str(), access);
    if (!h)
        return win32::FailWin32();
    ScAccess::Set(out, h);
    return win32::Ok();
}

bool QueryServiceStatus(const ScHandle& service, ServiceStatus& out) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(Of(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                                &needed))
        return win32::FailWin32();
    FromNative(s, out);
    return win32::Ok();
}

bool QueryServiceConfig(const ScHandle& service, ServiceConfig* out, uint32_t bufferSize,
                        uint32_t& bytesNeeded) {
    // Probes the size first and expects ERROR_INSUFFICIENT_BUFFER; any other outcome counts as
    // failure. bytesNeeded is set from the native size. out is filled only if it is non-null and
    // bufferSize covers that size, so a caller can probe with a null out.
    DWORD needed = 0;
    ::QueryServiceConfigW(Of(service), nullptr, 0, &needed);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return win32::FailWin32();
    std::string buf(needed, '\0');
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(Of(service), c, needed, &needed))
        return win32::FailWin32();
    bytesNeeded = needed;
    if (!out || bufferSize < needed)
        return win32::Fail(ERROR_INSUFFICIENT_BUFFER);
    out->serviceType = c->dwServiceType;
    out->startType = c->dwStartType;
    out->errorControl = c->dwErrorControl;
    out->binaryPathName = Narrow(c->lpBinaryPathName);
    out->loadOrderGroup = Narrow(c->lpLoadOrderGroup);
    out->tagId = c->dwTagId;
    out->dependencies.clear();
    // Dependencies are one block of null-terminated names ending in an empty one: L"A\0B\0\0"
    // yields "A" and "B".
    for (const wchar_t* d = c->lpDependencies; d && *d; d += std::wcslen(d) + 1)
        out->dependencies.push_back(Narrow(d));
    out->serviceStartName = Narrow(c->lpServiceStartName);
    out->displayName = Narrow(c->lpDisplayName);
    return win32::Ok();
}

bool ChangeServiceConfig(const ScHandle& service, uint32_t serviceType, uint32_t startType,
                         uint32_t errorControl) {
    // Only the three numbers are passed. Each string, tag and password argument is null, which
    // leaves those settings as they are.
    return ::ChangeServiceConfigW(Of(service), serviceType, startType, errorControl, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr)
               ? win32::Ok()
               : win32::FailWin32();
}

bool StartService(const ScHandle& service) {
    return ::StartServiceW(Of(service), 0, nullptr) ? win32::Ok() : win32::FailWin32();
}

bool ControlService(const ScHandle& service, uint32_t control, ServiceStatus& status) {
    SERVICE_STATUS s{};
    if (!::ControlService(Of(service), control, &s))
        return win32::FailWin32();
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    // The control has already succeeded, so a failing status query still returns success. In that
    // case the control's reply is copied instead, with processId and serviceSpecificExitCode left
    // zero.
    if (::QueryServiceStatusEx(Of(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p,
                               &needed)) {
        FromNative(p, status);
    } else {
        status = {};
        status.serviceType = s.dwServiceType;
        status.currentState = s.dwCurrentState;
        status.controlsAccepted = s.dwControlsAccepted;
        status.win32ExitCode = s.dwWin32ExitCode;
        status.checkPoint = s.dwCheckPoint;
        status.waitHint = s.dwWaitHint;
    }
    return win32::Ok();
}

bool EnumServices(const ScHandle& manager, std::vector<std::string>& names) {
    names.clear();
    DWORD needed = 0, count = 0, resume = 0;
    std::string buf;
    // The first round passes an empty buffer, which fails with ERROR_MORE_DATA and reports the
    // size needed. The buffer is then regrown to at least 4096 bytes, and resume continues where
    // the last round stopped. Entries that fit are taken every round, and after 1000 rounds
    // whatever was collected is returned as success.
    for (int round = 0; round < 1000; ++round) {
        BOOL ok = ::EnumServicesStatusExW(Of(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                          reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size()),
                                          &needed, &count, &resume, nullptr);
        DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
        if (!ok && e != ERROR_MORE_DATA)
            return win32::Fail(e);
        const auto* items = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
        // The name pointers point into buf, so they are narrowed before buf is reassigned.
        for (DWORD i = 0; i < count; ++i)
            names.push_back(Narrow(items[i].lpServiceName));
        if (ok)
            break;
        buf.assign(std::max<size_t>(needed, 4096), '\0');
    }
    // Sorted by the byte order of the narrowed names.
    std::sort(names.begin(), names.end());
    return win32::Ok();
}

} // namespace platform
