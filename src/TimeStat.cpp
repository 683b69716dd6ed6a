/*
 * Exports the inline record operations of TimeStat.h under C names.
 */
#include "TimeStat.h"

void initTimeStat(TimeStat* stat) { jvmprof::clearStat(stat); }

void addToTimeStat(TimeStat* stat, int64_t sample) { jvmprof::addSample(stat, sample); }
