// Every JVM TI and JNI call the agent makes, made to fail in turn on the fake host: the agent
// writes the texts it owes, keeps its own state coherent and carries on. The fake's function
// tables leave every slot the agent should not use null, and the sanitizer builds watch every
// access, so a read through a null result shows up as a crash or a report.
#include <cstring>
#include <iterator>
#include <ostream>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using fakejvm::StdoutCapture;
using fakejvm::StoppedClock;

// The JVM TI error codes the agent reports, with their texts.
const std::map<int, std::string> kErrorTexts{
    {10, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {15, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {99, "OrvandaleJvmProfiler> The Required Event Enabling Capability is not possessed.\n"},
    {100, "OrvandaleJvmProfiler> Invalid argument passed to profiling API.\n"},
    {103, "OrvandaleJvmProfiler> An invalid arument was passed by the JVM profiler.\n"},
    {110, "OrvandaleJvmProfiler> The request profiling function attempted to allocate memory and no more memory was "
          "available.\n"},
    {111, "OrvandaleJvmProfiler> The profiling function requested is not available in this virtual machine.\n"},
    {112, "OrvandaleJvmProfiler> The profiler has requested functionality that is not available in the current phase "
          "of the JVM.\n"},
    {113, "OrvandaleJvmProfiler> An unexpected internal error has occurred.\n"},
    {115, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {116, "OrvandaleJvmProfiler> The JVM TI environment provided is no longer connected or is not an "
          "environment.\n"},
};

// The console lines of one failed enable or disable.
std::string reportOf(int code) {
    auto it = kErrorTexts.find(code);
    if (it == kErrorTexts.end()) return "";
    return it->second + "OrvandaleJvmProfiler> Failed to enable event type: " + std::to_string(code) + " \n";
}

// The JVM TI events that switching every statistic of a category on needs.
const std::map<jint, std::vector<int>> kEvents{{0, {81, 82}}, {1, {73, 74}}, {2, {52, 53}}, {3, {}}};

const char* const kArrayError = "OrvandaleJvmProfiler> getStatistics(): Error creating double array";

std::string codeName(int code) { return code < 0 ? "minus" + std::to_string(-code) : std::to_string(code); }

// A fault test hands at least one failure to the agent: one that no longer does (the agent
// stopped making the call, or the fake was programmed for another) tests nothing.
class FaultTest : public AgentTest {
protected:
    void TearDown() override {
        EXPECT_GT(host.failuresReturned(), 0) << "no failure reached the agent";
        AgentTest::TearDown();
    }
};

// ---- the reports of processReturnValue -------------------------------------------------------

using ErrorReportTest = AgentTest;

TEST_F(ErrorReportTest, EveryKnownErrorWritesItsTextThenTheFailedLineAndNoOtherCodeWritesAnything) {
    for (int debug : {0, 1}) {
        setDebug(debug);
        for (int error = -2; error <= 300; ++error) {
            StdoutCapture console;
            processReturnValue(error);
            // Read before any flush of ours: both lines are flushed by the agent.
            EXPECT_EQ(console.flushed(), reportOf(error)) << "error " << error << ", debug " << debug;
        }
    }
}

// ---- SetEventNotificationMode ----------------------------------------------------------------

struct SwitchCase {
    int code;
    bool debug;
};

// The cases print as their names, so that the test names CTest finds stay readable and stable.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << "code " << c.code << (c.debug ? ", debug" : ""); }

class EventModeFault : public FaultTest, public ::testing::WithParamInterface<SwitchCase> {};

// The console text of one level call whose enables (or disables) of a category all fail with code.
std::string switchText(jint category, int code, bool enable, bool debug) {
    std::string text;
    for (int event : kEvents.at(category)) {
        const std::string number = std::to_string(event);
        if (enable) {
            text += reportOf(code);
            if (debug) text += "OrvandaleJvmProfiler> Enabling JVM event type: " + number + " \n";
            // Switching 81 on stamps the clock; its line goes out with the next flush.
            if (debug && event == 81) text += "OrvandaleJvmProfiler> getTimeInMillisNew: time=1000\n";
        } else {
            if (debug) text += "OrvandaleJvmProfiler> Disabling event type: " + number + " \n";
            text += reportOf(code);
        }
    }
    return text;
}

TEST_P(EventModeFault, EachFailedSwitchIsReportedOnceAndTheFlagFollowsTheRequest) {
    const auto [code, debug] = GetParam();
    StoppedClock clock(1000);
    host.jvmti.setEventModeResult(static_cast<jvmtiError>(code));
    setDebug(debug ? 1 : 0);

    for (const auto& [category, ids] : kStatistics) {
        SCOPED_TRACE("category " + std::to_string(category));
        host.jvmti.clearLog();
        StdoutCapture out;
        setLevel(category, ids);
        // Every text of a failure is flushed at once: nothing waits in the buffer.
        EXPECT_EQ(out.flushed(), switchText(category, code, true, debug));
        std::vector<int> asked;
        for (const auto& call : host.jvmti.eventModeCalls()) {
            EXPECT_EQ(call.mode, JVMTI_ENABLE);
            EXPECT_EQ(call.thread, nullptr);
            asked.push_back(call.event);
        }
        EXPECT_EQ(asked, kEvents.at(category));

        // The flag follows the request, not the answer: asking again asks JVM TI nothing.
        host.jvmti.clearLog();
        setLevel(category, ids);
        EXPECT_TRUE(host.jvmti.eventModeCalls().empty());
        EXPECT_EQ(out.stop(), switchText(category, code, true, debug));
    }

    // Events that the JVM delivers all the same are counted as asked.
    setDebug(0);
    for (const auto& [category, ids] : kStatistics) feed(category);
    EXPECT_EQ(allValues(), allExpected(true));

    // Switching off tries each disable, although no enable went through.
    setDebug(debug ? 1 : 0);
    for (const auto& [category, ids] : kStatistics) {
        SCOPED_TRACE("category " + std::to_string(category));
        host.jvmti.clearLog();
        StdoutCapture out;
        setLevel(category, {});
        EXPECT_EQ(out.stop(), switchText(category, code, false, debug));
        EXPECT_EQ(host.jvmti.eventModeCalls().size(), kEvents.at(category).size());
    }
    setDebug(0);
    EXPECT_EQ(allValues(), allExpected(false));

    // Once JVM TI answers again, switching the statistics off and on reaches it.
    host.jvmti.setEventModeResult(JVMTI_ERROR_NONE);
    allOn();
    for (const auto& [category, events] : kEvents)
        for (int event : events) EXPECT_TRUE(host.jvmti.isEnabled(event)) << event;
}

// The code matters only to processReturnValue, whose every text the sweep above checks: here a
// code with a text and one without, each with the debug flag off and on, and two different
// texts, so that the code reported is the one JVM TI gave.
const SwitchCase kSwitchCases[] = {{112, false}, {102, false}, {99, true}, {127, true}};

INSTANTIATE_TEST_SUITE_P(Codes, EventModeFault, ::testing::ValuesIn(kSwitchCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& p) {
                             return codeName(p.param.code) + (p.param.debug ? "_debug" : "");
                         });

// One event failing among working ones: only its own call is reported, and the other events
// of the same level call are switched as asked.
class OneEventFault : public FaultTest, public ::testing::WithParamInterface<std::pair<jint, int>> {};

TEST_P(OneEventFault, LeavesItsNeighboursSwitched) {
    const auto [category, failing] = GetParam();
    host.jvmti.setEventModeResult(JVMTI_ERROR_WRONG_PHASE, failing);
    StdoutCapture out;
    setLevel(category, kStatistics.at(category));
    EXPECT_EQ(out.stop(), reportOf(JVMTI_ERROR_WRONG_PHASE));
    for (int event : kEvents.at(category)) EXPECT_EQ(host.jvmti.isEnabled(event), event != failing) << event;
}

INSTANTIATE_TEST_SUITE_P(EveryEvent, OneEventFault,
                         ::testing::Values(std::pair{0, 81}, std::pair{0, 82}, std::pair{1, 73}, std::pair{1, 74},
                                           std::pair{2, 52}, std::pair{2, 53}),
                         [](const ::testing::TestParamInfo<std::pair<jint, int>>& p) {
                             return std::to_string(p.param.second);
                         });

// ---- Agent_OnLoad -------------------------------------------------------------------------------

enum class LoadCall { GetEnv, GetCapabilities, AddCapabilities, SetEventCallbacks, SetEventNotificationMode };

struct LoadCase {
    LoadCall call;
    int code;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << "call " << static_cast<int>(c.call) << ", code " << c.code; }

class LoadFault : public FaultTest, public ::testing::WithParamInterface<LoadCase> {};

// Only a missing environment or refused capabilities fail the load. Every failure has its own
// line, written whatever the debug flag; the GetCapabilities and AddCapabilities lines wait in the
// buffer, and none goes through the JVM TI error texts.
TEST_P(LoadFault, WritesItsOwnLineAndFailsOnlyWithoutEnvironmentOrCapabilities) {
    const auto [call, code] = GetParam();
    const auto error = static_cast<jvmtiError>(code);
    switch (call) {
        case LoadCall::GetEnv: host.javaVm.setGetEnvResult(code); break;
        case LoadCall::GetCapabilities: host.jvmti.setGetCapabilitiesResult(error); break;
        case LoadCall::AddCapabilities: host.jvmti.setAddCapabilitiesResult(error); break;
        case LoadCall::SetEventCallbacks: host.jvmti.setSetEventCallbacksResult(error); break;
        case LoadCall::SetEventNotificationMode: host.jvmti.setEventModeResult(error, JVMTI_EVENT_VM_INIT); break;
    }
    jvmti_interface = nullptr;
    host.jvmti.clearLog();
    ObjAlloc();  // tells whether the groups were reset

    StdoutCapture out;
    std::string atAddCapabilities;
    host.jvmti.onCall([&](const std::string& name) {
        if (name == "AddCapabilities") atAddCapabilities = out.flushed();
    });
    char options[] = "";
    const jint result = Agent_OnLoad(host.javaVm.vm(), options, nullptr);
    host.jvmti.onCall(nullptr);
    const std::string flushed = out.flushed();
    const std::string written = out.stop();

    const std::string start = "OrvandaleJvmProfiler> Initializing..\n";
    const std::string done = "OrvandaleJvmProfiler> Initializing done!\n";
    const std::string number = std::to_string(code);
    const std::vector<std::string> allCalls{"GetCapabilities", "AddCapabilities", "SetEventCallbacks",
                                            "SetEventNotificationMode"};
    switch (call) {
        case LoadCall::GetEnv: {
            EXPECT_EQ(result, -1);
            const std::string line = "OrvandaleJvmProfiler> Error getting profiler interface pointer.  Error=" + number + "\n";
            EXPECT_EQ(flushed, start + line);
            EXPECT_EQ(written, start + line);
            EXPECT_EQ(jvmti_interface, nullptr);
            EXPECT_EQ(getLong(14), 1);
            // Without an environment a level call must not reach for one.
            allOn();
            EXPECT_TRUE(host.jvmti.calls().empty());
            break;
        }
        case LoadCall::GetCapabilities: {
            EXPECT_EQ(result, 0);
            const std::string line =
                "OrvandaleJvmProfiler> The JVM Profilier GetCapabilities request has failed, error=" + number + "\n";
            EXPECT_EQ(atAddCapabilities, start);
            EXPECT_EQ(flushed, start + line + done);  // the done line carries it out
            EXPECT_EQ(host.jvmti.calls(), allCalls);
            // The fake leaves all bits set after a failure; none of that garbage may be requested.
            jvmtiCapabilities asked, expected;
            ASSERT_TRUE(host.jvmti.lastAddCapabilities(&asked));
            std::memset(&expected, 0, sizeof expected);
            expected.can_generate_garbage_collection_events = 1;
            expected.can_generate_monitor_events = 1;
            EXPECT_EQ(std::memcmp(&asked, &expected, sizeof asked), 0);
            EXPECT_EQ(host.jvmti.enabledEvents(), std::vector<int>{JVMTI_EVENT_VM_INIT});
            EXPECT_EQ(getLong(14), 0);
            break;
        }
        case LoadCall::AddCapabilities:
            EXPECT_EQ(result, -1);
            EXPECT_EQ(flushed, start);
            EXPECT_EQ(written,
                      start + "OrvandaleJvmProfiler> The JVM Profilier AddCapabilities request has failed, error=" +
                          number + "\n");
            EXPECT_EQ(host.jvmti.calls(), (std::vector<std::string>{"GetCapabilities", "AddCapabilities"}));
            EXPECT_EQ(getLong(14), 1);
            break;
        case LoadCall::SetEventCallbacks:
        case LoadCall::SetEventNotificationMode:
            EXPECT_EQ(result, 0);
            EXPECT_EQ(flushed, start + done);
            EXPECT_EQ(host.jvmti.calls(), allCalls);
            EXPECT_EQ(getLong(14), 0);
            // The agent still works once loaded: the level calls reach the environment.
            setLevel(1, {19});
            EXPECT_TRUE(host.jvmti.isEnabled(JVMTI_EVENT_MONITOR_WAIT));
            break;
    }
}

// The code is only printed as a number, never through the JVM TI error texts: for each call a
// code that has a text (which must not appear) and one that has none; for GetEnv, the answer
// HotSpot gives a version it does not know, and a positive number.
std::vector<LoadCase> loadCases() {
    std::vector<LoadCase> cases{{LoadCall::GetEnv, JNI_EVERSION}, {LoadCall::GetEnv, 12345}};
    for (LoadCall call : {LoadCall::GetCapabilities, LoadCall::AddCapabilities, LoadCall::SetEventCallbacks,
                          LoadCall::SetEventNotificationMode})
        for (int code : {JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_NOT_AVAILABLE}) cases.push_back({call, code});
    return cases;
}

std::string loadCaseName(const ::testing::TestParamInfo<LoadCase>& p) {
    static const char* const names[] = {"GetEnv", "GetCapabilities", "AddCapabilities", "SetEventCallbacks",
                                        "SetEventNotificationMode"};
    return std::string(names[static_cast<int>(p.param.call)]) + "_" + codeName(p.param.code);
}

INSTANTIATE_TEST_SUITE_P(EachCallAndCode, LoadFault, ::testing::ValuesIn(loadCases()), loadCaseName);

// ---- Get/SetThreadLocalStorage ------------------------------------------------------------------

struct StorageCase {
    bool getFails;  // else SetThreadLocalStorage fails
    int code;
};

void PrintTo(const StorageCase& c, std::ostream* os) { *os << (c.getFails ? "Get" : "Set") << ", code " << c.code; }

class StorageFault : public FaultTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(StorageFault, WaitIsCountedNoTimeIsInventedAndNothingIsWritten) {
    const auto [getFails, code] = GetParam();
    StoppedClock clock(5000);
    setLevel(1, {19, 20});
    const jthread thread = fakejvm::threadHandle(7);
    const fakejvm::OnThread on(thread);
    if (getFails)
        host.jvmti.setGetThreadLocalStorageResult(static_cast<jvmtiError>(code));
    else
        host.jvmti.setSetThreadLocalStorageResult(static_cast<jvmtiError>(code));

    StdoutCapture out;
    for (int i = 0; i < 3; ++i) {
        monitor_wait(host.jvmti.env(), host.jni.env(), thread, nullptr, 100);
        fakejvm::FakeClock::advanceMillis(25);
        monitor_waited(host.jvmti.env(), host.jni.env(), thread, nullptr, JNI_TRUE);
    }
    EXPECT_EQ(out.stop(), "");  // storage failures are not reported
    EXPECT_EQ(getLong(19), 3);
    // No start could be stored or read back: no sample, rather than one from a stale or
    // undefined start.
    EXPECT_EQ(statData(20), kEmptyStat);

    // Once the storage works again, the next wait is measured whole.
    host.jvmti.setGetThreadLocalStorageResult(JVMTI_ERROR_NONE);
    host.jvmti.setSetThreadLocalStorageResult(JVMTI_ERROR_NONE);
    monitor_wait(host.jvmti.env(), host.jni.env(), thread, nullptr, 100);
    fakejvm::FakeClock::advanceMillis(40);
    monitor_waited(host.jvmti.env(), host.jni.env(), thread, nullptr, JNI_FALSE);
    EXPECT_EQ(statData(20), (Longs{1, 40, 40, 40, 1600}));
}

// Storage failures are not reported: a code that has a text (which must not appear) and one that has none.
const StorageCase kStorageCases[] = {
    {true, JVMTI_ERROR_UNATTACHED_THREAD}, {true, JVMTI_ERROR_NOT_AVAILABLE},
    {false, JVMTI_ERROR_UNATTACHED_THREAD}, {false, JVMTI_ERROR_NOT_AVAILABLE}};

INSTANTIATE_TEST_SUITE_P(Codes, StorageFault, ::testing::ValuesIn(kStorageCases),
                         [](const ::testing::TestParamInfo<StorageCase>& p) {
                             return std::string(p.param.getFails ? "Get_" : "Set_") + codeName(p.param.code);
                         });

// ---- JNI ------------------------------------------------------------------------------------------

class IdArrayFault : public FaultTest, public ::testing::WithParamInterface<jint> {};

TEST_P(IdArrayFault, UnreadableIdentifierArrayChangesNothingAndWritesNothing) {
    const jint category = GetParam();
    feed(category);
    const auto eventsBefore = host.jvmti.enabledEvents();
    host.jni.failGetIntArrayElements(true);
    host.jvmti.clearLog();
    host.jni.clearLog();
    setDebug(1);
    StdoutCapture out;
    setLevel(category, {});
    setLevel(category, kStatistics.at(category));
    EXPECT_EQ(out.stop(), "");
    setDebug(0);
    EXPECT_TRUE(host.jvmti.eventModeCalls().empty());
    EXPECT_EQ(host.jni.counts().releaseIntArrayElements, 0);  // nothing to give back
    EXPECT_EQ(host.jvmti.enabledEvents(), eventsBefore);
    EXPECT_EQ(values(category), expectedValues(category, kStatistics.at(category)));

    // The next readable array is applied as usual.
    host.jni.failGetIntArrayElements(false);
    setLevel(category, {});
    EXPECT_EQ(values(category), expectedValues(category, {}));
}

INSTANTIATE_TEST_SUITE_P(EveryCategory, IdArrayFault, ::testing::Values(0, 1, 2, 3));

struct ArrayCase {
    bool failNew;  // else GetLongArrayElements fails
    jint id;
    bool debug;
};

void PrintTo(const ArrayCase& c, std::ostream* os) {
    *os << (c.failNew ? "NewLongArray" : "GetLongArrayElements") << ", " << c.id << (c.debug ? ", debug" : "");
}

class StatArrayFault : public FaultTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(StatArrayFault, JavaGetsNullTheErrorTextIsFlushedAndTheRecordSurvives) {
    const auto [failNew, id, debug] = GetParam();
    for (const auto& [category, ids] : kStatistics) feed(category);
    if (failNew)
        host.jni.failNewLongArray(true);
    else
        host.jni.failGetLongArrayElements(true);
    setDebug(debug ? 1 : 0);
    StdoutCapture out;
    EXPECT_EQ(rawStatData(id), nullptr);
    const std::string flushed = out.flushed();
    // The error text ends the output, out at once and without a line end: the next text goes
    // on on the same line.
    ASSERT_GE(flushed.size(), std::strlen(kArrayError));
    EXPECT_EQ(flushed.substr(flushed.size() - std::strlen(kArrayError)), kArrayError);
    if (!debug) {
        EXPECT_EQ(flushed, kArrayError);
    }
    EXPECT_EQ(flushed.find("count ="), std::string::npos);  // no dump of values that never reached Java
    setDebug(1);
    jvm_init(nullptr, nullptr, nullptr);
    EXPECT_EQ(out.stop(), flushed + "OrvandaleJvmProfiler> JVM Profiler has received the jvm intialization notification.\n");
    setDebug(0);

    host.jni.failNewLongArray(false);
    host.jni.failGetLongArrayElements(false);
    EXPECT_EQ(statData(id), kFed.at(id));
}

std::vector<ArrayCase> arrayCases() {
    std::vector<ArrayCase> cases;
    for (bool failNew : {true, false})
        for (jint id : {12, 13, 20})
            for (bool debug : {false, true}) cases.push_back({failNew, id, debug});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StatArrayFault, ::testing::ValuesIn(arrayCases()),
                         [](const ::testing::TestParamInfo<ArrayCase>& p) {
                             return std::string(p.param.failNew ? "NewLongArray_" : "GetLongArrayElements_") +
                                    std::to_string(p.param.id) + (p.param.debug ? "_debug" : "");
                         });

// Every fault at once, over and over, from several threads: the agent neither crashes nor
// leaks element buffers, and what it reports stays coherent.
TEST_F(FaultTest, EveryFaultAtOnceFromManyThreadsIsReportedWholeOncePerCall) {
    host.jvmti.setEventModeResult(JVMTI_ERROR_INTERNAL);
    host.jvmti.setGetThreadLocalStorageResult(JVMTI_ERROR_INVALID_THREAD);
    host.jni.failNewLongArray(true);
    StdoutCapture out;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                const auto& [category, ids] = *std::next(kStatistics.begin(), (t + static_cast<unsigned>(i)) % 4);
                setLevel(category, i % 2 == 0 ? ids : Ids{});
                const fakejvm::OnThread on(fakejvm::threadHandle(t));
                monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(t), nullptr, 10);
                monitor_waited(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(t), nullptr, JNI_FALSE);
                EXPECT_EQ(rawStatData(20), nullptr);
                EXPECT_GE(getLong(19), 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string text = out.stop();
    // One report per failed call, each line whole: one write per line, never torn by another thread.
    const auto count = [&text](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    };
    const std::size_t calls = host.jvmti.eventModeCalls().size();
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(count(kErrorTexts.at(JVMTI_ERROR_INTERNAL)), calls);
    EXPECT_EQ(count("OrvandaleJvmProfiler> Failed to enable event type: 113 \n"), calls);
}

}  // namespace
}  // namespace jvmprof_test
