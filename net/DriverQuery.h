#pragma once
// The server driver query with its per-device cache, and the two predicates that gate every statistics
// upload (supported OS, virtual machine).
//
// Cache: work folder + "Cache\" + DeviceKey + "_" + OS key + ".ini" (OS key without the Windows 10 build
// form), UTF-8, [Driver] with "Fetched" (ISO date and time) in front of the server's reply lines; valid
// for 13 hours. An unreadable fetch time counts as stale.
//
// Threads: AskServerAboutDriver runs on the scan thread; nothing here is shared except the cached answer
// of IsVirtualMachine.

#include "base/DateTime.h"
#include "base/IniFile.h"

#include <memory>
#include <string>
#include <vector>

namespace net {

// The [Driver] reply for the device key: from the cache when fresh, else from the update server
// ("/check-current/" + key + "/" + OS key, 15 s). Null when no valid answer could be had (result must be
// "success", "nothing" or "notfound"). The key names a file and a URL segment, so anything but "0" or
// "1" followed by 40 hexadecimal digits is refused (logged, null) before any request.
std::unique_ptr<base::IniFile> AskServerAboutDriver(const std::string& deviceKey);
// The same for another Windows (its OS key, "10_64") with the cache in cacheFolder (trailing "\").
std::unique_ptr<base::IniFile> AskServerAboutDriver(const std::string& deviceKey, const std::string& osKey,
                                                    const std::string& cacheFolder);

// Server queries of this run (cache hits not counted), for a front end that must say when answers were
// missing. Written by the scan thread, read once it ended.
struct TDriverQueryStats {
    int Asked = 0;
    int Failed = 0;
    std::string LastError; // why the last failed one failed
};
TDriverQueryStats DriverQueryStats();
void ResetDriverQueryStats();

// The [Driver] reply built from the server's answer lines (with the "Fetched" line first); null when the
// answer is not valid (result other than "success", "nothing" or "notfound", or more lines or bytes
// than an answer may have). cacheFile: the name the object carries.
std::unique_ptr<base::IniFile> ParseDriverAnswer(const std::vector<std::string>& reply,
                                                 const std::string& fetched, const std::string& cacheFile);

// A cache file's answer when it is valid and fresh (fetched less than 13 hours before now); else null.
std::unique_ptr<base::IniFile> ReadCachedAnswer(const std::string& cacheFile, base::TDateTime now);

// A workstation edition of Windows, except 64-bit Windows before 6.1.
bool IsSupportedOS();
// The BIOS values (HKLM\HARDWARE\DESCRIPTION\System\BIOS) name a known hypervisor. Computed once per
// process.
bool IsVirtualMachine();
// Tests: forget the computed answer.
void ResetVirtualMachineForTesting();

} // namespace net
