// Object statistics: counting operations that no JVM event feeds.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using ObjectDataTest = AgentTest;

struct Counter {
    const char* name;
    // A plain function pointer to one of the agent's counting functions, so one test body can
    // drive all three.
    void (*count)();
    jint id;
    const char* event;  // the counting trace, after "OrvandaleJvmProfiler> "
};

// GoogleTest finds this by argument-dependent lookup and shows a failing parameter by its name
// rather than as raw bytes.
void PrintTo(const Counter& c, std::ostream* os) { *os << c.name; }

class ObjectCounterTest : public ObjectDataTest, public ::testing::WithParamInterface<Counter> {};

// Three calls must trace the counts 1, 2 and 3, each line ending in a space and a newline, and
// then read back as 3, although no statistic was switched on first.
TEST_P(ObjectCounterTest, CountsAlsoWhileOffAndTracesTheNewCount) {
    const Counter& c = GetParam();
    setDebug(1);
    fakejvm::StdoutCapture console;
    for (int i = 0; i < 3; ++i) c.count();
    std::string expected;
    for (int n = 1; n <= 3; ++n) expected += std::string("OrvandaleJvmProfiler> ") + c.event + std::to_string(n) + " \n";
    EXPECT_EQ(console.flushed(), expected);
    setDebug(0);
    EXPECT_EQ(getLong(c.id), 3);
    // An operation that also raised a neighbour's counter would fail here, as the other two
    // identifiers must still read 0.
    for (jint other : {14, 15, 16}) {
        if (other != c.id) {
            EXPECT_EQ(getLong(other), 0) << "identifier " << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCounter, ObjectCounterTest,
                         ::testing::Values(Counter{"Alloc", ObjAlloc, 14, "onEventObjectAllocated: "},
                                           Counter{"Freed", ObjFreed, 15, "onEventObjectFreed: "},
                                           Counter{"Moved", ObjMoved, 16, "onEventObjectMoved: "}),
                         ByName());

// The sets go from a pair to none, to all three, to one alone, so identifiers are both added and
// dropped between calls.
TEST_F(ObjectDataTest, LevelCallSwitchesNoEventAndWritesNothingWhileDebugging) {
    setDebug(1);
    fakejvm::StdoutCapture console;
    for (const Ids& ids : {Ids{14, 16}, Ids{}, Ids{14, 15, 16}, Ids{15}}) setLevel(3, ids);
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(host.jvmti.calls().empty());
}

}  // namespace
}  // namespace jvmprof_test
