// The physical floor of a JVM TI agent: the same events as the profiling agent, with callbacks
// that only count. What it costs per event is HotSpot's delivery, which no agent can avoid. The
// wait pair and the contended-enter pair also make the agent's storage calls (a set at the first
// event, a get and a clearing set at the second), which keep the start with the thread as JVM TI
// sees it. Asked to, the wait pair also reads the wall clock once in each callback, as the agent
// must to time a wait: what is left between the two is the agent's own work.
#include <jni.h>
#include <jvmti.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

jvmtiEnv* env = nullptr;
// One line per thread would be cheaper under contention; the floor benchmarks run on one CPU,
// where a relaxed add on one line costs what a per-thread one does.
alignas(64) std::atomic<long> seen{0};
std::atomic<bool> clockToo{false};

// A reading the compiler cannot drop: gettimeofday is a call into libc's vDSO.
void readClockIfAsked() {
    if (!clockToo.load(std::memory_order_relaxed)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
}

void JNICALL onWait(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject, jlong) {
    seen.fetch_add(1, std::memory_order_relaxed);
    readClockIfAsked();
    jvmti->SetThreadLocalStorage(nullptr, reinterpret_cast<void*>(uintptr_t{1} << 12 | 1));
}
void JNICALL onWaited(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject, jboolean) {
    readClockIfAsked();
    void* start = nullptr;
    if (jvmti->GetThreadLocalStorage(nullptr, &start) == JVMTI_ERROR_NONE && start != nullptr)
        jvmti->SetThreadLocalStorage(nullptr, nullptr);
    seen.fetch_add(1, std::memory_order_relaxed);
}
void JNICALL onThread(jvmtiEnv*, JNIEnv*, jthread) { seen.fetch_add(1, std::memory_order_relaxed); }
void JNICALL onGC(jvmtiEnv*) { seen.fetch_add(1, std::memory_order_relaxed); }
void JNICALL onContendedEnter(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject) {
    seen.fetch_add(1, std::memory_order_relaxed);
    jvmti->SetThreadLocalStorage(nullptr, reinterpret_cast<void*>(uintptr_t{1} << 63 | 1));
}
void JNICALL onContendedEntered(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject) {
    void* start = nullptr;
    if (jvmti->GetThreadLocalStorage(nullptr, &start) == JVMTI_ERROR_NONE && start != nullptr)
        jvmti->SetThreadLocalStorage(nullptr, nullptr);
    seen.fetch_add(1, std::memory_order_relaxed);
}

constexpr jvmtiEvent kEvents[] = {JVMTI_EVENT_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAITED,
                                  JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END,
                                  JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                                  JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_2) != JNI_OK) return -1;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_garbage_collection_events = 1;
    caps.can_generate_monitor_events = 1;
    if (env->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return -1;
    jvmtiEventCallbacks cb;
    std::memset(&cb, 0, sizeof cb);
    cb.MonitorWait = onWait;
    cb.MonitorWaited = onWaited;
    cb.ThreadStart = onThread;
    cb.ThreadEnd = onThread;
    cb.GarbageCollectionStart = onGC;
    cb.GarbageCollectionFinish = onGC;
    cb.MonitorContendedEnter = onContendedEnter;
    cb.MonitorContendedEntered = onContendedEntered;
    return env->SetEventCallbacks(&cb, sizeof cb) == JVMTI_ERROR_NONE ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_jvmprof_bench_FloorJni_setEvents(JNIEnv*, jclass, jint mask) {
    clockToo.store((mask & (1 << (sizeof kEvents / sizeof kEvents[0]))) != 0, std::memory_order_relaxed);
    jint firstError = 0;
    for (unsigned i = 0; i < sizeof kEvents / sizeof kEvents[0]; ++i) {
        const jvmtiEventMode mode = (mask & (1 << i)) != 0 ? JVMTI_ENABLE : JVMTI_DISABLE;
        const jvmtiError e = env->SetEventNotificationMode(mode, kEvents[i], nullptr);
        if (e != JVMTI_ERROR_NONE && firstError == 0) firstError = e;
    }
    return firstError;
}

JNIEXPORT jlong JNICALL Java_jvmprof_bench_FloorJni_count(JNIEnv*, jclass) { return seen.load(std::memory_order_relaxed); }

}  // extern "C"
