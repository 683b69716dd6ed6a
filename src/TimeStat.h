// The time statistic record, and the shared accumulators that the statistic groups keep
// their counters and records in.
#pragma once

#include <jni.h>
#include <pthread.h>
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
    // pthread_self() is the thread's control block, a stable per-thread address; thread_local
    // would allocate on first use in a dlopen'ed library, which a callback must not do.
    auto id = reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self()));
    return static_cast<unsigned>(((id >> 12) * 0x9E3779B97F4A7C15ull) >> 58) & (kStripes - 1);
}

inline void relax() { __builtin_ia32_pause(); }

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
// Each stripe is a tiny try-lock: its sequence is odd while a thread holds it. A writer takes
// a free stripe, moving on to the next one when it is busy, so it never waits; a reader takes
// every stripe in turn, so writers that keep coming cannot starve it. A reset advances the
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
            const uint32_t gen = gen_.load(std::memory_order_acquire);
            if (s.gen != gen) {
                initTimeStat(&s.stat);
                s.gen = gen;
            }
            addToTimeStat(&s.stat, sample);
            s.seq.store(seq + 2, std::memory_order_release);
            return;
        }
    }

    // The merged record of the current generation: every sample in it is there whole.
    void snapshot(TimeStat* out) {
        initTimeStat(out);
        const uint32_t gen = gen_.load(std::memory_order_acquire);
        for (Slot& s : slots_) {
            uint32_t seq = s.seq.load(std::memory_order_relaxed);
            for (unsigned spins = 0; (seq & 1) != 0 ||
                                     !s.seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                                  std::memory_order_relaxed);
                 ++spins) {
                if (spins < 64) relax(); else sched_yield();
                seq = s.seq.load(std::memory_order_relaxed);
            }
            const bool current = s.gen == gen;
            const TimeStat t = s.stat;
            s.seq.store(seq + 2, std::memory_order_release);
            if (!current || t.count == 0) continue;
            if (out->count == 0 || t.min < out->min) out->min = t.min;
            if (t.max > out->max) out->max = t.max;
            out->count += t.count;
            out->total += t.total;
            out->sumSq += t.sumSq;
        }
    }

    void reset() { gen_.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct alignas(64) Slot {
        std::atomic<uint32_t> seq{0};
        uint32_t gen = 0;  // both guarded by seq, as is stat
        TimeStat stat{0, -1, 0, 0.0, 0.0};
    };

    Slot slots_[kStripes];
    std::atomic<uint32_t> gen_{0};
};

}  // namespace jvmprof
