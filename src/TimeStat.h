// The time statistic record, and the shared accumulators that the statistic groups keep
// their counters and records in.
#pragma once

#include <jni.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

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
    void add() { lines_[stripeOfThisThread()].n.fetch_add(1, std::memory_order_relaxed); }

    int64_t value() const {
        // base_ is acquired first, so every stripe read below is at least what the reset saw.
        int64_t base = base_.load(std::memory_order_acquire);
        return sum() - base;
    }

    void reset() { base_.store(sum(), std::memory_order_release); }

private:
    int64_t sum() const {
        uint64_t s = 0;
        for (const Line& line : lines_) s += static_cast<uint64_t>(line.n.load(std::memory_order_relaxed));
        return static_cast<int64_t>(s);
    }

    struct alignas(64) Line {
        std::atomic<int64_t> n{0};
    };
    Line lines_[kStripes];
    std::atomic<int64_t> base_{0};
};

// A TimeStat that many threads add to and any thread reads as one consistent record.
// Each stripe is a seqlock whose sequence is odd while a writer holds it. A writer takes a free
// stripe, moving on to the next one when it is busy, so it never waits. A reader first reads a
// stripe optimistically (retrying when its sequence moved); should writers keep it busy, the
// reader takes the stripe like a writer, so that it cannot be starved. A reset advances the
// generation; stripes of an older generation count as empty and are started afresh.
class SharedTimeStat {
public:
    void add(int64_t sample) {
        for (unsigned i = stripeOfThisThread();; i = (i + 1) & (kStripes - 1)) {
            Slot& s = slots_[i];
            uint32_t seq = s.seq.load(std::memory_order_relaxed);
            if ((seq & 1) != 0 ||
                !s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                continue;
            }
            // Optimistic readers must not see the new fields without the odd sequence.
            std::atomic_thread_fence(std::memory_order_release);
            const uint32_t gen = gen_.load(std::memory_order_acquire);
            TimeStat t = s.stat;  // only writers change it, and this one holds the stripe
            if (s.gen != gen) initTimeStat(&t);
            addToTimeStat(&t, sample);
            publish(s, gen, t);
            s.seq.store(seq + 2, std::memory_order_release);
            return;
        }
    }

    // The merged record of the current generation: every sample in it is there whole.
    void snapshot(TimeStat* out) {
        initTimeStat(out);
        const uint32_t gen = gen_.load(std::memory_order_acquire);
        for (Slot& s : slots_) {
            TimeStat t;
            if (readStripe(s, gen, &t)) merge(out, t);
        }
    }

    void reset() { gen_.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct alignas(64) Slot {
        std::atomic<uint32_t> seq{0};
        uint32_t gen = 0;  // written under seq, as is stat
        TimeStat stat{0, -1, 0, 0.0, 0.0};
    };

    template <class T>
    static T peek(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    }
    template <class T>
    static void poke(T& field, T value) {
        std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
    }

    static void publish(Slot& s, uint32_t gen, const TimeStat& t) {
        poke(s.gen, gen);
        poke(s.stat.count, t.count);
        poke(s.stat.min, t.min);
        poke(s.stat.max, t.max);
        poke(s.stat.total, t.total);
        poke(s.stat.sumSq, t.sumSq);
    }

    // The stripe's record when it belongs to generation gen and holds samples.
    static bool readStripe(Slot& s, uint32_t gen, TimeStat* t) {
        uint32_t slotGen = 0;
        bool whole = false;
        for (int attempt = 0; attempt < 16 && !whole; ++attempt) {
            const uint32_t before = s.seq.load(std::memory_order_acquire);
            if ((before & 1) != 0) {
                relax();
                continue;
            }
            slotGen = peek(s.gen);
            *t = TimeStat{peek(s.stat.count), peek(s.stat.min), peek(s.stat.max), peek(s.stat.total),
                          peek(s.stat.sumSq)};
            std::atomic_thread_fence(std::memory_order_acquire);
            whole = s.seq.load(std::memory_order_relaxed) == before;
        }
        if (!whole) {
            uint32_t seq = s.seq.load(std::memory_order_relaxed);
            for (unsigned spins = 0; (seq & 1) != 0 ||
                                     !s.seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                                  std::memory_order_relaxed);
                 ++spins) {
                if (spins < 64) relax(); else sched_yield();
                seq = s.seq.load(std::memory_order_relaxed);
            }
            slotGen = s.gen;
            *t = s.stat;
            s.seq.store(seq + 2, std::memory_order_release);
        }
        return slotGen == gen && t->count > 0;
    }

    static void merge(TimeStat* out, const TimeStat& t) {
        if (out->count == 0 || t.min < out->min) out->min = t.min;
        if (t.max > out->max) out->max = t.max;
        out->count += t.count;
        out->total += t.total;
        out->sumSq += t.sumSq;
    }

    Slot slots_[kStripes];
    std::atomic<uint32_t> gen_{0};
};

}  // namespace jvmprof
