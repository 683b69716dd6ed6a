/*
 * Hands out row numbers to classes by tagging them through JVM TI, and turns the rows' counters
 * into arrays for Java. A class's tag is its slot plus one, so claim goes from class to slot and
 * classOf goes back, with no map beside the tags. Counts are spread over several copies of each
 * row, which write adds up and clear zeroes; neither stops the threads that are adding.
 */
#include "ClassTable.h"

#include <sched.h>

#include <algorithm>

#include "Stripes.h"

namespace jvmprof {

namespace {

// The tag of a class that came when every slot was taken: it spares the class a claim each time.
constexpr jlong kOthersTag = ClassTable::kSlots + 1;

}  // namespace

unsigned ClassTable::claim(jvmtiEnv* jvmti, jclass klass) {
    for (unsigned spins = 0; claiming_.exchange(true, std::memory_order_acquire); ++spins) {
        // Gives up after 64 spins and 1024 yields; the claim is not held here, so it must not be
        // released.
        if (spins >= 64 + 1024) return kOthers;
        if (spins < 64) relax(); else sched_yield();
    }
    unsigned slot = kOthers;
    jlong tag = 0;
    if (jvmti->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag != 0) {
        slot = slotOfTag(tag);  // tagged while this thread waited for the claim
    } else {
        const uint32_t used = used_.load(std::memory_order_relaxed);
        if (used < kSlots) {
            // Tag first, then count: if SetTag fails, used_ stays put and the next class gets this
            // slot.
            if (jvmti->SetTag(klass, static_cast<jlong>(used) + 1) == JVMTI_ERROR_NONE) {
                used_.store(used + 1, std::memory_order_release);
                slot = used;
            }
        } else {
            // Tag 255 lies past the last slot's 254, so slotOfTag maps it to kOthers.
            jvmti->SetTag(klass, kOthersTag);
        }
    }
    claiming_.store(false, std::memory_order_release);
    return slot;
}

void ClassTable::clear() {
    // Tags and used_ stay, so classes keep their slots.
    for (auto& copy : rows_)
        for (Row& r : copy) {
            r.count.store(0, std::memory_order_relaxed);
            r.totalMicros.store(0, std::memory_order_relaxed);
            r.maxMicros.store(0, std::memory_order_relaxed);
        }
}

jlongArray ClassTable::write(JNIEnv* env, bool on, bool withSpare) const {
    // Read once, since a slot claimed meanwhile would otherwise outgrow the array.
    const uint32_t slots = used();
    const uint32_t rows = slots + (withSpare ? 2 : 1);
    jlongArray array = env->NewLongArray(static_cast<jsize>(3 * rows));
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    auto asLong = [](uint64_t v) { return v > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<jlong>(v); };
    for (uint32_t i = 0; i < rows; ++i) {
        // With 3 slots and the spare, rows is 5: i = 3 takes kSpare, i = 4 kOthers.
        const unsigned slot = i < slots ? i : i == rows - 1 ? kOthers : kSpare;
        uint64_t count = 0, total = 0, max = 0;
        if (on)
            for (const auto& copy : rows_) {
                count += copy[slot].count.load(std::memory_order_relaxed);
                total += copy[slot].totalMicros.load(std::memory_order_relaxed);
                max = std::max(max, copy[slot].maxMicros.load(std::memory_order_relaxed));
            }
        jlong* out = elements + static_cast<size_t>(3) * i;
        out[0] = asLong(count);
        out[1] = asLong(total);
        out[2] = asLong(max);
    }
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

jobject ClassTable::classOf(jvmtiEnv* jvmti, jint slot) const {
    if (jvmti == nullptr || slot < 0 || static_cast<uint32_t>(slot) >= used()) return nullptr;
    const jlong tag = static_cast<jlong>(slot) + 1;
    jint count = 0;
    jobject* objects = nullptr;
    if (jvmti->GetObjectsWithTags(1, &tag, &count, &objects, nullptr) != JVMTI_ERROR_NONE) return nullptr;
    jobject found = count > 0 && objects != nullptr ? objects[0] : nullptr;
    // Frees only the array; the reference taken from it stays valid for the caller.
    if (objects != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(objects));
    return found;
}

}  // namespace jvmprof
