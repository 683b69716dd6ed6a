// Thread statistics: the thread callbacks.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using ThreadDataTest = AgentTest;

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
    EXPECT_EQ(getThreadStarted_17(), 2);
    EXPECT_EQ(getThreadEnd_18(), 3);
    setLevel(2, {});
    EXPECT_EQ(console.text(), "");
}

TEST_F(ThreadDataTest, TraceShowsTheCountAs32BitsAndTheGetterAll64) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "2^31 thread starts take too long instrumented; the conversion is arithmetic, not a race";
#endif
    setLevel(2, {17});
    constexpr int64_t kStarts = (int64_t{1} << 31) - 1;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const int64_t share = kStarts / kThreads + (t < kStarts % kThreads ? 1 : 0);
            for (int64_t i = 0; i < share; ++i) ThreadStart();
        });
    for (auto& thread : threads) thread.join();
    setDebug(1);
    fakejvm::StdoutCapture console;
    ThreadStart();
    EXPECT_EQ(getThreadStarted_17(), 2147483648LL);
    EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> onEventThreadStarted: -2147483648 \n"
                                 "OrvandaleJvmProfiler> getThreadStarted = 2147483648 \n");
}

}  // namespace
}  // namespace jvmprof_test
