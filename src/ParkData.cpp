#include "ParkData.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "ClassTable.h"
#include "Common.h"
#include "GetLocalTime.h"
#include "LocalSymbol.h"
#include "SharedCounter.h"
#include "SharedTimeStat.h"

namespace {

using jvmprof::ParkEntry;

enum : uint32_t { kCount = 1u << 0, kTime = 1u << 1, kClasses = 1u << 2, kMarks = kCount | kTime | kClasses };
constexpr unsigned kGenShift = 3;

// What the wrapper reads at every park, on a line that only level calls and the binding write.
// level holds the marks of 24 to 26 as bits 0 to 2 and above them a generation that advances
// whenever the marks change: a park adds only when the word is the same after it as before it,
// so a park under way across a level call adds nothing to either side of it.
struct alignas(64) ParkSwitches {
    std::atomic<uint32_t> level{0};
    // Which threads' kinds are known: advances when the class of the companion's threads is set.
    std::atomic<uint32_t> kinds{1};
    std::atomic<ParkEntry> entry{nullptr};  // the JVM's own; set before the wrapper is bound
    std::atomic<jvmtiEnv*> env{nullptr};    // the group's environment
    std::atomic<jfieldID> blocker{nullptr};  // Thread.parkBlocker
    std::atomic<jclass> ownThreads{nullptr};  // a global reference, never deleted
};
constinit ParkSwitches park;

std::atomic<bool> bound{false};

// The kind of the thread that parks, as the wrapper found it at the thread's first counted park:
// kinds' value then, shifted, and whether the thread is one of the companion's own. Initial-exec
// thread-local storage, in the static block that glibc keeps for libraries loaded later: no
// allocation at a thread's first use and no call to find it, as the general model would need.
enum : uint32_t { kCounted = 1, kOwn = 2 };
[[gnu::tls_model("initial-exec")]] constinit thread_local uint32_t threadKind = 0;

jvmprof::SharedCounter numParks;
jvmprof::SharedTimeStat parkTime;

// The blockers' classes, tagged in the group's own environment.
jvmprof::ClassTable table;
constexpr unsigned kNoSlot = jvmprof::ClassTable::kSpare + 1;  // the class was not looked up

void markLevel(uint32_t marks) {
    uint32_t level = park.level.load(std::memory_order_relaxed);
    if ((level & kMarks) == marks) return;
    level = ((level >> kGenShift) + 1) << kGenShift | marks;
    park.level.store(level, std::memory_order_release);
}

void resetLevel(uint32_t resets) {
    if ((resets & kCount) != 0) numParks.reset();
    if ((resets & kTime) != 0) parkTime.reset();
    if ((resets & kClasses) != 0) table.clear();
}

constinit jvmprof::GroupLevel parkLevel{24, 3, markLevel, resetLevel, {}, kMarks};

bool on(uint32_t mark) { return (park.level.load(std::memory_order_acquire) & mark) != 0; }

// What the park's thread is, and its blocker's slot when asked: looked up before the park, while
// no exception can be pending (one that is, is left alone and nothing is looked up). A class new
// to the table is kept (its local reference lives as long as the native method) and given its
// slot after the park. Local references go when the native method returns; they are deleted all
// the same, so that a thread that parks many times in one native frame (none does) could not run
// out of them.
struct Looked {
    bool own;
    unsigned slot;
    jclass untagged;  // a blocker class without a tag yet, or null
};

[[gnu::noinline]] Looked lookUp(JNIEnv* env, bool classes) {
    Looked looked{false, kNoSlot, nullptr};
    jvmtiEnv* jvmti = park.env.load(std::memory_order_acquire);
    const uint32_t kinds = park.kinds.load(std::memory_order_acquire);
    if (jvmti == nullptr || env->ExceptionCheck()) return looked;
    jthread thread = nullptr;
    if (jvmti->GetCurrentThread(&thread) != JVMTI_ERROR_NONE || thread == nullptr) return looked;
    if (threadKind >> 2 != kinds) {
        const jclass own = park.ownThreads.load(std::memory_order_acquire);
        const bool isOwn = own != nullptr && env->IsInstanceOf(thread, own);
        threadKind = kinds << 2 | (isOwn ? kOwn : kCounted);
    }
    looked.own = (threadKind & kOwn) != 0;
    const jfieldID field = park.blocker.load(std::memory_order_acquire);
    if (!looked.own && classes && field != nullptr) {
        jobject blocker = env->GetObjectField(thread, field);
        if (blocker == nullptr) {
            looked.slot = jvmprof::kNoBlocker;
        } else {
            jclass klass = env->GetObjectClass(blocker);
            jlong tag = 0;
            if (klass != nullptr && jvmti->GetTag(klass, &tag) == JVMTI_ERROR_NONE) {
                if (tag != 0) looked.slot = jvmprof::ClassTable::slotOfTag(tag);
                else looked.untagged = klass;
            }
            if (klass != nullptr && looked.untagged == nullptr) env->DeleteLocalRef(klass);
            env->DeleteLocalRef(blocker);
        }
    }
    env->DeleteLocalRef(thread);
    return looked;
}

// For b > 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : a / b - (a % b < 0 ? 1 : 0); }

[[gnu::noinline, gnu::cold]] void countedPark(ParkEntry entry, uint32_t level, JNIEnv* env, jobject unsafe,
                                              jboolean absolute, jlong time) {
    const uint32_t kinds = park.kinds.load(std::memory_order_relaxed);
    Looked looked{false, kNoSlot, nullptr};
    const bool classes = (level & kClasses) != 0;
    if (classes || threadKind >> 2 != kinds) looked = lookUp(env, classes);
    else looked.own = (threadKind & kOwn) != 0;
    if (looked.own) {
        entry(env, unsafe, absolute, time);
        return;
    }
    const bool timed = (level & (kTime | kClasses)) != 0;
    const jvmprof::Reading start = timed ? jvmprof::quietReading() : jvmprof::Reading{0, 0};
    entry(env, unsafe, absolute, time);
    const jvmprof::Reading end = timed ? jvmprof::quietReading() : jvmprof::Reading{0, 0};
    if (looked.untagged != nullptr) {
        // JVM TI's tag calls, unlike JNI's, may be made with an exception pending.
        // After the park, when a claimer that came first has most likely long finished.
        looked.slot = table.claim(park.env.load(std::memory_order_acquire), looked.untagged);
        env->DeleteLocalRef(looked.untagged);
    }
    if (park.level.load(std::memory_order_acquire) != level) return;
    const unsigned stripe = jvmprof::stripeOfThisThread();
    if ((level & kCount) != 0) numParks.addAt(stripe);
    if (!timed) return;
    const jvmprof::Placed micros = jvmprof::place(end.micros - start.micros);
    if ((level & kTime) != 0) {
        // The record's milliseconds as the wait path reads them: the end's less the start's.
        const int64_t millis = std::max<int64_t>(end.millis - floorDiv(start.micros, 1000), 0);
        parkTime.addAt(stripe, millis, micros);
    }
    if (classes && looked.slot != kNoSlot) table.row(stripe, looked.slot).add(micros.value);
}

// Pins the library: the JVM's park entry points into it from now on, so it must stay mapped
// whatever unloads it (a class loader that loaded it through System.load being collected).
void pinLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&jvmprof::parkWrapper), &info) == 0 || info.dli_fname == nullptr) return;
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool isPark(jvmtiEnv* jvmti, jmethodID method) {
    char* name = nullptr;
    char* signature = nullptr;
    bool match = false;
    if (jvmti->GetMethodName(method, &name, &signature, nullptr) == JVMTI_ERROR_NONE)
        match = std::strcmp(name, "park") == 0 && std::strcmp(signature, "(ZJ)V") == 0;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    if (!match) return false;
    jclass klass = nullptr;
    char* classSignature = nullptr;
    match = jvmti->GetMethodDeclaringClass(method, &klass) == JVMTI_ERROR_NONE &&
            jvmti->GetClassSignature(klass, &classSignature, nullptr) == JVMTI_ERROR_NONE &&
            std::strcmp(classSignature, "Ljdk/internal/misc/Unsafe;") == 0;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classSignature));
    return match;
}

// NativeMethodBind of the group's environment. With can_generate_early_vmstart, Unsafe's natives
// are bound in the start phase, where the method can be named; before it (the primordial phase)
// nothing can be, and no bind there is Unsafe.park's.
void JNICALL native_method_bind(jvmtiEnv* jvmti, JNIEnv*, jthread, jmethodID method, void* address,
                                void** newAddress) {
    if (bound.load(std::memory_order_acquire) || address == reinterpret_cast<void*>(&jvmprof::parkWrapper)) return;
    jvmtiPhase phase = JVMTI_PHASE_DEAD;
    if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE || (phase != JVMTI_PHASE_START && phase != JVMTI_PHASE_LIVE))
        return;
    if (!isPark(jvmti, method)) return;
    park.entry.store(reinterpret_cast<ParkEntry>(address), std::memory_order_release);
    *newAddress = reinterpret_cast<void*>(&jvmprof::parkWrapper);
    pinLibrary();
    bound.store(true, std::memory_order_release);
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
}

// After an attach: the JVM's entry found by its name in libjvm.so's symbol table, then the
// wrapper registered in its place. HotSpot logs one warning line for it
// ("Re-registering of platform native method", silenced by -Xlog:jni+resolve=off).
void bindByRegistering(JNIEnv* env) {
    if (bound.load(std::memory_order_acquire)) return;
    void* entry = jvmprof::localFunction("libjvm.so", "Unsafe_Park");
    if (entry == nullptr) return;
    jclass unsafe = env->FindClass("jdk/internal/misc/Unsafe");
    if (unsafe == nullptr) {
        env->ExceptionClear();
        return;
    }
    park.entry.store(reinterpret_cast<ParkEntry>(entry), std::memory_order_release);
    pinLibrary();
    char name[] = "park";
    char signature[] = "(ZJ)V";
    const JNINativeMethod method{name, signature, reinterpret_cast<void*>(&jvmprof::parkWrapper)};
    if (env->RegisterNatives(unsafe, &method, 1) == JNI_OK) bound.store(true, std::memory_order_release);
    else env->ExceptionClear();
    env->DeleteLocalRef(unsafe);
}

// What the wrapper needs of Java, found by a level call on a Java thread: the blocker's field, and
// the class that the companion's threads are (found through the loader of the class whose native
// method asks: JvmpiStatistics', the companion's). Kept for the library's life.
void findJavaSide(JNIEnv* env) {
    if (park.blocker.load(std::memory_order_acquire) == nullptr) {
        jclass thread = env->FindClass("java/lang/Thread");
        jfieldID field = thread != nullptr ? env->GetFieldID(thread, "parkBlocker", "Ljava/lang/Object;") : nullptr;
        if (field == nullptr) env->ExceptionClear();
        else park.blocker.store(field, std::memory_order_release);
        if (thread != nullptr) env->DeleteLocalRef(thread);
    }
    if (park.ownThreads.load(std::memory_order_acquire) == nullptr) {
        jclass own = env->FindClass("com/tarvik/ov/qrn/server/jvmpi/ProfilerThread");
        if (own == nullptr) {
            env->ExceptionClear();
            return;
        }
        park.ownThreads.store(static_cast<jclass>(env->NewGlobalRef(own)), std::memory_order_release);
        park.kinds.fetch_add(1, std::memory_order_acq_rel);
        env->DeleteLocalRef(own);
    }
}

bool asksForParks(JNIEnv* env, jintArray ids) {
    if (ids == nullptr) return false;
    const jsize length = env->GetArrayLength(ids);
    jint* elements = env->GetIntArrayElements(ids, nullptr);
    if (elements == nullptr) return false;
    bool asks = false;
    for (jsize i = 0; i < length; ++i) asks = asks || (elements[i] >= 24 && elements[i] <= 26);
    env->ReleaseIntArrayElements(ids, elements, JNI_ABORT);
    return asks;
}

}  // namespace

namespace jvmprof {

void JNICALL parkWrapper(JNIEnv* env, jobject unsafe, jboolean absolute, jlong time) {
    const uint32_t level = park.level.load(std::memory_order_acquire);
    const ParkEntry entry = park.entry.load(std::memory_order_relaxed);
    if ((level & kMarks) == 0) [[likely]] return entry(env, unsafe, absolute, time);
    countedPark(entry, level, env, unsafe, absolute, time);
}

void initParkData(JavaVM* vm, bool live) {
    numParks.reset();
    parkTime.reset();
    table.clear();
    // A load comes before any bind and any level call (in a JVM, once): nothing is bound, nothing
    // of Java is known. After an attach a wrapper bound earlier stays as it is.
    if (!live) {
        bound.store(false, std::memory_order_release);
        park.level.store(0, std::memory_order_release);
        park.entry.store(nullptr, std::memory_order_release);
        park.env.store(nullptr, std::memory_order_release);
        park.blocker.store(nullptr, std::memory_order_release);
        park.ownThreads.store(nullptr, std::memory_order_release);
        park.kinds.fetch_add(1, std::memory_order_acq_rel);
        table.forgetSlots();
    }
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_9) != JNI_OK || jvmti == nullptr) return;
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_tag_objects = 1;
    if (!live) {
        capabilities.can_generate_native_method_bind_events = 1;
        capabilities.can_generate_early_vmstart = 1;
    }
    if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return;
    park.env.store(jvmti, std::memory_order_release);
    if (live) return;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.NativeMethodBind = native_method_bind;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) == JVMTI_ERROR_NONE)
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
}

void setParkLevel(JNIEnv* env, jintArray ids) {
    if (park.env.load(std::memory_order_acquire) != nullptr && asksForParks(env, ids)) {
        findJavaSide(env);
        bindByRegistering(env);
    }
    applyLevel(parkLevel, env, ids);
}

bool readParkCounter(jint id, jlong* value) {
    if (id != 24) return false;
    *value = readCount(numParks, on(kCount), "getParks = %ld \n");
    return true;
}

bool readParkTime(jint id, TimeStat* record, Histogram* distribution) {
    if (id != 25) return false;
    if (on(kTime)) parkTime.read(record, distribution); else emptyReading(record, distribution);
    return true;
}

jlongArray parkClassTable(JNIEnv* env) { return table.write(env, on(kClasses), true); }

jobject parkClass(jint slot) { return table.classOf(park.env.load(std::memory_order_acquire), slot); }

}  // namespace jvmprof
