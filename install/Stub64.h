#pragma once
// Running the 64-bit helper "stub64.exe" (the program carries its bytes and writes them next to itself)
// and the shared block it answers in.
//
// The program's copy of the stub: programs that run it link the build's stub64 image (the object
// library vandrel_stub64_image, generated from the built stub64 at build time); a program without it
// carries no stub, and RestoreStub64 then only accepts none.
//
// Threads: the installation thread only; one stub run at a time per machine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace install {

// ---- The shared block (both sides) ----

// Called before main() by the object library vandrel_stub64_image with the bytes it carries.
void RegisterCarriedStub64Image(const unsigned char* begin, const unsigned char* end);

inline constexpr const char* kStubBlockName = "UilasoVmygyhncbWoiv76_xpbm8@86";
inline constexpr size_t kStubBlockSize = 576;
inline constexpr size_t kStubErrorCodeOffset = 0;
inline constexpr size_t kStubMessageOffset = 4;
inline constexpr size_t kStubMessageChars = 261;
inline constexpr size_t kStubRebootOffset = 528;
inline constexpr size_t kStubStatusOffset = 532;
inline constexpr size_t kStubStatusChars = 21;
// Held by a running stub for its whole life: while it exists no new run may start.
inline constexpr const char* kStubRunMutex = "Vandrel stub64 run";

uint32_t StubBlockReadU32(const uint8_t* block, size_t offset);
void StubBlockWriteU32(uint8_t* block, size_t offset, uint32_t value);
// UTF-16LE text of at most chars - 1 code units, NUL-terminated; longer text is cut.
std::string StubBlockReadText(const uint8_t* block, size_t offset, size_t chars);
void StubBlockWriteText(uint8_t* block, size_t offset, size_t chars, std::string_view utf8);

// ---- Running the stub (the main program) ----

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

// Makes "stub64.exe" next to the program hold exactly the bytes the program carries: written when
// missing, rewritten when different. Failures are logged and swallowed. False when no checked stub is
// in place afterwards (then it must not run).
bool RestoreStub64();
// Whether this program carries the stub's bytes.
bool CarriesStub64();

// Runs "stub64.exe <command> "op1" "op2" ..." and waits up to timeoutMs (5 s more while the block says
// "started"). The stub is checked (RestoreStub64) before every run. No run starts while a stub of an
// earlier run still lives: the run then fails with ERROR_BUSY.
TStubResult RunStub64(const std::string& command, const std::vector<std::string>& operands,
                      uint32_t timeoutMs);

// "dumpfiles": the driver-file dump of a device into outputFolder (60 s).
TStubResult RunStub64DumpFiles(const std::string& enumKey, const std::string& infName,
                               const std::string& outputFolder);

// ---- The stub's side ----

// The operands of a stub command line: its double-quoted strings after the program's own name.
std::vector<std::string> StubOperands(std::string_view commandLine);

} // namespace install
