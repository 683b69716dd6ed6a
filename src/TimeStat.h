// The time statistic record of the exported C interface, and the bodies of its two operations.
#pragma once

#include <jni.h>

#include <cstdint>

extern "C" {

// Part of the exported C interface: field order and types are fixed.
struct TimeStat {
    int64_t count;
    int64_t min;  // -1: no minimum held yet
    int64_t max;  // never below 0
    double total;
    double sumSq;
};

JNIEXPORT void initTimeStat(TimeStat* stat);
JNIEXPORT void addToTimeStat(TimeStat* stat, int64_t sample);

}  // extern "C"

namespace jvmprof {

// The bodies of initTimeStat and addToTimeStat, inline so that every event path gets them alike.
inline void clearStat(TimeStat* stat) {
    stat->count = 0;
    stat->min = -1;
    stat->max = 0;
    stat->total = 0.0;
    stat->sumSq = 0.0;
}

inline void addSample(TimeStat* stat, int64_t sample) {
    stat->count += 1;
    if (stat->min > sample || stat->min == -1) stat->min = sample;
    if (stat->max < sample) stat->max = sample;
    stat->total += static_cast<double>(sample);
    // Squared as a double: a 64-bit integer square wraps from about 35 days of milliseconds on.
    const double value = static_cast<double>(sample);
    stat->sumSq += value * value;
}

}  // namespace jvmprof
