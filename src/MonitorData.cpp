#include "MonitorData.h"

#include <stdio_ext.h>

#include <cstdio>

#include "Common.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kCount = 1u << 0, kTime = 1u << 1, kMarks = kCount | kTime };

std::atomic<int16_t> Wait_Flag{0};
std::atomic<int16_t> Waited_Flag{0};
// The marks of 19 and 20 as bits 0 and 1, and above them the generation, which advances
// whenever a level call switches a monitor event on: one word, so a callback reads both at once.
std::atomic<uint32_t> MonEnabled{0};
jvmprof::SharedCounter numWaits;
jvmprof::SharedTimeStat avgWaitTime;

constexpr unsigned kGenShift = 2;
constexpr unsigned kTokenGenBits = 20;
constexpr unsigned kTokenTimeShift = kTokenGenBits + 1;
constexpr uint64_t kTokenGenMask = (uint64_t{1} << kTokenGenBits) - 1;
// The token is a 64-bit value carried in JVM TI's void* thread-local storage slot.
static_assert(sizeof(void*) >= sizeof(uint64_t), "a wait-start token needs 64-bit pointers");

void markLevel(uint32_t marks) {
    // A start reading counts only under the switch of the events it was taken under: the
    // generation advances whenever a monitor event is about to come on.
    uint32_t gen = MonEnabled.load(std::memory_order_relaxed) >> kGenShift;
    if ((marks != 0 && Wait_Flag.load(std::memory_order_relaxed) == 0) ||
        ((marks & kTime) != 0 && Waited_Flag.load(std::memory_order_relaxed) == 0))
        ++gen;
    MonEnabled.store(gen << kGenShift | marks, std::memory_order_release);
}

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numWaits.reset();
    if ((resets & kTime) != 0) avgWaitTime.reset();
}

// Wait time needs the start of each wait too, so it needs the wait event as well.
constinit jvmprof::GroupLevel monitorLevel{
    19, 2, markLevel, resetLevel, {{setMonitorWait, kCount | kTime}, {setMonitorWaited, kTime}, {}}};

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
    if (isDebug() != 0) jvmprof::say("OrvandaleJvmProfiler> onEventMonitorWait: timeout=%d \n", static_cast<int>(timeout));
    if (timeout == -1) {
        if (isDebug() != 0) jvmprof::sayUnflushed("OrvandaleJvmProfiler> onEventMonitorWait: warning, timeout=-1");
        return;
    }
    if ((MonEnabled.load(std::memory_order_relaxed) & kCount) != 0) numWaits.add();
    if (isDebug() != 0)
        jvmprof::sayUnflushed("OrvandaleJvmProfiler> onEventMonitorWait: numWaits=%d \n", static_cast<int>(numWaits.value()));
    // Flushing an empty buffer does nothing, so the stream lock is taken only when text waits.
    if (__fpending(stdout) != 0) std::fflush(stdout);
}

void MonitorWaitTime(jlong elapsed) {
    // A waited event under way when wait time is switched off adds nothing after the reset.
    if ((MonEnabled.load(std::memory_order_relaxed) & kTime) == 0) return;
    avgWaitTime.add(elapsed);
    if (isDebug() != 0) jvmprof::say("OrvandaleJvmProfiler> onEventMonitorWaited: time waited=%d \n", static_cast<int>(elapsed));
}

jlong getNumWaits_19() { return jvmprof::readCount(numWaits, "OrvandaleJvmProfiler> getNumLockWaits = %ld \n"); }

jlongArray getAvgWaitTime_20(JNIEnv* env) {
    if (isDebug() != 0) jvmprof::sayUnflushed("OrvandaleJvmProfiler> getAvgLockWaitTime \n");
    TimeStat stat;
    avgWaitTime.snapshot(&stat);
    return makeStatData(env, &stat);
}

namespace jvmprof {

bool waitTimeOn() { return (MonEnabled.load(std::memory_order_relaxed) & kTime) != 0; }

void* startOfWait(int64_t now) {
    const uint32_t level = MonEnabled.load(std::memory_order_acquire);
    if ((level & kTime) == 0 || now < 0 || now >= (int64_t{1} << (64 - kTokenTimeShift))) return nullptr;
    const uint64_t gen = (level >> kGenShift) & kTokenGenMask;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t>(now) << kTokenTimeShift | gen << 1 | 1));
}

bool timeWaited(const void* start, int64_t now, int64_t* elapsed) {
    const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(start));
    if (token == 0) return false;
    const uint64_t gen = (MonEnabled.load(std::memory_order_acquire) >> kGenShift) & kTokenGenMask;
    if (((token >> 1) & kTokenGenMask) != gen) return false;
    int64_t waited = now - static_cast<int64_t>(token >> kTokenTimeShift);
    // A wall clock set back during the wait would give a negative time.
    if (waited < 0 || waited > now) waited = 0;
    *elapsed = waited;
    return true;
}

}  // namespace jvmprof
