// Monitor wait statistics (category 1): waits counted (19) and how long each lasted, in
// milliseconds (20).
#pragma once

#include <jni.h>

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

// True while wait time (20) is on, so that each wait needs its start reading.
bool waitTimeOn();

// The start reading that the wait callback keeps in the thread's JVM TI thread-local storage:
// the reading itself and the generation of the level call that switched the events on, packed
// into the pointer value with no memory behind it. Null when wait time is off.
void* startOfWait(int64_t now);

// The time waited since a start reading, or false when the reading is missing or belongs to
// an older switch of the events (a wait that began before they were on).
bool timeWaited(const void* start, int64_t now, int64_t* elapsed);

}  // namespace jvmprof
