/*
 * Conformance tests for the platform layer's error, clock, data-protection and system-information
 * calls, checking the values and last-error codes Windows would give. Last-error state is per
 * thread, so each GetLastError check comes straight after the call whose failure it inspects. The
 * clock test swaps in a fake clock only inside one scope. The protection test hands a blob to a
 * second process through a scratch folder.
 */
#include "tests/platform/conformance/Conformance.h"

#include "base/Text.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Protect.h"
#include "platform/System.h"

#include <thread>

using namespace platform;

namespace {

TEST(ConformanceErrors, LastErrorIsPerThreadAndMessagesAreTrimmed) {
    // The new thread must start at ERROR_SUCCESS, and its own SetLastError must not reach this
    // thread, so the code set here survives the join.
    SetLastError(ERROR_ACCESS_DENIED);
    std::thread([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    {
        // LastErrorKeeper puts back the code it saw when it was created once its scope ends, so
        // ERROR_INVALID_DATA is undone.
        LastErrorKeeper keep;
        SetLastError(ERROR_INVALID_DATA);
    }
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Known codes must give real text with the trailing period and line break removed, and none
    // may fall back to the unknown-code form.
    for (uint32_t code :
         {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        std::string m = SystemErrorMessage(code);
        ASSERT_FALSE(m.empty()) << code;
        EXPECT_NE(m.back(), '.') << code;
        EXPECT_NE(m.back(), '\n') << code;
        EXPECT_EQ(m.find("Unknown error"), std::string::npos) << code;
    }
    // A code with no message text falls back to "Unknown error " plus its decimal value.
    EXPECT_EQ(SystemErrorMessage(0x2000FFFF), "Unknown error " + std::to_string(0x2000FFFF));
}

TEST(ConformanceErrors, WindowsOwnTexts) {
    WINE_DIFFERS("Wine's message table has its own wording (\"File not found\")");
    // Exact system wording, ending without the period that the trimming removes.
    EXPECT_EQ(SystemErrorMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified");
    EXPECT_EQ(SystemErrorMessage(ERROR_ACCESS_DENIED), "Access is denied");
}

TEST(ConformanceClock, RealClockMovesAndAFakeOneReplacesIt) {
    uint64_t t0 = GetTickCount64();
    double now0 = NowUtc();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(GetTickCount64(), t0 + 20);
    EXPECT_GT(NowUtc(), now0);
    // GetTickCount64 counts milliseconds since boot, and dividing by 86400000 turns them into
    // days. Now minus the uptime must therefore equal BootTime within one second, which is 1/86400
    // of a day.
    EXPECT_NEAR(BootTime(), Now() - static_cast<double>(GetTickCount64()) / 86400000.0, 1.0 / 86400.0);
    {
        // The fake clock starts its tick count at 1000, and Sleep(250) advances it by exactly 250
        // without waiting. After the scope the real clock is back, so the count is at least t0
        // again.
        ScopedFakeClock fake(46000.5, 1000);
        EXPECT_EQ(GetTickCount64(), 1000u);
        Sleep(250);
        EXPECT_EQ(GetTickCount64(), 1250u);
        EXPECT_EQ(fake.clock().TotalSlept(), 250u);
    }
    EXPECT_GE(GetTickCount64(), t0);
}

TEST(ConformanceProtect, RoundTripAndTamperedBlobs) {
    // The explicit length 27 keeps the embedded NUL and the text after it, so the round trip must
    // preserve binary content.
    const std::string secret("proxy password \x00 with a NUL", 27);
    std::string blob, plain;
    ASSERT_TRUE(ProtectData(secret, blob));
    EXPECT_EQ(blob.find("proxy password"), std::string::npos);
    ASSERT_TRUE(UnprotectData(blob, plain));
    EXPECT_EQ(plain, secret);

    // Flipping bits in the first, middle and last byte must each make UnprotectData fail with
    // ERROR_INVALID_DATA.
    for (size_t at : {size_t{0}, blob.size() / 2, blob.size() - 1}) {
        std::string bad = blob;
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        std::string out = "untouched";
        EXPECT_FALSE(UnprotectData(bad, out)) << "byte " << at;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << "byte " << at;
    }
    // A truncated blob and an empty one are rejected too.
    EXPECT_FALSE(UnprotectData(blob.substr(0, blob.size() / 2), plain));
    EXPECT_FALSE(UnprotectData("", plain));

    // The same user in another process reads it back.
    conformance::ScratchFolder dir;
    ASSERT_TRUE(WriteFileBytes(dir.File("blob"), blob));
    ASSERT_TRUE(ProtectData("shared secret", blob));
    ASSERT_TRUE(WriteFileBytes(dir.File("blob"), blob));
    // The probe runs in another process, unprotects the file and prints the plaintext as one line.
    conformance::Probe p({"unprotect", dir.File("blob")});
    EXPECT_EQ(p.Line(), "shared secret");
}

TEST(ConformanceSystem, FoldersNamesAndEnvironmentAgree) {
    std::string windows = GetWindowsDirectory();
    ASSERT_FALSE(windows.empty());
    EXPECT_TRUE(DirectoryExists(windows));
    std::string system = GetSystemDirectory();
    // Compared without case, since Windows paths ignore case.
    EXPECT_TRUE(base::EqualsNoCase(system, windows + "\\system32")) << system;
    EXPECT_TRUE(base::EqualsNoCase(GetShellFolder(Csidl::Windows), windows));
    EXPECT_TRUE(base::EqualsNoCase(ExpandEnvironmentStrings("%SystemRoot%\\inf"), windows + "\\inf"));
    // An unknown variable is left as written, percent signs included.
    EXPECT_EQ(ExpandEnvironmentStrings("%VANDREL_NO_SUCH_VARIABLE%"), "%VANDREL_NO_SUCH_VARIABLE%");
    EXPECT_TRUE(DirectoryExists(GetShellFolder(Csidl::CommonAppData)));
    EXPECT_FALSE(GetUserName().empty());
    EXPECT_FALSE(GetComputerName().empty());
    EXPECT_EQ(GetUserSid().rfind("S-1-5-", 0), 0u) << GetUserSid();
    EXPECT_GT(GetPhysicalMemory(), GetAvailableMemory());
    OsVersion v = RtlGetNtVersionNumbers();
    EXPECT_GE(v.major, 5u);
    EXPECT_EQ(v.build & 0xF0000000u, 0xF0000000u);

    uint64_t luid = 0;
    // A known privilege name yields its LUID; an unknown one fails and sets
    // ERROR_NO_SUCH_PRIVILEGE.
    EXPECT_TRUE(LookupPrivilegeValue("SeShutdownPrivilege", luid));
    EXPECT_FALSE(LookupPrivilegeValue("SeNoSuchPrivilege", luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

} // namespace
