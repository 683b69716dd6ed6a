// Everything the JVM and Java see of the agent: the load and attach entries, the JVM TI event
// callbacks, the wrappers that switch JVM TI events, and the native methods of JvmpiJni,
// JvmpiHistograms and JvmpiContention.
#pragma once

#include <jni.h>
#include <jvmti.h>

extern "C" {

// The process's one JVM TI environment; null until Agent_OnLoad has obtained it.
extern jvmtiEnv* jvmti_interface;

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

// The microsecond distribution beside the time statistic id (12, 13, 20); null for any other.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiHistograms_getBuckets(JNIEnv* env, jclass self,
                                                                                          jint id);

// JvmpiContention: the contended-enter statistics 21 to 23, switched and read beside JvmpiJni's.
JNIEXPORT void JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_setLevel(JNIEnv* env, jclass self,
                                                                                    jintArray ids);
// The count 21; -1 for any other identifier.
JNIEXPORT jlong JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_getLong(JNIEnv* env, jclass self, jint id);
// The record 22 as getStatData gives records; null for any other identifier.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_getStatData(JNIEnv* env, jclass self,
                                                                                           jint id);
// The distribution beside 22, as JvmpiHistograms gives them; null for any other identifier.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_getBuckets(JNIEnv* env, jclass self,
                                                                                          jint id);
// The class table 23 (see jvmprof::contendedClassTable), and the class of one of its slots.
JNIEXPORT jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_getClassTable(JNIEnv* env,
                                                                                             jclass self);
JNIEXPORT jobject JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiContention_getTableClass(JNIEnv* env, jclass self,
                                                                                          jint slot);

}  // extern "C"
