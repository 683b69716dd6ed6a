// Parks, a group of its own beside the contended enters: the times a thread parked in
// jdk.internal.misc.Unsafe.park (24), how long each park lasted (25: a millisecond record and a
// microsecond distribution) and the classes of the parks' blockers (26: a bounded table). The
// native method is wrapped: bound at start-up through the NativeMethodBind event of an
// environment of the group's own, or re-registered when a level call first switches the group on
// after an attach. Switched and read through JvmpiStatistics' native methods.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "ClassTable.h"
#include "TimeStat.h"

namespace jvmprof {

struct Histogram;

// Takes the group's environment: at load (live false) with the capabilities and the event that
// bind the wrapper, after an attach with the tags alone. Writes nothing; a JVM that refuses leaves
// the group unbound, reading zero.
void initParkData(JavaVM* vm, bool live);

void setParkLevel(JNIEnv* env, jintArray ids);

// The group's own identifiers, as JvmpiStatistics reads them: the counter 24, and the record of 25
// with its distribution from one pass over its stripes. False for any other identifier.
bool readParkCounter(jint id, jlong* value);
bool readParkTime(jint id, TimeStat* record, Histogram* distribution);

// The table of 26: its class slots (a class keeps its slot for the agent's life, the slot + 1 its
// tag in the group's environment), the parks without a blocker, and the parks of classes that came
// when all were taken.
inline constexpr unsigned kParkClassSlots = ClassTable::kSlots;
inline constexpr unsigned kOtherParkClasses = ClassTable::kOthers;
inline constexpr unsigned kNoBlocker = ClassTable::kSpare;

// Count, total and longest park in microseconds for each slot in use, in slot order, then the
// same three for the parks without a blocker, and last for the other classes (as the contended
// classes' table ends). Null when the array cannot be had.
jlongArray parkClassTable(JNIEnv* env);
// The class that holds slot; null when it is gone or the slot is not in use.
jobject parkClass(jint slot);

// The wrapper bound in place of the JVM's Unsafe.park.
using ParkEntry = void(JNICALL*)(JNIEnv*, jobject, jboolean, jlong);
void JNICALL parkWrapper(JNIEnv* env, jobject unsafe, jboolean absolute, jlong time);

}  // namespace jvmprof
