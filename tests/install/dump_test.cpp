// The driver-file dump on a 64-bit Windows: taken by the 64-bit helper and read back from its files.
#include "install/DriverFiles.h"
#include "tests/install/StubFixture.h"

#include <algorithm>

namespace {

using installtest::kNicHwid;
using installtest::StubTest;

// The helper installs the NIC's INF, so the device's INF path moves to a new store name.
// CollectDriverFiles then fills DriverFilesAfter with "Section-Key=Value" lines, and the checks
// look for them by prefix.
TEST_F(StubTest, DriverFilesDumpedByTheHelper) {
    install::TDevice& d = PrepareNic();
    // Only "ended" is asserted, so the test goes on only once the helper finished or its 60000
    // wait ran out.
    ASSERT_TRUE(install::RunStub64("install", {kNicHwid, inf_}, 60000).ended);
    ASSERT_TRUE(install::IsAnyDeviceUpdated(devices_, nullptr, false));
    ASSERT_NE(d.InfPathCurrent, d.InfPathInitial); // staged as a new oemNN.inf

    EXPECT_TRUE(install::CollectDriverFiles(devices_, false));
    ASSERT_TRUE(d.DriverFilesAfter);
    const std::vector<std::string>& dump = *d.DriverFilesAfter;
    // has(prefix) is true when any dump line starts with prefix, because rfind(prefix, 0) looks
    // only at position 0. So "General-InfSourcePath=C:\...\FileRepository\" matches any subfolder
    // after it.
    auto has = [&](const std::string& prefix) {
        return std::any_of(dump.begin(), dump.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("General-InfOemName=" + d.InfPathCurrent));
    EXPECT_TRUE(has("General-InfSourcePath=C:\\Windows\\System32\\DriverStore\\FileRepository\\"));
    EXPECT_TRUE(has("General-OriginalInfName=kestrel.inf"));
    EXPECT_TRUE(has("General-Provider=Kestrel"));
    EXPECT_TRUE(has("General-Version=4.0.0.1"));
    EXPECT_TRUE(has("General-Date=03-04-2024"));
    EXPECT_TRUE(has("Success-Success=Success"));
    EXPECT_FALSE(has("notfound"));
    // The dump leaves no Install folder behind in the work folder.
    EXPECT_FALSE(platform::DirectoryExists(Folders().Work + "Install"));
}

} // namespace
