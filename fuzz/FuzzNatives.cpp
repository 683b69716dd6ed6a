// Drives the native-method surface of the agent on the fake JVM host: level calls with arbitrary
// categories and identifier arrays (null, empty, repeated, foreign, out of range), reads, debug
// values, interleaved with the JVM TI callbacks, clock jumps and failing JVM TI and JNI calls.
// After every read it checks what Java would see against a model of the counters, and every
// record for consistency; any mismatch aborts, so libFuzzer reports it as a finding.
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <vector>

#include "Common.h"
#include "FakeJvm.h"
#include "JvmProfAgent.h"
#include "ObjectData.h"

namespace {

[[noreturn]] void fail(const char* what, long long a, long long b) {
    std::fprintf(stderr, "fuzz check failed: %s (%lld vs %lld)\n", what, a, b);
    std::abort();
}

void check(bool ok, const char* what, long long a = 0, long long b = 0) {
    if (!ok) fail(what, a, b);
}

// What the counters must read: each counts its events since the last level call of its
// category that left it out; thread and monitor events count only while their statistic is on.
// The collections are delivered as whole pauses (see pause below), so the model counts pauses,
// not events: it keeps no nesting depth of its own. Time records are checked for consistency
// and sample counts.
struct Model {
    uint32_t gcCalls = 0;  // read as a signed 32-bit count
    int64_t gcStarts = 0, gcFinishes = 0, waited = 0;
    int64_t started = 0, ended = 0, waits = 0, alloc = 0, freed = 0, moved = 0;
    bool waitsOn = false;  // identifier 19 is on: waits are counted
    bool startedOn = false, endedOn = false, durationOn = false;
    bool gcOn = false;  // some collection statistic is on: both collection events are on
    // Contended enters: counted while 21 is on; Entered events offered since 22's and 23's resets.
    int64_t contended = 0, enteredForTime = 0, enteredForTable = 0;
    bool contendedOn = false;
    // The JVM's CPU time group wants the collection events (27, 28 or 30 on): while it alone has
    // them on, a start counts nothing, and category 0 starts afresh when it comes back.
    bool cpuOn = false;
    int64_t cpuPauses = 0;  // outermost finishes offered since 28's reset

    void contentionLevel(const std::vector<jint>& ids) {
        auto has = [&ids](jint id) {
            for (jint v : ids)
                if (v == id) return true;
            return false;
        };
        contendedOn = has(21);
        cpuOn = has(27) || has(28) || has(30);
        if (!has(28)) cpuPauses = 0;
        if (!has(21)) contended = 0;
        if (!has(22)) enteredForTime = 0;
        if (!has(23)) enteredForTable = 0;
    }

    void level(jint category, const std::vector<jint>& ids) {
        auto has = [&ids](jint id) {
            for (jint v : ids)
                if (v == id) return true;
            return false;
        };
        switch (category) {
            case 0: {
                const bool wasOn = gcOn;
                if (!has(11)) gcCalls = 0;
                if (!has(12)) gcStarts = 0;
                if (!has(13)) gcFinishes = 0;
                gcOn = has(11) || has(12) || has(13);
                if (gcOn && !wasOn && cpuOn) gcCalls = 0, gcStarts = 0;
                durationOn = has(13);
                break;
            }
            case 1:
                waitsOn = has(19);
                if (!has(19)) waits = 0;
                if (!has(20)) waited = 0;
                break;
            case 2:
                startedOn = has(17);
                endedOn = has(18);
                if (!startedOn) started = 0;
                if (!endedOn) ended = 0;
                break;
            case 3:
                if (!has(14)) alloc = 0;
                if (!has(15)) freed = 0;
                if (!has(16)) moved = 0;
                break;
            default:
                break;
        }
    }

    bool cpuAlone() const { return cpuOn && !gcOn; }

    jlong counter(jint id) const {
        switch (id) {
            case 11: return cpuAlone() ? 0 : static_cast<int32_t>(gcCalls);
            case 14: return alloc;
            case 15: return freed;
            case 16: return moved;
            case 17: return started;
            case 18: return ended;
            case 19: return waits;
            default: return -1;
        }
    }
};

// JvmpiStatistics.read of a served time statistic: the record as given, then a distribution that
// counts exactly its samples (one thread here, so every moment is a quiet one).
void checkRead(fakejvm::Host& host, JNIEnv* jni, jint id, const std::vector<jlong>& record) {
    jlongArray array = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(jni, nullptr, id, nullptr);
    check(array != nullptr, "a read beside each served record", id, 0);
    if (array == nullptr) return;
    const std::vector<jlong> all = host.jni.longs(array);
    check(all.size() == 5 + jvmprof::kBuckets + 2, "read length", static_cast<long long>(all.size()), 0);
    if (all.size() != 5 + jvmprof::kBuckets + 2) return;
    check(std::equal(record.begin(), record.end(), all.begin()), "read's record against the record", all[0], record.at(0));
    const jlong* b = all.data() + 5;
    jlong n = 0;
    for (unsigned i = 0; i < jvmprof::kBuckets; ++i) n += b[i];
    check(n == record.at(0), "distribution total against the record's count", n, record.at(0));
    check(b[jvmprof::kBuckets] >= 0 && b[jvmprof::kBuckets + 1] >= 0 && (n > 0 || b[jvmprof::kBuckets + 1] == 0),
          "distribution sum and max", b[jvmprof::kBuckets], b[jvmprof::kBuckets + 1]);
}

jint pickId(FuzzedDataProvider& in) {
    // Mostly identifiers the agent knows, sometimes anything at all.
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<jint>(10, 31) : in.ConsumeIntegral<jint>();
}

jvmtiError pickError(FuzzedDataProvider& in) {
    static const int kCodes[] = {0, 10, 15, 99, 100, 103, 110, 111, 112, 113, 115, 116, 98, 102, 1, 117};
    // Anything a jvmtiError can hold: a JVM TI function returns nothing beyond 0 to 127.
    if (in.ConsumeBool()) return static_cast<jvmtiError>(in.ConsumeIntegralInRange<int>(0, 127));
    return static_cast<jvmtiError>(kCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)]);
}

// exact: every sample offered is recorded (collections); else at most those offered (waits,
// which need a start reading of their own).
void checkRecord(const std::vector<jlong>& s, int64_t offered, bool exact) {
    check(s.size() == 5, "record length", static_cast<long long>(s.size()), 5);
    const jlong count = s[0], min = s[1], max = s[2], total = s[3], sumSq = s[4];
    check(exact ? count == offered : count >= 0 && count <= offered, "record count against the samples offered", count,
          offered);
    if (count == 0) {
        check(min == -1 && max == 0 && total == 0 && sumSq == 0, "empty record", min, max);
        return;
    }
    // Every sample the agent records is a non-negative time.
    check(min >= 0 && min <= max, "min <= max", min, max);
    check(sumSq >= 0, "sumSq >= 0", sumSq, 0);
    const long double mean = static_cast<long double>(total) / static_cast<long double>(count);
    const long double slack = 1e-9L * static_cast<long double>(max) + 1.0L;
    check(mean + slack >= static_cast<long double>(min) && mean - slack <= static_cast<long double>(max),
          "mean between min and max", total, count);
}

// One collection pause as HotSpot delivers it: a start and a finish around pairs nested to any
// depth (a metadata operation's collection inside the collector's), with reads and level calls
// of the collection category in between that keep its events on. It is one pause by
// construction: one collection counted at its first start, one interval sample there, one
// duration sample at its last finish when 13 is on at that moment. With the collection events
// off no finish event can close a collection, so every start counts as one of its own.
struct Pause {
    FuzzedDataProvider& in;
    fakejvm::Host& host;
    Model& model;
    const bool& failInt;
    int starts = 0;  // of this pause, delivered so far

    void deliver(int depth) {
        garbage_collection_start(host.jvmti.env());
        const bool eventsOn = model.gcOn || model.cpuOn;
        if ((!eventsOn || starts++ == 0) && !(model.cpuOn && !model.gcOn)) {
            ++model.gcCalls;
            ++model.gcStarts;
        }
        const int inner = depth < 4 ? in.ConsumeIntegralInRange<int>(0, 2) : 0;
        for (int i = 0; i < inner; ++i) {
            between();
            deliver(depth + 1);
        }
        between();
        garbage_collection_finish(host.jvmti.env());
        if (depth == 0 && model.durationOn) ++model.gcFinishes;
        if (depth == 0) ++model.cpuPauses;
    }

    void between() {
        JNIEnv* jni = host.jni.env();
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                const jlong got = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(jni, nullptr, 11);
                check(got == model.counter(11), "collections during a pause", got, model.counter(11));
                break;
            }
            case 1: {
                if (!model.gcOn) break;  // the events stay as they are: off
                std::vector<jint> ids{static_cast<jint>(11 + in.ConsumeIntegralInRange<int>(0, 2))};
                for (jint id = 11; id <= 13; ++id)
                    if (in.ConsumeBool()) ids.push_back(id);
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(jni, nullptr, 0, host.jni.intArray(ids), 0);
                if (!failInt) model.level(0, ids);
                break;
            }
            default:
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The agent's texts would drown libFuzzer's own output; they go nowhere.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // A fresh host per input, so that the fake's records do not grow over a long run.
    auto host = std::make_unique<fakejvm::Host>();
    jvmti_interface = host->jvmti.env();
    JNIEnv* jni = host->jni.env();
    jvmtiEnv* env = host->jvmti.env();
    fakejvm::FakeClock::run();
    setDebug(0);
    // Collections off, on and off again first: no collection is left open by the previous input.
    Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(jni, nullptr, 0, nullptr, 0);
    Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(jni, nullptr, 0, host->jni.intArray({11}), 0);
    for (jint c = 0; c < 4; ++c) Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(jni, nullptr, c, nullptr, 0);
    Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(jni, nullptr, nullptr);
    // Monitors of four classes, and one object the JNI gives no class for.
    for (unsigned n = 0; n < 4; ++n) host->jni.setClassOf(fakejvm::objectHandle(n), fakejvm::classHandle(n % 3));

    Model model;
    bool failNew = false, failLong = false, failInt = false;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 19)) {
            case 0: {  // setLevel
                const jint category = in.ConsumeBool() ? in.ConsumeIntegralInRange<jint>(-1, 4) : in.ConsumeIntegral<jint>();
                const int shape = in.ConsumeIntegralInRange<int>(0, 9);
                std::vector<jint> ids;
                jintArray array = nullptr;
                if (shape != 0) {  // 0: a null array, read as empty
                    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
                    for (size_t i = 0; i < n; ++i) ids.push_back(pickId(in));
                    array = host->jni.intArray(ids);
                }
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel(jni, nullptr, category, array,
                                                                      in.ConsumeIntegral<jint>());
                // Unreadable elements leave the category as it was.
                if (array == nullptr || !failInt) model.level(category, ids);
                break;
            }
            case 1: {  // getLong
                const jint id = pickId(in);
                const jlong got = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(jni, nullptr, id);
                check(got == model.counter(id), "getLong against the model", got, model.counter(id));
                break;
            }
            case 2: {  // getStatData
                const jint id = pickId(in);
                jlongArray array = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(jni, nullptr, id);
                const bool served = id == 12 || id == 13 || id == 20;
                check((array != nullptr) == (served && !failNew && !failLong), "null exactly when unserved or failing",
                      id, array != nullptr);
                if (array != nullptr) {
                    const int64_t offered = id == 12 ? (model.cpuAlone() ? 0 : model.gcStarts) : id == 13 ? model.gcFinishes : model.waited;
                    const std::vector<jlong> record = host->jni.longs(array);
                    checkRecord(record, offered, id != 20);
                    // One thread here, so every moment is a quiet one: the distribution counts
                    // exactly the record's samples.
                    checkRead(*host, jni, id, record);
                }
                break;
            }
            case 3:
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setDebug(
                    jni, nullptr, in.ConsumeBool() ? in.ConsumeIntegralInRange<jint>(0, 1) : in.ConsumeIntegral<jint>());
                break;
            case 4:
                thread_start(env, jni, fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7)));
                if (model.startedOn) ++model.started;
                break;
            case 5:
                thread_end(env, jni, fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7)));
                if (model.endedOn) ++model.ended;
                break;
            case 6: {
                static const jlong kTimeouts[] = {-1, 0, 1, 1000, 4294967295LL, INT64_MIN, INT64_MAX};
                const jlong timeout = in.ConsumeBool()
                                          ? kTimeouts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTimeouts) - 1)]
                                          : in.ConsumeIntegral<jlong>();
                const jthread thread = fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7));
                const fakejvm::OnThread on(thread);
                monitor_wait(env, jni, thread, nullptr, timeout);
                if (timeout != -1 && model.waitsOn) ++model.waits;
                break;
            }
            case 7: {
                const jthread thread = fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7));
                const fakejvm::OnThread on(thread);
                monitor_waited(env, jni, thread, nullptr, in.ConsumeBool() ? JNI_TRUE : JNI_FALSE);
                ++model.waited;
                break;
            }
            case 8:
                Pause{in, *host, model, failInt}.deliver(0);
                break;
            case 9:  // a finish whose start came before the events were on: it ends a pause
                garbage_collection_finish(env);
                if (model.durationOn) ++model.gcFinishes;
                break;
            case 10:
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0: ObjAlloc(); ++model.alloc; break;
                    case 1: ObjFreed(); ++model.freed; break;
                    default: ObjMoved(); ++model.moved; break;
                }
                break;
            case 11:  // the wall clock stops anywhere, jumps either way, or runs
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0: fakejvm::FakeClock::stopAtMillis(in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 50), int64_t{1} << 50)); break;
                    case 1: fakejvm::FakeClock::advanceMillis(in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40)); break;
                    default: fakejvm::FakeClock::run(); break;
                }
                break;
            case 12: {  // JVM TI answers
                const jvmtiError error = pickError(in);
                switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                    case 0: {
                        static const int kEvents[] = {0, 52, 53, 73, 74, 75, 76, 81, 82};
                        host->jvmti.setEventModeResult(error, kEvents[in.ConsumeIntegralInRange<size_t>(0, std::size(kEvents) - 1)]);
                        break;
                    }
                    case 1: host->jvmti.setGetThreadLocalStorageResult(error); break;
                    case 2: host->jvmti.setSetThreadLocalStorageResult(error); break;
                    case 3: host->jvmti.setGetTagResult(error); break;
                    default: host->jvmti.setSetTagResult(error); break;
                }
                break;
            }
            case 13:  // JNI answers
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0: host->jni.failNewLongArray(failNew = in.ConsumeBool()); break;
                    case 1: host->jni.failGetLongArrayElements(failLong = in.ConsumeBool()); break;
                    default: host->jni.failGetIntArrayElements(failInt = in.ConsumeBool()); break;
                }
                break;
            case 14:  // a storage value this agent never wrote
                host->jvmti.setStorage(fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7)),
                                       reinterpret_cast<void*>(in.ConsumeIntegral<uintptr_t>()));
                break;
            case 15: {  // JvmpiStatistics' switch
                const int shape = in.ConsumeIntegralInRange<int>(0, 9);
                std::vector<jint> ids;
                jintArray array = nullptr;
                if (shape != 0) {
                    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
                    for (size_t i = 0; i < n; ++i) ids.push_back(pickId(in));
                    array = host->jni.intArray(ids);
                }
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(jni, nullptr, array);
                if (array == nullptr || !failInt) model.contentionLevel(ids);
                break;
            }
            case 16: {  // a contended enter, on a monitor of a known class, of none, or no object
                const jthread thread = fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7));
                const unsigned object = in.ConsumeIntegralInRange<unsigned>(0, 5);
                const fakejvm::OnThread on(thread);
                monitor_contended_enter(env, jni, thread, object == 5 ? nullptr : fakejvm::objectHandle(object));
                if (model.contendedOn) ++model.contended;
                break;
            }
            case 17: {
                const jthread thread = fakejvm::threadHandle(in.ConsumeIntegralInRange<unsigned>(0, 7));
                const fakejvm::OnThread on(thread);
                monitor_contended_entered(env, jni, thread, fakejvm::objectHandle(0));
                ++model.enteredForTime;
                ++model.enteredForTable;
                break;
            }
            case 18: {  // JvmpiStatistics' reads of the contended enters
                const jint id = pickId(in);
                const jlong got = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(jni, nullptr, id);
                // Nothing parks here (no wrapper is bound on this host): the park count reads 0; 29
                // and 30: this process has no compiler thread and no VM thread; no management
                // interface follows the safepoints (32, 35).
                const jlong want = id == 21                                                   ? model.contended
                                   : id == 24 || id == 29 || id == 30 || id == 32 || id == 35 ? 0
                                                                                              : Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(jni, nullptr, id);
                check(got == want, "JvmpiStatistics.getLong against the model and JvmpiJni's", got, want);
                if (id == 22 || id == 28) {
                    jlongArray array = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(jni, nullptr, id, nullptr);
                    check((array != nullptr) == (!failNew && !failLong), "time record null exactly when failing", id,
                          array != nullptr);
                    if (array != nullptr) {
                        const std::vector<jlong> all = host->jni.longs(array);
                        const std::vector<jlong> record(all.begin(), all.begin() + std::min<size_t>(5, all.size()));
                        checkRecord(record, id == 22 ? model.enteredForTime : model.cpuPauses, false);
                        checkRead(*host, jni, id, record);
                    }
                }
                jlongArray table = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable(jni, nullptr);
                check((table != nullptr) == (!failNew && !failLong), "table null exactly when failing", 0, 0);
                if (table != nullptr) {
                    const std::vector<jlong> t = host->jni.longs(table);
                    check(t.size() % 3 == 0 && t.size() >= 3 && t.size() <= 3 * 255, "table length",
                          static_cast<long long>(t.size()), 0);
                    jlong filed = 0;
                    for (size_t i = 0; i + 2 < t.size(); i += 3) {
                        check(t[i] >= 0 && t[i + 1] >= 0 && t[i + 2] >= 0 && t[i + 2] <= t[i + 1] && (t[i] > 0 || t[i + 1] == 0),
                              "table entry", t[i], t[i + 1]);
                        filed += t[i];
                    }
                    check(filed <= model.enteredForTable, "table against the Entered events offered", filed,
                          model.enteredForTable);
                }
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getTableClass(jni, nullptr, in.ConsumeIntegral<jint>());
                check(host->jvmti.outstandingAllocations() == 0, "JVM TI arrays given back", host->jvmti.outstandingAllocations(), 0);
                break;
            }
            default:
                Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled(jni, nullptr);
                break;
        }
    }
    check(host->jni.outstandingElements() == 0, "element buffers given back", host->jni.outstandingElements(), 0);
    check(host->jni.foreignReleases() == 0, "only own buffers released", host->jni.foreignReleases(), 0);
    jvmti_interface = nullptr;
    return 0;
}
