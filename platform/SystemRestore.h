#pragma once
// System Restore as programs reach it: the WMI class SystemRestore (namespace root\default) that lists
// the restore points, and the client library "SrClient.dll" whose export SRSetRestorePointA opens and
// closes one. The library is loaded by name at run time, as on Windows, where it may be missing.
//
// With the simulated backend the restore points are a list of the machine (state.db) and the library
// is present when the machine's System32 holds "srclient.dll"; System Restore is switched off by the
// registry value HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\SystemRestore "DisableSR" = 1.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// RESTOREPOINTINFOA.dwEventType
constexpr uint32_t BEGIN_SYSTEM_CHANGE = 100;
constexpr uint32_t END_SYSTEM_CHANGE = 101;
constexpr uint32_t BEGIN_NESTED_SYSTEM_CHANGE = 102;
constexpr uint32_t END_NESTED_SYSTEM_CHANGE = 103;
// RESTOREPOINTINFOA.dwRestorePtType
constexpr uint32_t APPLICATION_INSTALL = 0;
constexpr uint32_t APPLICATION_UNINSTALL = 1;
constexpr uint32_t DEVICE_DRIVER_INSTALL = 10;
constexpr uint32_t MODIFY_SETTINGS = 12;
constexpr uint32_t CANCELLED_OPERATION = 13;

constexpr size_t MAX_DESC = 64;

#pragma pack(push, 1)
struct RESTOREPOINTINFOA {
    uint32_t dwEventType;
    uint32_t dwRestorePtType;
    int64_t llSequenceNumber;
    char szDescription[MAX_DESC];
};
struct STATEMGRSTATUS {
    uint32_t nStatus;
    int64_t llSequenceNumber;
};
#pragma pack(pop)
static_assert(sizeof(RESTOREPOINTINFOA) == 80 && sizeof(STATEMGRSTATUS) == 12);

using SRSetRestorePointAProc = int32_t (*)(const RESTOREPOINTINFOA* info, STATEMGRSTATUS* status);

// A system library loaded at run time (LoadLibrary / GetProcAddress / FreeLibrary), freed when it goes.
class Library {
public:
    Library();
    ~Library();
    Library(Library&&) noexcept;
    Library& operator=(Library&&) noexcept;

    // ERROR_MOD_NOT_FOUND when the system has no such library.
    static bool Load(const std::string& name, Library& out);
    bool IsLoaded() const;
    // nullptr with ERROR_PROC_NOT_FOUND when the library has no such export.
    void* GetProcAddress(const std::string& exportName) const;
    void Free();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The result of a WMI query: row 0 is the header with the property names from column 1 on, rows 1..N
// one object each with every value as text (integers in decimal, arrays joined with "|", date-times as
// "yyyymmddHHMMSS.ffffff+ooo"). Column 0 holds the row number.
using WmiTable = std::vector<std::vector<std::string>>;

// Runs a WQL query in a namespace of this computer. False with the error text ("Invalid namespace",
// "Invalid class", "Invalid query") when WMI refuses it; a query without results gives the header only.
bool WmiQuery(const std::string& wmiNamespace, const std::string& query, WmiTable& out, std::string& error);

} // namespace platform
