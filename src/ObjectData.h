// Object statistics (category 3): objects allocated (14), freed (15) and moved (16). No JVM
// event feeds them; the counting operations are there for native code outside the library.
#pragma once

#include <jni.h>

extern "C" {

JNIEXPORT void initObjectData();
JNIEXPORT void setObjectLevel(JNIEnv* env, jintArray ids, jint unused);
JNIEXPORT void setObjAlloc(int wanted);
JNIEXPORT void setObjFreed(int wanted);
JNIEXPORT void setObjMoved(int wanted);

JNIEXPORT void ObjAlloc();
JNIEXPORT void ObjFreed();
JNIEXPORT void ObjMoved();

JNIEXPORT jlong getObjAlloc_14();
JNIEXPORT jlong getObjFreed_15();
JNIEXPORT jlong getObjMoved_16();

}  // extern "C"
