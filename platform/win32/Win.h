#pragma once
// The Windows headers for the backend's own sources. The platform headers come first: they declare
// constants and functions under Windows' own names, which the Windows headers then define as macros.
// The constants keep their values; the function-name macros (GetFileAttributes -> GetFileAttributesW)
// are taken away again, so our definitions keep the names the rest of the program links against.
// Calls into Windows name the W function explicitly.

#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/DeviceInstall.h"
#include "platform/Devices.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Network.h"
#include "platform/Notify.h"
#include "platform/Process.h"
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "platform/Services.h"
#include "platform/System.h"
#include "platform/SystemRestore.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <shlobj.h>
#include <shellapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <dpapi.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <winioctl.h>
// clang-format on

#undef CM_Get_Device_ID
#undef CM_Locate_DevNode
#undef ChangeServiceConfig
#undef CopyFile
#undef CreateDirectory
#undef CreateSymbolicLink
#undef DeleteFile
#undef DiInstallDriver
#undef ExpandEnvironmentStrings
#undef FindFirstChangeNotification
#undef FindWindow
#undef GetCommandLine
#undef GetComputerName
#undef GetCurrentDirectory
#undef GetDiskFreeSpace
#undef GetDriveType
#undef GetEnvironmentVariable
#undef GetFileAttributes
#undef GetLogicalDriveStrings
#undef GetModuleFileName
#undef GetSystemDirectory
#undef GetUserName
#undef GetVersionEx
#undef GetWindowsDirectory
#undef LookupPrivilegeValue
#undef MoveFile
#undef MoveFileEx
#undef OpenSCManager
#undef OpenService
#undef PostMessage
#undef QueryDosDevice
#undef QueryServiceConfig
#undef RegisterWindowMessage
#undef RemoveDirectory
#undef SetCurrentDirectory
#undef SetFileAttributes
#undef SetupCopyOEMInf
#undef SetupDiEnumDriverInfo
#undef SetupDiGetClassDescription
#undef SetupDiGetClassDevs
#undef SetupDiGetDeviceInstallParams
#undef SetupDiGetDeviceInstanceId
#undef SetupDiGetDeviceRegistryProperty
#undef SetupDiGetDriverInfoDetail
#undef SetupDiGetDriverInstallParams
#undef SetupDiOpenDeviceInfo
#undef SetupDiSetDeviceInstallParams
#undef SetupDiSetSelectedDriver
#undef SetupGetInfInformation
#undef SetupQueryInfOriginalFileInformation
#undef SetupScanFileQueue
#undef SetupVerifyInfFile
#undef ShellExecute
#undef ShellExecuteEx
#undef StartService
#undef UpdateDriverForPlugAndPlayDevices

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
std::string Narrow(const wchar_t* wide); // nullptr gives ""

// Sets the platform's last error to `code` (or to Windows' own last error) and returns false.
bool Fail(uint32_t code);
bool FailWin32();
bool Ok(); // ERROR_SUCCESS, true

// A kernel handle closed when it goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& o) noexcept : h_(o.Release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            Reset();
            h_ = o.Release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void Reset(HANDLE h = nullptr) {
        if (Valid())
            ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// A function that a system library may lack (older Windows, Wine): nullptr when missing.
template <class Fn> Fn LoadProc(const wchar_t* module, const char* name) {
    HMODULE m = ::GetModuleHandleW(module);
    if (!m)
        m = ::LoadLibraryW(module);
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

// FILETIME as one 64-bit count.
inline uint64_t FileTime64(const FILETIME& ft) {
    return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

} // namespace platform::win32
