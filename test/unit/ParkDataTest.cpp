// The park group on the fake host: which bind it wraps, and what the wrapper does at each level.
#include <atomic>
#include <functional>
#include <thread>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using ParkEntry = void(JNICALL*)(JNIEnv*, jobject, jboolean, jlong);

const jobject kUnsafe = fakejvm::objectHandle(50);
const jclass kUnsafeClass = fakejvm::classHandle(50);
const jclass kThreadClass = fakejvm::classHandle(51);
const jclass kOwnClass = fakejvm::classHandle(52);
const jclass kLockClass = fakejvm::classHandle(53);
const jclass kQueueClass = fakejvm::classHandle(54);
const jobject kLock = fakejvm::objectHandle(53);
const jobject kQueue = fakejvm::objectHandle(54);
// A made-up number serves as the method's identity; setMethod ties it to the name, signature and
// class in kUnsafePark.
const jmethodID kPark = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x500010));
const fakejvm::FakeJvmti::Method kUnsafePark{"park", "(ZJ)V", kUnsafeClass, "Ljdk/internal/misc/Unsafe;"};

// The JVM's own entry: counts its calls and runs what the test puts inside the park.
std::atomic<int> entered{0};
// Runs on whichever thread is parking, without a lock, so a test must set it while no other thread
// parks.
std::function<void()> duringPark;
void JNICALL jvmPark(JNIEnv*, jobject, jboolean, jlong) {
    ++entered;
    if (duringPark) duringPark();
}

// A test first calls bindPark to obtain the wrapper, then setParkLevel to choose statistics, then
// park to go through the wrapper into jvmPark. Values are read back through the same JNI entry
// points Java uses.
class ParkTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        {
            const fakejvm::StdoutCapture quiet;
            ASSERT_EQ(Agent_OnLoad(host.javaVm.vm(), nullptr, nullptr), 0);
        }
        jvmti_interface = host.jvmti.env();
        host.jni.setClass("java/lang/Thread", kThreadClass);
        host.jni.setClass("com/tarvik/ov/qrn/server/jvmpi/ProfilerThread", kOwnClass);
        host.jni.setClassOf(kLock, kLockClass);
        host.jni.setClassOf(kQueue, kQueueClass);
        own().setMethod(kPark, kUnsafePark);
        entered = 0;
        duringPark = nullptr;
    }

    // The hook goes first because its lambda may capture this fixture. The group is switched off
    // before the allocation check, so that memory still held afterwards shows as outstanding.
    void TearDown() override {
        duringPark = nullptr;
        setParkLevel({});
        EXPECT_EQ(own().outstandingAllocations(), 0);
        AgentTest::TearDown();
    }

    // The bind callback is registered and its event toggled on this second JVMTI environment, not
    // on host.jvmti, so logs and phases for the park group belong here.
    fakejvm::FakeJvmti& own() { return host.javaVm.otherEnvironment(); }

    // What the group's NativeMethodBind makes of a bind of method to the JVM's entry.
    void* bind(jmethodID method) {
        jvmtiEventCallbacks callbacks;
        jint size = 0;
        EXPECT_TRUE(own().lastEventCallbacks(&callbacks, &size));
        void* address = reinterpret_cast<void*>(&jvmPark);
        // Starting from the JVM's own address mirrors what JVMTI passes in: a callback that
        // declines leaves it alone, and callers detect wrapping by comparing the result with
        // jvmPark.
        void* bound = address;
        callbacks.NativeMethodBind(own().env(), host.jni.env(), nullptr, method, address, &bound);
        return bound;
    }

    void bindPark() {
        void* bound = bind(kPark);
        ASSERT_NE(bound, reinterpret_cast<void*>(&jvmPark));
        wrapper = reinterpret_cast<ParkEntry>(bound);
    }

    // Needs bindPark first, since wrapper is null until then.
    void park(int times = 1) {
        for (int i = 0; i < times; ++i) wrapper(host.jni.env(), kUnsafe, JNI_FALSE, 0);
    }

    void setParkLevel(const Ids& ids) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(host.jni.env(), nullptr, host.jni.intArray(ids));
    }
    jlong parks() { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, 24); }
    // Each row is three values: parks, total microseconds and longest microseconds. One row per
    // class seen comes first, then parks without a blocker, then the other classes, so a table
    // without classes has six values. A null array reads as empty.
    Longs table() {
        jlongArray a = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkTable(host.jni.env(), nullptr);
        return a == nullptr ? Longs{} : host.jni.longs(a);
    }
    int callsTo(const std::vector<std::string>& calls, const std::string& name) {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }

    ParkEntry wrapper = nullptr;
};

// One bind as the fake reports it, and whether the callback must replace the entry's address.
struct BindCase {
    const char* name;
    fakejvm::FakeJvmti::Method method;
    jvmtiPhase phase;
    bool wrapped;
};

class ParkBindTest : public ParkTest, public ::testing::WithParamInterface<BindCase> {};

INSTANTIATE_TEST_SUITE_P(
    Binds, ParkBindTest,
    ::testing::Values(BindCase{"UnsafeParkInTheStartPhase", kUnsafePark, JVMTI_PHASE_START, true},
                      BindCase{"UnsafeParkInTheLivePhase", kUnsafePark, JVMTI_PHASE_LIVE, true},
                      BindCase{"PrimordialPhaseNamesNothing", kUnsafePark, JVMTI_PHASE_PRIMORDIAL, false},
                      BindCase{"UnsafeUnpark", {"unpark", "(Ljava/lang/Object;)V", kUnsafeClass, "Ljdk/internal/misc/Unsafe;"},
                               JVMTI_PHASE_LIVE, false},
                      BindCase{"ParkOfAnotherClass", {"park", "(ZJ)V", kLockClass, "Lsun/misc/Unsafe;"}, JVMTI_PHASE_LIVE,
                               false}),
    ByName{});

// Only jdk.internal.misc.Unsafe.park(ZJ)V is wrapped, once; then the bind event goes off.
TEST_P(ParkBindTest, WrapsUnsafeParkAlone) {
    // An identity other than kPark, so the result rests on the method, class and phase registered
    // by the case itself.
    const jmethodID method = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x500020));
    own().setMethod(method, GetParam().method);
    own().setPhase(GetParam().phase);
    const bool wrapped = bind(method) != reinterpret_cast<void*>(&jvmPark);
    EXPECT_EQ(wrapped, GetParam().wrapped);
    // The event must stay enabled after a bind that was not wrapped, or a later bind of the real
    // method would be missed.
    EXPECT_EQ(own().isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND), !GetParam().wrapped);
    if (wrapped) {
        EXPECT_EQ(bind(method), reinterpret_cast<void*>(&jvmPark)) << "a second bind is left alone";
    }
}

TEST_F(ParkTest, OffCallsTheJvmsEntryAfterOneCheck) {
    bindPark();
    // Both logs are emptied after binding, so anything found in them below was caused by the three
    // parks.
    own().clearLog();
    host.jni.clearLog();
    park(3);
    EXPECT_EQ(entered.load(), 3);
    EXPECT_TRUE(own().calls().empty());
    EXPECT_TRUE(host.jni.calls().empty());
    EXPECT_EQ(parks(), 0);
}

TEST_F(ParkTest, CountsTimesAndFilesByTheBlockersClass) {
    bindPark();
    const fakejvm::StoppedClock clock(1'000'000);
    // With the clock stopped, each park lasts exactly 2 ms, which makes the figures below exact.
    duringPark = [] { fakejvm::FakeClock::advanceMillis(2); };
    setParkLevel({24, 25, 26});
    const jthread self = fakejvm::currentThread();
    // The blocker is read from a field of the parking thread, so setting it before each park
    // decides the row: two on the lock, one on the queue, one on nothing.
    host.jni.setField(self, kLock);
    park(2);
    host.jni.setField(self, kQueue);
    park();
    host.jni.setField(self, nullptr);
    park();
    EXPECT_EQ(entered.load(), 4);
    EXPECT_EQ(parks(), 4);
    const Longs time = readTime(25);
    ASSERT_EQ(time.size(), 5 + jvmprof::kBuckets + 2);
    // The record holds count, shortest, longest, total and sum of squares in ms: four parks of 2
    // ms give 4, 2, 2, 8 and 4 × 2² = 16.
    EXPECT_EQ(Longs(time.begin(), time.begin() + 5), (Longs{4, 2, 2, 8, 16}));
    EXPECT_EQ(time[5 + jvmprof::kBuckets], 8000) << "the distribution's sum, us";
    // The classes in the order they came, the parks without a blocker, then the other classes.
    EXPECT_EQ(table(), (Longs{2, 4000, 2000, 1, 2000, 2000, 1, 2000, 2000, 0, 0, 0}));
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass(host.jni.env(), nullptr, 0), kLockClass);
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass(host.jni.env(), nullptr, 1), kQueueClass);
    // Two classes were seen, so index 2 has no class and gives null.
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass(host.jni.env(), nullptr, 2), nullptr);
    // The slots stay, the values go.
    setParkLevel({});
    setParkLevel({26});
    // Still four rows of three: both classes keep their slots through the switch-off, with their
    // values at zero.
    EXPECT_EQ(table(), (Longs{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ParkTest, TheProfilersOwnThreadsAreLeftOutAndKnownOnce) {
    bindPark();
    setParkLevel({24});
    // Marks the current thread as an instance of the profiler's thread class; the thread started
    // below has no such mark, and its two parks are the ones counted.
    host.jni.setInstance(fakejvm::currentThread(), kOwnClass);
    host.jni.clearLog();
    park(3);
    EXPECT_EQ(entered.load(), 3);
    EXPECT_EQ(parks(), 0);
    EXPECT_EQ(callsTo(host.jni.calls(), "IsInstanceOf"), 1) << "the thread's kind is looked up at its first park";
    std::thread other([this] { park(2); });
    other.join();
    EXPECT_EQ(parks(), 2);
}

// Few JNI calls are allowed while an exception is pending, so the blocker cannot be looked up. The
// park still counts in the total of 1, but appears in no row, not even the one for parks without a
// blocker.
TEST_F(ParkTest, APendingExceptionIsLeftAndNothingLookedUp) {
    bindPark();
    setParkLevel({24, 25, 26});
    host.jni.setPendingException(true);
    own().clearLog();
    park();
    EXPECT_TRUE(host.jni.pendingException());
    EXPECT_EQ(callsTo(own().calls(), "GetCurrentThread"), 0);
    EXPECT_EQ(parks(), 1);
    EXPECT_EQ(table(), (Longs{0, 0, 0, 0, 0, 0}));
    // Cleared here because TearDown makes further calls through the same JNI environment.
    host.jni.setPendingException(false);
}

// Identifier 24 is on both before and after the level call made inside the park, yet that park is
// dropped; the next one, begun and ended under one level, is counted.
TEST_F(ParkTest, AParkAcrossALevelCallAddsNothing) {
    bindPark();
    setParkLevel({24, 25});
    duringPark = [this] { setParkLevel({24}); };
    park();
    duringPark = nullptr;
    EXPECT_EQ(parks(), 0);
    park();
    EXPECT_EQ(parks(), 1);
}

// Threads parking at once on a class new to the table give it one slot, and every park lands.
TEST_F(ParkTest, ConcurrentParksOnANewClassShareOneSlotAndAllCount) {
    bindPark();
    setParkLevel({24, 25, 26});
    constexpr int kThreads = 8;
    constexpr int kParks = 5000;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each OS thread is a Java thread of its own to the fake; half park on each blocker.
            host.jni.setField(fakejvm::currentThread(), t % 2 == 0 ? kLock : kQueue);
            // Each thread announces itself and spins until all eight are ready, so that their
            // first parks, which claim the slots, come close together.
            ++ready;
            while (ready.load() < kThreads) {
            }
            park(kParks);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(parks(), kThreads * kParks);
    const Longs rows = table();
    // Two class rows plus the two fixed rows, at three values each, make 12; a class that got two
    // slots would make it longer.
    ASSERT_EQ(rows.size(), 12u) << "two classes, two slots";
    // The claim of a new class's slot waits a bounded time: a park that finds it held past that
    // (a claimer descheduled, as under an emulator) is filed under the other classes. None is lost.
    EXPECT_EQ(rows[0] + rows[3] + rows[9], kThreads * kParks);
    // Each class gets 4 × 5000 = 20000 parks, less those that spilled into the last row. With 7
    // spilled, either class must still show at least 19993.
    EXPECT_GE(rows[0], kThreads / 2 * kParks - rows[9]);
    EXPECT_GE(rows[3], kThreads / 2 * kParks - rows[9]);
    EXPECT_EQ(rows[6], 0) << "every park had a blocker";
    EXPECT_EQ(readTime(25)[0], kThreads * kParks);
}

}  // namespace
}  // namespace jvmprof_test
