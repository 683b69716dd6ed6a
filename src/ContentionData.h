// Contended monitor enters, a group of its own beside the four categories: the enters that had
// to block for their monitor (21), how long each blocked (22: a millisecond record and a
// microsecond distribution) and the classes of the monitors fought over (23: a bounded table).
// Switched and read through JvmpiStatistics' native methods, never through JvmpiJni's.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "ClassTable.h"
#include "TimeStat.h"

// Internal to the library: only the callbacks and JvmpiStatistics' natives are exported.
namespace jvmprof {

void initContentionData();
void setContentionLevel(JNIEnv* env, jintArray ids);
void setMonitorContendedEnter(int wanted);
void setMonitorContendedEntered(int wanted);

struct Histogram;

// The group's counters and time statistics by identifier, as JvmpiStatistics reads them (a time
// statistic's record and distribution from one pass over its stripes); false for an identifier
// that is not the group's.
bool readContentionCounter(jint id, jlong* value);
bool readContentionTime(jint id, TimeStat* record, Histogram* distribution);

// The class table: slots that a class keeps for the agent's life once it has one (its JVM TI
// tag is the slot + 1), then one entry that sums every class that came when all were taken.
inline constexpr unsigned kClassSlots = ClassTable::kSlots;
inline constexpr unsigned kOtherClasses = ClassTable::kOthers;

// What monitor_contended_enter does: counts the enter, looks the monitor's class up when the
// table is on, and keeps the start token (see StartToken, with the class's slot) in the thread's
// JVM TI thread-local storage (none when neither time nor the table is on). The count's line is
// asked for first and written last, so that it comes in meanwhile.
void contendedEnterBegins(jvmtiEnv* jvmti, JNIEnv* jni, jobject object);

// What monitor_contended_entered does with what it took from the thread's storage (null when there
// was nothing): adds the time blocked and the table's entry when the token is this path's and
// current, and clears the slot when an enter token was there (a wait's stays for its Waited). The clock
// and the token are read first and the lines the add writes (the processor's stripe of the time
// blocked, its bucket and the class's row) asked for, so that they come in while the JVM clears
// the slot.
void contendedEnterEnded(jvmtiEnv* jvmti, const void* token);

// The table as Java reads it: count, total and longest time in microseconds for each slot in
// use, in slot order, then the same three for the other classes. Null when the array cannot be had.
jlongArray contendedClassTable(JNIEnv* env);

// The class that holds slot, found by its tag; null when the class is gone (unloaded) or the
// slot is not in use.
jobject contendedClass(jvmtiEnv* jvmti, jint slot);

}  // namespace jvmprof
