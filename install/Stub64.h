#pragma once
// Running the 64-bit helper "stub64.exe" (the program carries its bytes and writes them next to itself)
// and reading the block it answers in.
//
// Threads: the installation thread only; one stub run at a time per machine.

#include <cstdint>
#include <string>
#include <vector>

namespace install {

// What one stub run left in the shared block.
struct TStubResult {
    bool started = false;   // the process could be started
    bool ended = false;     // it ended within the time-out
    uint32_t lastError = 0; // of the start, when it failed
    bool hasBlock = false;  // the shared block could be made (else the fields below are empty)
    uint32_t errorCode = 0;
    std::string message;
    bool rebootRequired = false;
    std::string status; // "finished", "started" or what else the block held
};

// Full Windows path of "stub64.exe" next to the running program.
std::string Stub64Path();

// Writes the stub when it is missing or its bytes differ from the ones the program carries. Failures are
// logged and swallowed. False when no good stub is in place afterwards.
bool RestoreStub64();

// Runs "stub64.exe <command> "op1" "op2" ..." and waits up to timeoutMs (5 s more while the block says
// "started"). Restores the stub first (not for "test"). Never starts while a stub of an earlier run
// still lives.
TStubResult RunStub64(const std::string& command, const std::vector<std::string>& operands,
                      uint32_t timeoutMs);

// "dumpfiles": the driver-file dump of a device into outputFolder (60 s).
TStubResult RunStub64DumpFiles(const std::string& enumKey, const std::string& infName,
                               const std::string& outputFolder);

} // namespace install
