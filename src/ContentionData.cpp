#include "ContentionData.h"

#include <cstdio>

#include "ClassTable.h"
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

// The classes of the contended monitors, tagged in the agent's environment. A tag stays for the
// class's life, so a class keeps its slot across resets and a late add still lands on its own class.
jvmprof::ClassTable table;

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
    if ((resets & kClasses) != 0) table.clear();
}

constinit jvmprof::GroupLevel contentionLevel{
    21, 3, markLevel, resetLevel, {{setMonitorContendedEnter, kMarks}, {setMonitorContendedEntered, kNeedsEntered}, {}},
    kMarks};

bool on(uint32_t mark) { return (ContEnabled.load(std::memory_order_acquire) & mark) != 0; }

// The table slot of the monitor's class. The class's local reference goes when the callback
// returns, as every local reference made in an event callback does.
unsigned classSlot(jvmtiEnv* jvmti, JNIEnv* jni, jobject object) {
    if (jvmti == nullptr || jni == nullptr || object == nullptr) return jvmprof::kOtherClasses;
    jclass klass = jni->GetObjectClass(object);
    if (klass == nullptr) return jvmprof::kOtherClasses;
    jlong tag = 0;
    if (jvmti->GetTag(klass, &tag) != JVMTI_ERROR_NONE) return jvmprof::kOtherClasses;
    return tag != 0 ? jvmprof::ClassTable::slotOfTag(tag) : table.claim(jvmti, klass);
}

}  // namespace

namespace jvmprof {

void initContentionData() {
    numContendedEnters.reset();
    timeBlocked.reset();
    table.clear();
    // A new environment has tagged no class and holds no token yet.
    table.forgetSlots();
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
    jvmprof::ClassTable::Row* row = nullptr;  // the class's row to add to, if any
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
            row = &table.row(stripe, slot);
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

jlongArray contendedClassTable(JNIEnv* env) { return table.write(env, on(kClasses), false); }

jobject contendedClass(jvmtiEnv* jvmti, jint slot) { return table.classOf(jvmti, slot); }

}  // namespace jvmprof
