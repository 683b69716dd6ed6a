// Monitor wait statistics: counting waits and measuring them through thread-local storage.
#include <cstdio>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

class MonitorDataTest : public AgentTest {
protected:
    void wait(unsigned thread, jlong timeout) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, timeout);
    }
    void waited(unsigned thread, jboolean timedOut = JNI_FALSE) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_waited(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, timedOut);
    }
    void at(int64_t millis) { fakejvm::FakeClock::stopAtMillis(millis); }
};

TEST_F(MonitorDataTest, OneWaitWritesItsLinesInOrder) {
    at(5000);
    setLevel(1, {19, 20});
    setDebug(1);
    fakejvm::StdoutCapture console;
    wait(1, 1000);
    const std::string waitLines =
        "OrvandaleJvmProfiler> JVM Profiler has been notified of a Monitor Wait event.\n"
        "OrvandaleJvmProfiler> onEventMonitorWait: timeout=1000 \n"
        "OrvandaleJvmProfiler> onEventMonitorWait: numWaits=1 \n";
    const std::string startClock = "OrvandaleJvmProfiler> getTimeInMillisNew: time=5000\n";
    EXPECT_EQ(console.flushed(), waitLines);  // the start reading's clock line stays buffered

    at(5040);
    waited(1);
    EXPECT_EQ(console.flushed(), waitLines + startClock +
                                     "OrvandaleJvmProfiler> getTimeInMillisNew: time=5040\n"
                                     "OrvandaleJvmProfiler> onEventMonitorWaited: time waited=40 \n"
                                     "OrvandaleJvmProfiler> JVM Profiler has been notified of a Monitor Waited event.\n");
    EXPECT_EQ(getLong(19), 1);
    EXPECT_EQ(statData(20), (Longs{1, 40, 40, 40, 1600}));
}

struct Timeout {
    jlong timeout;
    bool counted;
    const char* traced;  // the timeout as its line shows it
};

void PrintTo(const Timeout& c, std::ostream* os) { *os << "timeout " << c.timeout; }

class MonitorTimeoutTest : public MonitorDataTest, public ::testing::WithParamInterface<Timeout> {};

TEST_P(MonitorTimeoutTest, EveryTimeoutButMinusOneIsCountedAndTimed) {
    const Timeout& c = GetParam();
    at(5000);
    setLevel(1, {19, 20});
    wait(1, c.timeout);
    at(5025);
    waited(1);
    EXPECT_EQ(getLong(19), c.counted ? 1 : 0);
    EXPECT_EQ(statData(20), c.counted ? (Longs{1, 25, 25, 25, 625}) : kEmptyStat);
    EXPECT_EQ(host.jvmti.storageSets() > 0, c.counted);
}

TEST_P(MonitorTimeoutTest, TraceShowsTheTimeoutAsA32BitInt) {
    const Timeout& c = GetParam();
    setLevel(1, {19});
    setDebug(1);
    fakejvm::StdoutCapture console;
    at(5000);
    MonitorWait(c.timeout);
    const std::string timeoutLine = std::string("OrvandaleJvmProfiler> onEventMonitorWait: timeout=") + c.traced + " \n";
    if (c.counted) {
        EXPECT_EQ(console.flushed(), timeoutLine + "OrvandaleJvmProfiler> onEventMonitorWait: numWaits=1 \n");
    } else {
        // The warning has no line end and no flush: the next text continues its line.
        EXPECT_EQ(console.flushed(), timeoutLine);
        jvm_init(nullptr, nullptr, nullptr);
        EXPECT_EQ(console.flushed(),
                  timeoutLine + "OrvandaleJvmProfiler> onEventMonitorWait: warning, timeout=-1" +
                      "OrvandaleJvmProfiler> JVM Profiler has received the jvm intialization notification.\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, MonitorTimeoutTest,
                         ::testing::Values(Timeout{-1, false, "-1"}, Timeout{0, true, "0"}, Timeout{1000, true, "1000"},
                                           Timeout{-2, true, "-2"}, Timeout{4294967295, true, "-1"},
                                           Timeout{4294967296, true, "0"}));

TEST_F(MonitorDataTest, CountedWaitFlushesAlsoWhileNotDebugging) {
    setLevel(1, {19});
    fakejvm::StdoutCapture console;
    std::fputs("pending", stdout);
    wait(1, -1);
    EXPECT_EQ(console.flushed(), "");
    wait(1, 0);
    EXPECT_EQ(console.flushed(), "pending");
    EXPECT_EQ(console.text(), "pending");
}

struct Elapsed {
    const char* name;
    int64_t end;  // the wait starts at 5000
    Longs stat;
};

void PrintTo(const Elapsed& c, std::ostream* os) { *os << c.name; }

class MonitorElapsedTest : public MonitorDataTest, public ::testing::WithParamInterface<Elapsed> {};

TEST_P(MonitorElapsedTest, RecordsTheTimeWaitedNeverNegative) {
    at(5000);
    setLevel(1, {20});
    wait(1, 0);
    at(GetParam().end);
    waited(1, JNI_TRUE);
    EXPECT_EQ(statData(20), GetParam().stat);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorElapsedTest,
                         ::testing::Values(Elapsed{"SameMillisecond", 5000, {1, 0, 0, 0, 0}},
                                           Elapsed{"Waited", 5250, {1, 250, 250, 250, 62500}},
                                           Elapsed{"ClockSetBack", 4000, {1, 0, 0, 0, 0}}),
                         ByName());

TEST_F(MonitorDataTest, WaitTimeAloneMeasuresWaitsButCountsNone) {
    at(5000);
    setLevel(1, {20});
    wait(1, 10);
    at(5025);
    waited(1);
    EXPECT_EQ(getLong(19), 0);
    EXPECT_EQ(statData(20), (Longs{1, 25, 25, 25, 625}));
}

TEST_F(MonitorDataTest, WaitsOfDifferentThreadsAreMeasuredApart) {
    at(5000);
    setLevel(1, {19, 20});
    wait(1, 0);
    at(5010), wait(2, 0);
    at(5030), waited(1);
    at(5050), waited(2);
    EXPECT_EQ(getLong(19), 2);
    EXPECT_EQ(statData(20), (Longs{2, 30, 40, 70, 2500}));
}

// A waited event must find the start reading of its own wait, or it adds nothing.
TEST_F(MonitorDataTest, WaitedWithoutAWaitOfItsOwnAddsNothing) {
    at(5000);
    setLevel(1, {19, 20});

    waited(1);  // nothing was ever stored for this thread
    EXPECT_EQ(statData(20), kEmptyStat);

    wait(1, -1);  // not a counted wait: stores nothing
    at(5100), waited(1);
    EXPECT_EQ(statData(20), kEmptyStat);

    at(6000), wait(1, 0);
    at(6010), waited(1);
    at(6020), waited(1);  // the reading was taken by the first
    EXPECT_EQ(statData(20), (Longs{1, 10, 10, 10, 100}));
    EXPECT_EQ(host.jvmti.storage(fakejvm::threadHandle(1)), nullptr);
}

TEST_F(MonitorDataTest, ReadingFromBeforeTheEventsCameOnIsIgnored) {
    at(5000);
    setLevel(1, {19, 20});
    wait(1, 0);           // a wait that is still going on ...
    setLevel(1, {});      // ... when the events go off
    setLevel(1, {19, 20});  // and on again
    at(9000), waited(1);
    EXPECT_EQ(statData(20), kEmptyStat);

    setLevel(1, {19});  // wait time off: a wait stores nothing for it
    wait(2, 0);
    setLevel(1, {19, 20});
    at(9500), waited(2);
    EXPECT_EQ(statData(20), kEmptyStat);
}

// The generation kept in a token has 10 bits, never all 0: after 1,023 switch-ons they read as
// the old ones again. A wait under way across them still began before the events came on last.
class MonitorSwitchesTest : public MonitorDataTest, public ::testing::WithParamInterface<int> {};

TEST_P(MonitorSwitchesTest, WaitFromBeforeManySwitchOnsIsIgnored) {
    at(5000);
    setLevel(1, {19, 20});
    wait(1, 0);
    for (int i = 0; i < GetParam(); ++i) {
        fakejvm::FakeClock::advanceMillis(1);
        setLevel(1, {19});
        setLevel(1, {19, 20});
    }
    fakejvm::FakeClock::advanceMillis(1);
    waited(1);
    EXPECT_EQ(statData(20), kEmptyStat);
    // A wait begun under the last switch-on is measured as ever.
    wait(2, 0);
    fakejvm::FakeClock::advanceMillis(7);
    waited(2);
    EXPECT_EQ(statData(20), (Longs{1, 7, 7, 7, 49}));
}

INSTANTIATE_TEST_SUITE_P(SwitchOns, MonitorSwitchesTest, ::testing::Values(1, 1022, 1023, 1024, 2046));

// A value in the thread's storage that this agent never wrote (another writer, or memory the
// JVM reused) must not turn into a sample, whatever its bits.
TEST_F(MonitorDataTest, ForeignStorageValueAddsNoWildSample) {
    at(5000);
    setLevel(1, {20});
    const jthread thread = fakejvm::threadHandle(3);
    for (std::uintptr_t bits : {std::uintptr_t{1}, std::uintptr_t{0xdeadbeef}, ~std::uintptr_t{0},
                                std::uintptr_t{1} << 63, reinterpret_cast<std::uintptr_t>(&host)}) {
        SCOPED_TRACE(bits);
        host.jvmti.setStorage(thread, reinterpret_cast<void*>(bits));
        waited(3);
        const Longs stat = statData(20);
        ASSERT_EQ(stat.size(), 5u);
        // At most a sample no longer than the clock reading itself: the range check holds.
        if (stat[0] > 0) {
            EXPECT_GE(stat[1], 0);
            EXPECT_LE(stat[2], 5000);
        }
    }
}

TEST_F(MonitorDataTest, GettersTraceOnlyWhileDebugging) {
    feed(1);
    fakejvm::StdoutCapture console;
    EXPECT_EQ(getNumWaits_19(), 1);
    ASSERT_NE(getAvgWaitTime_20(host.jni.env()), nullptr);
    EXPECT_EQ(console.text(), "");

    setDebug(1);
    EXPECT_EQ(getNumWaits_19(), 1);
    EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> getNumLockWaits = 1 \n");
    jlongArray array = getAvgWaitTime_20(host.jni.env());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(host.jni.longs(array), kFed.at(20));
    EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> getNumLockWaits = 1 \n"
                                 "OrvandaleJvmProfiler> getAvgLockWaitTime \n"
                                 "OrvandaleJvmProfiler>  count = 1; min = 40; max = 40; total = 40; sumSq = 1600 \n");
}

}  // namespace
}  // namespace jvmprof_test
