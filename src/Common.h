// The agent's switchboard: the debug switch, the JVM TI environment that events are switched
// through, switching them and reporting their errors, the arrays handed to Java, and the one
// level operation that every statistic group applies its level calls with.
#pragma once

#include <jni.h>
#include <jvmti.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Histogram.h"
#include "SharedCounter.h"
#include "Stripes.h"
#include "Switches.h"
#include "TimeStat.h"

extern "C" {

// The process's one JVM TI environment; null until the start-up has obtained it. Kept here, where
// events are switched through it, so that switching calls nothing back in the module that wires
// the agent to the JVM.
JNIEXPORT extern jvmtiEnv* jvmti_interface;

JNIEXPORT void setDebug(int value);
JNIEXPORT int isDebug();

JNIEXPORT void enableEvent(int event);
JNIEXPORT void disableEvent(int event);
JNIEXPORT void processReturnValue(int error);

JNIEXPORT jlongArray makeStatData(JNIEnv* env, TimeStat* stat);

}  // extern "C"

namespace jvmprof {

inline bool debugging() { return switches.debug.load(std::memory_order_relaxed) != 0; }

}  // namespace jvmprof

// A trace text: as jvmprof::say or sayUnflushed, written only while debugging, the flag read
// afresh for each text. Macros, so that while debugging is off a text costs a callback one load
// and a branch, kept apart from the event's own path, its arguments (a count summed over its
// stripes, say) are worked out only for a text that is written, and the compiler still checks
// each format against its arguments.
#define JVMPROF_TRACE(...) (__builtin_expect(jvmprof::debugging(), false) ? jvmprof::say(__VA_ARGS__) : void())
#define JVMPROF_TRACE_UNFLUSHED(...) \
    (__builtin_expect(jvmprof::debugging(), false) ? jvmprof::sayUnflushed(__VA_ARGS__) : void())

namespace jvmprof {

// Holds a POSIX mutex for a scope: the agent's locks are all of that kind (see GroupLevel::lock).
class Hold {
public:
    explicit Hold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Hold() { pthread_mutex_unlock(&mutex_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// The environment as the start-up published it: a native method that Java calls may see it whole
// or not at all, never half written.
inline jvmtiEnv* agentEnvironment() {
    return std::atomic_ref<jvmtiEnv*>(jvmti_interface).load(std::memory_order_acquire);
}
inline void publishEnvironment(jvmtiEnv* env) {
    std::atomic_ref<jvmtiEnv*>(jvmti_interface).store(env, std::memory_order_release);
}

// SetEventNotificationMode for all threads on the agent's environment; the JVM TI error code.
int switchEvent(jvmtiEventMode mode, int event);

// A time statistic as Java reads it: a new long array of the stat data array's five values, then
// the distribution's bucket counts, its sum and its largest sample in microseconds; null when the
// array cannot be had (the JVM's pending exception is left to the caller). When last holds exactly
// these values (an earlier answer that Java hands back), last itself, with nothing allocated.
jlongArray makeTimeStatisticData(JNIEnv* env, const TimeStat& record, const Histogram& distribution,
                                 jlongArray last = nullptr);
inline constexpr jsize kTimeStatisticLength = 5 + kBuckets + 2;
// The same values written into out, kTimeStatisticLength of them.
void timeStatisticValues(const TimeStat& record, const Histogram& distribution, jlong* out);

inline constexpr int kNoEvent = 0;

// A console text written whatever the debug flag: the agent's prefix and one formatted write to
// standard output, then a flush; the unflushed form leaves the text for the next flush. Formats
// are given without the prefix.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void sayUnflushed(const char* format, ...);
// The texts print 64-bit values (jlong, int64_t) with %ld: long is 64 bits, as on 64-bit Linux.
static_assert(sizeof(long) == sizeof(int64_t) && sizeof(jlong) == sizeof(int64_t));

// A 64-bit value as a trace text's %d shows it: its low 32 bits, as a signed int.
inline int traceInt(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// A counted event: adds one (to the given stripe, or this processor's), then traces text (one %d)
// with the new count, flushed. Inline: it is each counting callback's whole work.
[[gnu::format(printf, 2, 0)]] inline void countEvent(SharedCounter& counter, const char* text,
                                                     unsigned stripe = stripeOfThisThread()) {
    counter.addAt(stripe);
    JVMPROF_TRACE(text, traceInt(counter.value()));
}
// A counter as Java reads it: traces text (one %ld) with the value, flushed, and returns it.
[[gnu::format(printf, 2, 0)]] jlong readCount(const SharedCounter& counter, const char* text);
// The same for a statistic whose group reads its marks: while off it reads its reset value, 0.
[[gnu::format(printf, 3, 0)]] jlong readCount(const SharedCounter& counter, bool on, const char* text);

// The event flag pattern: an event is switched only when the agent's own record of it
// changes, and the record follows the request whatever JVM TI answered. Returns true when
// the flag went from off to on. Callers hold their group's level lock.
bool setEventFlag(std::atomic<int16_t>& flag, int wanted, int event);

// One JVM TI event that a group switches: the setter of its event flag, and the statistics
// that need the event (bit i stands for the group's identifier first + i).
struct GroupEvent {
    void (*set)(int wanted);
    uint32_t neededBy;
};

// The level operation of one statistic group, and its lock. A level call is applied in one
// order in every group: marks, events off, resets, events on. The marks come first, so that a
// callback that reads them stops adding to a statistic before it is reset; the events go off
// before the resets, so that an event the JVM delivers while its disable is under way lands
// before the reset, not after it; the events come on last, once what they feed is reset.
struct GroupLevel {
    int first;                       // the group's first identifier
    int count;                       // how many identifiers follow from it
    void (*mark)(uint32_t marks);    // publishes the enabled set; null when no callback reads it
    void (*reset)(uint32_t resets);  // resets the statistics whose bits are set
    GroupEvent events[3];            // entries without a setter are unused
    // The statistics that are reset again when switched on from off: those whose callbacks read
    // their marks. Such a callback that read its mark just before the call that switched the
    // statistic off may still add after that call's reset, and a late count must not carry over
    // into the next time the statistic is on. (While it is off, its getter reads the reset value
    // whatever came late.)
    uint32_t freshWhenOn = 0;
    uint32_t applied = 0;            // the marks of the last level call; under the lock
    // A POSIX mutex rather than a JVM TI raw monitor: it takes no JVM TI call to create or to
    // enter, so start-up and every level call keep their calls and failures as they are, and a
    // thread waiting for it waits in native code just as it would for a raw monitor. (It is what
    // std::mutex wraps, without the C++ runtime that std::mutex's error path would bring into a
    // library that needs libc alone.)
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

// The identifiers first to first + count - 1 in a setLevel call's array, as bits from bit 0; a
// null array reads as none. False when the array's elements cannot be had (the JVM's pending
// exception is left to the caller).
bool readMarks(JNIEnv* env, jintArray ids, int first, int count, uint32_t* marks);

// Sets the group as one setLevel call asks: bit i of the marks is set when identifier
// first + i is in the array; every statistic left out is reset. A null array reads as empty;
// an array whose elements cannot be had changes nothing (the JVM's pending exception is left
// to the caller).
void applyLevel(GroupLevel& group, JNIEnv* env, jintArray ids);

}  // namespace jvmprof
