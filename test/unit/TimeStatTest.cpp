// The time statistic record and its Java long array.
#include <cstddef>
#include <cstring>
#include <limits>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

// The record is part of the exported C interface.
static_assert(offsetof(TimeStat, count) == 0 && offsetof(TimeStat, min) == 8 && offsetof(TimeStat, max) == 16 &&
              offsetof(TimeStat, total) == 24 && offsetof(TimeStat, sumSq) == 32 && sizeof(TimeStat) == 40);

struct Samples {
    const char* name;
    std::vector<int64_t> samples;
    TimeStat record;
    Longs array;
};

void PrintTo(const Samples& c, std::ostream* os) { *os << c.name; }

class TimeStatRecordTest : public AgentTest, public ::testing::WithParamInterface<Samples> {};

TEST_P(TimeStatRecordTest, AccumulatesAndConvertsToTheJavaArray) {
    const Samples& c = GetParam();
    TimeStat stat;
    std::memset(&stat, 0x5a, sizeof stat);  // init must write every field
    initTimeStat(&stat);
    for (int64_t sample : c.samples) addToTimeStat(&stat, sample);
    EXPECT_EQ(stat.count, c.record.count);
    EXPECT_EQ(stat.min, c.record.min);
    EXPECT_EQ(stat.max, c.record.max);
    EXPECT_EQ(stat.total, c.record.total);
    EXPECT_EQ(stat.sumSq, c.record.sumSq);

    jlongArray array = makeStatData(host.jni.env(), &stat);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(host.jni.longs(array), c.array);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeStatRecordTest,
    ::testing::Values(
        Samples{"Fresh", {}, {0, -1, 0, 0.0, 0.0}, {0, -1, 0, 0, 0}},
        Samples{"Three", {40, 10, 25}, {3, 10, 40, 75.0, 2325.0}, {3, 10, 40, 75, 2325}},
        Samples{"Zero", {0}, {1, 0, 0, 0.0, 0.0}, {1, 0, 0, 0, 0}},
        Samples{"EqualToMinAndMax", {7, 7, 7}, {3, 7, 7, 21.0, 147.0}, {3, 7, 7, 21, 147}},
        Samples{"OnlyNegativeLeavesMaxAtZero", {-5, -3}, {2, -5, 0, -8.0, 34.0}, {2, -5, 0, -8, 34}},
        // -1 is the empty mark: the sample after it becomes the minimum.
        Samples{"MinusOneLooksEmpty", {5, -1, 7}, {3, 7, 7, 11.0, 75.0}, {3, 7, 7, 11, 75}},
        Samples{"LargestExactSquare", {3037000499}, {1, 3037000499, 3037000499, 3037000499.0, 9223372030926249001.0},
                // The double nearest the square, truncated.
                {1, 3037000499, 3037000499, 3037000499, 9223372030926248960}},
        // A square beyond 64 bits neither wraps negative nor wipes what was accumulated.
        Samples{"SquareBeyond64Bits", {3, 3037000500},
                {2, 3, 3037000500, 3037000503.0, 9.0 + 3037000500.0 * 3037000500.0},
                {2, 3, 3037000500, 3037000503, kMax}},
        Samples{"NegativeSquareStaysPositive", {-4294967295}, {1, -4294967295, 0, -4294967295.0, 4294967295.0 * 4294967295.0},
                {1, -4294967295, 0, -4294967295, kMax}},
        Samples{"SumOfSquaresSaturates", {3037000499, 3037000499},
                {2, 3037000499, 3037000499, 6074000998.0, 2.0 * 9223372030926249001.0},
                {2, 3037000499, 3037000499, 6074000998, kMax}},
        Samples{"TotalSaturatesBothWays", {kMax, kMax}, {2, kMax, kMax, 2.0 * 9223372036854775807.0, 2.0 * 0x1p126},
                {2, kMax, kMax, kMax, kMax}},
        Samples{"TotalSaturatesBelow", {kMin, kMin}, {2, kMin, 0, -2.0 * 0x1p63, 2.0 * 0x1p126},
                {2, kMin, 0, kMin, kMax}}),
    ByName());

class MakeStatDataTest : public AgentTest {
protected:
    TimeStat stat{3, 10, 40, 75.0, 2325.0};
};

TEST_F(MakeStatDataTest, CreatesFillsAndReleasesOneArray) {
    jlongArray array = makeStatData(host.jni.env(), &stat);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(host.jni.longs(array), (Longs{3, 10, 40, 75, 2325}));
    EXPECT_EQ(host.jni.calls(),
              (std::vector<std::string>{"NewLongArray", "GetLongArrayElements", "ReleaseLongArrayElements"}));
    EXPECT_EQ(host.jni.newLongArrayLengths(), std::vector<jsize>{5});
    EXPECT_EQ(host.jni.releaseModes(), std::vector<jint>{0});
    EXPECT_EQ(host.jni.outstandingElements(), 0);
    EXPECT_EQ(host.jni.foreignReleases(), 0);
}

TEST_F(MakeStatDataTest, DumpsTheArrayOnlyWhileDebugging) {
    fakejvm::StdoutCapture console;
    makeStatData(host.jni.env(), &stat);
    EXPECT_EQ(console.text(), "");
    setDebug(1);
    makeStatData(host.jni.env(), &stat);
    EXPECT_EQ(console.flushed(),
              "OrvandaleJvmProfiler>  count = 3; min = 10; max = 40; total = 75; sumSq = 2325 \n");
}

}  // namespace
}  // namespace jvmprof_test
