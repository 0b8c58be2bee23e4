// The one clock: the machine's tick count and time, and the fake that makes pauses free in tests.

#include "base/DateTime.h"
#include "platform/Clock.h"
#include "platform/System.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace platform;

TEST(FakeClock, SleepMovesVirtualTimeInsteadOfWaiting) {
    ScopedFakeClock fake(46000.5, 3600000);
    auto wallStart = std::chrono::steady_clock::now();
    Sleep(1000);
    Sleep(2000);
    Sleep(3000);
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_LT(wall, std::chrono::seconds(1)) << "six seconds of pauses must not be waited for";
    EXPECT_EQ(GetTickCount64(), 3600000u + 6000u);
    EXPECT_EQ(fake.clock().TotalSlept(), 6000u);
    EXPECT_DOUBLE_EQ(NowUtc(), 46000.5 + 6000.0 / 86400000.0);
    fake.clock().Advance(60000);
    EXPECT_EQ(GetTickCount64(), 3666000u);
    EXPECT_EQ(fake.clock().TotalSlept(), 6000u) << "advancing is not sleeping";
    EXPECT_EQ(NowFileTime(), base::DateTimeToFileTime(NowUtc()));
}

TEST(FakeClock, ThreadsSleepOnItTogether) {
    ScopedFakeClock fake(46000.5, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                Sleep(1000);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(fake.clock().TotalSlept(), 4000000u);
    EXPECT_EQ(GetTickCount64(), 4000000u);
}

TEST(FakeClock, TickCountWrapsInThirtyTwoBits) {
    ScopedFakeClock fake(46000.5, 0xFFFFFFF0ull);
    Sleep(0x20);
    EXPECT_EQ(GetTickCount64(), 0x100000010ull);
    EXPECT_EQ(GetTickCount(), 0x10u);
}

TEST(RealClock, TicksCountFromTheMachineBootInLocalTime) {
    testsupport::TempMachine machine("demo"); // a time zone one hour east of UTC
    ASSERT_EQ(GetTimeZoneBiasMinutes(), -60);
    double utc = NowUtc();
    EXPECT_NEAR(Now() - utc, 1.0 / 24, 1.0 / 86400);
    uint64_t t1 = GetTickCount64();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t t2 = GetTickCount64();
    EXPECT_GE(t2, t1 + 20);
    // The machine booted when it was created: a moment ago.
    EXPECT_LT(t1, 60u * 1000u);
    EXPECT_LE(BootTime(), Now());
    EXPECT_NEAR(BootTime(), Now() - static_cast<double>(GetTickCount64()) / 86400000.0, 2.0 / 86400);
}
