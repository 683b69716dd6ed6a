// Monitor wait statistics (category 1): waits counted (19) and how long each lasted, in
// milliseconds (20).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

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
// start reading to keep in the thread's JVM TI thread-local storage, or null when wait time is
// off. The reading and the generation of the level call that switched the events on are packed
// into the pointer value, with no memory behind it.
void* waitBegins(jlong timeout);

// What monitor_waited does with the start reading it took from the thread's storage (null when
// there was none): adds the time waited (as MonitorWaitTime does), unless the reading belongs to
// an older switch of the events, a wait that began before they were on; and clears the slot when
// the reading was there, as it is taken once: a later waited event without a wait of its own must
// not find it. The clock is read first and the lines the add writes asked for, so that they come
// in while the JVM clears the slot.
void waitEnded(jvmtiEnv* jvmti, const void* start);

struct Histogram;

// The microsecond distribution beside the record of 20.
void waitTimeDistribution(Histogram* out);

}  // namespace jvmprof
