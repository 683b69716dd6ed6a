#include "ThreadData.h"

#include <cstdio>

#include "Common.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kStarted = 1u << 0, kEnded = 1u << 1 };

std::atomic<int16_t> ThStart_Flag{0};
std::atomic<int16_t> ThEnd_Flag{0};
jvmprof::SharedCounter numStart;
jvmprof::SharedCounter numEnd;
jvmprof::LevelSwitch threadLevel;

void applyLevel(uint32_t marks, uint32_t resets) {
    if ((resets & kStarted) != 0) numStart.reset();
    setThreadStart((marks & kStarted) != 0 ? 1 : 0);
    if ((resets & kEnded) != 0) numEnd.reset();
    setThreadEnd((marks & kEnded) != 0 ? 1 : 0);
}

}  // namespace

void initThreadData() {
    numEnd.reset();
    numStart.reset();
}

void setThreadLevel(JNIEnv* env, jintArray ids, jint) { threadLevel.request(env, ids, 17, 2, applyLevel); }

void setThreadStart(int wanted) { jvmprof::setEventFlag(ThStart_Flag, wanted, JVMTI_EVENT_THREAD_START); }

void setThreadEnd(int wanted) { jvmprof::setEventFlag(ThEnd_Flag, wanted, JVMTI_EVENT_THREAD_END); }

void ThreadStart() { jvmprof::countEvent(numStart, "OrvandaleJvmProfiler> onEventThreadStarted: %d \n"); }

void ThreadEnd() { jvmprof::countEvent(numEnd, "OrvandaleJvmProfiler> onEventThreadEnd: %d \n"); }

jlong getThreadStarted_17() { return jvmprof::readCount(numStart, "OrvandaleJvmProfiler> getThreadStarted = %ld \n"); }

jlong getThreadEnd_18() { return jvmprof::readCount(numEnd, "OrvandaleJvmProfiler> getThreadEnd = %ld \n"); }
