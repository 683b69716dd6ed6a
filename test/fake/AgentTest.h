// The fixture that every test of the agent on the fake host starts from, unit and fault tests
// alike, with what they share: the statistics of each category and the values a feed leaves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"
#include "FakeJvm.h"
#include "GCData.h"
#include "GetLocalTime.h"
#include "JvmProfAgent.h"
#include "MonitorData.h"
#include "ObjectData.h"
#include "ThreadData.h"
#include "SharedTimeStat.h"
#include "TimeStat.h"

namespace jvmprof_test {

using Longs = std::vector<jlong>;
using Ids = std::vector<jint>;

// Names parameterised cases after their name field.
struct ByName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return info.param.name;
    }
};

// The stat data array of a record without samples.
inline const Longs kEmptyStat{0, -1, 0, 0, 0};

// The statistics of each category, and the identifiers served by getStatData.
inline const std::map<jint, Ids> kStatistics{{0, {11, 12, 13}}, {1, {19, 20}}, {2, {17, 18}}, {3, {14, 15, 16}}};
inline bool isTimeStatistic(jint id) { return id == 12 || id == 13 || id == 20; }

// What AgentTest::feed leaves in each statistic: a counter as one element, a record as its array.
inline const std::map<jint, Longs> kFed{
    {11, {1}}, {12, {1, 10, 10, 10, 100}}, {13, {1, 3, 3, 3, 9}},
    {19, {1}}, {20, {1, 40, 40, 40, 1600}},
    {17, {2}}, {18, {3}},
    {14, {1}}, {15, {2}}, {16, {3}},
};

// "+81" for an enable of event 81, "-81" for a disable, in call order.
inline std::vector<std::string> switchesOf(const fakejvm::FakeJvmti& jvmti) {
    std::vector<std::string> out;
    for (const auto& call : jvmti.eventModeCalls())
        out.push_back((call.mode == JVMTI_ENABLE ? "+" : "-") + std::to_string(call.event));
    return out;
}

// The agent's state is process-wide and outlives a test, as it outlives a level call in a
// JVM. Every test starts as after a load with every statistic switched off, with this test's
// fakes behind jvmti_interface, whatever ran before it in the same process: a load on a JVM of
// the fixture's own (one for the process, so that no test's JVM is ever taken for it) resets
// every group, and this test's JVM is one that no agent has started in.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakejvm::FakeClock::run();
        setDebug(0);
        {
            static fakejvm::Host* const loader = new fakejvm::Host;
            const fakejvm::StdoutCapture quiet;
            EXPECT_EQ(Agent_OnLoad(loader->javaVm.vm(), nullptr, nullptr), 0);
        }
        jvmti_interface = host.jvmti.env();
        for (int category = 0; category < 4; ++category) setLevel(category, {});
        setContentionLevel({});
        host.jvmti.clearLog();
        host.jni.clearLog();
    }

    void TearDown() override {
        // Whatever the test did, the agent gave back every element buffer it took, and only those.
        EXPECT_EQ(host.jni.outstandingElements(), 0);
        EXPECT_EQ(host.jni.foreignReleases(), 0);
        host.jvmti.onCall(nullptr);
        host.jni.onCall(nullptr);
        setDebug(0);
        fakejvm::FakeClock::run();
        jvmti_interface = nullptr;
    }

    void setLevel(jint category, const Ids& ids, jint trailing = 0) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(host.jni.env(), nullptr, category,
                                                              host.jni.intArray(ids), trailing);
    }
    void setLevelNull(jint category) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(host.jni.env(), nullptr, category, nullptr, 0);
    }
    // JvmpiStatistics' switch of the statistics beyond the categories (21 to 23).
    void setContentionLevel(const Ids& ids) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(host.jni.env(), nullptr, host.jni.intArray(ids));
    }

    void allOn() {
        for (const auto& [category, ids] : kStatistics) setLevel(category, ids);
    }

    jlong getLong(jint id) { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(host.jni.env(), nullptr, id); }

    jlongArray rawStatData(jint id) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(host.jni.env(), nullptr, id);
    }
    // The stat data array that Java would receive; empty for null.
    Longs statData(jint id) {
        jlongArray array = rawStatData(id);
        return array == nullptr ? Longs{} : host.jni.longs(array);
    }

    std::vector<std::string> switches() const { return switchesOf(host.jvmti); }

    // A time statistic as JvmpiStatistics.read gives it: the stat data array's five values, then
    // the distribution's bucket counts, its sum and its largest sample in microseconds; empty
    // for null.
    Longs readTime(jint id) {
        jlongArray array = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(host.jni.env(), nullptr, id, nullptr);
        return array == nullptr ? Longs{} : host.jni.longs(array);
    }
    // The distribution part of it alone: the bucket counts, the sum, the largest sample.
    Longs buckets(jint id) {
        const Longs all = readTime(id);
        return all.size() < 5 ? Longs{} : Longs(all.begin() + 5, all.end());
    }

    // Each time statistic of the category counts in its distribution exactly its record's samples,
    // and read's record is getStatData's.
    void expectDistributionsMatchRecords(jint category) {
        for (jint id : kStatistics.at(category)) {
            if (!isTimeStatistic(id)) continue;
            const Longs all = readTime(id);
            ASSERT_EQ(all.size(), 5 + jvmprof::kBuckets + 2) << "identifier " << id;
            EXPECT_EQ(Longs(all.begin(), all.begin() + 5), statData(id)) << "identifier " << id;
            jlong total = 0;
            for (unsigned i = 0; i < jvmprof::kBuckets; ++i) total += all[5 + i];
            EXPECT_EQ(total, all[0]) << "identifier " << id;
        }
    }

    // Switches every statistic of the category on (from off) and feeds it events through the
    // JVM TI callbacks, so that each statistic ends up with the value kFed gives it.
    void feed(jint category) {
        Ids all = kStatistics.at(category);
        jvmtiEnv* env = host.jvmti.env();
        JNIEnv* jni = host.jni.env();
        switch (category) {
            case 0:
                fakejvm::FakeClock::stopAtMillis(1000);
                setLevel(0, all);
                fakejvm::FakeClock::advanceMillis(10);
                garbage_collection_start(env);
                fakejvm::FakeClock::advanceMillis(3);
                garbage_collection_finish(env);
                break;
            case 1:
                fakejvm::FakeClock::stopAtMillis(5000);
                setLevel(1, all);
                monitor_wait(env, jni, fakejvm::threadHandle(1), nullptr, 1000);
                fakejvm::FakeClock::advanceMillis(40);
                monitor_waited(env, jni, fakejvm::threadHandle(1), nullptr, JNI_FALSE);
                break;
            case 2:
                setLevel(2, all);
                for (int i = 0; i < 2; ++i) thread_start(env, jni, fakejvm::threadHandle(1));
                for (int i = 0; i < 3; ++i) thread_end(env, jni, fakejvm::threadHandle(1));
                break;
            case 3:
                setLevel(3, all);
                ObjAlloc();
                for (int i = 0; i < 2; ++i) ObjFreed();
                for (int i = 0; i < 3; ++i) ObjMoved();
                break;
        }
        fakejvm::FakeClock::run();
    }

    // Every statistic of the category as Java reads it.
    std::map<jint, Longs> values(jint category) {
        std::map<jint, Longs> out;
        for (jint id : kStatistics.at(category)) out[id] = isTimeStatistic(id) ? statData(id) : Longs{getLong(id)};
        return out;
    }
    std::map<jint, Longs> allValues() {
        std::map<jint, Longs> out;
        for (const auto& [category, ids] : kStatistics) out.merge(values(category));
        return out;
    }

    // The category as it stands after a reset of the statistics not in kept.
    static std::map<jint, Longs> expectedValues(jint category, const Ids& kept) {
        std::map<jint, Longs> out;
        for (jint id : kStatistics.at(category)) {
            const bool keep = std::find(kept.begin(), kept.end(), id) != kept.end();
            out[id] = keep ? kFed.at(id) : isTimeStatistic(id) ? kEmptyStat : Longs{0};
        }
        return out;
    }
    // Every statistic fed, or every statistic reset.
    static std::map<jint, Longs> allExpected(bool fed) {
        std::map<jint, Longs> out;
        for (const auto& [category, ids] : kStatistics) out.merge(expectedValues(category, fed ? ids : Ids{}));
        return out;
    }

    fakejvm::Host host;
};

}  // namespace jvmprof_test
