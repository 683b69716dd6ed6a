// Agent_OnAttach: the start-up of Agent_OnLoad, reached in a JVM that is already running.
#include <cstring>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

const std::string kStart = "OrvandaleJvmProfiler> Initializing..\n";
const std::string kDone = "OrvandaleJvmProfiler> Initializing done!\n";

class AttachTest : public AgentTest {
protected:
    jint attach(fakejvm::Host& to, const char* options = nullptr) {
        return Agent_OnAttach(to.javaVm.vm(), const_cast<char*>(options), nullptr);
    }
    jint attach() { return attach(host); }
};

// What a start-up handed to the JVM: the capability request and the callback table.
struct Handed {
    jvmtiCapabilities capabilities;
    jvmtiEventCallbacks callbacks;
    jint size;
};

Handed handed(const fakejvm::FakeJvmti& jvmti) {
    Handed h;
    std::memset(&h, 0, sizeof h);
    EXPECT_TRUE(jvmti.lastAddCapabilities(&h.capabilities));
    EXPECT_TRUE(jvmti.lastEventCallbacks(&h.callbacks, &h.size));
    return h;
}

TEST_F(AttachTest, RunsTheLoadStartUpWithoutTheVmInitEvent) {
    jvmtiCapabilities possessed;
    std::memset(&possessed, 0, sizeof possessed);
    possessed.can_tag_objects = 1;
    host.jvmti.setPossessed(possessed);
    fakejvm::StdoutCapture console;
    ASSERT_EQ(attach(host, "stats=gc"), 0);
    EXPECT_EQ(console.flushed(), kStart + kDone);
    EXPECT_EQ(host.javaVm.versionsAsked(), (std::vector<jint>{0x30010201, JVMTI_VERSION_9}));
    EXPECT_EQ(jvmti_interface, host.jvmti.env());
    // The VM initialisation event has passed: nothing is enabled, nothing waits for it.
    EXPECT_EQ(host.jvmti.calls(), (std::vector<std::string>{"GetCapabilities", "AddCapabilities", "SetEventCallbacks"}));

    // The same request and table as a load hands over.
    fakejvm::Host loaded;
    loaded.jvmti.setPossessed(possessed);
    ASSERT_EQ(Agent_OnLoad(loaded.javaVm.vm(), nullptr, nullptr), 0);
    console.stop();
    const Handed byAttach = handed(host.jvmti);
    const Handed byLoad = handed(loaded.jvmti);
    EXPECT_EQ(std::memcmp(&byAttach.capabilities, &byLoad.capabilities, sizeof byLoad.capabilities), 0);
    EXPECT_EQ(byAttach.size, byLoad.size);
    EXPECT_EQ(std::memcmp(&byAttach.callbacks, &byLoad.callbacks, static_cast<std::size_t>(byLoad.size)), 0);
    // Past the start phase no bind event can wrap Unsafe.park: the park group asks for tags alone.
    jvmtiCapabilities park;
    ASSERT_TRUE(host.javaVm.otherEnvironment().lastAddCapabilities(&park));
    EXPECT_EQ(park.can_tag_objects, 1u);
    EXPECT_EQ(park.can_generate_early_vmstart + park.can_generate_native_method_bind_events, 0u);
    EXPECT_TRUE(host.javaVm.otherEnvironment().calls() == std::vector<std::string>{"AddCapabilities"});
}

TEST_F(AttachTest, AttachedAgentSwitchesEventsForJava) {
    {
        fakejvm::StdoutCapture console;
        ASSERT_EQ(attach(), 0);
    }
    host.jvmti.clearLog();
    setLevel(1, {19});
    setLevel(0, {13});
    EXPECT_EQ(switches(), (std::vector<std::string>{"+73", "+81", "+82"}));
}

// A second start would take another environment and reset the statistics under the first.
class AttachAgainTest : public AttachTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AttachAgainTest, LeavesTheRunningAgentAsItIs) {
    fakejvm::StdoutCapture console;
    ASSERT_EQ(GetParam() ? Agent_OnLoad(host.javaVm.vm(), nullptr, nullptr) : attach(), 0);
    setLevel(2, {17});
    ThreadStart();
    const std::string before = console.text();
    host.jvmti.clearLog();

    fakejvm::Host second;
    EXPECT_EQ(attach(second, "stats=none"), 0);
    EXPECT_EQ(console.stop(), before);
    EXPECT_TRUE(second.javaVm.versionsAsked().empty());
    EXPECT_TRUE(second.jvmti.calls().empty());
    EXPECT_TRUE(host.jvmti.calls().empty());
    EXPECT_EQ(jvmti_interface, host.jvmti.env());
    EXPECT_EQ(getLong(17), 1);
}

INSTANTIATE_TEST_SUITE_P(AfterLoadOrAttach, AttachAgainTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AfterLoad" : "AfterAttach"; });

// A later attach's options for the companion go to its agentmain; the agent itself stays as it is.
// A companion that cannot be reached, or that throws, fails the load.
TEST_F(AttachTest, ALaterAttachHandsCompanionOptionsToTheRunningCompanion) {
    fakejvm::StdoutCapture console;
    ASSERT_EQ(attach(), 0);
    const std::string started = console.text();
    const char* kCompanion = "com/tarvik/ov/qrn/server/jvmpi/agent/Companion";

    EXPECT_EQ(attach(host, "companion=stats=gc+monitor,report=10s"), JNI_ERR);  // no such class
    EXPECT_FALSE(host.jni.pendingException());
    EXPECT_TRUE(host.jni.staticCalls().empty());

    host.jni.setClass(kCompanion, reinterpret_cast<jclass>(0x51));
    host.jvmti.clearLog();
    EXPECT_EQ(attach(host, "companion=stats=gc+monitor,report=10s"), 0);
    ASSERT_EQ(host.jni.staticCalls().size(), 1u);
    EXPECT_EQ(host.jni.staticCalls()[0].name, "agentmain");
    EXPECT_EQ(host.jni.staticCalls()[0].signature, "(Ljava/lang/String;)V");
    EXPECT_EQ(host.jni.staticCalls()[0].argument, "stats=gc+monitor,report=10s");
    EXPECT_TRUE(host.jvmti.calls().empty());

    host.jni.throwFromStaticCalls(true);
    EXPECT_EQ(attach(host, "companion="), JNI_ERR);
    EXPECT_FALSE(host.jni.pendingException());
    EXPECT_EQ(host.jni.staticCalls().back().argument, "");

    // Other options of a later attach change nothing, as before.
    EXPECT_EQ(attach(host, "stats=none"), 0);
    EXPECT_EQ(attach(host, nullptr), 0);
    EXPECT_EQ(host.jni.staticCalls().size(), 2u);
    EXPECT_EQ(console.stop(), started);
}

TEST_F(AttachTest, FailedAttachReportsAsTheLoadDoesAndCanBeTriedAgain) {
    host.jvmti.setAddCapabilitiesResult(JVMTI_ERROR_NOT_AVAILABLE);
    fakejvm::StdoutCapture console;
    EXPECT_EQ(attach(), -1);
    EXPECT_EQ(console.text(),
              kStart + "OrvandaleJvmProfiler> The JVM Profilier AddCapabilities request has failed, error=98\n");
    EXPECT_EQ(host.jvmti.calls(), (std::vector<std::string>{"GetCapabilities", "AddCapabilities"}));

    fakejvm::Host second;
    EXPECT_EQ(attach(second), 0);
    EXPECT_EQ(jvmti_interface, second.jvmti.env());
    EXPECT_EQ(second.jvmti.calls(), (std::vector<std::string>{"GetCapabilities", "AddCapabilities", "SetEventCallbacks"}));
}

}  // namespace
}  // namespace jvmprof_test
