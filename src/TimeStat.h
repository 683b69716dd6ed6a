// The time statistic record, its microsecond distribution, and the shared accumulators that
// the statistic groups keep their counters, records and distributions in.
#pragma once

#include <jni.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

// The benchmarks build the library a second time without the distributions, to measure what
// they add; every other build keeps them.
#ifndef JVMPROF_HISTOGRAMS
#define JVMPROF_HISTOGRAMS 1
#endif

extern "C" {

// Part of the exported C interface: field order and types are fixed.
struct TimeStat {
    int64_t count;
    int64_t min;  // -1: no minimum held yet
    int64_t max;  // never below 0
    double total;
    double sumSq;
};

JNIEXPORT void initTimeStat(TimeStat* stat);
JNIEXPORT void addToTimeStat(TimeStat* stat, int64_t sample);

}  // extern "C"

namespace jvmprof {

// The bodies of initTimeStat and addToTimeStat, inline so that every event path gets them alike.
inline void clearStat(TimeStat* stat) {
    stat->count = 0;
    stat->min = -1;
    stat->max = 0;
    stat->total = 0.0;
    stat->sumSq = 0.0;
}

inline void addSample(TimeStat* stat, int64_t sample) {
    stat->count += 1;
    if (stat->min > sample || stat->min == -1) stat->min = sample;
    if (stat->max < sample) stat->max = sample;
    stat->total += static_cast<double>(sample);
    // Squared as a double: a 64-bit integer square wraps from about 35 days of milliseconds on.
    const double value = static_cast<double>(sample);
    stat->sumSq += value * value;
}

inline constexpr bool kHistograms = JVMPROF_HISTOGRAMS != 0;

// A distribution of durations in whole microseconds: a bucket of its own for each value below
// 16, then 16 buckets of equal width per power of two up to 2^36 us (about 19 hours), so that a
// bucket is at most 1/16 of its lower edge wide; longer durations share the overflow bucket.
// Bucket i >= 16 holds [(16 + i % 16) << (k - 4), (17 + i % 16) << (k - 4)) with k = i / 16 + 3.
inline constexpr unsigned kBuckets = 529;
inline constexpr unsigned kOverflowBucket = kBuckets - 1;

// The usual span, from 16 us to just above 2^36 us, in one comparison that leaves out the
// negative ones as well (as unsigned they are huge).
constexpr bool isUsualSpan(uint64_t v) { return (v - 16) >> 36 == 0; }

// 16 buckets in the power of two of v's highest bit k: (k - 3) * 16 + (v >> (k - 4)) - 16.
// The usual spans above 2^36 have k = 36 and v >> 32 = 16: the overflow bucket.
// Written so that it compiles to bsr and four arithmetic instructions: v is at least 16.
constexpr uint64_t usualBucket(uint64_t v) {
    const unsigned k = static_cast<unsigned>(__builtin_clzll(v)) ^ 63u;
    return (v >> (k - 4)) + (k << 4) - 64;
}

// A negative span (a wall clock set back) counts as 0.
constexpr unsigned bucketOf(int64_t micros) {
    const auto v = static_cast<uint64_t>(micros);
    if (isUsualSpan(v)) return static_cast<unsigned>(usualBucket(v));
    return micros < 0 ? 0 : micros < 16 ? static_cast<unsigned>(micros) : kOverflowBucket;
}

// The smallest value of bucket i, and the first value above it (none above the overflow bucket).
constexpr uint64_t lowerEdge(unsigned i) { return i < 16 ? i : uint64_t{16 + i % 16} << (i / 16 - 1); }
constexpr uint64_t upperEdge(unsigned i) {
    return i >= kOverflowBucket ? UINT64_MAX : i < 16 ? i + 1 : uint64_t{17 + i % 16} << (i / 16 - 1);
}

struct Histogram {
    uint64_t counts[kBuckets];
    uint64_t sum;  // of the samples, us
    uint64_t max;  // the largest sample, us; 0 while empty

    void clear() { std::memset(this, 0, sizeof *this); }

    // A negative span (a wall clock set back) counts as 0.
    void add(int64_t micros) {
        auto v = static_cast<uint64_t>(micros);
        uint64_t index;
        if (isUsualSpan(v)) [[likely]] {
            index = usualBucket(v);
        } else {
            if (micros < 0) v = 0;
            index = bucketOf(micros);
        }
        ++counts[index];
        sum += v;
        if (v > max) max = v;
    }

    void merge(const Histogram& other) {
        for (unsigned i = 0; i < kBuckets; ++i) counts[i] += other.counts[i];
        sum += other.sum;
        if (other.max > max) max = other.max;
    }

    uint64_t total() const {
        uint64_t n = 0;
        for (uint64_t c : counts) n += c;
        return n;
    }
};

// Event callbacks of many threads update the same statistic. Each statistic is spread over
// stripes on their own cache lines, chosen by the calling thread, so that threads rarely
// share a line; readers merge the stripes.
inline constexpr unsigned kStripes = 64;

inline unsigned stripeOfThisThread() {
    // Every thread runs on a stack of its own that overlaps no other thread's: the address
    // of the current frame picks the stripe without a call, and without thread_local, which
    // would allocate on first use in a dlopen'ed library, as a callback must not.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return static_cast<unsigned>(((frame >> 16) * 0x9E3779B97F4A7C15ull) >> 58) & (kStripes - 1);
}

// The processor's spin-wait hint: it lets a sibling hardware thread run while this one spins.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
#error "no spin-wait hint for this processor: add its instruction here"
#endif
}

// A 64-bit event counter. Increments are one relaxed fetch_add on the thread's own stripe;
// a reset records the current sum as the new zero, so it never races with an increment:
// each increment lands either before or after the reset, none is lost.
class SharedCounter {
public:
    void add() { stripes_[stripeOfThisThread()].n.fetch_add(1, std::memory_order_relaxed); }

    int64_t value() const {
        // base_ is acquired first, so every stripe read below is at least what the reset saw.
        int64_t base = base_.load(std::memory_order_acquire);
        return sum() - base;
    }

    void reset() { base_.store(sum(), std::memory_order_release); }

private:
    int64_t sum() const {
        uint64_t s = 0;
        for (const Stripe& stripe : stripes_) s += static_cast<uint64_t>(stripe.n.load(std::memory_order_relaxed));
        return static_cast<int64_t>(s);
    }

    struct alignas(64) Stripe {
        std::atomic<int64_t> n{0};
    };
    Stripe stripes_[kStripes];
    std::atomic<int64_t> base_{0};
};

// A TimeStat that many threads add to and any thread reads as one consistent record, with the
// microsecond distribution of the same samples beside it.
// Each stripe is a seqlock whose sequence is odd while someone holds it. A writer takes a free
// stripe, moving on to the next one when it is busy, so it never waits. A reader first reads a
// stripe's record optimistically (retrying when its sequence moved); should writers keep it
// busy, the reader takes the stripe like a writer. A reader that has to wait for a stripe
// claims it first: writers pass a claimed stripe by, so the reader waits for one writer at
// most and cannot be starved by writers that take the stripe again and again. The
// distribution is only ever touched by the holder of the stripe: a record and its distribution
// change together, and the distribution needs no atomic access. A reset advances the
// generation; stripes of an older generation count as empty and are started afresh.
class SharedTimeStat {
public:
    // sample in the record's unit; micros the same span in microseconds, for the distribution.
    void add(int64_t sample, [[maybe_unused]] int64_t micros) {
        Stripe* held = &stripes_[stripeOfThisThread()];
        for (;;) {
            uint32_t seq = held->seq.load(std::memory_order_relaxed);
            if ((seq & (kHeld | kClaimed)) == 0 &&
                held->seq.compare_exchange_strong(seq, seq + kHeld, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                break;
            }
            held = held + 1 == std::end(stripes_) ? stripes_ : held + 1;
        }
        {
            Stripe& s = *held;
            // Optimistic readers must not see the new fields without the held sequence.
            std::atomic_thread_fence(std::memory_order_release);
            const uint32_t gen = gen_.load(std::memory_order_acquire);
            TimeStat t = s.stat;  // only writers change it, and this one holds the stripe
            if (s.gen != gen) {
                clearStat(&t);
                s.histogram.clear();
            }
            addSample(&t, sample);
            s.histogram.add(micros);
            publish(s, gen, t);
            // Read afresh: a reader may have claimed the stripe meanwhile, and keeps its claim.
            s.seq.store(s.seq.load(std::memory_order_relaxed) + (kStep - kHeld), std::memory_order_release);
        }
    }

    // The merged record of the current generation: every sample in it is there whole.
    void snapshot(TimeStat* out) {
        initTimeStat(out);
        const uint32_t gen = gen_.load(std::memory_order_acquire);
        for (Stripe& s : stripes_) {
            TimeStat t{0, -1, 0, 0.0, 0.0};
            if (readStripe(s, gen, &t)) merge(out, t);
        }
    }

    // The merged distribution of the current generation. Each stripe is held while it is
    // copied, so the copy is whole; writers meanwhile move on to other stripes. A stripe that a
    // writer holds is claimed and visited again after the others, so that the waits for
    // writers overlap.
    void distribution(Histogram* out) {
        out->clear();
        if (kHistograms) {
            static_assert(kStripes == 64, "one bit per stripe");
            const uint32_t gen = gen_.load(std::memory_order_acquire);
            uint64_t pending = ~uint64_t{0};
            for (unsigned spins = 0; pending != 0; ++spins) {
                for (uint64_t left = pending; left != 0; left &= left - 1) {
                    const auto i = static_cast<unsigned>(std::countr_zero(left));
                    Stripe& s = stripes_[i];
                    if (!tryHold(s)) continue;
                    if (s.gen == gen && s.stat.count > 0) mergeInto(out, s.histogram);
                    release(s);
                    pending &= ~(uint64_t{1} << i);
                }
                if (pending == 0) break;
                if (spins < 64) relax(); else sched_yield();
            }
        }
    }

    void reset() { gen_.fetch_add(1, std::memory_order_acq_rel); }

private:
    // What a stripe keeps in a build without distributions.
    struct NoHistogram {
        void clear() {}
        void add(int64_t) {}
    };
    static void mergeInto(Histogram* out, const Histogram& h) { out->merge(h); }
    static void mergeInto(Histogram*, const NoHistogram&) {}
    // The sequence: bit 0 while the stripe is held, bit 1 while a reader claims it, and above
    // them a count of the holds, which optimistic readers compare.
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kClaimed = 2;
    static constexpr uint32_t kStep = 4;

    struct alignas(64) Stripe {
        std::atomic<uint32_t> seq{0};
        uint32_t gen = 0;  // written under seq, as is stat
        TimeStat stat{0, -1, 0, 0.0, 0.0};
        // Read and written only by the holder of seq; valid when gen is current.
        [[no_unique_address]] std::conditional_t<kHistograms, Histogram, NoHistogram> histogram{};
    };

    template <class T>
    static T peek(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    }
    template <class T>
    static void poke(T& field, T value) {
        std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
    }

    static void publish(Stripe& s, uint32_t gen, const TimeStat& t) {
        poke(s.gen, gen);
        poke(s.stat.count, t.count);
        poke(s.stat.min, t.min);
        poke(s.stat.max, t.max);
        poke(s.stat.total, t.total);
        poke(s.stat.sumSq, t.sumSq);
    }

    // Takes the stripe for a reader, claiming it while a writer holds it so that no other
    // writer takes it next.
    static void hold(Stripe& s) {
        for (unsigned spins = 0; !tryHold(s); ++spins) {
            if (spins < 64) relax(); else sched_yield();
        }
    }

    static bool tryHold(Stripe& s) {
        uint32_t seq = s.seq.load(std::memory_order_relaxed);
        if ((seq & kHeld) == 0)
            return s.seq.compare_exchange_strong(seq, seq | kHeld, std::memory_order_acquire, std::memory_order_relaxed);
        if ((seq & kClaimed) == 0) s.seq.fetch_or(kClaimed, std::memory_order_relaxed);
        return false;
    }

    // Lets a held stripe go, and with it the claim: another waiting reader claims it again.
    static void release(Stripe& s) {
        const uint32_t seq = s.seq.load(std::memory_order_relaxed);
        s.seq.store((seq + (kStep - kHeld)) & ~kClaimed, std::memory_order_release);
    }

    // The stripe's record when it belongs to generation gen and holds samples.
    static bool readStripe(Stripe& s, uint32_t gen, TimeStat* t) {
        uint32_t stripeGen = 0;
        bool whole = false;
        for (int attempt = 0; attempt < 16 && !whole; ++attempt) {
            const uint32_t before = s.seq.load(std::memory_order_acquire);
            if ((before & kHeld) != 0) {
                relax();
                continue;
            }
            stripeGen = peek(s.gen);
            *t = TimeStat{peek(s.stat.count), peek(s.stat.min), peek(s.stat.max), peek(s.stat.total),
                          peek(s.stat.sumSq)};
            std::atomic_thread_fence(std::memory_order_acquire);
            whole = s.seq.load(std::memory_order_relaxed) == before;
        }
        if (!whole) {
            hold(s);
            stripeGen = s.gen;
            *t = s.stat;
            release(s);
        }
        return stripeGen == gen && t->count > 0;
    }

    static void merge(TimeStat* out, const TimeStat& t) {
        if (out->count == 0 || t.min < out->min) out->min = t.min;
        if (t.max > out->max) out->max = t.max;
        out->count += t.count;
        out->total += t.total;
        out->sumSq += t.sumSq;
    }

    Stripe stripes_[kStripes];
    std::atomic<uint32_t> gen_{0};
};

// The three time statistics with their distributions stay within a megabyte.
static_assert(3 * sizeof(SharedTimeStat) <= 1u << 20);

}  // namespace jvmprof
