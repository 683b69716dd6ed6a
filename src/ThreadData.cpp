/*
 * Counts thread starts and thread ends. ThreadStart and ThreadEnd count an event only while its
 * bit in ThEnabled is set, and the two getters pass the same bit to readCount along with the
 * counter. A level change goes through threadLevel, which ties each bit to the function that
 * switches its event and hands back the bits to mark and to reset.
 */
#include "ThreadData.h"

#include <cstdio>

#include "Common.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kStarted = 1u << 0, kEnded = 1u << 1 };

std::atomic<int16_t> ThStart_Flag{0};
std::atomic<int16_t> ThEnd_Flag{0};
// The marks of 17 and 18 as bits 0 and 1. The callbacks read them, so that an event already
// under way when its statistic is switched off adds nothing after the reset.
constexpr auto& ThEnabled = jvmprof::switches.threads;
jvmprof::SharedCounter numStart;
jvmprof::SharedCounter numEnd;

void markLevel(uint32_t marks) { ThEnabled.store(marks, std::memory_order_release); }

// The two bits are independent: resets of 3 clears both counters, while 2 (kEnded) leaves numStart
// as it was.
void resetLevel(uint32_t resets) {
    if ((resets & kStarted) != 0) numStart.reset();
    if ((resets & kEnded) != 0) numEnd.reset();
}

constinit jvmprof::GroupLevel threadLevel{
    17, 2, markLevel, resetLevel, {{setThreadStart, kStarted}, {setThreadEnd, kEnded}, {}}, kStarted | kEnded};

bool on(uint32_t mark) { return (ThEnabled.load(std::memory_order_relaxed) & mark) != 0; }

}  // namespace

void initThreadData() {
    numEnd.reset();
    numStart.reset();
    ThEnabled.store(0, std::memory_order_relaxed);
}

void setThreadLevel(JNIEnv* env, jintArray ids, jint) { jvmprof::applyLevel(threadLevel, env, ids); }

void setThreadStart(int wanted) { jvmprof::setEventFlag(ThStart_Flag, wanted, JVMTI_EVENT_THREAD_START); }

void setThreadEnd(int wanted) { jvmprof::setEventFlag(ThEnd_Flag, wanted, JVMTI_EVENT_THREAD_END); }

void ThreadStart() {
    if (on(kStarted)) jvmprof::countEvent(numStart, "onEventThreadStarted: %d \n");
}

void ThreadEnd() {
    if (on(kEnded)) jvmprof::countEvent(numEnd, "onEventThreadEnd: %d \n");
}

jlong getThreadStarted_17() {
    return jvmprof::readCount(numStart, on(kStarted), "getThreadStarted = %ld \n");
}

jlong getThreadEnd_18() { return jvmprof::readCount(numEnd, on(kEnded), "getThreadEnd = %ld \n"); }
