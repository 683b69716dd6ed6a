// The wall clock as the agent reads it on the minimal host: the system's reading (so that a
// reading costs what it costs), moved 250 us further at each reading of a thread. Back to back,
// the callbacks would otherwise measure spans of 0 us and never take a distribution's usual
// path; with the step every wait, pause and interval is one of a quarter of a millisecond or more.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdint>

namespace {

using Gettimeofday = int (*)(struct timeval*, void*);

struct Step {
    int64_t seconds = 0;
    int64_t micros = 0;
};
thread_local Step step;

}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    static const auto real = reinterpret_cast<Gettimeofday>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int result = real(tv, tz);
    step.micros += 250;
    if (step.micros >= 1000000) {
        step.micros -= 1000000;
        step.seconds += 1;
    }
    tv->tv_sec += step.seconds;
    tv->tv_usec += step.micros;
    if (tv->tv_usec >= 1000000) {
        tv->tv_usec -= 1000000;
        tv->tv_sec += 1;
    }
    return result;
}
