// Garbage collection statistics (category 0): collections counted (11), the time between
// their starts (12) and their durations (13), in milliseconds.
#pragma once

#include <jni.h>

#include <cstdint>

#include "TimeStat.h"

extern "C" {

JNIEXPORT void initGCData();
JNIEXPORT void setGCLevel(JNIEnv* env, jintArray ids, jint unused);
JNIEXPORT void setGCSTART(int wanted);
JNIEXPORT void setGCFINISH(int wanted);

// Run while the JVM is stopped for the collection: no JNI, no JVM TI, nothing that waits.
JNIEXPORT void GCStart();
JNIEXPORT void GCFinish();

JNIEXPORT jlong getNumGCCalls_11();
JNIEXPORT jlongArray getAvgTimeBetGC_12(JNIEnv* env);
JNIEXPORT jlongArray getAvgGCTime_13(JNIEnv* env);

}  // extern "C"

namespace jvmprof {

struct Histogram;

// The records of 12 and 13, each with the microsecond distribution beside it, from one pass over
// its stripes.
void readGcIntervals(TimeStat* record, Histogram* distribution);
void readGcDurations(TimeStat* record, Histogram* distribution);

// The collection events as the JVM's CPU time group (JvmCpuData) wants them, beside this group's
// own wish: each event is on while either wants it.
void setPauseCpuEvents(int wanted);

}  // namespace jvmprof
