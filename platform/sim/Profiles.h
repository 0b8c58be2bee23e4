#pragma once
// Creating machine folders from a profile (built-in or edited), for Machine::Create and vandrel-machine.

#include "platform/Sqlite.h"
#include "platform/sim/Machine.h"

#include <cstdint>
#include <string>

namespace platform::sim {

// Changes the Windows version and width of a profile, with the product name that goes with it.
void ApplyOsVersion(MachineProfile& p, uint32_t major, uint32_t minor, uint32_t build, bool is64);

// Creates a machine folder from a complete profile. The folder must not exist or be empty; it appears
// complete or not at all (built next to it, then renamed into place).
bool CreateMachine(const std::string& folder, const MachineProfile& p, std::string& error);

// Folder of the native programs the machine's program folder links to: $VANDREL_PROGRAM_DIR, else the
// folder of the running executable.
std::string NativeProgramDir();
// Windows path of the program folder ("C:\Program Files (x86)\Vandrel" on 64-bit machines).
std::string ProgramFolder(const MachineProfile& p);
// Relative host path (below the machine folder) of a drive's root folder: "drive_c".
std::string DriveFolderName(char letter);

// Writes the registry of a new machine (inside the caller's transaction).
int SeedRegistry(SqliteDb& db, const MachineProfile& p);

} // namespace platform::sim
