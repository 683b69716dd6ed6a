// How a callback chooses its stripe of a shared statistic: by the processor it runs on.
#pragma once

#include <sched.h>
#include <linux/rseq.h>

#include <cstddef>
#include <cstdint>

#include "Switches.h"

// Where the thread's rseq area lies, from the thread pointer. glibc's dynamic loader, which every
// process has, defines it (glibc 2.35 on; <sys/rseq.h> declares it too, not weak): a weak
// reference leaves the library needing libc alone, and tells an older glibc by its absence.
[[gnu::weak]] extern const ptrdiff_t __rseq_offset;  // NOLINT(bugprone-reserved-identifier): glibc's name

namespace jvmprof {

// Event callbacks of many threads update the same statistic. Each statistic is spread over
// stripes on their own cache lines; a callback takes the stripe of the processor it runs on, so
// that threads running at the same time rarely share one, and a stripe's lines mostly stay in
// one core's cache. Readers merge the stripes.
inline constexpr unsigned kStripes = 64;

// The processor's number that the kernel keeps in the thread's rseq area, at bytes from the
// thread pointer: negative while the area is not registered.
inline int32_t rseqCpu(intptr_t at) {
#if defined(__x86_64__)
    int32_t cpu;
    __asm__("movl %%fs:(%1), %0" : "=r"(cpu) : "r"(at));
    return cpu;
#else
    const auto* field = static_cast<const char*>(__builtin_thread_pointer()) + at;
    return static_cast<int32_t>(__atomic_load_n(reinterpret_cast<const uint32_t*>(field), __ATOMIC_RELAXED));
#endif
}

#if defined(__x86_64__)
// The processor's number that the kernel keeps in TSC_AUX for RDPID (the node is above bit 12).
inline unsigned rdpidCpu() {
    uint64_t aux;
    __asm__ __volatile__("rdpid %0" : "=r"(aux));
    return static_cast<unsigned>(aux) & 0xfff;
}
#endif

// Where the processor's number is, from the thread pointer, or 0 without glibc's rseq area.
inline intptr_t rseqCpuField() {
    if (&__rseq_offset == nullptr) return 0;
    return static_cast<intptr_t>(__rseq_offset) + static_cast<intptr_t>(offsetof(struct rseq, cpu_id));
}

// Without rseq (an old glibc or kernel, valgrind, qemu): every thread runs on a stack of its own
// that overlaps no other thread's, so the address of a frame tells threads apart. The first
// choice also looks for the rseq area (every thread has it at the same place, or none has).
[[gnu::noinline, gnu::cold]] inline unsigned slowStripe() {
    const intptr_t at = rseqCpuField();
    if (at != 0) {
        // Written only while unknown: where rseq is not registered (qemu), this path runs at
        // every event and must not write.
        if (switches.rseqCpuAt.load(std::memory_order_relaxed) == 0)
            switches.rseqCpuAt.store(at, std::memory_order_relaxed);
        const int32_t cpu = rseqCpu(at);
        if (cpu >= 0) return static_cast<unsigned>(cpu) & (kStripes - 1);
    }
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return static_cast<unsigned>(((frame >> 16) * 0x9E3779B97F4A7C15ull) >> 58) & (kStripes - 1);
}

inline unsigned stripeOfThisThread() {
    // The kernel gives the processor's number to RDPID, and keeps it in the thread's rseq area,
    // which glibc registers for every thread: one instruction or one load, no call, nothing
    // allocated (thread_local would allocate on first use in a dlopen'ed library, as a callback
    // must not). RDPID comes first: the rseq area's line is as cold as the agent's own at an
    // event of a busy server. A thread moved to another processor meanwhile only shares a
    // stripe for a moment; the stripe's lock keeps it exact.
#if defined(__x86_64__)
    if (switches.cpuByRdpid.load(std::memory_order_relaxed) != 0) [[likely]] return rdpidCpu() & (kStripes - 1);
#endif
    const intptr_t at = switches.rseqCpuAt.load(std::memory_order_relaxed);
    if (at != 0) [[likely]] {
        const int32_t cpu = rseqCpu(at);
        if (cpu >= 0) [[likely]] return static_cast<unsigned>(cpu) & (kStripes - 1);
    }
    return slowStripe();
}

// The processor's spin-wait hint: it lets a sibling hardware thread run while this one spins.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
#error "no spin-wait hint for this processor: add its instruction here"
#endif
}
}  // namespace jvmprof
