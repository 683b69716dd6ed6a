// What the JVM's own work costs in CPU time, a group of its own beside the four categories: the
// collection CPU time by family of the collector's threads and the collecting thread's CPU inside
// the pauses (27), that CPU time per pause (28: a millisecond record and a microsecond
// distribution), the compiler threads' CPU time (29) and the VM thread's outside the pauses (30),
// in nanoseconds. Switched and read through JvmpiStatistics' native methods.
#pragma once

#include <jni.h>

#include "ThreadCpu.h"
#include "TimeStat.h"

namespace jvmprof {

void initJvmCpuData();
void setJvmCpuLevel(JNIEnv* env, jintArray ids);

// GCData's collection callbacks call these at the outermost start and finish, on the collecting
// thread, while the JVM is stopped: each reads that thread's CPU clock and nothing that waits.
void pauseCpuBegins();
void pauseCpuEnds();

// readCpu's array: the families' CPU time in ns (ThreadFamily order: 27's families, 29 at
// kCompilerThreads, 30 at kVmThread, each 0 while its statistic is off), then 27's CPU time of
// the collecting thread inside the pauses. One scan of the threads. Written into `into` when it is
// an array of that length (a reader that keeps its array allocates nothing), else into a new one;
// null when the array cannot be had.
inline constexpr jsize kCpuLength = kThreadFamilies + 1;
jlongArray jvmCpuData(JNIEnv* env, jlongArray into);

jlong compilationCpu();   // 29, ns; one scan
jlong vmThreadCpu();      // 30, ns; one scan

struct Histogram;
void readPauseCpu(TimeStat* record, Histogram* distribution);  // 28

}  // namespace jvmprof
