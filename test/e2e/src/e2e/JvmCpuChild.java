package e2e;

import com.tarvik.ov.qrn.server.jvmpi.AllocatedBytes;
import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Collector;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.ThreadFamily;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import launcher.Check;

/**
 * The JVM under test for the CPU time of its own threads: a workload that collects, marks
 * concurrently and compiles, then the agent's times against the kernel's exact run time of the
 * same threads (the first field of /proc/self/task/TID/schedstat) and, where the JVM publishes
 * them, its own sun.threads.cpu_time counters, each over the same window. Under Serial, each
 * pause's CPU time of the collecting thread against the pause's duration. Reports on stderr.
 *
 * <p>Usage: {@code JvmCpuChild}; the collector is the JVM's own.
 */
public final class JvmCpuChild {
    private static final int[] ALL = {JvmpiStatistics.GC_CPU, JvmpiStatistics.GC_PAUSE_CPU,
        JvmpiStatistics.COMPILATION_CPU, JvmpiStatistics.VM_THREAD_CPU};
    private static final int PAUSE = ThreadFamily.values().length;  // readCpu's pause element
    private static Check check;
    static volatile Object sink;

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("allocated")) {
            allocated();
            return;
        }
        Collector collector = Collector.running();
        check = new Check("jvm cpu " + collector.label());
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_GC, new int[] {JvmpiJni.GC_COUNT, JvmpiJni.GC_DURATION}, 0);
        PerfData perf = PerfData.ofThisJvm();
        JvmpiStatistics.setLevel(ALL);
        // Each reading of the kernel and the JVM between two of the agent's, which bound it.
        long[] fromBefore = JvmpiStatistics.readCpu(null);
        Map<ThreadFamily, Kernel> kernelFrom = kernel();
        Map<String, Long> perfFrom = counters(perf);
        long[] fromAfter = JvmpiStatistics.readCpu(null);
        if (collector == Collector.SERIAL) serialPauses(); else work();
        Thread.sleep(300);  // the concurrent threads finish what the last collection left them
        long[] toBefore = JvmpiStatistics.readCpu(null);
        Map<ThreadFamily, Kernel> kernelTo = kernel();
        Map<String, Long> perfTo = counters(perf);
        long[] toAfter = JvmpiStatistics.readCpu(null);
        compare(collector, new long[][] {fromBefore, fromAfter, toBefore, toAfter}, kernelFrom, kernelTo, perfFrom, perfTo);
        snapshot(collector, toAfter);
        check.exit();
    }

    // The typed API's snapshot: its collection CPU time by work is the collector's, every work of it
    // there, summing to the counter, and no less than the agent's reading before it.
    private static void snapshot(Collector collector, long[] earlier) {
        Snapshot s = JvmProfiler.snapshot(java.util.EnumSet.copyOf(Category.JVM.statistics()));
        check.that(s.gcCpu() != null && s.gcCpu().collector() == collector, "the snapshot's collection CPU time by work");
        if (s.gcCpu() == null) return;
        check.equal(ThreadFamily.works(collector).size(), s.gcCpu().nanosByWork().size(), "every work of " + collector.label());
        check.equal(s.gcCpu().totalNanos(), s.counter(Statistic.GC_CPU), "GcCpuTime is its works' sum");
        check.that(s.gcCpu().nanosByWork().get(ThreadFamily.PAUSE_WORK) >= earlier[PAUSE], "the pause work only grows");
        check.that(s.counter(Statistic.COMPILATION_CPU) >= earlier[ThreadFamily.COMPILER_THREADS.ordinal()],
                "compilation CPU time only grows");
        check.that(s.distributions().get(Statistic.GC_PAUSE_CPU).count() > 0, "the pauses' CPU time distribution");
    }

    // 100,000 arrays of 1,000 bytes are 101,600,000 bytes with their 16-byte headers; and the count
    // moves between collections, not only at them.
    private static void allocated() {
        check = new Check("allocated bytes");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_GC, new int[] {JvmpiJni.GC_COUNT}, 0);
        check.that(AllocatedBytes.available(), "the JVM counts allocated bytes");
        for (int i = 0; i < 20_000; i++) sink = new byte[1000];  // the loop compiled before it is measured
        JvmProfiler.setEnabled(Category.JVM, List.of(Statistic.ALLOCATED_BYTES));
        long before = JvmProfiler.counter(Statistic.ALLOCATED_BYTES);
        for (int i = 0; i < 100_000; i++) sink = new byte[1000];
        long allocated = JvmProfiler.counter(Statistic.ALLOCATED_BYTES) - before;
        Check.report("100,000 arrays of 1,000 bytes: " + allocated + " bytes");
        check.within(1_016_000, 101_600_000, allocated, "allocated bytes");
        boolean between = false;
        for (int attempt = 0; attempt < 5 && !between; attempt++) {
            long gcs = JvmpiJni.getLong(JvmpiJni.GC_COUNT);
            long from = JvmProfiler.counter(Statistic.ALLOCATED_BYTES);
            for (int i = 0; i < 2_000; i++) sink = new byte[1000];
            long to = JvmProfiler.counter(Statistic.ALLOCATED_BYTES);
            between = JvmpiJni.getLong(JvmpiJni.GC_COUNT) == gcs && to - from >= 2_000_000;
        }
        // Switched off it reads 0; on again it counts from then.
        JvmProfiler.disable(Category.JVM);
        check.equal(0, JvmProfiler.counter(Statistic.ALLOCATED_BYTES), "allocated bytes while off");
        JvmProfiler.setEnabled(Category.JVM, List.of(Statistic.ALLOCATED_BYTES));
        check.that(JvmProfiler.counter(Statistic.ALLOCATED_BYTES) < 1_000_000, "allocated bytes count from the switch-on");
        check.that(between, "allocated bytes move between two readings with no collection between them");
        check.exit();
    }

    // Allocation that collects, explicit collections (concurrent for G1 under
    // ExplicitGCInvokesConcurrent), and a loop hot enough to compile.
    private static void work() {
        List<Object> kept = new ArrayList<>();
        long seed = 1;
        for (int round = 0; round < 6; round++) {
            for (int i = 0; i < 200_000; i++) {
                byte[] b = new byte[256 + (i & 511)];
                if ((i & 63) == 0) kept.add(b);
                sink = b;
            }
            if (kept.size() > 10_000) kept.subList(0, 5_000).clear();
            for (int i = 0; i < 2_000_000; i++) seed = seed * 6364136223846793005L + i;
            System.gc();
        }
        sink = seed;
    }

    // Each System.gc() one pause: the collecting thread's CPU time in it never exceeds its duration.
    private static void serialPauses() {
        work();
        long cpuSum = 0;
        long durationSum = 0;
        for (int i = 0; i < 5; i++) {
            long[] cpu0 = JvmpiStatistics.read(JvmpiStatistics.GC_PAUSE_CPU, null);
            long[] dur0 = JvmpiStatistics.read(JvmpiJni.GC_DURATION, null);
            System.gc();
            long[] cpu1 = JvmpiStatistics.read(JvmpiStatistics.GC_PAUSE_CPU, null);
            long[] dur1 = JvmpiStatistics.read(JvmpiJni.GC_DURATION, null);
            long pauses = cpu1[0] - cpu0[0];
            check.equal(dur1[0] - dur0[0], pauses, "pauses timed by both, round " + i);
            long cpu = sumMicros(cpu1) - sumMicros(cpu0);
            long duration = sumMicros(dur1) - sumMicros(dur0);
            // Each pause's CPU time is cut to whole µs, its duration the difference of two µs readings.
            check.that(pauses >= 1 && cpu <= duration + pauses,
                    "round " + i + ": " + pauses + " pause(s) used " + cpu + " µs of CPU in " + duration + " µs");
            cpuSum += cpu;
            durationSum += duration;
        }
        Check.report(String.format("serial: the collecting thread's CPU time / pause duration = %d / %d µs = %.3f",
                cpuSum, durationSum, durationSum == 0 ? 0.0 : (double) cpuSum / durationSum));
    }

    private static long sumMicros(long[] read) {
        return read[JvmpiStatistics.DISTRIBUTION_OFFSET + Distribution.BUCKETS];
    }

    // The agent's time of a family in one readCpu array; the VM thread's whole time is its time
    // outside the pauses (30) and inside them (27's pause work).
    private static long agent(long[] read, ThreadFamily f) {
        return read[f.ordinal()] + (f == ThreadFamily.VM_THREAD ? read[PAUSE] : 0);
    }

    // The window's time as the agent saw it lies between the shortest and the longest span that
    // its readings around the two other readings allow; give or take a scheduler tick for each
    // thread the kernel's reading found running (10 ms: HZ of 100 or more).
    private static void between(long[][] agent, ThreadFamily f, long other, int running, String what) {
        long least = agent(agent[2], f) - agent(agent[1], f);
        long most = agent(agent[3], f) - agent(agent[0], f);
        long tolerance = Math.max(1_000_000, other / 100) + running * 10_000_000L;
        Check.report(String.format("%-42s %10.3f ms, agent %10.3f to %10.3f ms%s", what, other / 1e6, least / 1e6, most / 1e6,
                running == 0 ? "" : " (" + running + " running when read)"));
        check.that(other >= least - tolerance && other <= most + tolerance,
                what + ": " + other + " ns, the agent's " + least + " to " + most + " ns (+/- " + tolerance + ")");
    }

    private static void compare(Collector collector, long[][] agent, Map<ThreadFamily, Kernel> from,
                                Map<ThreadFamily, Kernel> to, Map<String, Long> perfFrom, Map<String, Long> perfTo) {
        long[] last = agent[3];
        for (ThreadFamily f : ThreadFamily.values()) {
            if (!f.collects(collector) && f.work() != null) {
                check.equal(0, last[f.ordinal()], f + " is not this collector's");
                continue;
            }
            Kernel a = from.getOrDefault(f, Kernel.NONE);
            Kernel b = to.getOrDefault(f, Kernel.NONE);
            between(agent, f, b.nanos() - a.nanos(), a.running() + b.running(), f + " (kernel)");
        }
        long pause = last[PAUSE];
        check.that(pause > 0, "the collecting thread's CPU inside the pauses");
        check.that(last[ThreadFamily.COMPILER_THREADS.ordinal()] > 0, "compilation CPU time");
        for (ThreadFamily f : expectedBusy(collector)) check.that(last[f.ordinal()] > 0, f + " did some work");
        long[] perPause = JvmpiStatistics.read(JvmpiStatistics.GC_PAUSE_CPU, null);
        long[] after = JvmpiStatistics.readCpu(null);
        check.within(perPause[0] + 1, after[PAUSE] / 1000, sumMicros(perPause),
                "the pauses' distribution sum against their CPU time (µs)");
        // The JVM's own counters, where it publishes them (JDK 25: G1's five, Parallel's two, vm for all).
        Map<String, ThreadFamily> jvmCounters = Map.of(
            "sun.threads.cpu_time.gc_parallel_workers", ThreadFamily.GC_WORKERS,
            "sun.threads.cpu_time.gc_conc_mark", ThreadFamily.G1_CONCURRENT_MARK,
            "sun.threads.cpu_time.gc_conc_refine", ThreadFamily.G1_REFINE,
            "sun.threads.cpu_time.gc_service", ThreadFamily.G1_SERVICE,
            "sun.threads.cpu_time.vm", ThreadFamily.VM_THREAD);
        int compared = 0;
        for (Map.Entry<String, ThreadFamily> e : jvmCounters.entrySet()) {
            if (!perfTo.containsKey(e.getKey())) continue;
            between(agent, e.getValue(), perfTo.get(e.getKey()) - perfFrom.get(e.getKey()), 0, e.getKey());
            compared++;
        }
        if (Runtime.version().feature() >= 25) {
            int expected = switch (collector) {
                case G1 -> 5;
                case PARALLEL -> 2;
                default -> 1;
            };
            check.equal(expected, compared, "the JVM's own cpu_time counters compared");
        }
    }

    private static List<ThreadFamily> expectedBusy(Collector collector) {
        boolean generational = Runtime.version().feature() >= 25;
        return switch (collector) {
            case G1 -> List.of(ThreadFamily.GC_WORKERS, ThreadFamily.G1_CONCURRENT_MARK);
            case PARALLEL -> List.of(ThreadFamily.GC_WORKERS);
            case ZGC -> generational ? List.of(ThreadFamily.Z_WORKERS_YOUNG, ThreadFamily.Z_WORKERS_OLD)
                    : List.of(ThreadFamily.Z_WORKERS);
            case SHENANDOAH -> List.of(ThreadFamily.SHENANDOAH_WORKERS, ThreadFamily.SHENANDOAH_CONTROL);
            default -> List.of();
        };
    }

    /**
     * A family's run time as the kernel has it, ns, and how many of its threads were running then:
     * schedstat's figure for a running thread is from its last tick or switch, up to a tick behind.
     */
    record Kernel(long nanos, int running) {
        static final Kernel NONE = new Kernel(0, 0);

        Kernel plus(Kernel o) {
            return new Kernel(nanos + o.nanos, running + o.running);
        }
    }

    /** The kernel's run time of this process's threads by family: schedstat's first field. */
    static Map<ThreadFamily, Kernel> kernel() throws IOException {
        Map<ThreadFamily, Kernel> times = new EnumMap<>(ThreadFamily.class);
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                try {
                    ThreadFamily f = ThreadFamily.ofKernelName(Files.readString(task.resolve("comm")).strip());
                    if (f == null) continue;
                    String schedstat = Files.readString(task.resolve("schedstat"));
                    String stat = Files.readString(task.resolve("stat"));
                    boolean running = stat.charAt(stat.lastIndexOf(')') + 2) == 'R';
                    times.merge(f, new Kernel(Long.parseLong(schedstat.substring(0, schedstat.indexOf(' '))), running ? 1 : 0),
                            Kernel::plus);
                } catch (IOException ended) {
                    // the thread ended while it was read
                }
            }
        }
        return times;
    }

    private static Map<String, Long> counters(PerfData perf) {
        Map<String, Long> values = new java.util.HashMap<>();
        if (perf == null) return values;
        for (String name : List.of("gc_parallel_workers", "gc_conc_mark", "gc_conc_refine", "gc_service", "vm")) {
            String full = "sun.threads.cpu_time." + name;
            if (perf.has(full)) values.put(full, perf.get(full));
        }
        return values;
    }
}
