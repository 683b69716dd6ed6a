#include "Common.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

// Written once by the start-up: at load, before the JVM sends any event or runs any Java code, or
// when attached, before the companion can reach the native methods. A library that Java loaded
// before a jcmd attach has its native methods bound already, so the one write is a release store
// and the readers' an acquire load (publishEnvironment, agentEnvironment).
JNIEXPORT jvmtiEnv* jvmti_interface = nullptr;

namespace {

// A double as a Java long: truncated toward zero, saturated at the ends of the range.
jlong toJlong(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<jlong>(value);
}

const char* errorMessage(int error) {
    switch (error) {
        case JVMTI_ERROR_INVALID_THREAD:
        case JVMTI_ERROR_THREAD_NOT_ALIVE:
        case JVMTI_ERROR_UNATTACHED_THREAD:
            return "An invalid thread operation has been requested by the JVM Profiler\n";
        case JVMTI_ERROR_MUST_POSSESS_CAPABILITY:
            return "The Required Event Enabling Capability is not possessed.\n";
        case JVMTI_ERROR_NULL_POINTER:
            return "Invalid argument passed to profiling API.\n";
        case JVMTI_ERROR_ILLEGAL_ARGUMENT:
            return "An invalid arument was passed by the JVM profiler.\n";
        case JVMTI_ERROR_OUT_OF_MEMORY:
            return "The request profiling function attempted to allocate memory and no more memory was available.\n";
        case JVMTI_ERROR_ACCESS_DENIED:
            return "The profiling function requested is not available in this virtual machine.\n";
        case JVMTI_ERROR_WRONG_PHASE:
            return "The profiler has requested functionality that is not available in the current phase of the JVM.\n";
        case JVMTI_ERROR_INTERNAL:
            return "An unexpected internal error has occurred.\n";
        case JVMTI_ERROR_INVALID_ENVIRONMENT:
            return "The JVM TI environment provided is no longer connected or is not an environment.\n";
        default:
            return nullptr;
    }
}

}  // namespace

void setDebug(int value) { jvmprof::switches.debug.store(value, std::memory_order_relaxed); }

int isDebug() { return jvmprof::switches.debug.load(std::memory_order_relaxed); }

void enableEvent(int event) {
    processReturnValue(jvmprof::switchEvent(JVMTI_ENABLE, event));
    JVMPROF_TRACE("Enabling JVM event type: %i \n", event);
}

void disableEvent(int event) {
    JVMPROF_TRACE("Disabling event type: %i \n", event);
    processReturnValue(jvmprof::switchEvent(JVMTI_DISABLE, event));
}

void processReturnValue(int error) {
    const char* message = errorMessage(error);
    if (message == nullptr) return;
    jvmprof::say("%s", message);
    jvmprof::say("Failed to enable event type: %i \n", error);
}

namespace {

void statDataValues(const TimeStat& stat, jlong* out) {
    const jlong values[5] = {stat.count, stat.min, stat.max, toJlong(stat.total), toJlong(stat.sumSq)};
    for (int i = 0; i < 5; ++i) out[i] = values[i];
}

jlong saturated(uint64_t v) { return v > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<jlong>(v); }

}  // namespace

jlongArray makeStatData(JNIEnv* env, TimeStat* stat) {
    jlongArray array = env->NewLongArray(5);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) {
        jvmprof::say("getStatistics(): Error creating double array");
        return nullptr;
    }
    jlong values[5];
    statDataValues(*stat, values);
    for (int i = 0; i < 5; ++i) elements[i] = values[i];
    env->ReleaseLongArrayElements(array, elements, 0);
    JVMPROF_TRACE(" count = %ld; min = %ld; max = %ld; total = %ld; sumSq = %ld \n", values[0],
                   values[1], values[2], values[3], values[4]);
    return array;
}

namespace jvmprof {

int switchEvent(jvmtiEventMode mode, int event) {
    return agentEnvironment()->SetEventNotificationMode(mode, static_cast<jvmtiEvent>(event), nullptr);
}

namespace {

// The value at index i of a time statistic's array; the record's five values are given.
jlong timeStatisticValue(const jlong* record, const Histogram& distribution, unsigned i) {
    if (i < 5) return record[i];
    i -= 5;
    if (i < kBuckets) return saturated(distribution.counts[i]);
    return saturated(i == kBuckets ? distribution.sum : distribution.max);
}

}  // namespace

void timeStatisticValues(const TimeStat& record, const Histogram& distribution, jlong* out) {
    jlong values[5];
    statDataValues(record, values);
    for (unsigned i = 0; i < static_cast<unsigned>(kTimeStatisticLength); ++i) out[i] = timeStatisticValue(values, distribution, i);
}

jlongArray makeTimeStatisticData(JNIEnv* env, const TimeStat& record, const Histogram& distribution, jlongArray last) {
    jlong values[5];
    statDataValues(record, values);
    if (last != nullptr && env->GetArrayLength(last) == kTimeStatisticLength) {
        // Compared a piece at a time: a copy of the whole array would be a page of stack.
        constexpr unsigned kPiece = 64;
        jlong held[kPiece];
        bool same = true;
        for (unsigned at = 0; same && at < static_cast<unsigned>(kTimeStatisticLength); at += kPiece) {
            const unsigned n = std::min(kPiece, static_cast<unsigned>(kTimeStatisticLength) - at);
            env->GetLongArrayRegion(last, static_cast<jsize>(at), static_cast<jsize>(n), held);
            for (unsigned i = 0; same && i < n; ++i) same = held[i] == timeStatisticValue(values, distribution, at + i);
        }
        // Nothing has moved since the answer Java holds: it is the answer again, and the Java
        // heap gets no new array.
        if (same) return last;
    }
    jlongArray array = env->NewLongArray(kTimeStatisticLength);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    for (unsigned i = 0; i < static_cast<unsigned>(kTimeStatisticLength); ++i) {
        elements[i] = timeStatisticValue(values, distribution, i);
    }
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

namespace {

// Every console text starts with the agent's name; the stream's lock keeps a text whole beside
// another thread's.
void vsay(const char* format, va_list args, bool flush) {
    flockfile(stdout);
    std::fputs("OrvandaleJvmProfiler> ", stdout);
    // Both callers va_start the list first; clang-tidy 14's analyzer says otherwise for this file
    // when it is not the first file of the run.
    std::vprintf(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    if (flush) std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(format, args, true);
    va_end(args);
}

void sayUnflushed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(format, args, false);
    va_end(args);
}

jlong readCount(const SharedCounter& counter, const char* text) { return readCount(counter, true, text); }

jlong readCount(const SharedCounter& counter, bool on, const char* text) {
    const jlong value = on ? counter.value() : 0;
    JVMPROF_TRACE(text, value);
    return value;
}

bool setEventFlag(std::atomic<int16_t>& flag, int wanted, int event) {
    if (wanted == 0) {
        if (flag.load(std::memory_order_relaxed) == 1) {
            if (event != kNoEvent) disableEvent(event);
            flag.store(0, std::memory_order_relaxed);
        }
        return false;
    }
    if (flag.load(std::memory_order_relaxed) != 0) return false;
    if (event != kNoEvent) enableEvent(event);
    flag.store(1, std::memory_order_relaxed);
    return true;
}

bool readMarks(JNIEnv* env, jintArray ids, int first, int count, uint32_t* marks) {
    *marks = 0;
    if (ids == nullptr) return true;
    const jsize length = env->GetArrayLength(ids);
    jint* elements = env->GetIntArrayElements(ids, nullptr);
    if (elements == nullptr) return false;
    for (jsize i = 0; i < length; ++i) {
        const int64_t offset = static_cast<int64_t>(elements[i]) - first;
        if (offset >= 0 && offset < count) *marks |= 1u << offset;
    }
    env->ReleaseIntArrayElements(ids, elements, 0);
    return true;
}

void applyLevel(GroupLevel& group, JNIEnv* env, jintArray ids) {
    uint32_t marks = 0;
    // Read before the lock is taken: nobody waits for a thread that JNI holds up.
    if (!readMarks(env, ids, group.first, group.count, &marks)) return;
    // Held across SetEventNotificationMode, and safe there: no callback ever takes this lock, so
    // the JVM's event delivery never waits for it, and a Java thread that waits for it does so
    // inside this native method, where it holds up no safepoint. Two level calls of a group are
    // thus applied one after the other, and each has taken effect when it returns.
    const Hold hold(group.lock);
    if (group.mark != nullptr) group.mark(marks);
    for (const GroupEvent& e : group.events)
        if (e.set != nullptr && (marks & e.neededBy) == 0) e.set(0);
    uint32_t resets = ~marks & ((1u << group.count) - 1);
    resets |= marks & ~group.applied & group.freshWhenOn;
    group.applied = marks;
    group.reset(resets);
    for (const GroupEvent& e : group.events)
        if (e.set != nullptr && (marks & e.neededBy) != 0) e.set(1);
}

}  // namespace jvmprof
