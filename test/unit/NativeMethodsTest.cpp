// The native methods of JvmpiJni and JvmpiStatistics: dispatch by category and by identifier.
#include "AgentTest.h"

namespace jvmprof_test {
namespace {

// Holds the shared setup for tests that call the exported functions directly; the traced getter
// tests below derive from it too. A dispatch test needs counters that differ, since equal values
// would hide an identifier answered from its neighbour's counter.
class NativeMethodsTest : public AgentTest {
protected:
    // Every counter a value of its own: identifier 11 holds 1, 14 holds 2, ... 19 holds 7.
    void countDistinctly() {
        // Collections, waits and threads count once their statistics are switched on. The object
        // counters of category 3 are expected to count without a level call, so none is made for
        // them.
        setLevel(0, {11});
        setLevel(1, {19});
        setLevel(2, {17, 18});
        // Each callback is paired with how often it runs, so ObjFreed running 3 times leaves
        // identifier 15 at 3. The lambda gives MonitorWait the parameterless shape of the others,
        // and its timeout is 0 because a wait with timeout -1 is not counted.
        const std::pair<void (*)(), int> counts[] = {{GCStart, 1},     {ObjAlloc, 2},  {ObjFreed, 3},
                                                     {ObjMoved, 4},    {ThreadStart, 5}, {ThreadEnd, 6},
                                                     {[] { MonitorWait(0); }, 7}};
        for (const auto& [count, times] : counts)
            for (int i = 0; i < times; ++i) count();
    }
};

// The answer must not depend on jvmti_interface: it is asked once with the pointer set and once
// with it null.
TEST_F(NativeMethodsTest, IsEnabledAlsoWithoutAnEnvironment) {
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled(host.jni.env(), nullptr), JNI_TRUE);
    jvmti_interface = nullptr;
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled(host.jni.env(), nullptr), JNI_TRUE);
}

TEST_F(NativeMethodsTest, SetLevelDoesNothingWithoutAnEnvironment) {
    // Feeding first gives every category values to lose. With empty counters, an unwanted reset by
    // the calls below would go unnoticed.
    for (jint category : {0, 1, 2, 3}) feed(category);
    jvmti_interface = nullptr;
    // The logs are cleared after feeding, because feeding makes calls of its own and the checks
    // below want none at all.
    host.jvmti.clearLog();
    host.jni.clearLog();
    setDebug(1);
    fakejvm::StdoutCapture console;
    for (jint category : {0, 1, 2, 3}) setLevel(category, {});
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(host.jvmti.calls().empty());
    EXPECT_TRUE(host.jni.calls().empty());  // the array is not even read
    // Getters write their own lines while debugging, so it goes off before the values are read.
    setDebug(0);
    for (jint category : {0, 1, 2, 3})
        EXPECT_EQ(values(category), expectedValues(category, kStatistics.at(category))) << "category " << category;
}

TEST_F(NativeMethodsTest, UnknownCategoryDoesNothing) {
    for (jint category : {0, 1, 2, 3}) feed(category);
    host.jvmti.clearLog();
    host.jni.clearLog();
    setDebug(1);
    fakejvm::StdoutCapture console;
    // 4 is the first number past the known categories, -1 lies below them and 100 far beyond. The
    // empty list would reset a known category, so unchanged values show that nothing was
    // dispatched.
    for (jint category : {4, -1, 100}) setLevel(category, {});
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(host.jvmti.calls().empty());
    EXPECT_TRUE(host.jni.calls().empty());
    setDebug(0);
    for (jint category : {0, 1, 2, 3})
        EXPECT_EQ(values(category), expectedValues(category, kStatistics.at(category))) << "category " << category;
}

TEST_F(NativeMethodsTest, OneCategoryLeavesTheOthersAsTheyWere) {
    for (jint category : {0, 1, 2, 3}) feed(category);
    host.jvmti.clearLog();
    // Identifiers 19 and 20 belong to category 1. Given to category 0 they act like an empty list:
    // they switch off and reset the collection statistics and must not touch the waits they name.
    setLevel(0, {19, 20});
    EXPECT_EQ(switches(), (std::vector<std::string>{"-81", "-82"}));
    EXPECT_EQ(values(0), expectedValues(0, {}));
    for (jint category : {1, 2, 3})
        EXPECT_EQ(values(category), expectedValues(category, kStatistics.at(category))) << "category " << category;
    // What stays on are the two thread events and the two monitor events; 81 and 82 are gone, and
    // the object category switches no events.
    EXPECT_EQ(host.jvmti.enabledEvents(), (std::vector<int>{52, 53, 73, 74}));
}

TEST_F(NativeMethodsTest, GetLongServesTheSevenCounters) {
    countDistinctly();
    const std::map<jint, std::pair<jlong, std::string>> served{
        {11, {1, "getNumGCCalls = 1 \n"}},    {14, {2, "getObjAlloc = 2 \n"}},     {15, {3, "getObjFreed = 3 \n"}},
        {16, {4, "getObjMoved = 4 \n"}},      {17, {5, "getThreadStarted = 5 \n"}}, {18, {6, "getThreadEnd = 6 \n"}},
        {19, {7, "getNumLockWaits = 7 \n"}},
    };
    setDebug(1);
    // The first value is the smallest jint, written as a subtraction because 2147483648 does not
    // fit an int and would give the list mixed types. Identifiers 12, 13 and 20 are time records,
    // so here they get -1 like any unknown number.
    for (jint id : {-2147483647 - 1, -1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 1000}) {
        fakejvm::StdoutCapture console;
        auto it = served.find(id);
        if (it == served.end()) {
            EXPECT_EQ(getLong(id), -1) << "identifier " << id;
            // This checks the whole text, so even an unflushed line would fail; the served case
            // checks the flushed part, so the getter must have flushed its line.
            EXPECT_EQ(console.text(), "") << "identifier " << id;
        } else {
            EXPECT_EQ(getLong(id), it->second.first) << "identifier " << id;
            EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> " + it->second.second) << "identifier " << id;
        }
    }
}

TEST_F(NativeMethodsTest, GetStatDataServesTheThreeRecords) {
    for (jint category : {0, 1}) feed(category);
    for (jint id : {12, 13, 20}) EXPECT_EQ(statData(id), kFed.at(id)) << "identifier " << id;
    // Counters such as 11 and 19 are refused here just like unknown numbers. The line naming the
    // identifier is written all the same, and the empty result differs from a reset record, which
    // still has five values.
    for (jint id : {-1, 0, 11, 14, 19, 21}) {
        host.jni.clearLog();
        setDebug(1);
        fakejvm::StdoutCapture console;
        EXPECT_EQ(statData(id), Longs{}) << "identifier " << id;
        EXPECT_EQ(console.flushed(), "OrvandaleJvmProfiler> getStatData() for " + std::to_string(id) + " \n");
        EXPECT_EQ(host.jni.counts().newLongArray, 0);
        setDebug(0);
    }
}

// JvmpiStatistics serves every counter JvmpiJni does and the contended enters beside them, and
// every record with its distribution, null (and no array made) for anything else.
TEST_F(NativeMethodsTest, StatisticsServesEveryCounterAndEveryRecordWithItsDistribution) {
    countDistinctly();
    // Identifier 21 is left out because the two classes differ there: JvmpiJni answers -1, while
    // JvmpiStatistics serves the contended enters, checked next.
    for (jint id : {-1, 0, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 1000})
        EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, id), getLong(id))
            << "identifier " << id;
    setContentionLevel({21});
    monitor_contended_enter(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1), nullptr);
    EXPECT_EQ(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, 21), 1);

    // The empty level call clears what countDistinctly left behind, so the records hold the
    // samples of one feed and can be compared with kFed.
    for (jint category : {0, 1}) setLevel(category, {}), feed(category);
    for (jint id : {12, 13, 20}) {
        const Longs all = readTime(id);
        ASSERT_EQ(all.size(), 5 + jvmprof::kBuckets + 2) << "identifier " << id;
        EXPECT_EQ(Longs(all.begin(), all.begin() + 5), kFed.at(id)) << "identifier " << id;
    }
    // Nothing has fed record 22, yet it comes as a full array with reset values; null is kept for
    // identifiers that have no record.
    const Longs empty = readTime(22);
    ASSERT_EQ(empty.size(), 5 + jvmprof::kBuckets + 2);
    EXPECT_EQ(Longs(empty.begin(), empty.begin() + 5), kEmptyStat);
    host.jni.clearLog();
    for (jint id : {-1, 0, 11, 19, 21, 23}) EXPECT_EQ(readTime(id), Longs{}) << "identifier " << id;
    EXPECT_EQ(host.jni.counts().newLongArray, 0);
}

// Handed its previous answer, read gives it back, making no array, while nothing has moved; a
// sample, or a reset, makes a new one with the new values.
TEST_F(NativeMethodsTest, ReadGivesThePreviousAnswerBackWhileNothingHasMoved) {
    setLevel(1, {});
    auto read = [&](jlongArray last) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(host.jni.env(), nullptr, 20, last);
    };
    // With no previous answer to give back, a new array must be made. The count taken next is the
    // mark that the repeated read may not pass.
    jlongArray first = read(nullptr);
    ASSERT_NE(first, nullptr);
    const int made = host.jni.counts().newLongArray;
    EXPECT_EQ(read(first), first);
    EXPECT_EQ(host.jni.counts().newLongArray, made);

    feed(1);
    jlongArray moved = read(first);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, first);
    const Longs values = host.jni.longs(moved);
    EXPECT_EQ(values, readTime(20));
    EXPECT_EQ(Longs(values.begin(), values.begin() + 5), kFed.at(20));

    setLevel(1, {});  // a reset: back to the empty values, which the first answer holds
    EXPECT_NE(read(moved), moved);
    // The first answer is two changes old, but its values match the record again, so it is given
    // back. What decides is the content of the array handed in, not whether it was the latest one.
    EXPECT_EQ(read(first), first);
}

// The sizes Java is told are the ones the arrays have.
TEST_F(NativeMethodsTest, LayoutGivesTheSizesTheArraysHave) {
    jintArray a = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_layout(host.jni.env(), nullptr);
    ASSERT_NE(a, nullptr);
    const std::vector<jint> layout = host.jni.ints(a);
    ASSERT_EQ(layout.size(), 5u);
    feed(1);
    EXPECT_EQ(readTime(20).size(), static_cast<size_t>(5 + layout[0] + 2));
    setContentionLevel({23});
    // Every object gets a class of its own, so the 300 enters bring 300 different classes to the
    // table. Its length must still follow from layout[1], at three values a row and one row more.
    for (unsigned n = 0; n < 300; ++n) {
        host.jni.setClassOf(fakejvm::objectHandle(n), fakejvm::classHandle(n));
        monitor_contended_enter(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1), fakejvm::objectHandle(n));
    }
    jlongArray table = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable(host.jni.env(), nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(host.jni.longs(table).size(), static_cast<size_t>(3 * (layout[1] + 1)));
    setLevel(0, {13});
    // Five more collections run than layout[2] has room for, and the array must not grow with
    // them. Were layout[2] 4, nine collections would still give 2 + 2 * 4 = 10 values.
    for (jint i = 0; i < layout[2] + 5; ++i) {
        garbage_collection_start(host.jvmti.env());
        garbage_collection_finish(host.jvmti.env());
    }
    jlongArray pauses = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readPauses(host.jni.env(), nullptr, 0);
    ASSERT_NE(pauses, nullptr);
    EXPECT_EQ(host.jni.longs(pauses).size(), static_cast<size_t>(2 + 2 * layout[2]));
    jlongArray cpu = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu(host.jni.env(), nullptr, nullptr);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(host.jni.longs(cpu).size(), static_cast<size_t>(layout[3] + 1));  // the families, then the pauses
}

// One time record and the line its getter writes, without the common prefix.
struct Traced {
    jint id;
    const char* getterLine;  // written without a flush of its own
};

void PrintTo(const Traced& c, std::ostream* os) { *os << "identifier " << c.id; }

class GetStatDataTraceTest : public NativeMethodsTest, public ::testing::WithParamInterface<Traced> {};

TEST_P(GetStatDataTraceTest, OwnLineThenGetterLineThenDump) {
    const Traced& c = GetParam();
    // Both categories are fed because 12 and 13 belong to 0 and 20 belongs to 1. Debugging comes
    // on afterwards, so that feeding adds no lines to the expected text.
    for (jint category : {0, 1}) feed(category);
    setDebug(1);
    fakejvm::StdoutCapture console;
    const std::string own = "OrvandaleJvmProfiler> getStatData() for " + std::to_string(c.id) + " \n";
    std::string atNewArray;
    // The hook notes what has been flushed at the moment the array is made. Only the first line
    // may be out by then; the getter's line has to wait for a later flush.
    host.jni.onCall([&](const std::string& name) {
        if (name == "NewLongArray") atNewArray = console.flushed();
    });
    const Longs& v = kFed.at(c.id);
    EXPECT_EQ(statData(c.id), v);
    EXPECT_EQ(atNewArray, own);
    char dump[160];
    // The values follow the record's order: count, min, max, total, sum of squares. The casts are
    // needed because jlong is plain long on some platforms, which would not match %lld.
    std::snprintf(dump, sizeof dump, "OrvandaleJvmProfiler>  count = %lld; min = %lld; max = %lld; total = %lld; sumSq = %lld \n",
                  static_cast<long long>(v[0]), static_cast<long long>(v[1]), static_cast<long long>(v[2]),
                  static_cast<long long>(v[3]), static_cast<long long>(v[4]));
    EXPECT_EQ(console.flushed(), own + "OrvandaleJvmProfiler> " + c.getterLine + dump);
}

INSTANTIATE_TEST_SUITE_P(EveryRecord, GetStatDataTraceTest,
                         ::testing::Values(Traced{12, "getAvgTimeBetGC \n"}, Traced{13, "getAvgGCTime \n"},
                                           Traced{20, "getAvgLockWaitTime \n"}));

TEST_F(NativeMethodsTest, SetDebugStoresTheValueUnchanged) {
    // Any value but 0 turns the lines on, -1 included, and the number itself must be kept rather
    // than reduced to 1. Both zeros follow a nonzero value, so switching off is tested as well;
    // jvm_init serves as the probe because it writes a line only while debugging.
    for (jint value : {5, 0, 2, -1, 1, 0}) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setDebug(host.jni.env(), nullptr, value);
        EXPECT_EQ(isDebug(), value);
        fakejvm::StdoutCapture console;
        jvm_init(nullptr, nullptr, nullptr);
        EXPECT_EQ(console.text().empty(), value == 0) << "debug " << value;
    }
}

}  // namespace
}  // namespace jvmprof_test
