/*
 * Reads the wall clock as milliseconds along two paths, of which only getTimeInMillisNew writes a
 * trace line.
 */
#include "GetLocalTime.h"

#include <atomic>
#include <cstdio>

#include "Common.h"

namespace {
std::atomic<int32_t> initialized{0};
}

int64_t getTimeInMillisNew() { return jvmprof::readClock().millis; }

int64_t getTimeInMillis() {
    // Threads racing here may each run get_time_init, which is harmless while its body is empty.
    if (initialized.load(std::memory_order_relaxed) == 0) {
        get_time_init();
        initialized.store(1, std::memory_order_relaxed);
    }
    struct timeval tv;
    get_local_time(&tv);
    return jvmprof::millisOf(tv);
}

void get_local_time(struct timeval* tv) {
    struct timezone tz;
    gettimeofday(tv, &tz);
}

void get_time_init() {}
