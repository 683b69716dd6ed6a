// Everything the JVM and Java see of the agent: the load and attach entries, the JVM TI event
// callbacks, the wrappers that switch JVM TI events, and the native methods of JvmpiJni and
// JvmpiStatistics. It wires them to the groups, which decide what each event and call does.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "Common.h"  // jvmti_interface

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);

JNIEXPORT void JNICALL jvm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);
JNIEXPORT void JNICALL thread_start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);
JNIEXPORT void JNICALL thread_end(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);
JNIEXPORT void JNICALL monitor_wait(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jobject object,
                                    jlong timeout);
JNIEXPORT void JNICALL monitor_waited(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jobject object,
                                      jboolean timed_out);
JNIEXPORT void JNICALL monitor_contended_enter(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jobject object);
JNIEXPORT void JNICALL monitor_contended_entered(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jobject object);
JNIEXPORT void JNICALL garbage_collection_start(jvmtiEnv* jvmti_env);
JNIEXPORT void JNICALL garbage_collection_finish(jvmtiEnv* jvmti_env);

JNIEXPORT int jvmProfEnableEvent(int event);
JNIEXPORT int jvmProfDisableEvent(int event);

JNIEXPORT jboolean JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled(JNIEnv* env, jobject self);
JNIEXPORT void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(JNIEnv* env, jobject self, jint category,
                                                                              jintArray ids, jint trailing);
JNIEXPORT jlong JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(JNIEnv* env, jobject self, jint id);
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(JNIEnv* env, jobject self,
                                                                                       jint id);
JNIEXPORT void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setDebug(JNIEnv* env, jobject self, jint value);

// JvmpiStatistics: the statistics beyond JvmpiJni's categories, the records with their
// distributions, the class table and the pause ring.
JNIEXPORT void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(JNIEnv* env, jclass self,
                                                                                    jintArray ids);
// Any counter by identifier (11, 14 to 19, 21, 24, 29, 30, 32, 35); -1 for any other.
JNIEXPORT jlong JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(JNIEnv* env, jclass self, jint id);
// Any time statistic by identifier (12, 13, 20, 22, 25, 28, 33, 34): see jvmprof::makeTimeStatisticData, last
// being the caller's previous answer or null; null for any other.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(JNIEnv* env, jclass self,
                                                                                    jint id, jlongArray last);
// The class table 23 (see jvmprof::contendedClassTable), and the class of one of its slots.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable(JNIEnv* env,
                                                                                             jclass self);
JNIEXPORT jobject JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getTableClass(JNIEnv* env, jclass self,
                                                                                          jint slot);
// The park class table 26 (see jvmprof::parkClassTable), and the class of one of its slots.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkTable(JNIEnv* env, jclass self);
JNIEXPORT jobject JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass(JNIEnv* env, jclass self,
                                                                                         jint slot);
// The pause ring from pause number from on (see jvmprof::pausesData).
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readPauses(JNIEnv* env, jclass self,
                                                                                          jlong from);
// One safepoint operation's slot (see jvmprof::safepointOperationData), and its operation's name.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readSafepoints(JNIEnv* env,
                                                                                               jclass self, jint slot,
                                                                                               jlongArray last);
JNIEXPORT jstring JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_safepointOperation(JNIEnv* env,
                                                                                               jclass self, jint slot);
// The library's sizes that Java depends on: {distribution buckets, class table slots, pause ring,
// thread families, safepoint operation slots}.
JNIEXPORT jintArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_layout(JNIEnv* env, jclass self);
// The JVM's own threads' CPU time (see jvmprof::jvmCpuData).
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu(JNIEnv* env, jclass self,
                                                                                        jlongArray into);

}  // extern "C"
