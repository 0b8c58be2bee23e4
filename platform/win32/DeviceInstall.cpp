/*
 * Adapts setupapi and newdev device-install calls to a UTF-8 interface. Strings are widened on the
 * way in and narrowed on the way out, and null string arguments become empty strings. Results go
 * through Ok, Fail and FailWin32. Entry points missing from import libraries are looked up once at
 * run time and report ERROR_CALL_NOT_IMPLEMENTED when absent. Native file queues are handed out as
 * small numbers kept in a process-wide table that every queue function consults.
 */
#include "platform/win32/Devices.h"

#include <cstring>
#include <mutex>

namespace platform {

using win32::Fail;
using win32::FailWin32;
using win32::Narrow;
using win32::Ok;
using win32::Wide;

// The reboot flag is written whenever a pointer is given, even after a failed call.
bool UpdateDriverForPlugAndPlayDevices(const char* hardwareId, const char* fullInfPath, uint32_t installFlags,
                                       bool* rebootRequired) {
    BOOL reboot = FALSE;
    BOOL ok = ::UpdateDriverForPlugAndPlayDevicesW(nullptr, Wide(hardwareId ? hardwareId : "").c_str(),
                                                   Wide(fullInfPath ? fullInfPath : "").c_str(), installFlags,
                                                   &reboot);
    if (rebootRequired)
        *rebootRequired = reboot != FALSE;
    return ok ? Ok() : FailWin32();
}

bool DiInstallDriver(const char* infPath, uint32_t flags, bool* needReboot) {
    // Vista and later; MinGW's import library lacks it, so it is looked up at run time.
    using Fn = BOOL(WINAPI*)(HWND, PCWSTR, DWORD, PBOOL);
    // A function-local static, so the DLL lookup happens once per process.
    static Fn fn = win32::LoadProc<Fn>(L"newdev.dll", "DiInstallDriverW");
    if (!fn)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    BOOL reboot = FALSE;
    BOOL ok = fn(nullptr, Wide(infPath ? infPath : "").c_str(), flags, &reboot);
    if (needReboot)
        *needReboot = reboot != FALSE;
    return ok ? Ok() : FailWin32();
}

bool DiUninstallDevice(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t flags, bool* needReboot) {
    ::SP_DEVINFO_DATA* nd = win32::NativeElement(set, data);
    // NativeElement supplies any error itself; this function only returns false.
    if (!nd)
        return false;
    using Fn = BOOL(WINAPI*)(HWND, HDEVINFO_NATIVE, ::SP_DEVINFO_DATA*, DWORD, PBOOL);
    static Fn fn = win32::LoadProc<Fn>(L"newdev.dll", "DiUninstallDevice");
    if (!fn)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    BOOL reboot = FALSE;
    BOOL ok = fn(nullptr, set->h, nd, flags, &reboot);
    if (needReboot)
        *needReboot = reboot != FALSE;
    return ok ? Ok() : FailWin32();
}

bool SetupCopyOEMInf(const char* sourceInfFileName, const char* oemSourceMediaLocation,
                     uint32_t oemSourceMediaType, uint32_t copyStyle, char* destination, uint32_t bufferChars,
                     uint32_t* requiredChars) {
    std::wstring media = oemSourceMediaLocation ? Wide(oemSourceMediaLocation) : std::wstring();
    wchar_t dest[MAX_PATH];
    if (!::SetupCopyOEMInfW(Wide(sourceInfFileName ? sourceInfFileName : "").c_str(),
                            oemSourceMediaLocation ? media.c_str() : nullptr, oemSourceMediaType, copyStyle,
                            dest, MAX_PATH, nullptr, nullptr))
        return FailWin32();
    // A null buffer with zero size only asks for the length, including the terminator. For
    // example, a 20-byte UTF-8 path gives 21.
    if (!destination && bufferChars == 0) {
        if (requiredChars)
            *requiredChars = static_cast<uint32_t>(Narrow(dest).size() + 1);
        return Ok();
    }
    // PutUtf8 copies the text or handles a buffer that is too small, and reports the required
    // length.
    return win32::PutUtf8(Narrow(dest), destination, bufferChars, requiredChars);
}

bool SetupGetInfDriverStoreLocation(const char* fileName, std::string& driverStoreLocation) {
    using Fn = BOOL(WINAPI*)(PCWSTR, PSP_ALTPLATFORM_INFO, PCWSTR, PWSTR, DWORD, PDWORD);
    static Fn fn = win32::LoadProc<Fn>(L"setupapi.dll", "SetupGetInfDriverStoreLocationW");
    if (!fn)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    wchar_t buf[MAX_PATH];
    if (!fn(Wide(fileName ? fileName : "").c_str(), nullptr, nullptr, buf, MAX_PATH, nullptr))
        return FailWin32();
    driverStoreLocation = Narrow(buf);
    return Ok();
}

bool SetupVerifyInfFile(const char* infName, InfSignerInfo* signerInfo) {
    // Not every setupapi.dll exports it (Wine's does not): looked up at run time.
    using Fn = BOOL(WINAPI*)(PCWSTR, PSP_ALTPLATFORM_INFO, PSP_INF_SIGNER_INFO_W);
    static Fn fn = win32::LoadProc<Fn>(L"setupapi.dll", "SetupVerifyInfFileW");
    if (!fn)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    SP_INF_SIGNER_INFO_W si{};
    si.cbSize = sizeof si;
    if (!fn(Wide(infName ? infName : "").c_str(), nullptr, &si))
        return FailWin32();
    if (signerInfo) {
        signerInfo->catalogFile = Narrow(si.CatalogFile);
        signerInfo->digitalSigner = Narrow(si.DigitalSigner);
        signerInfo->digitalSignerVersion = Narrow(si.DigitalSignerVersion);
    }
    return Ok();
}

namespace {

// SetupGetInfInformationW's record in a buffer of its size.
bool InfRecord(const std::wstring& spec, std::string& buf) {
    DWORD need = 0;
    ::SetupGetInfInformationW(spec.c_str(), INFINFO_DEFAULT_SEARCH, nullptr, 0, &need);
    if (need == 0)
        return FailWin32();
    buf.assign(need, '\0');
    return ::SetupGetInfInformationW(spec.c_str(), INFINFO_DEFAULT_SEARCH,
                                     reinterpret_cast<PSP_INF_INFORMATION>(buf.data()), need, &need) ||
           FailWin32();
}

} // namespace

bool SetupGetInfInformation(const char* infSpec, InfInformation* info) {
    std::string buf;
    if (!InfRecord(Wide(infSpec ? infSpec : ""), buf))
        return false;
    auto* rec = reinterpret_cast<PSP_INF_INFORMATION>(buf.data());
    wchar_t name[MAX_PATH];
    // Index 0 takes the first INF file named in the record.
    if (!::SetupQueryInfFileInformationW(rec, 0, name, MAX_PATH, nullptr))
        return FailWin32();
    if (info) {
        info->infName = Narrow(name);
        info->infStyle = rec->InfStyle;
    }
    return Ok();
}

bool SetupQueryInfOriginalFileInformation(const InfInformation& info, InfOriginalFileInfo* original,
                                          const AltPlatformInfo* altPlatform) {
    std::string buf;
    if (!InfRecord(Wide(info.infName), buf))
        return false;
    SP_ORIGINAL_FILE_INFO_W of{};
    of.cbSize = sizeof of;
    SP_ALTPLATFORM_INFO_V2 alt{};
    // The alternate platform is filled in and passed only when the caller supplies one. Otherwise
    // null is passed.
    if (altPlatform) {
        alt.cbSize = sizeof alt;
        alt.Platform = altPlatform->platform;
        alt.MajorVersion = altPlatform->majorVersion;
        alt.MinorVersion = altPlatform->minorVersion;
        alt.ProcessorArchitecture = altPlatform->processorArchitecture;
    }
    if (!::SetupQueryInfOriginalFileInformationW(reinterpret_cast<PSP_INF_INFORMATION>(buf.data()), 0,
                                                 altPlatform ? &alt : nullptr, &of))
        return FailWin32();
    if (original) {
        original->originalInfName = Narrow(of.OriginalInfName);
        original->originalCatalogName = Narrow(of.OriginalCatalogName);
    }
    return Ok();
}

// ---- file queues ----

namespace {

std::mutex g_queuesMutex;
// A number is its slot index plus 1, so 0 is never valid. Closed slots are not reused, so a stale
// number fails instead of reaching another queue.
std::vector<void*> g_queues; // index + 1 is the number handed out; nullptr once closed

} // namespace

// Returns the existing number if this native queue is already in the table, otherwise appends it.
// For example, the first queue gets 1 and the second gets 2. A null queue gives INVALID_FILEQUEUE.
HSPFILEQ win32::QueueId(void* native) {
    if (!native)
        return INVALID_FILEQUEUE;
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    for (size_t i = 0; i < g_queues.size(); ++i)
        if (g_queues[i] == native)
            return static_cast<HSPFILEQ>(i + 1);
    g_queues.push_back(native);
    return static_cast<HSPFILEQ>(g_queues.size());
}

void* win32::NativeQueue(HSPFILEQ id) {
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    // Out-of-range numbers and closed slots both give nullptr.
    return id >= 1 && id <= g_queues.size() ? g_queues[id - 1] : nullptr;
}

HSPFILEQ SetupOpenFileQueue() {
    ::HSPFILEQ q = ::SetupOpenFileQueue();
    if (q == INVALID_HANDLE_VALUE) {
        FailWin32();
        return INVALID_FILEQUEUE;
    }
    return win32::QueueId(q);
}

// The slot is cleared under the lock, so a second close of the same number fails with
// ERROR_INVALID_HANDLE. The native close runs after the lock is released.
bool SetupCloseFileQueue(HSPFILEQ queue) {
    void* q = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        if (queue < 1 || queue > g_queues.size() || !g_queues[queue - 1])
            return Fail(ERROR_INVALID_HANDLE);
        q = g_queues[queue - 1];
        g_queues[queue - 1] = nullptr;
    }
    return ::SetupCloseFileQueue(q) ? Ok() : FailWin32();
}

bool SetupDiSetSelectedDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA* driverInfo) {
    return win32::SelectDriver(set, data, driverInfo);
}

bool SetupDiCallClassInstaller(uint32_t installFunction, HDEVINFO set, SP_DEVINFO_DATA* data) {
    ::SP_DEVINFO_DATA* nd = data ? win32::NativeElement(set, data) : nullptr;
    if (data && !nd)
        return false;
    if (!win32::ValidSet(set))
        return Fail(ERROR_INVALID_HANDLE);
    return ::SetupDiCallClassInstaller(installFunction, set->h, nd) ? Ok() : FailWin32();
}

namespace {

struct ScanContext {
    const std::function<bool(const QueuedFile&)>* callback;
    bool stopped = false;
};

// Only signer-info notifications reach the callback, and all others continue. A false return from
// the callback cancels the scan, and the flag records that the cancel came from the caller.
UINT CALLBACK ScanCallback(void* context, UINT notification, UINT_PTR param1, UINT_PTR) {
    auto* ctx = static_cast<ScanContext*>(context);
    if (notification != SPFILENOTIFY_QUEUESCAN_SIGNERINFO)
        return NO_ERROR;
    const auto* fp = reinterpret_cast<const FILEPATHS_SIGNERINFO_W*>(param1);
    QueuedFile f;
    f.target = Narrow(fp->Target);
    f.source = Narrow(fp->Source);
    f.digitalSigner = Narrow(fp->DigitalSigner);
    f.catalogFile = Narrow(fp->CatalogFile);
    f.win32Error = fp->Win32Error;
    if ((*ctx->callback)(f))
        return NO_ERROR;
    ctx->stopped = true;
    return ERROR_CANCELLED;
}

} // namespace

bool SetupScanFileQueue(HSPFILEQ queue, const std::function<bool(const QueuedFile&)>& callback) {
    void* q = win32::NativeQueue(queue);
    if (!q)
        return Fail(ERROR_INVALID_HANDLE);
    ScanContext ctx{&callback};
    DWORD result = 0;
    BOOL ok = ::SetupScanFileQueueW(q, SPQ_SCAN_USE_CALLBACK_SIGNERINFO, nullptr,
                                    reinterpret_cast<PSP_FILE_CALLBACK_W>(ScanCallback), &ctx, &result);
    // A cancel from the callback is reported as ERROR_CANCELLED whatever the native call returned.
    if (ctx.stopped)
        return Fail(ERROR_CANCELLED);
    return ok ? Ok() : FailWin32();
}

bool MoveFileEx(const char* from, const char* to, uint32_t flags) {
    std::wstring wto = to ? Wide(to) : std::wstring();
    // A null or empty target is passed as a null pointer.
    return ::MoveFileExW(Wide(from ? from : "").c_str(), wto.empty() ? nullptr : wto.c_str(), flags)
               ? Ok()
               : FailWin32();
}

// ---- readers: Windows reads its packages itself; kept for callers that ask ----

namespace {
// A function-local static with no lock around it. GetDeviceInstallReaders hands back a copy.
DeviceInstallReaders& Readers() {
    static DeviceInstallReaders readers;
    return readers;
}
} // namespace

void SetDeviceInstallReaders(DeviceInstallReaders readers) {
    Readers() = std::move(readers);
}

DeviceInstallReaders GetDeviceInstallReaders() {
    return Readers();
}

bool HasDeviceInstallReaders() {
    // True when a readInf reader has been stored.
    return static_cast<bool>(Readers().readInf);
}

} // namespace platform
