// The start of an event pair (a monitor wait and its waited event, a contended enter and its
// entered event) as the first callback keeps it in the thread's JVM TI thread-local storage for
// the second: one 64-bit value in the void* slot, no memory behind it. Both pairs share the slot,
// so each token says whose it is.
#pragma once

#include <atomic>
#include <cstdint>

#include "GetLocalTime.h"

namespace jvmprof {

// Whose token it is.
enum class TokenPath : uint64_t { kWait = 0, kEnter = 1 };

// The start's microseconds modulo 2^45 in the top 45 bits (a pair longer than about 203 days is
// timed modulo that), then the low 10 bits of the group's generation, 8 bits that the enter path
// gives the class table's slot, and in bit 0 the path. The generation's low bits are never 0 (see
// nextGeneration), so an empty slot (null) is nobody's current token. The reading goes to the top
// so that the shift drops what lies above its 45 bits, and the span comes out of one subtraction
// and one arithmetic shift.
class StartToken {
public:
    static constexpr unsigned kSlotShift = 1;
    static constexpr unsigned kSlotBits = 8;
    static constexpr unsigned kGenShift = kSlotShift + kSlotBits;
    static constexpr unsigned kGenBits = 10;
    static constexpr unsigned kTimeShift = kGenShift + kGenBits;
    static constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
    static constexpr uint64_t kGenMask = (uint64_t{1} << kGenBits) - 1;
    static_assert(sizeof(void*) >= sizeof(uint64_t), "a start token needs 64-bit pointers");

    // The token of a pair that starts at micros (after the epoch) under the generation.
    static void* encode(TokenPath path, uint32_t generation, int64_t micros, unsigned slot = 0) {
        const uint64_t bits = static_cast<uint64_t>(micros) << kTimeShift | tagOf(path, generation) |
                              (slot & kSlotMask) << kSlotShift;
        return reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
    }

    explicit StartToken(const void* stored) : bits_(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stored))) {}

    // The slot holds a token of this path (of any generation): the path's to clear.
    bool heldBy(TokenPath path) const { return bits_ != 0 && (bits_ & 1) == static_cast<uint64_t>(path); }

    // The pair's length up to a reading at its end, in µs: the span modulo 2^45 read as signed, so
    // that a wall clock set back during the pair gives a small negative span.
    int64_t spanTo(int64_t nowMicros) const {
        constexpr uint64_t kTimeField = ~uint64_t{0} << kTimeShift;
        return static_cast<int64_t>((static_cast<uint64_t>(nowMicros) << kTimeShift) - (bits_ & kTimeField)) >>
               kTimeShift;
    }

    unsigned slot() const { return static_cast<unsigned>((bits_ >> kSlotShift) & kSlotMask); }

    // A token of the path taken under the group's current switch-on: the generation bits match,
    // and once those bits have come round (onAt non-zero, see nextGeneration), it began no
    // earlier than the latest switch-on. Before that no reading is compared, so a wall clock set
    // back after a switch-on costs no pair its sample. The one check both paths make.
    bool isCurrent(TokenPath path, uint32_t generation, int64_t began, int64_t onAt) const {
        constexpr uint64_t kTagMask = kGenMask << kGenShift | 1;
        return (bits_ & kTagMask) == tagOf(path, generation) && began >= onAt;
    }

private:
    static constexpr uint64_t tagOf(TokenPath path, uint32_t generation) {
        return (generation & kGenMask) << kGenShift | static_cast<uint64_t>(path);
    }

    uint64_t bits_;
};

// The generation after gen, for a level call that is about to switch one of the group's events
// on: a token taken before then belongs to a pair that began while the events were off. Its low
// bits skip 0. Once they have come round, the reading of each switch-on goes to onAt (before the
// new generation is published), so that a token whose bits match by coming round is told apart.
inline uint32_t nextGeneration(uint32_t gen, std::atomic<int64_t>& onAt) {
    ++gen;
    if ((gen & StartToken::kGenMask) == 0) ++gen;
    if (gen > StartToken::kGenMask || onAt.load(std::memory_order_relaxed) != 0)
        onAt.store(quietReading().micros, std::memory_order_relaxed);
    return gen;
}

// The record's milliseconds of a pair that began at began (µs) and ended at now, as
// getTimeInMillisNew's readings would give them: the end's less the start's, 0 when negative.
inline int64_t pairMillis(int64_t began, const Reading& now) {
    const int64_t beganMillis =
        began >= 0 ? static_cast<int64_t>(static_cast<uint64_t>(began) / 1000) : (began - 999) / 1000;
    const int64_t millis = now.millis - beganMillis;
    return millis < 0 ? 0 : millis;
}

}  // namespace jvmprof
