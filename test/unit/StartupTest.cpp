// Agent_OnLoad and jvm_init; their failures are among the fault tests.
#include <cstring>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

const std::string kStart = "OrvandaleJvmProfiler> Initializing..\n";
const std::string kDone = "OrvandaleJvmProfiler> Initializing done!\n";

// load() stands in for the JVM's call at startup. The cast is needed because Agent_OnLoad takes a
// mutable char*, and the reserved argument is null.
class StartupTest : public AgentTest {
protected:
    jint load(const char* options = nullptr) {
        return Agent_OnLoad(host.javaVm.vm(), const_cast<char*>(options), nullptr);
    }
};

class StartupOptionsTest : public StartupTest, public ::testing::WithParamInterface<const char*> {};

// Each parameter is one options text, and the expectations are the same for all of them, so the
// text must have no effect on loading.
TEST_P(StartupOptionsTest, LoadWritesTwoFlushedLinesAndEnablesOnlyVmInit) {
    fakejvm::StdoutCapture console;
    ASSERT_EQ(load(GetParam()), 0);
    EXPECT_EQ(console.flushed(), kStart + kDone);
    EXPECT_EQ(console.text(), kStart + kDone);

    // The order counts as well as the values, since the vector holds the versions in the order the
    // agent asked for them.
    EXPECT_EQ(host.javaVm.versionsAsked(), (std::vector<jint>{0x30010201, JVMTI_VERSION_9}));
    EXPECT_EQ(jvmti_interface, host.jvmti.env());
    // An exact list: one more call on this environment, or the same four in another order, fails
    // the test.
    EXPECT_EQ(host.jvmti.calls(), (std::vector<std::string>{"GetCapabilities", "AddCapabilities",
                                                            "SetEventCallbacks", "SetEventNotificationMode"}));
    // A null thread enables the event for all threads. No other event may be switched on during
    // load.
    EXPECT_EQ(host.jvmti.eventModeCalls(),
              (std::vector<fakejvm::EventModeCall>{{JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr, JVMTI_ERROR_NONE}}));
    // This holds for "debug=1,trace" too: the option text does not turn debugging on.
    EXPECT_EQ(isDebug(), 0);
}

// nullptr and "" are separate cases, a missing options pointer and an empty text.
INSTANTIATE_TEST_SUITE_P(AnyOptionText, StartupOptionsTest, ::testing::Values(nullptr, "", "debug=1,trace", "x"));

TEST_F(StartupTest, AsksForCollectionAndMonitorEventsAndTagsOnTopOfWhatIsPossessed) {
    jvmtiCapabilities possessed;
    // The structures are compared byte by byte below, so every bit that is not set by name has to
    // be zero.
    std::memset(&possessed, 0, sizeof possessed);
    // This bit is not among the three the agent wants. Finding it in the request shows that the
    // request starts from what GetCapabilities reported.
    possessed.can_get_bytecodes = 1;
    host.jvmti.setPossessed(possessed);
    ASSERT_EQ(load(), 0);

    jvmtiCapabilities expected = possessed;
    expected.can_generate_garbage_collection_events = 1;
    expected.can_generate_monitor_events = 1;
    expected.can_tag_objects = 1;
    jvmtiCapabilities added;
    ASSERT_TRUE(host.jvmti.lastAddCapabilities(&added));
    EXPECT_EQ(std::memcmp(&added, &expected, sizeof added), 0);
}

// The park group binds its wrapper through an environment of its own, so the agent's environment
// keeps its request, table and events as they are.
TEST_F(StartupTest, ParkGroupTakesItsOwnEnvironmentForTheBindEvent) {
    ASSERT_EQ(load(), 0);
    fakejvm::FakeJvmti& own = host.javaVm.otherEnvironment();
    jvmtiCapabilities added;
    ASSERT_TRUE(own.lastAddCapabilities(&added));
    jvmtiCapabilities expected;
    std::memset(&expected, 0, sizeof expected);
    expected.can_tag_objects = 1;
    expected.can_generate_native_method_bind_events = 1;
    expected.can_generate_early_vmstart = 1;
    EXPECT_EQ(std::memcmp(&added, &expected, sizeof added), 0);
    jvmtiEventCallbacks table;
    jint size = 0;
    ASSERT_TRUE(own.lastEventCallbacks(&table, &size));
    EXPECT_NE(table.NativeMethodBind, nullptr);
    // The bind event has to be the only one enabled here, and the last check below makes sure it
    // stays off in the agent's own environment.
    EXPECT_EQ(own.enabledEvents(), std::vector<int>{JVMTI_EVENT_NATIVE_METHOD_BIND});
    EXPECT_EQ(host.jvmti.isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND), false);
}

TEST_F(StartupTest, InstallsNineCallbacksInATableOf280Bytes) {
    ASSERT_EQ(load(), 0);
    jvmtiEventCallbacks table;
    jint size = 0;
    ASSERT_TRUE(host.jvmti.lastEventCallbacks(&table, &size));
    // 35 slots of 8-byte pointers make 280 bytes.
    EXPECT_EQ(size, 280);

    // The key is the event number minus JVMTI_EVENT_VM_INIT, which is 50: thread start is event
    // 52, so slot 2.
    const std::map<int, void*> expected{
        {0, reinterpret_cast<void*>(&jvm_init)},
        {2, reinterpret_cast<void*>(&thread_start)},
        {3, reinterpret_cast<void*>(&thread_end)},
        {23, reinterpret_cast<void*>(&monitor_wait)},
        {24, reinterpret_cast<void*>(&monitor_waited)},
        {25, reinterpret_cast<void*>(&monitor_contended_enter)},
        {26, reinterpret_cast<void*>(&monitor_contended_entered)},
        {31, reinterpret_cast<void*>(&garbage_collection_start)},
        {32, reinterpret_cast<void*>(&garbage_collection_finish)},
    };
    void* slots[35];
    std::memcpy(slots, &table, sizeof slots);
    for (int slot = 0; slot < 35; ++slot) {
        auto it = expected.find(slot);
        // A slot without an entry must be null, so a callback in the wrong place fails twice: at
        // its own slot and at the one it landed in.
        EXPECT_EQ(slots[slot], it == expected.end() ? nullptr : it->second) << "slot " << slot;
    }
}

TEST_F(StartupTest, LoadResetsEveryGroup) {
    setLevel(0, {11, 12, 13});
    setLevel(1, {19, 20});
    setLevel(2, {17, 18});
    garbage_collection_start(host.jvmti.env());
    garbage_collection_finish(host.jvmti.env());
    MonitorWait(10);
    MonitorWaitTime(5);
    ThreadStart();
    ThreadEnd();
    ObjAlloc();
    ObjFreed();
    ObjMoved();
    // Without this precondition the zeros expected after load would prove nothing, as the counters
    // might never have moved.
    for (jint id : {11, 14, 15, 16, 17, 18, 19}) ASSERT_EQ(getLong(id), 1) << "identifier " << id;
    for (jint id : {12, 13, 20}) ASSERT_NE(statData(id), kEmptyStat) << "identifier " << id;

    ASSERT_EQ(load(), 0);
    for (jint id : {11, 14, 15, 16, 17, 18, 19}) EXPECT_EQ(getLong(id), 0) << "identifier " << id;
    for (jint id : {12, 13, 20}) EXPECT_EQ(statData(id), kEmptyStat) << "identifier " << id;
}

TEST_F(StartupTest, JvmInitWritesItsNoticeOnlyWhileDebugging) {
    fakejvm::StdoutCapture console;
    jvm_init(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1));
    EXPECT_EQ(console.text(), "");

    setDebug(1);
    jvm_init(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1));
    EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> JVM Profiler has received the jvm intialization notification.\n");
    // jvm_init makes no JVMTI call, with debugging on or off. load() is not used in this test, so
    // the list starts empty.
    EXPECT_TRUE(host.jvmti.calls().empty());
}

}  // namespace
}  // namespace jvmprof_test
