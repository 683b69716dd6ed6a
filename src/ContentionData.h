// Contended monitor enters, a group of its own beside the four categories: the enters that had
// to block for their monitor (21), how long each blocked (22: a millisecond record and a
// microsecond distribution) and the classes of the monitors fought over (23: a bounded table).
// Switched and read through JvmpiContention's native methods, never through JvmpiJni's.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

// Internal to the library: only the callbacks and JvmpiContention's natives are exported.
namespace jvmprof {

void initContentionData();
void setContentionLevel(JNIEnv* env, jintArray ids);
void setMonitorContendedEnter(int wanted);
void setMonitorContendedEntered(int wanted);

jlong contendedEnters();
// The record of 22 as getStatData gives records; null when the array cannot be had.
jlongArray contendedEnterTime(JNIEnv* env);

struct Histogram;

// The class table: slots that a class keeps for the agent's life once it has one (its JVM TI
// tag is the slot + 1), then one entry that sums every class that came when all were taken.
inline constexpr unsigned kClassSlots = 254;
inline constexpr unsigned kOtherClasses = kClassSlots;

// What monitor_contended_enter does: counts the enter, looks the monitor's class up when the
// table is on, and keeps the start token in the thread's JVM TI thread-local storage (none when
// neither time nor the table is on). No memory is behind the token's pointer value: bit 63 is
// set, which no monitor-wait token has, so neither path takes the other's token for its own.
// The count's line is asked for first and written last, so that it comes in meanwhile.
void contendedEnterBegins(jvmtiEnv* jvmti, JNIEnv* jni, jobject object);

// True for a token that contendedEnterBegins made.
inline bool isContendedEnterToken(const void* token) {
    return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)) >> 63) != 0;
}

// What monitor_contended_entered does with the token it took (null when there was none): adds
// the time blocked and the table's entry, unless the token is older than the switch that last
// turned the events on, and clears the thread's storage slot when the token was there. The clock
// and the token are read first and the lines the add writes (the processor's stripe of the time
// blocked, its bucket and the class's row) asked for, so that they come in while the JVM clears
// the slot.
void contendedEnterEnded(jvmtiEnv* jvmti, const void* token);

void contendedEnterTimeDistribution(Histogram* out);

// The table as Java reads it: count, total and longest time in microseconds for each slot in
// use, in slot order, then the same three for the other classes. Null when the array cannot be had.
jlongArray contendedClassTable(JNIEnv* env);

// The class that holds slot, found by its tag; null when the class is gone (unloaded) or the
// slot is not in use.
jobject contendedClass(jvmtiEnv* jvmti, jint slot);

}  // namespace jvmprof
