// A minimal JVM TI and JNI host for driving the agent's callbacks outside a JVM: just the
// functions the agent calls, each as cheap as it can be, so that what is measured is the
// agent's own work. Unused slots stay null (a call through one crashes, which is the point).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "JvmProfAgent.h"
#include "MonitorData.h"  // MonitorWaitTime

namespace minihost {

// JVM TI keeps one storage slot per thread and environment; one environment here.
inline thread_local void* tls = nullptr;

struct IntArray {
    jsize length;
    jint elements[8];
};
struct LongArray {
    jlong elements[5 + 529 + 2];  // a stat data array, or a record with its distribution, sum and max
};
inline thread_local LongArray longArray;  // the Java heap would own it; reused here

// A monitor object, which is its own class here: the agent's class table tags it.
struct Object {
    jlong tag;
};

extern "C" {
// Named host_* so that instruction counts can tell the host's work from the agent's.
[[gnu::noinline]] inline jvmtiError JNICALL host_SetThreadLocalStorage(jvmtiEnv*, jthread, const void* data) {
    tls = const_cast<void*>(data);
    return JVMTI_ERROR_NONE;
}
[[gnu::noinline]] inline jvmtiError JNICALL host_GetThreadLocalStorage(jvmtiEnv*, jthread, void** data) {
    *data = tls;
    return JVMTI_ERROR_NONE;
}
[[gnu::noinline]] inline jvmtiError JNICALL host_GetTag(jvmtiEnv*, jobject object, jlong* tag) {
    *tag = reinterpret_cast<Object*>(object)->tag;
    return JVMTI_ERROR_NONE;
}
[[gnu::noinline]] inline jvmtiError JNICALL host_SetTag(jvmtiEnv*, jobject object, jlong tag) {
    reinterpret_cast<Object*>(object)->tag = tag;
    return JVMTI_ERROR_NONE;
}
[[gnu::noinline]] inline jclass JNICALL host_GetObjectClass(JNIEnv*, jobject object) { return static_cast<jclass>(object); }
[[gnu::noinline]] inline jvmtiError JNICALL host_SetEventNotificationMode(jvmtiEnv*, jvmtiEventMode, jvmtiEvent, jthread, ...) {
    return JVMTI_ERROR_NONE;
}
inline jvmtiError JNICALL host_GetCapabilities(jvmtiEnv*, jvmtiCapabilities* caps) {
    std::memset(caps, 0, sizeof *caps);
    return JVMTI_ERROR_NONE;
}
inline jvmtiError JNICALL host_AddCapabilities(jvmtiEnv*, const jvmtiCapabilities*) { return JVMTI_ERROR_NONE; }
inline jvmtiError JNICALL host_SetEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks*, jint) { return JVMTI_ERROR_NONE; }

inline jsize JNICALL host_GetArrayLength(JNIEnv*, jarray a) { return reinterpret_cast<IntArray*>(a)->length; }
inline jint* JNICALL host_GetIntArrayElements(JNIEnv*, jintArray a, jboolean*) { return reinterpret_cast<IntArray*>(a)->elements; }
inline void JNICALL host_ReleaseIntArrayElements(JNIEnv*, jintArray, jint*, jint) {}
[[gnu::noinline]] inline jlongArray JNICALL host_NewLongArray(JNIEnv*, jsize) { return reinterpret_cast<jlongArray>(&longArray); }
[[gnu::noinline]] inline jlong* JNICALL host_GetLongArrayElements(JNIEnv*, jlongArray a, jboolean*) {
    return reinterpret_cast<LongArray*>(a)->elements;
}
[[gnu::noinline]] inline void JNICALL host_ReleaseLongArrayElements(JNIEnv*, jlongArray, jlong*, jint) {}
}

struct Host {
    jvmtiInterface_1_ jvmtiFns;
    _jvmtiEnv jvmti;
    JNINativeInterface_ jniFns;
    JNIEnv_ jni;
    JNIInvokeInterface_ vmFns;
    JavaVM_ vm;
};

inline Host& host() {
    static Host* h = [] {
        auto* p = static_cast<Host*>(std::calloc(1, sizeof(Host)));
        p->jvmtiFns.SetThreadLocalStorage = host_SetThreadLocalStorage;
        p->jvmtiFns.GetThreadLocalStorage = host_GetThreadLocalStorage;
        p->jvmtiFns.GetTag = host_GetTag;
        p->jvmtiFns.SetTag = host_SetTag;
        p->jvmtiFns.SetEventNotificationMode = host_SetEventNotificationMode;
        p->jvmtiFns.GetCapabilities = host_GetCapabilities;
        p->jvmtiFns.AddCapabilities = host_AddCapabilities;
        p->jvmtiFns.SetEventCallbacks = host_SetEventCallbacks;
        p->jvmti.functions = &p->jvmtiFns;
        p->jniFns.GetObjectClass = host_GetObjectClass;
        p->jniFns.GetArrayLength = host_GetArrayLength;
        p->jniFns.GetIntArrayElements = host_GetIntArrayElements;
        p->jniFns.ReleaseIntArrayElements = host_ReleaseIntArrayElements;
        p->jniFns.NewLongArray = host_NewLongArray;
        p->jniFns.GetLongArrayElements = host_GetLongArrayElements;
        p->jniFns.ReleaseLongArrayElements = host_ReleaseLongArrayElements;
        p->jni.functions = &p->jniFns;
        p->vmFns.GetEnv = [](JavaVM* vm, void** penv, jint) -> jint {
            *penv = &reinterpret_cast<Host*>(reinterpret_cast<char*>(vm) - offsetof(Host, vm))->jvmti;
            return JNI_OK;
        };
        p->vm.functions = &p->vmFns;
        return p;
    }();
    return *h;
}

// Loads the agent into the host once; its start-up text goes to stdout like in a JVM.
inline void load() {
    static bool loaded = [] { return Agent_OnLoad(&host().vm, nullptr, nullptr) == 0; }();
    if (!loaded) std::abort();
}

inline IntArray intArray(std::initializer_list<jint> ids) {
    IntArray a{};
    for (jint id : ids) a.elements[a.length++] = id;
    return a;
}

inline void setLevel(int category, std::initializer_list<jint> ids) {
    IntArray a = intArray(ids);
    Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(&host().jni, nullptr, category, reinterpret_cast<jintArray>(&a), 0);
}

// The contended enter statistics (21 to 23) have a level call of their own.
inline void setContentionLevel(std::initializer_list<jint> ids) {
    IntArray a = intArray(ids);
    Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(&host().jni, nullptr, reinterpret_cast<jintArray>(&a));
}

inline jvmtiEnv* jvmti() { return &host().jvmti; }
inline JNIEnv* jni() { return &host().jni; }

}  // namespace minihost
