#include "ContentionData.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "Common.h"
#include "GetLocalTime.h"
#include "SharedTimeStat.h"
#include "StartToken.h"

namespace {

using jvmprof::setMonitorContendedEnter;
using jvmprof::setMonitorContendedEntered;

enum : uint32_t { kCount = 1u << 0, kTime = 1u << 1, kClasses = 1u << 2, kMarks = kCount | kTime | kClasses };
constexpr uint32_t kNeedsEntered = kTime | kClasses;

std::atomic<int16_t> Enter_Flag{0};
std::atomic<int16_t> Entered_Flag{0};
// The marks of 21 to 23 as bits 0 to 2, and above them the generation, which advances whenever
// a level call switches an event on: one word, so a callback reads both at once.
constexpr auto& ContEnabled = jvmprof::switches.contention;
constexpr unsigned kGenShift = 3;
// The reading of the latest switch-on, once the generation's token bits have come round (see
// jvmprof::nextGeneration); 0 before.
constexpr auto& ContOnAt = jvmprof::switches.contentionOnAt;

jvmprof::SharedCounter numContendedEnters;
jvmprof::AgentTimeStat<jvmprof::kBlockedTimeGeneration> timeBlocked;

using jvmprof::StartToken;
using jvmprof::TokenPath;
// The token's slot while the table is off.
constexpr unsigned kNoSlot = StartToken::kSlotMask;
static_assert(jvmprof::kOtherClasses < kNoSlot, "every slot and the other classes fit in the token");

// The JVM TI tags this environment puts on class objects: slot + 1, or kOtherTag for a class
// that came when every slot was taken. A tag stays for the class's life, so a class keeps its
// slot across resets and a late add still lands on its own class.
constexpr jlong kOtherTag = jvmprof::kClassSlots + 1;

struct alignas(64) Row {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> totalMicros{0};
    std::atomic<uint64_t> maxMicros{0};

    void add(uint64_t micros) {
        count.fetch_add(1, std::memory_order_relaxed);
        totalMicros.fetch_add(micros, std::memory_order_relaxed);
        uint64_t seen = maxMicros.load(std::memory_order_relaxed);
        while (micros > seen && !maxMicros.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
        }
    }

    void clear() {
        count.store(0, std::memory_order_relaxed);
        totalMicros.store(0, std::memory_order_relaxed);
        maxMicros.store(0, std::memory_order_relaxed);
    }
};

// Every thread blocked on one class adds to its row, so each row is kept in a few copies chosen
// by processor, as the stripes are, and readers add them up: fewer, as the table holds many rows.
// A copy has a row more than the table, so that finding a row takes shifts alone.
constexpr unsigned kRowCopies = 8;
Row rows[kRowCopies][std::bit_ceil(jvmprof::kClassSlots + 1)];

void clearRows() {
    for (auto& copy : rows)
        for (Row& row : copy) row.clear();
}
// Slots handed out; only grows. Stored after the slot's tag is set, so a reader that sees the
// slot finds its class by the tag.
std::atomic<uint32_t> slotsUsed{0};
// Held by a callback while it hands out a slot; never by a Java thread, never waited for long.
std::atomic<bool> claiming{false};

void markLevel(uint32_t marks) {
    // A start token counts only under the switch of the events it was taken under.
    uint32_t gen = ContEnabled.load(std::memory_order_relaxed) >> kGenShift;
    if ((marks != 0 && Enter_Flag.load(std::memory_order_relaxed) == 0) ||
        ((marks & kNeedsEntered) != 0 && Entered_Flag.load(std::memory_order_relaxed) == 0))
        gen = jvmprof::nextGeneration(gen, ContOnAt);
    ContEnabled.store(gen << kGenShift | marks, std::memory_order_release);
}

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numContendedEnters.reset();
    if ((resets & kTime) != 0) timeBlocked.reset();
    if ((resets & kClasses) != 0) clearRows();
}

constinit jvmprof::GroupLevel contentionLevel{
    21, 3, markLevel, resetLevel, {{setMonitorContendedEnter, kMarks}, {setMonitorContendedEntered, kNeedsEntered}, {}},
    kMarks};

bool on(uint32_t mark) { return (ContEnabled.load(std::memory_order_acquire) & mark) != 0; }

unsigned slotOfTag(jlong tag) {
    return tag >= 1 && tag <= jvmprof::kClassSlots ? static_cast<unsigned>(tag - 1) : jvmprof::kOtherClasses;
}

// A slot for a class without a tag. One claimer at a time, so that two threads contending on a
// class that is new to the table cannot give it two slots (the later tag would orphan the
// first). A claimer that finds the claim held for long gives the enter to the other classes
// rather than wait.
unsigned claimSlot(jvmtiEnv* jvmti, jclass klass) {
    for (unsigned spins = 0; claiming.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins >= 1024) return jvmprof::kOtherClasses;
        jvmprof::relax();
    }
    unsigned slot = jvmprof::kOtherClasses;
    jlong tag = 0;
    if (jvmti->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag != 0) {
        slot = slotOfTag(tag);  // tagged while this thread waited for the claim
    } else {
        const uint32_t used = slotsUsed.load(std::memory_order_relaxed);
        if (used < jvmprof::kClassSlots) {
            if (jvmti->SetTag(klass, static_cast<jlong>(used) + 1) == JVMTI_ERROR_NONE) {
                slotsUsed.store(used + 1, std::memory_order_release);
                slot = used;
            }
        } else {
            jvmti->SetTag(klass, kOtherTag);  // spares the class a claim at its every later enter
        }
    }
    claiming.store(false, std::memory_order_release);
    return slot;
}

// The table slot of the monitor's class. The class's local reference goes when the callback
// returns, as every local reference made in an event callback does.
unsigned classSlot(jvmtiEnv* jvmti, JNIEnv* jni, jobject object) {
    if (jvmti == nullptr || jni == nullptr || object == nullptr) return jvmprof::kOtherClasses;
    jclass klass = jni->GetObjectClass(object);
    if (klass == nullptr) return jvmprof::kOtherClasses;
    jlong tag = 0;
    if (jvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE) return jvmprof::kOtherClasses;
    return tag != 0 ? slotOfTag(tag) : claimSlot(jvmti, klass);
}

}  // namespace

namespace jvmprof {

void initContentionData() {
    numContendedEnters.reset();
    timeBlocked.reset();
    clearRows();
    // A new environment has tagged no class and holds no token yet.
    slotsUsed.store(0, std::memory_order_relaxed);
    ContEnabled.store(0, std::memory_order_relaxed);
    ContOnAt.store(0, std::memory_order_relaxed);
}

void setContentionLevel(JNIEnv* env, jintArray ids) { jvmprof::applyLevel(contentionLevel, env, ids); }

void setMonitorContendedEnter(int wanted) {
    jvmprof::setEventFlag(Enter_Flag, wanted, JVMTI_EVENT_MONITOR_CONTENDED_ENTER);
}

void setMonitorContendedEntered(int wanted) {
    jvmprof::setEventFlag(Entered_Flag, wanted, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED);
}

bool readContentionCounter(jint id, jlong* value) {
    if (id != 21) return false;
    *value = jvmprof::readCount(numContendedEnters, on(kCount), "getContendedEnters = %ld \n");
    return true;
}

void contendedEnterBegins(jvmtiEnv* jvmti, JNIEnv* jni, jobject object) {
    const uint32_t level = ContEnabled.load(std::memory_order_acquire);
    const bool counted = (level & kCount) != 0;
    unsigned stripe = 0;
    if (counted) {
        stripe = stripeOfThisThread();
        numContendedEnters.prefetch(stripe);
    }
    if ((level & kNeedsEntered) != 0) {
        const unsigned slot = (level & kClasses) != 0 ? classSlot(jvmti, jni, object) : kNoSlot;
        const int64_t now = quietReading().micros;
        // HotSpot (17, 25) sends a re-entering waiter's Waited before its Enter, so the slot holds
        // no wait in progress here: a wait token left in it is one whose Waited was lost.
        if (now > 0)
            jvmti->SetThreadLocalStorage(nullptr, StartToken::encode(TokenPath::kEnter, level >> kGenShift, now, slot));
    }
    if (counted) countEvent(numContendedEnters, "onEventMonitorContendedEnter: %d \n", stripe);
}

void contendedEnterEnded(jvmtiEnv* jvmti, const void* start) {
    const StartToken token(start);
    // A wait's token stays for its Waited. (A virtual thread re-entering after a wait on JDK 25
    // sends Entered with no Enter before it: the slot then holds nothing of this path's.)
    if (!token.heldBy(TokenPath::kEnter)) return;
    uint32_t level = 0;  // the marks to add under; 0: nothing to add
    unsigned stripe = 0;
    Row* row = nullptr;  // the class's row to add to, if any
    int64_t millis = 0;
    Placed micros{0, 0};
    const Reading now = quietReading();
    const int64_t span = token.spanTo(now.micros);
    const int64_t began = now.micros - span;
    const uint32_t marks = ContEnabled.load(std::memory_order_acquire);
    // A token of an older switch, or taken before the latest one: an enter from before the switch.
    if (token.isCurrent(TokenPath::kEnter, marks >> kGenShift, began, ContOnAt.load(std::memory_order_relaxed))) {
        level = marks & kMarks;
        micros = place(span);
        const unsigned slot = token.slot();
        const bool filed = (level & kClasses) != 0 && slot != kNoSlot;
        if ((level & kTime) != 0 || filed) stripe = stripeOfThisThread();
        if (filed) {
            row = &rows[stripe % kRowCopies][slot];
            __builtin_prefetch(row);
        }
        if ((level & kTime) != 0) {
            millis = pairMillis(began, now);
            timeBlocked.prefetch(stripe, micros);
        }
    }
    jvmti->SetThreadLocalStorage(nullptr, nullptr);
    if ((level & kTime) != 0) {
        timeBlocked.addAt(stripe, millis, micros);
        JVMPROF_TRACE("onEventMonitorContendedEntered: time blocked=%ld us \n", static_cast<int64_t>(micros.value));
    }
    if (row != nullptr) row->add(micros.value);
}

bool readContentionTime(jint id, TimeStat* record, Histogram* distribution) {
    if (id != 22) return false;
    if (on(kTime)) timeBlocked.read(record, distribution); else emptyReading(record, distribution);
    return true;
}

jlongArray contendedClassTable(JNIEnv* env) {
    const uint32_t used = slotsUsed.load(std::memory_order_acquire);
    const bool tableOn = on(kClasses);
    const jsize length = static_cast<jsize>(3 * (used + 1));
    jlongArray array = env->NewLongArray(length);
    jlong* elements = array != nullptr ? env->GetLongArrayElements(array, nullptr) : nullptr;
    if (elements == nullptr) return nullptr;
    auto asLong = [](uint64_t v) { return v > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<jlong>(v); };
    for (uint32_t i = 0; i <= used; ++i) {
        uint64_t count = 0, total = 0, max = 0;
        // While off it reads its reset value.
        if (tableOn)
            for (const auto& copy : rows) {
                const Row& row = copy[i == used ? kOtherClasses : i];
                count += row.count.load(std::memory_order_relaxed);
                total += row.totalMicros.load(std::memory_order_relaxed);
                max = std::max(max, row.maxMicros.load(std::memory_order_relaxed));
            }
        jlong* out = elements + static_cast<size_t>(3) * i;
        out[0] = asLong(count);
        out[1] = asLong(total);
        out[2] = asLong(max);
    }
    env->ReleaseLongArrayElements(array, elements, 0);
    return array;
}

jobject contendedClass(jvmtiEnv* jvmti, jint slot) {
    if (jvmti == nullptr || slot < 0 || static_cast<uint32_t>(slot) >= slotsUsed.load(std::memory_order_acquire))
        return nullptr;
    const jlong tag = static_cast<jlong>(slot) + 1;
    jint count = 0;
    jobject* objects = nullptr;
    if (jvmti->GetObjectsWithTags(1, &tag, &count, &objects, nullptr) != JVMTI_ERROR_NONE) return nullptr;
    jobject found = count > 0 && objects != nullptr ? objects[0] : nullptr;
    if (objects != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(objects));
    return found;
}

}  // namespace jvmprof
