#pragma once
// What the device units of the Windows backend share: device information sets with their native
// records, and the file queues handed out as numbers.

#include "platform/win32/Win.h"

#include <map>
#include <vector>

namespace platform {

using HDEVINFO_NATIVE = ::HDEVINFO;

struct DevInfoSet {
    HDEVINFO_NATIVE h = nullptr;
    struct Element {
        ::SP_DEVINFO_DATA native;
        std::map<uint32_t, std::vector<SP_DRVINFO_DATA_V2_W>> drivers; // by driver type, in enumeration order
    };
    std::vector<Element> elements; // index + 1 is the Reserved field of the caller's record
};

namespace win32 {

using platform::DevInfoSet;

DevInfoSet* ValidSet(HDEVINFO set); // nullptr for a handle we did not give out
// The native record behind the caller's element; nullptr with the last error set.
::SP_DEVINFO_DATA* NativeElement(HDEVINFO set, const SP_DEVINFO_DATA* data);
DevInfoSet::Element* ElementOf(HDEVINFO set, const SP_DEVINFO_DATA* data);
bool SelectDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA* driverInfo);
// UTF-8 text into a caller's buffer of `chars` bytes with its NUL; ERROR_INSUFFICIENT_BUFFER when short.
bool PutUtf8(const std::string& text, char* buffer, uint32_t chars, uint32_t* required);

// File queues: our number for a native queue and back (0: none).
HSPFILEQ QueueId(void* native);
void* NativeQueue(HSPFILEQ id);

} // namespace win32

} // namespace platform
