/*
 * Keeps three independent event counts that outside callers advance and read through plain
 * functions. Level calls go through objectLevel, which ties each statistic to its flag setter and
 * to resetLevel, while counting and reading go straight to the counters and consult no flag.
 */
#include "ObjectData.h"

#include <cstdio>

#include "Common.h"
#include "TimeStat.h"

namespace {

enum : uint32_t { kAlloc = 1u << 0, kFreed = 1u << 1, kMoved = 1u << 2 };

std::atomic<int16_t> ObjAlloc_Flag{0};
std::atomic<int16_t> ObjFreed_Flag{0};
std::atomic<int16_t> ObjMoved_Flag{0};
jvmprof::SharedCounter numAlloc;
jvmprof::SharedCounter numFreed;
jvmprof::SharedCounter numMoved;

// Bit n stands for statistic 14 + n: resets of 5 (binary 101) clears 14 and 16 and leaves 15 as it
// is.
void resetLevel(uint32_t resets) {
    if ((resets & kAlloc) != 0) numAlloc.reset();
    if ((resets & kFreed) != 0) numFreed.reset();
    if ((resets & kMoved) != 0) numMoved.reset();
}

// No callback reads the object marks: the counting operations count whatever they say.
constinit jvmprof::GroupLevel objectLevel{
    14, 3, nullptr, resetLevel, {{setObjAlloc, kAlloc}, {setObjFreed, kFreed}, {setObjMoved, kMoved}}};

}  // namespace

// Clears the counts alone; the three flags keep their values.
void initObjectData() {
    numMoved.reset();
    numFreed.reset();
    numAlloc.reset();
}

void setObjectLevel(JNIEnv* env, jintArray ids, jint) { jvmprof::applyLevel(objectLevel, env, ids); }

void setObjAlloc(int wanted) { jvmprof::setEventFlag(ObjAlloc_Flag, wanted, jvmprof::kNoEvent); }
void setObjFreed(int wanted) { jvmprof::setEventFlag(ObjFreed_Flag, wanted, jvmprof::kNoEvent); }
void setObjMoved(int wanted) { jvmprof::setEventFlag(ObjMoved_Flag, wanted, jvmprof::kNoEvent); }

void ObjAlloc() { jvmprof::countEvent(numAlloc, "onEventObjectAllocated: %d \n"); }

void ObjFreed() { jvmprof::countEvent(numFreed, "onEventObjectFreed: %d \n"); }

void ObjMoved() { jvmprof::countEvent(numMoved, "onEventObjectMoved: %d \n"); }

// No mark is tested before this read, so switching the statistic off does not by itself hide its
// count.
jlong getObjAlloc_14() { return jvmprof::readCount(numAlloc, "getObjAlloc = %ld \n"); }

jlong getObjFreed_15() { return jvmprof::readCount(numFreed, "getObjFreed = %ld \n"); }

jlong getObjMoved_16() { return jvmprof::readCount(numMoved, "getObjMoved = %ld \n"); }
