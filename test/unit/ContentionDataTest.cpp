// Contended monitor enters: the count, the time blocked through thread-local storage, the class
// table, and how their token shares the storage slot with the wait path's.
#include <set>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

constexpr unsigned kSlots = 254;  // the table's slots before the other classes' entry

class ContentionDataTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        for (unsigned n = 0; n < 300; ++n) host.jni.setClassOf(fakejvm::objectHandle(n), fakejvm::classHandle(n));
    }

    void enter(unsigned thread, unsigned object) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_contended_enter(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread),
                                fakejvm::objectHandle(object));
    }
    void entered(unsigned thread, unsigned object = 0) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_contended_entered(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread),
                                  fakejvm::objectHandle(object));
    }
    void wait(unsigned thread) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, 0);
    }
    void waited(unsigned thread) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        monitor_waited(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, JNI_FALSE);
    }
    // One contended enter of object on thread 1 that blocks for micros.
    void blocked(unsigned object, int64_t micros) {
        enter(1, object);
        clockMicros += micros;
        fakejvm::FakeClock::stopAt(clockMicros / 1000000, clockMicros % 1000000);
        entered(1, object);
    }
    void at(int64_t micros) {
        clockMicros = micros;
        fakejvm::FakeClock::stopAt(micros / 1000000, micros % 1000000);
    }

    jlong count() { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, 21); }
    Longs record() {
        const Longs all = readTime(22);
        return all.size() < 5 ? Longs{} : Longs(all.begin(), all.begin() + 5);
    }
    Longs distribution() { return buckets(22); }
    Longs table() {
        jlongArray a = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable(host.jni.env(), nullptr);
        return a == nullptr ? Longs{} : host.jni.longs(a);
    }
    jobject tableClass(jint slot) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getTableClass(host.jni.env(), nullptr, slot);
    }

    int64_t clockMicros = 0;
};

TEST_F(ContentionDataTest, OneEnterIsCountedTimedAndFiledUnderItsClass) {
    at(5'000'000'250);
    setContentionLevel({21, 22, 23});
    blocked(7, 40'300);  // 40.3 ms: the millisecond readings 5000000 and 5000040

    EXPECT_EQ(count(), 1);
    EXPECT_EQ(record(), (Longs{1, 40, 40, 40, 1600}));
    const Longs d = distribution();
    ASSERT_EQ(d.size(), jvmprof::kBuckets + 2);
    EXPECT_EQ(d[jvmprof::bucketOf(40'300)], 1);
    EXPECT_EQ(d[jvmprof::kBuckets], 40'300);      // sum
    EXPECT_EQ(d[jvmprof::kBuckets + 1], 40'300);  // max
    // One slot in use, then the other classes.
    EXPECT_EQ(table(), (Longs{1, 40'300, 40'300, 0, 0, 0}));
    EXPECT_EQ(tableClass(0), fakejvm::classHandle(7));
    EXPECT_EQ(tableClass(1), nullptr);
    EXPECT_EQ(host.jvmti.outstandingAllocations(), 0);
    // The storage is left empty for the thread's next event.
    EXPECT_EQ(host.jvmti.storage(fakejvm::threadHandle(1)), nullptr);
}

// A class's row is kept per processor: the table adds up the counts and totals of every copy and
// takes the largest maximum, whichever processor filed it.
TEST_F(ContentionDataTest, TheTableSumsWhatEachProcessorFiled) {
    at(1'000'000);
    setContentionLevel({21, 22, 23});
    jlong n = 0, total = 0, max = 0;
    ASSERT_TRUE(fakejvm::onEachAllowedCpu(16, [&](int) {
        const jlong span = n == 1 ? 90'000 : 1'000 + 10 * n;  // the largest on the second
        blocked(3, span);
        ++n, total += span, max = std::max(max, span);
    }));
    EXPECT_EQ(table(), (Longs{n, total, max, 0, 0, 0}));
}

TEST_F(ContentionDataTest, EventsAreOnOnlyWhileAStatisticNeedsThem) {
    setContentionLevel({21});  // the count needs the enter alone
    EXPECT_EQ(switches(), (std::vector<std::string>{"+75"}));
    setContentionLevel({21, 23});
    setContentionLevel({});
    EXPECT_EQ(switches(), (std::vector<std::string>{"+75", "+76", "-75", "-76"}));
    // JvmpiJni's categories stay as they are: a fifth one switches nothing.
    setLevel(4, {21, 22, 23});
    setLevel(1, {21, 22, 23});
    EXPECT_EQ(switches().size(), 4u);
    EXPECT_EQ(getLong(21), -1);
    EXPECT_EQ(statData(22), Longs{});
}

TEST_F(ContentionDataTest, CountAloneKeepsNoStartAndLooksNoClassUp) {
    setContentionLevel({21});
    host.jni.clearLog();
    enter(1, 3);
    entered(1, 3);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(host.jvmti.storageSets(), 0);
    EXPECT_EQ(host.jni.calls(), std::vector<std::string>{});
    EXPECT_EQ(table(), (Longs{0, 0, 0}));
}

TEST_F(ContentionDataTest, TableHoldsItsSlotsThenSumsTheRestAndAClassKeepsItsSlotAcrossResets) {
    at(1'000'000'000);
    setContentionLevel({23});
    for (unsigned c = 0; c < kSlots + 10; ++c) blocked(c, 100 + c);
    blocked(kSlots + 3, 1);  // a class that came late stays with the others
    blocked(5, 7);           // an early one in its own slot

    Longs t = table();
    ASSERT_EQ(t.size(), 3 * (kSlots + 1));
    EXPECT_EQ((Longs{t[15], t[16], t[17]}), (Longs{2, 105 + 7, 105}));
    Longs others{t[3 * kSlots], t[3 * kSlots + 1], t[3 * kSlots + 2]};
    jlong lateTotal = 1;
    for (unsigned c = kSlots; c < kSlots + 10; ++c) lateTotal += 100 + c;
    EXPECT_EQ(others, (Longs{11, lateTotal, 100 + kSlots + 9}));
    std::set<jobject> classes;
    for (unsigned s = 0; s < kSlots; ++s) classes.insert(tableClass(static_cast<jint>(s)));
    EXPECT_EQ(classes.size(), kSlots);
    EXPECT_EQ(classes.count(nullptr), 0u);

    // Off reads the reset value; back on, every class starts from zero in the slot it had.
    setContentionLevel({22});
    EXPECT_EQ(table(), Longs(3 * (kSlots + 1), 0));
    setContentionLevel({22, 23});
    blocked(9, 50);
    t = table();
    jlong sum = 0;
    for (jlong v : t) sum += v;
    EXPECT_EQ((Longs{t[27], t[28], t[29]}), (Longs{1, 50, 50}));
    EXPECT_EQ(sum, 101);
    EXPECT_EQ(tableClass(9), fakejvm::classHandle(9));
}

TEST_F(ContentionDataTest, WhatCannotBeLookedUpIsSummedWithTheOtherClasses) {
    at(1'000'000'000);
    setContentionLevel({23});
    blocked(299 + 1, 10);  // an object the JNI gives no class for
    host.jvmti.setGetTagResult(JVMTI_ERROR_WRONG_PHASE);
    blocked(1, 20);
    host.jvmti.setGetTagResult(JVMTI_ERROR_NONE);
    host.jvmti.setSetTagResult(JVMTI_ERROR_OUT_OF_MEMORY);
    blocked(2, 30);
    host.jvmti.setSetTagResult(JVMTI_ERROR_NONE);
    blocked(2, 40);  // tagged now: the first slot
    EXPECT_EQ(table(), (Longs{1, 40, 40, 3, 60, 30}));
    // An unloaded class's tag is gone: its slot keeps its counts but names no class.
    host.jvmti.dropTag(fakejvm::classHandle(2));
    EXPECT_EQ(tableClass(0), nullptr);
    EXPECT_EQ(tableClass(-1), nullptr);
}

TEST_F(ContentionDataTest, AnEnterBlockedAcrossASwitchOfTheEventsIsNotTimed) {
    at(1'000'000'000);
    setContentionLevel({21, 22, 23});
    enter(1, 4);  // its Entered is lost while the events are off
    setContentionLevel({});
    setContentionLevel({21, 22, 23});
    at(1'000'500'000);
    entered(1, 4);
    EXPECT_EQ(record(), kEmptyStat);
    EXPECT_EQ(table(), (Longs{0, 0, 0, 0, 0, 0}));
    // 2048 switches later the token's generation bits match again: its start still gives it away.
    enter(2, 4);
    at(1'000'550'000);
    for (int i = 0; i < 2048; ++i) {
        setContentionLevel({});
        setContentionLevel({22});
    }
    at(1'000'600'000);
    entered(2, 4);
    EXPECT_EQ(record(), kEmptyStat);
}

TEST_F(ContentionDataTest, ClockSetBackCountsZero) {
    at(1'000'000'000);
    setContentionLevel({22, 23});
    enter(1, 0);
    at(999'000'000);
    entered(1, 0);
    EXPECT_EQ(record(), (Longs{1, 0, 0, 0, 0}));
    EXPECT_EQ(table(), (Longs{1, 0, 0, 0, 0, 0}));
}

// HotSpot sends a waiter's Waited before the contended enter that follows (17 and 25); a
// virtual thread's re-entry after a wait sends Entered with no Enter (25).
TEST_F(ContentionDataTest, WaitAndEnterTokensNeverTakeEachOthersPlace) {
    at(1'000'000'000);
    setLevel(1, {19, 20});
    setContentionLevel({21, 22, 23});
    // Wait, Waited, Enter, Entered: each pair times its own span.
    wait(1);
    at(1'030'000'000);
    waited(1);
    enter(1, 0);
    at(1'032'000'000);
    entered(1, 0);
    EXPECT_EQ(statData(20), (Longs{1, 30'000, 30'000, 30'000, 900'000'000}));
    EXPECT_EQ(record(), (Longs{1, 2'000, 2'000, 2'000, 4'000'000}));

    // An Entered without an Enter leaves a wait's token for its Waited and adds nothing.
    wait(1);
    entered(1, 0);
    at(1'033'000'000);
    waited(1);
    EXPECT_EQ(statData(20).at(0), 2);
    EXPECT_EQ(statData(20).at(3), 31'000);
    EXPECT_EQ(record().at(0), 1);

    // A Waited without a Wait leaves an enter's token alone: the enter is timed whole.
    enter(1, 0);
    waited(1);
    at(1'034'000'000);
    entered(1, 0);
    EXPECT_EQ(statData(20).at(0), 2);
    EXPECT_EQ(record(), (Longs{2, 1'000, 2'000, 3'000, 5'000'000}));
}

TEST_F(ContentionDataTest, TracesWhileDebugging) {
    at(1'000'000'000);
    setContentionLevel({21, 22});
    setDebug(1);
    fakejvm::StdoutCapture console;
    enter(1, 0);
    at(1'000'000'420);
    entered(1, 0);
    EXPECT_EQ(console.text(),
              "OrvandaleJvmProfiler> JVM Profiler has been notified of a Monitor Contended Enter event.\n"
              "OrvandaleJvmProfiler> onEventMonitorContendedEnter: 1 \n"
              "OrvandaleJvmProfiler> onEventMonitorContendedEntered: time blocked=420 us \n"
              "OrvandaleJvmProfiler> JVM Profiler has been notified of a Monitor Contended Entered event.\n");
}

TEST_F(ContentionDataTest, ManyThreadsLoseNoEnterAndGiveEachClassOneSlot) {
    fakejvm::StoppedClock clock(1'000'000);
    setContentionLevel({21, 22, 23});
    constexpr unsigned kThreads = 16;
    constexpr unsigned kClasses = 40;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                const unsigned object = (t + static_cast<unsigned>(i)) % kClasses;
                enter(t, object);
                entered(t, object);
            }
        });
    for (auto& thread : threads) thread.join();

    const jlong all = jlong{kThreads} * kRounds;
    EXPECT_EQ(count(), all);
    EXPECT_EQ(record().at(0), all);
    const Longs t = table();
    ASSERT_EQ(t.size(), 3 * (kClasses + 1));
    jlong filed = 0;
    std::set<jobject> classes;
    for (unsigned s = 0; s <= kClasses; ++s) filed += t[3 * s];
    for (unsigned s = 0; s < kClasses; ++s) classes.insert(tableClass(static_cast<jint>(s)));
    EXPECT_EQ(filed, all);
    EXPECT_EQ(classes.size(), kClasses);  // no class took two slots
    EXPECT_EQ(classes.count(nullptr), 0u);
}

}  // namespace
}  // namespace jvmprof_test
