// ProtectData/UnprotectData: secrets kept for the current user. The round trip, authentication of every
// byte of a blob, and (simulated backend) the per-user key file that only its owner may read.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Protect.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;

    // The simulated backend's key folder; empty on other backends.
    std::string KeysFolder() const {
        std::string dir = platform::Machine::Current().StatePath("keys");
        return fs::is_directory(dir) ? dir : std::string();
    }
};

std::string Protect(std::string_view plain) {
    std::string blob;
    EXPECT_TRUE(platform::ProtectData(plain, blob)) << "error " << platform::GetLastError();
    return blob;
}

TEST_F(ProtectTest, RoundTripsAnyBytesWithoutShowingThem) {
    std::string large(70000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 + 7);
    const std::vector<std::string> cases = {
        "", "p", "correct horse battery staple", std::string("a\0b\0\xff", 5), "pässwörd ✓", large,
    };
    for (const std::string& plain : cases) {
        SCOPED_TRACE(plain.size());
        std::string blob = Protect(plain);
        EXPECT_GT(blob.size(), plain.size());
        if (plain.size() >= 4) {
            EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text visible in the blob";
        }
        std::string back = "junk";
        ASSERT_TRUE(platform::UnprotectData(blob, back)) << "error " << platform::GetLastError();
        EXPECT_EQ(back, plain);
    }
}

TEST_F(ProtectTest, SameSecretGivesDifferentBlobs) {
    std::string a = Protect("hunter2"), b = Protect("hunter2");
    EXPECT_NE(a, b);
}

TEST_F(ProtectTest, AnyChangedTruncatedOrExtendedBlobFailsCleanly) {
    const std::string blob = Protect("proxy-secret");
    for (size_t i = 0; i < blob.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80}) {
            std::string bad = blob;
            bad[i] = static_cast<char>(bad[i] ^ bit);
            std::string plain = "left over";
            platform::SetLastError(0);
            EXPECT_FALSE(platform::UnprotectData(bad, plain)) << "byte " << i;
            EXPECT_TRUE(plain.empty()) << "byte " << i;
            EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_DATA) << "byte " << i;
        }
    }
    for (size_t len = 0; len < blob.size(); ++len) {
        std::string plain;
        EXPECT_FALSE(platform::UnprotectData(blob.substr(0, len), plain)) << "length " << len;
        EXPECT_TRUE(plain.empty());
    }
    std::string plain;
    EXPECT_FALSE(platform::UnprotectData(blob + "x", plain));
    EXPECT_FALSE(platform::UnprotectData("not a blob at all, just some text", plain));
}

TEST_F(ProtectTest, AnotherProcessOfTheSameUserReadsTheBlob) {
    std::string blob = Protect("shared secret");
    std::string self = platform::GetModuleFileName();
    std::string program = self.substr(0, self.find_last_of('\\') + 1) + "platform_probe.exe";
    platform::StartInfo info;
    info.application = program;
    info.commandLine = base::QuoteArgument(program) + " unprotect " + base::ToHex(blob.data(), blob.size());
    info.hidden = true;
    info.captureOutput = true;
    platform::Process p;
    ASSERT_TRUE(platform::Process::Start(info, p)) << "error " << platform::GetLastError();
    std::string out;
    char chunk[256];
    for (int64_t n; (n = p.ReadOutput(chunk, sizeof chunk, 10000)) > 0;)
        out.append(chunk, static_cast<size_t>(n));
    ASSERT_EQ(p.Wait(10000), platform::WAIT_OBJECT_0);
    std::string expected = "plain=" + base::ToHex("shared secret", 13) + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(p.ExitCode(), 0u);
}

TEST_F(ProtectTest, FirstUseFromManyThreadsAgreesOnOneKey) {
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&blobs, i] { platform::ProtectData("t" + std::to_string(i), blobs[i]); });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < blobs.size(); ++i) {
        std::string plain;
        ASSERT_TRUE(platform::UnprotectData(blobs[i], plain)) << "thread " << i;
        EXPECT_EQ(plain, "t" + std::to_string(i));
    }
}

// The simulated backend's key: created on first use, owner-only, and refused once others can read it.
TEST_F(ProtectTest, SimulatedKeyFileIsPrivateToItsOwner) {
    std::string blob = Protect("x");
    std::string dir = KeysFolder();
    if (dir.empty())
        GTEST_SKIP() << "not the simulated backend";
    std::vector<fs::path> keys;
    for (const auto& e : fs::directory_iterator(dir))
        keys.push_back(e.path());
    ASSERT_EQ(keys.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(keys[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    fs::permissions(keys[0], fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::string out, plain;
    EXPECT_FALSE(platform::ProtectData("y", out));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::UnprotectData(blob, plain));
    EXPECT_TRUE(plain.empty());
}

TEST_F(ProtectTest, SimulatedLostKeyMakesOldBlobsUnreadableAndANewKeyWorks) {
    std::string old = Protect("before");
    std::string dir = KeysFolder();
    if (dir.empty())
        GTEST_SKIP() << "not the simulated backend";
    fs::remove_all(dir);
    std::string plain;
    EXPECT_FALSE(platform::UnprotectData(old, plain));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_DATA);
    std::string fresh = Protect("after");
    ASSERT_TRUE(platform::UnprotectData(fresh, plain));
    EXPECT_EQ(plain, "after");
}

} // namespace
