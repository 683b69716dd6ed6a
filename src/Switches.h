// The line of words that callbacks read at every event: the debug flag, the groups' marks and
// generations, where the processor's number is found, and the time statistics' generations.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace jvmprof {

// The words that callbacks read at every event and only setDebug, the level calls and the
// library's loading write, together on a cache line of their own: an event's checks cost that one line, and since no
// callback writes it, it stays in every core's cache. What each group's words mean is said where
// the group uses them.
struct alignas(64) Switches {
    std::atomic<int32_t> debug{0};
    std::atomic<uint32_t> gc{0};          // GCData's marks
    std::atomic<uint32_t> threads{0};     // ThreadData's marks
    std::atomic<uint32_t> monitor{0};     // MonitorData's marks and generation
    std::atomic<int64_t> monitorOnAt{0};  // MonitorData's latest switch-on, once needed
    std::atomic<uint32_t> contention{0};  // ContentionData's marks and generation
    // Nonzero where RDPID gives the processor's number, found when the library is loaded: then
    // choosing a stripe reads no memory at all.
    std::atomic<uint32_t> cpuByRdpid{0};
    std::atomic<int64_t> contentionOnAt{0};  // ContentionData's, as monitorOnAt
    // Where the thread's rseq area keeps its processor's number, from the thread pointer: found
    // when the library is loaded (or at the first choice of a stripe in a program that has the
    // header alone), so that choosing a stripe reads this line, not glibc's variable through the
    // library's GOT; 0 until found, and without rseq.
    std::atomic<intptr_t> rseqCpuAt{0};
    // The generations of the agent's time statistics (TimeStatSlot), which every add reads.
    std::atomic<uint32_t> timeGens[4]{};
};
static_assert(sizeof(Switches) == 64);

// Where each of the agent's time statistics keeps its generation on the switches line; a time
// statistic of any other program keeps it in the object (kOwnGeneration).
enum TimeStatSlot : unsigned {
    kGcIntervalGeneration,
    kGcDurationGeneration,
    kWaitTimeGeneration,
    kBlockedTimeGeneration,
    kOwnGeneration,
};
static_assert(kOwnGeneration == std::extent_v<decltype(Switches::timeGens)>);
inline constinit Switches switches;

}  // namespace jvmprof
