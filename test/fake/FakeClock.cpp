// The process's gettimeofday, defined here so that it takes the place of libc's for the agent
// library too (the executable comes first in the dynamic symbol lookup). While running it
// reads the real clock through clock_gettime, which nothing interposes.
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "FakeJvm.h"

namespace {
std::atomic<bool> stopped{false};
std::atomic<int64_t> stoppedMicros{0};
std::atomic<long> readingCount{0};
std::function<void()> nextReadingHook;  // published by hookSet
std::atomic<bool> hookSet{false};
}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    readingCount.fetch_add(1, std::memory_order_relaxed);
    if (hookSet.load(std::memory_order_acquire) && hookSet.exchange(false, std::memory_order_acq_rel)) {
        const std::function<void()> hook = std::move(nextReadingHook);
        hook();
    }
    int64_t micros;
    if (stopped.load(std::memory_order_acquire)) {
        micros = stoppedMicros.load(std::memory_order_relaxed);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        micros = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    // Floor division, so that an instant before the epoch keeps 0 <= tv_usec < 1000000.
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    tv->tv_sec = static_cast<time_t>(seconds);
    tv->tv_usec = static_cast<suseconds_t>(rest);
    if (tz != nullptr) std::memset(tz, 0, sizeof(struct timezone));
    return 0;
}

namespace fakejvm {

void FakeClock::stopAt(int64_t seconds, int64_t micros) {
    stoppedMicros.store(seconds * 1000000 + micros, std::memory_order_relaxed);
    stopped.store(true, std::memory_order_release);
}

void FakeClock::stopAtMillis(int64_t millis) { stopAt(0, millis * 1000); }

void FakeClock::advanceMillis(int64_t millis) { stoppedMicros.fetch_add(millis * 1000, std::memory_order_relaxed); }

void FakeClock::run() { stopped.store(false, std::memory_order_release); }

void FakeClock::onNextReading(std::function<void()> hook) {
    nextReadingHook = std::move(hook);
    hookSet.store(true, std::memory_order_release);
}

long FakeClock::readings() { return readingCount.load(std::memory_order_relaxed); }

}  // namespace fakejvm
