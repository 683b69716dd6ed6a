// Garbage collection statistics: the collection callbacks and what they record.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

class GCDataTest : public AgentTest {
protected:
    void start() { garbage_collection_start(host.jvmti.env()); }
    void finish() { garbage_collection_finish(host.jvmti.env()); }
    void at(int64_t millis) { fakejvm::FakeClock::stopAtMillis(millis); }
};

TEST_F(GCDataTest, RecordsIntervalsBetweenStartsAndDurations) {
    fakejvm::StdoutCapture console;
    at(1000);
    setLevel(0, {11, 12, 13});
    at(1010), start();
    at(1013), finish();
    at(1050), start();
    at(1052), finish();
    EXPECT_EQ(getLong(11), 2);
    EXPECT_EQ(statData(12), (Longs{2, 10, 40, 50, 1700}));
    EXPECT_EQ(statData(13), (Longs{2, 2, 3, 5, 13}));
    EXPECT_EQ(console.text(), "");  // nothing is written while not debugging
    EXPECT_EQ(switches(), (std::vector<std::string>{"+81", "+82"}));
}

TEST_F(GCDataTest, FirstIntervalAndAFinishWithoutStartAreMeasuredFromTheSwitchOn) {
    at(1000);
    setLevel(0, {12, 13});
    at(1007), finish();
    EXPECT_EQ(statData(13), (Longs{1, 7, 7, 7, 49}));
    at(1020), start();
    EXPECT_EQ(statData(12), (Longs{1, 20, 20, 20, 400}));
}

TEST_F(GCDataTest, AddingAStatisticKeepsTheCountsAndTheStamp) {
    at(1000);
    setLevel(0, {11});
    at(1100), start();
    at(1500);
    setLevel(0, {11, 12});  // event 81 stays on: no new stamp
    EXPECT_EQ(getLong(11), 1);
    EXPECT_EQ(statData(12), (Longs{1, 100, 100, 100, 10000}));
    at(1600), start();
    EXPECT_EQ(getLong(11), 2);
    EXPECT_EQ(statData(12), (Longs{2, 100, 500, 600, 260000}));
}

TEST_F(GCDataTest, StatisticsLeftOutGrowAgainWhileTheirEventIsOn) {
    feed(0);
    at(2000);
    setLevel(0, {13});
    EXPECT_EQ(getLong(11), 0);
    EXPECT_EQ(statData(12), kEmptyStat);
    at(2004), start();  // event 81 stayed on: measured from the last start, at 1010
    EXPECT_EQ(getLong(11), 1);
    EXPECT_EQ(statData(12), (Longs{1, 994, 994, 994, 988036}));
}

TEST_F(GCDataTest, SwitchingOnAgainRestampsTheStart) {
    at(1000);
    setLevel(0, {12});
    setLevel(0, {});
    at(5000);
    setLevel(0, {12});
    at(5003), start();
    EXPECT_EQ(statData(12), (Longs{1, 3, 3, 3, 9}));
}

TEST_F(GCDataTest, ClockSetBackRecordsZero) {
    at(1000);
    setLevel(0, {11, 12, 13});
    at(900), start();
    at(800), finish();
    EXPECT_EQ(statData(12), (Longs{1, 0, 0, 0, 0}));
    EXPECT_EQ(statData(13), (Longs{1, 0, 0, 0, 0}));
}

TEST_F(GCDataTest, CallbacksWriteNoticeClockAndTraceInOrderAllFlushed) {
    at(1000);
    setLevel(0, {11, 12, 13});
    setDebug(1);
    fakejvm::StdoutCapture console;
    at(1010), start();
    EXPECT_EQ(console.flushed(),
              "OrvandaleJvmProfiler> JVM Profiler has been notified of a GC start event.\n"
              "OrvandaleJvmProfiler> getTimeInMillisNew: time=1010\n"
              "OrvandaleJvmProfiler> onEventGCStart: 1, 10 \n");
    at(1013), finish();
    EXPECT_EQ(console.flushed(),
              "OrvandaleJvmProfiler> JVM Profiler has been notified of a GC start event.\n"
              "OrvandaleJvmProfiler> getTimeInMillisNew: time=1010\n"
              "OrvandaleJvmProfiler> onEventGCStart: 1, 10 \n"
              "OrvandaleJvmProfiler> JVM Profiler has been notified of a GC finish event.\n"
              "OrvandaleJvmProfiler> getTimeInMillisNew: time=1013\n"
              "OrvandaleJvmProfiler> onEventGCFinish: 3 \n");
}

TEST_F(GCDataTest, SwitchingStartOnStampsWithATracedReadingLeftUnflushed) {
    setDebug(1);
    at(1000);
    fakejvm::StdoutCapture console;
    setLevel(0, {11});
    EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> Enabling JVM event type: 81 \n");
    EXPECT_EQ(console.text(),
              "OrvandaleJvmProfiler> Enabling JVM event type: 81 \n"
              "OrvandaleJvmProfiler> getTimeInMillisNew: time=1000\n");

    // The enabling line of 82 carries the clock line out with it.
    setLevel(0, {});
    fakejvm::StdoutCapture second;
    setLevel(0, {13});
    EXPECT_EQ(second.flushed(),
              "OrvandaleJvmProfiler> Enabling JVM event type: 81 \n"
              "OrvandaleJvmProfiler> getTimeInMillisNew: time=1000\n"
              "OrvandaleJvmProfiler> Enabling JVM event type: 82 \n");
}

TEST_F(GCDataTest, GettersTraceOnlyWhileDebugging) {
    feed(0);
    fakejvm::StdoutCapture console;
    EXPECT_EQ(getNumGCCalls_11(), 1);
    ASSERT_NE(getAvgTimeBetGC_12(host.jni.env()), nullptr);
    EXPECT_EQ(console.text(), "");

    setDebug(1);
    fakejvm::StdoutCapture traced;
    EXPECT_EQ(getNumGCCalls_11(), 1);
    EXPECT_EQ(traced.flushed(), "OrvandaleJvmProfiler> getNumGCCalls = 1 \n");
}

}  // namespace
}  // namespace jvmprof_test
