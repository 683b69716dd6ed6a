#include "MonitorData.h"

#include <stdio_ext.h>

#include <cstdio>

#include "Common.h"
#include "GetLocalTime.h"
#include "SharedTimeStat.h"
#include "StartToken.h"

namespace {

enum : uint32_t { kCount = 1u << 0, kTime = 1u << 1, kMarks = kCount | kTime };

std::atomic<int16_t> Wait_Flag{0};
std::atomic<int16_t> Waited_Flag{0};
// The marks of 19 and 20 as bits 0 and 1, and above them the generation, which advances
// whenever a level call switches a monitor event on: one word, so a callback reads both at once.
constexpr auto& MonEnabled = jvmprof::switches.monitor;
constexpr unsigned kGenShift = 2;
// The reading of the latest switch-on, once the generation's token bits have come round (see
// jvmprof::nextGeneration); 0 before.
constexpr auto& MonOnAt = jvmprof::switches.monitorOnAt;
jvmprof::SharedCounter numWaits;
jvmprof::AgentTimeStat<jvmprof::kWaitTimeGeneration> waitTimes;

// A sample given in milliseconds only counts in the distribution at the same length.
int64_t microsOfMillis(int64_t millis) {
    if (millis < 0) return 0;
    return millis > INT64_MAX / 1000 ? INT64_MAX : millis * 1000;
}

// The wait time statistic's sample: the record's milliseconds and the distribution's microseconds.
// Added from the given stripe on, the sample placed in the distribution already.
[[gnu::always_inline]] inline void addWaitTime(unsigned stripe, int64_t millis, const jvmprof::Placed& micros) {
    // A waited event under way when wait time is switched off adds nothing after the reset.
    if ((MonEnabled.load(std::memory_order_relaxed) & kTime) == 0) return;
    waitTimes.addAt(stripe, millis, micros);
    JVMPROF_TRACE("onEventMonitorWaited: time waited=%d \n", jvmprof::traceInt(millis));
}

void markLevel(uint32_t marks) {
    // A start reading counts only under the switch of the events it was taken under: the
    // generation advances whenever a monitor event is about to come on.
    uint32_t gen = MonEnabled.load(std::memory_order_relaxed) >> kGenShift;
    if ((marks != 0 && Wait_Flag.load(std::memory_order_relaxed) == 0) ||
        ((marks & kTime) != 0 && Waited_Flag.load(std::memory_order_relaxed) == 0))
        gen = jvmprof::nextGeneration(gen, MonOnAt);
    MonEnabled.store(gen << kGenShift | marks, std::memory_order_release);
}

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numWaits.reset();
    if ((resets & kTime) != 0) waitTimes.reset();
}

// Wait time needs the start of each wait too, so it needs the wait event as well.
constinit jvmprof::GroupLevel monitorLevel{
    19, 2, markLevel, resetLevel, {{setMonitorWait, kCount | kTime}, {setMonitorWaited, kTime}, {}}, kMarks};

bool on(uint32_t mark) { return (MonEnabled.load(std::memory_order_acquire) & mark) != 0; }

}  // namespace

void initMonitorData() {
    numWaits.reset();
    waitTimes.reset();
    // The generation starts afresh with the environment: its threads' storage holds no token yet.
    MonEnabled.store(0, std::memory_order_relaxed);
    MonOnAt.store(0, std::memory_order_relaxed);
}

void setMonitorLevel(JNIEnv* env, jintArray ids, jint) { jvmprof::applyLevel(monitorLevel, env, ids); }

void setMonitorWait(int wanted) { jvmprof::setEventFlag(Wait_Flag, wanted, JVMTI_EVENT_MONITOR_WAIT); }

void setMonitorWaited(int wanted) { jvmprof::setEventFlag(Waited_Flag, wanted, JVMTI_EVENT_MONITOR_WAITED); }

void MonitorWait(jlong timeout) {
    JVMPROF_TRACE("onEventMonitorWait: timeout=%d \n", jvmprof::traceInt(timeout));
    if (timeout == -1) {
        JVMPROF_TRACE_UNFLUSHED("onEventMonitorWait: warning, timeout=-1");
        return;
    }
    if ((MonEnabled.load(std::memory_order_relaxed) & kCount) != 0) numWaits.add();
    JVMPROF_TRACE_UNFLUSHED("onEventMonitorWait: numWaits=%d \n", jvmprof::traceInt(numWaits.value()));
    // Flushing an empty buffer does nothing, so the stream lock is taken only when text waits.
    if (__fpending(stdout) != 0) std::fflush(stdout);
}

void MonitorWaitTime(jlong elapsed) {
    addWaitTime(jvmprof::stripeOfThisThread(), elapsed, jvmprof::place(microsOfMillis(elapsed)));
}

jlong getNumWaits_19() { return jvmprof::readCount(numWaits, on(kCount), "getNumLockWaits = %ld \n"); }

jlongArray getAvgWaitTime_20(JNIEnv* env) {
    JVMPROF_TRACE_UNFLUSHED("getAvgLockWaitTime \n");
    TimeStat stat;
    // While off it reads its reset value, whatever a waited event that came late added.
    if (on(kTime)) waitTimes.snapshot(&stat); else initTimeStat(&stat);
    return makeStatData(env, &stat);
}

namespace jvmprof {

void* waitBegins(jlong timeout) {
    MonitorWait(timeout);
    if (timeout == -1) return nullptr;
    const uint32_t level = MonEnabled.load(std::memory_order_acquire);
    // The reading serves wait time only (and the clock's trace line while debugging).
    if ((level & kTime) == 0 && !jvmprof::debugging()) return nullptr;
    const int64_t now = jvmprof::readClock().micros;
    if ((level & kTime) == 0 || now <= 0) return nullptr;
    return StartToken::encode(TokenPath::kWait, level >> kGenShift, now);
}

void waitEnded(jvmtiEnv* jvmti, const void* start) {
    const jvmprof::Reading now = jvmprof::readClock();
    const StartToken token(start);
    const int64_t span = token.spanTo(now.micros);
    const int64_t began = now.micros - span;
    // A token of an older switch of the events belongs to a wait that began before they were on;
    // a contended enter's is not this path's (HotSpot sends Waited before the enter that follows
    // it, so one left here is from an enter whose Entered was lost).
    const bool timed = token.isCurrent(TokenPath::kWait, MonEnabled.load(std::memory_order_acquire) >> kGenShift,
                                       began, MonOnAt.load(std::memory_order_relaxed));
    unsigned stripe = 0;
    Placed micros{0, 0};
    if (timed) {
        stripe = stripeOfThisThread();
        micros = place(span);
        waitTimes.prefetch(stripe, micros);
    }
    if (token.heldBy(TokenPath::kWait)) jvmti->SetThreadLocalStorage(nullptr, nullptr);
    if (timed) addWaitTime(stripe, pairMillis(began, now), micros);
}

void readWaitTimes(TimeStat* record, Histogram* distribution) {
    if (on(kTime)) waitTimes.read(record, distribution); else emptyReading(record, distribution);
}

}  // namespace jvmprof
