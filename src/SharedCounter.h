// A 64-bit event counter that many threads add to, spread over the processors' stripes.
#pragma once

#include <atomic>
#include <cstdint>

#include "Stripes.h"

namespace jvmprof {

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

}  // namespace jvmprof
