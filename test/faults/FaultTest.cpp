// Every JVM TI and JNI call the agent makes, made to fail in turn on the fake host: the agent
// writes the texts it owes, keeps its own state coherent and carries on. The fake's function
// tables leave every slot the agent should not use null, and the sanitizer builds watch every
// access, so a read through a null result shows up as a crash or a report.
#include <cstring>

#include "FaultFixture.h"

namespace faults {
namespace {

using fakejvm::StdoutCapture;
using fakejvm::StoppedClock;

std::string codeName(const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); }

// ---- SetEventNotificationMode ----------------------------------------------------------------

struct SwitchCase {
    int code;
    bool debug;
};

class EventModeFault : public FaultTest, public ::testing::WithParamInterface<SwitchCase> {};

// The console text of one level call whose enables (or disables) all fail with code.
std::string switchText(const Category& c, int code, bool enable, bool debug) {
    std::string text;
    for (int event : c.events) {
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

TEST_P(EventModeFault, EachFailedSwitchIsReportedOnceAndTheAgentCarriesOn) {
    const auto [code, debug] = GetParam();
    StoppedClock clock(1000);
    host.jvmti.setEventModeResult(static_cast<jvmtiError>(code));
    setDebug(debug ? 1 : 0);

    for (const Category& c : kCategories) {
        SCOPED_TRACE("category " + std::to_string(c.number));
        host.jvmti.clearLog();
        StdoutCapture out;
        setLevel(c.number, c.ids);
        // Every text of a failure is flushed at once: nothing waits in the buffer.
        EXPECT_EQ(out.flushed(), switchText(c, code, true, debug));
        std::vector<int> asked;
        for (const auto& call : host.jvmti.eventModeCalls()) {
            EXPECT_EQ(call.mode, JVMTI_ENABLE);
            EXPECT_EQ(call.thread, nullptr);
            asked.push_back(call.event);
        }
        EXPECT_EQ(asked, c.events);

        // The flag follows the request, not the answer: asking again asks JVM TI nothing.
        host.jvmti.clearLog();
        setLevel(c.number, c.ids);
        EXPECT_TRUE(host.jvmti.eventModeCalls().empty());
        EXPECT_EQ(out.stop(), switchText(c, code, true, debug));
    }

    setDebug(0);
    feedAll();
    EXPECT_EQ(allValues(), fedValues());

    setDebug(debug ? 1 : 0);
    for (const Category& c : kCategories) {
        SCOPED_TRACE("category " + std::to_string(c.number));
        host.jvmti.clearLog();
        StdoutCapture out;
        setLevel(c.number, {});
        EXPECT_EQ(out.stop(), switchText(c, code, false, debug));
        EXPECT_EQ(host.jvmti.eventModeCalls().size(), c.events.size());
    }
    setDebug(0);
    EXPECT_EQ(allValues(), resetValues());

    // Once JVM TI answers again, switching the statistics off and on reaches it.
    host.jvmti.setEventModeResult(JVMTI_ERROR_NONE);
    switchAllOn();
    for (const Category& c : kCategories)
        for (int event : c.events) EXPECT_TRUE(host.jvmti.isEnabled(event)) << event;
}

std::vector<SwitchCase> switchCases() {
    std::vector<SwitchCase> cases;
    for (int code : allErrors()) cases.push_back({code, false});
    for (int code : {99, 112, 116, 102, 127}) cases.push_back({code, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, EventModeFault, ::testing::ValuesIn(switchCases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& p) {
                             return codeName({p.param.code, p.index}) + (p.param.debug ? "_debug" : "");
                         });

// One event failing among working ones: only its own call is reported, and the other events
// of the same level call are switched as asked.
TEST_F(FaultTest, OneFailingEventLeavesItsNeighboursSwitched) {
    for (const Category& c : kCategories) {
        for (int failing : c.events) {
            SCOPED_TRACE("event " + std::to_string(failing));
            SetUp();
            host.jvmti.setEventModeResult(JVMTI_ERROR_WRONG_PHASE, failing);
            StdoutCapture out;
            setLevel(c.number, c.ids);
            EXPECT_EQ(out.stop(), reportOf(JVMTI_ERROR_WRONG_PHASE));
            for (int event : c.events) EXPECT_EQ(host.jvmti.isEnabled(event), event != failing) << event;
            TearDown();
            host.jvmti.setEventModeResult(JVMTI_ERROR_NONE, failing);
        }
    }
}

// ---- Agent_OnLoad -------------------------------------------------------------------------------

class LoadFault : public FaultTest {
protected:
    jint load(std::string* console) {
        jvmti_interface = nullptr;
        host.jvmti.clearLog();
        StdoutCapture out;
        char options[] = "";
        const jint result = Agent_OnLoad(host.javaVm.vm(), options, nullptr);
        *console = out.stop();
        return result;
    }

    static std::string initializing() { return "OrvandaleJvmProfiler> Initializing..\n"; }
    static std::string done() { return "OrvandaleJvmProfiler> Initializing done!\n"; }
};

TEST_F(LoadFault, NoEnvironmentFailsTheLoadAndLeavesTheNativesInert) {
    for (jint got : {JNI_ERR, JNI_EDETACHED, JNI_EVERSION, JNI_ENOMEM, JNI_EEXIST, JNI_EINVAL, 1, 12345}) {
        SCOPED_TRACE(got);
        host.javaVm.setGetEnvResult(got);
        std::string console;
        EXPECT_EQ(load(&console), -1);
        EXPECT_EQ(console, initializing() + "OrvandaleJvmProfiler> Error getting profiler interface pointer.  Error=" +
                               std::to_string(got) + "\n");
        EXPECT_EQ(jvmti_interface, nullptr);
        // Without an environment a level call must not reach for one.
        for (const Category& c : kCategories) setLevel(c.number, c.ids);
        EXPECT_TRUE(host.jvmti.calls().empty());
        EXPECT_EQ(allValues(), resetValues());
        ++injectedFaults();
    }
}

TEST_F(LoadFault, FailedGetCapabilitiesAsksForTheTwoCapabilitiesAlone) {
    for (int code : allErrors()) {
        SCOPED_TRACE(code);
        host.jvmti.setGetCapabilitiesResult(static_cast<jvmtiError>(code));
        std::string console;
        EXPECT_EQ(load(&console), 0);
        EXPECT_EQ(console, initializing() + "OrvandaleJvmProfiler> The JVM Profilier GetCapabilities request has failed, error=" +
                               std::to_string(code) + "\n" + done());
        // The fake leaves all bits set after a failure; none of that garbage may be requested.
        jvmtiCapabilities asked, expected;
        ASSERT_TRUE(host.jvmti.lastAddCapabilities(&asked));
        std::memset(&expected, 0, sizeof expected);
        expected.can_generate_garbage_collection_events = 1;
        expected.can_generate_monitor_events = 1;
        EXPECT_EQ(std::memcmp(&asked, &expected, sizeof asked), 0);
        EXPECT_EQ(host.jvmti.enabledEvents(), std::vector<int>{JVMTI_EVENT_VM_INIT});
        ++injectedFaults();
    }
}

TEST_F(LoadFault, RefusedCapabilitiesFailTheLoadBeforeAnyCallbackOrEvent) {
    for (int code : allErrors()) {
        SCOPED_TRACE(code);
        host.jvmti.setAddCapabilitiesResult(static_cast<jvmtiError>(code));
        std::string console;
        EXPECT_EQ(load(&console), -1);
        EXPECT_EQ(console, initializing() + "OrvandaleJvmProfiler> The JVM Profilier AddCapabilities request has failed, error=" +
                               std::to_string(code) + "\n");
        const auto calls = host.jvmti.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetEventCallbacks"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetEventNotificationMode"), 0);
        ++injectedFaults();
    }
}

TEST_F(LoadFault, FailedCallbacksOrVmInitEventGoUnnoticed) {
    for (int code : allErrors()) {
        SCOPED_TRACE(code);
        host.jvmti.setSetEventCallbacksResult(static_cast<jvmtiError>(code));
        host.jvmti.setEventModeResult(static_cast<jvmtiError>(code), JVMTI_EVENT_VM_INIT);
        std::string console;
        EXPECT_EQ(load(&console), 0);
        EXPECT_EQ(console, initializing() + done());
        injectedFaults() += 2;
    }
    // The agent still works once loaded: the level calls reach the environment.
    host.jvmti.setEventModeResult(JVMTI_ERROR_NONE, JVMTI_EVENT_VM_INIT);
    switchAllOn();
    EXPECT_TRUE(host.jvmti.isEnabled(JVMTI_EVENT_MONITOR_WAIT));
}

// ---- Get/SetThreadLocalStorage ------------------------------------------------------------------

struct StorageCase {
    bool getFails;  // else SetThreadLocalStorage fails
    int code;
};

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
    injectedFaults() += getFails ? host.jvmti.storageGets() : host.jvmti.storageSets();

    // Once the storage works again, the next wait is measured whole.
    host.jvmti.setGetThreadLocalStorageResult(JVMTI_ERROR_NONE);
    host.jvmti.setSetThreadLocalStorageResult(JVMTI_ERROR_NONE);
    monitor_wait(host.jvmti.env(), host.jni.env(), thread, nullptr, 100);
    fakejvm::FakeClock::advanceMillis(40);
    monitor_waited(host.jvmti.env(), host.jni.env(), thread, nullptr, JNI_FALSE);
    EXPECT_EQ(statData(20), (Longs{1, 40, 40, 40, 1600}));
}

std::vector<StorageCase> storageCases() {
    std::vector<StorageCase> cases;
    for (int code : allErrors()) {
        cases.push_back({true, code});
        cases.push_back({false, code});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, StorageFault, ::testing::ValuesIn(storageCases()),
                         [](const ::testing::TestParamInfo<StorageCase>& p) {
                             return std::string(p.param.getFails ? "Get_" : "Set_") +
                                    codeName({p.param.code, p.index});
                         });

// A value in the thread's storage that this agent never wrote (another writer, or memory the
// JVM reused) must not turn into a sample, whatever its bits.
TEST_F(FaultTest, ForeignStorageValueAddsNoWildSample) {
    StoppedClock clock(5000);
    setLevel(1, {20});
    const jthread thread = fakejvm::threadHandle(3);
    const fakejvm::OnThread on(thread);
    for (std::uintptr_t bits : {std::uintptr_t{1}, std::uintptr_t{0xdeadbeef}, ~std::uintptr_t{0},
                                std::uintptr_t{1} << 63, reinterpret_cast<std::uintptr_t>(&host)}) {
        SCOPED_TRACE(bits);
        host.jvmti.setStorage(thread, reinterpret_cast<void*>(bits));
        monitor_waited(host.jvmti.env(), host.jni.env(), thread, nullptr, JNI_FALSE);
        const Longs stat = statData(20);
        ASSERT_EQ(stat.size(), 5u);
        // At most a sample no longer than the clock reading itself: the range check holds.
        if (stat[0] > 0) {
            EXPECT_GE(stat[1], 0);
            EXPECT_LE(stat[2], 5000);
        }
    }
}

// ---- JNI ------------------------------------------------------------------------------------------

TEST_F(FaultTest, UnreadableIdentifierArrayChangesNothing) {
    StoppedClock clock(1000);
    switchAllOn();
    feedAll();
    const auto before = allValues();
    const auto enabled = host.jvmti.enabledEvents();
    host.jni.failGetIntArrayElements(true);
    host.jvmti.clearLog();
    host.jni.clearLog();
    setDebug(1);
    StdoutCapture out;
    for (const Category& c : kCategories) {
        setLevel(c.number, {});
        setLevel(c.number, c.ids);
        injectedFaults() += 2;
    }
    EXPECT_EQ(out.stop(), "");
    setDebug(0);
    EXPECT_TRUE(host.jvmti.eventModeCalls().empty());
    EXPECT_EQ(host.jni.counts().releaseIntArrayElements, 0);  // nothing to give back
    EXPECT_EQ(host.jvmti.enabledEvents(), enabled);
    EXPECT_EQ(allValues(), before);

    // The next readable array is applied as usual.
    host.jni.failGetIntArrayElements(false);
    for (const Category& c : kCategories) setLevel(c.number, {});
    EXPECT_EQ(allValues(), resetValues());
}

TEST_F(FaultTest, NullIdentifierArraySwitchesTheCategoryOff) {
    StoppedClock clock(1000);
    switchAllOn();
    feedAll();
    host.jni.clearLog();
    for (const Category& c : kCategories) setLevelNull(c.number);
    EXPECT_TRUE(host.jni.calls().empty());  // nothing is asked of a null array
    EXPECT_EQ(allValues(), resetValues());
    EXPECT_EQ(host.jvmti.enabledEvents(), std::vector<int>{});
}

struct ArrayCase {
    bool failNew;  // else GetLongArrayElements fails
    jint id;
    bool debug;
};

class StatArrayFault : public FaultTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(StatArrayFault, JavaGetsNullTheErrorTextIsFlushedAndTheRecordSurvives) {
    const auto [failNew, id, debug] = GetParam();
    StoppedClock clock(1000);
    switchAllOn();
    feedAll();
    if (failNew)
        host.jni.failNewLongArray(true);
    else
        host.jni.failGetLongArrayElements(true);
    setDebug(debug ? 1 : 0);
    StdoutCapture out;
    EXPECT_EQ(rawStatData(id), nullptr);
    const std::string flushed = out.flushed();
    const std::string all = out.stop();
    setDebug(0);
    ++injectedFaults();
    // The error text ends the output, without a line end, and is out at once.
    ASSERT_GE(flushed.size(), std::strlen(kArrayError));
    EXPECT_EQ(flushed.substr(flushed.size() - std::strlen(kArrayError)), kArrayError);
    EXPECT_EQ(all, flushed);
    if (!debug) {
        EXPECT_EQ(all, kArrayError);
    }
    // No dump of values that never reached Java.
    EXPECT_EQ(all.find("count ="), std::string::npos);

    host.jni.failNewLongArray(false);
    host.jni.failGetLongArrayElements(false);
    EXPECT_EQ(statData(id), fedValues().at(id));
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
TEST_F(FaultTest, AllFaultsTogetherFromManyThreads) {
    host.jvmti.setEventModeResult(JVMTI_ERROR_INTERNAL);
    host.jvmti.setGetThreadLocalStorageResult(JVMTI_ERROR_INVALID_THREAD);
    host.jni.failNewLongArray(true);
    StdoutCapture out;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                const Category& c = kCategories[(t + static_cast<unsigned>(i)) % kCategories.size()];
                setLevel(c.number, i % 2 == 0 ? c.ids : Ids{});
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
    EXPECT_EQ(count(kKnownErrors.at(JVMTI_ERROR_INTERNAL)), calls);
    EXPECT_EQ(count("OrvandaleJvmProfiler> Failed to enable event type: 113 \n"), calls);
    injectedFaults() += 4 * 500 + static_cast<long>(host.jvmti.storageGets());
}

}  // namespace
}  // namespace faults
