// Drives one callback path a given number of times, for valgrind --tool=callgrind to count
// the instructions per event (collection is toggled on inside the agent's callbacks only).
// Under valgrind glibc cannot register the thread's rseq area, so the agent would take the
// stripe choice it has for that case. The kernel keeps the processor's number there; unless
// "fallback" is asked for, the program writes one there as the kernel would, so that the
// count is of the path a real process takes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/rseq.h>

#include "MiniHost.h"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "fallback") == 0)) {
        std::fprintf(stderr, "usage: %s wait|waitcount|contend|thread|gc|record N [fallback]\n", argv[0]);
        return 2;
    }
    auto* area = reinterpret_cast<struct rseq*>(static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset);
    if (argc == 3 && static_cast<int32_t>(area->cpu_id) < 0) area->cpu_id = 0;
    const char* path = argv[1];
    const long n = std::atol(argv[2]);
    jvmtiEnv* e = minihost::jvmti();
    JNIEnv* j = minihost::jni();
    static char threadObject;
    jthread t = reinterpret_cast<jthread>(&threadObject);
    minihost::load();
    if (std::strcmp(path, "wait") == 0) {
        minihost::setLevel(1, {19, 20});
        for (long i = 0; i < n; ++i) {
            monitor_wait(e, j, t, nullptr, 0);
            monitor_waited(e, j, t, nullptr, JNI_FALSE);
        }
    } else if (std::strcmp(path, "waitcount") == 0) {
        minihost::setLevel(1, {19});
        for (long i = 0; i < n; ++i) monitor_wait(e, j, t, nullptr, 0);
    } else if (std::strcmp(path, "contend") == 0) {
        minihost::setContentionLevel({21, 22, 23});
        static minihost::Object monitor{0};
        const auto object = reinterpret_cast<jobject>(&monitor);
        for (long i = 0; i < n; ++i) {
            monitor_contended_enter(e, j, t, object);
            monitor_contended_entered(e, j, t, object);
        }
    } else if (std::strcmp(path, "thread") == 0) {
        minihost::setLevel(2, {17, 18});
        for (long i = 0; i < n; ++i) {
            thread_start(e, j, t);
            thread_end(e, j, t);
        }
    } else if (std::strcmp(path, "gc") == 0) {
        minihost::setLevel(0, {11, 12, 13});
        for (long i = 0; i < n; ++i) {
            garbage_collection_start(e);
            garbage_collection_finish(e);
        }
    } else if (std::strcmp(path, "record") == 0) {
        minihost::setLevel(1, {19, 20});
        for (long i = 0; i < n; ++i) MonitorWaitTime(i & 15);
    } else {
        return 2;
    }
    return 0;
}
