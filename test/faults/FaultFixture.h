// What every fault-injection test starts from: the agent as after a load with every statistic
// off, on a fresh fake host, and a tally of the faults the fake actually handed to the agent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AgentTexts.h"
#include "Common.h"
#include "FakeJvm.h"
#include "JvmProfAgent.h"
#include "ObjectData.h"

namespace faults {

using Ids = std::vector<jint>;
using Longs = std::vector<jlong>;

inline const Longs kEmptyStat{0, -1, 0, 0, 0};
inline constexpr const char* kArrayError = "OrvandaleJvmProfiler> getStatistics(): Error creating double array";

// The JVM TI error codes the agent reports, with their texts.
inline const std::map<int, std::string>& kKnownErrors = fakejvm::kJvmtiErrorTexts;

// Failures the agent has no text for: neighbours of the known codes, codes JVM TI defines but
// the agent does not know, and codes no JVM TI defines. All stay within what jvmtiError can
// hold (0 to 127): a JVM TI function cannot return anything else.
inline const std::vector<int> kUnknownErrors{1, 9, 11, 20, 98, 101, 102, 114, 117, 118, 127};

inline std::vector<int> allErrors() {
    std::vector<int> codes;
    for (const auto& [code, text] : kKnownErrors) codes.push_back(code);
    codes.insert(codes.end(), kUnknownErrors.begin(), kUnknownErrors.end());
    return codes;
}

// The console lines of one failed enable or disable.
inline std::string reportOf(int code) {
    auto it = kKnownErrors.find(code);
    if (it == kKnownErrors.end()) return "";
    return it->second + "OrvandaleJvmProfiler> Failed to enable event type: " + std::to_string(code) + " \n";
}

struct Category {
    jint number;
    Ids ids;
    std::vector<int> events;  // the JVM TI events that switching every statistic on needs
};

inline const std::vector<Category> kCategories{
    {0, {11, 12, 13}, {81, 82}},
    {1, {19, 20}, {73, 74}},
    {2, {17, 18}, {52, 53}},
    {3, {14, 15, 16}, {}},
};

// Faults handed to the agent over the whole run; printed at the end as the run's figure.
inline long& injectedFaults() {
    static long n = 0;
    return n;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakejvm::FakeClock::run();
        setDebug(0);
        jvmti_interface = host.jvmti.env();
        for (const Category& c : kCategories) setLevel(c.number, {});
        host.jvmti.clearLog();
        host.jni.clearLog();
    }

    void TearDown() override {
        // Whatever failed, the agent gave back every element buffer it took, and only those.
        EXPECT_EQ(host.jni.outstandingElements(), 0);
        EXPECT_EQ(host.jni.foreignReleases(), 0);
        for (const auto& call : host.jvmti.eventModeCalls())
            if (call.result != JVMTI_ERROR_NONE) ++injectedFaults();
        setDebug(0);
        fakejvm::FakeClock::run();
        jvmti_interface = nullptr;
    }

    void setLevel(jint category, const Ids& ids) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(host.jni.env(), nullptr, category, host.jni.intArray(ids),
                                                              0);
    }
    void setLevelNull(jint category) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(host.jni.env(), nullptr, category, nullptr, 0);
    }
    jlong getLong(jint id) { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(host.jni.env(), nullptr, id); }
    jlongArray rawStatData(jint id) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(host.jni.env(), nullptr, id);
    }
    // The stat data array as Java receives it; empty for null.
    Longs statData(jint id) {
        jlongArray array = rawStatData(id);
        return array == nullptr ? Longs{} : host.jni.longs(array);
    }

    // Feeds one round of events of every kind through the JVM TI callbacks, on a stopped clock:
    // a collection of 3 ms 10 ms after the previous stamp, a wait of 40 ms, two thread starts,
    // one thread end and one object of each kind.
    void feedAll() {
        jvmtiEnv* env = host.jvmti.env();
        JNIEnv* jni = host.jni.env();
        fakejvm::FakeClock::advanceMillis(10);
        garbage_collection_start(env);
        fakejvm::FakeClock::advanceMillis(3);
        garbage_collection_finish(env);
        monitor_wait(env, jni, fakejvm::threadHandle(1), nullptr, 1000);
        fakejvm::FakeClock::advanceMillis(40);
        monitor_waited(env, jni, fakejvm::threadHandle(1), nullptr, JNI_FALSE);
        thread_start(env, jni, fakejvm::threadHandle(2));
        thread_start(env, jni, fakejvm::threadHandle(3));
        thread_end(env, jni, fakejvm::threadHandle(2));
        ObjAlloc();
        ObjFreed();
        ObjMoved();
    }

    // Every statistic as Java reads it: a counter as one element, a record as its array.
    std::map<jint, Longs> allValues() {
        std::map<jint, Longs> out;
        for (jint id : {11, 14, 15, 16, 17, 18, 19}) out[id] = {getLong(id)};
        for (jint id : {12, 13, 20}) out[id] = statData(id);
        return out;
    }

    // What allValues() gives after switching everything on from off at a stopped clock and one feedAll().
    static std::map<jint, Longs> fedValues() {
        return {{11, {1}}, {12, {1, 10, 10, 10, 100}}, {13, {1, 3, 3, 3, 9}}, {14, {1}}, {15, {1}}, {16, {1}},
                {17, {2}}, {18, {1}}, {19, {1}}, {20, {1, 40, 40, 40, 1600}}};
    }
    static std::map<jint, Longs> resetValues() {
        return {{11, {0}}, {12, kEmptyStat}, {13, kEmptyStat}, {14, {0}}, {15, {0}}, {16, {0}},
                {17, {0}}, {18, {0}}, {19, {0}}, {20, kEmptyStat}};
    }

    void switchAllOn() {
        for (const Category& c : kCategories) setLevel(c.number, c.ids);
    }

    fakejvm::Host host;
};

}  // namespace faults
