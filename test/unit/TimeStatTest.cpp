// The time statistic record and its Java long array.
#include <elf.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include "AgentTest.h"

extern "C" [[gnu::weak]] const unsigned int __rseq_size;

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

// A reader of the shared record that meets a stripe held by a writer: the test takes the
// writer's part at the moment the reader waits, so each interleaving happens on every run.
struct Scripted;
using ScriptedStat = jvmprof::BasicSharedTimeStat<Scripted>;

struct Scripted {
    static inline std::function<void()> onWait;
    static void pause(ScriptedStat&, unsigned) {
        if (onWait) onWait();
    }
    // The writer's own steps, on a stripe the test names.
    static bool take(ScriptedStat& stat, unsigned i) { return ScriptedStat::tryTake(stat.stripes_[i]); }
    static void giveBack(ScriptedStat& stat, unsigned i) { ScriptedStat::giveBack(stat.stripes_[i]); }
    static void add(ScriptedStat& stat, unsigned i, int64_t sample, int64_t micros) { stat.addAt(i, sample, jvmprof::place(micros)); }
    static auto& stripe(ScriptedStat& stat, unsigned i) { return stat.stripes_[i]; }
};

class SharedTimeStatReaderTest : public ::testing::Test {
protected:
    void TearDown() override { Scripted::onWait = nullptr; }

    static TimeStat recordOf(ScriptedStat& stat) {
        TimeStat t;
        stat.snapshot(&t);
        return t;
    }
    static jvmprof::Histogram distributionOf(ScriptedStat& stat) {
        jvmprof::Histogram h;
        TimeStat record;
        stat.read(&record, &h);
        return h;
    }
    static void expectRecord(const TimeStat& t, const TimeStat& want) {
        EXPECT_EQ(t.count, want.count);
        EXPECT_EQ(t.min, want.min);
        EXPECT_EQ(t.max, want.max);
        EXPECT_EQ(t.total, want.total);
        EXPECT_EQ(t.sumSq, want.sumSq);
    }
    ScriptedStat stat;
};

// A writer holds stripe 5 half-way through its sample of 7 (8000 us): the count and the
// extremes written, the sums and the bucket not yet. Both reads wait for it and show it whole.
TEST_F(SharedTimeStatReaderTest, ReadsWaitForTheWriterThatHoldsAStripeAndCopyItWhole) {
    for (bool distribution : {false, true}) {
        SCOPED_TRACE(distribution ? "distribution" : "record");
        ScriptedStat fresh;
        ScriptedStat& s = distribution ? fresh : stat;
        Scripted::add(s, 9, 3, 3000);
        ASSERT_TRUE(Scripted::take(s, 5));
        auto& held = Scripted::stripe(s, 5);
        held.count = 1;
        held.minPlusOne = 8;
        held.max = 7;
        int waits = 0;
        Scripted::onWait = [&] {
            if (++waits > 1) return;
            held.total = 7;
            held.sumSq = 49;
            ++held.buckets[jvmprof::bucketOf(8000)];
            held.sum = 8000;
            held.maxMicros = 8000;
            Scripted::giveBack(s, 5);
        };
        if (distribution) {
            const jvmprof::Histogram h = distributionOf(s);
            EXPECT_EQ(h.total(), 2u);
            EXPECT_EQ(h.counts[jvmprof::bucketOf(8000)], 1u);
            EXPECT_EQ(h.counts[jvmprof::bucketOf(3000)], 1u);
            EXPECT_EQ(h.sum, 11000u);
            EXPECT_EQ(h.max, 8000u);
        } else {
            expectRecord(recordOf(s), {2, 3, 7, 10.0, 58.0});
        }
        EXPECT_EQ(waits, 1);
    }
}

// Writer after writer comes for the stripe that a reader waits for: once the reader has
// claimed it, the next writer passes it by, so the reader waits for one writer only; and the
// claim ends with the read.
TEST_F(SharedTimeStatReaderTest, AClaimedStripeIsPassedByUntilTheReaderHasCopiedIt) {
    ASSERT_TRUE(Scripted::take(stat, 5));
    int waits = 0;
    Scripted::onWait = [&] {
        Scripted::giveBack(stat, 5);
        ++waits;
        if (waits < 100 && Scripted::take(stat, 5)) return;  // the next writer got it
        Scripted::add(stat, 5, 4, 4000);                      // it moves on to another stripe
    };
    recordOf(stat);
    EXPECT_EQ(waits, 1);
    Scripted::onWait = nullptr;
    expectRecord(recordOf(stat), {1, 4, 4, 4.0, 16.0});
    EXPECT_TRUE(Scripted::take(stat, 5)) << "the claim outlived the read";
}

// Threads that run at the same time on different processors update different stripes: each
// takes its processor's.
TEST(StripeTest, AThreadTakesTheStripeOfItsProcessor) {
    if (&__rseq_size == nullptr || __rseq_size == 0) GTEST_SKIP() << "no rseq area here (old glibc, valgrind or qemu)";
    ASSERT_TRUE(fakejvm::onEachAllowedCpu(4, [](int cpu) {
        EXPECT_EQ(jvmprof::stripeOfThisThread(), static_cast<unsigned>(cpu) % jvmprof::kStripes) << "on CPU " << cpu;
    }));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JVMPROF_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JVMPROF_TEST_SANITIZED 1
#endif
#endif

// The statistics start in zeroed memory: the library file holds no image of them.
TEST(LibraryFileTest, InitialisedDataStaysSmall) {
#if defined(JVMPROF_TEST_SANITIZED)
    GTEST_SKIP() << "a sanitizer build lays its own data beside the library's";
#endif
    std::ifstream in(JVMPROF_LIBRARY_PATH, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(std::memcmp(file.data(), ELFMAG, SELFMAG), 0);
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    std::map<std::string, uint64_t> sizes;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        std::memcpy(&sections[i], file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections.at(eh.e_shstrndx);
    for (const Elf64_Shdr& sh : sections) sizes[file.data() + names.sh_offset + sh.sh_name] = sh.sh_size;
    EXPECT_LE(sizes[".data"] + sizes[".rodata"], 8u * 1024) << ".data " << sizes[".data"] << ", .rodata " << sizes[".rodata"];
    EXPECT_GE(sizes[".bss"], 3 * sizeof(jvmprof::SharedTimeStat)) << "the time statistics live in .bss";
}

}  // namespace
}  // namespace jvmprof_test
