// The physical floor of a JVM TI agent: the same events as the profiling agent, with callbacks
// that only count. What it costs per event is HotSpot's delivery, which no agent can avoid.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstring>

namespace {

jvmtiEnv* env = nullptr;
// One line per thread would be cheaper under contention; the floor benchmarks run on one CPU,
// where a relaxed add on one line costs what a per-thread one does.
alignas(64) std::atomic<long> seen{0};

void JNICALL onWait(jvmtiEnv*, JNIEnv*, jthread, jobject, jlong) { seen.fetch_add(1, std::memory_order_relaxed); }
void JNICALL onWaited(jvmtiEnv*, JNIEnv*, jthread, jobject, jboolean) { seen.fetch_add(1, std::memory_order_relaxed); }
void JNICALL onThread(jvmtiEnv*, JNIEnv*, jthread) { seen.fetch_add(1, std::memory_order_relaxed); }
void JNICALL onGC(jvmtiEnv*) { seen.fetch_add(1, std::memory_order_relaxed); }

constexpr jvmtiEvent kEvents[] = {JVMTI_EVENT_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAITED,
                                  JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END,
                                  JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH};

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
    return env->SetEventCallbacks(&cb, sizeof cb) == JVMTI_ERROR_NONE ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_jvmprof_bench_FloorJni_setEvents(JNIEnv*, jclass, jint mask) {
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
