#pragma once
// Driver.CoreDevices: the device inventory. GenerateDevicesList walks every device Windows knows (present
// or not) and writes one section of facts per unique device into "Devices.ini" of the work folder;
// duplicates, entries without IDs and legacy non-Plug-and-Play driver entries are left out and counted.
// This unit owns the format of that file. It also holds AllowToHandleDrives, which decides whether storage
// controllers may be offered drivers.
//
// Threads: inventories run one at a time (a second caller waits for the first). GetDeviceDetail may run
// on any thread with its own file; the class description cache and AllowToHandleDrives' answer are
// shared and locked.

#include "base/IniFile.h"
#include "platform/Devices.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace devices {

// The one exception that leaves this unit: the device list cannot be had at all (no Setup API, or no
// device information set after a second attempt). The scan and backup threads report it.
class DeviceListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the inventory to the work folder + fileName (every caller passes "Devices.ini"). False when the
// file cannot be opened. Throws DeviceListError (see above).
bool GenerateDevicesList(std::string_view fileName);

// Writes one device section into ini (algorithm of the inventory's device sections). When deviceDesc,
// friendlyName and classGuidText are all empty they are read from the device. True when a section was
// written; false for an entry without hardware and compatible IDs, which instead gets an [Empty] key.
bool GetDeviceDetail(platform::HDEVINFO set, const platform::SP_DEVINFO_DATA& element,
                     std::string_view enumKey, std::string_view deviceDesc, std::string_view friendlyName,
                     std::string_view classGuidText, uint32_t deviceIndex, std::string_view section,
                     base::IniFile& ini);

// The class description ("Unknown" when the system has none); asked of the system once per class GUID in
// a process.
std::string GetFriendlyClassName(std::string_view classGuidText, const platform::GUID& classGuid);

// Whether devices of the classes "hdc" and "scsiadapter" may be handled: an AHCI driver starts at boot and
// every physical drive sits on a bus that is not SCSI-like. Computed on the first call and kept.
bool AllowToHandleDrives();

// A device's display name made safe for the file and for matching: drops the resource prefix of an
// indirect string (up to the first ";"), replaces path and markup characters, trims.
std::string CleanDescriptionText(std::string_view text);

// The order of the inventory's [ClassNames]: names containing VIDEO, AUDIO, MEDIA, PRINTER, DISPLAY,
// IMAGE, GAME, OTHER first, then the rest alphabetically; repeats keep their first place.
std::vector<std::string> OrderClassNames(const std::vector<std::string>& namesInFileOrder);

// Forgets the class description cache and AllowToHandleDrives' answer (tests that switch machines).
void ResetDeviceCachesForTesting();

} // namespace devices
