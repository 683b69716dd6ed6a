#include "SafepointData.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Common.h"
#include "Histogram.h"
#include "SafepointLine.h"

namespace {

using jvmprof::kOperationSlots;
using jvmprof::kOtherOperations;

enum : uint32_t { kCount = 1u << 0, kToSafepoint = 1u << 1, kAtSafepoint = 1u << 2, kUnseen = 1u << 3 };
constexpr uint32_t kNeedsLog = kCount | kToSafepoint | kAtSafepoint;
constexpr int kFirstId = jvmprof::kSafepoints;
constexpr int kIds = 4;

// How often the reader looks for new lines. The lines wait in the file meanwhile, so this sets how
// late a reading may be, not what is seen.
constexpr int kPeriodMs = 50;
// Unread lines beyond this are passed over and counted as unseen: the file is memory, and a reader
// kept from running must not let it grow without end. About 25,000 safepoints' lines.
constexpr off_t kMostUnread = off_t{4} << 20;
// The pages read are given back once this much has been read since the last time.
constexpr off_t kGiveBackEvery = off_t{1} << 20;
constexpr std::size_t kLongestLine = 1024;
constexpr std::size_t kLongestName = 64;

// Every word is read and written through atomic_ref, so that a reader's copy races no writer: the
// seqlock below only tells the reader whether its copy is whole.
uint64_t load(const uint64_t& word) { return std::atomic_ref<const uint64_t>(word).load(std::memory_order_relaxed); }
void store(uint64_t& word, uint64_t value) { std::atomic_ref<uint64_t>(word).store(value, std::memory_order_relaxed); }

// One time statistic of one operation in nanoseconds, its distribution in whole microseconds.
struct Times {
    uint64_t count;
    uint64_t sumNs;
    uint64_t minNsPlusOne;  // 0 while empty
    uint64_t maxNs;
    uint64_t sumSqMsBits;  // the sum of the squared milliseconds, a double's bits
    uint64_t buckets[jvmprof::kBuckets];

    void add(uint64_t ns) {
        store(count, load(count) + 1);
        store(sumNs, load(sumNs) + ns);
        const uint64_t min = load(minNsPlusOne);
        if (min == 0 || ns + 1 < min) store(minNsPlusOne, ns + 1);
        if (ns > load(maxNs)) store(maxNs, ns);
        const double ms = static_cast<double>(ns) / 1e6;
        store(sumSqMsBits, std::bit_cast<uint64_t>(std::bit_cast<double>(load(sumSqMsBits)) + ms * ms));
        uint64_t& bucket = buckets[jvmprof::bucketOf(static_cast<int64_t>(ns / 1000))];
        store(bucket, load(bucket) + 1);
    }
};
static_assert(sizeof(Times) % sizeof(uint64_t) == 0);

struct Values {
    uint64_t count;
    Times toSafepoint;
    Times atSafepoint;
};

// A slot has one writer at a time (the reader thread, or a level call while that thread is
// stopped) and readers that take no lock: the sequence is odd while the values change.
struct alignas(64) Operation {
    std::atomic<uint32_t> sequence{0};
    uint32_t nameLength = 0;
    char name[kLongestName] = {};  // set once, before the slot is published through slotsUsed
    Values values{};

    template <class Change>
    void change(Change&& apply) {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        apply(values);
        sequence.store(s + 2, std::memory_order_release);
    }

    // A whole copy of one part of the values (all of them, or one time statistic).
    template <class Part>
    void copy(const Part& part, Part* out) const {
        static_assert(sizeof(Part) % sizeof(uint64_t) == 0);
        uint64_t* to = reinterpret_cast<uint64_t*>(out);
        const uint64_t* from = reinterpret_cast<const uint64_t*>(&part);
        for (unsigned spins = 0;; ++spins) {
            const uint32_t s = sequence.load(std::memory_order_acquire);
            if ((s & 1) != 0) {
                // The writer may have been preempted in the middle: spin a little, then yield.
                if (spins < 64) jvmprof::relax(); else sched_yield();
                continue;
            }
            for (std::size_t i = 0; i < sizeof(Part) / sizeof(uint64_t); ++i) to[i] = load(from[i]);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == s) return;
        }
    }
};

Operation operations[kOperationSlots];
// Named slots handed out, and whether the other operations' slot has had one; both only grow, and
// only the writer changes them.
std::atomic<uint32_t> slotsUsed{0};
std::atomic<bool> othersUsed{false};
std::atomic<uint64_t> unseen{0};
std::atomic<uint32_t> marks{0};

Operation& slotFor(std::string_view name) {
    name = jvmprof::safepoint_line::part(name, 0, kLongestName);
    const uint32_t used = slotsUsed.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < used; ++i) {
        const Operation& op = operations[i];
        if (std::string_view(op.name, op.nameLength) == name) return operations[i];
    }
    if (used >= kOtherOperations) {
        othersUsed.store(true, std::memory_order_release);
        return operations[kOtherOperations];
    }
    Operation& op = operations[used];
    std::memcpy(op.name, name.data(), name.size());
    op.nameLength = static_cast<uint32_t>(name.size());
    slotsUsed.store(used + 1, std::memory_order_release);
    return op;
}

bool inUse(jint slot) {
    if (slot < 0) return false;
    const auto s = static_cast<uint32_t>(slot);
    return s < slotsUsed.load(std::memory_order_acquire) ||
           (s == kOtherOperations && othersUsed.load(std::memory_order_acquire));
}

void addSafepoint(const jvmprof::SafepointLine& line, uint32_t on) {
    slotFor(line.operation).change([&](Values& v) {
        if ((on & kCount) != 0) store(v.count, load(v.count) + 1);
        if ((on & kToSafepoint) != 0) v.toSafepoint.add(line.reachingNs);
        if ((on & kAtSafepoint) != 0) v.atSafepoint.add(line.atNs);
    });
}

void addUnseen(uint64_t n) {
    if ((marks.load(std::memory_order_relaxed) & kUnseen) != 0) unseen.fetch_add(n, std::memory_order_relaxed);
}

void parse(std::string_view text) {
    jvmprof::SafepointLine line{};
    uint64_t dropped = 0;
    switch (jvmprof::parseSafepointLine(text, &line, &dropped)) {
        case jvmprof::LineKind::kSafepoint: addSafepoint(line, marks.load(std::memory_order_relaxed)); break;
        case jvmprof::LineKind::kDropped: addUnseen(dropped); break;
        case jvmprof::LineKind::kMalformed: addUnseen(1); break;
        case jvmprof::LineKind::kOther: break;
    }
}

// The log's file and the reader's place in it. Only the level call (under the lock) and the
// reader thread, never both at once, touch it: a level call stops the thread first.
struct Log {
    int fd = -1;
    int wake = -1;  // an eventfd that tells the thread to read once more and end
    bool threadRunning = false;
    pthread_t thread{};
    std::atomic<bool> stopping{false};
    off_t read = 0;
    off_t givenBack = 0;
    bool passOverFirst = false;  // the next line's start was passed over with the unread lines
    bool tooLong = false;        // the line being carried outgrew the carry
    std::size_t carried = 0;
    char carry[kLongestLine];
    char chunk[64 * 1024];
};
Log logFile;

void lineEnded(Log& log, std::string_view tail) {
    if (log.passOverFirst || log.tooLong) {
        // The rest of a line whose start was passed over is a safepoint unseen; a line too long to
        // carry is parsed as far as it was kept.
        if (log.passOverFirst) addUnseen(1);
        else parse(std::string_view(log.carry, log.carried));
        log.passOverFirst = log.tooLong = false;
    } else if (log.carried == 0) {
        parse(tail);
    } else if (log.carried + tail.size() <= kLongestLine) {
        std::memcpy(log.carry + log.carried, tail.data(), tail.size());
        parse(std::string_view(log.carry, log.carried + tail.size()));
    } else {
        parse(std::string_view(log.carry, log.carried));  // cut short: malformed if a safepoint's
    }
    log.carried = 0;
}

void carryOver(Log& log, std::string_view rest) {
    if (log.carried + rest.size() > kLongestLine) {
        log.tooLong = true;
        return;
    }
    std::memcpy(log.carry + log.carried, rest.data(), rest.size());
    log.carried += rest.size();
}

// Counts the lines between the reader's place and the end as unseen and moves there.
void passOver(Log& log, off_t end) {
    uint64_t lines = 0;
    char last = '\n';
    for (off_t at = log.read; at < end;) {
        const ssize_t n = pread(log.fd, log.chunk, std::min<off_t>(end - at, sizeof log.chunk), at);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += log.chunk[i] == '\n';
        last = log.chunk[n - 1];
        at += n;
    }
    addUnseen(lines);
    log.read = end;
    log.carried = 0;
    log.tooLong = false;
    log.passOverFirst = last != '\n';
}

void drain(Log& log) {
    struct stat st{};
    if (fstat(log.fd, &st) == 0 && st.st_size - log.read > kMostUnread) passOver(log, st.st_size);
    for (;;) {
        const ssize_t n = pread(log.fd, log.chunk, sizeof log.chunk, log.read);
        if (n <= 0) break;
        log.read += n;
        std::string_view rest(log.chunk, static_cast<std::size_t>(n));
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            lineEnded(log, jvmprof::safepoint_line::part(rest, 0, end));
            rest.remove_prefix(end + 1);
        }
        carryOver(log, rest);
    }
    // The file is memory: what has been read goes back to the system.
    if (log.read - log.givenBack >= kGiveBackEvery) {
        const off_t upTo = log.read & ~off_t{4095};
        fallocate(log.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, log.givenBack, upTo - log.givenBack);
        log.givenBack = upTo;
    }
}

// The reader's name, as ps and top show its thread (15 characters at most).
constexpr const char* kReaderName = "jvmprof-safept";

void* readLog(void*) {
    for (;;) {
        const bool last = logFile.stopping.load(std::memory_order_acquire);
        drain(logFile);
        if (last) return nullptr;
        pollfd wake{logFile.wake, POLLIN, 0};
        poll(&wake, 1, kPeriodMs);
    }
}

bool startReader() {
    logFile.stopping.store(false, std::memory_order_relaxed);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{64} * 1024);
    logFile.threadRunning = pthread_create(&logFile.thread, &attributes, readLog, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (logFile.threadRunning) pthread_setname_np(logFile.thread, kReaderName);
    return logFile.threadRunning;
}

// The thread reads what has been written until now, then ends.
void stopReader() {
    if (!logFile.threadRunning) return;
    logFile.stopping.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (write(logFile.wake, &one, sizeof one) < 0) {
        // The thread still sees the flag within its period.
    }
    pthread_join(logFile.thread, nullptr);
    logFile.threadRunning = false;
    uint64_t drained = 0;
    if (read(logFile.wake, &drained, sizeof drained) < 0) drained = 0;
}

// The JVM's management interface (jmm.h), found in the JVM itself: its ExecuteDiagnosticCommand
// runs a diagnostic command on the calling thread, in native and VM code, with no Java code and no
// Java monitor. The table is not declared in any header the agent has; where that function sits in
// it depends on the interface's version, and an unknown version is refused.
using GetManagement = void* (*)(jint version);
using GetVersion = jint(JNICALL*)(JNIEnv* env);
using ExecuteCommand = jstring(JNICALL*)(JNIEnv* env, jstring command);

ExecuteCommand executeCommand(JNIEnv* env) {
    void* found = dlsym(RTLD_DEFAULT, "JVM_GetManagement");
    if (found == nullptr) {
        void* jvm = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD);
        if (jvm != nullptr) found = dlsym(jvm, "JVM_GetManagement");
    }
    if (found == nullptr) return nullptr;
    const auto getManagement = reinterpret_cast<GetManagement>(found);
    void** table = nullptr;
    for (jint asked : {0x20040000, 0x20030000}) {
        table = static_cast<void**>(getManagement(asked));
        if (table != nullptr) break;
    }
    if (table == nullptr) return nullptr;
    const jint version = reinterpret_cast<GetVersion>(table[2])(env);
    const int slot = version == 0x20040000 ? 39 : version == 0x20030000 ? 38 : -1;
    return slot < 0 ? nullptr : reinterpret_cast<ExecuteCommand>(table[slot]);
}

// Runs one diagnostic command; false, and says why, when the JVM refused it.
bool runCommand(JNIEnv* env, const char* command) {
    const ExecuteCommand execute = executeCommand(env);
    if (execute == nullptr) {
        jvmprof::say("Safepoints cannot be followed: this JVM's management interface is unknown.\n");
        return false;
    }
    jstring text = env->NewStringUTF(command);
    if (text == nullptr) {
        env->ExceptionClear();
        return false;
    }
    jstring answer = execute(env, text);
    bool done = !env->ExceptionCheck();
    if (!done) {
        env->ExceptionClear();
        jvmprof::say("Safepoints cannot be followed: the JVM refused to change its log.\n");
    }
    if (answer != nullptr) {
        // A command that succeeds says nothing through this interface; any text is its complaint.
        const char* said = env->GetStringUTFChars(answer, nullptr);
        if (said != nullptr) {
            if (said[0] != '\0') {
                done = false;
                jvmprof::say("Safepoints cannot be followed: %s\n", said);
            }
            env->ReleaseStringUTFChars(answer, said);
        }
        env->DeleteLocalRef(answer);
    }
    env->DeleteLocalRef(text);
    return done;
}

// The output's name, as the JVM knows it: the memory file through this process's descriptors.
void outputName(char* out, std::size_t size) { std::snprintf(out, size, "/proc/self/fd/%d", logFile.fd); }

void closeLog() {
    if (logFile.fd >= 0) close(logFile.fd);
    if (logFile.wake >= 0) close(logFile.wake);
    logFile.fd = logFile.wake = -1;
}

// No rotation (filecount=0): the JVM would rename the file, which a descriptor's name cannot be.
bool openLog(JNIEnv* env) {
    logFile.fd = memfd_create("jvmprof-safepoints", MFD_CLOEXEC);
    logFile.wake = eventfd(0, EFD_CLOEXEC);
    if (logFile.fd < 0 || logFile.wake < 0) {
        jvmprof::say("Safepoints cannot be followed: no memory file for the log.\n");
        closeLog();
        return false;
    }
    logFile.read = logFile.givenBack = 0;
    logFile.carried = 0;
    logFile.passOverFirst = logFile.tooLong = false;
    char name[64];
    outputName(name, sizeof name);
    char command[256];
    std::snprintf(command, sizeof command,
                  "VM.log output=%s output_options=filecount=0 what=safepoint=info decorators=none", name);
    if (runCommand(env, command)) return true;
    closeLog();
    return false;
}

// Removing every tag from the output deletes it, and the JVM's other outputs stay as they were.
void closeLogOutput(JNIEnv* env) {
    char name[64];
    outputName(name, sizeof name);
    char command[128];
    std::snprintf(command, sizeof command, "VM.log output=%s what=all=off", name);
    runCommand(env, command);
    drain(logFile);  // the lines written before the output went
    closeLog();
}

void resetValues(uint32_t resets) {
    if ((resets & kUnseen) != 0) unseen.store(0, std::memory_order_relaxed);
    if ((resets & kNeedsLog) == 0) return;
    for (Operation& op : operations) {
        op.change([resets](Values& v) {
            if ((resets & kCount) != 0) store(v.count, 0);
            uint64_t* words = nullptr;
            if ((resets & kToSafepoint) != 0) {
                words = reinterpret_cast<uint64_t*>(&v.toSafepoint);
                for (std::size_t i = 0; i < sizeof(Times) / sizeof(uint64_t); ++i) store(words[i], 0);
            }
            if ((resets & kAtSafepoint) != 0) {
                words = reinterpret_cast<uint64_t*>(&v.atSafepoint);
                for (std::size_t i = 0; i < sizeof(Times) / sizeof(uint64_t); ++i) store(words[i], 0);
            }
        });
    }
}

// Held by a level call throughout, and by nothing else: the reader thread never takes it, and a
// Java thread that waits for it waits in native code.
pthread_mutex_t levelLock = PTHREAD_MUTEX_INITIALIZER;

// Adds one operation's time statistic to a merged record and distribution; the distribution's sum
// is left in nanoseconds, for the caller to turn into microseconds once.
void merge(const Times& t, TimeStat* record, jvmprof::Histogram* distribution, uint64_t* sumNs, uint64_t* maxNs) {
    if (t.count == 0) return;
    const auto ms = [](uint64_t ns) { return static_cast<int64_t>(ns / 1000000); };
    const int64_t min = ms(t.minNsPlusOne - 1);
    if (record->min == -1 || min < record->min) record->min = min;
    record->max = std::max(record->max, ms(t.maxNs));
    record->count += static_cast<int64_t>(t.count);
    *sumNs += t.sumNs;
    *maxNs = std::max(*maxNs, t.maxNs);
    record->sumSq += std::bit_cast<double>(t.sumSqMsBits);
    for (unsigned i = 0; i < jvmprof::kBuckets; ++i) distribution->counts[i] += t.buckets[i];
}

// The record's total in milliseconds and the distribution's sum in microseconds come from the
// nanoseconds' sum, not from rounded samples: a time to safepoint of a few microseconds would
// lose a large share of itself to each sample's rounding.
void finish(TimeStat* record, jvmprof::Histogram* distribution, uint64_t sumNs, uint64_t maxNs) {
    record->total = static_cast<double>(sumNs) / 1e6;
    distribution->sum = sumNs / 1000;
    distribution->max = maxNs / 1000;
}

void readTimes(const Times& t, TimeStat* record, jvmprof::Histogram* distribution) {
    jvmprof::clearStat(record);
    distribution->clear();
    uint64_t sumNs = 0, maxNs = 0;
    merge(t, record, distribution, &sumNs, &maxNs);
    finish(record, distribution, sumNs, maxNs);
}


}  // namespace

namespace jvmprof {

void initSafepointData() {
    const Hold hold(levelLock);
    if (logFile.threadRunning || logFile.fd >= 0) return;  // a JVM's second start-up: the one running stays
    slotsUsed.store(0, std::memory_order_relaxed);
    othersUsed.store(false, std::memory_order_relaxed);
    for (Operation& op : operations) op.nameLength = 0;
    marks.store(0, std::memory_order_relaxed);
    resetValues((1u << kIds) - 1);
}

void setSafepointLevel(JNIEnv* env, jintArray ids) {
    uint32_t wanted = 0;
    // Read before the lock is taken: nobody waits for a thread that JNI holds up.
    if (!jvmprof::readMarks(env, ids, kFirstId, kIds, &wanted)) return;
    const Hold hold(levelLock);
    // The reader stops first and has read every line written until now under the old marks, so
    // that the resets below have no writer beside them.
    stopReader();
    const bool hadLog = logFile.fd >= 0;
    if (hadLog && (wanted & kNeedsLog) == 0) closeLogOutput(env);
    marks.store(wanted, std::memory_order_relaxed);
    resetValues(~wanted & ((1u << kIds) - 1));
    if ((wanted & kNeedsLog) != 0 && (logFile.fd >= 0 || openLog(env)) && !startReader()) {
        say("Safepoints cannot be followed: no thread to read the log.\n");
        closeLogOutput(env);
    }
}

bool readSafepointCounter(jint id, jlong* value) {
    const uint32_t on = marks.load(std::memory_order_relaxed);
    if (id == kSafepointsUnseen) {
        *value = (on & kUnseen) != 0 ? static_cast<jlong>(unseen.load(std::memory_order_relaxed)) : 0;
        return true;
    }
    if (id != kSafepoints) return false;
    // One word each: a load reads it whole.
    jlong sum = 0;
    for (const Operation& op : operations) sum += static_cast<jlong>(load(op.values.count));
    *value = (on & kCount) != 0 ? sum : 0;
    return true;
}

bool readSafepointTime(jint id, TimeStat* record, Histogram* distribution) {
    if (id != kTimeToSafepoint && id != kTimeAtSafepoint) return false;
    clearStat(record);
    distribution->clear();
    uint64_t sumNs = 0, maxNs = 0;
    Times t;
    for (jint slot = 0; slot < static_cast<jint>(kOperationSlots); ++slot) {
        if (!inUse(slot)) continue;
        const Operation& op = operations[slot];
        op.copy(id == kTimeToSafepoint ? op.values.toSafepoint : op.values.atSafepoint, &t);
        merge(t, record, distribution, &sumNs, &maxNs);
    }
    finish(record, distribution, sumNs, maxNs);
    return true;
}

jlongArray safepointOperationData(JNIEnv* env, jint slot, jlongArray last) {
    if (!inUse(slot)) return nullptr;
    Values v;
    operations[slot].copy(operations[slot].values, &v);
    constexpr jsize kLength = 1 + 2 * kTimeStatisticLength;
    jlong values[kLength];
    values[0] = static_cast<jlong>(v.count);
    TimeStat record;
    Histogram distribution;
    readTimes(v.toSafepoint, &record, &distribution);
    timeStatisticValues(record, distribution, values + 1);
    readTimes(v.atSafepoint, &record, &distribution);
    timeStatisticValues(record, distribution, values + 1 + kTimeStatisticLength);
    if (last != nullptr && env->GetArrayLength(last) == kLength) {
        // Compared a piece at a time; nothing moved since the answer Java holds: it is the answer
        // again, and the Java heap gets no new array.
        constexpr jsize kPiece = 64;
        jlong held[kPiece];
        bool same = true;
        for (jsize at = 0; same && at < kLength; at += kPiece) {
            const jsize n = std::min(kPiece, kLength - at);
            env->GetLongArrayRegion(last, at, n, held);
            same = std::memcmp(held, values + at, static_cast<std::size_t>(n) * sizeof(jlong)) == 0;
        }
        if (same) return last;
    }
    jlongArray array = env->NewLongArray(kLength);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    std::memcpy(elements, values, sizeof values);
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

jstring safepointOperationName(JNIEnv* env, jint slot) {
    if (!inUse(slot)) return nullptr;
    if (static_cast<uint32_t>(slot) == kOtherOperations) return env->NewStringUTF("other");
    char name[kLongestName + 1];
    const Operation& op = operations[slot];
    std::memcpy(name, op.name, op.nameLength);
    name[op.nameLength] = '\0';
    return env->NewStringUTF(name);
}

}  // namespace jvmprof
