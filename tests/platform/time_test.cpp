#include <gtest/gtest.h>

#include <chrono>

#include "platform/system/time.h"

namespace {

uint64_t steadyNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TEST(SysTime, AbsoluteTimeCountsSteadyClockAt24MHz)
{
    uint64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t before = steadyNs();
        uint64_t ticks = SysAbsoluteTime();
        uint64_t after = steadyNs();
        // ticks = ns * 3 / 125 of a steady-clock reading taken between the two.
        ASSERT_GE(ticks, before * 3 / 125);
        ASSERT_LE(ticks, after * 3 / 125);
        ASSERT_GE(ticks, previous);
        previous = ticks;
    }
}

TEST(SysTime, TimebaseDefaultsOverridesAndRestores)
{
    struct Case {
        const char* name;
        uint32_t setNumer, setDenom;
        uint32_t numer, denom;
    };
    const std::vector<Case> cases = {
        {"override", 1, 1, 1, 1},
        {"another override", 41, 1000, 41, 1000},
        {"large values", 0xFFFFFFFFu, 0x80000001u, 0xFFFFFFFFu, 0x80000001u},
        {"denominator 0 restores", 7, 0, 125, 3},
    };
    SysTimebase tb{};
    ASSERT_EQ(SysTimebaseInfo(&tb), 0);
    EXPECT_EQ(tb.numer, 125u);
    EXPECT_EQ(tb.denom, 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysSetTimebaseForTesting(c.setNumer, c.setDenom);
        tb = {};
        ASSERT_EQ(SysTimebaseInfo(&tb), 0);
        EXPECT_EQ(tb.numer, c.numer);
        EXPECT_EQ(tb.denom, c.denom);
    }
    SysSetTimebaseForTesting(0, 0);
}

TEST(SysTime, TimebaseInfoRejectsNull)
{
    EXPECT_NE(SysTimebaseInfo(nullptr), 0);
}

TEST(SysTime, DefaultTimebaseTurnsTicksIntoSteadyNanoseconds)
{
    SysTimebase tb{};
    ASSERT_EQ(SysTimebaseInfo(&tb), 0);
    uint64_t before = steadyNs();
    uint64_t ns = SysAbsoluteTime() * tb.numer / tb.denom;
    uint64_t after = steadyNs();
    // Rounding down to whole ticks loses under one tick (about 42 ns).
    EXPECT_GE(ns + 42, before);
    EXPECT_LE(ns, after);
}

TEST(SysTime, WallClockFollowsTheSystemClock)
{
    // Brackets the reading with the system clock itself. (std::time reads the kernel's coarse clock,
    // which trails it by up to a scheduler tick, so just after a second boundary it still names the
    // previous second.) Turning nanoseconds into seconds rounds monotonically, so the bracket is exact.
    auto seconds = [](std::chrono::system_clock::time_point t) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) /
               1e9;
    };
    double before = 0, reading = 0, after = 0;
    // A clock stepped back by the administrator between the readings is the only reason to read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = seconds(std::chrono::system_clock::now());
        reading = SysWallClockSeconds();
        after = seconds(std::chrono::system_clock::now());
        if (after >= before) break;
    }
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, after);
}

// Tests stand the system clock still; 0 gives the real clock back.
TEST(SysTime, WallClockCanBeSetForTests)
{
    SysSetWallClockForTesting(5'000'000'123ull);
    EXPECT_EQ(SysWallClockMicroseconds(), 5'000'000'123ull);
    EXPECT_DOUBLE_EQ(SysWallClockSeconds(), 5000.000123);
    SysSetWallClockForTesting(0);
    EXPECT_GT(SysWallClockMicroseconds(), 1'600'000'000'000'000ull);
}

}  // namespace
