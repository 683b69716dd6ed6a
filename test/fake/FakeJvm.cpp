/*
 * Plays the JVM's side of JVM TI, JNI and JavaVM in memory, so that an agent can be driven without
 * a JVM. Each fake fills a function table with its static functions and hands out an interface
 * pointer from a box that also leads back to the fake. A call through the table finds its fake
 * that way, records itself and answers from state that the setters have scripted. Each fake has
 * its own mutex; the JVM TI and JNI fakes run the hook of onCall after releasing it. StdoutCapture
 * diverts standard output to a file for comparison.
 */
#include "FakeJvm.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fakejvm {

// Thread 0 is the value 16 and thread 1 is 32. The handles are keys to compare and look up; the
// fakes do not dereference them.
jthread threadHandle(unsigned n) {
    // Aligned like a real handle and never null.
    return reinterpret_cast<jthread>(static_cast<std::uintptr_t>(n + 1) * 16);
}

// The offset keeps objects apart from threads: object 0 is 0x100010, a value that threadHandle
// reaches only at n = 65536.
jobject objectHandle(unsigned n) { return reinterpret_cast<jobject>(static_cast<std::uintptr_t>(n + 1) * 16 + 0x100000); }

// Class 0 is 0x200010, which objectHandle reaches only at n = 65536, so the kinds stay distinct
// for smaller numbers.
jclass classHandle(unsigned n) { return reinterpret_cast<jclass>(static_cast<std::uintptr_t>(n + 1) * 16 + 0x200000); }

namespace {
// The handle that the innermost OnThread scope gave this OS thread; null outside such a scope.
thread_local jthread playedThread = nullptr;
// Only its address matters. Live OS threads each have their own copy, so the address works as a
// default handle.
thread_local char osThreadMark;
}  // namespace

// Two OS threads without an OnThread scope still get different handles that are not null, and with
// them separate entries in the thread-local storage of FakeJvmti.
jthread currentThread() {
    return playedThread != nullptr ? playedThread : reinterpret_cast<jthread>(&osThreadMark);
}

// Keeps the outer handle so that scopes nest: with threadHandle(1) outside and threadHandle(2)
// inside, the end of the inner scope brings threadHandle(1) back. The scope must end on the OS
// thread it began on, because playedThread is thread-local.
OnThread::OnThread(jthread thread) : previous_(playedThread) { playedThread = thread; }

OnThread::~OnThread() { playedThread = previous_; }

// An empty function, or nullptr, removes the hook, since run tests it before the call.
void CallHook::set(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// Copies the hook under the lock and calls the copy without it. The hook may therefore call set,
// or use the fake again and come back here, without blocking on mutex_, and the callable stays
// alive if another thread replaces it meanwhile.
void CallHook::run(const char* name) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(name);
}

// ---- FakeJvmti ----------------------------------------------------------------------------

FakeJvmti::FakeJvmti() {
    // A JVM TI function that the agent newly calls needs its slot filled here as well as its
    // static member.
    table_.GetCapabilities = GetCapabilities;
    table_.AddCapabilities = AddCapabilities;
    table_.SetEventCallbacks = SetEventCallbacks;
    table_.SetEventNotificationMode = SetEventNotificationMode;
    table_.GetThreadLocalStorage = GetThreadLocalStorage;
    table_.SetThreadLocalStorage = SetThreadLocalStorage;
    table_.GetTag = GetTag;
    table_.SetTag = SetTag;
    table_.GetObjectsWithTags = GetObjectsWithTags;
    table_.Deallocate = Deallocate;
    table_.GetPhase = GetPhase;
    table_.GetMethodName = GetMethodName;
    table_.GetMethodDeclaringClass = GetMethodDeclaringClass;
    table_.GetClassSignature = GetClassSignature;
    table_.GetCurrentThread = GetCurrentThread;
    // The agent holds a pointer to box_.env, and that leads to table_ inside this object, so the
    // fake has to stay at its address for as long as the env is in use.
    box_.env.functions = &table_;
    box_.self = this;
}

// JVMTI_ERROR_NONE lets the call succeed. Like the other scripted results, this one holds for
// every later call until it is set again; clearLog does not reset it.
void FakeJvmti::setGetCapabilitiesResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    getCapabilitiesResult_ = error;
}

void FakeJvmti::setAddCapabilitiesResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    addCapabilitiesResult_ = error;
}

void FakeJvmti::setSetEventCallbacksResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    setEventCallbacksResult_ = error;
}

// Event 0 stands for every event without an entry of its own. With 0 scripted to fail and 81
// scripted as JVMTI_ERROR_NONE, a switch of event 81 succeeds and a switch of another unscripted
// event fails.
void FakeJvmti::setEventModeResult(jvmtiError error, int event) {
    std::lock_guard lock(mutex_);
    eventModeResults_[event] = error;
}

void FakeJvmti::setGetThreadLocalStorageResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    getStorageResult_ = error;
}

void FakeJvmti::setSetThreadLocalStorageResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    setStorageResult_ = error;
}

void FakeJvmti::setPossessed(const jvmtiCapabilities& capabilities) {
    std::lock_guard lock(mutex_);
    possessed_ = capabilities;
}

std::vector<std::string> FakeJvmti::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<EventModeCall> FakeJvmti::eventModeCalls() const {
    std::lock_guard lock(mutex_);
    return eventModeCalls_;
}

// An event that was switched off keeps its entry with the value false, so the presence of an entry
// is not enough.
std::vector<int> FakeJvmti::enabledEvents() const {
    std::lock_guard lock(mutex_);
    std::vector<int> events;
    for (const auto& [event, on] : enabled_)
        if (on) events.push_back(event);
    return events;
}

bool FakeJvmti::isEnabled(int event) const {
    std::lock_guard lock(mutex_);
    auto it = enabled_.find(event);
    return it != enabled_.end() && it->second;
}

// Writes *out in either case. The return value tells whether AddCapabilities was called since the
// last clearLog, which lowers haveAdded_ but leaves the old content in added_.
bool FakeJvmti::lastAddCapabilities(jvmtiCapabilities* out) const {
    std::lock_guard lock(mutex_);
    *out = added_;
    return haveAdded_;
}

// The size is the one the agent passed, not the number of bytes taken over, so a size that does
// not fit the table can be seen here.
bool FakeJvmti::lastEventCallbacks(jvmtiEventCallbacks* out, jint* size) const {
    std::lock_guard lock(mutex_);
    *out = callbacks_;
    *size = callbacksSize_;
    return haveCallbacks_;
}

// Looks up exactly the handle given: unlike in GetThreadLocalStorage, null does not stand for the
// current thread. No entry and a stored null pointer both read as null.
void* FakeJvmti::storage(jthread thread) const {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(thread);
    return it == storage_.end() ? nullptr : it->second;
}

// Puts a value in place behind the agent's back: no call is logged, storageSets_ stays as it is
// and a scripted failure does not apply.
void FakeJvmti::setStorage(jthread thread, void* value) {
    std::lock_guard lock(mutex_);
    storage_[thread] = value;
}

// Includes calls that were answered with a scripted failure, because the counter goes up before
// the result is looked at. The same holds for storageGets.
int FakeJvmti::storageSets() const {
    std::lock_guard lock(mutex_);
    return storageSets_;
}

int FakeJvmti::storageGets() const {
    std::lock_guard lock(mutex_);
    return storageGets_;
}

void FakeJvmti::setGetTagResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    getTagResult_ = error;
}

void FakeJvmti::setSetTagResult(jvmtiError error) {
    std::lock_guard lock(mutex_);
    setTagResult_ = error;
}

// 0 means untagged, as in JVM TI.
jlong FakeJvmti::tag(jobject object) const {
    std::lock_guard lock(mutex_);
    auto it = tags_.find(object);
    return it == tags_.end() ? 0 : it->second;
}

// Leaves no SetTag in the log. The object then no longer turns up in GetObjectsWithTags, just like
// one that has been garbage collected.
void FakeJvmti::dropTag(jobject object) {
    std::lock_guard lock(mutex_);
    tags_.erase(object);
}

// Buffers handed out by GetObjectsWithTags and copyOut, less those given to Deallocate. It is 0
// once the agent has returned them all, and clearLog does not change it.
int FakeJvmti::outstandingAllocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

jvmtiError JNICALL FakeJvmti::GetTag(jvmtiEnv* env, jobject object, jlong* tag) {
    FakeJvmti& self = of(env);
    // Declared before the lock and therefore destroyed after it. With the two lines swapped the
    // hook would run while mutex_ is held, and a hook that asks the fake anything would block. The
    // other functions keep the same order.
    const Notify notify{self, "GetTag"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetTag");
    // A scripted failure leaves *tag with whatever the caller had in it.
    if (self.getTagResult_ != JVMTI_ERROR_NONE) return self.answer(self.getTagResult_);
    auto it = self.tags_.find(object);
    *tag = it == self.tags_.end() ? 0 : it->second;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::SetTag(jvmtiEnv* env, jobject object, jlong tag) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "SetTag"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("SetTag");
    if (self.setTagResult_ != JVMTI_ERROR_NONE) return self.answer(self.setTagResult_);
    // Tag 0 takes the entry away, so that GetObjectsWithTags has no untagged objects to pass over.
    if (tag == 0) self.tags_.erase(object); else self.tags_[object] = tag;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::GetObjectsWithTags(jvmtiEnv* env, jint tagCount, const jlong* tags, jint* countPtr,
                                                 jobject** objectResult, jlong** tagResult) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetObjectsWithTags"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetObjectsWithTags");
    // Walks the tagged objects, not the wanted tags, so an object is reported once even if its tag
    // is listed twice: with the tags 5 and 5 and one object tagged 5, the count is 1.
    std::vector<std::pair<jobject, jlong>> found;
    for (const auto& [object, tag] : self.tags_)
        if (std::find(tags, tags + tagCount, tag) != tags + tagCount) found.emplace_back(object, tag);
    *countPtr = static_cast<jint>(found.size());
    // Either result array can be declined with null; each one asked for is an allocation of its
    // own that the caller owes to Deallocate. The extra element keeps the request above 0 bytes,
    // for which malloc may return null, so a search without matches still yields a buffer.
    if (objectResult != nullptr) {
        *objectResult = static_cast<jobject*>(std::malloc(sizeof(jobject) * (found.size() + 1)));
        ++self.allocations_;
        for (std::size_t i = 0; i < found.size(); ++i) (*objectResult)[i] = found[i].first;
    }
    // Filled in the order of found, like the object array, so that element i of both arrays
    // belongs to the same object.
    if (tagResult != nullptr) {
        *tagResult = static_cast<jlong*>(std::malloc(sizeof(jlong) * (found.size() + 1)));
        ++self.allocations_;
        for (std::size_t i = 0; i < found.size(); ++i) (*tagResult)[i] = found[i].second;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::Deallocate(jvmtiEnv* env, unsigned char* mem) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "Deallocate"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("Deallocate");
    // Null is accepted and does not count as a return. Other pointers must come from malloc, as
    // the buffers of GetObjectsWithTags and copyOut do.
    if (mem != nullptr) {
        std::free(mem);
        --self.allocations_;
    }
    return JVMTI_ERROR_NONE;
}

void FakeJvmti::setPhase(jvmtiPhase phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
}

// The description also serves GetMethodDeclaringClass and GetClassSignature. Methods with the same
// declaringClass need the same classSignature, because the signature of a class is taken from the
// first of its methods that is found.
void FakeJvmti::setMethod(jmethodID method, const Method& described) {
    std::lock_guard lock(mutex_);
    methods_[method] = described;
}

// The caller must hold mutex_, since allocations_ changes here without a lock. The copy includes
// the terminating null byte, so a name of three characters takes 4 bytes, and it belongs to the
// agent until Deallocate.
char* FakeJvmti::copyOut(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    ++allocations_;
    return out;
}

jvmtiError JNICALL FakeJvmti::GetPhase(jvmtiEnv* env, jvmtiPhase* phase) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetPhase"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetPhase");
    *phase = self.phase_;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::GetMethodName(jvmtiEnv* env, jmethodID method, char** name, char** signature,
                                            char** generic) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetMethodName"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetMethodName");
    auto it = self.methods_.find(method);
    // A method that setMethod has not described is an error, and none of the outputs is written.
    if (it == self.methods_.end()) return self.answer(JVMTI_ERROR_INVALID_METHODID);
    // Each output is optional. Asking for the name and the signature costs the caller two
    // Deallocate calls; the generic signature is reported as null and costs none.
    if (name != nullptr) *name = self.copyOut(it->second.name);
    if (signature != nullptr) *signature = self.copyOut(it->second.signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method, jclass* klass) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetMethodDeclaringClass"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetMethodDeclaringClass");
    auto it = self.methods_.find(method);
    if (it == self.methods_.end()) return self.answer(JVMTI_ERROR_INVALID_METHODID);
    *klass = it->second.declaringClass;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::GetClassSignature(jvmtiEnv* env, jclass klass, char** signature, char** generic) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetClassSignature"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetClassSignature");
    // Classes have no table of their own: the signature comes from a method declared in the class,
    // so a class that no described method names is reported as invalid.
    for (const auto& [method, described] : self.methods_) {
        if (described.declaringClass != klass) continue;
        if (signature != nullptr) *signature = self.copyOut(described.classSignature);
        if (generic != nullptr) *generic = nullptr;
        return JVMTI_ERROR_NONE;
    }
    return self.answer(JVMTI_ERROR_INVALID_CLASS);
}

// Gives the same handle that the storage functions use for a null thread, so the agent reaches the
// same storage entry either way.
jvmtiError JNICALL FakeJvmti::GetCurrentThread(jvmtiEnv* env, jthread* thread) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetCurrentThread"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetCurrentThread");
    *thread = currentThread();
    return JVMTI_ERROR_NONE;
}

// Runs over the whole life of the fake, as clearLog does not reset it.
int FakeJvmti::failuresReturned() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

// The error returns of the JVM TI functions pass through here, so that failuresReturned can be set
// against what the agent reported. The caller must hold mutex_.
jvmtiError FakeJvmti::answer(jvmtiError result) {
    if (result != JVMTI_ERROR_NONE) ++failures_;
    return result;
}

// The hook runs on the calling thread, after the fake has done its work and before the agent gets
// control back. A test can use that moment to change state or to play another event between two
// calls.
void FakeJvmti::onCall(std::function<void(const std::string&)> hook) { hook_.set(std::move(hook)); }

void FakeJvmti::called(const char* name) { hook_.run(name); }

// Clears what was recorded, not what is scripted or in effect: results, enabled events, tags,
// stored pointers and open allocations stay. A fixture can so drop the calls of its set-up and
// keep the state they led to.
void FakeJvmti::clearLog() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    eventModeCalls_.clear();
    haveAdded_ = false;
    haveCallbacks_ = false;
    storageSets_ = 0;
    storageGets_ = 0;
}

jvmtiError JNICALL FakeJvmti::GetCapabilities(jvmtiEnv* env, jvmtiCapabilities* capabilities) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetCapabilities"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetCapabilities");
    if (self.getCapabilitiesResult_ != JVMTI_ERROR_NONE) {
        // A failed call promises nothing about the set: leave garbage for the agent to ignore.
        std::memset(capabilities, 0xff, sizeof *capabilities);
        return self.answer(self.getCapabilitiesResult_);
    }
    *capabilities = self.possessed_;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "AddCapabilities"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("AddCapabilities");
    // Recorded before the result is chosen, so a test sees what was requested even if the call is
    // made to fail. possessed_ does not change: a later GetCapabilities still answers with what
    // setPossessed gave.
    self.added_ = *capabilities;
    self.haveAdded_ = true;
    return self.answer(self.addCapabilitiesResult_);
}

jvmtiError JNICALL FakeJvmti::SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "SetEventCallbacks"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("SetEventCallbacks");
    // Like JVM TI, copy only the slots the size covers; the rest of the table reads as null.
    std::memset(&self.callbacks_, 0, sizeof self.callbacks_);
    // A size beyond the table is cut down to it. The test for size > 0 matters for negative sizes:
    // converted to size_t they would be huge, be cut down likewise and so copy the whole table.
    if (callbacks != nullptr && size > 0) {
        const auto n = static_cast<std::size_t>(size) < sizeof self.callbacks_ ? static_cast<std::size_t>(size)
                                                                              : sizeof self.callbacks_;
        std::memcpy(&self.callbacks_, callbacks, n);
    }
    self.callbacksSize_ = size;
    self.haveCallbacks_ = true;
    return self.answer(self.setEventCallbacksResult_);
}

jvmtiError JNICALL FakeJvmti::SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                       jthread thread, ...) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "SetEventNotificationMode"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("SetEventNotificationMode");
    jvmtiError result = JVMTI_ERROR_NONE;
    if (auto it = self.eventModeResults_.find(event); it != self.eventModeResults_.end())
        result = it->second;
    else if (auto all = self.eventModeResults_.find(0); all != self.eventModeResults_.end())
        result = all->second;
    self.eventModeCalls_.push_back({mode, event, thread, result});
    // Only a successful switch for all threads counts as enabling or disabling. A failed call, or
    // one for a single thread, appears in eventModeCalls_ but leaves enabled_ alone.
    if (result == JVMTI_ERROR_NONE && thread == nullptr) self.enabled_[event] = mode == JVMTI_ENABLE;
    return self.answer(result);
}

jvmtiError JNICALL FakeJvmti::GetThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "GetThreadLocalStorage"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetThreadLocalStorage");
    ++self.storageGets_;
    // A failed call writes nothing, so the caller's variable keeps whatever it held.
    if (self.getStorageResult_ != JVMTI_ERROR_NONE) return self.answer(self.getStorageResult_);
    // A null thread means the calling one, as in JVM TI. A thread without an entry reads as null
    // and the call still succeeds.
    auto it = self.storage_.find(thread != nullptr ? thread : currentThread());
    *data = it == self.storage_.end() ? nullptr : it->second;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeJvmti::SetThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data) {
    FakeJvmti& self = of(env);
    const Notify notify{self, "SetThreadLocalStorage"};  // after the lock is released
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("SetThreadLocalStorage");
    ++self.storageSets_;
    // A failed call leaves the earlier pointer of the thread in place.
    if (self.setStorageResult_ != JVMTI_ERROR_NONE) return self.answer(self.setStorageResult_);
    // Only the pointer is kept; the memory behind it stays the agent's to free.
    self.storage_[thread != nullptr ? thread : currentThread()] = const_cast<void*>(data);
    return JVMTI_ERROR_NONE;
}

// ---- FakeJavaVM ---------------------------------------------------------------------------

FakeJavaVM::FakeJavaVM(FakeJvmti& jvmti) : jvmti_(jvmti) {
    table_.GetEnv = GetEnv;
    box_.vm.functions = &table_;
    box_.self = this;
}

void FakeJavaVM::setGetEnvResult(jint result) {
    std::lock_guard lock(mutex_);
    result_ = result;
}

std::vector<jint> FakeJavaVM::versionsAsked() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

int FakeJavaVM::failuresReturned() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

// Until a FakeJni is set, GetEnv answers a JNI version like an unknown JVM TI version, with the
// env of other_.
void FakeJavaVM::setJni(FakeJni* jni) {
    std::lock_guard lock(mutex_);
    jni_ = jni;
}

jint JNICALL FakeJavaVM::GetEnv(JavaVM* vm, void** env, jint version) {
    FakeJavaVM& self = *reinterpret_cast<Box*>(vm)->self;
    std::lock_guard lock(self.mutex_);
    self.versions_.push_back(version);
    // JVM TI versions have bits of 0x30000000 set and JNI versions do not: 0x00010008 gives 0 here
    // and gets the JNI env, while 0x30010201 goes on below.
    if ((version & 0x30000000) == 0 && self.jni_ != nullptr) {
        *env = self.result_ == JNI_OK ? self.jni_->env() : nullptr;
        if (self.result_ != JNI_OK) ++self.failures_;
        return self.result_;
    }
    // Only this exact version gets the FakeJvmti that the test looks at. With another one the
    // agent would work on other_, and the test would find no calls in jvmti_.
    FakeJvmti& handed = version == 0x30010201 ? self.jvmti_ : self.other_;
    *env = self.result_ == JNI_OK ? handed.env() : nullptr;
    if (self.result_ != JNI_OK) ++self.failures_;
    return self.result_;
}

// ---- FakeJni ------------------------------------------------------------------------------

FakeJni::FakeJni() {
    table_.GetArrayLength = GetArrayLength;
    table_.NewLongArray = NewLongArray;
    table_.NewIntArray = NewIntArray;
    table_.SetIntArrayRegion = SetIntArrayRegion;
    table_.GetLongArrayRegion = GetLongArrayRegion;
    table_.GetIntArrayElements = GetIntArrayElements;
    table_.GetLongArrayElements = GetLongArrayElements;
    table_.ReleaseIntArrayElements = ReleaseIntArrayElements;
    table_.ReleaseLongArrayElements = ReleaseLongArrayElements;
    table_.GetObjectClass = GetObjectClass;
    table_.FindClass = FindClass;
    table_.GetFieldID = GetFieldID;
    table_.GetObjectField = GetObjectField;
    table_.IsInstanceOf = IsInstanceOf;
    table_.NewGlobalRef = NewGlobalRef;
    table_.DeleteLocalRef = DeleteLocalRef;
    table_.ExceptionCheck = ExceptionCheck;
    table_.ExceptionClear = ExceptionClear;
    table_.RegisterNatives = RegisterNatives;
    table_.NewStringUTF = NewStringUTF;
    table_.GetStaticMethodID = GetStaticMethodID;
    // The variadic CallStaticVoidMethod of the C++ JNIEnv forwards to this va_list form, so the
    // one slot serves both ways of calling.
    table_.CallStaticVoidMethodV = CallStaticVoidMethodV;
    table_.GetStringUTFChars = GetStringUTFChars;
    table_.ReleaseStringUTFChars = ReleaseStringUTFChars;
    box_.env.functions = &table_;
    box_.self = this;
}

// The handle is the address of the element in arrays_, so that container must not move its
// elements when it grows. The array is made without a logged JNI call.
jintArray FakeJni::intArray(const std::vector<jint>& values) {
    std::lock_guard lock(mutex_);
    Array& array = arrays_.emplace_back();
    array.ints = values;
    return reinterpret_cast<jintArray>(&array);
}

// Reads the array itself. What the agent wrote into a buffer from GetLongArrayElements shows up
// only after a release that copies it back.
std::vector<jlong> FakeJni::longs(jlongArray array) const {
    std::lock_guard lock(mutex_);
    return arrayOf(array)->longs;
}

std::vector<jint> FakeJni::ints(jintArray array) const {
    std::lock_guard lock(mutex_);
    return arrayOf(array)->ints;
}

void FakeJni::setClassOf(jobject object, jclass klass) {
    std::lock_guard lock(mutex_);
    classes_[object] = klass;
}

jclass JNICALL FakeJni::GetObjectClass(JNIEnv* env, jobject object) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetObjectClass"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetObjectClass");
    // An object without a scripted class gives null, which is not counted as a failure.
    auto it = self.classes_.find(object);
    return it == self.classes_.end() ? nullptr : it->second;
}

void FakeJni::setClass(const std::string& name, jclass klass) {
    std::lock_guard lock(mutex_);
    named_[name] = klass;
}

// One ID serves for every field, because GetObjectField ignores the ID and looks at the object
// alone.
jfieldID FakeJni::fieldId() { return reinterpret_cast<jfieldID>(static_cast<std::uintptr_t>(0x300010)); }

// An object thus has a single field value, and a second call for the same object replaces the
// first.
void FakeJni::setField(jobject object, jobject value) {
    std::lock_guard lock(mutex_);
    fields_[object] = value;
}

// There is no class hierarchy: IsInstanceOf confirms only the exact pairs given here, so a
// superclass needs a call of its own.
void FakeJni::setInstance(jobject object, jclass klass) {
    std::lock_guard lock(mutex_);
    instances_.emplace_back(object, klass);
}

void FakeJni::setPendingException(bool pending) {
    std::lock_guard lock(mutex_);
    pending_ = pending;
}

bool FakeJni::pendingException() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::vector<FakeJni::Registered> FakeJni::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

jclass JNICALL FakeJni::FindClass(JNIEnv* env, const char* name) {
    FakeJni& self = of(env);
    const Notify notify{self, "FindClass"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("FindClass");
    auto it = self.named_.find(name);
    if (it != self.named_.end()) return it->second;
    // As in a JVM, an unknown class leaves an exception pending besides the null result, and the
    // agent has to clear it with ExceptionClear.
    self.pending_ = true;  // NoClassDefFoundError
    // The comma expression counts the failure and then yields the null that is returned.
    return ++self.failures_, nullptr;
}

jfieldID JNICALL FakeJni::GetFieldID(JNIEnv* env, jclass klass, const char*, const char*) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetFieldID"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetFieldID");
    // Name and signature are not checked: any field of a class that is not null is found.
    return klass != nullptr ? fieldId() : nullptr;
}

jobject JNICALL FakeJni::GetObjectField(JNIEnv* env, jobject object, jfieldID) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetObjectField"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetObjectField");
    auto it = self.fields_.find(object);
    return it == self.fields_.end() ? nullptr : it->second;
}

jboolean JNICALL FakeJni::IsInstanceOf(JNIEnv* env, jobject object, jclass klass) {
    FakeJni& self = of(env);
    const Notify notify{self, "IsInstanceOf"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("IsInstanceOf");
    const auto pair = std::make_pair(object, klass);
    return std::find(self.instances_.begin(), self.instances_.end(), pair) != self.instances_.end();
}

jobject JNICALL FakeJni::NewGlobalRef(JNIEnv* env, jobject object) {
    FakeJni& self = of(env);
    const Notify notify{self, "NewGlobalRef"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("NewGlobalRef");
    // The global reference is the local pointer itself, and DeleteLocalRef only logs its call.
    // References are not counted, so a handle stays usable after its local reference is deleted.
    return object;
}

void JNICALL FakeJni::DeleteLocalRef(JNIEnv* env, jobject) {
    FakeJni& self = of(env);
    const Notify notify{self, "DeleteLocalRef"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("DeleteLocalRef");
}

// Unlike the other JNI functions here it makes no log entry and runs no hook, so the agent's
// checks for exceptions do not show in calls.
jboolean JNICALL FakeJni::ExceptionCheck(JNIEnv* env) {
    FakeJni& self = of(env);
    std::lock_guard lock(self.mutex_);
    return self.pending_;
}

void JNICALL FakeJni::ExceptionClear(JNIEnv* env) {
    FakeJni& self = of(env);
    const Notify notify{self, "ExceptionClear"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("ExceptionClear");
    self.pending_ = false;
}

jint JNICALL FakeJni::RegisterNatives(JNIEnv* env, jclass klass, const JNINativeMethod* methods, jint count) {
    FakeJni& self = of(env);
    const Notify notify{self, "RegisterNatives"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("RegisterNatives");
    // Entries are added in table order, and registering a name again adds another entry instead of
    // replacing the first.
    for (jint i = 0; i < count; ++i)
        self.registered_.push_back({klass, methods[i].name, methods[i].signature, methods[i].fnPtr});
    return JNI_OK;
}

// The failure lasts until it is switched off again; clearLog does not end it.
void FakeJni::failNewLongArray(bool fail) {
    std::lock_guard lock(mutex_);
    failNewLongArray_ = fail;
}

void FakeJni::failGetLongArrayElements(bool fail) {
    std::lock_guard lock(mutex_);
    failGetLongArrayElements_ = fail;
}

void FakeJni::failGetIntArrayElements(bool fail) {
    std::lock_guard lock(mutex_);
    failGetIntArrayElements_ = fail;
}

FakeJni::Counts FakeJni::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::vector<std::string> FakeJni::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Also holds the lengths of calls that were made to fail.
std::vector<jsize> FakeJni::newLongArrayLengths() const {
    std::lock_guard lock(mutex_);
    return newLengths_;
}

std::vector<jint> FakeJni::releaseModes() const {
    std::lock_guard lock(mutex_);
    return releaseModes_;
}

int FakeJni::copyFlagsPassed() const {
    std::lock_guard lock(mutex_);
    return copyFlags_;
}

// A buffer released with JNI_COMMIT still counts, since the agent keeps it and owes a final
// release.
int FakeJni::outstandingElements() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(lent_.size());
}

int FakeJni::foreignReleases() const {
    std::lock_guard lock(mutex_);
    return foreignReleases_;
}

int FakeJni::failuresReturned() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void FakeJni::onCall(std::function<void(const std::string&)> hook) { hook_.set(std::move(hook)); }

void FakeJni::called(const char* name) { hook_.run(name); }

// The jstring is the address of the std::string in strings_, so that container too must keep its
// elements in place when it grows.
jstring FakeJni::string(const std::string& text) {
    std::lock_guard lock(mutex_);
    return reinterpret_cast<jstring>(&strings_.emplace_back(text));
}

// The handle is cast back without a check, so it must come from string or NewStringUTF and must
// not be null.
std::string FakeJni::text(jstring string) const {
    std::lock_guard lock(mutex_);
    return *reinterpret_cast<const std::string*>(string);
}

// Only the balance of GetStringUTFChars and ReleaseStringUTFChars calls; it does not tell which
// string is still held.
int FakeJni::outstandingChars() const {
    std::lock_guard lock(mutex_);
    return charsLent_;
}

std::vector<FakeJni::StaticCall> FakeJni::staticCalls() const {
    std::lock_guard lock(mutex_);
    return staticCalls_;
}

void FakeJni::throwFromStaticCalls(bool raise) {
    std::lock_guard lock(mutex_);
    throwFromStaticCalls_ = raise;
}

jmethodID JNICALL FakeJni::GetStaticMethodID(JNIEnv* env, jclass klass, const char* name, const char* signature) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetStaticMethodID"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetStaticMethodID");
    if (klass == nullptr) return ++self.failures_, nullptr;
    // The ID is the address of a stored pair of name and signature, which CallStaticVoidMethodV
    // casts back. Any method name is found, and asking twice for the same one gives two different
    // IDs.
    return reinterpret_cast<jmethodID>(&self.methods_.emplace_back(name, signature));
}

void JNICALL FakeJni::CallStaticVoidMethodV(JNIEnv* env, jclass, jmethodID method, va_list args) {
    FakeJni& self = of(env);
    const Notify notify{self, "CallStaticVoidMethodV"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("CallStaticVoidMethodV");
    const auto* m = reinterpret_cast<const std::pair<std::string, std::string>*>(method);
    // Reads exactly one argument and takes it for a string of this fake, whatever the signature
    // says. Calling a method with other parameters, or with a null string, needs a change here
    // first.
    const jstring argument = va_arg(args, jstring);
    self.staticCalls_.push_back({m->first, m->second, *reinterpret_cast<const std::string*>(argument)});
    // The exception is only marked as pending; the call has been recorded by then, so staticCalls
    // shows it in either case.
    if (self.throwFromStaticCalls_) self.pending_ = true;
}

jstring JNICALL FakeJni::NewStringUTF(JNIEnv* env, const char* bytes) {
    FakeJni& self = of(env);
    const Notify notify{self, "NewStringUTF"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("NewStringUTF");
    return reinterpret_cast<jstring>(&self.strings_.emplace_back(bytes));
}

const char* JNICALL FakeJni::GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetStringUTFChars"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetStringUTFChars");
    self.noteCopyFlag(isCopy);
    ++self.charsLent_;
    // Points into the stored string itself, so the release has nothing to free and only lowers the
    // count.
    return reinterpret_cast<const std::string*>(string)->c_str();
}

void JNICALL FakeJni::ReleaseStringUTFChars(JNIEnv* env, jstring, const char*) {
    FakeJni& self = of(env);
    const Notify notify{self, "ReleaseStringUTFChars"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("ReleaseStringUTFChars");
    --self.charsLent_;
}

// Buffers and characters still lent stay on the books, so a release that comes after this call is
// matched as usual. Registered natives, static calls and the failure count are kept too.
void FakeJni::clearLog() {
    std::lock_guard lock(mutex_);
    counts_ = Counts{};
    calls_.clear();
    newLengths_.clear();
    releaseModes_.clear();
    copyFlags_ = 0;
    foreignReleases_ = 0;
}

jsize JNICALL FakeJni::GetArrayLength(JNIEnv* env, jarray array) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetArrayLength"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetArrayLength");
    ++self.counts_.getArrayLength;
    const Array* a = arrayOf(array);
    return static_cast<jsize>(a->isLong ? a->longs.size() : a->ints.size());
}

jlongArray JNICALL FakeJni::NewLongArray(JNIEnv* env, jsize length) {
    FakeJni& self = of(env);
    const Notify notify{self, "NewLongArray"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("NewLongArray");
    ++self.counts_.newLongArray;
    self.newLengths_.push_back(length);
    // A scripted failure gives null and leaves pending_ as it was.
    if (self.failNewLongArray_) return ++self.failures_, nullptr;
    Array& array = self.arrays_.emplace_back();
    array.isLong = true;
    // A new Java array starts out as zeros.
    array.longs.assign(static_cast<std::size_t>(length), 0);
    return reinterpret_cast<jlongArray>(&array);
}

jintArray JNICALL FakeJni::NewIntArray(JNIEnv* env, jsize length) {
    FakeJni& self = of(env);
    const Notify notify{self, "NewIntArray"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("NewIntArray");
    Array& array = self.arrays_.emplace_back();
    array.ints.assign(static_cast<std::size_t>(length), 0);
    return reinterpret_cast<jintArray>(&array);
}

void JNICALL FakeJni::SetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* values) {
    FakeJni& self = of(env);
    const Notify notify{self, "SetIntArrayRegion"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("SetIntArrayRegion");
    std::vector<jint>& ints = arrayOf(array)->ints;
    // The checked access throws std::out_of_range instead of writing past the vector. With start 3
    // and length 2 on an array of 4, element 3 is written and index 4 throws.
    for (jsize i = 0; i < length; ++i) ints.at(static_cast<std::size_t>(start + i)) = values[i];
}

void JNICALL FakeJni::GetLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize length, jlong* values) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetLongArrayRegion"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetLongArrayRegion");
    const std::vector<jlong>& longs = arrayOf(array)->longs;
    for (jsize i = 0; i < length; ++i) values[i] = longs.at(static_cast<std::size_t>(start + i));
}

jint* JNICALL FakeJni::GetIntArrayElements(JNIEnv* env, jintArray array, jboolean* isCopy) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetIntArrayElements"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetIntArrayElements");
    ++self.counts_.getIntArrayElements;
    self.noteCopyFlag(isCopy);
    if (self.failGetIntArrayElements_) return ++self.failures_, nullptr;
    Array* a = arrayOf(array);
    // One spare element, so that a buffer of an empty array is still a distinct pointer.
    auto* copy = static_cast<jint*>(std::malloc((a->ints.size() + 1) * sizeof(jint)));
    // An empty vector may have a null data pointer, which memcpy does not accept even for 0 bytes.
    if (!a->ints.empty()) std::memcpy(copy, a->ints.data(), a->ints.size() * sizeof(jint));
    // Remembers which array the buffer was taken from, so that giveBack can recognise a release
    // with the wrong array.
    self.lent_[copy] = a;
    return copy;
}

// Unlike GetIntArrayElements it does not lend the array's values: a caller that reads before it
// writes sees the fill pattern. The agent's own values reach the array at release.
jlong* JNICALL FakeJni::GetLongArrayElements(JNIEnv* env, jlongArray array, jboolean* isCopy) {
    FakeJni& self = of(env);
    const Notify notify{self, "GetLongArrayElements"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("GetLongArrayElements");
    ++self.counts_.getLongArrayElements;
    self.noteCopyFlag(isCopy);
    if (self.failGetLongArrayElements_) return ++self.failures_, nullptr;
    Array* a = arrayOf(array);
    auto* copy = static_cast<jlong*>(std::malloc((a->longs.size() + 1) * sizeof(jlong)));
    // Poisoned, so that an element the agent forgets to write shows up.
    for (std::size_t i = 0; i < a->longs.size(); ++i) copy[i] = 0x5a5a5a5a5a5a5a5a;
    self.lent_[copy] = a;
    return copy;
}

void JNICALL FakeJni::ReleaseIntArrayElements(JNIEnv* env, jintArray array, jint* elements, jint mode) {
    FakeJni& self = of(env);
    const Notify notify{self, "ReleaseIntArrayElements"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("ReleaseIntArrayElements");
    ++self.counts_.releaseIntArrayElements;
    self.giveBack(array, elements, mode, &Array::ints);
}

void JNICALL FakeJni::ReleaseLongArrayElements(JNIEnv* env, jlongArray array, jlong* elements, jint mode) {
    FakeJni& self = of(env);
    const Notify notify{self, "ReleaseLongArrayElements"};
    std::lock_guard lock(self.mutex_);
    self.calls_.emplace_back("ReleaseLongArrayElements");
    ++self.counts_.releaseLongArrayElements;
    self.giveBack(array, elements, mode, &Array::longs);
}

// Counts the calls that passed somewhere to store the flag, and reports a copy to them. The caller
// must hold mutex_.
void FakeJni::noteCopyFlag(jboolean* isCopy) {
    if (isCopy == nullptr) return;
    ++copyFlags_;
    *isCopy = JNI_TRUE;
}

// Mode 0 copies the buffer back and frees it, JNI_COMMIT copies it back and leaves it lent, and
// JNI_ABORT frees it without copying. The member pointer selects the vector of Array that matches
// the element type.
template <class T>
void FakeJni::giveBack(jarray array, T* elements, jint mode, std::vector<T> Array::*values) {
    releaseModes_.push_back(mode);
    auto it = lent_.find(elements);
    // Covers a pointer that was never lent, one lent for another array and a second release after
    // the first has erased the entry. Such a pointer is neither read nor freed, only counted.
    if (it == lent_.end() || it->second != arrayOf(array)) {
        ++foreignReleases_;
        return;
    }
    std::vector<T>& target = it->second->*values;
    if (mode != JNI_ABORT && !target.empty()) std::memcpy(target.data(), elements, target.size() * sizeof(T));
    if (mode != JNI_COMMIT) {
        lent_.erase(it);
        std::free(elements);
    }
}

// ---- Standard output ----------------------------------------------------------------------

StdoutCapture::StdoutCapture() {
    // Text still in the stdio buffer was printed before the capture, so it must leave for the old
    // target before dup2 redirects the descriptor.
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) std::abort();
    // Keeps the original output open for stop. A saved_ of 0 or more also marks the capture as
    // running. The switch is made at the descriptor, so it covers output that bypasses this stdout
    // stream as well.
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    // Without an earlier stop the original output is restored here; after one, saved_ is -1 and
    // there is nothing left to undo.
    if (saved_ >= 0) stop();
    std::fclose(file_);
}

std::string StdoutCapture::flushed() const {
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    // The redirected descriptor shares its file position with file_, so a plain read from the
    // start would move the place where the next output lands; pread leaves it alone. With 5000
    // bytes the reads give 4096, 904 and then 0, which ends the loop, as an error would.
    for (ssize_t n; (n = pread(fileno(file_), buffer, sizeof buffer, offset)) > 0; offset += n)
        content.append(buffer, static_cast<std::size_t>(n));
    return content;
}

// Returns everything since the capture began, not since the last call, and the capture goes on.
std::string StdoutCapture::text() {
    std::fflush(stdout);
    return flushed();
}

std::string StdoutCapture::stop() {
    // The flush must come before the descriptor is put back, or captured text still in the buffer
    // would go to the original output.
    std::fflush(stdout);
    // Makes a second stop harmless to the descriptors: it skips the restoring and returns the
    // captured text again.
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    return flushed();
}

void bufferStdoutFully() {
    // Static because stdout goes on using the buffer after this function returns.
    static char buffer[1 << 16];
    // With full buffering, text stays in the buffer until it fills at 65536 bytes or is flushed,
    // even on a terminal. The C standard allows setvbuf only before any other operation on the
    // stream, so this has to be called before the first output.
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

}  // namespace fakejvm
