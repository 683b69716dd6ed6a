// The agent's switchboard: the debug switch, switching JVM TI events and reporting their
// errors, the stat data array handed to Java, and the one mechanism that every statistic
// group uses to apply a level call.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "TimeStat.h"

extern "C" {

JNIEXPORT void setDebug(int value);
JNIEXPORT int isDebug();

JNIEXPORT void enableEvent(int event);
JNIEXPORT void disableEvent(int event);
JNIEXPORT void processReturnValue(int error);

JNIEXPORT jlongArray makeStatData(JNIEnv* env, TimeStat* stat);

}  // extern "C"

namespace jvmprof {

inline constexpr int kNoEvent = 0;

// One console text: a single formatted write to standard output, then a flush.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
// The same without a flush: the text goes out with the next flush of standard output.
[[gnu::format(printf, 1, 2)]] void sayUnflushed(const char* format, ...);
// The texts print 64-bit values (jlong, int64_t) with %ld: long is 64 bits, as on 64-bit Linux.
static_assert(sizeof(long) == sizeof(int64_t) && sizeof(jlong) == sizeof(int64_t));

// A counted event: adds one, then while debugging writes text (one %d) with the new count.
void countEvent(SharedCounter& counter, const char* text);
// A counter as Java reads it: while debugging, writes text (one %ld) with the value first.
jlong readCount(const SharedCounter& counter, const char* text);

// The event flag pattern: an event is switched only when the agent's own record of it
// changes, and the record follows the request whatever JVM TI answered. Returns true when
// the flag went from off to on. Callers are serialised by LevelSwitch.
bool setEventFlag(std::atomic<int16_t>& flag, int wanted, int event);

// Applies the level calls of one category one at a time, without holding a lock across the
// JNI and JVM TI calls that a level change makes: a caller publishes its wish, and whichever
// caller holds the turn applies the newest wish. A caller returns once a wish published at or
// after its own has been applied, so its call has taken effect when it returns; while it
// waits it holds nothing, and it waits only for another level call, never for a callback.
// Wishes merge without losing resets: each wish adds the statistics it switches off to the
// pending resets, and the applying caller performs them all. The newest applied wish is the
// category's enabled set; nothing else needs to keep the marks, except where a callback reads
// them (MonEnabled).
class LevelSwitch {
public:
    // apply(marks, resets): bit i of marks is set when identifier first + i is enabled,
    // bit i of resets when that statistic is to be reset.
    template <class Apply>
    void request(JNIEnv* env, jintArray ids, int first, int count, Apply apply) {
        uint32_t marks = 0;
        if (!readMarks(env, ids, first, count, &marks)) return;
        const uint32_t all = (1u << count) - 1;
        resets_.fetch_or(~marks & all, std::memory_order_acq_rel);
        const uint64_t ticket = tickets_.fetch_add(1, std::memory_order_relaxed) + 1;
        // Wishes only grow newer: an older wish that finds a newer one published is taken over
        // by it, as though it had come first.
        uint64_t seen = wish_.load(std::memory_order_relaxed);
        while ((seen >> kMarkBits) < ticket &&
               !wish_.compare_exchange_weak(seen, ticket << kMarkBits | marks, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
        }
        for (unsigned spins = 0; done_.load(std::memory_order_acquire) < ticket; ++spins) {
            if (!turn_.exchange(true, std::memory_order_acquire)) {
                for (uint64_t next; (next = wish_.load(std::memory_order_acquire)) >> kMarkBits >
                                    done_.load(std::memory_order_relaxed);) {
                    const auto want = static_cast<uint32_t>(next & ((1u << kMarkBits) - 1));
                    apply(want, (resets_.exchange(0, std::memory_order_acq_rel) | ~want) & all);
                    done_.store(next >> kMarkBits, std::memory_order_release);
                }
                turn_.store(false, std::memory_order_release);
            } else if (spins < 64) {
                relax();
            } else {
                sched_yield();
            }
        }
    }

private:
    // Reads the identifier array: a null array reads as empty; false when the elements
    // cannot be had (the JVM's pending exception is left to the caller).
    static bool readMarks(JNIEnv* env, jintArray ids, int first, int count, uint32_t* marks);

    std::atomic<uint64_t> tickets_{0};
    // Tickets have 56 bits: at a million level calls a second they last two thousand years.
    static constexpr unsigned kMarkBits = 8;
    std::atomic<uint64_t> wish_{0};  // ticket << kMarkBits | marks of the newest wish
    std::atomic<uint64_t> done_{0};  // ticket of the last wish applied
    std::atomic<uint32_t> resets_{0};
    std::atomic<bool> turn_{false};
};

}  // namespace jvmprof
