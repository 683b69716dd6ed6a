// The agent's clock: wall-clock milliseconds since the Unix epoch.
#pragma once

#include <jni.h>
#include <sys/time.h>

#include <cstdint>

#include "Common.h"

extern "C" {

JNIEXPORT int64_t getTimeInMillisNew();

// The older form of the reading; nothing in the library calls it, it stays for other callers.
JNIEXPORT int64_t getTimeInMillis();
JNIEXPORT void get_local_time(struct timeval* tv);
JNIEXPORT void get_time_init();

}  // extern "C"

namespace jvmprof {

inline int64_t millisOf(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

inline int64_t microsOf(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

// One wall-clock reading in both units: the milliseconds of getTimeInMillisNew, and the same
// instant in microseconds for the distributions.
struct Reading {
    int64_t millis;
    int64_t micros;
};

inline Reading readingOf(const struct timeval& tv) { return {millisOf(tv), microsOf(tv)}; }

// getTimeInMillisNew's reading, with its trace line, in both units.
inline Reading readClock() {
    struct timeval tv;
    struct timezone tz;
    gettimeofday(&tv, &tz);
    const int64_t millis = millisOf(tv);
    JVMPROF_TRACE_UNFLUSHED("getTimeInMillisNew: time=%lld\n", static_cast<long long>(millis));
    return {millis, microsOf(tv)};
}

// A reading that writes no trace line, for the agent's own bookkeeping.
inline Reading quietReading() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return readingOf(tv);
}

}  // namespace jvmprof
