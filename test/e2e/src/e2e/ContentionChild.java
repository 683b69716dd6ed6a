package e2e;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.SplittableRandom;
import java.util.concurrent.CyclicBarrier;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import launcher.Check;

/**
 * The JVM under test for the contended enters: threads fight over the monitors of three classes
 * while the agent, JDK Flight Recorder (jdk.JavaMonitorEnter at threshold 0) and, for platform
 * threads, the JVM's own contention monitoring (ThreadInfo's blocked count and time) watch the
 * same window; virtual threads also time their own way into each synchronized block. Each thread uses the monitors of one class only, so that its blocked count is
 * that class's. Reports on stderr; stdout is the agent's.
 *
 * <p>Usage: {@code ContentionChild platform|virtual}.
 */
public final class ContentionChild {
    static final class LockA {}
    static final class LockB {}
    static final class LockC {}

    private static final Duration LOAD = Duration.ofSeconds(2);
    private static Check check;
    static volatile long sink;
    // Each worker's own time from before its synchronized to inside it, summed: blocked or not.
    private static final java.util.concurrent.atomic.AtomicLong acquireNanos = new java.util.concurrent.atomic.AtomicLong();

    public static void main(String[] args) throws Throwable {
        boolean virtual = args[0].equals("virtual");
        check = new Check("contention " + args[0]);
        run(virtual);
        check.exit();
    }

    private static void run(boolean virtual) throws Exception {
        ThreadMXBean tmx = ManagementFactory.getThreadMXBean();
        if (!virtual) tmx.setThreadContentionMonitoringEnabled(true);
        Object[] locks = {new LockA(), new LockB(), new LockC(), new LockA(), new LockB()};
        int threads = 8;
        CyclicBarrier go = new CyclicBarrier(threads + 1);
        List<Thread> workers = new ArrayList<>();
        Map<Thread, String> classOf = new HashMap<>();
        Path file = Files.createTempFile("jvmprof-contention", ".jfr");
        Snapshot agent;
        Map<String, long[]> truth = new HashMap<>();  // class name -> {blocked count, blocked ms}
        Instant on;
        Instant off;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.JavaMonitorEnter").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.start();
            for (int t = 0; t < threads; t++) {
                Object lock = locks[t % locks.length];
                long seed = 31 + t;
                Runnable body = () -> work(lock, seed, go);
                Thread w = virtual ? startVirtual(body) : new Thread(body, "worker-" + t);
                if (!virtual) w.start();
                workers.add(w);
                classOf.put(w, lock.getClass().getName());
            }
            Thread.sleep(300);  // the recorder's own threads settle before the window opens
            JvmProfiler.enable(Statistic.MONITOR_CONTENDED_ENTERS, Statistic.MONITOR_CONTENDED_ENTER_TIME,
                    Statistic.MONITOR_CONTENDED_CLASSES);
            Map<Thread, long[]> before = blocked(tmx, workers, virtual);
            on = Instant.now();
            go.await();  // parks: no monitor enter
            go.await();
            // Every worker is parked at the barrier, alive: its ThreadInfo is still there.
            agent = JvmProfiler.snapshot(EnumSet.of(Statistic.MONITOR_CONTENDED_ENTERS,
                    Statistic.MONITOR_CONTENDED_ENTER_TIME, Statistic.MONITOR_CONTENDED_CLASSES));
            Map<Thread, long[]> after = blocked(tmx, workers, virtual);
            off = Instant.now();
            go.await();
            rec.stop();
            rec.dump(file);
            for (Thread w : workers) w.join();
            if (!virtual) {
                for (Thread w : workers) {
                    long[] sum = truth.computeIfAbsent(classOf.get(w), k -> new long[2]);
                    sum[0] += after.get(w)[0] - before.get(w)[0];
                    sum[1] += after.get(w)[1] - before.get(w)[1];
                }
            }
        }
        List<Duration> enters = new ArrayList<>();
        Map<String, long[]> jfrByClass = new HashMap<>();  // class name -> {count, total us}
        for (RecordedEvent e : DistributionChild.eventsWithin(file, "jdk.JavaMonitorEnter", on, off)) {
            enters.add(e.getDuration());
            long[] c = jfrByClass.computeIfAbsent(e.getClass("monitorClass").getName(), k -> new long[2]);
            c[0]++;
            c[1] += Math.round(e.getDuration().toNanos() / 1000.0);
        }
        long recorded = jdk.jfr.consumer.RecordingFile.readAllEvents(file).stream()
                .filter(e -> e.getEventType().getName().equals("jdk.JavaMonitorEnter")).count();
        Check.report("JFR jdk.JavaMonitorEnter: " + recorded + " recorded, " + enters.size() + " in the window");
        Files.deleteIfExists(file);

        long count = agent.counter(Statistic.MONITOR_CONTENDED_ENTERS);
        Distribution time = agent.distribution(Statistic.MONITOR_CONTENDED_ENTER_TIME);
        ContendedClasses classes = agent.contendedClasses();
        Check.report("agent: " + count + " contended enters, record {" + agent.timeStat(Statistic.MONITOR_CONTENDED_ENTER_TIME)
                + "}, distribution {" + time + "}");
        check.equal(count, time.count(), "every counted enter was timed");
        check.equal(count, classes.totalCount(), "every counted enter was filed under a class");

        long ownMicros = acquireNanos.get() / 1000;
        Check.report("the workers measured " + ownMicros + " us from before their synchronized to inside it");
        if (virtual) {
            // ThreadInfo does not cover virtual threads, and Flight Recorder (25) records no enter that
            // unmounted its virtual thread: the threads' own clocks are the reference. An enter that
            // resumed on another carrier than it blocked on is timed whole only if its start followed
            // the virtual thread.
            check.within(Math.max(2_000, ownMicros / 10), ownMicros, time.sumMicros(),
                    "time blocked (us) against the workers' own time to acquire");
            for (Object lock : new Object[] {locks[0], locks[1], locks[2]}) {
                String name = lock.getClass().getName();
                long mine = classes.classes().stream().filter(e -> e.name().equals(name)).mapToLong(ContendedClasses.Entry::count)
                        .sum();
                long jfr = jfrByClass.getOrDefault(name, new long[1])[0];
                Check.report(String.format(Locale.ROOT, "%-28s agent %8d   JFR %8d", name, mine, jfr));
                check.that(mine > 100, name + ": named with its own enters (" + mine + ")");
            }
            DistributionChild.reportPercentiles(time, DistributionChild.Reference.of("JFR jdk.JavaMonitorEnter", enters));
            return;
        }
        // The reference: the JVM's own accounting. (The workers' own time also holds the enters won by
        // spinning, which block nowhere: shown, not compared.)
        Map<String, long[]> reference = truth;
        String source = "ThreadInfo blocked";
        long refCount = 0;
        long refMicros = 0;
        Check.report(String.format(Locale.ROOT, "%-28s %10s %10s %12s %12s", "class", source.startsWith("JFR") ? "jfr" : "blocked",
                "agent", virtual ? "jfr us" : "blocked ms", "agent us"));
        for (Object lock : new Object[] {locks[0], locks[1], locks[2]}) {
            String name = lock.getClass().getName();
            long[] ref = reference.getOrDefault(name, new long[2]);
            long refUs = virtual ? ref[1] : ref[1] * 1000;
            refCount += ref[0];
            refMicros += refUs;
            ContendedClasses.Entry mine = classes.classes().stream().filter(e -> e.name().equals(name)).findFirst()
                    .orElse(new ContendedClasses.Entry(name, 0, 0, 0));
            Check.report(String.format(Locale.ROOT, "%-28s %10d %10d %12d %12d", name, ref[0], mine.count(),
                    virtual ? ref[1] : ref[1], mine.totalMicros()));
            check.that(ref[0] >= 50, name + ": enough contention to compare (" + ref[0] + ")");
            check.within(Math.max(2, ref[0] / 50), ref[0], mine.count(), name + ": contended enters against " + source);
        }
        // The JVM's other threads contend too, rarely: they count in the agent's total alone.
        check.within(Math.max(5, refCount / 50), refCount, count, "contended enters against " + source);
        check.within(Math.max(2_000, refMicros / 10), refMicros, time.sumMicros(), "time blocked (us) against " + source);
        if (!virtual) {
            long jfrMine = 0;
            for (Object lock : new Object[] {locks[0], locks[1], locks[2]}) {
                jfrMine += jfrByClass.getOrDefault(lock.getClass().getName(), new long[1])[0];
            }
            Check.report("JFR jdk.JavaMonitorEnter on the test's classes: " + jfrMine + ", ThreadInfo: " + refCount);
        }
        DistributionChild.Reference jfr = DistributionChild.Reference.of("JFR jdk.JavaMonitorEnter", enters);
        check.within(Math.max(5, enters.size() / 50), enters.size(), time.count(), "contended enters against JFR's");
        comparePercentiles(time, jfr, 50);
    }

    // p50, p90, p99 within one bucket + slack of JFR's; a lone long enter decides the max, so it is shown only.
    private static void comparePercentiles(Distribution agent, DistributionChild.Reference jfr, long slack) {
        DistributionChild.reportPercentiles(agent, jfr);
        if (jfr.micros().length == 0 || agent.isEmpty()) {
            check.fail("nothing to compare: " + jfr.micros().length + " recorded, " + agent.count() + " in the agent");
            return;
        }
        for (double p : new double[] {50, 90, 99}) {
            long exact = jfr.percentile(p);
            check.within(DistributionChild.bucketWidth(exact) + slack, exact, agent.percentile(p),
                    "p" + (long) p + " us against JFR (one bucket + " + slack + " us)");
        }
    }

    // {blocked count, blocked ms} of each platform worker; empty for virtual threads, which ThreadInfo does not cover.
    private static Map<Thread, long[]> blocked(ThreadMXBean tmx, List<Thread> workers, boolean virtual) {
        Map<Thread, long[]> out = new HashMap<>();
        if (virtual) return out;
        for (Thread w : workers) {
            ThreadInfo info = tmx.getThreadInfo(w.getId());
            if (info == null) throw new IllegalStateException(w.getName() + " has no ThreadInfo");
            out.put(w, new long[] {info.getBlockedCount(), info.getBlockedTime()});
        }
        return out;
    }

    // Short holds and short gaps: many enters block, most for well under a millisecond.
    private static void work(Object lock, long seed, CyclicBarrier go) {
        SplittableRandom random = new SplittableRandom(seed);
        try {
            go.await();
            long end = System.nanoTime() + LOAD.toNanos();
            long n = 0;
            long acquiring = 0;
            while (System.nanoTime() < end) {
                long before = System.nanoTime();
                synchronized (lock) {
                    acquiring += System.nanoTime() - before;
                    // Now and then a hold that sleeps: the JVM's spinning gives up (JDK 17 spins well)
                    // however few processors the threads share, and a virtual thread gives its
                    // carrier to the others, which then block here.
                    if (random.nextInt(10) == 0) Thread.sleep(1); else spin(1_000 + random.nextInt(20_000));
                    n++;
                }
                spin(random.nextInt(10_000));
            }
            sink = n;
            acquireNanos.addAndGet(acquiring);
            go.await();
            go.await();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    private static void spin(long nanos) {
        long until = System.nanoTime() + nanos;
        while (System.nanoTime() < until) Thread.onSpinWait();
    }

    private static Thread startVirtual(Runnable body) throws ReflectiveOperationException {
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        Method start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        return (Thread) start.invoke(builder, body);
    }
}
