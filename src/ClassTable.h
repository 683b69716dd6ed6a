// A bounded table of classes: each class that comes gets a slot for the agent's life, kept as its
// JVM TI tag (slot + 1) in an environment of the table's owner, and each slot a row of count,
// total and longest time in µs. The contended monitors' classes and the parks' blockers each keep
// one.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <bit>
#include <cstdint>

namespace jvmprof {

class ClassTable {
public:
    // Slots for classes; then the row of the classes that came when all were taken, and one spare
    // row that a table may give a meaning of its own.
    static constexpr unsigned kSlots = 254;
    static constexpr unsigned kOthers = kSlots;
    static constexpr unsigned kSpare = kSlots + 1;

    struct alignas(64) Row {
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> totalMicros{0};
        std::atomic<uint64_t> maxMicros{0};

        void add(uint64_t micros) {
            count.fetch_add(1, std::memory_order_relaxed);
            totalMicros.fetch_add(micros, std::memory_order_relaxed);
            uint64_t seen = maxMicros.load(std::memory_order_relaxed);
            while (micros > seen && !maxMicros.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
            }
        }
    };

    // The slot of a tag this table set; kOthers for any other.
    static unsigned slotOfTag(jlong tag) {
        return tag >= 1 && tag <= kSlots ? static_cast<unsigned>(tag - 1) : kOthers;
    }

    // A slot for a class without a tag. One claimer at a time, so that two threads on a class that
    // is new to the table cannot give it two slots (the later tag would orphan the first): a
    // claimer that finds the claim held spins, then yields, and past that bound gives its sample
    // to the other classes rather than wait. The claim is held around two tag calls only.
    unsigned claim(jvmtiEnv* jvmti, jclass klass);

    // The row of a slot (or kOthers, kSpare) in the copy of the given processor's stripe.
    Row& row(unsigned stripe, unsigned slot) { return rows_[stripe % kCopies][slot]; }

    void clear();
    // Forgets the slots handed out, for a load that comes before any class is tagged.
    void forgetSlots() { used_.store(0, std::memory_order_relaxed); }
    uint32_t used() const { return used_.load(std::memory_order_acquire); }

    // As Java reads it: count, total and longest in µs for each slot in use, in slot order, then
    // for the spare row when asked, then for the other classes; all zero while off. Null when the
    // array cannot be had.
    jlongArray write(JNIEnv* env, bool on, bool withSpare) const;

    // The class that holds slot, found by its tag; null when it is gone or the slot is not in use.
    jobject classOf(jvmtiEnv* jvmti, jint slot) const;

private:
    // Every thread on one class adds to its row, so each row is kept in a few copies chosen by
    // processor, as the stripes are, and readers add them up: fewer, as the table holds many rows.
    static constexpr unsigned kCopies = 8;
    static constexpr unsigned kRows = std::bit_ceil(kSpare + 1);
    Row rows_[kCopies][kRows];
    // Slots handed out; only grows. Stored after the slot's tag is set, so a reader that sees the
    // slot finds its class by the tag.
    std::atomic<uint32_t> used_{0};
    std::atomic<bool> claiming_{false};
};

}  // namespace jvmprof
