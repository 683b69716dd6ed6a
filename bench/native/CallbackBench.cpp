// The agent's own work per callback path, on the minimal host, at 1 to 16 threads that all
// hit the same statistic: the contention curve. Time is wall time per event on each thread.
#include <benchmark/benchmark.h>

#include "MiniHost.h"

namespace {

thread_local char threadObject;  // a distinct jthread per benchmark thread

jthread self() { return reinterpret_cast<jthread>(&threadObject); }

void setup(int category, std::initializer_list<jint> ids) {
    minihost::load();
    minihost::setLevel(category, ids);
}

void BM_WaitWaited(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    jvmtiEnv* e = minihost::jvmti();
    JNIEnv* j = minihost::jni();
    for (auto _ : state) {
        monitor_wait(e, j, self(), nullptr, 0);
        monitor_waited(e, j, self(), nullptr, JNI_FALSE);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WaitCountOnly(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19});
    jvmtiEnv* e = minihost::jvmti();
    JNIEnv* j = minihost::jni();
    for (auto _ : state) monitor_wait(e, j, self(), nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

void BM_ThreadStartEnd(benchmark::State& state) {
    if (state.thread_index() == 0) setup(2, {17, 18});
    jvmtiEnv* e = minihost::jvmti();
    JNIEnv* j = minihost::jni();
    for (auto _ : state) {
        thread_start(e, j, self());
        thread_end(e, j, self());
    }
    state.SetItemsProcessed(state.iterations());
}

// One thread only: in a JVM collections never overlap, and overlapping pairs would nest.
void BM_GCStartFinish(benchmark::State& state) {
    if (state.thread_index() == 0) setup(0, {11, 12, 13});
    jvmtiEnv* e = minihost::jvmti();
    for (auto _ : state) {
        garbage_collection_start(e);
        garbage_collection_finish(e);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RecordUpdate(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    jlong sample = 0;
    for (auto _ : state) MonitorWaitTime(sample++ & 15);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetLong(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    for (auto _ : state) benchmark::DoNotOptimize(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong(minihost::jni(), nullptr, 19));
}

void BM_GetStatData(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    for (auto _ : state)
        benchmark::DoNotOptimize(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(minihost::jni(), nullptr, 20));
}

// A record with its distribution as Java reads it: every stripe taken in turn and merged, then copied out.
void BM_ReadTimeStatistic(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    if (state.thread_index() == 0)
        for (int i = 0; i < 1000; ++i) MonitorWaitTime(i);  // buckets to merge
    for (auto _ : state)
        benchmark::DoNotOptimize(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read(minihost::jni(), nullptr, 20, nullptr));
}

// A reader while 3 other threads keep adding: the cost of a consistent snapshot under writes.
void BM_GetStatDataUnderWrites(benchmark::State& state) {
    if (state.thread_index() == 0) setup(1, {19, 20});
    if (state.thread_index() == 0) {
        for (auto _ : state)
            benchmark::DoNotOptimize(Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData(minihost::jni(), nullptr, 20));
    } else {
        jlong sample = 0;
        for (auto _ : state) MonitorWaitTime(sample++ & 15);
    }
}

#define CURVE ThreadRange(1, 16)->UseRealTime()
BENCHMARK(BM_WaitWaited)->CURVE;
BENCHMARK(BM_WaitCountOnly)->CURVE;
BENCHMARK(BM_ThreadStartEnd)->CURVE;
BENCHMARK(BM_GCStartFinish)->UseRealTime();
BENCHMARK(BM_RecordUpdate)->CURVE;
BENCHMARK(BM_GetLong)->CURVE;
BENCHMARK(BM_GetStatData)->CURVE;
BENCHMARK(BM_GetStatDataUnderWrites)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReadTimeStatistic)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
