#pragma once
// Driver.CoreInstall, the installer runners: an executable or MSI installer is started and waited for
// together with every process it spawned (adopted through its parent, its folder or its well-known
// name), until all have ended, stopped showing windows, or the limits ran out. All waits run on the
// machine's clock (platform/Clock.h) in steps of 500 ms, so a loaded machine stretches them.
//
// Threads: the installation worker only; the waiting state is in install/InstallState.h.

#include "platform/Process.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace install {

class TDevice;

// The processes one wait follows.
struct TChildTracking {
    std::vector<uint32_t> Tracked;       // the main process first
    std::set<uint32_t> Seen;             // examined once by the folder rule
    std::vector<std::string> SonFolders; // lower case, with a trailing backslash
    std::set<uint32_t> Reported;         // rejected ones already logged
    uint32_t MainProcessId = 0;
    std::string ExtraProcessName; // lower case; adopted whoever started it
};

// Runs the installer and waits for it and its children. An ".msi" goes through msiexec; an executable
// gets "-overall -overwrite" when its readme asks for it. With a package folder the installer must lie
// inside it. True when the installer could be started.
bool InstallExeOrMsiDriver(const std::string& fileName, const std::string& packageFolder, TDevice* device,
                           bool& mainProcessClosed, int32_t& elapsedMs);

// The file as the file system sees it (links, "." and ".." resolved) lies inside the folder. Names
// of installers come from outside and must not leave their package.
bool IsPathInsideFolder(const std::string& path, const std::string& folder);

// Start path with params and WaitForProcess. True when the process could be started, not how it ended.
bool CreateProcessAndWait(const std::string& path, const std::string& params, bool stopWhenInvisible,
                          bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                          const std::string& extraProcessName);
// The same through ShellExecuteEx (Windows may ask for elevation there). Success without a process to
// wait for returns true at once.
bool ShellExecuteAndWait(const std::string& path, const std::string& params, bool stopWhenInvisible,
                         bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                         const std::string& extraProcessName);
// True when the main process ended within 900 s; then its children are waited for when followed.
bool WaitForProcess(platform::Process* process, uint32_t processId, bool stopWhenInvisible,
                    bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                    const std::string& extraProcessName);

// One look at the running processes; true when it adopted one through its parent or folder.
bool CollectChildren(TChildTracking& tracking);
// Guard against reused ids: rejects an entry whose parent's start time changed since it was recorded;
// otherwise records the entry's start time. `snapshot` is the process list the entry comes from.
bool CheckParent(const platform::ProcessEntry& entry, const std::vector<platform::ProcessEntry>& snapshot);
// True while a tracked process runs; lastVisibleTick moves to now when one of them shows a window.
bool IsThereAnyRunningProcess(const TChildTracking& tracking, uint64_t& lastVisibleTick);
// A visible, big enough window on a monitor, not a transparent topmost one. System processes (under the
// Windows folder, msiexec aside) count as having none.
bool IsThereVisibleWindows(const platform::ProcessEntry& process);
// After the main process ended: until no tracked process ran for 10 s, none showed a window for 30 s
// (with stopWhenInvisible), a cancel, or 900 s.
void WaitForChildProcessesEx(TChildTracking& tracking, bool stopWhenInvisible);

// Progress of the package extraction: E_ABORT once the installation is cancelled, else 0.
constexpr uint32_t E_ABORT = 0x80004004;
uint32_t UnzipCallback(bool isTotal, int64_t value);

// A path as one double-quoted command-line word; empty when the path cannot be one (a quote or a
// control character in it).
std::string QuotedPath(const std::string& path);

} // namespace install
