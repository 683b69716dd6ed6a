// A fake of the JVM's management interface as the agent finds it: JVM_GetManagement, exported by
// the test program as libjvm exports it, hands out a function table whose version and diagnostic
// command function a test sets. Each command is recorded, and the test's handler answers it (an
// empty text for success, as the JVM's own does) on the calling thread.
#pragma once

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

namespace fakejvm {

class FakeManagement {
public:
    using Handler = std::function<std::string(JNIEnv* env, const std::string& command)>;

    // Back to a version-4 table (JDK 21 on) that answers every command with success.
    static void reset();
    // The version GetVersion reports; the command function sits where that version keeps it.
    static void setVersion(jint version);
    // No table at all, as a JVM that does not know the asked versions.
    static void setAbsent(bool absent);
    static void onCommand(Handler handler);
    static std::vector<std::string> commands();
    // Calls of the slot the given version does not keep the command function in.
    static int wrongSlotCalls();
};

}  // namespace fakejvm
