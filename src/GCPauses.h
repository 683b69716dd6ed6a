// The most recent collection pauses, each as its start and end on the agent's clock in
// microseconds, numbered from 0 in the order they ended, for the companion to name by the JVM's
// own GC notifications. The collection callbacks write them; Java reads them through
// JvmpiStatistics.
#pragma once

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace jvmprof {

inline constexpr unsigned kPauseRing = 1024;

// What a reader of the ring does between the two words of each slot it copies: the agent's goes
// straight on; tests give their own, to write the ring at that moment.
struct StraightOn {
    template <class Ring>
    static void betweenWords(Ring&, uint64_t) {}
};

// The latest kPauseRing pauses. One writer at a time (the collection callbacks never overlap),
// any number of readers, no lock: a reader learns afterwards which of its copies a writer may
// have torn, and leaves them out.
template <class Between = StraightOn>
class BasicPauseRing {
public:
    // At a safepoint, with no lock and no allocation.
    void record(int64_t startMicros, int64_t endMicros) {
        const uint64_t s = written_.load(std::memory_order_relaxed);
        begun_.store(s + 1, std::memory_order_relaxed);
        // A reader that sees this pause's values in the slot sees begun with them, and so knows
        // that the older pause there is gone.
        std::atomic_thread_fence(std::memory_order_release);
        Slot& slot = slots_[s % kPauseRing];
        slot.start.store(startMicros, std::memory_order_relaxed);
        slot.end.store(endMicros, std::memory_order_relaxed);
        written_.store(s + 1, std::memory_order_release);
    }

    // The pauses from number from on, into out (at most kPauseRing of {start, end}); their count.
    // *first is the number of the first one copied, *next the number of the next pause to come.
    unsigned read(uint64_t from, uint64_t* first, uint64_t* next, int64_t (*out)[2]) {
        const uint64_t w = written_.load(std::memory_order_acquire);
        uint64_t lo = std::min(from, w);
        if (w > kPauseRing) lo = std::max(lo, w - kPauseRing);
        for (uint64_t s = lo; s < w; ++s) {
            const Slot& slot = slots_[s % kPauseRing];
            out[s - lo][0] = slot.start.load(std::memory_order_relaxed);
            Between::betweenWords(*this, s);
            out[s - lo][1] = slot.end.load(std::memory_order_relaxed);
        }
        // Pauses recorded meanwhile, and one being recorded, may have written over the oldest copied.
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t now = begun_.load(std::memory_order_relaxed);
        uint64_t valid = lo;
        if (now > kPauseRing) valid = std::max(lo, now - kPauseRing);
        valid = std::min(valid, w);
        const auto n = static_cast<unsigned>(w - valid);
        if (valid > lo) std::memmove(out, out + (valid - lo), n * sizeof *out);
        *first = valid;
        *next = w;
        return n;
    }

private:
    friend Between;

    struct Slot {
        std::atomic<int64_t> start{0};
        std::atomic<int64_t> end{0};
    };

    Slot slots_[kPauseRing];
    // The number of pauses recorded: pause s lies in slot s % kPauseRing until pause s + kPauseRing.
    std::atomic<uint64_t> written_{0};
    // Raised before a pause's slot is written, so that a reader can tell which copies may be torn.
    std::atomic<uint64_t> begun_{0};
};

// Only the collection callbacks call it, which never overlap.
void recordPause(int64_t startMicros, int64_t endMicros);

// The pauses from number from on as Java reads them: {next, first, start of first, end of first,
// start, end, ...} for the pauses first to next - 1 that the ring still holds; first > from where
// the ring has written over older ones. Null when the array cannot be created.
jlongArray pausesData(JNIEnv* env, jlong from);

}  // namespace jvmprof
