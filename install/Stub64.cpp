/*
 * Writes the 64-bit helper image the program carries next to the executable, runs it as a detached
 * process and reads its answer from a named shared block. RunStub64 drives the whole path: it
 * checks or restores the file, waits for any earlier stub to go away, zeroes the block, starts the
 * process, waits for it, and decodes the block's fields with the little-endian readers. The
 * carried bytes arrive through RegisterCarriedStub64Image before main. The last process started is
 * kept in a static that is never destroyed, so the next run can tell whether it still lives.
 */
#include "install/Stub64.h"

#include "install/DriverFiles.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"

#include <cstring>
#include <memory>

namespace install {

namespace {

constexpr uint32_t kErrorBusy = 170; // ERROR_BUSY
// After the wait the stub may still be writing its last words.
constexpr uint32_t kStartedGraceMs = 5000;
// How long a new run waits for an earlier stub to go away before it gives up.
constexpr uint32_t kEarlierStubWaitMs = 5000;

// Set before main() by the object that carries the bytes; empty in a program without it. (A weak symbol
// would do the same on ELF, but not with MinGW's PE linker.)
std::string_view& CarriedImageSlot() {
    // A function-local static is built on its first call, so a registration made from another
    // object's static initializer finds it ready whatever the initialization order.
    static std::string_view image;
    return image;
}

std::string_view CarriedImage() {
    return CarriedImageSlot();
}

// The stub this program started last. A stub holds the run mutex from its first instructions on; the
// process itself covers the moment before (and a stub of this program that hangs before it got there).
platform::Process& LastStub() {
    // Allocated on the heap and never deleted, so the handle is never destroyed during static
    // teardown; RunStub64 reassigns it before each start.
    static platform::Process* last = new platform::Process();
    return *last;
}

bool EarlierStubLives() {
    platform::Process& last = LastStub();
    // Wait(0) times out only while the process still runs. A finished or never-started process
    // falls through to the mutex check, which covers any stub on the machine that holds the run
    // mutex.
    if (last.IsValid() && last.Wait(0) == platform::WAIT_TIMEOUT)
        return true;
    return platform::NamedMutex::Exists(kStubRunMutex);
}

} // namespace

void RegisterCarriedStub64Image(const unsigned char* begin, const unsigned char* end) {
    // Only a view is stored, not a copy, so the bytes must stay valid for the program's whole
    // life.
    CarriedImageSlot() =
        std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

uint32_t StubBlockReadU32(const uint8_t* block, size_t offset) {
    // Little-endian: the bytes 01 02 00 00 read as 0x0201, which is 513. The caller keeps offset +
    // 4 within the block.
    return uint32_t(block[offset]) | uint32_t(block[offset + 1]) << 8 | uint32_t(block[offset + 2]) << 16 |
           uint32_t(block[offset + 3]) << 24;
}

void StubBlockWriteU32(uint8_t* block, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string StubBlockReadText(const uint8_t* block, size_t offset, size_t chars) {
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        // Each UTF-16 unit is two little-endian bytes. Reading stops at the first NUL or after
        // chars units, so a field filled to its end without a NUL still ends at its size.
        char16_t c = static_cast<char16_t>(block[offset + 2 * i] | block[offset + 2 * i + 1] << 8);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return base::Utf16ToUtf8(text);
}

void StubBlockWriteText(uint8_t* block, size_t offset, size_t chars, std::string_view utf8) {
    std::u16string text = base::Utf8ToUtf16(utf8);
    // One unit is kept for the NUL, so the status field's 21 chars hold at most 20 units of text.
    if (text.size() > chars - 1)
        text.resize(chars - 1);
    // The whole field of chars * 2 bytes is cleared first, so everything after the text is NUL and
    // the terminator needs no extra write.
    std::memset(block + offset, 0, chars * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        block[offset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        block[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

std::vector<std::string> StubOperands(std::string_view commandLine) {
    // The program's own name may be quoted too: skip the first token.
    size_t i = 0;
    while (i < commandLine.size() && commandLine[i] == ' ')
        ++i;
    // A quoted program name ends at its closing quote. An unclosed quote swallows the rest of the
    // line and yields no operands.
    if (i < commandLine.size() && commandLine[i] == '"') {
        size_t end = commandLine.find('"', i + 1);
        i = end == std::string_view::npos ? commandLine.size() : end + 1;
    } else {
        while (i < commandLine.size() && commandLine[i] != ' ')
            ++i;
    }
    std::vector<std::string> out;
    while (true) {
        // Only double-quoted strings count. For "C:\x\stub64.exe" dumpfiles "A" "B" the unquoted
        // command word is passed over and the result is A, B. An operand cannot contain a quote,
        // and a last unpaired quote is dropped.
        size_t open = commandLine.find('"', i);
        if (open == std::string_view::npos)
            break;
        size_t close = commandLine.find('"', open + 1);
        if (close == std::string_view::npos)
            break;
        out.emplace_back(commandLine.substr(open + 1, close - open - 1));
        i = close + 1;
    }
    return out;
}

std::string Stub64Path() {
    return platform::ExtractFilePath(platform::GetModuleFileName()) + "stub64.exe";
}

bool CarriesStub64() {
    return !CarriedImage().empty();
}

bool RestoreStub64() {
    try {
        const std::string_view image = CarriedImage();
        const std::string path = Stub64Path();
        if (image.empty()) {
            XLog::Error("RestoreStub64", "The program carries no stub", path);
            return false;
        }
        std::string present;
        // The size is compared first, so a file of another length is rewritten without being read.
        // A file with equal bytes is left untouched.
        if (platform::GetFileSize(path) == static_cast<int64_t>(image.size()) &&
            platform::ReadFileBytes(path, present) && present == image)
            return true;
        // Written beside and renamed over: a stub file that is still open elsewhere is never half written.
        const std::string fresh = platform::ExtractFilePath(path) + "stub64-new.exe";
        // The error code is taken before DeleteFile removes the temporary file, because that call
        // can change the last error.
        if (!platform::WriteFileBytes(fresh, image) || !platform::MoveFileReplace(fresh, path)) {
            uint32_t code = platform::GetLastError();
            XLog::Error("RestoreStub64", "Cannot write stub64.exe", path, code);
            platform::DeleteFile(fresh);
            return false;
        }
        XLog::Info(present.empty() ? "RestoreStub64: stub64.exe written"
                                   : "RestoreStub64: stub64.exe rewritten");
        return true;
    } catch (const std::exception& e) {
        XLog::Error("RestoreStub64", std::string("Common error: ") + e.what());
        return false;
    }
}

TStubResult RunStub64(const std::string& command, const std::vector<std::string>& operands,
                      uint32_t timeoutMs) {
    TStubResult r;
    const std::string path = Stub64Path();
    // The "test" command runs whatever file is there without checking it. Any other command
    // refuses to start when the file cannot be put in place, and reports file-not-found.
    if (command != "test" && !RestoreStub64()) {
        r.lastError = platform::ERROR_FILE_NOT_FOUND;
        platform::SetLastError(r.lastError);
        return r;
    }
    // A late stub of an earlier run would write its "finished" into this run's block.
    for (uint32_t waited = 0; EarlierStubLives(); waited += 100) {
        // Polls every 100 ms. After 50 polls (5000 ms) the run gives up with kErrorBusy instead of
        // sharing the block.
        if (waited >= kEarlierStubWaitMs) {
            XLog::Error("RunStub64", "An earlier stub64 still runs", command, kErrorBusy);
            r.lastError = kErrorBusy;
            platform::SetLastError(r.lastError);
            return r;
        }
        platform::Sleep(100);
    }

    bool existed = false;
    std::unique_ptr<platform::SharedMemory> block =
        platform::SharedMemory::Create(kStubBlockName, kStubBlockSize, existed);
    if (!block)
        XLog::Error("RunStub64", "CreateFileMapping fail", kStubBlockName, platform::GetLastError());
    else
        std::memset(block->Data(), 0, kStubBlockSize);

    std::string commandLine = "\"" + path + "\" " + command;
    for (const std::string& op : operands)
        commandLine += " \"" + op + "\"";
    platform::StartInfo si;
    si.application = path;
    si.commandLine = commandLine;
    si.currentDirectory = platform::ExtractFilePath(path);
    si.creationFlags = platform::HIGH_PRIORITY_CLASS | platform::DETACHED_PROCESS;
    platform::Process& process = LastStub();
    // Reset before Start so that, if the start fails, EarlierStubLives no longer sees the process
    // of an older run.
    process = platform::Process();
    if (!platform::Process::Start(si, process)) {
        r.lastError = platform::GetLastError();
        XLog::Error("CreateProcessAndWait", "CreateProcess fail", path, r.lastError);
    } else {
        r.started = true;
        r.ended = process.Wait(timeoutMs) == platform::WAIT_OBJECT_0;
        if (!r.ended)
            XLog::Error("CreateProcessAndWait", "CreateProcess 2 fail: WAIT_TIMEOUT", path + " | " + command,
                        platform::GetLastError());
    }
    if (block) {
        r.hasBlock = true;
        // A stub whose status still reads "started" gets 5 s more to exit; an ended of true from
        // the first wait is kept.
        if (r.started && StubBlockReadText(block->Data(), kStubStatusOffset, kStubStatusChars) == "started")
            r.ended = process.Wait(kStartedGraceMs) == platform::WAIT_OBJECT_0 || r.ended;
        const uint8_t* d = block->Data();
        r.errorCode = StubBlockReadU32(d, kStubErrorCodeOffset);
        r.message = StubBlockReadText(d, kStubMessageOffset, kStubMessageChars);
        r.rebootRequired = StubBlockReadU32(d, kStubRebootOffset) != 0;
        r.status = StubBlockReadText(d, kStubStatusOffset, kStubStatusChars);
    }
    // Set last so the logging calls above cannot leave a different error for the caller.
    platform::SetLastError(r.lastError);
    return r;
}

TStubResult RunStub64DumpFiles(const std::string& enumKey, const std::string& infName,
                               const std::string& outputFolder) {
    // The operands go in the order enum key, INF name, output folder, with a 60 s limit.
    return RunStub64("dumpfiles", {enumKey, infName, outputFolder}, 60000);
}

} // namespace install
