// Thread statistics: the thread callbacks.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using ThreadDataTest = AgentTest;

// Each pass makes one start and one end, so both traces show the same n. The trace carries the
// count after the update: the first start prints 1, not 0.
TEST_F(ThreadDataTest, CountsStartsAndEndsWithNoticeThenTrace) {
    setLevel(2, {17, 18});
    setDebug(1);
    fakejvm::StdoutCapture console;
    std::string expected;
    for (unsigned n = 1; n <= 3; ++n) {
        thread_start(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(n));
        thread_end(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(n));
        expected += "OrvandaleJvmProfiler> JVM Profiler has been notified of a Thread Start event.\n"
                    "OrvandaleJvmProfiler> onEventThreadStarted: " + std::to_string(n) + " \n"
                    "OrvandaleJvmProfiler> JVM Profiler has been notified of a Thread End event.\n"
                    "OrvandaleJvmProfiler> onEventThreadEnd: " + std::to_string(n) + " \n";
    }
    EXPECT_EQ(console.flushed(), expected);
    setDebug(0);
    EXPECT_EQ(getLong(17), 3);
    EXPECT_EQ(getLong(18), 3);
}

TEST_F(ThreadDataTest, NothingIsWrittenWhileNotDebugging) {
    fakejvm::StdoutCapture console;
    feed(2);
    // The two expected counts differ, so getters that were swapped would be noticed.
    EXPECT_EQ(getThreadStarted_17(), 2);
    EXPECT_EQ(getThreadEnd_18(), 3);
    // Setting the level with an empty list must be silent as well.
    setLevel(2, {});
    EXPECT_EQ(console.text(), "");
}

// The counters are 64-bit and their getters return every bit; the trace texts show them
// through %d, as their low 32 bits.
TEST(TraceIntTest, ShowsTheLow32BitsAsASignedInt) {
    // Each pair is a value and the int shown for it. For -2147483649 the low 32 bits are
    // 0x7fffffff, which gives 2147483647. The smallest int is written as -2147483647 - 1 because
    // 2147483648 does not fit an int literal.
    const std::pair<int64_t, int> cases[] = {
        {0, 0},
        {2147483647, 2147483647},
        {int64_t{1} << 31, -2147483647 - 1},
        {4294967295, -1},
        {int64_t{1} << 32, 0},
        {(int64_t{1} << 32) + 5, 5},
        {-1, -1},
        {-2147483648LL - 1, 2147483647},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(jvmprof::traceInt(value), shown) << value;
}

}  // namespace
}  // namespace jvmprof_test
