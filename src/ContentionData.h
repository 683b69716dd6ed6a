// Contended monitor enters, a group of its own beside the four categories: the enters that had
// to block for their monitor (21), how long each blocked (22: a millisecond record and a
// microsecond distribution) and the classes of the monitors fought over (23: a bounded table).
// Switched and read through JvmpiContention's native methods, never through JvmpiJni's.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "TimeStat.h"

// Internal to the library: only the callbacks and JvmpiContention's natives are exported.
namespace jvmprof {

void initContentionData();
void setContentionLevel(JNIEnv* env, jintArray ids);
void setMonitorContendedEnter(int wanted);
void setMonitorContendedEntered(int wanted);

jlong contendedEnters();
// The record of 22 as getStatData gives records; null when the array cannot be had.
jlongArray contendedEnterTime(JNIEnv* env);

// The class table: slots that a class keeps for the agent's life once it has one (its JVM TI
// tag is the slot + 1), then one entry that sums every class that came when all were taken.
inline constexpr unsigned kClassSlots = 254;
inline constexpr unsigned kOtherClasses = kClassSlots;

// What monitor_contended_enter does beside its storage call, in two steps around it. The first
// looks the monitor's class up when the table is on and makes the start token to keep in the
// thread's JVM TI thread-local storage (null when neither time nor the table is on); no memory is
// behind the pointer value: bit 63 is set, which no monitor-wait token has, so neither path takes
// the other's token for its own. It also starts fetching the line of the processor's count, which
// comes in meanwhile; the second step counts the enter.
struct EnterBegun {
    void* token;
    unsigned stripe;  // of the count
    bool counted;     // 21 was on
};
EnterBegun contendedEnterBegins(jvmtiEnv* jvmti, JNIEnv* jni, jobject object);
void contendedEnterCounted(const EnterBegun& begun);

// True for a token that contendedEnterBegins made.
inline bool isContendedEnterToken(const void* token) {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)) >> 63) != 0;
}

// What monitor_contended_entered does with the token it took (null when there was none), in two
// steps around the storage call that clears it. The first reads the clock and checks the token:
// none that is older than the switch that last turned the events on counts. It starts fetching
// the lines the second writes (the processor's stripe of the time blocked, its bucket, the
// class's row), which come in while the JVM clears the slot; the second adds the time blocked
// and the table's entry.
struct EnterEnding {
    uint32_t level;   // the marks the token was checked under; 0: nothing to add
    unsigned stripe;  // of the time blocked
    unsigned slot;    // in the class table
    int64_t millis;   // the record's sample
    Placed micros;    // the distribution's and the table's
};
EnterEnding contendedEnterEnding(const void* token);
void contendedEnterEnded(const EnterEnding& ending);

void contendedEnterTimeDistribution(Histogram* out);

// The table as Java reads it: count, total and longest time in microseconds for each slot in
// use, in slot order, then the same three for the other classes. Null when the array cannot be had.
jlongArray contendedClassTable(JNIEnv* env);

// The class that holds slot, found by its tag; null when the class is gone (unloaded) or the
// slot is not in use.
jobject contendedClass(jvmtiEnv* jvmti, jint slot);

}  // namespace jvmprof
