// The level operations of the four groups, through setLevel: marks, resets and events.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

struct Level {
    const char* name;
    jint category;
    Ids ids;
    std::vector<std::string> fromOff;  // switches when the category was all off
    std::vector<std::string> fromOn;   // switches when the category was all on
    Ids kept;                          // statistics that keep their values
};

void PrintTo(const Level& c, std::ostream* os) { *os << c.name; }

class LevelTest : public AgentTest, public ::testing::WithParamInterface<Level> {
protected:
    // The events that a level call leaves on, as its switches from all off say.
    static std::vector<int> eventsOn(const std::vector<std::string>& fromOff) {
        std::vector<int> events;
        for (const std::string& s : fromOff) events.push_back(std::stoi(s.substr(1)));
        std::sort(events.begin(), events.end());
        return events;
    }
};

TEST_P(LevelTest, FromAllOffEnablesJustWhatItsStatisticsNeed) {
    const Level& c = GetParam();
    setLevel(c.category, c.ids);
    EXPECT_EQ(switches(), c.fromOff);
    EXPECT_EQ(host.jvmti.enabledEvents(), eventsOn(c.fromOff));
}

TEST_P(LevelTest, FromAllOnResetsWhatIsLeftOutAndKeepsTheRest) {
    const Level& c = GetParam();
    feed(c.category);
    ASSERT_EQ(values(c.category), expectedValues(c.category, kStatistics.at(c.category)));
    host.jvmti.clearLog();

    setLevel(c.category, c.ids);
    EXPECT_EQ(switches(), c.fromOn);
    EXPECT_EQ(values(c.category), expectedValues(c.category, c.kept));
    expectDistributionsMatchRecords(c.category);
    EXPECT_EQ(host.jvmti.enabledEvents(), eventsOn(c.fromOff));

    // The same call again switches nothing and keeps what it kept.
    host.jvmti.clearLog();
    setLevel(c.category, c.ids);
    EXPECT_TRUE(switches().empty());
    EXPECT_EQ(values(c.category), expectedValues(c.category, c.kept));
}

TEST_P(LevelTest, ReadsTheArrayOnceAndGivesItBackUnchanged) {
    const Level& c = GetParam();
    setLevel(c.category, c.ids);
    const auto counts = host.jni.counts();
    EXPECT_EQ(counts.getArrayLength, 1);
    EXPECT_EQ(counts.getIntArrayElements, 1);
    EXPECT_EQ(counts.releaseIntArrayElements, 1);
    EXPECT_EQ(host.jni.releaseModes(), std::vector<jint>{0});
    EXPECT_EQ(host.jni.copyFlagsPassed(), 0);
}

TEST_P(LevelTest, WritesOnlyTheSwitchingLines) {
    const Level& c = GetParam();
    feed(c.category);
    setDebug(1);
    fakejvm::StdoutCapture console;
    setLevel(c.category, c.ids);
    std::string expected;
    for (const std::string& s : c.fromOn)
        expected += "OrvandaleJvmProfiler> Disabling event type: " + s.substr(1) + " \n";
    EXPECT_EQ(console.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryGroup, LevelTest,
    ::testing::Values(
        Level{"GcNone", 0, {}, {}, {"-81", "-82"}, {}},
        Level{"GcOtherCategories", 0, {19, 20}, {}, {"-81", "-82"}, {}},
        Level{"GcDuration", 0, {13}, {"+81", "+82"}, {}, {13}},
        Level{"GcDurationWithRepeatsAndStrangers", 0, {13, 13, 99, -1}, {"+81", "+82"}, {}, {13}},
        // Every collection statistic needs the finish: it closes the collection.
        Level{"GcCount", 0, {11}, {"+81", "+82"}, {}, {11}},
        Level{"GcInterval", 0, {12}, {"+81", "+82"}, {}, {12}},
        Level{"GcCountAndInterval", 0, {12, 11, 12}, {"+81", "+82"}, {}, {11, 12}},
        Level{"GcAll", 0, {11, 12, 13}, {"+81", "+82"}, {}, {11, 12, 13}},
        Level{"MonitorNone", 1, {}, {}, {"-73", "-74"}, {}},
        Level{"MonitorOtherCategories", 1, {11, 17}, {}, {"-73", "-74"}, {}},
        Level{"MonitorCount", 1, {19, 19, 5}, {"+73"}, {"-74"}, {19}},
        // Wait time needs the start of each wait, so it switches the wait event on as well.
        Level{"MonitorTime", 1, {20}, {"+73", "+74"}, {}, {20}},
        Level{"MonitorBoth", 1, {20, 19}, {"+73", "+74"}, {}, {19, 20}},
        Level{"ThreadNone", 2, {}, {}, {"-52", "-53"}, {}},
        Level{"ThreadOtherCategories", 2, {19, 20}, {}, {"-52", "-53"}, {}},
        Level{"ThreadStarted", 2, {17}, {"+52"}, {"-53"}, {17}},
        Level{"ThreadEnded", 2, {18, 18, 99}, {"+53"}, {"-52"}, {18}},
        Level{"ThreadBoth", 2, {17, 18}, {"+52", "+53"}, {}, {17, 18}},
        Level{"ObjectNone", 3, {}, {}, {}, {}},
        Level{"ObjectOtherCategories", 3, {11, 17, 19}, {}, {}, {}},
        Level{"ObjectAllocAndMoved", 3, {14, 16}, {}, {}, {14, 16}},
        Level{"ObjectAllocTwice", 3, {14, 14}, {}, {}, {14}},
        Level{"ObjectAll", 3, {16, 15, 14}, {}, {}, {14, 15, 16}}),
    ByName());

// An event that the JVM delivers while the level call that switches its statistic off is
// disabling it, as the fake's hook does: once the call returns, the statistic reads its reset
// value.
struct InFlight {
    const char* name;
    jint category;
    Ids from;
    Ids to;
    int disabled;  // the event whose disable delivers ...
    void (*deliver)(fakejvm::Host&);  // ... this callback
    jint id;       // the statistic switched off
};

void PrintTo(const InFlight& c, std::ostream* os) { *os << c.name; }

class InFlightTest : public AgentTest, public ::testing::WithParamInterface<InFlight> {};

TEST_P(InFlightTest, StatisticSwitchedOffReadsItsResetValue) {
    const InFlight& c = GetParam();
    fakejvm::StoppedClock clock(5000);
    setLevel(c.category, c.from);
    // A wait under way, for the waited event to find its start.
    const fakejvm::OnThread on(fakejvm::threadHandle(1));
    monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1), nullptr, 10);
    fakejvm::FakeClock::advanceMillis(30);
    bool delivered = false;
    host.jvmti.onCall([&](const std::string&) {
        const auto call = host.jvmti.eventModeCalls().back();
        if (delivered || call.mode != JVMTI_DISABLE || call.event != c.disabled) return;
        delivered = true;  // before the callback, whose own JVM TI calls come back here
        c.deliver(host);
    });
    setLevel(c.category, c.to);
    host.jvmti.onCall(nullptr);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(isTimeStatistic(c.id) ? statData(c.id) : Longs{getLong(c.id)},
              isTimeStatistic(c.id) ? kEmptyStat : Longs{0});
    expectDistributionsMatchRecords(c.category);
}

INSTANTIATE_TEST_SUITE_P(
    EveryGroup, InFlightTest,
    ::testing::Values(
        InFlight{"CollectionCount", 0, {11}, {}, 81, [](fakejvm::Host& h) { garbage_collection_start(h.jvmti.env()); }, 11},
        InFlight{"CollectionInterval", 0, {12}, {}, 81, [](fakejvm::Host& h) { garbage_collection_start(h.jvmti.env()); },
                 12},
        InFlight{"CollectionDuration", 0, {13}, {}, 82, [](fakejvm::Host& h) { garbage_collection_finish(h.jvmti.env()); },
                 13},
        InFlight{"MonitorWaits", 1, {19}, {}, 73,
                 [](fakejvm::Host& h) { monitor_wait(h.jvmti.env(), h.jni.env(), fakejvm::threadHandle(1), nullptr, 10); },
                 19},
        InFlight{"MonitorWaitTime", 1, {19, 20}, {19}, 74,
                 [](fakejvm::Host& h) {
                     monitor_waited(h.jvmti.env(), h.jni.env(), fakejvm::threadHandle(1), nullptr, JNI_FALSE);
                 },
                 20},
        InFlight{"ThreadsStarted", 2, {17, 18}, {18}, 52,
                 [](fakejvm::Host& h) { thread_start(h.jvmti.env(), h.jni.env(), fakejvm::threadHandle(2)); }, 17},
        InFlight{"ThreadsEnded", 2, {17, 18}, {}, 53,
                 [](fakejvm::Host& h) { thread_end(h.jvmti.env(), h.jni.env(), fakejvm::threadHandle(2)); }, 18}),
    ByName());

class LevelArrayTest : public AgentTest, public ::testing::WithParamInterface<jint> {};

TEST_P(LevelArrayTest, NullArraySwitchesTheCategoryOffWithoutReadingIt) {
    const jint category = GetParam();
    feed(category);
    host.jni.clearLog();
    setLevelNull(category);
    EXPECT_TRUE(host.jni.calls().empty());
    EXPECT_EQ(values(category), expectedValues(category, {}));
    EXPECT_TRUE(host.jvmti.enabledEvents().empty());
}

TEST_P(LevelArrayTest, TrailingIntHasNoEffect) {
    const jint category = GetParam();
    for (jint trailing : {1, -1, 0x7fffffff, static_cast<jint>(0x80000000)}) {
        feed(category);
        Ids first{kStatistics.at(category)[0]};
        setLevel(category, first, trailing);
        EXPECT_EQ(values(category), expectedValues(category, first)) << "trailing " << trailing;
        setLevel(category, {}, trailing);
        EXPECT_EQ(values(category), expectedValues(category, {})) << "trailing " << trailing;
        EXPECT_TRUE(host.jvmti.enabledEvents().empty()) << "trailing " << trailing;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCategory, LevelArrayTest, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace jvmprof_test
