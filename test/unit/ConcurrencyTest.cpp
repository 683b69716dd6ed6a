// Real threads driving callbacks, handlers, getters and level calls at once, as a busy JVM
// does. Also built under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "AgentTest.h"
#include "WriteTrap.h"

namespace jvmprof_test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 1000;
#else
constexpr int kRounds = 10000;
#endif
// More writers than cores, and enough of them that some share a stripe of a counter or record.
constexpr int kWriters = 32;

class ConcurrencyTest : public AgentTest {
protected:
    // Runs the writers to completion while the others loop; returns once all have stopped.
    template <class Writer, class Other>
    void race(int writers, Writer writer, int others, Other other) {
        std::atomic<bool> done{false};
        std::vector<std::thread> loopers;
        for (int t = 0; t < others; ++t)
            loopers.emplace_back([&, t] {
                while (!done.load(std::memory_order_acquire)) other(t);
            });
        std::vector<std::thread> threads;
        for (int t = 0; t < writers; ++t) threads.emplace_back([&, t] { writer(t); });
        for (auto& thread : threads) thread.join();
        done.store(true, std::memory_order_release);
        for (auto& thread : loopers) thread.join();
    }
};

TEST_F(ConcurrencyTest, NoCountOrSampleIsLostAndEveryRecordIsReadWhole) {
    fakejvm::StoppedClock clock(1000000);  // every interval and duration is 0
    allOn();
    std::atomic<int> tornReads{0};
    std::atomic<int> countersWentBack{0};

    auto writer = [this](int t) {
        jvmtiEnv* env = host.jvmti.env();
        JNIEnv* jni = host.jni.env();
        const jthread thread = fakejvm::threadHandle(static_cast<unsigned>(t));
        for (int i = 0; i < kRounds; ++i) {
            thread_start(env, jni, thread);
            thread_end(env, jni, thread);
            if (t == 0) {  // collections never overlap: one thread stands for the collector
                garbage_collection_start(env);
                garbage_collection_finish(env);
            }
            MonitorWait(0);
            MonitorWaitTime(7);
            ObjAlloc();
            ObjFreed();
            ObjMoved();
        }
    };
    // Readers check each record they get for the one sample value, 7: a record read across
    // two moments shows a count that its total or its sum of squares does not match.
    // Level callers keep every statistic on, so none of their calls may reset anything.
    auto other = [this, &tornReads, &countersWentBack](int t) {
        if (t < 2) {
            const Longs v = statData(20);
            const bool whole = v.size() == 5 && v[3] == 7 * v[0] && v[4] == 49 * v[0] &&
                               (v[0] == 0 ? v[1] == -1 && v[2] == 0 : v[1] == 7 && v[2] == 7);
            if (!whole) tornReads.fetch_add(1);
            statData(12);
            statData(13);
        } else if (t < 4) {
            jlong last[21] = {};
            for (jint id : {11, 14, 15, 16, 17, 18, 19}) {
                const jlong value = getLong(id);
                if (value < last[id]) countersWentBack.fetch_add(1);
                last[id] = value;
            }
        } else {
            allOn();
        }
    };
    race(kWriters, writer, 6, other);

    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_EQ(countersWentBack.load(), 0);
    const jlong n = jlong{kWriters} * kRounds;
    for (jint id : {14, 15, 16, 17, 18, 19}) EXPECT_EQ(getLong(id), n) << "identifier " << id;
    EXPECT_EQ(statData(20), (Longs{n, 7, 7, 7 * n, 49 * n}));
    EXPECT_EQ(getLong(11), kRounds);
    EXPECT_EQ(statData(12), (Longs{kRounds, 0, 0, 0, 0}));
    EXPECT_EQ(statData(13), (Longs{kRounds, 0, 0, 0, 0}));
}

// Readers check each record they get for the one sample value, 7: a record read across two
// moments shows a count that its total or its sum of squares does not match. The writers go on
// until the readers have had their share of reads, however fast either side is.
TEST_F(ConcurrencyTest, RecordIsAlwaysReadWhole) {
    setLevel(1, {20});
    std::atomic<int> tornReads{0};
    std::atomic<long> reads{0};
    std::atomic<jlong> added{0};
    const long enoughReads = kRounds / 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto writer = [&](int) {
        jlong mine = 0;
        do {
            for (int i = 0; i < 100; ++i) MonitorWaitTime(7);
            mine += 100;
        } while (reads.load(std::memory_order_relaxed) < enoughReads && std::chrono::steady_clock::now() < deadline);
        added.fetch_add(mine);
    };
    auto reader = [&](int) {
        const Longs v = statData(20);
        const bool whole = v.size() == 5 && v[3] == 7 * v[0] && v[4] == 49 * v[0] &&
                           (v[0] == 0 ? v[1] == -1 && v[2] == 0 : v[1] == 7 && v[2] == 7);
        if (!whole) tornReads.fetch_add(1);
        reads.fetch_add(1);
    };
    // As many writers as readers leave cores free: a writer preempted inside its update holds
    // up the readers of its stripe, which only makes the test slow.
    race(4, writer, 4, reader);
    EXPECT_EQ(tornReads.load(), 0) << "of " << reads.load() << " reads";
    const jlong n = added.load();
    EXPECT_EQ(statData(20), (Longs{n, 7, 7, 7 * n, 49 * n}));
}

TEST_F(ConcurrencyTest, EveryWaitOfManyThreadsFindsItsOwnStart) {
    setLevel(1, {19, 20});
    auto writer = [this](int t) {
        const jthread thread = fakejvm::threadHandle(static_cast<unsigned>(t));
        const fakejvm::OnThread on(thread);
        for (int i = 0; i < kRounds / 4; ++i) {
            monitor_wait(host.jvmti.env(), host.jni.env(), thread, nullptr, 0);
            monitor_waited(host.jvmti.env(), host.jni.env(), thread, nullptr, JNI_FALSE);
        }
    };
    race(kWriters, writer, 2, [this](int) { statData(20); });
    const jlong n = jlong{kWriters} * (kRounds / 4);
    EXPECT_EQ(getLong(19), n);
    const Longs stat = statData(20);
    ASSERT_EQ(stat.size(), 5u);
    EXPECT_EQ(stat[0], n);
    EXPECT_GE(stat[1], 0);
}

// Level calls for one category on several threads at once: each is applied as one step, so
// the events are switched strictly on, off, on ... and the flags never part from JVM TI.
TEST_F(ConcurrencyTest, LevelCallsDoNotInterleave) {
    auto caller = [this](int t) {
        for (int i = 0; i < kRounds / 20; ++i)
            for (const auto& [category, ids] : kStatistics) setLevel(category, (i + t) % 2 == 0 ? ids : Ids{});
    };
    // Handlers keep running meanwhile: a level call must not wait for them, nor they for it.
    auto handlers = [](int t) {
        if (t == 0) {
            GCStart();
            GCFinish();
        }
        ThreadStart();
        MonitorWait(0);
        MonitorWaitTime(1);
    };
    race(4, caller, 2, handlers);

    std::map<int, std::string> sequence;
    for (const auto& call : host.jvmti.eventModeCalls()) sequence[call.event] += call.mode == JVMTI_ENABLE ? '+' : '-';
    for (const auto& [event, modes] : sequence) {
        bool alternates = !modes.empty() && modes[0] == '+';
        for (std::size_t i = 1; i < modes.size(); ++i) alternates = alternates && modes[i] != modes[i - 1];
        EXPECT_TRUE(alternates) << "event " << event << ": " << modes;
    }

    // Whatever the race left, one more call in each direction finds flags that match JVM TI.
    for (const auto& [category, ids] : kStatistics) setLevel(category, ids);
    EXPECT_EQ(host.jvmti.enabledEvents(), (std::vector<int>{52, 53, 73, 74, 81, 82}));
    host.jvmti.clearLog();
    for (const auto& [category, ids] : kStatistics) setLevel(category, ids);
    EXPECT_TRUE(switches().empty());
    for (const auto& [category, ids] : kStatistics) setLevel(category, {});
    EXPECT_TRUE(host.jvmti.enabledEvents().empty());
    for (const auto& [category, ids] : kStatistics)
        EXPECT_EQ(values(category), expectedValues(category, {})) << "category " << category;
}

// A level call that meets another one of its category under way must not return before its
// own wish has taken effect: right after it, Java reads the values it asked for.
TEST_F(ConcurrencyTest, LevelCallHasTakenEffectWhenItReturns) {
    setLevel(2, {17});
    ThreadStart();
    ThreadStart();
    std::atomic<bool> started{false};
    std::atomic<jlong> readAfterOwnCall{-1};
    std::thread other;
    host.jvmti.onCall([&](const std::string& name) {
        if (name != "SetEventNotificationMode" || started.exchange(true)) return;
        // Inside the first caller's JVM TI call: a second caller switches the category off.
        other = std::thread([&] {
            setLevel(2, {});
            readAfterOwnCall = getLong(17);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    setLevel(2, {17, 18});
    other.join();
    host.jvmti.onCall(nullptr);
    EXPECT_EQ(readAfterOwnCall.load(), 0);
    EXPECT_FALSE(host.jvmti.isEnabled(52));
    EXPECT_FALSE(host.jvmti.isEnabled(53));
}

// A callback that read its statistic's mark just before a level call switched the statistic
// off adds after that call's reset. The window is held open on every run: the callback stops
// at its first write into the agent (the add) while the level call runs, or, for the collection
// duration, the level call runs inside the finish's clock reading, which comes after its mark.
// The statistic then reads its reset value while off, and again once switched on. The debug
// text that follows the add shows that the late callback did add.
struct LateCallback {
    const char* name;
    jint category;
    Ids on;
    jint id;
    void (*deliver)(jvmtiEnv*, JNIEnv*);
    bool byClock;       // the window is the clock reading, not the first write
    const char* added;  // the debug text written once the callback has added
};
void PrintTo(const LateCallback& c, std::ostream* os) { *os << c.name; }

class LateCallbackTest : public ConcurrencyTest, public ::testing::WithParamInterface<LateCallback> {
protected:
    // The statistic's value as Java reads it, and whether that is its reset value.
    bool readsResetValue(jint id) {
        if (!isTimeStatistic(id)) return getLong(id) == 0;
        const Longs b = buckets(id);
        return statData(id) == kEmptyStat && std::all_of(b.begin(), b.end(), [](jlong v) { return v == 0; });
    }
};

TEST_P(LateCallbackTest, StatisticSwitchedOffReadsItsResetValueWhileLateCallbacksAdd) {
    const LateCallback& c = GetParam();
    fakejvm::StoppedClock clock(1000);
    setLevel(c.category, c.on);
    const Ids off = c.category == 0 ? Ids{11} : Ids{};  // the collection events stay on for 11
    setDebug(1);
    fakejvm::StdoutCapture console;
    if (c.byClock) {
        garbage_collection_start(host.jvmti.env());
        fakejvm::FakeClock::advanceMillis(5);
        bool inside = false;
        fakejvm::FakeClock::onNextReading([&] {
            inside = true;
            setLevel(c.category, off);
        });
        c.deliver(host.jvmti.env(), host.jni.env());
        ASSERT_TRUE(inside) << "the callback read no clock";
    } else {
        fakejvm::WriteTrap trap(ThreadStart);
        std::thread late([&] { c.deliver(host.jvmti.env(), host.jni.env()); });
        const bool stopped = trap.awaitStopped();
        if (stopped) setLevel(c.category, off);  // while the callback waits between its mark and its add
        trap.release();
        late.join();
        ASSERT_TRUE(stopped) << "the callback wrote nothing into the agent";
    }
    const std::string text = console.stop();
    setDebug(0);
    EXPECT_NE(text.find(c.added), std::string::npos) << "the late callback added nothing:\n" << text;
    EXPECT_TRUE(readsResetValue(c.id)) << "while off";
    setLevel(c.category, c.on);
    EXPECT_TRUE(readsResetValue(c.id)) << "switched on again";
}

INSTANTIATE_TEST_SUITE_P(
    EachStatisticWhoseCallbackReadsItsMark, LateCallbackTest,
    ::testing::Values(
        LateCallback{"ThreadStarted", 2, {17}, 17, [](jvmtiEnv* e, JNIEnv* j) { thread_start(e, j, nullptr); }, false,
                     "onEventThreadStarted: 1 \n"},
        LateCallback{"ThreadEnded", 2, {18}, 18, [](jvmtiEnv* e, JNIEnv* j) { thread_end(e, j, nullptr); }, false,
                     "onEventThreadEnd: 1 \n"},
        LateCallback{"Waits", 1, {19}, 19, [](jvmtiEnv* e, JNIEnv* j) { monitor_wait(e, j, nullptr, nullptr, 0); }, false,
                     "onEventMonitorWait: numWaits=1 \n"},
        LateCallback{"WaitTime", 1, {20}, 20,
                     [](jvmtiEnv* e, JNIEnv* j) {
                         monitor_wait(e, j, nullptr, nullptr, 0);
                         fakejvm::FakeClock::advanceMillis(7);
                         monitor_waited(e, j, nullptr, nullptr, JNI_FALSE);
                     },
                     false, "onEventMonitorWaited: time waited=7 \n"},
        LateCallback{"CollectionTime", 0, {11, 13}, 13, [](jvmtiEnv* e, JNIEnv*) { garbage_collection_finish(e); }, true,
                     "onEventGCFinish: 5 \n"}),
    ByName{});

}  // namespace
}  // namespace jvmprof_test
