// The most recent collection pauses, each as its start and end on the agent's clock in
// microseconds, numbered from 0 in the order they ended, for the companion to name by the JVM's
// own GC notifications. The collection callbacks write them; Java reads them through JvmpiPauses.
#pragma once

#include <jni.h>

#include <cstdint>

extern "C" {

// From the pause numbered from on: {next, first, start of first, end of first, start, end, ...}
// for the pauses first to next - 1 that the ring still holds; first > from where the ring has
// written over older ones. Null when the array cannot be created.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiPauses_read(JNIEnv* env, jclass self, jlong from);

}  // extern "C"

namespace jvmprof {

inline constexpr unsigned kPauseRing = 1024;

// Only the collection callbacks call it, which never overlap: at a safepoint, with no lock and
// no allocation.
void recordPause(int64_t startMicros, int64_t endMicros);

// The pauses from number from on, into out (at most kPauseRing of {start, end}); their count.
// *first is the number of the first one copied, *next the number of the next pause to come.
unsigned readPauses(uint64_t from, uint64_t* first, uint64_t* next, int64_t (*out)[2]);

}  // namespace jvmprof
