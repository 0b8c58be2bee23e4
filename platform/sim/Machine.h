#pragma once
// The machine the program runs on. With the simulated backend this is a machine folder (like a Wine
// prefix) that several processes open at once: profile.json, registry.db, state.db, drive_c/, ...
//
// Selection: VANDREL_MACHINE names the folder; unset, the per-user default folder
// ($XDG_DATA_HOME or ~/.local/share)/vandrel/machine is created on first use from the demo profile.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DriveProfile {
    char letter = 'C';
    std::string type = "fixed";                       // fixed, removable, cdrom, network
    std::string device = "\\Device\\HarddiskVolume2"; // QueryDosDevice answer
    std::string bus = "SATA";                         // SATA, NVMe, SAS, USB, RAID, SCSI
    std::string label;
    uint64_t totalBytes = 0;
    int64_t freeBytes = -1; // -1: the free space of the host file system holding the folder
};

struct MachineProfile {
    std::string name = "demo"; // profile it was created from
    uint32_t major = 10, minor = 0, build = 17763;
    bool is64 = true;
    std::string productName = "Windows 10 Pro";
    std::string productId = "00330-80000-00000-AA123";
    std::string computerName = "DESKTOP-VANDREL";
    std::string userName = "User";
    std::string userSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
    bool isAdmin = true;
    uint64_t physicalMemory = 8ull << 30;
    int timeZoneBiasMinutes = 0;    // local = UTC - bias
    uint16_t userUiLanguage = 1033; // LANGID
    uint16_t systemUiLanguage = 1033;
    std::string systemManufacturer, systemProductName;   // SMBIOS / Win32_ComputerSystem
    std::string baseBoardManufacturer, baseBoardProduct; // Win32_BaseBoard
    bool virtualMachine = false;                         // the BIOS registry values then name a hypervisor
    uint8_t productType = 1;             // GetVersionEx: 1 workstation, 2 domain controller, 3 server
    std::vector<std::string> privileges; // granted privilege names (Se...Privilege)
    std::vector<DriveProfile> drives;
};

class Machine {
public:
    // The machine of this process (opened on first use). On failure prints the reason to standard
    // error and ends the process with exit code 3: nothing above the platform can run without it.
    static Machine& Current();
    // Opens the current machine without ending the process; false with a message naming the file.
    static bool TryOpenCurrent(std::string& error);
    // Makes `folder` the current machine of this process (tests; also sets VANDREL_MACHINE so child
    // processes inherit it). False with a message on failure.
    static bool UseFolder(const std::string& folder, std::string& error);

    // Creates a new machine folder from a built-in profile ("demo" or "minimal"). The folder must not
    // exist or be empty. False with a message on failure.
    static bool Create(const std::string& folder, const std::string& profileName, std::string& error);
    static std::vector<std::string> ProfileNames();
    static std::string DefaultFolder();

    const std::string& Folder() const { return folder_; } // host path, no trailing slash
    const MachineProfile& Profile() const { return profile_; }

    // Host path of a file or folder of the machine's own bookkeeping (registry.db, objects/...).
    std::string StatePath(const std::string& relative) const;

private:
    Machine() = default;
    std::string folder_;
    MachineProfile profile_;
    friend struct MachineAccess;
};

// Profile (de)serialisation, used by Machine and vandrel-machine.
std::string ProfileToJson(const MachineProfile& p);
bool ProfileFromJson(const std::string& json, MachineProfile& p, std::string& error);
bool BuiltinProfile(const std::string& name, MachineProfile& p);

} // namespace platform
