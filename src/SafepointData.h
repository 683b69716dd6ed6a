// Safepoints, a group of its own beside the four categories: every stop of the world the JVM
// makes, counted (32), the time from its request until every thread stood still (33) and the
// operation's own time while they stood (34), each a millisecond record and a microsecond
// distribution, all also by the VM operation's name; and the safepoints that went by unseen (35).
// Switched and read through JvmpiStatistics' native methods.
//
// The JVM tells no agent of its safepoints; it logs each one. While any of 32 to 34 is on, the
// group keeps a unified-logging output of its own (tag safepoint, level info, no decorations)
// whose file is an anonymous memory file, added and removed through the JVM's management
// interface as the VM.log diagnostic command would, and a thread of its own, not a Java thread,
// reads the lines as they come. With the group off there is neither output nor thread.
#pragma once

#include <jni.h>

#include <cstdint>

#include "TimeStat.h"

namespace jvmprof {

struct Histogram;

inline constexpr jint kSafepoints = 32;
inline constexpr jint kTimeToSafepoint = 33;
inline constexpr jint kTimeAtSafepoint = 34;
inline constexpr jint kSafepointsUnseen = 35;

// The operations' slots: an operation keeps its slot for the agent's life once it has one; the
// last slot sums every operation that came when the others were taken.
inline constexpr unsigned kOperationSlots = 32;
inline constexpr unsigned kOtherOperations = kOperationSlots - 1;

// A start-up's: no operation has a slot yet and every value is reset (unless the log is being
// followed already, by an agent started before in the same JVM).
void initSafepointData();
void setSafepointLevel(JNIEnv* env, jintArray ids);

// The group's counters and time statistics by identifier, every operation's together; false for
// an identifier that is not the group's.
bool readSafepointCounter(jint id, jlong* value);
bool readSafepointTime(jint id, TimeStat* record, Histogram* distribution);

// One slot as Java reads it: the safepoints of its operation, then 33's values and 34's, each as
// JvmpiStatistics.read gives a time statistic, all from one consistent copy. Null for a slot not
// in use or when the array cannot be had. When last (Java's previous answer, or null) holds
// exactly these values, last itself, with nothing allocated.
jlongArray safepointOperationData(JNIEnv* env, jint slot, jlongArray last);
// The operation's name of a slot in use ("other" for the last slot); null otherwise.
jstring safepointOperationName(JNIEnv* env, jint slot);

}  // namespace jvmprof
