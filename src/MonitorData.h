// Monitor wait statistics (category 1): waits counted (19) and how long each lasted, in
// milliseconds (20).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "TimeStat.h"

extern "C" {

JNIEXPORT void initMonitorData();
JNIEXPORT void setMonitorLevel(JNIEnv* env, jintArray ids, jint unused);
JNIEXPORT void setMonitorWait(int wanted);
JNIEXPORT void setMonitorWaited(int wanted);

JNIEXPORT void MonitorWait(jlong timeout);
JNIEXPORT void MonitorWaitTime(jlong elapsed);

JNIEXPORT jlong getNumWaits_19();
JNIEXPORT jlongArray getAvgWaitTime_20(JNIEnv* env);

}  // extern "C"

namespace jvmprof {

// What monitor_wait does beside its storage call: counts the wait (MonitorWait) and returns the
// start token to keep in the thread's JVM TI thread-local storage (see StartToken), or null when
// wait time is off.
void* waitBegins(jlong timeout);

// What monitor_waited does with what it took from the thread's storage (null when there was
// nothing): adds the time waited (as MonitorWaitTime does) when the token is this path's and
// current (see StartToken), and clears the slot when a wait token was there, as it is taken once:
// a later waited event without a wait of its own must not find it. The clock is read first and
// the lines the add writes asked for, so that they come in while the JVM clears the slot.
void waitEnded(jvmtiEnv* jvmti, const void* start);

struct Histogram;

// The record of 20 and the microsecond distribution beside it, from one pass over its stripes.
void readWaitTimes(TimeStat* record, Histogram* distribution);

}  // namespace jvmprof
