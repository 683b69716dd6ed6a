// An event pair's cost as a server's threads pay it: more threads than a statistic has stripes,
// each touching memory of its own between two events, so that the agent's lines are cold (or
// held by another core) when the event comes. Only the callbacks are timed; the timer's own cost
// is measured the same way and taken off.
//
//   jvmprof_cold_cache wait|contend THREADS TOUCH_KIB EVENTS_PER_THREAD [yield] [pages]
//
// wait: monitor_wait + monitor_waited with 19 and 20 on. contend: monitor_contended_enter +
// monitor_contended_entered with 21 to 23 on, every thread on one monitor (a pool's, say).
// With "yield" each thread also gives up its processor between events, as a server's threads do
// when they wait for work: it comes back after other threads ran, often on another processor.
// With "pages" a thread touches one line in each page of its memory instead of every line, so
// that with enough memory the processor's address translations are gone too (a server's heap
// and code see to that), while fewer lines are.
// Prints one line: threads, KiB touched, events, median and mean ns per pair.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "MiniHost.h"

namespace {

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool pages = false;

// Reads and writes every line of the buffer, as a request's work would, or one line of each
// page, a different one from page to page so that the lines do not all fall in one cache set.
[[gnu::noinline]] void touch(std::vector<unsigned char>& buffer) {
    if (pages) {
        for (size_t i = 0; i + 4096 <= buffer.size(); i += 4096) {
            const size_t at = i + (i / 4096 * 64) % 4096;
            buffer[at] = static_cast<unsigned char>(buffer[at] + 1);
        }
        return;
    }
    for (size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<unsigned char>(buffer[i] + 1);
}

std::atomic<int> ready{0};
std::atomic<bool> go{false};
bool contend = false;
minihost::Object monitor{0};

void worker(size_t touchBytes, long events, bool yield, std::vector<int64_t>* pairNs, std::vector<int64_t>* timerNs) {
    static thread_local char threadObject;
    const auto self = reinterpret_cast<jthread>(&threadObject);
    jvmtiEnv* e = minihost::jvmti();
    JNIEnv* j = minihost::jni();
    std::vector<unsigned char> buffer(touchBytes + 64);
    pairNs->reserve(static_cast<size_t>(events));
    timerNs->reserve(static_cast<size_t>(events));
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (long i = 0; i < events; ++i) {
        touch(buffer);
        if (yield) std::this_thread::yield();
        const int64_t t0 = nowNs();
        if (contend) {
            monitor_contended_enter(e, j, self, reinterpret_cast<jobject>(&monitor));
            monitor_contended_entered(e, j, self, reinterpret_cast<jobject>(&monitor));
        } else {
            monitor_wait(e, j, self, nullptr, 0);
            monitor_waited(e, j, self, nullptr, JNI_FALSE);
        }
        const int64_t t1 = nowNs();
        pairNs->push_back(t1 - t0);
        touch(buffer);
        if (yield) std::this_thread::yield();
        const int64_t u0 = nowNs();
        const int64_t u1 = nowNs();
        timerNs->push_back(u1 - u0);
    }
}

double median(std::vector<int64_t>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
}

double mean(const std::vector<int64_t>& v) {
    double s = 0;
    for (int64_t x : v) s += static_cast<double>(x);
    return s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const bool pathKnown = argc >= 2 && (std::strcmp(argv[1], "wait") == 0 || std::strcmp(argv[1], "contend") == 0);
    bool yield = false;
    bool optionsKnown = argc >= 5;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "yield") == 0) yield = true;
        else if (std::strcmp(argv[i], "pages") == 0) pages = true;
        else optionsKnown = false;
    }
    if (!pathKnown || !optionsKnown) {
        std::fprintf(stderr, "usage: %s wait|contend THREADS TOUCH_KIB EVENTS_PER_THREAD [yield] [pages]\n", argv[0]);
        return 2;
    }
    contend = std::strcmp(argv[1], "contend") == 0;
    const int threads = std::atoi(argv[2]);
    const size_t touchBytes = static_cast<size_t>(std::atol(argv[3])) * 1024;
    const long events = std::atol(argv[4]);
    if (threads < 1 || events < 1) return 2;
    minihost::load();
    if (contend) minihost::setContentionLevel({21, 22, 23}); else minihost::setLevel(1, {19, 20});
    std::vector<std::vector<int64_t>> pair(static_cast<size_t>(threads)), timer(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker, touchBytes, events, yield, &pair[static_cast<size_t>(t)], &timer[static_cast<size_t>(t)]);
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (auto& t : pool) t.join();
    std::vector<int64_t> allPair, allTimer;
    for (int t = 0; t < threads; ++t) {
        allPair.insert(allPair.end(), pair[static_cast<size_t>(t)].begin(), pair[static_cast<size_t>(t)].end());
        allTimer.insert(allTimer.end(), timer[static_cast<size_t>(t)].begin(), timer[static_cast<size_t>(t)].end());
    }
    // Preemption inside a timed window gives a few huge values: the mean leaves out the top 1 %.
    std::sort(allPair.begin(), allPair.end());
    std::sort(allTimer.begin(), allTimer.end());
    const auto trimmed = [](const std::vector<int64_t>& v) {
        return std::vector<int64_t>(v.begin(), v.begin() + static_cast<long>(v.size() - v.size() / 100));
    };
    const double timerMedian = median(allTimer);
    const double timerMean = mean(trimmed(allTimer));
    std::printf("path=%s threads=%d touch_kib=%zu yield=%d pages=%d events=%zu median_ns=%.1f mean_ns=%.1f\n", argv[1], threads,
                touchBytes / 1024, yield ? 1 : 0, pages ? 1 : 0, allPair.size(), median(allPair) - timerMedian, mean(trimmed(allPair)) - timerMean);
    return 0;
}
