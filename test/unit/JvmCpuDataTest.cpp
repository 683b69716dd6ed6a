// The JVM's own threads' CPU time: families by thread name, carried times of ended threads, the
// collecting thread's CPU inside pauses, and the collection events shared with category 0.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "AgentTest.h"
#include "ThreadCpu.h"

namespace jvmprof_test {
namespace {

using jvmprof::FamilyTimes;
using jvmprof::ThreadFamily;

TEST(ThreadFamilyTest, NamesAsTheKernelKeepsThem) {
    struct Case {
        const char* name;
        ThreadFamily family;
    };
    const Case cases[] = {
        {"VM Thread", jvmprof::kVmThread},
        {"C2 CompilerThre", jvmprof::kCompilerThreads},  // "C2 CompilerThread0" cut at 15
        {"C1 CompilerThre", jvmprof::kCompilerThreads},
        {"GC Thread#0", jvmprof::kGcWorkers},
        {"GC Thread#12", jvmprof::kGcWorkers},
        {"G1 Main Marker", jvmprof::kG1ConcurrentMark},
        {"G1 Conc#1", jvmprof::kG1ConcurrentMark},
        {"G1 Refine#0", jvmprof::kG1Refine},
        {"G1 Service", jvmprof::kG1Service},
        {"ZDirector", jvmprof::kZDirector},
        {"ZDriverMajor", jvmprof::kZDriver},
        {"ZDriver", jvmprof::kZDriver},
        {"ZWorker#3", jvmprof::kZWorkers},
        {"ZWorkerYoung#3", jvmprof::kZWorkersYoung},
        {"ZWorkerOld#0", jvmprof::kZWorkersOld},
        {"ZStat", jvmprof::kZStat},
        {"ZUncommitter#0", jvmprof::kZUncommitter},
        {"ZUnmapper", jvmprof::kZUnmapper},
        {"Shenandoah Cont", jvmprof::kShenandoahControl},
        {"Shenandoah GC T", jvmprof::kShenandoahWorkers},
        {"Shenandoah Unco", jvmprof::kShenandoahUncommit},
        // Not guessed at: other JVM threads, application threads, near misses.
        {"RuntimeWorker#0", jvmprof::kNotFamily},
        {"Safepoint Clean", jvmprof::kNotFamily},
        {"VM Thread 2", jvmprof::kNotFamily},
        {"G1 Servicer", jvmprof::kNotFamily},
        {"main", jvmprof::kNotFamily},
        {"", jvmprof::kNotFamily},
    };
    for (const Case& c : cases) EXPECT_EQ(jvmprof::familyOf(c.name), c.family) << c.name;
}

// Threads that the test makes up: a name and a clock each, listed while alive.
struct FakeThreads {
    struct Thread {
        std::string name;
        int64_t ns;
    };
    std::map<int, Thread> alive;
    std::set<int> ending;    // still listed, but its name and clock can no longer be read
    std::set<int> unlisted;  // alive but left out of the listing, as when the kernel's stops early
    int64_t clock = 0;
    bool listable = true;
    int nameReads = 0;

    template <class Visit>
    bool list(Visit visit) {
        if (!listable) return false;
        for (const auto& [tid, t] : alive)
            if (!unlisted.contains(tid)) visit(tid);
        return true;
    }
    bool name(int tid, char (&out)[16]) {
        ++nameReads;
        auto it = alive.find(tid);
        if (it == alive.end() || ending.contains(tid)) return false;
        std::snprintf(out, sizeof out, "%s", it->second.name.c_str());
        return true;
    }
    bool cpu(int tid, int64_t* ns) {
        auto it = alive.find(tid);
        if (it == alive.end() || ending.contains(tid)) return false;
        *ns = it->second.ns;
        return true;
    }
    int64_t now() const { return clock; }
};

class ThreadCpuTableTest : public ::testing::Test {
protected:
    FamilyTimes scan() {
        FamilyTimes t;
        EXPECT_TRUE(table.scan(threads, &t));
        threads.clock += 100'000'000;  // the next scan comes 100 ms later
        return t;
    }
    FakeThreads threads;
    jvmprof::ThreadCpuTable<16> table;
};

TEST_F(ThreadCpuTableTest, EndedThreadsKeepTheirLastReading) {
    threads.alive = {{10, {"GC Thread#0", 100}}, {11, {"GC Thread#1", 50}}, {12, {"main", 999}}, {13, {"VM Thread", 7}}};
    FamilyTimes t = scan();
    EXPECT_EQ(t.ns[jvmprof::kGcWorkers], 150);
    EXPECT_EQ(t.ns[jvmprof::kVmThread], 7);
    threads.alive[10].ns = 300;
    threads.alive.erase(11);  // ends with the 50 it had at the last scan
    threads.alive[14] = {"GC Thread#2", 20};
    t = scan();
    EXPECT_EQ(t.ns[jvmprof::kGcWorkers], 300 + 50 + 20);
    threads.alive.erase(10);
    threads.alive.erase(14);
    t = scan();
    EXPECT_EQ(table.tracked(), 2u);  // main and the VM thread
    for (unsigned f = 0; f < jvmprof::kThreadFamilies; ++f) {
        const int64_t expected = f == jvmprof::kGcWorkers ? 370 : f == jvmprof::kVmThread ? 7 : 0;
        EXPECT_EQ(t.ns[f], expected) << f;
    }
}

TEST_F(ThreadCpuTableTest, AYoungThreadsNameIsReadAgainUntilItSettles) {
    threads.alive = {{20, {"VM Thread", 1000}}, {21, {"VM Thread", 3}}};  // 21 still has its maker's name
    FamilyTimes t = scan();
    EXPECT_EQ(t.ns[jvmprof::kVmThread], 1003);
    threads.alive[21] = {"GC Thread#4", 40};
    t = scan();
    EXPECT_EQ(t.ns[jvmprof::kGcWorkers], 40);
    EXPECT_EQ(t.ns[jvmprof::kVmThread], 1003);  // held, never down
    threads.alive[20].ns = 1010;
    t = scan();
    EXPECT_EQ(t.ns[jvmprof::kVmThread], 1010);
    // Settled: its name is not read again.
    const int reads = threads.nameReads;
    scan();
    scan();
    EXPECT_EQ(threads.nameReads, reads);
}

// A young thread caught ending (listed, its name no longer readable) keeps its time in its family,
// and the next thread of the family adds to it rather than hide under what was lost.
TEST_F(ThreadCpuTableTest, AYoungThreadCaughtEndingKeepsItsTime) {
    threads.alive = {{40, {"C2 CompilerThre", 40}}};
    EXPECT_EQ(scan().ns[jvmprof::kCompilerThreads], 40);
    threads.ending.insert(40);
    EXPECT_EQ(scan().ns[jvmprof::kCompilerThreads], 40);
    threads.alive.erase(40);
    threads.alive[41] = {"C2 CompilerThre", 30};
    EXPECT_EQ(scan().ns[jvmprof::kCompilerThreads], 70);
}

// A thread left out of one listing but whose clock still reads runs on: counted once, not taken
// for ended and then counted again as new when the next listing has it.
TEST_F(ThreadCpuTableTest, AThreadLeftOutOfAListingIsNotTakenForEnded) {
    threads.alive = {{50, {"GC Thread#0", 100}}};
    EXPECT_EQ(scan().ns[jvmprof::kGcWorkers], 100);
    threads.unlisted.insert(50);
    threads.alive[50].ns = 150;
    EXPECT_EQ(scan().ns[jvmprof::kGcWorkers], 150);
    threads.unlisted.clear();
    threads.alive[50].ns = 200;
    EXPECT_EQ(scan().ns[jvmprof::kGcWorkers], 200);
    EXPECT_EQ(table.tracked(), 1u);
}

TEST_F(ThreadCpuTableTest, AReusedIdStartsAThreadOfItsOwn) {
    threads.alive = {{30, {"G1 Conc#0", 500}}};
    scan();
    scan();
    threads.alive[30] = {"G1 Conc#0", 20};  // ended and another took its id between two scans
    const FamilyTimes t = scan();
    EXPECT_EQ(t.ns[jvmprof::kG1ConcurrentMark], 520);
}

TEST_F(ThreadCpuTableTest, ThreadsBeyondTheRoomAreCountedWhileTheyRun) {
    for (int tid = 1; tid <= 14; ++tid) threads.alive[tid] = {"G1 Refine#0", 1};  // room for 12
    FamilyTimes t = scan();
    EXPECT_EQ(t.ns[jvmprof::kG1Refine], 14);
    EXPECT_EQ(table.tracked(), 12u);
    threads.listable = false;
    FamilyTimes kept;
    EXPECT_FALSE(table.scan(threads, &kept));
    EXPECT_EQ(kept.ns[jvmprof::kG1Refine], 14);
}

// Waits that block, so that a waiting thread burns none of the CPU time the tests measure.
void awaitPhase(std::atomic<int>& phase, int wanted) {
    for (int seen = phase.load(); seen != wanted; seen = phase.load()) phase.wait(seen);
}
void setPhase(std::atomic<int>& phase, int value) {
    phase.store(value);
    phase.notify_all();
}

// The group on the fake host: its events, its zeros, and the collecting thread's CPU per pause.
class JvmCpuDataTest : public AgentTest {
protected:
    void setCpuLevel(const Ids& ids) { setContentionLevel(ids); }
    Longs cpu() {
        jlongArray a = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu(host.jni.env(), nullptr, nullptr);
        return a == nullptr ? Longs{} : host.jni.longs(a);
    }
    jlong statLong(jint id) { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, id); }

    static int64_t threadCpu() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
    static void burn(int64_t ns) {
        const int64_t until = threadCpu() + ns;
        while (threadCpu() < until) {
        }
    }
    // A pause whose collecting thread (this one) uses ns of CPU.
    static void pause(int64_t ns) {
        GCStart();
        burn(ns);
        GCFinish();
    }
};

TEST_F(JvmCpuDataTest, PausesNeedTheCollectionEventsWhichTheTwoGroupsShare) {
    setCpuLevel({28});
    EXPECT_EQ(switches(), (std::vector<std::string>{"+81", "+82"}));
    setLevel(0, {11});  // already on: nothing to switch
    setLevel(0, {});
    EXPECT_EQ(switches(), (std::vector<std::string>{"+81", "+82"}));
    setCpuLevel({29});  // compilation alone needs no event
    EXPECT_EQ(switches(), (std::vector<std::string>{"+81", "+82", "-81", "-82"}));
    setLevel(0, {13});
    setCpuLevel({27});
    setLevel(0, {});
    EXPECT_TRUE(host.jvmti.isEnabled(81));
    setCpuLevel({});
    EXPECT_FALSE(host.jvmti.isEnabled(81));
    EXPECT_FALSE(host.jvmti.isEnabled(82));
}

TEST_F(JvmCpuDataTest, CollectionsCountOnlyWhileTheirOwnGroupIsOn) {
    setCpuLevel({28});
    pause(0);
    EXPECT_EQ(getLong(11), 0);
    EXPECT_EQ(statData(12), kEmptyStat);
    setLevel(0, {13});  // 11 and 12 move whatever their marks, from now
    pause(0);
    pause(0);
    EXPECT_EQ(getLong(11), 2);
    EXPECT_EQ(statData(12)[0], 2);
    setLevel(0, {});
    pause(0);
    EXPECT_EQ(getLong(11), 0);
    setLevel(0, {11});
    EXPECT_EQ(getLong(11), 0);  // a late count from while it was off does not carry over
    pause(0);
    EXPECT_EQ(getLong(11), 1);
    EXPECT_EQ(readTime(28)[0], 5);
}

TEST_F(JvmCpuDataTest, ThePauseCpuIsTheCollectingThreadsAndANestedPauseCountsOnce) {
    setCpuLevel({27, 28});
    pause(3'000'000);
    GCStart();
    burn(1'000'000);
    GCStart();  // the collector's own pair inside a metadata operation's
    burn(1'000'000);
    GCFinish();
    burn(1'000'000);
    GCFinish();
    const Longs record = readTime(28);
    ASSERT_EQ(record.size(), static_cast<size_t>(jvmprof::kTimeStatisticLength));
    EXPECT_EQ(record[0], 2);  // count
    EXPECT_EQ(record[1], 3);  // min: 3 ms of CPU, each pause
    EXPECT_GE(record[3], 6);  // total
    const jlong sumMicros = record[5 + jvmprof::kBuckets];
    EXPECT_GE(sumMicros, 6'000);
    EXPECT_LT(sumMicros, 6'000 + 2'000);
    const Longs all = cpu();
    ASSERT_EQ(all.size(), static_cast<size_t>(jvmprof::kThreadFamilies + 1));
    EXPECT_GE(all[jvmprof::kThreadFamilies], 6'000'000);
    // The same pauses in ns; each cut to whole µs in the distribution.
    EXPECT_GE(all[jvmprof::kThreadFamilies] / 1000, sumMicros);
    EXPECT_LE(all[jvmprof::kThreadFamilies] / 1000, sumMicros + 2);
    setCpuLevel({27});
    EXPECT_EQ(readTime(28)[0], 0);  // off reads its reset value
    pause(0);
    EXPECT_EQ(readTime(28)[0], 0);
}

// The real kernel: a thread of this process named as a compiler thread, read by its own CPU clock,
// counts from the switch-on, and keeps counting its time after it has ended.
TEST_F(JvmCpuDataTest, CompilerThreadsCountFromTheSwitchOnAndAfterTheyEnd) {
    std::atomic<int> phase{0};
    std::thread compiler([&] {
        pthread_setname_np(pthread_self(), "C2 CompilerThre");  // as the JVM cuts "C2 CompilerThread0"
        burn(20'000'000);
        setPhase(phase, 1);
        awaitPhase(phase, 2);
        burn(30'000'000);
        setPhase(phase, 3);
        awaitPhase(phase, 4);
    });
    awaitPhase(phase, 1);
    setCpuLevel({29});
    EXPECT_LT(statLong(29), 5'000'000);  // the 20 ms before the switch-on are not counted
    setPhase(phase, 2);
    awaitPhase(phase, 3);
    const jlong after = statLong(29);
    EXPECT_GE(after, 30'000'000);
    EXPECT_LT(after, 45'000'000);
    setPhase(phase, 4);
    compiler.join();
    EXPECT_GE(statLong(29), after);  // ended: its last reading stays
    EXPECT_LT(statLong(29), after + 5'000'000);
    EXPECT_EQ(cpu()[jvmprof::kGcWorkers], 0);  // 27 is off
    setCpuLevel({});
    EXPECT_EQ(statLong(29), 0);
}

// Readers scan while the VM thread (a thread of this process named so) works inside and outside
// pauses: every reader's values only grow, every pause counts once, and the thread's time inside
// and outside the pauses adds up to its own clock's.
TEST_F(JvmCpuDataTest, ReadersWhileTheVmThreadWorksInAndOutsidePauses) {
    setCpuLevel({27, 28, 29, 30});
    std::atomic<bool> done{false};
    std::atomic<int> shrank{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            jlong outside = 0, inside = 0;
            while (!done.load()) {
                const Longs a = cpu();
                if (a.size() != static_cast<size_t>(jvmprof::kThreadFamilies + 1)) continue;
                if (a[jvmprof::kVmThread] < outside || a[jvmprof::kThreadFamilies] < inside) shrank.fetch_add(1);
                outside = a[jvmprof::kVmThread];
                inside = a[jvmprof::kThreadFamilies];
            }
        });
    }
    constexpr int kPauses = 500;
    std::atomic<int> phase{0};
    std::atomic<int64_t> own{0};
    std::thread vm([&] {
        pthread_setname_np(pthread_self(), "VM Thread");
        for (int i = 0; i < kPauses; ++i) {
            pause(50'000);
            burn(50'000);
        }
        own = threadCpu();
        setPhase(phase, 1);
        awaitPhase(phase, 2);
    });
    awaitPhase(phase, 1);
    done = true;
    for (std::thread& t : readers) t.join();
    const Longs a = cpu();
    setPhase(phase, 2);
    vm.join();
    EXPECT_EQ(shrank.load(), 0);
    EXPECT_EQ(readTime(28)[0], kPauses);
    const jlong outside = a[jvmprof::kVmThread], inside = a[jvmprof::kThreadFamilies];
    EXPECT_GE(inside, kPauses * 50'000);
    EXPECT_GE(outside, kPauses * 50'000);
    // Its clock ran on a little between its own reading and the agent's.
    EXPECT_GE(outside + inside, own.load());
    EXPECT_LT(outside + inside, own.load() + 2'000'000);
}

TEST_F(JvmCpuDataTest, AReaderThatKeepsItsArrayGetsItBackFilled) {
    setCpuLevel({27});
    pause(1'000'000);
    auto read = [&](jlongArray into) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu(host.jni.env(), nullptr, into);
    };
    jlongArray kept = host.jni.env()->NewLongArray(jvmprof::kThreadFamilies + 1);
    EXPECT_EQ(read(kept), kept);
    EXPECT_GE(host.jni.longs(kept)[jvmprof::kThreadFamilies], 1'000'000);
    EXPECT_EQ(host.jni.longs(kept)[jvmprof::kCompilerThreads], 0);  // 29 is off
    jlongArray wrong = host.jni.env()->NewLongArray(3);
    jlongArray fresh = read(wrong);
    EXPECT_NE(fresh, wrong);
    EXPECT_EQ(host.jni.longs(fresh), host.jni.longs(kept));
}

}  // namespace
}  // namespace jvmprof_test
