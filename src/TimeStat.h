// The time statistic record, its microsecond distribution, and the shared accumulators that
// the statistic groups keep their counters, records and distributions in.
#pragma once

#include <jni.h>
#include <sched.h>
#include <linux/rseq.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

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

// Where the thread's rseq area lies, from the thread pointer. glibc's dynamic loader, which every
// process has, defines it (glibc 2.35 on; <sys/rseq.h> declares it too, not weak): a weak
// reference leaves the library needing libc alone, and tells an older glibc by its absence.
[[gnu::weak]] extern const ptrdiff_t __rseq_offset;  // NOLINT(bugprone-reserved-identifier): glibc's name

namespace jvmprof {

// The words that callbacks read at every event and only setDebug, the level calls and the
// library's loading write, together on a cache line of their own: an event's checks cost that one line, and since no
// callback writes it, it stays in every core's cache. What each group's words mean is said where
// the group uses them.
struct alignas(64) Switches {
    std::atomic<int32_t> debug{0};
    std::atomic<uint32_t> gc{0};          // GCData's marks
    std::atomic<uint32_t> threads{0};     // ThreadData's marks
    std::atomic<uint32_t> monitor{0};     // MonitorData's marks and generation
    std::atomic<int64_t> monitorOnAt{0};  // MonitorData's latest switch-on, once needed
    std::atomic<uint32_t> contention{0};  // ContentionData's marks and generation
    // Nonzero where RDPID gives the processor's number, found when the library is loaded: then
    // choosing a stripe reads no memory at all.
    std::atomic<uint32_t> cpuByRdpid{0};
    std::atomic<int64_t> contentionOnSince{0};
    // Where the thread's rseq area keeps its processor's number, from the thread pointer: found
    // when the library is loaded (or at the first choice of a stripe in a program that has the
    // header alone), so that choosing a stripe reads this line, not glibc's variable through the
    // library's GOT; 0 until found, and without rseq.
    std::atomic<intptr_t> rseqCpuAt{0};
    // The generations of the agent's time statistics (TimeStatSlot), which every add reads.
    std::atomic<uint32_t> timeGens[4]{};
};
static_assert(sizeof(Switches) == 64);

// Where each of the agent's time statistics keeps its generation on the switches line; a time
// statistic of any other program keeps it in the object (kOwnGeneration).
enum TimeStatSlot : unsigned {
    kGcIntervalGeneration,
    kGcDurationGeneration,
    kWaitTimeGeneration,
    kBlockedTimeGeneration,
    kOwnGeneration,
};
static_assert(kOwnGeneration == std::extent_v<decltype(Switches::timeGens)>);
inline constinit Switches switches;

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

// A sample's bucket and the value that the sum and the maximum take: a negative span (a wall
// clock set back) counts as 0.
struct Placed {
    uint64_t bucket;
    uint64_t value;
};

inline Placed place(int64_t micros) {
    const auto v = static_cast<uint64_t>(micros);
    if (isUsualSpan(v)) [[likely]] return {usualBucket(v), v};
    return {bucketOf(micros), micros < 0 ? 0 : v};
}

struct Histogram {
    uint64_t counts[kBuckets];
    uint64_t sum;  // of the samples, us
    uint64_t max;  // the largest sample, us; 0 while empty

    void clear() { std::memset(this, 0, sizeof *this); }

    void add(int64_t micros) {
        const Placed p = place(micros);
        ++counts[p.bucket];
        sum += p.value;
        if (p.value > max) max = p.value;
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
// stripes on their own cache lines; a callback takes the stripe of the processor it runs on, so
// that threads running at the same time rarely share one, and a stripe's lines mostly stay in
// one core's cache. Readers merge the stripes.
inline constexpr unsigned kStripes = 64;

// The processor's number that the kernel keeps in the thread's rseq area, at bytes from the
// thread pointer: negative while the area is not registered.
inline int32_t rseqCpu(intptr_t at) {
#if defined(__x86_64__)
    int32_t cpu;
    __asm__("movl %%fs:(%1), %0" : "=r"(cpu) : "r"(at));
    return cpu;
#else
    const auto* field = static_cast<const char*>(__builtin_thread_pointer()) + at;
    return static_cast<int32_t>(__atomic_load_n(reinterpret_cast<const uint32_t*>(field), __ATOMIC_RELAXED));
#endif
}

#if defined(__x86_64__)
// The processor's number that the kernel keeps in TSC_AUX for RDPID (the node is above bit 12).
inline unsigned rdpidCpu() {
    uint64_t aux;
    __asm__ __volatile__("rdpid %0" : "=r"(aux));
    return static_cast<unsigned>(aux) & 0xfff;
}
#endif

// Where the processor's number is, from the thread pointer, or 0 without glibc's rseq area.
inline intptr_t rseqCpuField() {
    if (&__rseq_offset == nullptr) return 0;
    return static_cast<intptr_t>(__rseq_offset) + static_cast<intptr_t>(offsetof(struct rseq, cpu_id));
}

// Without rseq (an old glibc or kernel, valgrind, qemu): every thread runs on a stack of its own
// that overlaps no other thread's, so the address of a frame tells threads apart. The first
// choice also looks for the rseq area (every thread has it at the same place, or none has).
[[gnu::noinline, gnu::cold]] inline unsigned slowStripe() {
    const intptr_t at = rseqCpuField();
    if (at != 0) {
        // Written only while unknown: where rseq is not registered (qemu), this path runs at
        // every event and must not write.
        if (switches.rseqCpuAt.load(std::memory_order_relaxed) == 0)
            switches.rseqCpuAt.store(at, std::memory_order_relaxed);
        const int32_t cpu = rseqCpu(at);
        if (cpu >= 0) return static_cast<unsigned>(cpu) & (kStripes - 1);
    }
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return static_cast<unsigned>(((frame >> 16) * 0x9E3779B97F4A7C15ull) >> 58) & (kStripes - 1);
}

inline unsigned stripeOfThisThread() {
    // The kernel gives the processor's number to RDPID, and keeps it in the thread's rseq area,
    // which glibc registers for every thread: one instruction or one load, no call, nothing
    // allocated (thread_local would allocate on first use in a dlopen'ed library, as a callback
    // must not). RDPID comes first: the rseq area's line is as cold as the agent's own at an
    // event of a busy server. A thread moved to another processor meanwhile only shares a
    // stripe for a moment; the stripe's lock keeps it exact.
#if defined(__x86_64__)
    if (switches.cpuByRdpid.load(std::memory_order_relaxed) != 0) [[likely]] return rdpidCpu() & (kStripes - 1);
#endif
    const intptr_t at = switches.rseqCpuAt.load(std::memory_order_relaxed);
    if (at != 0) [[likely]] {
        const int32_t cpu = rseqCpu(at);
        if (cpu >= 0) [[likely]] return static_cast<unsigned>(cpu) & (kStripes - 1);
    }
    return slowStripe();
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

// A 64-bit event counter. Increments are one relaxed fetch_add on the processor's stripe;
// a reset records the current sum as the new zero, so it never races with an increment:
// each increment lands either before or after the reset, none is lost.
class SharedCounter {
public:
    void add() { addAt(stripeOfThisThread()); }

    // For a callback with other work to do: it chooses its stripe first and starts fetching the
    // stripe's line, which comes in (from memory, or from the core that last wrote it) while the
    // callback works; the add may come after the thread moved, and is exact all the same.
    void prefetch(unsigned stripe) const { __builtin_prefetch(&stripes_[stripe]); }
    void addAt(unsigned stripe) { stripes_[stripe].n.fetch_add(1, std::memory_order_relaxed); }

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
        initTimeStat(out);
        forEachHeld([out](const Stripe& s) {
            const int64_t min = minOf(s);
            if (out->count == 0 || min < out->min) out->min = min;
            if (s.max > out->max) out->max = s.max;
            out->count += s.count;
            out->total += s.total;
            out->sumSq += s.sumSq;
        });
    }

    // The merged distribution of the current generation.
    void distribution(Histogram* out) {
        out->clear();
        forEachHeld([out](const Stripe& s) {
            for (unsigned i = 0; i < kBuckets; ++i) out->counts[i] += s.buckets[i];
            out->sum += s.sum;
            if (s.maxMicros > out->max) out->max = s.maxMicros;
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
// One of the agent's own time statistics, its generation on the switches line.
template <TimeStatSlot Slot>
using AgentTimeStat = BasicSharedTimeStat<SpinThenYield, Slot>;

// The agent's four time statistics with their distributions stay within 1.1 MiB.
static_assert(kOwnGeneration * sizeof(AgentTimeStat<kWaitTimeGeneration>) <= 1152u << 10);

}  // namespace jvmprof
