#include "MonitorData.h"

#include <stdio_ext.h>

#include <cstdio>

#include "Common.h"
#include "GetLocalTime.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kCount = 1u << 0, kTime = 1u << 1, kMarks = kCount | kTime };

std::atomic<int16_t> Wait_Flag{0};
std::atomic<int16_t> Waited_Flag{0};
// The marks of 19 and 20 as bits 0 and 1, and above them the generation, which advances
// whenever a level call switches a monitor event on: one word, so a callback reads both at once.
constexpr auto& MonEnabled = jvmprof::switches.monitor;
// The reading (µs, as in the token) of the latest switch-on, stored before its generation is,
// once the generation bits have come round: a token whose bits match but whose reading is older
// comes from a generation 4,096 (or a multiple) switch-ons back. Before that, 0: no reading is
// compared, so a wall clock set back after a switch-on costs no wait its sample.
constexpr auto& MonOnAt = jvmprof::switches.monitorOnAt;
jvmprof::SharedCounter numWaits;
jvmprof::AgentTimeStat<jvmprof::kWaitTimeGeneration> avgWaitTime;

constexpr unsigned kGenShift = 2;
// The start token: the reading above the 12 low bits (microseconds reach 2^51 in 2041), the
// generation in those 12 bits; bit 63 stays clear, as it marks a contended enter's token in the
// same storage slot. Never null: a reading of the epoch or before keeps no token.
constexpr unsigned kTokenGenBits = 12;
constexpr unsigned kTokenTimeShift = kTokenGenBits;
constexpr uint64_t kTokenGenMask = (uint64_t{1} << kTokenGenBits) - 1;
// The token is a 64-bit value carried in JVM TI's void* thread-local storage slot.
static_assert(sizeof(void*) >= sizeof(uint64_t), "a wait-start token needs 64-bit pointers");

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
    avgWaitTime.addAt(stripe, millis, micros);
    JVMPROF_TRACE("onEventMonitorWaited: time waited=%d \n", jvmprof::traceInt(millis));
}

void markLevel(uint32_t marks) {
    // A start reading counts only under the switch of the events it was taken under: the
    // generation advances whenever a monitor event is about to come on.
    uint32_t gen = MonEnabled.load(std::memory_order_relaxed) >> kGenShift;
    if ((marks != 0 && Wait_Flag.load(std::memory_order_relaxed) == 0) ||
        ((marks & kTime) != 0 && Waited_Flag.load(std::memory_order_relaxed) == 0)) {
        ++gen;
        if (gen > kTokenGenMask || MonOnAt.load(std::memory_order_relaxed) != 0)
            MonOnAt.store(jvmprof::quietReading().micros, std::memory_order_relaxed);
    }
    MonEnabled.store(gen << kGenShift | marks, std::memory_order_release);
}

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numWaits.reset();
    if ((resets & kTime) != 0) avgWaitTime.reset();
}

// Wait time needs the start of each wait too, so it needs the wait event as well.
constinit jvmprof::GroupLevel monitorLevel{
    19, 2, markLevel, resetLevel, {{setMonitorWait, kCount | kTime}, {setMonitorWaited, kTime}, {}}, kMarks};

bool on(uint32_t mark) { return (MonEnabled.load(std::memory_order_acquire) & mark) != 0; }

}  // namespace

void initMonitorData() {
    numWaits.reset();
    avgWaitTime.reset();
    MonEnabled.fetch_and(~kMarks, std::memory_order_relaxed);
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
    if (on(kTime)) avgWaitTime.snapshot(&stat); else initTimeStat(&stat);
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
    if ((level & kTime) == 0 || now <= 0 || now >= (int64_t{1} << (63 - kTokenTimeShift))) return nullptr;
    const uint64_t gen = (level >> kGenShift) & kTokenGenMask;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t>(now) << kTokenTimeShift | gen));
}

void waitEnded(jvmtiEnv* jvmti, const void* start) {
    bool timed = false;  // the reading is of the current switch: there is a time to add
    unsigned stripe = 0;
    int64_t waited = 0;
    Placed micros{0, 0};
    const jvmprof::Reading now = jvmprof::readClock();
    const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(start));
    // A reading from an older switch of the events belongs to a wait that began before they were on.
    const uint64_t gen = (MonEnabled.load(std::memory_order_acquire) >> kGenShift) & kTokenGenMask;
    const auto began = static_cast<int64_t>(token >> kTokenTimeShift);
    // Same generation bits, but taken before the latest switch-on: the bits came round.
    if (token != 0 && (token & kTokenGenMask) == gen && began >= MonOnAt.load(std::memory_order_relaxed)) {
        // The start's milliseconds as getTimeInMillisNew read them: for an instant after the epoch
        // they are its microseconds divided by 1000.
        waited = now.millis - began / 1000;
        // A wall clock set back during the wait would give a negative time (the distribution
        // counts its negative span as 0 too).
        if (waited < 0 || waited > now.millis) waited = 0;
        timed = true;
        stripe = stripeOfThisThread();
        micros = place(now.micros - began);
        avgWaitTime.prefetch(stripe, micros);
    }
    if (start != nullptr) jvmti->SetThreadLocalStorage(nullptr, nullptr);
    if (timed) addWaitTime(stripe, waited, micros);
}

void waitTimeDistribution(Histogram* out) {
    if (on(kTime)) avgWaitTime.distribution(out); else out->clear();
}

}  // namespace jvmprof
