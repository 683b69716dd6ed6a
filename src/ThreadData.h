// Thread statistics (category 2): threads started (17) and threads ended (18).
#pragma once

#include <jni.h>

extern "C" {

JNIEXPORT void initThreadData();
JNIEXPORT void setThreadLevel(JNIEnv* env, jintArray ids, jint unused);
JNIEXPORT void setThreadStart(int wanted);
JNIEXPORT void setThreadEnd(int wanted);

JNIEXPORT void ThreadStart();
JNIEXPORT void ThreadEnd();

JNIEXPORT jlong getThreadStarted_17();
JNIEXPORT jlong getThreadEnd_18();

}  // extern "C"
