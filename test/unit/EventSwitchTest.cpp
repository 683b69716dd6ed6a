// Switching JVM TI events: the error texts, the order of the lines, and the event flags.
#include <map>

#include "AgentTest.h"
#include "AgentTexts.h"

namespace jvmprof_test {
namespace {

using EventSwitchTest = AgentTest;

const std::map<int, std::string>& kErrorTexts = fakejvm::kJvmtiErrorTexts;

std::string failedLine(int error) {
    return "OrvandaleJvmProfiler> Failed to enable event type: " + std::to_string(error) + " \n";
}

TEST_F(EventSwitchTest, EveryKnownErrorWritesItsTextAndTheFailedLineAndNoOtherCodeWritesAnything) {
    for (int debug : {0, 1}) {
        setDebug(debug);
        for (int error = -2; error <= 300; ++error) {
            fakejvm::StdoutCapture console;
            processReturnValue(error);
            auto it = kErrorTexts.find(error);
            const std::string expected = it == kErrorTexts.end() ? "" : it->second + failedLine(error);
            // Read before any flush of ours: both lines are flushed by the agent.
            EXPECT_EQ(console.flushed(), expected) << "error " << error << ", debug " << debug;
        }
    }
}

struct Switch {
    const char* name;
    bool enable;
    int event;
    jvmtiError error;
    int debug;
    std::string written;
};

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
    EXPECT_EQ(console.flushed(), c.written);
    EXPECT_EQ(host.jvmti.eventModeCalls(),
              (std::vector<fakejvm::EventModeCall>{
                  {c.enable ? JVMTI_ENABLE : JVMTI_DISABLE, c.event, nullptr, c.error}}));
}

std::string enabling(int event) {
    return "OrvandaleJvmProfiler> Enabling JVM event type: " + std::to_string(event) + " \n";
}
std::string disabling(int event) { return "OrvandaleJvmProfiler> Disabling event type: " + std::to_string(event) + " \n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EventSwitchOrderTest,
    ::testing::Values(
        // The error lines of a failed enable come before its enabling line; a disable announces first.
        Switch{"FailedEnableDebugging", true, 81, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, 1,
               kErrorTexts.at(99) + failedLine(99) + enabling(81)},
        Switch{"FailedEnableQuiet", true, 81, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, 0, kErrorTexts.at(99) + failedLine(99)},
        Switch{"FailedDisableDebugging", false, 73, JVMTI_ERROR_WRONG_PHASE, 1,
               disabling(73) + kErrorTexts.at(112) + failedLine(112)},
        Switch{"FailedDisableQuiet", false, 73, JVMTI_ERROR_WRONG_PHASE, 0, kErrorTexts.at(112) + failedLine(112)},
        Switch{"EnableDebugging", true, 52, JVMTI_ERROR_NONE, 1, enabling(52)},
        Switch{"EnableQuiet", true, 52, JVMTI_ERROR_NONE, 0, ""},
        Switch{"DisableDebugging", false, 53, JVMTI_ERROR_NONE, -1, disabling(53)},
        Switch{"DisableQuiet", false, 53, JVMTI_ERROR_NONE, 0, ""},
        Switch{"UnknownErrorIsSilent", true, 74, JVMTI_ERROR_INVALID_EVENT_TYPE, 2, enabling(74)}),
    ByName());

TEST_F(EventSwitchTest, WrappersPassTheEventForAllThreadsAndReturnTheJvmtiResult) {
    for (jvmtiError error : {JVMTI_ERROR_NONE, JVMTI_ERROR_NOT_AVAILABLE, JVMTI_ERROR_WRONG_PHASE}) {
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
    EXPECT_EQ(switches(), (std::vector<std::string>{on, off, on}));
    c.set(0);
    EXPECT_FALSE(host.jvmti.isEnabled(c.event));
}

TEST_P(EventFlagTest, FlagFollowsTheRequestWhenJvmtiRefuses) {
    const Setter& c = GetParam();
    host.jvmti.setEventModeResult(JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
    fakejvm::StdoutCapture console;
    c.set(1);
    c.set(1);  // the flag says on: no second attempt
    EXPECT_EQ(console.text(), kErrorTexts.at(99) + failedLine(99));
    c.set(0);  // and a disable is attempted although the event never came on
    EXPECT_EQ(switches(), (std::vector<std::string>{"+" + std::to_string(c.event), "-" + std::to_string(c.event)}));
}

INSTANTIATE_TEST_SUITE_P(EverySetter, EventFlagTest,
                         ::testing::Values(Setter{"setGCSTART", setGCSTART, 81}, Setter{"setGCFINISH", setGCFINISH, 82},
                                           Setter{"setMonitorWait", setMonitorWait, 73},
                                           Setter{"setMonitorWaited", setMonitorWaited, 74},
                                           Setter{"setThreadStart", setThreadStart, 52},
                                           Setter{"setThreadEnd", setThreadEnd, 53}),
                         ByName());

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
