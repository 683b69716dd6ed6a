#include "GCData.h"

#include <cstdio>

#include "Common.h"
#include "GetLocalTime.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kCount = 1u << 0, kInterval = 1u << 1, kDuration = 1u << 2 };

std::atomic<int16_t> GC_Start_Flag{0};
std::atomic<int16_t> GC_Finish_Flag{0};
jvmprof::SharedCounter numGCCalls;   // read as a 32-bit count, which wraps
jvmprof::SharedTimeStat avgTimeBetGC;
jvmprof::SharedTimeStat avgGCTime;
std::atomic<int64_t> prevStartTime{0};
jvmprof::LevelSwitch gcLevel;

int32_t gcCount() { return static_cast<int32_t>(static_cast<uint32_t>(numGCCalls.value())); }

// A wall clock set back during the measure would give a negative time.
int64_t notNegative(int64_t millis) { return millis < 0 ? 0 : millis; }

void applyLevel(uint32_t marks, uint32_t resets) {
    if ((resets & kCount) != 0) numGCCalls.reset();
    if ((resets & kInterval) != 0) avgTimeBetGC.reset();
    if ((resets & kDuration) != 0) avgGCTime.reset();
    setGCSTART(marks != 0 ? 1 : 0);
    setGCFINISH((marks & kDuration) != 0 ? 1 : 0);
}

}  // namespace

void initGCData() {
    avgTimeBetGC.reset();
    avgGCTime.reset();
    numGCCalls.reset();
}

void setGCLevel(JNIEnv* env, jintArray ids, jint) { gcLevel.request(env, ids, 11, 3, applyLevel); }

void setGCSTART(int wanted) {
    // Stamped before the event is on as well, so that a collection starting at once is
    // measured from now rather than from an older stamp.
    if (wanted != 0 && GC_Start_Flag.load(std::memory_order_relaxed) == 0)
        prevStartTime.store(jvmprof::quietMillis(), std::memory_order_relaxed);
    if (jvmprof::setEventFlag(GC_Start_Flag, wanted, JVMTI_EVENT_GARBAGE_COLLECTION_START))
        prevStartTime.store(getTimeInMillisNew(), std::memory_order_relaxed);
}

void setGCFINISH(int wanted) { jvmprof::setEventFlag(GC_Finish_Flag, wanted, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH); }

void GCStart() {
    const int64_t now = getTimeInMillisNew();
    const int64_t interval = notNegative(now - prevStartTime.load(std::memory_order_relaxed));
    numGCCalls.add();
    avgTimeBetGC.add(interval);
    if (isDebug() != 0) jvmprof::say("OrvandaleJvmProfiler> onEventGCStart: %d, %ld \n", gcCount(), interval);
    prevStartTime.store(now, std::memory_order_relaxed);
}

void GCFinish() {
    const int64_t now = getTimeInMillisNew();
    const int64_t duration = notNegative(now - prevStartTime.load(std::memory_order_relaxed));
    avgGCTime.add(duration);
    if (isDebug() != 0) jvmprof::say("OrvandaleJvmProfiler> onEventGCFinish: %ld \n", duration);
}

jlong getNumGCCalls_11() {
    const jlong count = gcCount();
    if (isDebug() != 0) jvmprof::say("OrvandaleJvmProfiler> getNumGCCalls = %ld \n", count);
    return count;
}

jlongArray getAvgTimeBetGC_12(JNIEnv* env) {
    if (isDebug() != 0) jvmprof::sayUnflushed("OrvandaleJvmProfiler> getAvgTimeBetGC \n");
    TimeStat stat;
    avgTimeBetGC.snapshot(&stat);
    return makeStatData(env, &stat);
}

jlongArray getAvgGCTime_13(JNIEnv* env) {
    if (isDebug() != 0) jvmprof::sayUnflushed("OrvandaleJvmProfiler> getAvgGCTime \n");
    TimeStat stat;
    avgGCTime.snapshot(&stat);
    return makeStatData(env, &stat);
}
