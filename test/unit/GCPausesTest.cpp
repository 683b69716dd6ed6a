// The ring of recent pauses that the companion names by the JVM's notifications.
#include "AgentTest.h"
#include "GCPauses.h"

namespace jvmprof_test {
namespace {

class GCPausesTest : public AgentTest {
protected:
    void pause(int64_t startMillis, int64_t endMillis) {
        fakejvm::FakeClock::stopAtMillis(startMillis);
        garbage_collection_start(host.jvmti.env());
        fakejvm::FakeClock::stopAtMillis(endMillis);
        garbage_collection_finish(host.jvmti.env());
    }
    // What JvmpiStatistics.readPauses gives Java.
    Longs read(jlong from) {
        jlongArray array = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readPauses(host.jni.env(), nullptr, from);
        return array == nullptr ? Longs{} : host.jni.longs(array);
    }
    jlong next() { return read(INT64_MAX).at(0); }
};

TEST_F(GCPausesTest, HoldsEachOutermostPauseWhileTheDurationIsOn) {
    const jlong from = next();  // the ring outlives a test, as the pauses outlive a level call
    fakejvm::FakeClock::stopAtMillis(1000);
    setLevel(0, {11, 12});
    pause(1010, 1013);  // the duration is off: not a pause to name
    setLevel(0, {13});
    pause(1020, 1023);
    // A metadata operation's pair around the collector's: one pause.
    fakejvm::FakeClock::stopAtMillis(1030);
    garbage_collection_start(host.jvmti.env());
    pause(1031, 1035);
    fakejvm::FakeClock::stopAtMillis(1037);
    garbage_collection_finish(host.jvmti.env());
    EXPECT_EQ(read(from), (Longs{from + 2, from, 1020000, 1023000, 1030000, 1037000}));
    EXPECT_EQ(read(from + 1), (Longs{from + 2, from + 1, 1030000, 1037000}));
    EXPECT_EQ(read(from + 5), (Longs{from + 2, from + 2}));  // nothing beyond the last
}

TEST_F(GCPausesTest, KeepsTheLatestWhenReadTooSeldom) {
    const jlong from = next();
    setLevel(0, {13});
    const int64_t n = jvmprof::kPauseRing + 7;
    for (int64_t i = 0; i < n; ++i) pause(2000 + 2 * i, 2001 + 2 * i);
    const Longs got = read(from);
    ASSERT_EQ(got.size(), 2 + 2 * jvmprof::kPauseRing);
    EXPECT_EQ(got[0], from + n);
    EXPECT_EQ(got[1], from + 7);  // the seven oldest are gone, and said to be
    EXPECT_EQ(got[2], (2000 + 2 * 7) * 1000);
    EXPECT_EQ(got.back(), (2001 + 2 * (n - 1)) * 1000);
}

TEST_F(GCPausesTest, AReaderBesideTheCollectionsGetsWholePausesOrSaysTheyAreGone) {
    setLevel(0, {13});
    fakejvm::FakeClock::stopAtMillis(1000);
    const jlong from = next();
    // Pause i starts at 1000 + 3i ms and lasts 1 ms: a torn copy would break that.
    std::atomic<bool> done{false};
    std::thread collector([&] {
        for (int i = 0; i < 200000; ++i) {
            garbage_collection_start(host.jvmti.env());
            fakejvm::FakeClock::advanceMillis(1);
            garbage_collection_finish(host.jvmti.env());
            fakejvm::FakeClock::advanceMillis(2);
        }
        done.store(true);
    });
    jlong at = from;
    int reads = 0;
    while (!done.load() || at < from + 200000) {
        const Longs got = read(at - (reads % 3) * 700);  // now and then from pauses long gone
        ++reads;
        ASSERT_GE(got.size(), 2u);
        const jlong first = got[1];
        for (std::size_t k = 2; k + 1 < got.size(); k += 2) {
            const jlong seq = first + static_cast<jlong>(k - 2) / 2;
            if (seq < from) continue;  // an earlier test's, in the same process
            ASSERT_EQ(got[k], (1000 + 3 * (seq - from)) * 1000) << "pause " << seq;
            ASSERT_EQ(got[k + 1] - got[k], 1000) << "pause " << seq;
        }
        at = got[0];
    }
    collector.join();
    EXPECT_EQ(at, from + 200000);
    EXPECT_GT(reads, 1);
}

// A collection that writes pause number `next` while a reader copies the slot it lands in: between
// the copy's two words the writer has raised begun and filled the slot, and not yet published it.
struct WriterInTheSlot {
    static inline uint64_t tornSlotOf = 0;  // the pause whose copy the writer tears
    template <class Ring>
    static void betweenWords(Ring& ring, uint64_t s) {
        if (s != tornSlotOf) return;
        const uint64_t next = ring.written_.load();
        ring.begun_.store(next + 1);
        ring.slots_[next % jvmprof::kPauseRing].start.store(static_cast<int64_t>(10 * next));
        ring.slots_[next % jvmprof::kPauseRing].end.store(static_cast<int64_t>(10 * next + 1));
    }
};

TEST(PauseRingTest, ACopyThatAWriterTearsIsLeftOutAndSaidToBeGone) {
    jvmprof::BasicPauseRing<WriterInTheSlot> ring;
    constexpr uint64_t kRecorded = jvmprof::kPauseRing + 5;
    for (uint64_t i = 0; i < kRecorded; ++i) ring.record(static_cast<int64_t>(10 * i), static_cast<int64_t>(10 * i + 1));
    WriterInTheSlot::tornSlotOf = 5;  // the oldest held: pause kRecorded goes into its slot
    int64_t out[jvmprof::kPauseRing][2];
    uint64_t first = 0, next = 0;
    const unsigned n = ring.read(0, &first, &next, out);
    EXPECT_EQ(next, kRecorded);
    EXPECT_EQ(first, 6u);
    ASSERT_EQ(n, kRecorded - 6);
    for (unsigned i = 0; i < n; ++i) {
        const auto number = static_cast<int64_t>(first + i);
        ASSERT_EQ(out[i][0], 10 * number) << "pause " << number;
        ASSERT_EQ(out[i][1], 10 * number + 1) << "pause " << number;
    }
}

}  // namespace
}  // namespace jvmprof_test
