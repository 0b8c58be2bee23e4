#pragma once
// What only the simulated backend has: the host side of the machine (the real files behind its Windows
// paths) and the 32/64-bit identity it gives native programs. Windows has neither, so the interface
// does not declare them; the machine tool, the tests and the benchmarks reach them here.

#include <string>
#include <string_view>

namespace platform {

// Host path of a Windows path: drive letter mapped to the machine's folder, each existing component
// matched without regard to case, missing components kept as written.
std::string ToHostPath(std::string_view winPath);
// Windows path of a host path inside the machine (or of the program folder's target), empty if none.
std::string ToWindowsPath(std::string_view hostPath);

// The identity the machine gives a program by its file name ("Vandrel.exe" -> 32).
int ProgramBitness(const std::string& exeName);
// Overrides the bitness of the current process (0: back to the program's own); before anything else
// uses the platform.
void SetCurrentProcessBitnessForTesting(int bits);

} // namespace platform
