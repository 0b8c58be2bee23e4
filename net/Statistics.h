#pragma once
// Three small exchanges with the servers that are not tied to the result list: the install ping (once
// per installation), the server test behind the pages' no-internet message, and the upload of the
// diagnostic archive after a failed rollback (only in the first 30 days after this build was made).
// None of them reports errors to the user; nothing here throws.

#include <cstdint>
#include <functional>
#include <string>

// Sends the install ping on a worker thread unless it was delivered before (InstallStat), the program runs
// in a virtual machine or the machine is offline. Returns whether a ping was started; the interface thread
// never waits for the server. The request has connect and transfer time-outs.
bool SendInstallPing();
// Waits for a started ping to end; false on time-out.
bool WaitForInstallPing(uint32_t timeoutMs);
// The ping's URL for the current settings: statistics base + "/si?p=" + identifier + "&b=&c=" + build date,
// values percent-encoded. The identifier is the first of AdsName, BuildID, UpgradeID, "Unknown".
std::string InstallPingUrl();

// True when the update server answers its test page with "passed" (trimmed, case-sensitive). Otherwise
// errorText holds the trimmed answer, or "503" when the answer was empty and the status was 503.
bool TestServer(std::string& errorText);

// Builds the diagnostic archive under archiveName in the work folder, uploads it (field "engine=11")
// unless the developer marker "c:\debug.pc" exists, and deletes it. Does nothing from the 30th day after
// this build's time stamp on.
void SendLogArchive(const std::string& archiveName, bool logsOnly);

// Tests: replaces the virtual-machine detection (net::IsVirtualMachine; statistics are not sent from a
// virtual machine) by a probe; an empty function restores the detection.
void SetVirtualMachineProbe(std::function<bool()> probe);
// The virtual-machine answer every statistics sender goes by (the probe when one is set).
bool StatisticsFromVirtualMachine();
