#pragma once
// Windows path handling of the simulated machine, shared by the file, process and system units:
// lexical normalisation, the process's Windows current directory, WOW64 redirection and the mapping
// of drive letters and the program folder to host folders.

#include <string>
#include <string_view>

namespace platform::sim {

// Absolute Windows path ("C:\a\b", "C:\" for a root, "\\server\share\x" for UNC) with "." and ".."
// resolved lexically (".." stops at the root), "/" turned into "\", trailing dots and blanks of each
// component dropped. Relative paths are taken from the process's Windows current directory.
std::string NormalizeWindowsPath(std::string_view path);

// The process's Windows current directory. Starts as the Windows path of the host working directory
// when that lies in the machine (children started with a current directory), else "C:\".
std::string CurrentDirectory();
void SetCurrentDirectoryPath(const std::string& normalizedWinPath);

// Applies WOW64 file-system redirection of the calling thread to a normalised path.
std::string ApplyWow64Redirection(const std::string& normalizedWinPath);
bool Wow64RedirectionActive();
// The calling thread's switch (Wow64DisableWow64FsRedirection).
bool Wow64DisabledForThread();
void SetWow64DisabledForThread(bool disabled);

// Host path of a normalised (and redirected) Windows path; components matched without regard to case.
// Drive X: lives in "<machine>/drive_x", UNC paths \\server\share\... in "<machine>/unc/server/share/...".
// exeFallback: a missing final "name.exe" resolves to an existing "name".
std::string MapToHost(const std::string& normalizedWinPath, bool exeFallback);

// Host folder of a drive letter ("<machine>/drive_c").
std::string DriveFolder(char letter);

// The program folder: its Windows path and the host folder its link points at (canonical); empty
// strings when the machine has none.
struct ProgramFolderInfo {
    std::string winPath;
    std::string hostTarget;
};
ProgramFolderInfo ProgramFolderLink();

// Host path made absolute and lexically normal (no symbolic links resolved).
std::string AbsoluteHostPath(std::string_view hostPath);

} // namespace platform::sim
