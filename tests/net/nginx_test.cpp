// A download from nginx interrupted half-way and resumed gives the exact file.

#include "core/Logger.h"
#include "net/Internet.h"
#include "platform/Files.h"
#include "tests/net/NginxServer.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Nginx, InterruptedDownloadResumesToTheExactFile) {
    if (!nettest::NginxServer::Available())
        GTEST_SKIP() << "nginx is not installed";
    testsupport::TempMachine machine;
    XInternet::ResetStateForTesting();
    const std::string root = testsupport::MakeTempDir("vandrel-nginx-root");
    const std::string data = nettest::PatternBytes(12 * 1024 * 1024 + 77);
    std::ofstream(root + "/Drivers.7z", std::ios::binary) << data;
    nettest::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(root));

    ASSERT_TRUE(platform::ForceDirectories("C:\\dl"));
    const std::string save = "C:\\dl\\Drivers.7z";
    for (int64_t size : {int64_t{0}, static_cast<int64_t>(data.size())}) {
        SCOPED_TRACE("size " + std::to_string(size));
        platform::DeleteFile(save);
        // Stop once half the file is there (file mode with size 0 / HEAD, memory mode with the size).
        EXPECT_FALSE(XInternet::LoadInternetFile(
            kAgentUpdater, nginx.Host(), "/Drivers.7z", save, false,
            [&](int64_t position, int64_t) { return position < static_cast<int64_t>(data.size() / 2); }, 5000,
            size, false));
        const int64_t kept = platform::GetFileSize(save + ".downloading");
        EXPECT_GE(kept, static_cast<int64_t>(data.size() / 2));
        EXPECT_LT(kept, static_cast<int64_t>(data.size()));
        int64_t firstReported = -1;
        ASSERT_TRUE(XInternet::LoadInternetFile(
            kAgentUpdater, nginx.Host(), "/Drivers.7z", save, false,
            [&](int64_t position, int64_t) {
                if (firstReported < 0)
                    firstReported = position;
                return true;
            },
            5000, size, false));
        EXPECT_EQ(firstReported, kept); // resumed, not started over
        std::string got;
        ASSERT_TRUE(platform::ReadFileBytes(save, got));
        EXPECT_TRUE(got == data);
    }
    std::filesystem::remove_all(root);
}

} // namespace
