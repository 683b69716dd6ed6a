/*
 * Holds the one pause ring that the collection callbacks write, and copies it out as a Java array.
 */
#include "GCPauses.h"

namespace {

jvmprof::BasicPauseRing<> ring;

}  // namespace

namespace jvmprof {

void recordPause(int64_t startMicros, int64_t endMicros) { ring.record(startMicros, endMicros); }

jlongArray pausesData(JNIEnv* env, jlong from) {
    static_assert(sizeof(int64_t[kPauseRing][2]) <= std::size_t{16} << 10, "the copy stays small on a Java stack");
    // Copied here first, because the array's length depends on how many pauses come through the
    // read untorn.
    int64_t copy[kPauseRing][2];
    uint64_t first = 0;
    uint64_t next = 0;
    // A negative from counts as 0: cast unchanged it would exceed every pause number and copy
    // nothing.
    const unsigned n = ring.read(from < 0 ? 0 : static_cast<uint64_t>(from), &first, &next, copy);
    // With 3 pauses the length is 8; with none, 2.
    const auto length = static_cast<jsize>(2 + 2 * n);
    jlongArray array = env->NewLongArray(length);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    elements[0] = static_cast<jlong>(next);
    elements[1] = static_cast<jlong>(first);
    for (unsigned i = 0; i < n; ++i) {
        elements[2 + 2 * i] = copy[i][0];
        elements[3 + 2 * i] = copy[i][1];
    }
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

}  // namespace jvmprof
