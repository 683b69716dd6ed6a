// The two timed event pairs, a monitor wait and a contended enter, keep their start in the
// thread's storage slot the same way, and so time alike around switches of their events.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

enum class Pair { kWait, kEnter };

void at(int64_t millis) { fakejvm::FakeClock::stopAtMillis(millis); }

struct Scenario {
    const char* name;
    // What the scenario does between the switch-on at 5000 ms and the read.
    void (*run)(class PairTimingTest& t);
    Longs record;  // of 20 or 22
};

class PairTimingTest : public AgentTest, public ::testing::WithParamInterface<std::tuple<Pair, Scenario>> {
public:
    Pair pair() const { return std::get<0>(GetParam()); }

    void on() {
        if (pair() == Pair::kWait) setLevel(1, {19, 20}); else setContentionLevel({21, 22});
    }
    void off() {
        if (pair() == Pair::kWait) setLevel(1, {}); else setContentionLevel({});
    }
    void begin(unsigned thread) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        if (pair() == Pair::kWait)
            monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, 0);
        else
            monitor_contended_enter(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread),
                                    fakejvm::objectHandle(1));
    }
    void end(unsigned thread) {
        const fakejvm::OnThread on(fakejvm::threadHandle(thread));
        if (pair() == Pair::kWait)
            monitor_waited(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread), nullptr, JNI_FALSE);
        else
            monitor_contended_entered(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(thread),
                                      fakejvm::objectHandle(1));
    }
    Longs record() {
        const Longs all = readTime(pair() == Pair::kWait ? 20 : 22);
        return all.size() < 5 ? Longs{} : Longs(all.begin(), all.begin() + 5);
    }
};

TEST_P(PairTimingTest, TimesOnlyPairsBegunUnderTheLatestSwitchOn) {
    at(5000);
    on();
    std::get<1>(GetParam()).run(*this);
    EXPECT_EQ(record(), std::get<1>(GetParam()).record);
}

const Scenario kScenarios[] = {
    {"Plain", [](PairTimingTest& t) { t.begin(1), at(5040), t.end(1); }, {1, 40, 40, 40, 1600}},
    // Until the generation's bits come round no reading is compared: a wall clock set back after
    // the switch-on costs a pair begun then nothing.
    {"ClockSetBackAfterTheSwitchOn", [](PairTimingTest& t) { at(4000), t.begin(1), at(4010), t.end(1); },
     {1, 10, 10, 10, 100}},
    {"ClockSetBackDuringThePair", [](PairTimingTest& t) { t.begin(1), at(4000), t.end(1); }, {1, 0, 0, 0, 0}},
    // Its end event was lost while the events were off.
    {"BegunBeforeASwitchOffAndOn", [](PairTimingTest& t) { t.begin(1), t.off(), t.on(), at(5500), t.end(1); },
     kEmptyStat},
    // 1,023 switch-ons later the token's generation bits match again: its start gives it away.
    {"BegunBeforeTheGenerationCameRound",
     [](PairTimingTest& t) {
         t.begin(1);
         for (int i = 0; i < 1023; ++i) at(5001 + i), t.off(), t.on();
         at(7000), t.end(1);
     },
     kEmptyStat},
    // After that each switch-on's reading is compared; a pair begun under the latest is timed.
    {"BegunAfterTheGenerationCameRound",
     [](PairTimingTest& t) {
         for (int i = 0; i < 1100; ++i) at(5001 + i), t.off(), t.on();
         at(7000), t.begin(2), at(7025), t.end(2);
     },
     {1, 25, 25, 25, 625}},
};

INSTANTIATE_TEST_SUITE_P(BothPairs, PairTimingTest,
                         ::testing::Combine(::testing::Values(Pair::kWait, Pair::kEnter), ::testing::ValuesIn(kScenarios)),
                         [](const ::testing::TestParamInfo<std::tuple<Pair, Scenario>>& p) {
                             return std::string(std::get<0>(p.param) == Pair::kWait ? "Wait" : "Enter") +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace jvmprof_test
