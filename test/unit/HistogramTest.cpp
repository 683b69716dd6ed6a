// The microsecond distribution: its bucket arithmetic, and the distribution kept beside a
// shared time record.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

using jvmprof::bucketOf;
using jvmprof::Histogram;
using jvmprof::kBuckets;
using jvmprof::kOverflowBucket;
using jvmprof::lowerEdge;
using jvmprof::upperEdge;

// The bucket as the scheme defines it, written out plainly with a loop for log2; a negative
// span counts as 0.
unsigned referenceBucket(int64_t micros) {
    if (micros < 0) return 0;
    const auto v = static_cast<uint64_t>(micros);
    if (v < 16) return static_cast<unsigned>(v);
    unsigned k = 0;
    while (k < 63 && (v >> (k + 1)) != 0) ++k;
    if (k > 35) return 528;
    return (k - 3) * 16 + static_cast<unsigned>((v >> (k - 4)) - 16);
}

TEST(HistogramBuckets, EveryBucketIsContiguousWithItsNeighbourAndAtMostASixteenthWide) {
    EXPECT_EQ(kBuckets, 529u);
    EXPECT_EQ(lowerEdge(0), 0u);
    for (unsigned i = 0; i < kOverflowBucket; ++i) {
        SCOPED_TRACE(i);
        ASSERT_LT(lowerEdge(i), upperEdge(i));
        EXPECT_EQ(upperEdge(i), lowerEdge(i + 1));
        EXPECT_EQ(bucketOf(static_cast<int64_t>(lowerEdge(i))), i);
        EXPECT_EQ(bucketOf(static_cast<int64_t>(upperEdge(i) - 1)), i);
        if (i >= 16) {
            EXPECT_LE(16 * (upperEdge(i) - lowerEdge(i)), lowerEdge(i));
        }
    }
    EXPECT_EQ(lowerEdge(527), uint64_t{31} << 31);
    EXPECT_EQ(upperEdge(527), uint64_t{1} << 36);
    EXPECT_EQ(lowerEdge(kOverflowBucket), uint64_t{1} << 36);
    EXPECT_EQ(upperEdge(kOverflowBucket), UINT64_MAX);
}

TEST(HistogramBuckets, PowersOfTwoAndTheirNeighbours) {
    struct Case {
        int64_t value;
        unsigned bucket;
    };
    constexpr int64_t kTop = int64_t{1} << 36;
    std::vector<Case> cases{{0, 0}, {1, 1}, {2, 2}, {15, 15}, {16, 16}, {31, 31}, {32, 32}, {33, 32},
                            {34, 33}, {kTop - 1, 527}, {kTop, 528}, {kTop + 15, 528}, {kTop + 16, 528},
                            {int64_t{1} << 62, 528}, {INT64_MAX, 528},
                            // a negative span counts as 0
                            {-1, 0}, {-16, 0}, {-kTop, 0}, {INT64_MIN, 0}};
    for (unsigned k = 4; k <= 35; ++k) {
        const int64_t p = int64_t{1} << k;
        cases.push_back({p, (k - 3) * 16});         // the first bucket of its power
        cases.push_back({p - 1, (k - 3) * 16 - 1});  // the last of the power below
    }
    for (const Case& c : cases) {
        EXPECT_EQ(bucketOf(c.value), c.bucket) << c.value;
        EXPECT_EQ(referenceBucket(c.value), c.bucket) << c.value;
    }
}

TEST(HistogramBuckets, AgreesWithTheDefinitionEverywhere) {
    for (int64_t v = -100; v < (1 << 16); ++v) ASSERT_EQ(bucketOf(v), referenceBucket(v)) << v;
    std::mt19937_64 random(12);
    Histogram h;
    h.clear();
    for (int n = 0; n < 200000; ++n) {
        const auto v = static_cast<int64_t>(random() >> (random() % 64));  // every magnitude alike, both signs
        ASSERT_EQ(bucketOf(v), referenceBucket(v)) << v;
        const uint64_t before = h.counts[referenceBucket(v)];
        h.add(v);  // which takes the usual span's shorter way
        ASSERT_EQ(h.counts[referenceBucket(v)], before + 1) << v;
    }
}

TEST(HistogramBuckets, AddsCountsSumsAndKeepsTheExactMax) {
    Histogram h;
    h.clear();
    for (int64_t v : {int64_t{-5}, int64_t{0}, int64_t{3}, int64_t{1000}, int64_t{999}, int64_t{1} << 40}) h.add(v);
    EXPECT_EQ(h.total(), 6u);
    EXPECT_EQ(h.counts[0], 2u) << "a negative span counts as 0";
    EXPECT_EQ(h.counts[3], 1u);
    EXPECT_EQ(h.counts[bucketOf(1000)], 2u);  // 992 to 1023
    EXPECT_EQ(h.counts[kOverflowBucket], 1u);
    EXPECT_EQ(h.sum, 3u + 1000 + 999 + (uint64_t{1} << 40));
    EXPECT_EQ(h.max, uint64_t{1} << 40);

    Histogram other;
    other.clear();
    other.add(3);
    other.add(7);
    h.merge(other);
    EXPECT_EQ(h.total(), 8u);
    EXPECT_EQ(h.counts[3], 2u);
    EXPECT_EQ(h.counts[7], 1u);
    EXPECT_EQ(h.max, uint64_t{1} << 40);
}

// The shared record and its distribution: the same samples, reset together.
class SharedTimeStatHistogramTest : public ::testing::Test {
protected:
    static Histogram distributionOf(jvmprof::SharedTimeStat& stat) {
        Histogram h;
        TimeStat record;
        stat.read(&record, &h);
        return h;
    }
    static int64_t countOf(jvmprof::SharedTimeStat& stat) {
        TimeStat t;
        stat.snapshot(&t);
        return t.count;
    }
    jvmprof::SharedTimeStat stat;
};

TEST_F(SharedTimeStatHistogramTest, ResetEmptiesBothAndTheNextSampleStartsAfresh) {
    stat.add(1, 1500);
    stat.add(0, 250);
    Histogram h = distributionOf(stat);
    EXPECT_EQ(h.total(), 2u);
    EXPECT_EQ(h.counts[bucketOf(1500)], 1u);
    EXPECT_EQ(h.counts[bucketOf(250)], 1u);
    EXPECT_EQ(h.sum, 1750u);
    EXPECT_EQ(h.max, 1500u);

    stat.reset();
    EXPECT_EQ(distributionOf(stat).total(), 0u);
    EXPECT_EQ(countOf(stat), 0);

    // The stripe that held the old samples is taken again: none of them may come back.
    stat.add(0, 13);
    h = distributionOf(stat);
    EXPECT_EQ(h.total(), 1u);
    EXPECT_EQ(h.counts[13], 1u);
    EXPECT_EQ(h.sum, 13u);
    EXPECT_EQ(h.max, 13u);
    EXPECT_EQ(countOf(stat), 1);
}

// Writers on many threads, resets and a reader at once: every distribution read is whole (its
// sum matches its count), and once quiet the distribution counts exactly the record's samples,
// also those that were in flight across the resets. The writers go on until the reader and the
// resetter have had their share, however fast each is, and a while after the last reset.
TEST_F(SharedTimeStatHistogramTest, TotalEqualsTheRecordsCountAcrossResetsWithWritesInFlight) {
    constexpr int kWriters = 16;
    constexpr long kReads = 20;
    constexpr long kResets = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<long> reads{0};
    std::atomic<bool> resetsDone{false};
    std::atomic<int> writing{kWriters};
    std::atomic<int> tornReads{0};
    std::atomic<int> started{0};
    auto allWriting = [&] {
        while (started.load(std::memory_order_acquire) < kWriters) std::this_thread::yield();
    };
    std::thread reader([&] {
        allWriting();
        while (writing.load(std::memory_order_acquire) > 0) {
            const Histogram h = distributionOf(stat);
            const uint64_t n = h.total();
            if (h.sum != 7 * n || h.counts[7] != n || h.max != (n != 0 ? 7u : 0u)) tornReads.fetch_add(1);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread resetter([&] {
        allWriting();
        for (long i = 0; i < kResets; ++i) {
            stat.reset();
            std::this_thread::yield();
        }
        resetsDone.store(true, std::memory_order_release);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([&] {
            bool last = false;
            started.fetch_add(1, std::memory_order_release);
            // The adds after the last reset are always made: the deadline only cuts the reads short.
            // A writer yields after each round, so that on a loaded machine the resetter and the
            // reader get their turns among sixteen spinning writers.
            do {
                last = resetsDone.load(std::memory_order_acquire)
                       && (reads.load(std::memory_order_relaxed) >= kReads || std::chrono::steady_clock::now() >= deadline);
                for (int i = 0; i < 100; ++i) stat.add(0, 7);
                std::this_thread::yield();
            } while (!last);
            writing.fetch_sub(1, std::memory_order_release);
        });
    for (auto& w : writers) w.join();
    reader.join();
    resetter.join();

    EXPECT_GE(reads.load(), kReads);
    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_GE(countOf(stat), 100 * kWriters) << "every writer added after the last reset";
    EXPECT_EQ(distributionOf(stat).total(), static_cast<uint64_t>(countOf(stat)));
}

// The distributions as the events fill them and Java reads them: the microseconds of the same
// readings that give the records their milliseconds.
class DistributionTest : public AgentTest {
protected:
    static void atMicros(int64_t micros) { fakejvm::FakeClock::stopAt(0, micros); }
    void start() { garbage_collection_start(host.jvmti.env()); }
    void finish() { garbage_collection_finish(host.jvmti.env()); }
    void wait() { monitor_wait(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1), nullptr, 0); }
    void waited() { monitor_waited(host.jvmti.env(), host.jni.env(), fakejvm::threadHandle(1), nullptr, JNI_FALSE); }

    // The distribution of these samples, as getBuckets hands it over.
    static Longs distributionOf(std::initializer_list<uint64_t> micros) {
        Longs out(kBuckets + 2, 0);
        for (uint64_t v : micros) {
            ++out[bucketOf(v)];
            out[kBuckets] += static_cast<jlong>(v);
            out[kBuckets + 1] = std::max(out[kBuckets + 1], static_cast<jlong>(v));
        }
        return out;
    }
};

TEST_F(DistributionTest, CollectionsInMicrosecondsBesideTheirMilliseconds) {
    atMicros(1000000);
    setLevel(0, {11, 12, 13});
    atMicros(1000250), start();   // 0 ms after the switch on, 250 us
    atMicros(1000650), finish();  // 0 ms, 400 us
    atMicros(1010250), start();   // 10 ms, 10000 us
    atMicros(1010999), start();   // nested in the collection in progress: the pause counts once
    atMicros(1011500), finish();
    atMicros(1012000), finish();  // 2 ms, 1750 us
    EXPECT_EQ(statData(12), (Longs{2, 0, 10, 10, 100}));
    EXPECT_EQ(statData(13), (Longs{2, 0, 2, 2, 4}));
    EXPECT_EQ(buckets(12), distributionOf({250, 10000}));
    EXPECT_EQ(buckets(13), distributionOf({400, 1750}));

    setLevel(0, {11, 13});  // 12 is reset, 13 keeps its samples
    EXPECT_EQ(buckets(12), distributionOf({}));
    EXPECT_EQ(buckets(13), distributionOf({400, 1750}));
    setLevel(0, {});
    EXPECT_EQ(buckets(13), distributionOf({}));
}

struct Wait {
    const char* name;
    int64_t begins, ends;  // us
    jlong millis;         // the record's sample
    uint64_t micros;      // the distribution's
};

void PrintTo(const Wait& c, std::ostream* os) { *os << c.name; }

class WaitDistributionTest : public DistributionTest, public ::testing::WithParamInterface<Wait> {};

TEST_P(WaitDistributionTest, RecordsTheWaitInBothUnitsFromTheSameReadings) {
    const Wait& c = GetParam();
    const fakejvm::OnThread on(fakejvm::threadHandle(1));
    atMicros(c.begins);
    setLevel(1, {19, 20});
    wait();
    atMicros(c.ends);
    waited();
    EXPECT_EQ(statData(20), (Longs{1, c.millis, c.millis, c.millis, c.millis * c.millis}));
    EXPECT_EQ(buckets(20), distributionOf({c.micros}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitDistributionTest,
    ::testing::Values(
        Wait{"WithinAMillisecond", 5000100, 5000900, 0, 800},
        // The milliseconds are those of the two readings, the microseconds their span.
        Wait{"AcrossAMillisecondBoundary", 5000999, 5001000, 1, 1},
        Wait{"Long", 5000000, 5000000 + 3600000000, 3600000, 3600000000},
        Wait{"ClockSetBack", 5000500, 4000000, 0, 0},
        // 2^51 us (2041) less a little: the token keeps the reading modulo 2^45, and times it as any.
        Wait{"NearTheTokensLimit", (int64_t{1} << 51) - 5000000, (int64_t{1} << 51) - 2000001, 3000, 2999999}),
    ByName());

TEST_F(DistributionTest, WaitBeforeTheSwitchOnAndSamplesGivenInMillisecondsAlone) {
    const fakejvm::OnThread on(fakejvm::threadHandle(1));
    atMicros(5000000);
    setLevel(1, {19, 20});
    wait();
    setLevel(1, {});
    setLevel(1, {19, 20});  // a new switch on: the wait under way began before it
    atMicros(5002000);
    waited();
    EXPECT_EQ(buckets(20), distributionOf({}));
    EXPECT_EQ(statData(20), kEmptyStat);

    MonitorWaitTime(7);  // the handler alone has milliseconds only
    EXPECT_EQ(buckets(20), distributionOf({7000}));
}

TEST_F(DistributionTest, ServesOnlyTheTimeStatisticsAndGivesNullWithoutAnArray) {
    for (jint id : {0, 11, 14, 19, 21, -1}) {
        EXPECT_EQ(buckets(id), Longs{}) << id;
    }
    EXPECT_EQ(host.jni.counts().newLongArray, 0);
    host.jni.failNewLongArray(true);
    EXPECT_EQ(buckets(20), Longs{});
    host.jni.failNewLongArray(false);
    host.jni.failGetLongArrayElements(true);
    EXPECT_EQ(buckets(20), Longs{});
    host.jni.failGetLongArrayElements(false);
    EXPECT_EQ(host.jni.outstandingElements(), 0);
    fakejvm::StdoutCapture console;
    EXPECT_EQ(buckets(12).size(), kBuckets + 2);
    EXPECT_EQ(console.text(), "") << "reading a distribution writes nothing";
}

}  // namespace
}  // namespace jvmprof_test
