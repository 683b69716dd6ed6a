#include "JvmCpuData.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Common.h"
#include "GCData.h"
#include "SharedTimeStat.h"

namespace {

using jvmprof::FamilyTimes;
using jvmprof::kThreadFamilies;

enum : uint32_t { kGcCpu = 1u << 0, kPauseCpu = 1u << 1, kCompilation = 1u << 2, kVmOutside = 1u << 3 };
constexpr uint32_t kMarks = kGcCpu | kPauseCpu | kCompilation | kVmOutside;
constexpr uint32_t kNeedsPauses = kGcCpu | kPauseCpu | kVmOutside;
constexpr uint32_t kScanned = kGcCpu | kCompilation | kVmOutside;

// The marks of 27 to 30 as bits 0 to 3. The pause callbacks read them.
std::atomic<uint32_t> cpuMarks{0};

// The collecting thread's CPU clock at the outermost start of the pause in progress; -1 for none.
std::atomic<int64_t> pauseStart{-1};
// Every pause's CPU time since the library was loaded, ns; only grows, so 27 and 30 keep their
// own zeros. Written by the collection callbacks alone, which never overlap.
std::atomic<int64_t> pauseTotal{0};
jvmprof::AgentTimeStat<jvmprof::kOwnGeneration> pauseTimes;

int64_t nanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t threadCpuNow() {
    timespec t{};
    return clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0 ? nanosOf(t) : -1;
}

// The threads as the kernel lists them in /proc/self/task, their names from there, and each one's
// CPU clock (the same sum of run time as the first field of its schedstat, not the tick-sampled
// times of its stat). getdents64 rather than opendir, which would allocate.
struct ProcThreads {
    int dir = -1;
    alignas(8) static inline char entries[16384];

    template <class Visit>
    bool list(Visit visit) {
        dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        bool listed = true;
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
            if (n <= 0) {
                listed = n == 0;
                break;
            }
            // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            for (long at = 0; at + 19 < n;) {
                unsigned short length = 0;
                std::memcpy(&length, entries + at + 16, sizeof length);
                if (length == 0) break;
                const int tid = tidOf(entries + at + 19);
                if (tid > 0) visit(tid);
                at += length;
            }
        }
        close(dir);
        dir = -1;
        return listed;
    }

    static int tidOf(const char* name) {
        int tid = 0;
        for (; *name != '\0'; ++name) {
            if (*name < '0' || *name > '9' || tid > 100'000'000) return 0;
            tid = tid * 10 + (*name - '0');
        }
        return tid;
    }

    bool name(int tid, char (&out)[16]) const {
        char path[32];
        char digits[12];
        int n = 0;
        for (unsigned v = static_cast<unsigned>(tid); v != 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        int p = 0;
        while (n > 0) path[p++] = digits[--n];
        std::memcpy(path + p, "/comm", 6);
        const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t got = read(fd, out, sizeof out - 1);
        close(fd);
        if (got <= 0) return false;
        out[got] = '\0';
        if (out[got - 1] == '\n') out[got - 1] = '\0';
        return true;
    }

    // Another thread's CPU clock, as glibc makes it for pthread_getcpuclockid: the thread id
    // inverted above the clock kind (2, its scheduler's run time) and the per-thread bit (4).
    static bool cpu(int tid, int64_t* ns) {
        const auto clock = static_cast<clockid_t>((~static_cast<uint32_t>(tid) << 3) | 6u);
        timespec t{};
        if (clock_gettime(clock, &t) != 0) return false;
        *ns = nanosOf(t);
        return true;
    }

    static int64_t now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return nanosOf(t);
    }
};

// The scan's table and the statistics' zeros: taken by the Java threads that read or switch the
// group (never by a callback), one scan at a time.
pthread_mutex_t scanLock = PTHREAD_MUTEX_INITIALIZER;
jvmprof::ThreadCpuTable<> threads;
FamilyTimes zero;          // the families' times at their statistic's latest reset
int64_t pauseZeroGc = 0;   // pauseTotal at 27's latest reset
int64_t pauseZeroVm = 0;   // pauseTotal at 30's latest reset
int64_t lastRead[jvmprof::kCpuLength];  // what the latest read returned: a counter never goes down


bool isCollectorFamily(unsigned f) { return f != jvmprof::kVmThread && f != jvmprof::kCompilerThreads; }

int64_t since(int64_t now, int64_t from) { return now > from ? now - from : 0; }

// Under scanLock.
void scanInto(FamilyTimes* times) {
    ProcThreads source;
    threads.scan(source, times);
}

void readAll(int64_t (&out)[jvmprof::kCpuLength]) {
    const jvmprof::Hold hold(scanLock);
    FamilyTimes times;
    scanInto(&times);
    const uint32_t marks = cpuMarks.load(std::memory_order_acquire);
    const int64_t pauses = pauseTotal.load(std::memory_order_acquire);
    for (int64_t& v : out) v = 0;
    if ((marks & kGcCpu) != 0) {
        for (unsigned f = 0; f < kThreadFamilies; ++f)
            if (isCollectorFamily(f)) out[f] = since(times.ns[f], zero.ns[f]);
        out[kThreadFamilies] = since(pauses, pauseZeroGc);
    }
    if ((marks & kCompilation) != 0)
        out[jvmprof::kCompilerThreads] = since(times.ns[jvmprof::kCompilerThreads], zero.ns[jvmprof::kCompilerThreads]);
    // The VM thread's clock runs on inside a pause that has not ended yet, which pauseTotal does
    // not hold until its finish: the latest read's value holds until the difference passes it.
    if ((marks & kVmOutside) != 0)
        out[jvmprof::kVmThread] = since(since(times.ns[jvmprof::kVmThread], zero.ns[jvmprof::kVmThread]),
                                        since(pauses, pauseZeroVm));
    for (unsigned i = 0; i < jvmprof::kCpuLength; ++i) {
        if (out[i] < lastRead[i]) out[i] = lastRead[i];
        lastRead[i] = out[i];
    }
}

void markLevel(uint32_t marks) { cpuMarks.store(marks, std::memory_order_release); }

// Only a statistic that is on needs its zero: an off one reads 0 and is reset again when it comes on.
void resetLevel(uint32_t resets) {
    const uint32_t marks = cpuMarks.load(std::memory_order_relaxed);
    if ((resets & kPauseCpu) != 0) pauseTimes.reset();
    const uint32_t fresh = resets & marks & kScanned;
    const jvmprof::Hold hold(scanLock);
    if ((resets & kGcCpu) != 0) lastRead[kThreadFamilies] = 0;
    for (unsigned f = 0; f < kThreadFamilies; ++f) {
        const uint32_t bit = f == jvmprof::kVmThread ? kVmOutside : f == jvmprof::kCompilerThreads ? kCompilation : kGcCpu;
        if ((resets & bit) != 0) lastRead[f] = 0;
    }
    if (fresh == 0) return;
    FamilyTimes times;
    scanInto(&times);
    const int64_t pauses = pauseTotal.load(std::memory_order_acquire);
    for (unsigned f = 0; f < kThreadFamilies; ++f) {
        const uint32_t bit = f == jvmprof::kVmThread ? kVmOutside : f == jvmprof::kCompilerThreads ? kCompilation : kGcCpu;
        if ((fresh & bit) != 0) zero.ns[f] = times.ns[f];
    }
    if ((fresh & kGcCpu) != 0) pauseZeroGc = pauses;
    if ((fresh & kVmOutside) != 0) pauseZeroVm = pauses;
}

// Every statistic of the group starts afresh when it comes on: its zero is the moment it came on.
constinit jvmprof::GroupLevel cpuLevel{
    27, 4, markLevel, resetLevel, {{jvmprof::setPauseCpuEvents, kNeedsPauses}, {}, {}}, kMarks};

}  // namespace

namespace jvmprof {

void initJvmCpuData() {
    cpuMarks.store(0, std::memory_order_relaxed);
    pauseStart.store(-1, std::memory_order_relaxed);
    pauseTimes.reset();
}

void setJvmCpuLevel(JNIEnv* env, jintArray ids) { applyLevel(cpuLevel, env, ids); }

void pauseCpuBegins() {
    if ((cpuMarks.load(std::memory_order_relaxed) & kNeedsPauses) == 0) return;
    pauseStart.store(threadCpuNow(), std::memory_order_relaxed);
}

void pauseCpuEnds() {
    const int64_t start = pauseStart.exchange(-1, std::memory_order_relaxed);
    if (start < 0) return;  // no start seen: the events came on during the pause
    const int64_t now = threadCpuNow();
    if (now < start) return;
    const int64_t used = now - start;
    pauseTotal.fetch_add(used, std::memory_order_release);
    if ((cpuMarks.load(std::memory_order_relaxed) & kPauseCpu) != 0) pauseTimes.add(used / 1'000'000, used / 1'000);
}

jlongArray jvmCpuData(JNIEnv* env, jlongArray into) {
    int64_t values[kCpuLength];
    readAll(values);
    jlongArray array = into != nullptr && env->GetArrayLength(into) == kCpuLength ? into : env->NewLongArray(kCpuLength);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    for (jsize i = 0; i < kCpuLength; ++i) elements[i] = values[i];
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

jlong compilationCpu() {
    int64_t values[kCpuLength];
    readAll(values);
    return values[kCompilerThreads];
}

jlong vmThreadCpu() {
    int64_t values[kCpuLength];
    readAll(values);
    return values[kVmThread];
}

void readPauseCpu(TimeStat* record, Histogram* distribution) {
    if ((cpuMarks.load(std::memory_order_acquire) & kPauseCpu) != 0) pauseTimes.read(record, distribution);
    else emptyReading(record, distribution);
}

}  // namespace jvmprof
