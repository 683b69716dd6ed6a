// Garbage collection statistics: the collection callbacks and what they record.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

// Calls the agent's callbacks directly, as the JVM would, with the clock stopped at a chosen
// millisecond. Pairs such as "at(1010), start()" set the time first and then send the event, so
// every expected number is exact.
class GCDataTest : public AgentTest {
protected:
    void start() { garbage_collection_start(host.jvmti.env()); }
    void finish() { garbage_collection_finish(host.jvmti.env()); }
    void at(int64_t millis) { fakejvm::FakeClock::stopAtMillis(millis); }
};

// A record holds count, smallest, largest, total and sum of squares. Intervals run from start to
// start, the first from the switch-on: 1010 - 1000 = 10 and 1050 - 1010 = 40, giving 50 and 100 +
// 1600 = 1700. The durations 3 and 2 give 5 and 9 + 4 = 13.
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
    // The interval is 20, counted from the switch-on at 1000; the stray finish at 1007 does not
    // move the point that intervals are measured from.
    at(1020), start();
    EXPECT_EQ(statData(12), (Longs{1, 20, 20, 20, 400}));
}

TEST_F(GCDataTest, AddingAStatisticKeepsTheCountsAndTheStamp) {
    at(1000);
    setLevel(0, {11});
    at(1100), start(), finish();
    at(1500);
    // Statistic 12 was not asked for at 1100, yet its 100 is there, because a start records the
    // interval whether or not 12 is on. The next one is 1600 - 1100 = 500; a new stamp at 1500
    // would have made it 100.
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
    // Leaving 11 and 12 out clears their values but not the time of the last start, so the next
    // interval is 2004 - 1010 = 994.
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
    // An empty level switches event 81 off, so the next level call switches it on anew and stamps
    // 5000. With the old stamp the interval would be 4003 instead of 3.
    setLevel(0, {});
    at(5000);
    setLevel(0, {12});
    at(5003), start();
    EXPECT_EQ(statData(12), (Longs{1, 3, 3, 3, 9}));
}

// Both spans come out negative, -100 each, and are recorded as 0. The event still counts, so the
// records are not empty.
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
    // The trace shows the count and the interval, 1010 - 1000 = 10. The capture keeps its text, so
    // the second comparison repeats these lines before the new ones.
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
    std::string atFinishEnable;
    // The hook runs inside the JVM TI call, with that call already in the log, and keeps what had
    // been flushed by then. The final text alone could not show that the clock line was still
    // waiting in the buffer when event 82 was switched.
    host.jvmti.onCall([&](const std::string&) {
        if (host.jvmti.eventModeCalls().back().event == 82) atFinishEnable = console.flushed();
    });
    setLevel(0, {11});
    EXPECT_EQ(atFinishEnable, "OrvandaleJvmProfiler> Enabling JVM event type: 81 \n");
    // The enabling line of 82 carries the clock line out with it.
    EXPECT_EQ(console.flushed(),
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

// A collection as HotSpot reports it: 'S' a start, 'F' a finish, each at a clock reading; the
// collection statistics are switched on at 1000.
struct Collections {
    const char* name;
    std::vector<std::pair<char, int64_t>> events;
    jlong count;
    // Expected records of statistics 12 and 13, in the order count, smallest, largest, total and
    // sum of squares. The duration applies only to cases that switch 13 on.
    Longs interval;
    Longs duration;
};

// Pairs one sequence of events with one set of statistic ids, so that the same events are replayed
// under several levels.
struct CollectionCase {
    Collections collections;
    Ids on;
};

void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.collections.name << " with " << c.on.size(); }

class GCNestingTest : public GCDataTest, public ::testing::WithParamInterface<CollectionCase> {};

// Each pause counts once, however its events nest; 11 and 12 move with the events whatever their
// marks say, 13 only while it is on.
TEST_P(GCNestingTest, EachPauseCountsOnceFromItsOutermostStartToItsOutermostFinish) {
    const auto& [c, on] = GetParam();
    at(1000);
    setLevel(0, on);
    // Any one of the three statistics brings both events on. Even the count alone needs the
    // finishes, since only they tell a start nested in a pause from the start of the next one.
    EXPECT_EQ(switches(), (std::vector<std::string>{"+81", "+82"}));
    for (const auto& [kind, millis] : c.events) {
        at(millis);
        kind == 'S' ? start() : finish();
    }
    EXPECT_EQ(getLong(11), c.count);
    EXPECT_EQ(statData(12), c.interval);
    // With 13 off, the finishes still close the pause but leave the duration record empty.
    const bool durationOn = std::find(on.begin(), on.end(), 13) != on.end();
    EXPECT_EQ(statData(13), durationOn ? c.duration : kEmptyStat);
}

// In NestedThenSequential the first pause runs from 1010 to 1018, so the durations are 8 and 2,
// with squares 64 + 4 = 68, and the second interval is 1050 - 1010 = 40. The start at 1011 neither
// counts nor moves the stamp.
const Collections kCollections[] = {
    {"Sequential", {{'S', 1010}, {'F', 1013}, {'S', 1050}, {'F', 1052}}, 2, {2, 10, 40, 50, 1700}, {2, 2, 3, 5, 13}},
    {"Nested", {{'S', 1010}, {'S', 1011}, {'F', 1015}, {'F', 1018}}, 1, {1, 10, 10, 10, 100}, {1, 8, 8, 8, 64}},
    {"NestedThenSequential",
     {{'S', 1010}, {'S', 1011}, {'F', 1015}, {'F', 1018}, {'S', 1050}, {'F', 1052}},
     2, {2, 10, 40, 50, 1700}, {2, 2, 8, 10, 68}},
    {"NestedThreeDeep",
     {{'S', 1010}, {'S', 1011}, {'S', 1012}, {'F', 1013}, {'F', 1014}, {'F', 1016}},
     1, {1, 10, 10, 10, 100}, {1, 6, 6, 6, 36}},
    // The events came on during a pause: its finish is measured from the switch-on.
    {"FinishWithoutStart", {{'F', 1007}, {'S', 1020}, {'F', 1023}}, 1, {1, 20, 20, 20, 400}, {2, 3, 7, 10, 58}},
};

// Five sequences under four sets of ids make twenty cases.
std::vector<CollectionCase> collectionCases() {
    std::vector<CollectionCase> cases;
    for (const Collections& c : kCollections)
        for (const Ids& on : {Ids{11}, Ids{12}, Ids{13}, Ids{11, 12, 13}}) cases.push_back({c, on});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStatisticAloneAndAll, GCNestingTest, ::testing::ValuesIn(collectionCases()),
                         [](const ::testing::TestParamInfo<CollectionCase>& p) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores, so the ids are joined on, as in Nested_11_12_13.
                             std::string name = p.param.collections.name;
                             for (jint id : p.param.on) name += "_" + std::to_string(id);
                             return name;
                         });

TEST_F(GCDataTest, SwitchingTheStartEventOnForgetsACollectionLeftOpen) {
    at(1000);
    setLevel(0, {11});
    start();  // its finish never comes: the events go off during the pause
    setLevel(0, {});
    setLevel(0, {11});
    at(1100), start();
    at(1105), finish();
    // Were the first pause still open, the start at 1100 would pass for a nested one and the count
    // would stay 0. It is not 2 either, as the empty level cleared the first start's count.
    EXPECT_EQ(getLong(11), 1);
}

// A level call enables 81, then 82: a pause between the two sends a start whose finish is not
// delivered, or a start and a finish that the agent sees before it has noted 82 as on.
TEST_F(GCDataTest, CollectionCaughtBetweenTheTwoEnablesLeavesNothingOpen) {
    for (int during : {81, 82}) {
        SCOPED_TRACE("during the enable of " + std::to_string(during));
        at(1000);
        setLevel(0, {});
        int delivered = 0;
        host.jvmti.onCall([&](const std::string&) {
            // Only the enable under test sends events. They arrive before that enable has returned
            // to the level call, as they could from a running JVM.
            if (host.jvmti.eventModeCalls().back().event != during) return;
            at(1004), start(), ++delivered;
            if (during == 82) at(1006), finish(), ++delivered;
        });
        setLevel(0, {11, 13});
        // The hook refers to this round's variables, and the next round's empty level switches the
        // same event, so it has to be removed first.
        host.jvmti.onCall(nullptr);
        // Shows that the hook really fired; otherwise the expectations below would be judging an
        // ordinary level call.
        ASSERT_EQ(delivered, during == 82 ? 2 : 1);
        at(1020), start();
        at(1023), finish();
        EXPECT_EQ(getLong(11), 2);
        // Caught in the enable of 82, the pause from 1004 to 1006 adds a duration of 2 to the
        // later 3. Caught in that of 81, its finish never came, so only the 3 is recorded. The
        // count is 2 both times, which shows that the start at 1020 was not taken for a nested
        // one.
        EXPECT_EQ(statData(13), during == 82 ? (Longs{2, 2, 3, 5, 13}) : (Longs{1, 3, 3, 3, 9}));
    }
}

TEST_F(GCDataTest, InnerEventsAndAFinishWithDurationOffWriteOnlyTheirNotices) {
    const std::string startNotice = "OrvandaleJvmProfiler> JVM Profiler has been notified of a GC start event.\n";
    const std::string finishNotice = "OrvandaleJvmProfiler> JVM Profiler has been notified of a GC finish event.\n";
    const std::string outerStart = startNotice + "OrvandaleJvmProfiler> getTimeInMillisNew: time=1010\n"
                                                 "OrvandaleJvmProfiler> onEventGCStart: 1, 10 \n";
    // The second set has the count on and the duration off. The start trace is the same for both,
    // since the interval is recorded either way.
    for (const Ids& on : {Ids{11, 12, 13}, Ids{11}}) {
        SCOPED_TRACE(on.size());
        at(1000);
        // Switching everything off first makes the second round stamp 1000 again and count from
        // zero. If the events stayed on, its first interval would be measured from the first
        // round's start at 1010.
        setLevel(0, {});
        setLevel(0, on);
        setDebug(1);
        fakejvm::StdoutCapture console;
        at(1010), start();
        at(1011), start();
        at(1015), finish();
        at(1018), finish();
        // With 13 off, the outermost finish does not even read the clock, so no time line follows
        // its notice. With it on, the trace gives 1018 - 1010 = 8.
        const std::string outerFinish = on.size() == 1 ? finishNotice
                                                       : finishNotice +
                                                             "OrvandaleJvmProfiler> getTimeInMillisNew: time=1018\n"
                                                             "OrvandaleJvmProfiler> onEventGCFinish: 8 \n";
        EXPECT_EQ(console.flushed(), outerStart + startNotice + finishNotice + outerFinish);
        // Keeps the next round's level calls from being traced.
        setDebug(0);
    }
}

}  // namespace
}  // namespace jvmprof_test
