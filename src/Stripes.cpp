#include "Stripes.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>

namespace {

#if defined(__x86_64__)
// Whether RDPID is there and gives the processor's number as the kernel reports it: a hypervisor
// may pass the instruction through without the number. Compared while the thread stayed put.
bool rdpidGivesCpu() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (c & bit_RDPID) == 0) return false;
    for (int tries = 0; tries < 8; ++tries) {
        const int before = sched_getcpu();
        const unsigned cpu = jvmprof::rdpidCpu();
        if (before >= 0 && before == sched_getcpu()) return cpu == static_cast<unsigned>(before);
    }
    return false;
}
#endif

// Found when the library is loaded, before any callback: a callback then only reads them.
[[gnu::constructor]] void findProcessorNumber() {
    jvmprof::switches.rseqCpuAt.store(jvmprof::rseqCpuField(), std::memory_order_relaxed);
#if defined(__x86_64__)
    jvmprof::switches.cpuByRdpid.store(rdpidGivesCpu() ? 1 : 0, std::memory_order_relaxed);
#endif
}

}  // namespace
