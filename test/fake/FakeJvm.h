// A fake of the JVM host that the agent lives in: the invocation interface's GetEnv, a JVM TI
// environment with the functions the agent calls (tags among them), a JNIEnv with the six array
// functions and GetObjectClass,
// a wall clock that a test can stop and move, and a capture of standard output at the file
// descriptor, so that a test sees both what was written and whether it was flushed.
//
// Every other slot of the function tables is null: a call the agent is not expected to make
// crashes the test instead of passing unnoticed. All recording is guarded by a mutex, so the
// fakes can be driven from many threads at once.
#pragma once

#include <jni.h>
#include <jvmti.h>
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fakejvm {

// A distinct, non-null thread handle for a test thread; the fake never dereferences it.
jthread threadHandle(unsigned n);

// Distinct, non-null handles for a test's objects and classes; the fakes never dereference them.
jobject objectHandle(unsigned n);
jclass classHandle(unsigned n);

// JVM TI functions given a null thread act on the current thread, the one an event is
// delivered on. Each OS thread is a Java thread of its own, unless a test that plays several
// Java threads on one OS thread names, for a while, the one it delivers events on.
jthread currentThread();
class OnThread {
public:
    explicit OnThread(jthread thread);
    ~OnThread();
    OnThread(const OnThread&) = delete;
    OnThread& operator=(const OnThread&) = delete;

private:
    jthread previous_;
};

// A test's hook, run after a fake function has done its work and outside the fake's lock.
class CallHook {
public:
    void set(std::function<void(const std::string&)> hook);
    void run(const char* name);

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> hook_;
};

// One SetEventNotificationMode call as the environment received it.
struct EventModeCall {
    jvmtiEventMode mode;
    int event;
    jthread thread;
    jvmtiError result;

    bool operator==(const EventModeCall&) const = default;
};

class FakeJvmti {
public:
    FakeJvmti();
    FakeJvmti(const FakeJvmti&) = delete;
    FakeJvmti& operator=(const FakeJvmti&) = delete;

    jvmtiEnv* env() { return &box_.env; }

    // Programmable results; JVMTI_ERROR_NONE unless set.
    void setGetCapabilitiesResult(jvmtiError error);
    void setAddCapabilitiesResult(jvmtiError error);
    void setSetEventCallbacksResult(jvmtiError error);
    // For one event number, or for every event when event is 0.
    void setEventModeResult(jvmtiError error, int event = 0);
    void setGetThreadLocalStorageResult(jvmtiError error);
    void setSetThreadLocalStorageResult(jvmtiError error);
    // What GetCapabilities writes: the capabilities the environment already possesses.
    void setPossessed(const jvmtiCapabilities& capabilities);

    // Names of the functions called, in call order.
    std::vector<std::string> calls() const;
    std::vector<EventModeCall> eventModeCalls() const;
    // Events for which a successful enable is the latest successful call.
    std::vector<int> enabledEvents() const;
    bool isEnabled(int event) const;

    // The request of the last AddCapabilities call; false when there was none.
    bool lastAddCapabilities(jvmtiCapabilities* out) const;
    // The table and size of the last SetEventCallbacks call (the slots the size covers).
    bool lastEventCallbacks(jvmtiEventCallbacks* out, jint* size) const;

    // Per-thread storage as the agent left it; unknown threads read as null.
    void* storage(jthread thread) const;
    void setStorage(jthread thread, void* value);
    int storageSets() const;
    int storageGets() const;

    // Object tags, keyed by handle (a class has one handle here). GetObjectsWithTags hands out
    // arrays that Deallocate must give back.
    void setGetTagResult(jvmtiError error);
    void setSetTagResult(jvmtiError error);
    jlong tag(jobject object) const;
    // The object's tag goes, as when the JVM unloads a tagged class.
    void dropTag(jobject object);
    int outstandingAllocations() const;

    // Failed results handed to the agent so far (clearLog keeps the tally).
    int failuresReturned() const;

    // What GetPhase answers (the live phase unless set), and the methods GetMethodName,
    // GetMethodDeclaringClass and GetClassSignature know: each name in a buffer of its own that
    // Deallocate must give back. GetCurrentThread answers currentThread().
    void setPhase(jvmtiPhase phase);
    struct Method {
        std::string name;
        std::string signature;
        jclass declaringClass;
        std::string classSignature;
    };
    void setMethod(jmethodID method, const Method& described);

    // Called on the calling thread after each call has been recorded, with the function's
    // name: lets a test look at the world as it stood at that moment (the console, say).
    void onCall(std::function<void(const std::string&)> hook);

    // Forgets the recorded calls (not the programmed results, not the storage).
    void clearLog();

private:
    struct Box {
        _jvmtiEnv env;
        FakeJvmti* self;
    };
    static FakeJvmti& of(jvmtiEnv* env) { return *reinterpret_cast<Box*>(env)->self; }
    void called(const char* name);
    jvmtiError answer(jvmtiError result);  // counts a failure; called with mutex_ held
    struct Notify {
        FakeJvmti& self;
        const char* name;
        ~Notify() { self.called(name); }
    };

    static jvmtiError JNICALL GetCapabilities(jvmtiEnv* env, jvmtiCapabilities* capabilities);
    static jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities);
    static jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size);
    static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                       jthread thread, ...);
    static jvmtiError JNICALL GetThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data);
    static jvmtiError JNICALL SetThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data);
    static jvmtiError JNICALL GetTag(jvmtiEnv* env, jobject object, jlong* tag);
    static jvmtiError JNICALL SetTag(jvmtiEnv* env, jobject object, jlong tag);
    static jvmtiError JNICALL GetObjectsWithTags(jvmtiEnv* env, jint tagCount, const jlong* tags, jint* countPtr,
                                                 jobject** objectResult, jlong** tagResult);
    static jvmtiError JNICALL Deallocate(jvmtiEnv* env, unsigned char* mem);
    static jvmtiError JNICALL GetPhase(jvmtiEnv* env, jvmtiPhase* phase);
    static jvmtiError JNICALL GetMethodName(jvmtiEnv* env, jmethodID method, char** name, char** signature,
                                            char** generic);
    static jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method, jclass* klass);
    static jvmtiError JNICALL GetClassSignature(jvmtiEnv* env, jclass klass, char** signature, char** generic);
    static jvmtiError JNICALL GetCurrentThread(jvmtiEnv* env, jthread* thread);
    char* copyOut(const std::string& text);  // called with mutex_ held

    mutable std::mutex mutex_;
    jvmtiInterface_1_ table_{};
    jvmtiError getTagResult_ = JVMTI_ERROR_NONE;
    jvmtiError setTagResult_ = JVMTI_ERROR_NONE;
    std::map<jobject, jlong> tags_;
    int allocations_ = 0;
    jvmtiPhase phase_ = JVMTI_PHASE_LIVE;
    std::map<jmethodID, Method> methods_;
    Box box_{};
    jvmtiError getCapabilitiesResult_ = JVMTI_ERROR_NONE;
    jvmtiError addCapabilitiesResult_ = JVMTI_ERROR_NONE;
    jvmtiError setEventCallbacksResult_ = JVMTI_ERROR_NONE;
    jvmtiError getStorageResult_ = JVMTI_ERROR_NONE;
    jvmtiError setStorageResult_ = JVMTI_ERROR_NONE;
    std::map<int, jvmtiError> eventModeResults_;
    jvmtiCapabilities possessed_{};

    std::vector<std::string> calls_;
    std::vector<EventModeCall> eventModeCalls_;
    std::map<int, bool> enabled_;
    bool haveAdded_ = false;
    jvmtiCapabilities added_{};
    bool haveCallbacks_ = false;
    jvmtiEventCallbacks callbacks_{};
    jint callbacksSize_ = 0;
    CallHook hook_;
    std::map<jthread, void*> storage_;
    int storageSets_ = 0;
    int storageGets_ = 0;
    int failures_ = 0;
};

// The invocation interface: GetEnv hands out the fake environment, or fails as programmed. A
// request for any other version than the agent's (JVM TI 1.2.1) gets a second environment, as a
// group that keeps an environment of its own asks for: its calls are recorded apart.
class FakeJni;

class FakeJavaVM {
public:
    explicit FakeJavaVM(FakeJvmti& jvmti);
    FakeJavaVM(const FakeJavaVM&) = delete;
    FakeJavaVM& operator=(const FakeJavaVM&) = delete;

    JavaVM* vm() { return &box_.vm; }

    // A result other than JNI_OK leaves a null environment behind, as HotSpot does.
    void setGetEnvResult(jint result);
    std::vector<jint> versionsAsked() const;
    int failuresReturned() const;
    FakeJvmti& otherEnvironment() { return other_; }
    // The JNI environment handed for a JNI version (0x0001....): the attaching thread's.
    void setJni(FakeJni* jni);

private:
    struct Box {
        JavaVM_ vm;
        FakeJavaVM* self;
    };
    static jint JNICALL GetEnv(JavaVM* vm, void** env, jint version);

    mutable std::mutex mutex_;
    FakeJvmti& jvmti_;
    FakeJvmti other_;
    FakeJni* jni_ = nullptr;
    JNIInvokeInterface_ table_{};
    Box box_{};
    jint result_ = JNI_OK;
    std::vector<jint> versions_;
    int failures_ = 0;
};

// JNI of one Java thread, reduced to int and long arrays. Element buffers are copies that a
// release with mode 0 writes back and frees, as a JVM that copies would: values the agent
// never releases never reach the Java array.
class FakeJni {
public:
    FakeJni();
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &box_.env; }

    // A Java int[] holding these values, to hand to the agent.
    jintArray intArray(const std::vector<jint>& values);
    // The content of a Java long[] or int[] that the agent created.
    std::vector<jlong> longs(jlongArray array) const;
    std::vector<jint> ints(jintArray array) const;

    void failNewLongArray(bool fail);
    void failGetLongArrayElements(bool fail);
    void failGetIntArrayElements(bool fail);

    // What GetObjectClass answers for an object; null for an object never given a class.
    void setClassOf(jobject object, jclass klass);

    // The few object calls beyond arrays: FindClass knows the classes given here (any other
    // leaves a pending exception and answers null); GetFieldID answers fieldId() for any field of
    // a known class; GetObjectField answers the value set for the object (null unless set);
    // IsInstanceOf is true for the pairs given; NewGlobalRef hands the reference back as it is.
    // ExceptionCheck tells whether an exception is pending, which a test may set.
    void setClass(const std::string& name, jclass klass);
    static jfieldID fieldId();
    void setField(jobject object, jobject value);
    void setInstance(jobject object, jclass klass);
    void setPendingException(bool pending);
    bool pendingException() const;
    // Methods registered through RegisterNatives: {class, name, signature, function}.
    struct Registered {
        jclass klass;
        std::string name;
        std::string signature;
        void* function;
    };
    std::vector<Registered> registered() const;
    // Static void methods called with one String: {name, signature, the string's text}. A method
    // of a known class is found under any name; a call throws when told to.
    struct StaticCall {
        std::string name;
        std::string signature;
        std::string argument;
    };
    std::vector<StaticCall> staticCalls() const;
    void throwFromStaticCalls(bool raise);

    struct Counts {
        int getArrayLength = 0;
        int getIntArrayElements = 0;
        int releaseIntArrayElements = 0;
        int newLongArray = 0;
        int getLongArrayElements = 0;
        int releaseLongArrayElements = 0;
    };
    Counts counts() const;
    std::vector<std::string> calls() const;
    // Lengths asked of NewLongArray, release modes, copy flags that were not null.
    std::vector<jsize> newLongArrayLengths() const;
    std::vector<jint> releaseModes() const;
    int copyFlagsPassed() const;
    // Element buffers handed out and not given back; releases of a buffer this array never gave.
    int outstandingElements() const;
    int foreignReleases() const;
    // Null results handed to the agent so far (clearLog keeps the tally).
    int failuresReturned() const;

    // As FakeJvmti::onCall.
    void onCall(std::function<void(const std::string&)> hook);

    void clearLog();

    // Strings: the text of one the agent was given or made; character buffers not given back.
    jstring string(const std::string& text);
    std::string text(jstring string) const;
    int outstandingChars() const;

private:
    struct Array {
        std::vector<jint> ints;
        std::vector<jlong> longs;
        bool isLong = false;
    };
    struct Box {
        JNIEnv_ env;
        FakeJni* self;
    };
    static FakeJni& of(JNIEnv* env) { return *reinterpret_cast<Box*>(env)->self; }
    static Array* arrayOf(jarray array) { return reinterpret_cast<Array*>(array); }
    void called(const char* name);
    struct Notify {
        FakeJni& self;
        const char* name;
        ~Notify() { self.called(name); }
    };

    static jsize JNICALL GetArrayLength(JNIEnv* env, jarray array);
    static jlongArray JNICALL NewLongArray(JNIEnv* env, jsize length);
    static jintArray JNICALL NewIntArray(JNIEnv* env, jsize length);
    static void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* values);
    static void JNICALL GetLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize length, jlong* values);
    static jint* JNICALL GetIntArrayElements(JNIEnv* env, jintArray array, jboolean* isCopy);
    static jlong* JNICALL GetLongArrayElements(JNIEnv* env, jlongArray array, jboolean* isCopy);
    static void JNICALL ReleaseIntArrayElements(JNIEnv* env, jintArray array, jint* elements, jint mode);
    static void JNICALL ReleaseLongArrayElements(JNIEnv* env, jlongArray array, jlong* elements, jint mode);
    static jclass JNICALL GetObjectClass(JNIEnv* env, jobject object);
    static jclass JNICALL FindClass(JNIEnv* env, const char* name);
    static jfieldID JNICALL GetFieldID(JNIEnv* env, jclass klass, const char* name, const char* signature);
    static jobject JNICALL GetObjectField(JNIEnv* env, jobject object, jfieldID field);
    static jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject object, jclass klass);
    static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object);
    static void JNICALL DeleteLocalRef(JNIEnv* env, jobject object);
    static jboolean JNICALL ExceptionCheck(JNIEnv* env);
    static void JNICALL ExceptionClear(JNIEnv* env);
    static jint JNICALL RegisterNatives(JNIEnv* env, jclass klass, const JNINativeMethod* methods, jint count);
    static jstring JNICALL NewStringUTF(JNIEnv* env, const char* bytes);
    static jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass klass, const char* name, const char* signature);
    static void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass klass, jmethodID method, va_list args);
    static const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy);
    static void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars);
    // What the int and long variants share; called with mutex_ held.
    void noteCopyFlag(jboolean* isCopy);
    template <class T>
    void giveBack(jarray array, T* elements, jint mode, std::vector<T> Array::*values);

    mutable std::mutex mutex_;
    JNINativeInterface_ table_{};
    Box box_{};
    std::map<jobject, jclass> classes_;
    std::map<std::string, jclass> named_;
    std::map<jobject, jobject> fields_;
    std::vector<std::pair<jobject, jclass>> instances_;
    std::vector<Registered> registered_;
    std::deque<std::pair<std::string, std::string>> methods_;  // a jmethodID points at its entry
    std::vector<StaticCall> staticCalls_;
    bool throwFromStaticCalls_ = false;
    bool pending_ = false;
    std::deque<Array> arrays_;  // a deque keeps every handle valid while new arrays are made
    std::deque<std::string> strings_;
    int charsLent_ = 0;
    std::map<const void*, Array*> lent_;
    CallHook hook_;
    bool failNewLongArray_ = false;
    bool failGetLongArrayElements_ = false;
    bool failGetIntArrayElements_ = false;
    Counts counts_;
    std::vector<std::string> calls_;
    std::vector<jsize> newLengths_;
    std::vector<jint> releaseModes_;
    int copyFlags_ = 0;
    int foreignReleases_ = 0;
    int failures_ = 0;
};

// The three fakes of one JVM, wired together.
struct Host {
    FakeJvmti jvmti;
    FakeJavaVM javaVm{jvmti};
    FakeJni jni;

    Host() { javaVm.setJni(&jni); }

    // Every failed result that the three handed to the agent.
    int failuresReturned() const {
        return jvmti.failuresReturned() + javaVm.failuresReturned() + jni.failuresReturned();
    }
};

// The wall clock as gettimeofday reports it to the whole process. Real time unless stopped;
// a stopped clock reads the same instant until it is set or moved, also backwards.
class FakeClock {
public:
    static void stopAt(int64_t seconds, int64_t micros);
    static void stopAtMillis(int64_t millis);
    static void advanceMillis(int64_t millis);
    static void run();  // back to real time
    static long readings();  // gettimeofday calls so far
    // Runs hook once, inside the next reading, on the thread that reads, before the reading is
    // taken: a test's way into the middle of a callback that reads the clock.
    static void onNextReading(std::function<void()> hook);
};

// Stops the clock for a scope, and lets it run again at the end.
// Runs visit(cpu) with the calling thread pinned to each processor it may run on in turn, at
// most `most` of them, then gives the thread its processors back. False if a pin failed.
inline bool onEachAllowedCpu(int most, const std::function<void(int)>& visit) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    bool pinned = true;
    for (int cpu = 0, visited = 0; cpu < CPU_SETSIZE && visited < most; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        if (!pinned) break;
        visit(cpu);
        ++visited;
    }
    return sched_setaffinity(0, sizeof allowed, &allowed) == 0 && pinned;
}

class StoppedClock {
public:
    explicit StoppedClock(int64_t millis) { FakeClock::stopAtMillis(millis); }
    ~StoppedClock() { FakeClock::run(); }
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;
};

// Sends file descriptor 1 into a temporary file for its lifetime. flushed() shows only what
// has reached the descriptor, so a text still in the stdio buffer is not in it; text() flushes
// first. Tests run with stdout fully buffered, so an unflushed text stays in the buffer even
// when it ends with a line end.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string flushed() const;
    std::string text();
    // Flushes, stops capturing and returns everything captured.
    std::string stop();

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Makes stdout fully buffered, as it is when a JVM's output goes to a pipe or a file. Call it
// first thing in main, before anything is written.
void bufferStdoutFully();

}  // namespace fakejvm
