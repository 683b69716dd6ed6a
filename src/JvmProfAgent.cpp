#include "JvmProfAgent.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Common.h"
#include "ContentionData.h"
#include "GCData.h"
#include "GCPauses.h"
#include "JvmCpuData.h"
#include "MonitorData.h"
#include "ObjectData.h"
#include "ParkData.h"
#include "SafepointData.h"
#include "ThreadData.h"

namespace {

// The callback table of JVM TI 1.2.1: the 35 slots of events 50 to 84. Newer jvmti.h
// declare more slots; the size handed over keeps the agent to the ones it knows.
constexpr jint kCallbacksSize = 35 * sizeof(void*);
static_assert(sizeof(jvmtiEventCallbacks) >= kCallbacksSize);

// The environment of the start-up that succeeded: one that failed after GetEnv leaves its
// environment in jvmti_interface too, and may be tried again. Both entry points run on one thread
// at a time (the JVM's start-up thread, then its attach listener).
const jvmtiEnv* startedOn = nullptr;

// The start-up of both entry points. In the live phase the VM initialisation event has passed
// and jvm_init has nothing to do, so an attach enables no event at all.
jint startUp(JavaVM* vm, bool live) {
    jvmprof::say("Initializing..\n");

    jvmtiEnv* env = nullptr;
    const jint got = vm->GetEnv(reinterpret_cast<void**>(&env), 0x30010201);
    jvmprof::publishEnvironment(env);
    if (got != JNI_OK) {
        jvmprof::say("Error getting profiler interface pointer.  Error=%d\n", got);
        return -1;
    }

    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    jvmtiError error = jvmti_interface->GetCapabilities(&capabilities);
    if (error != JVMTI_ERROR_NONE) {
        jvmprof::sayUnflushed("The JVM Profilier GetCapabilities request has failed, error=%d\n",
                              error);
        std::memset(&capabilities, 0, sizeof capabilities);
    }
    capabilities.can_generate_garbage_collection_events = 1;
    capabilities.can_generate_monitor_events = 1;
    // The contended-enter class table keys classes by tag; an "always" capability, it turns no
    // optimisation off.
    capabilities.can_tag_objects = 1;
    error = jvmti_interface->AddCapabilities(&capabilities);
    if (error != JVMTI_ERROR_NONE) {
        jvmprof::sayUnflushed("The JVM Profilier AddCapabilities request has failed, error=%d\n",
                              error);
        return -1;
    }

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = jvm_init;
    callbacks.ThreadStart = thread_start;
    callbacks.ThreadEnd = thread_end;
    callbacks.MonitorWait = monitor_wait;
    callbacks.MonitorWaited = monitor_waited;
    callbacks.MonitorContendedEnter = monitor_contended_enter;
    callbacks.MonitorContendedEntered = monitor_contended_entered;
    callbacks.GarbageCollectionStart = garbage_collection_start;
    callbacks.GarbageCollectionFinish = garbage_collection_finish;
    jvmti_interface->SetEventCallbacks(&callbacks, kCallbacksSize);
    if (!live) jvmprof::switchEvent(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT);

    jvmprof::say("Initializing done!\n");

    initGCData();
    initObjectData();
    initThreadData();
    initMonitorData();
    jvmprof::initContentionData();
    jvmprof::initParkData(vm, live);
    jvmprof::initJvmCpuData();
    jvmprof::initSafepointData();
    startedOn = env;
    return 0;
}

constexpr char kCompanionOptions[] = "companion=";

// Options for the companion that already runs, handed to its agentmain on this (the attach
// listener's) thread: a JDK from 21 on warns of every load of an agent's jar into a running JVM,
// and of a library only at its first. No lock is held here.
jint forwardToCompanion(JavaVM* vm, const char* options) {
    JNIEnv* jni = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_8) != JNI_OK || jni == nullptr) return JNI_ERR;
    jclass companion = jni->FindClass("com/tarvik/ov/qrn/server/jvmpi/agent/Companion");
    jmethodID agentmain =
        companion == nullptr ? nullptr : jni->GetStaticMethodID(companion, "agentmain", "(Ljava/lang/String;)V");
    jstring text = agentmain == nullptr ? nullptr : jni->NewStringUTF(options);
    if (text != nullptr) jni->CallStaticVoidMethod(companion, agentmain, text);
    const bool failed = text == nullptr || jni->ExceptionCheck();
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (text != nullptr) jni->DeleteLocalRef(text);
    if (companion != nullptr) jni->DeleteLocalRef(companion);
    return failed ? JNI_ERR : 0;
}

}  // namespace

jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) { return startUp(vm, false); }

// A second start (attached again, or attached after -agentpath) would take a new environment
// and reset every statistic under the running one: the agent that runs stays as it is, and
// passes on what it was given for the companion.
jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
    const jvmtiEnv* running = jvmprof::agentEnvironment();
    if (running == nullptr || running != startedOn) return startUp(vm, true);
    const std::size_t prefix = sizeof kCompanionOptions - 1;
    if (options == nullptr || std::strncmp(options, kCompanionOptions, prefix) != 0) return 0;
    return forwardToCompanion(vm, options + prefix);
}

void JNICALL jvm_init(jvmtiEnv*, JNIEnv*, jthread) {
    JVMPROF_TRACE("JVM Profiler has received the jvm intialization notification.\n");
}

void JNICALL thread_start(jvmtiEnv*, JNIEnv*, jthread) {
    JVMPROF_TRACE("JVM Profiler has been notified of a Thread Start event.\n");
    ThreadStart();
}

void JNICALL thread_end(jvmtiEnv*, JNIEnv*, jthread) {
    JVMPROF_TRACE("JVM Profiler has been notified of a Thread End event.\n");
    ThreadEnd();
}

// The storage calls name no thread: the callbacks run on the event's own thread, and JVM TI
// serves its current thread without looking a thread object up (the read without even leaving
// native code).
void JNICALL monitor_wait(jvmtiEnv* jvmti_env, JNIEnv*, jthread, jobject, jlong timeout) {
    JVMPROF_TRACE("JVM Profiler has been notified of a Monitor Wait event.\n");
    void* start = jvmprof::waitBegins(timeout);
    if (start != nullptr) jvmti_env->SetThreadLocalStorage(nullptr, start);
}

void JNICALL monitor_waited(jvmtiEnv* jvmti_env, JNIEnv*, jthread, jobject, jboolean) {
    void* start = nullptr;
    if (jvmti_env->GetThreadLocalStorage(nullptr, &start) != JVMTI_ERROR_NONE) start = nullptr;
    jvmprof::waitEnded(jvmti_env, start);
    JVMPROF_TRACE("JVM Profiler has been notified of a Monitor Waited event.\n");
}

// The class is looked up here, where the thread is about to block anyway; Entered runs while the
// thread holds the monitor, so it does no more than the clock, the record and the table's add.
void JNICALL monitor_contended_enter(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread, jobject object) {
    JVMPROF_TRACE("JVM Profiler has been notified of a Monitor Contended Enter event.\n");
    jvmprof::contendedEnterBegins(jvmti_env, jni_env, object);
}

void JNICALL monitor_contended_entered(jvmtiEnv* jvmti_env, JNIEnv*, jthread, jobject) {
    void* start = nullptr;
    if (jvmti_env->GetThreadLocalStorage(nullptr, &start) != JVMTI_ERROR_NONE) start = nullptr;
    jvmprof::contendedEnterEnded(jvmti_env, start);
    JVMPROF_TRACE("JVM Profiler has been notified of a Monitor Contended Entered event.\n");
}

void JNICALL garbage_collection_start(jvmtiEnv*) {
    JVMPROF_TRACE("JVM Profiler has been notified of a GC start event.\n");
    GCStart();
}

void JNICALL garbage_collection_finish(jvmtiEnv*) {
    JVMPROF_TRACE("JVM Profiler has been notified of a GC finish event.\n");
    GCFinish();
}

int jvmProfEnableEvent(int event) { return jvmprof::switchEvent(JVMTI_ENABLE, event); }

int jvmProfDisableEvent(int event) { return jvmprof::switchEvent(JVMTI_DISABLE, event); }

jboolean JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled(JNIEnv*, jobject) { return JNI_TRUE; }

void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(JNIEnv* env, jobject, jint category, jintArray ids,
                                                                    jint trailing) {
    if (jvmprof::agentEnvironment() == nullptr) return;
    switch (category) {
        case 0: setGCLevel(env, ids, trailing); break;
        case 1: setMonitorLevel(env, ids, trailing); break;
        case 2: setThreadLevel(env, ids, trailing); break;
        case 3: setObjectLevel(env, ids, trailing); break;
        default: break;
    }
}

jlong JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(JNIEnv*, jobject, jint id) {
    switch (id) {
        case 11: return getNumGCCalls_11();
        case 14: return getObjAlloc_14();
        case 15: return getObjFreed_15();
        case 16: return getObjMoved_16();
        case 17: return getThreadStarted_17();
        case 18: return getThreadEnd_18();
        case 19: return getNumWaits_19();
        default: return -1;
    }
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(JNIEnv* env, jobject, jint id) {
    JVMPROF_TRACE("getStatData() for %i \n", id);
    switch (id) {
        case 12: return getAvgTimeBetGC_12(env);
        case 13: return getAvgGCTime_13(env);
        case 20: return getAvgWaitTime_20(env);
        default: return nullptr;
    }
}

void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setDebug(JNIEnv*, jobject, jint value) { setDebug(value); }

void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(JNIEnv* env, jclass, jintArray ids) {
    if (jvmprof::agentEnvironment() == nullptr) return;
    jvmprof::setContentionLevel(env, ids);
    jvmprof::setParkLevel(env, ids);
    jvmprof::setJvmCpuLevel(env, ids);
    jvmprof::setSafepointLevel(env, ids);
}

jlong JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(JNIEnv* env, jclass, jint id) {
    jlong value = 0;
    if (jvmprof::readContentionCounter(id, &value) || jvmprof::readParkCounter(id, &value) ||
        jvmprof::readSafepointCounter(id, &value))
        return value;
    switch (id) {
        case 29: return jvmprof::compilationCpu();
        case 30: return jvmprof::vmThreadCpu();
        default: return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(env, nullptr, id);
    }
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(JNIEnv* env, jclass, jint id, jlongArray last) {
    TimeStat record;
    jvmprof::Histogram distribution;
    switch (id) {
        case 12: jvmprof::readGcIntervals(&record, &distribution); break;
        case 13: jvmprof::readGcDurations(&record, &distribution); break;
        case 20: jvmprof::readWaitTimes(&record, &distribution); break;
        case 28: jvmprof::readPauseCpu(&record, &distribution); break;
        default:
            if (!jvmprof::readContentionTime(id, &record, &distribution) &&
                !jvmprof::readParkTime(id, &record, &distribution) &&
                !jvmprof::readSafepointTime(id, &record, &distribution))
                return nullptr;
    }
    return jvmprof::makeTimeStatisticData(env, record, distribution, last);
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable(JNIEnv* env, jclass) {
    return jvmprof::contendedClassTable(env);
}

jobject JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getTableClass(JNIEnv*, jclass, jint slot) {
    return jvmprof::contendedClass(jvmprof::agentEnvironment(), slot);
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkTable(JNIEnv* env, jclass) {
    return jvmprof::parkClassTable(env);
}

jobject JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass(JNIEnv*, jclass, jint slot) {
    return jvmprof::parkClass(slot);
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readPauses(JNIEnv* env, jclass, jlong from) {
    return jvmprof::pausesData(env, from);
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readSafepoints(JNIEnv* env, jclass, jint slot,
                                                                                     jlongArray last) {
    return jvmprof::safepointOperationData(env, slot, last);
}

jstring JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_safepointOperation(JNIEnv* env, jclass, jint slot) {
    return jvmprof::safepointOperationName(env, slot);
}

jintArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_layout(JNIEnv* env, jclass) {
    const jint values[] = {jvmprof::kBuckets, jvmprof::kClassSlots, jvmprof::kPauseRing, jvmprof::kThreadFamilies,
                           jvmprof::kOperationSlots};
    constexpr jsize kLength = sizeof values / sizeof values[0];
    jintArray array = env->NewIntArray(kLength);
    if (array != nullptr) env->SetIntArrayRegion(array, 0, kLength, values);
    return array;
}

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu(JNIEnv* env, jclass, jlongArray into) {
    return jvmprof::jvmCpuData(env, into);
}
