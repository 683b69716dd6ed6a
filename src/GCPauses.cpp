#include "GCPauses.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

struct Slot {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> end{0};
};

Slot ring[jvmprof::kPauseRing];
// The number of pauses recorded: pause s lies in slot s % kPauseRing until pause s + kPauseRing.
std::atomic<uint64_t> written{0};
// Raised before a pause's slot is written, so that a reader can tell which copies may be torn.
std::atomic<uint64_t> begun{0};

}  // namespace

namespace jvmprof {

void recordPause(int64_t startMicros, int64_t endMicros) {
    const uint64_t s = written.load(std::memory_order_relaxed);
    begun.store(s + 1, std::memory_order_relaxed);
    // A reader that sees this pause's values in the slot sees begun with them, and so knows
    // that the older pause there is gone.
    std::atomic_thread_fence(std::memory_order_release);
    Slot& slot = ring[s % kPauseRing];
    slot.start.store(startMicros, std::memory_order_relaxed);
    slot.end.store(endMicros, std::memory_order_relaxed);
    written.store(s + 1, std::memory_order_release);
}

unsigned readPauses(uint64_t from, uint64_t* first, uint64_t* next, int64_t (*out)[2]) {
    const uint64_t w = written.load(std::memory_order_acquire);
    uint64_t lo = std::min(from, w);
    if (w > kPauseRing) lo = std::max(lo, w - kPauseRing);
    for (uint64_t s = lo; s < w; ++s) {
        const Slot& slot = ring[s % kPauseRing];
        out[s - lo][0] = slot.start.load(std::memory_order_relaxed);
        out[s - lo][1] = slot.end.load(std::memory_order_relaxed);
    }
    // Pauses recorded meanwhile, and one being recorded, may have written over the oldest copied.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t now = begun.load(std::memory_order_relaxed);
    uint64_t valid = lo;
    if (now > kPauseRing) valid = std::max(lo, now - kPauseRing);
    valid = std::min(valid, w);
    const auto n = static_cast<unsigned>(w - valid);
    if (valid > lo) std::memmove(out, out + (valid - lo), n * sizeof *out);
    *first = valid;
    *next = w;
    return n;
}

}  // namespace jvmprof

jlongArray JNICALL Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiPauses_read(JNIEnv* env, jclass, jlong from) {
    static_assert(sizeof(int64_t[jvmprof::kPauseRing][2]) <= std::size_t{16} << 10, "the copy stays small on a Java stack");
    int64_t copy[jvmprof::kPauseRing][2];
    uint64_t first = 0;
    uint64_t next = 0;
    const unsigned n = jvmprof::readPauses(from < 0 ? 0 : static_cast<uint64_t>(from), &first, &next, copy);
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
