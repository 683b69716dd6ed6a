#include "GCData.h"

#include <pthread.h>

#include <cstdio>

#include "Common.h"
#include "GCPauses.h"
#include "GetLocalTime.h"
#include "JvmCpuData.h"
#include "SharedTimeStat.h"

namespace {

enum : uint32_t { kCount = 1u << 0, kInterval = 1u << 1, kDuration = 1u << 2, kAll = kCount | kInterval | kDuration };

std::atomic<int16_t> GC_Start_Flag{0};
std::atomic<int16_t> GC_Finish_Flag{0};
// The marks of 11, 12 and 13 as bits 0 to 2. Only the finish callback and the duration's readers
// read them (for 13): a collection statistic that is off moves while another keeps the events
// on, except the duration.
constexpr auto& GCEnabled = jvmprof::switches.gc;
jvmprof::SharedCounter numGCCalls;   // read as a 32-bit count, which wraps
jvmprof::AgentTimeStat<jvmprof::kGcIntervalGeneration> gcIntervals;
jvmprof::AgentTimeStat<jvmprof::kGcDurationGeneration> gcDurations;
std::atomic<int64_t> prevStartTime{0};
std::atomic<int64_t> prevStartMicros{0};  // the same reading in microseconds, for the distributions
// The starts of the collection in progress that await their finish: HotSpot nests the
// collector's pair inside a metadata operation's, and the pause counts once. Changed by the
// collection callbacks, which never overlap, and by setGCSTART before the start event is on.
std::atomic<int32_t> openStarts{0};

// The collection events serve this group and the JVM's own CPU time (the collecting thread's CPU
// in each pause): each keeps its own wish, and an event is on while either wants it. The two
// groups' level calls hold different locks, so the switch takes one of its own, which no callback
// takes either.
pthread_mutex_t eventsLock = PTHREAD_MUTEX_INITIALIZER;
bool gcWantsStart = false;   // under eventsLock
bool gcWantsFinish = false;  // under eventsLock
bool cpuWants = false;       // under eventsLock

int32_t gcCount() { return static_cast<int32_t>(static_cast<uint32_t>(numGCCalls.value())); }

// A wall clock set back during the measure would give a negative time.
int64_t notNegative(int64_t millis) { return millis < 0 ? 0 : millis; }

void stampStart(const jvmprof::Reading& now) {
    prevStartTime.store(now.millis, std::memory_order_relaxed);
    prevStartMicros.store(now.micros, std::memory_order_relaxed);
}

// The microseconds since the last start, for the distribution (which counts a negative span as 0).
int64_t microsSinceStart(const jvmprof::Reading& now) {
    return now.micros - prevStartMicros.load(std::memory_order_relaxed);
}

void markLevel(uint32_t marks) { GCEnabled.store(marks, std::memory_order_release); }

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numGCCalls.reset();
    if ((resets & kInterval) != 0) gcIntervals.reset();
    if ((resets & kDuration) != 0) gcDurations.reset();
}

// Every collection statistic needs the finish too: it closes the collection that a start opened.
constinit jvmprof::GroupLevel gcLevel{
    11, 3, markLevel, resetLevel, {{setGCSTART, kAll}, {setGCFINISH, kAll}, {}}, kDuration};

bool durationOn() { return (GCEnabled.load(std::memory_order_acquire) & kDuration) != 0; }

// True while the collection events are on for the other group alone: a start then moves neither
// 11 nor 12 (otherwise it moves both, whatever their marks). A start that read it just before it
// became true may still add after the reset, so while it is true 11 and 12 read their reset values,
// and they are reset again when this group comes back while the events stayed on.
std::atomic<bool> cpuAlone{false};
bool counting() { return !cpuAlone.load(std::memory_order_acquire); }

// The start event as both groups want it; the stamps and the open collection start afresh when
// the event comes on. Under eventsLock.
void applyStart() {
    const bool wanted = gcWantsStart || cpuWants;
    if (wanted && GC_Start_Flag.load(std::memory_order_relaxed) == 0) {
        stampStart(jvmprof::quietReading());
        openStarts.store(0, std::memory_order_relaxed);
    }
    if (jvmprof::setEventFlag(GC_Start_Flag, wanted ? 1 : 0, JVMTI_EVENT_GARBAGE_COLLECTION_START))
        stampStart(jvmprof::readClock());
}

void applyFinish() {
    jvmprof::setEventFlag(GC_Finish_Flag, gcWantsFinish || cpuWants ? 1 : 0, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH);
}

}  // namespace

void initGCData() {
    gcIntervals.reset();
    gcDurations.reset();
    numGCCalls.reset();
    GCEnabled.store(0, std::memory_order_relaxed);
}

void setGCLevel(JNIEnv* env, jintArray ids, jint) { jvmprof::applyLevel(gcLevel, env, ids); }

void setGCSTART(int wanted) {
    // Stamped (in applyStart) before the event is on as well, so that a collection starting at
    // once is measured from now rather than from an older stamp; and no start is left open from
    // before. Stamped too when this group wants the event while the other kept it on: the time
    // between starts is measured from this group's switch-on.
    const jvmprof::Hold hold(eventsLock);
    const bool fresh = wanted != 0 && !gcWantsStart && GC_Start_Flag.load(std::memory_order_relaxed) != 0;
    gcWantsStart = wanted != 0;
    if (fresh) {
        numGCCalls.reset();
        gcIntervals.reset();
    }
    cpuAlone.store(cpuWants && !gcWantsStart, std::memory_order_release);
    applyStart();
    if (fresh) stampStart(jvmprof::readClock());
}

void setGCFINISH(int wanted) {
    const jvmprof::Hold hold(eventsLock);
    gcWantsFinish = wanted != 0;
    applyFinish();
}

void GCStart() {
    const int32_t open = openStarts.load(std::memory_order_relaxed);
    if (open > 0) {  // a start inside the collection in progress belongs to it
        openStarts.store(open + 1, std::memory_order_relaxed);
        return;
    }
    // A start that comes before the finish event is on (between the two enables of a level
    // call) will see no finish: it must not leave the collection open for the next start.
    if (GC_Finish_Flag.load(std::memory_order_relaxed) != 0) openStarts.store(1, std::memory_order_relaxed);
    const jvmprof::Reading now = jvmprof::readClock();
    // After the wall clock, so that the collecting thread's CPU time lies inside the pause's span.
    jvmprof::pauseCpuBegins();
    const bool count = counting();
    const int64_t interval = notNegative(now.millis - prevStartTime.load(std::memory_order_relaxed));
    if (count) numGCCalls.add();
    const int64_t intervalMicros = microsSinceStart(now);
    // The microseconds are stamped at once (nothing reads them but the next start and finish),
    // so that they need not outlive the trace below.
    prevStartMicros.store(now.micros, std::memory_order_relaxed);
    if (count) gcIntervals.add(interval, intervalMicros);
    JVMPROF_TRACE("onEventGCStart: %d, %ld \n", gcCount(), interval);
    prevStartTime.store(now.millis, std::memory_order_relaxed);
}

void GCFinish() {
    const int32_t open = openStarts.load(std::memory_order_relaxed);
    if (open > 1) {  // an inner finish: the collection goes on
        openStarts.store(open - 1, std::memory_order_relaxed);
        return;
    }
    // The outermost finish, or one without a start (the events came on during the pause).
    openStarts.store(0, std::memory_order_relaxed);
    jvmprof::pauseCpuEnds();  // before the wall clock, as its start came after
    if ((GCEnabled.load(std::memory_order_relaxed) & kDuration) == 0) return;  // it only closes the collection
    const jvmprof::Reading now = jvmprof::readClock();
    const int64_t duration = notNegative(now.millis - prevStartTime.load(std::memory_order_relaxed));
    gcDurations.add(duration, microsSinceStart(now));
    jvmprof::recordPause(prevStartMicros.load(std::memory_order_relaxed), now.micros);
    JVMPROF_TRACE("onEventGCFinish: %ld \n", duration);
}

jlong getNumGCCalls_11() {
    const jlong count = counting() ? gcCount() : 0;
    JVMPROF_TRACE("getNumGCCalls = %ld \n", count);
    return count;
}

jlongArray getAvgTimeBetGC_12(JNIEnv* env) {
    JVMPROF_TRACE_UNFLUSHED("getAvgTimeBetGC \n");
    TimeStat stat;
    if (counting()) gcIntervals.snapshot(&stat); else initTimeStat(&stat);
    return makeStatData(env, &stat);
}

jlongArray getAvgGCTime_13(JNIEnv* env) {
    JVMPROF_TRACE_UNFLUSHED("getAvgGCTime \n");
    TimeStat stat;
    // While off it reads its reset value, whatever a finish that came late added.
    if (durationOn()) gcDurations.snapshot(&stat); else initTimeStat(&stat);
    return makeStatData(env, &stat);
}

namespace jvmprof {

void readGcIntervals(TimeStat* record, Histogram* distribution) {
    if (counting()) gcIntervals.read(record, distribution); else emptyReading(record, distribution);
}

void setPauseCpuEvents(int wanted) {
    const jvmprof::Hold hold(eventsLock);
    cpuWants = wanted != 0;
    // Counting stops before the events come on for this wish alone, and starts again only once
    // they are off: no collection of this wish's alone moves 11 or 12.
    if (cpuWants) cpuAlone.store(!gcWantsStart, std::memory_order_release);
    applyStart();
    applyFinish();
    if (!cpuWants) cpuAlone.store(false, std::memory_order_release);
}

void readGcDurations(TimeStat* record, Histogram* distribution) {
    if (durationOn()) gcDurations.read(record, distribution); else emptyReading(record, distribution);
}

}  // namespace jvmprof
