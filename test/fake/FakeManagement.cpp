/*
 * One mutex guards the state that the setters change and the table's functions read or update.
 * JVM_GetManagement lays out the table from that state, so a new version moves the command slot
 * only at the next request.
 */
#include "FakeManagement.h"

#include <mutex>

namespace {

std::mutex mutex;
jint version = 0x20040000;
bool absent = false;
fakejvm::FakeManagement::Handler handler;
std::vector<std::string> commands;
int wrongSlot = 0;
void* table[48];

jint JNICALL getVersion(JNIEnv*) {
    std::lock_guard lock(mutex);
    return version;
}

jstring JNICALL execute(JNIEnv* env, jstring command) {
    const char* chars = env->GetStringUTFChars(command, nullptr);
    const std::string text = chars;
    env->ReleaseStringUTFChars(command, chars);
    fakejvm::FakeManagement::Handler run;
    {
        std::lock_guard lock(mutex);
        commands.push_back(text);
        // Copied under the lock and run after its release, so a handler can call onCommand or
        // commands without deadlocking.
        run = handler;
    }
    const std::string answer = run ? run(env, text) : std::string();
    return env->NewStringUTF(answer.c_str());
}

jstring JNICALL wrong(JNIEnv*, jstring) {
    std::lock_guard lock(mutex);
    ++wrongSlot;
    return nullptr;
}

}  // namespace

extern "C" JNIEXPORT void* JVM_GetManagement(jint asked) {
    std::lock_guard lock(mutex);
    if (absent || asked > version) return nullptr;
    // The array is reused, so refilling it first removes the layout of an earlier version.
    for (void*& slot : table) slot = reinterpret_cast<void*>(&wrong);
    table[2] = reinterpret_cast<void*>(&getVersion);
    // Version 0x20040000 puts execute in slot 39, 0x20030000 in slot 38; the other slot keeps
    // wrong, which counts the call and returns null.
    table[version >= 0x20040000 ? 39 : 38] = reinterpret_cast<void*>(&execute);
    return table;
}

namespace fakejvm {

void FakeManagement::reset() {
    std::lock_guard lock(mutex);
    version = 0x20040000;
    absent = false;
    handler = nullptr;
    ::commands.clear();
    wrongSlot = 0;
}

void FakeManagement::setVersion(jint v) {
    std::lock_guard lock(mutex);
    version = v;
}

void FakeManagement::setAbsent(bool a) {
    std::lock_guard lock(mutex);
    absent = a;
}

void FakeManagement::onCommand(Handler h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
}

std::vector<std::string> FakeManagement::commands() {
    std::lock_guard lock(mutex);
    return ::commands;
}

int FakeManagement::wrongSlotCalls() {
    std::lock_guard lock(mutex);
    return wrongSlot;
}

}  // namespace fakejvm
