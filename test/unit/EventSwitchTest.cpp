// Switching JVM TI events: the lines, the wrappers and the event flags. What a refused switch
// writes and does is among the fault tests.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using EventSwitchTest = AgentTest;

// One switch with everything that decides its outcome: the result the fake JVM TI is told to give,
// the debug value set beforehand, and the exact console text that must come of it.
struct Switch {
    const char* name;
    bool enable;
    int event;
    jvmtiError error;
    int debug;
    std::string written;
};

// googletest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const Switch& c, std::ostream* os) { *os << c.name; }

class EventSwitchOrderTest : public EventSwitchTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(EventSwitchOrderTest, WritesItsLinesInOrderAndFlushed) {
    const Switch& c = GetParam();
    setDebug(c.debug);
    host.jvmti.setEventModeResult(c.error);
    fakejvm::StdoutCapture console;
    if (c.enable)
        enableEvent(c.event);
    else
        disableEvent(c.event);
    // Comparing the flushed text makes a line that is still sitting in the stdio buffer fail the
    // case, even if its wording is right.
    EXPECT_EQ(console.flushed(), c.written);
    // The whole log is compared, so a second call, or one made by setDebug, would fail too. A null
    // thread asks JVM TI to switch the event for all threads.
    EXPECT_EQ(host.jvmti.eventModeCalls(),
              (std::vector<fakejvm::EventModeCall>{
                  {c.enable ? JVMTI_ENABLE : JVMTI_DISABLE, c.event, nullptr, c.error}}));
}

// The two messages are worded differently: only the enabling one says "JVM". Both have a space
// before the newline, and the comparison is exact.
std::string enabling(int event) {
    return "OrvandaleJvmProfiler> Enabling JVM event type: " + std::to_string(event) + " \n";
}
std::string disabling(int event) { return "OrvandaleJvmProfiler> Disabling event type: " + std::to_string(event) + " \n"; }

// DisableDebugging uses -1 to show that tracing goes by non-zero, not by 1 or by a positive value.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSwitchOrderTest,
    ::testing::Values(
        Switch{"EnableDebugging", true, 52, JVMTI_ERROR_NONE, 1, enabling(52)},
        Switch{"EnableQuiet", true, 52, JVMTI_ERROR_NONE, 0, ""},
        Switch{"DisableDebugging", false, 53, JVMTI_ERROR_NONE, -1, disabling(53)},
        Switch{"DisableQuiet", false, 53, JVMTI_ERROR_NONE, 0, ""}),
    ByName());

TEST_F(EventSwitchTest, WrappersPassTheEventForAllThreadsAndReturnTheJvmtiResult) {
    for (jvmtiError error : {JVMTI_ERROR_NONE, JVMTI_ERROR_NOT_AVAILABLE, JVMTI_ERROR_WRONG_PHASE}) {
        // The comparison below is against the full log, so without clearing it the second round
        // would also find the two calls of the first.
        host.jvmti.clearLog();
        host.jvmti.setEventModeResult(error);
        EXPECT_EQ(jvmProfEnableEvent(81), error);
        EXPECT_EQ(jvmProfDisableEvent(82), error);
        EXPECT_EQ(host.jvmti.eventModeCalls(), (std::vector<fakejvm::EventModeCall>{
                                                   {JVMTI_ENABLE, 81, nullptr, error}, {JVMTI_DISABLE, 82, nullptr, error}}));
    }
}

struct Setter {
    const char* name;
    void (*set)(int);
    int event;
};

void PrintTo(const Setter& c, std::ostream* os) { *os << c.name; }

class EventFlagTest : public EventSwitchTest, public ::testing::WithParamInterface<Setter> {};

// Each setter keeps a flag and calls JVM TI only when the flag turns between zero and non-zero, so
// repeated level calls cost no event switches.
TEST_P(EventFlagTest, SwitchesOnlyWhenTheFlagChanges) {
    const Setter& c = GetParam();
    const std::string on = "+" + std::to_string(c.event);
    const std::string off = "-" + std::to_string(c.event);
    c.set(0);  // already off
    EXPECT_TRUE(switches().empty());
    c.set(1);
    c.set(1);
    c.set(5);  // any non-zero state is on
    EXPECT_EQ(switches(), (std::vector<std::string>{on}));
    EXPECT_TRUE(host.jvmti.isEnabled(c.event));
    c.set(0);
    c.set(0);
    c.set(-1);
    // Of the last three calls, the first 0 switches off, the second 0 changes nothing, and -1
    // switches on again because it is non-zero.
    EXPECT_EQ(switches(), (std::vector<std::string>{on, off, on}));
    c.set(0);
    EXPECT_FALSE(host.jvmti.isEnabled(c.event));
}

INSTANTIATE_TEST_SUITE_P(EverySetter, EventFlagTest,
                         ::testing::Values(Setter{"setGCSTART", setGCSTART, 81}, Setter{"setGCFINISH", setGCFINISH, 82},
                                           Setter{"setMonitorWait", setMonitorWait, 73},
                                           Setter{"setMonitorWaited", setMonitorWaited, 74},
                                           Setter{"setThreadStart", setThreadStart, 52},
                                           Setter{"setThreadEnd", setThreadEnd, 53}),
                         ByName());

// With debugging on, a switch would have written its line, so the empty console and the empty call
// log together show that these setters stay away from JVM TI. The values cover a repeat, a change
// each way and a non-zero state other than 1.
TEST_F(EventSwitchTest, ObjectSettersSwitchNoEventAndWriteNothing) {
    setDebug(1);
    fakejvm::StdoutCapture console;
    for (auto set : {setObjAlloc, setObjFreed, setObjMoved})
        for (int wanted : {1, 1, 0, 5, 0}) set(wanted);
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(host.jvmti.calls().empty());
}

}  // namespace
}  // namespace jvmprof_test
