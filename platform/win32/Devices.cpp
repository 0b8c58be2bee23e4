// The Setup API and Configuration Manager over setupapi.dll / cfgmgr32.dll. The interface keeps the
// 32-bit records of a 32-bit program; the native records of this process stay in the set, and the
// caller's copy points at them through its Reserved field.

#include "platform/win32/Devices.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {

using win32::Fail;
using win32::FailWin32;
using win32::Narrow;
using win32::Ok;
using win32::Wide;

namespace win32 {

namespace {

// Guards g_sets; every lookup, insert and erase of a set handle takes this lock.
std::mutex g_setsMutex;
// Every set given out by Register and not yet destroyed. The caller's HDEVINFO is the DevInfoSet
// pointer itself, so membership here is the only thing that makes a handle usable.
std::set<DevInfoSet*> g_sets;

} // namespace

// Returns the handle unchanged when it is registered and nullptr otherwise; it sets no error, so
// each caller picks its own code.
DevInfoSet* ValidSet(HDEVINFO set) {
    std::lock_guard<std::mutex> lock(g_setsMutex);
    return g_sets.count(set) ? set : nullptr;
}

::SP_DEVINFO_DATA* NativeElement(HDEVINFO set, const SP_DEVINFO_DATA* data) {
    // The set is checked before the record, so a bad handle reports ERROR_INVALID_HANDLE even when
    // the record is also bad.
    DevInfoSet* s = ValidSet(set);
    if (!s) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        Fail(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Reserved holds index + 1 as written by Publish, so 0 never names an element. The DevInst
    // check guards the fast path: a Reserved of 3 gives elements[2] only if its DevInst matches,
    // and otherwise the whole set is scanned by DevInst. The pointer returned points into the
    // vector and stays valid only until the next Publish on this set.
    size_t i = data->Reserved;
    if (i >= 1 && i <= s->elements.size() && s->elements[i - 1].native.DevInst == data->DevInst)
        return &s->elements[i - 1].native;
    for (auto& e : s->elements)
        if (e.native.DevInst == data->DevInst)
            return &e.native;
    // No element of this set has the caller's DevInst.
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// Finds the Element that owns the native record by comparing addresses; on failure NativeElement
// has already set the last error. The final nullptr is reached only if the pointer does not lie in
// this set's elements.
DevInfoSet::Element* ElementOf(HDEVINFO set, const SP_DEVINFO_DATA* data) {
    ::SP_DEVINFO_DATA* n = NativeElement(set, data);
    if (!n)
        return nullptr;
    for (auto& e : set->elements)
        if (&e.native == n)
            return &e;
    return nullptr;
}

// need counts the NUL, so "PCI" needs 4. required is written before the size check, which lets a
// caller pass a null buffer to learn the size; with chars 3 the call fails and nothing is copied.
bool PutUtf8(const std::string& text, char* buffer, uint32_t chars, uint32_t* required) {
    uint32_t need = static_cast<uint32_t>(text.size() + 1);
    if (required)
        *required = need;
    if (!buffer || chars < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), need);
    return Ok();
}

} // namespace win32

namespace {

using win32::DevInfoSet;

// Our record for the native element, remembered in the set.
void Publish(DevInfoSet& s, const ::SP_DEVINFO_DATA& native, SP_DEVINFO_DATA* out) {
    // One element per DevInst: a device met again, by enumeration or by open, has its native
    // record refreshed in place rather than a second entry added.
    size_t index = 0;
    for (; index < s.elements.size(); ++index)
        if (s.elements[index].native.DevInst == native.DevInst)
            break;
    if (index == s.elements.size())
        s.elements.push_back({native, {}});
    else
        s.elements[index].native = native;
    // The caller's ClassGuid has a different type from the native GUID but the same size, so its
    // bytes are copied.
    std::memcpy(static_cast<void*>(&out->ClassGuid), &native.ClassGuid, sizeof(GUID));
    out->DevInst = native.DevInst;
    // Index + 1, so the first element published gets Reserved 1.
    out->Reserved = static_cast<uint32_t>(index + 1);
}

// The new set is owned through g_sets until SetupDiDestroyDeviceInfoList removes and deletes it.
HDEVINFO Register(HDEVINFO_NATIVE h) {
    auto* s = new DevInfoSet;
    s->h = h;
    std::lock_guard<std::mutex> lock(win32::g_setsMutex);
    win32::g_sets.insert(s);
    return s;
}

// Copies at most N - 1 characters and always ends with a NUL: with N = 4, "ABCDE" becomes "ABC".
// The source must be NUL-terminated when it is shorter than that.
template <size_t N> void CopyWide(char16_t (&to)[N], const wchar_t* from) {
    size_t i = 0;
    for (; i + 1 < N && from[i]; ++i)
        to[i] = static_cast<char16_t>(from[i]);
    to[i] = 0;
}

// Reads no more than N - 1 characters of the fixed-size source, so the destination must hold N.
template <size_t N> void CopyWideBack(wchar_t* to, const char16_t (&from)[N]) {
    size_t i = 0;
    for (; i + 1 < N && from[i]; ++i)
        to[i] = static_cast<wchar_t>(from[i]);
    to[i] = 0;
}

} // namespace

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, uint32_t flags) {
    // Without a class GUID the only accepted request is one for all classes.
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_DEVINFO_HANDLE;
    }
    // A null and an empty enumerator both reach the native call as nullptr.
    std::wstring en = enumerator ? Wide(enumerator) : std::wstring();
    HDEVINFO_NATIVE h = ::SetupDiGetClassDevsW(reinterpret_cast<const ::GUID*>(classGuid),
                                               en.empty() ? nullptr : en.c_str(), nullptr, flags);
    if (h == INVALID_HANDLE_VALUE) {
        FailWin32();
        return INVALID_DEVINFO_HANDLE;
    }
    Ok();
    return Register(h);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid) {
    HDEVINFO_NATIVE h = ::SetupDiCreateDeviceInfoList(reinterpret_cast<const ::GUID*>(classGuid), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailWin32();
        return INVALID_DEVINFO_HANDLE;
    }
    Ok();
    return Register(h);
}

// The handle is removed under the lock before anything else. If two threads destroy the same set,
// only one finds it, and that one alone destroys the native list and deletes the record. The
// native call's result is not checked.
bool SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    {
        std::lock_guard<std::mutex> lock(win32::g_setsMutex);
        if (!win32::g_sets.erase(set))
            return Fail(ERROR_INVALID_HANDLE);
    }
    ::SetupDiDestroyDeviceInfoList(set->h);
    delete set;
    return Ok();
}

// Past the last element the native call fails, and FailWin32 passes its code on, so callers can
// loop until this returns false. Each success adds or refreshes the element through Publish.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = win32::ValidSet(set);
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    ::SP_DEVINFO_DATA nd{};
    nd.cbSize = sizeof nd;
    if (!::SetupDiEnumDeviceInfo(s->h, index, &nd))
        return FailWin32();
    Publish(*s, nd, data);
    return Ok();
}

bool SetupDiOpenDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t flags, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = win32::ValidSet(set);
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    // data is optional here, unlike in enumeration.
    if (data && data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    ::SP_DEVINFO_DATA nd{};
    nd.cbSize = sizeof nd;
    // A null instance id is sent as an empty string.
    if (!::SetupDiOpenDeviceInfoW(s->h, Wide(instanceId ? instanceId : "").c_str(), nullptr, flags, &nd))
        return FailWin32();
    SP_DEVINFO_DATA ours{};
    ours.cbSize = sizeof ours;
    // Without a caller record a throwaway one is used, so the opened device still becomes an
    // element of the set.
    Publish(*s, nd, data ? data : &ours);
    return Ok();
}

// Scans through this file's own enumeration so that every device it visits is published into the
// set. Ids are compared case-insensitively as UTF-8. When nothing matches, *index receives the
// number of elements enumerated.
bool SetupDiFindDeviceInfo(HDEVINFO set, const char* instanceId, uint32_t* index, SP_DEVINFO_DATA* data) {
    if (!win32::ValidSet(set))
        return Fail(ERROR_INVALID_HANDLE);
    std::string wanted = instanceId ? instanceId : "";
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    uint32_t i = 0;
    // The loop stops at the first enumeration failure of any kind, and that case is reported as
    // ERROR_NO_MORE_ITEMS.
    for (; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        char id[512];
        // An id that does not fit in 512 bytes fails PutUtf8 and is skipped rather than ending the
        // scan.
        if (SetupDiGetDeviceInstanceId(set, &d, id, sizeof id, nullptr) &&
            ::_stricmp(id, wanted.c_str()) == 0) {
            if (index)
                *index = i;
            if (data)
                *data = d;
            return Ok();
        }
    }
    if (index)
        *index = i;
    return Fail(ERROR_NO_MORE_ITEMS);
}

bool SetupDiGetDeviceInstanceId(HDEVINFO set, const SP_DEVINFO_DATA* data, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars) {
    ::SP_DEVINFO_DATA* nd = win32::NativeElement(set, data);
    if (!nd)
        return false;
    // MAX_DEVICE_ID_LEN + 1 wide characters hold the longest device id plus its NUL.
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    if (!::SetupDiGetDeviceInstanceIdW(set->h, nd, id, MAX_DEVICE_ID_LEN + 1, nullptr))
        return FailWin32();
    // The size reported is in UTF-8 bytes, which can differ from the native count of wide
    // characters.
    return win32::PutUtf8(Narrow(id), buffer, bufferChars, requiredChars);
}

bool SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                      uint32_t* regType, uint8_t* buffer, uint32_t bufferSize,
                                      uint32_t* requiredSize) {
    ::SP_DEVINFO_DATA* nd = win32::NativeElement(set, data);
    if (!nd)
        return false;
    DWORD type = 0, required = 0;
    // The caller's buffer goes straight to the wide API, so string data comes back as UTF-16
    // bytes. The error is captured at once and the sizes are written on failure too, so an
    // ERROR_INSUFFICIENT_BUFFER call still tells the caller how much room is needed.
    BOOL ok = ::SetupDiGetDeviceRegistryPropertyW(set->h, nd, property, &type, buffer, bufferSize, &required);
    DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    if (regType)
        *regType = type;
    if (requiredSize)
        *requiredSize = required;
    return ok ? Ok() : Fail(e);
}

namespace {

using GetDevicePropertyFn = BOOL(WINAPI*)(HDEVINFO_NATIVE, ::SP_DEVINFO_DATA*, const ::DEVPROPKEY*,
                                          ::DEVPROPTYPE*, BYTE*, DWORD, DWORD*, DWORD);

// The export is looked up once, on first use, through a function-local static; it is nullptr when
// setupapi.dll does not provide it.
GetDevicePropertyFn DevicePropertyFn() {
    static GetDevicePropertyFn fn =
        win32::LoadProc<GetDevicePropertyFn>(L"setupapi.dll", "SetupDiGetDevicePropertyW");
    return fn;
}

} // namespace

bool SetupDiGetDevicePropertyAvailable() {
    return DevicePropertyFn() != nullptr;
}

bool SetupDiGetDeviceProperty(HDEVINFO set, const SP_DEVINFO_DATA* data, const DEVPROPKEY* key,
                              DEVPROPTYPE* propertyType, uint8_t* buffer, uint32_t bufferSize,
                              uint32_t* requiredSize, uint32_t flags) {
    GetDevicePropertyFn fn = DevicePropertyFn();
    // The export check comes first, so without it every call fails with ERROR_CALL_NOT_IMPLEMENTED
    // whatever its arguments.
    if (!fn)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    ::SP_DEVINFO_DATA* nd = win32::NativeElement(set, data);
    if (!nd)
        return false;
    // Same size, so the caller's key can be passed to the native API by reinterpret_cast.
    static_assert(sizeof(DEVPROPKEY) == sizeof(::DEVPROPKEY));
    ::DEVPROPTYPE type = 0;
    DWORD required = 0;
    BOOL ok = fn(set->h, nd, reinterpret_cast<const ::DEVPROPKEY*>(key), &type, buffer, bufferSize, &required,
                 flags);
    DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    if (propertyType)
        *propertyType = type;
    if (requiredSize)
        *requiredSize = required;
    return ok ? Ok() : Fail(e);
}

bool SetupDiGetClassDescription(const GUID* classGuid, char* buffer, uint32_t bufferChars,
                                uint32_t* requiredChars) {
    if (!classGuid || IsNullGuid(*classGuid))
        return Fail(ERROR_INVALID_CLASS);
    wchar_t desc[LINE_LEN + 1] = {};
    // Only LINE_LEN characters are offered to the API, which keeps the last slot of the LINE_LEN +
    // 1 buffer free for the NUL forced below.
    if (::SetupDiGetClassDescriptionW(reinterpret_cast<const ::GUID*>(classGuid), desc, LINE_LEN, nullptr)) {
        desc[LINE_LEN] = 0; // a registry string need not end in NUL
        return win32::PutUtf8(Narrow(desc), buffer, bufferChars, requiredChars);
    }
    // A class key without a description (Wine's display class) is named by its "Class" value.
    RegKey key;
    // The key path is the class GUID in string form under the machine's Class key.
    if (RegKey::Open(HKey::LocalMachine,
                     "SYSTEM\\CurrentControlSet\\Control\\Class\\" + GuidToString(*classGuid),
                     KEY_QUERY_VALUE, key) != ERROR_SUCCESS)
        return Fail(ERROR_INVALID_CLASS);
    RegValue name;
    // A missing or empty Class value is treated like a missing class.
    if (key.QueryValue("Class", name) != ERROR_SUCCESS || name.AsString().empty())
        return Fail(ERROR_INVALID_CLASS);
    return win32::PutUtf8(name.AsString(), buffer, bufferChars, requiredChars);
}

// ---- install parameters ----

namespace {

// The element's (or the set's) native install parameters as they are now.
bool NativeInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t cbSize, ::SP_DEVINFO_DATA*& nd,
                         SP_DEVINSTALL_PARAMS_W& np) {
    // Callers pass cbSize 0 for a null params pointer, so it is rejected here before they
    // dereference it. With data, the element lookup also checks the set; without data, nd stays
    // null and the native calls work on the set-wide parameters.
    if (cbSize != sizeof(SP_DEVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    nd = data ? win32::NativeElement(set, data) : nullptr;
    if (data && !nd)
        return false;
    if (!win32::ValidSet(set))
        return Fail(ERROR_INVALID_HANDLE);
    np = {};
    np.cbSize = sizeof np;
    // Returns false with the native error when the read fails.
    return ::SetupDiGetDeviceInstallParamsW(set->h, nd, &np) || FailWin32();
}

} // namespace

// Only Flags, FlagsEx, FileQueue and DriverPath are carried over; the native queue becomes this
// program's queue number.
bool SetupDiGetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS* params) {
    ::SP_DEVINFO_DATA* nd = nullptr;
    SP_DEVINSTALL_PARAMS_W np;
    if (!NativeInstallParams(set, data, params ? params->cbSize : 0, nd, np))
        return false;
    params->Flags = np.Flags;
    params->FlagsEx = np.FlagsEx;
    params->FileQueue = win32::QueueId(np.FileQueue);
    CopyWide(params->DriverPath, np.DriverPath);
    return Ok();
}

// Read-modify-write: np was just filled from the native side, so every field the caller's record
// lacks keeps its current native value.
bool SetupDiSetDeviceInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* data,
                                   const SP_DEVINSTALL_PARAMS* params) {
    ::SP_DEVINFO_DATA* nd = nullptr;
    SP_DEVINSTALL_PARAMS_W np;
    if (!NativeInstallParams(set, data, params ? params->cbSize : 0, nd, np))
        return false;
    np.Flags = params->Flags;
    np.FlagsEx = params->FlagsEx;
    // The caller's queue number is turned back into the native queue before the write.
    np.FileQueue = win32::NativeQueue(params->FileQueue);
    CopyWideBack(np.DriverPath, params->DriverPath);
    return ::SetupDiSetDeviceInstallParamsW(set->h, nd, &np) ? Ok() : FailWin32();
}

// ---- driver lists ----

namespace {

// Reserved = index + 1 points into the element's cached list for this driver type, where
// NativeDriver finds the native record again.
void FromNative(const SP_DRVINFO_DATA_V2_W& n, uint32_t index, SP_DRVINFO_DATA* out) {
    out->DriverType = n.DriverType;
    out->Reserved = index + 1;
    CopyWide(out->Description, n.Description);
    CopyWide(out->MfgName, n.MfgName);
    CopyWide(out->ProviderName, n.ProviderName);
    out->DriverDate = win32::FileTime64(n.DriverDate);
    out->DriverVersion = n.DriverVersion;
}

// The native record behind the caller's copy.
SP_DRVINFO_DATA_V2_W* NativeDriver(DevInfoSet::Element& e, const SP_DRVINFO_DATA* info) {
    // The list is picked by the record's own DriverType; operator[] makes an empty list for a type
    // never enumerated, and every Reserved then fails the range check.
    if (!info || info->cbSize != sizeof(SP_DRVINFO_DATA)) {
        Fail(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    auto& list = e.drivers[info->DriverType];
    size_t i = info->Reserved;
    if (i >= 1 && i <= list.size())
        return &list[i - 1];
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
}

} // namespace

// The cache is cleared only after a successful native build, so Reserved values handed out earlier
// stop resolving until the drivers are enumerated again.
bool SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    if (!::SetupDiBuildDriverInfoList(set->h, &e->native, driverType))
        return FailWin32();
    e->drivers[driverType].clear();
    return Ok();
}

bool SetupDiEnumDriverInfo(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType, uint32_t index,
                           SP_DRVINFO_DATA* driverInfo) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    if (!driverInfo || driverInfo->cbSize != sizeof(SP_DRVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    SP_DRVINFO_DATA_V2_W n{};
    n.cbSize = sizeof n;
    // The native record is cached at its enumeration index. Enumerating index 2 first grows the
    // list to 3, with slots 0 and 1 left default-constructed.
    if (!::SetupDiEnumDriverInfoW(set->h, &e->native, driverType, index, &n))
        return FailWin32();
    auto& list = e->drivers[driverType];
    if (list.size() <= index)
        list.resize(index + 1);
    list[index] = n;
    FromNative(n, index, driverInfo);
    return Ok();
}

bool SetupDiGetDriverInfoDetail(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                SP_DRVINFO_DETAIL_DATA* detail, uint32_t detailSize, uint32_t* requiredSize) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    SP_DRVINFO_DATA_V2_W* n = NativeDriver(*e, driverInfo);
    if (!n)
        return false;
    if (detail && detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // The first call only asks for the size. Its result is ignored, and a size smaller than the
    // fixed header is taken as the failure.
    DWORD need = 0;
    ::SetupDiGetDriverInfoDetailW(set->h, &e->native, n, nullptr, 0, &need);
    if (need < sizeof(SP_DRVINFO_DETAIL_DATA_W))
        return FailWin32();
    // A std::string of need bytes serves as the raw buffer for the native record.
    std::string buf(need, '\0');
    auto* nd = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    nd->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!::SetupDiGetDriverInfoDetailW(set->h, &e->native, n, nd, need, &need))
        return FailWin32();
    // HardwareID is a variable-length tail made of native wide characters. Its length is converted
    // to 2-byte characters for the caller's layout: a tail of 20 bytes gives idChars 10 and ours =
    // the caller's HardwareID offset + 20.
    size_t idChars = (need - offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID)) / sizeof(wchar_t);
    uint32_t ours = static_cast<uint32_t>(offsetof(SP_DRVINFO_DETAIL_DATA, HardwareID) + idChars * 2);
    if (requiredSize)
        *requiredSize = ours;
    // The fixed part must fit. Past that, the fixed fields and as much of the id tail as fits are
    // filled in, and the call still reports ERROR_INSUFFICIENT_BUFFER when the tail was cut short.
    if (!detail || detailSize < sizeof(SP_DRVINFO_DETAIL_DATA))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    detail->InfDate = win32::FileTime64(nd->InfDate);
    detail->CompatIDsOffset = nd->CompatIDsOffset;
    detail->CompatIDsLength = nd->CompatIDsLength;
    CopyWide(detail->SectionName, nd->SectionName);
    CopyWide(detail->InfFileName, nd->InfFileName);
    CopyWide(detail->DrvDescription, nd->DrvDescription);
    // Room left for the id tail, counted in 2-byte characters.
    size_t room = (detailSize - offsetof(SP_DRVINFO_DETAIL_DATA, HardwareID)) / 2;
    char16_t* ids = detail->HardwareID;
    for (size_t i = 0; i < std::min(room, idChars); ++i)
        ids[i] = static_cast<char16_t>(nd->HardwareID[i]);
    return detailSize >= ours ? Ok() : Fail(ERROR_INSUFFICIENT_BUFFER);
}

bool SetupDiGetDriverInstallParams(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA* driverInfo,
                                   SP_DRVINSTALL_PARAMS* params) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    SP_DRVINFO_DATA_V2_W* n = NativeDriver(*e, driverInfo);
    if (!n)
        return false;
    if (!params || params->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    ::SP_DRVINSTALL_PARAMS np{};
    np.cbSize = sizeof np;
    if (!::SetupDiGetDriverInstallParamsW(set->h, &e->native, n, &np))
        return FailWin32();
    // Only Rank and Flags are returned to the caller.
    params->Rank = np.Rank;
    params->Flags = np.Flags;
    return Ok();
}

bool SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* data, uint32_t driverType) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    // The cache is dropped before the native destroy and stays dropped whatever that call returns.
    e->drivers.erase(driverType);
    return ::SetupDiDestroyDriverInfoList(set->h, &e->native, driverType) ? Ok() : FailWin32();
}

bool win32::SelectDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA* driverInfo) {
    DevInfoSet::Element* e = win32::ElementOf(set, data);
    if (!e)
        return false;
    SP_DRVINFO_DATA_V2_W* n = NativeDriver(*e, driverInfo);
    if (!n)
        return false;
    // The native record cached at enumeration is the one selected, so the driver must have been
    // enumerated on this element first.
    return ::SetupDiSetSelectedDriverW(set->h, &e->native, n) ? Ok() : FailWin32();
}

// ---- class icons ----

namespace {

std::mutex g_imageListsMutex;
// Handles are index + 1, so 0 is never valid. Destroyed slots keep their place with a null
// ImageList and are not reused, which keeps a destroyed handle invalid.
std::vector<::SP_CLASSIMAGELIST_DATA> g_imageLists; // index + 1 is our handle

} // namespace

bool SetupDiGetClassImageList(SP_CLASSIMAGELIST_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_CLASSIMAGELIST_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    ::SP_CLASSIMAGELIST_DATA n{};
    n.cbSize = sizeof n;
    if (!::SetupDiGetClassImageList(&n))
        return FailWin32();
    std::lock_guard<std::mutex> lock(g_imageListsMutex);
    g_imageLists.push_back(n);
    // The new entry's handle is the new size of the list.
    data->ImageList = static_cast<uint32_t>(g_imageLists.size());
    return Ok();
}

bool SetupDiGetClassImageIndex(const SP_CLASSIMAGELIST_DATA* data, const GUID* classGuid, int* imageIndex) {
    ::SP_CLASSIMAGELIST_DATA n{};
    {
        std::lock_guard<std::mutex> lock(g_imageListsMutex);
        // The native record is copied out under the lock and used after it is released.
        if (!data || data->ImageList == 0 || data->ImageList > g_imageLists.size() ||
            !g_imageLists[data->ImageList - 1].ImageList)
            return Fail(ERROR_INVALID_PARAMETER);
        n = g_imageLists[data->ImageList - 1];
    }
    static const GUID kNull{};
    return ::SetupDiGetClassImageIndex(&n, reinterpret_cast<const ::GUID*>(classGuid ? classGuid : &kNull),
                                       imageIndex)
               ? Ok()
               : FailWin32();
}

bool SetupDiDestroyClassImageList(SP_CLASSIMAGELIST_DATA* data) {
    // The native list is destroyed under the lock; both the slot and the caller's handle are then
    // cleared.
    std::lock_guard<std::mutex> lock(g_imageListsMutex);
    if (!data || data->ImageList == 0 || data->ImageList > g_imageLists.size() ||
        !g_imageLists[data->ImageList - 1].ImageList)
        return Fail(ERROR_INVALID_PARAMETER);
    ::SetupDiDestroyClassImageList(&g_imageLists[data->ImageList - 1]);
    g_imageLists[data->ImageList - 1].ImageList = nullptr;
    data->ImageList = 0;
    return Ok();
}

// ---- Configuration Manager ----

CONFIGRET CM_Get_DevNode_Status(uint32_t* status, uint32_t* problemNumber, DEVINST devInst, uint32_t flags) {
    // Configuration Manager results go back as CONFIGRET and the last error is left alone; outputs
    // are written even on failure.
    ULONG s = 0, p = 0;
    CONFIGRET cr = ::CM_Get_DevNode_Status(&s, &p, devInst, flags);
    if (status)
        *status = s;
    if (problemNumber)
        *problemNumber = p;
    return cr;
}

CONFIGRET CM_Locate_DevNode(DEVINST* devInst, const char* instanceId, uint32_t flags) {
    std::wstring id = instanceId ? Wide(instanceId) : std::wstring();
    ::DEVINST d = 0;
    // A null instance id reaches the native call as nullptr; the const_cast only fits the native
    // signature, which takes a non-const string.
    CONFIGRET cr = ::CM_Locate_DevNodeW(&d, instanceId ? const_cast<wchar_t*>(id.c_str()) : nullptr, flags);
    if (devInst)
        *devInst = d;
    return cr;
}

CONFIGRET CM_Get_Device_ID(DEVINST devInst, char* buffer, uint32_t bufferChars, uint32_t flags) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    CONFIGRET cr = ::CM_Get_Device_IDW(devInst, id, MAX_DEVICE_ID_LEN + 1, flags);
    if (cr != CR_SUCCESS)
        return cr;
    std::string text = Narrow(id);
    // A short buffer gets CR_BUFFER_SMALL and no size is reported back.
    if (!buffer || bufferChars < text.size() + 1)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return CR_SUCCESS;
}

// The drive is opened with no access rights, which is enough for the property query. Any failure
// code is returned and also recorded as the last error.
uint32_t QueryPhysicalDriveBusType(uint32_t driveNumber, uint32_t* busType) {
    std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(driveNumber);
    win32::Handle h(::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
    if (!h.Valid()) {
        uint32_t e = ::GetLastError();
        SetLastError(e);
        return e;
    }
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    // The output buffer is 8-byte aligned because it is read as a STORAGE_DEVICE_DESCRIPTOR, and
    // the byte count must reach past BusType before that field is read.
    alignas(8) char buf[1024] = {};
    DWORD got = 0;
    if (!::DeviceIoControl(h.Get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buf, sizeof buf, &got,
                           nullptr) ||
        got < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE)) {
        // When no error code is pending, a short reply is reported as ERROR_INVALID_DATA.
        uint32_t e = ::GetLastError() ? ::GetLastError() : ERROR_INVALID_DATA;
        SetLastError(e);
        return e;
    }
    if (busType)
        *busType = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buf)->BusType;
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

} // namespace platform
