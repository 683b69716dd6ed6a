// The agent's switchboard: the debug switch, switching JVM TI events and reporting their
// errors, the stat data array handed to Java, and the one mechanism that every statistic
// group uses to apply a level call.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdarg>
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
// caller holds the turn applies wishes until none is left. A caller that finds the turn
// taken leaves its wish to the holder and returns, so no thread ever waits for another.
// Resets are never lost when wishes merge: each wish adds the statistics it switches off to
// the pending resets, and the holder applies them all.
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
        wish_.store(ticket << 32 | marks, std::memory_order_release);
        for (;;) {
            if (turn_.exchange(true, std::memory_order_acquire)) return;
            uint64_t done = applied_;
            for (uint64_t next; (next = wish_.load(std::memory_order_acquire)) != done;) {
                done = next;
                const uint32_t want = static_cast<uint32_t>(next);
                apply(want, (resets_.exchange(0, std::memory_order_acq_rel) | ~want) & all);
            }
            applied_ = done;
            turn_.store(false, std::memory_order_release);
            if (wish_.load(std::memory_order_acquire) == done) return;
        }
    }

private:
    // Reads the identifier array: a null array reads as empty; false when the elements
    // cannot be had (the JVM's pending exception is left to the caller).
    static bool readMarks(JNIEnv* env, jintArray ids, int first, int count, uint32_t* marks);

    std::atomic<uint64_t> tickets_{0};
    std::atomic<uint64_t> wish_{0};
    std::atomic<uint32_t> resets_{0};
    std::atomic<bool> turn_{false};
    uint64_t applied_ = 0;  // touched only by the holder of the turn
};

}  // namespace jvmprof
