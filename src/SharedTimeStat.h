// A time statistic that many threads add to: a record and its distribution over stripes that a
// writer takes and a reader holds or claims in turn.
#pragma once

#include <sched.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "Histogram.h"
#include "Stripes.h"
#include "Switches.h"
#include "TimeStat.h"

namespace jvmprof {

// How a reader waits for a stripe that a writer holds: spin a little, then yield.
struct SpinThenYield {
    template <class Stat>
    static void pause(Stat&, unsigned spins) {
        if (spins < 64) relax(); else sched_yield();
    }
};

// A TimeStat that many threads add to and any thread reads as one consistent record, with the
// microsecond distribution of the same samples beside it.
// Each stripe is a lock word whose bit 0 is set while someone holds it. A writer takes a free
// stripe, moving on to the next one when it is busy, so it never waits. A reader holds each
// stripe in turn while it copies it, so every copy is whole; a stripe that a writer holds is
// claimed and visited again after the others. Writers pass a claimed stripe by, so a reader
// waits for one writer at most and cannot be starved by writers that take the stripe again and
// again. A record and its distribution change together under the same hold. A reset advances
// the generation; stripes of an older generation count as empty and are started afresh.
// Wait is how a reader waits for a held stripe; tests give their own, to act at that moment.
// Slot says where the generation is kept.
template <class Wait = SpinThenYield, TimeStatSlot Slot = kOwnGeneration>
class BasicSharedTimeStat {
public:
    // sample in the record's unit; micros the same span in microseconds, for the distribution.
    void add(int64_t sample, int64_t micros) { addAt(stripeOfThisThread(), sample, place(micros)); }

    // The same in two steps, for a callback with other work to do between them: the first
    // starts fetching the two lines the add writes (the stripe's first line and the bucket's),
    // the second adds, starting at that stripe. The sample is placed once, for both.
    void prefetch(unsigned stripe, const Placed& p) const {
        __builtin_prefetch(&stripes_[stripe]);
        __builtin_prefetch(&stripes_[stripe].buckets[p.bucket]);
    }
    void addAt(unsigned first, int64_t sample, const Placed& p) {
        Stripe* held = &stripes_[first];
        while (!tryTake(*held)) held = held + 1 == std::end(stripes_) ? stripes_ : held + 1;
        Stripe& s = *held;
        const uint32_t gen = generation().load(std::memory_order_acquire);
        if (s.gen != gen) [[unlikely]] restart(s, gen);
        TimeStat t{s.count, minOf(s), s.max, s.total, s.sumSq};
        addSample(&t, sample);
        s.count = t.count;
        s.minPlusOne = static_cast<uint64_t>(t.min) + 1;
        s.max = t.max;
        s.total = t.total;
        s.sumSq = t.sumSq;
        ++s.buckets[p.bucket];
        s.sum += p.value;
        if (p.value > s.maxMicros) s.maxMicros = p.value;
        giveBack(s);
    }

    // The merged record of the current generation: every sample in it is there whole.
    void snapshot(TimeStat* out) {
        clearStat(out);
        forEachHeld([out](const Stripe& s) { mergeRecord(out, s); });
    }

    // The merged record and distribution of the current generation from one visit of each
    // stripe, so that both count the same samples.
    void read(TimeStat* record, Histogram* distribution) {
        clearStat(record);
        distribution->clear();
        forEachHeld([record, distribution](const Stripe& s) {
            mergeRecord(record, s);
            for (unsigned i = 0; i < kBuckets; ++i) distribution->counts[i] += s.buckets[i];
            distribution->sum += s.sum;
            if (s.maxMicros > distribution->max) distribution->max = s.maxMicros;
        });
    }

    void reset() { generation().fetch_add(1, std::memory_order_acq_rel); }

private:
    friend Wait;

    // The lock word: bit 0 while the stripe is held, bit 1 while a reader claims it.
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kClaimed = 2;

    // Everything an update writes but its bucket sits in the stripe's first cache line: the
    // lock word, the record and the distribution's sum and maximum. Every member starts as
    // zero, so the statistics take no room in the library's file.
    struct alignas(64) Stripe {
        std::atomic<uint32_t> lock{0};
        uint32_t gen = 0;  // the generation that the fields below belong to
        int64_t count = 0;
        uint64_t minPlusOne = 0;  // the record's minimum plus 1, so that 0 stands for its -1
        int64_t max = 0;
        double total = 0;
        double sumSq = 0;
        uint64_t sum = 0;        // of the distribution's samples, us
        uint64_t maxMicros = 0;  // the distribution's largest sample
        uint64_t buckets[kBuckets] = {};
    };
    static_assert(offsetof(Stripe, buckets) == 64, "the fields an update writes fill one line");

    static int64_t minOf(const Stripe& s) { return static_cast<int64_t>(s.minPlusOne - 1); }

    static void mergeRecord(TimeStat* out, const Stripe& s) {
        const int64_t min = minOf(s);
        if (out->count == 0 || min < out->min) out->min = min;
        if (s.max > out->max) out->max = s.max;
        out->count += s.count;
        out->total += s.total;
        out->sumSq += s.sumSq;
    }

    // A writer takes only a stripe that nobody holds and no reader claims.
    static bool tryTake(Stripe& s) {
        uint32_t word = s.lock.load(std::memory_order_relaxed);
        return (word & (kHeld | kClaimed)) == 0 &&
               s.lock.compare_exchange_strong(word, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    // A writer lets its stripe go. The word is read afresh: a reader may have claimed the
    // stripe meanwhile, and keeps its claim.
    static void giveBack(Stripe& s) {
        s.lock.store(s.lock.load(std::memory_order_relaxed) & kClaimed, std::memory_order_release);
    }

    [[gnu::noinline]] static void restart(Stripe& s, uint32_t gen) {
        s.gen = gen;
        s.count = 0;
        s.minPlusOne = 0;
        s.max = 0;
        s.total = 0;
        s.sumSq = 0;
        s.sum = 0;
        s.maxMicros = 0;
        std::memset(s.buckets, 0, sizeof s.buckets);
    }

    // Visits every stripe of the current generation that holds samples, each while this reader
    // holds it. A stripe that a writer holds is claimed and visited after the others, so that
    // the waits for writers overlap.
    template <class Visit>
    void forEachHeld(Visit visit) {
        static_assert(kStripes == 64, "one bit per stripe");
        const uint32_t gen = generation().load(std::memory_order_acquire);
        uint64_t pending = ~uint64_t{0};
        for (unsigned spins = 0;; ++spins) {
            for (uint64_t left = pending; left != 0; left &= left - 1) {
                const auto i = static_cast<unsigned>(std::countr_zero(left));
                Stripe& s = stripes_[i];
                if (!tryHold(s)) continue;
                if (s.gen == gen && s.count > 0) visit(static_cast<const Stripe&>(s));
                release(s);
                pending &= ~(uint64_t{1} << i);
            }
            if (pending == 0) return;
            Wait::pause(*this, spins);
        }
    }

    // A reader takes the stripe, or claims it while a writer holds it so that no other writer
    // takes it next.
    static bool tryHold(Stripe& s) {
        uint32_t word = s.lock.load(std::memory_order_relaxed);
        if ((word & kHeld) == 0)
            return s.lock.compare_exchange_strong(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed);
        if ((word & kClaimed) == 0) s.lock.fetch_or(kClaimed, std::memory_order_relaxed);
        return false;
    }

    // A reader lets a held stripe go, and with it the claim: another waiting reader claims it again.
    static void release(Stripe& s) {
        s.lock.store(0, std::memory_order_release);
    }

    // Read by every update and written only by resets: on a line that updates do not write,
    // the switches line for the agent's own statistics, so that an add costs no line of its own.
    std::atomic<uint32_t>& generation() {
        if constexpr (Slot == kOwnGeneration) return own_.gen;
        else return switches.timeGens[Slot];
    }

    struct alignas(64) OwnGeneration {
        std::atomic<uint32_t> gen{0};
    };
    struct NoGeneration {};

    Stripe stripes_[kStripes];
    [[no_unique_address]] std::conditional_t<Slot == kOwnGeneration, OwnGeneration, NoGeneration> own_;
};

using SharedTimeStat = BasicSharedTimeStat<>;
// A statistic that is off reads as reset, whatever came late.
inline void emptyReading(TimeStat* record, Histogram* distribution) {
    clearStat(record);
    distribution->clear();
}

// One of the agent's own time statistics, its generation on the switches line.
template <TimeStatSlot Slot>
using AgentTimeStat = BasicSharedTimeStat<SpinThenYield, Slot>;

// The agent's four time statistics with their distributions stay within 1.1 MiB.
static_assert(kOwnGeneration * sizeof(AgentTimeStat<kWaitTimeGeneration>) <= 1152u << 10);

}  // namespace jvmprof
