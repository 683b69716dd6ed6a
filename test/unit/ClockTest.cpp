// The millisecond wall clock.
#include <time.h>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using ClockTest = AgentTest;

// A clock setting, as whole seconds plus microseconds, with the millisecond value that both
// readers must return for it.
struct Instant {
    int64_t seconds;
    int64_t micros;
    int64_t millis;
};

TEST_F(ClockTest, ReadingDropsTheFractionOfAMillisecond) {
    // The pairs sit on either side of a millisecond edge: 999 us still adds 0 and 1000 us adds 1,
    // while 1999 us gives 1 where rounding would give 2.
    const Instant cases[] = {
        {1700000000, 0, 1700000000000},   {1700000000, 999, 1700000000000},    {1700000000, 1000, 1700000000001},
        {1700000000, 999999, 1700000000999}, {0, 0, 0},                        {0, 1999, 1},
        // Beyond 32-bit seconds: the product is formed in 64 bits.
        {4102444800, 500000, 4102444800500},
    };
    for (const Instant& c : cases) {
        fakejvm::FakeClock::stopAt(c.seconds, c.micros);
        EXPECT_EQ(getTimeInMillisNew(), c.millis) << c.seconds << " s " << c.micros << " us";
        EXPECT_EQ(getTimeInMillis(), c.millis) << c.seconds << " s " << c.micros << " us";
    }
}

TEST_F(ClockTest, RunningClockReadsTheRealTime) {
    // Cuts nanoseconds down to whole milliseconds; rounding up here could put the lower bound
    // above a correct reading.
    auto realMillis = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    const int64_t before = realMillis();
    const int64_t reading = getTimeInMillisNew();
    const int64_t older = getTimeInMillis();
    const int64_t after = realMillis();
    // Equality is allowed because neighbouring readings can fall in the same millisecond. The
    // chain holds only while the system clock is not set back during the test.
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, older);
    EXPECT_LE(older, after);
}

TEST_F(ClockTest, ClockSetBackGivesSmallerReadings) {
    fakejvm::StoppedClock clock(1700000000000);
    const int64_t first = getTimeInMillisNew();
    fakejvm::FakeClock::advanceMillis(-5000);
    // The difference is signed and must come out as exactly -5000: a reader that held on to its
    // highest value would give 0.
    EXPECT_EQ(getTimeInMillisNew() - first, -5000);
}

TEST_F(ClockTest, TraceLineOnlyWhileDebuggingAndNeverFlushedByTheClock) {
    fakejvm::StoppedClock clock(1700000000123);
    fakejvm::StdoutCapture console;
    getTimeInMillisNew();
    EXPECT_EQ(console.text(), "");

    setDebug(1);
    EXPECT_EQ(getTimeInMillisNew(), 1700000000123);
    // With debugging on, the line waits in the stdout buffer, so flushed() is empty while text()
    // already shows it.
    EXPECT_EQ(console.flushed(), "");
    EXPECT_EQ(console.text(), "OrvandaleJvmProfiler> getTimeInMillisNew: time=1700000000123\n");
}

TEST_F(ClockTest, OlderReadingNeverWrites) {
    setDebug(1);
    fakejvm::StdoutCapture console;
    getTimeInMillis();
    getTimeInMillis();
    get_time_init();
    struct timeval tv {};
    // Stopped after get_time_init(), so the fields checked below must come from a later reading.
    fakejvm::FakeClock::stopAt(1700000000, 250000);
    get_local_time(&tv);
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 250000);
    EXPECT_EQ(console.text(), "");
}

}  // namespace
}  // namespace jvmprof_test
