#include "TimeStat.h"

void initTimeStat(TimeStat* stat) { jvmprof::clearStat(stat); }

void addToTimeStat(TimeStat* stat, int64_t sample) { jvmprof::addSample(stat, sample); }

namespace {

// Found when the library is loaded, before any callback: a callback then only reads it.
[[gnu::constructor]] void findRseqArea() {
    jvmprof::switches.rseqCpuAt.store(jvmprof::rseqCpuField(), std::memory_order_relaxed);
}

}  // namespace
