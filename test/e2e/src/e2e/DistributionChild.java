package e2e;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.agent.PauseNames;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.concurrent.CyclicBarrier;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import launcher.Check;
import launcher.Suite;

/**
 * The JVM under test for the distributions: it records the same pauses or waits with JDK Flight
 * Recorder (nanosecond durations, threshold 0) and with the agent, and holds the agent's
 * percentiles to Flight Recorder's: each within the width of the bucket the true value falls in,
 * plus what the two clocks may differ by at that scale. Reports on stderr; stdout is the agent's.
 */
public final class DistributionChild {
    private static final double[] PERCENTILES = {50, 90, 99};
    private static Check check;
    static volatile Object sink;

    public static void main(String[] args) throws Throwable {
        check = new Check(args[0]);
        Suite.scenario(DistributionChild.class, args);
        check.exit();
    }

    // ---- what is compared ----

    /** Durations from Flight Recorder events, in whole microseconds, sorted. */
    record Reference(String what, long[] micros) {
        static Reference of(String what, List<Duration> durations) {
            long[] us = durations.stream().mapToLong(d -> Math.round(d.toNanos() / 1000.0)).sorted().toArray();
            return new Reference(what, us);
        }

        /** The nearest-rank percentile, as Distribution defines it. */
        long percentile(double percent) {
            long rank = Math.max(1, (long) Math.ceil(percent / 100 * micros.length - 1e-9));
            return micros[(int) rank - 1];
        }

        long max() {
            return micros[micros.length - 1];
        }
    }

    /** The width of the bucket that holds v. */
    static long bucketWidth(long v) {
        int b = Distribution.bucketOf(v);
        return b == Distribution.OVERFLOW ? Long.MAX_VALUE / 4 : Distribution.upperEdge(b) - Distribution.lowerEdge(b);
    }

    static void reportPercentiles(Distribution agent, Reference jfr) {
        Check.report(String.format(Locale.ROOT, "%-28s %8s %8s %8s %8s %8s", "", "count", "p50 us", "p90 us",
                "p99 us", "max us"));
        if (jfr.micros().length > 0) {
            Check.report(String.format(Locale.ROOT, "%-28s %8d %8d %8d %8d %8d", jfr.what(), jfr.micros().length,
                    jfr.percentile(50), jfr.percentile(90), jfr.percentile(99), jfr.max()));
        }
        Check.report(String.format(Locale.ROOT, "%-28s %8d %8d %8d %8d %8d", "agent", agent.count(), agent.p50(),
                agent.p90(), agent.p99(), agent.max()));
    }

    static void comparePercentiles(Distribution agent, Reference jfr, long slackMicros) {
        reportPercentiles(agent, jfr);
        if (jfr.micros().length == 0 || agent.isEmpty()) {
            check.fail("nothing to compare: " + jfr.micros().length + " recorded, " + agent.count() + " in the agent");
            return;
        }
        for (double p : PERCENTILES) {
            long exact = jfr.percentile(p);
            check.within(bucketWidth(exact) + slackMicros, exact, agent.percentile(p),
                    "p" + (long) p + " us against " + jfr.what() + " (one bucket + " + slackMicros + " us)");
        }
        check.within(bucketWidth(jfr.max()) + slackMicros, jfr.max(), agent.max(),
                "max us against " + jfr.what() + " (one bucket + " + slackMicros + " us)");
    }

    /** The recording's events of this type that began and ended within the window. */
    static List<RecordedEvent> eventsWithin(Path file, String type, Instant from, Instant to) throws Exception {
        List<RecordedEvent> out = new ArrayList<>();
        for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
            if (e.getEventType().getName().equals(type) && !e.getStartTime().isBefore(from) && !e.getEndTime().isAfter(to)) {
                out.add(e);
            }
        }
        return out;
    }

    // ---- pauses ----

    /**
     * Young collections only, some with little and some with much to copy, so that the pauses
     * spread from about a hundred microseconds to milliseconds. A full collection would be one
     * pair of events around two pauses on some collectors, so the old generation is kept far
     * from full and no collection is asked for.
     */
    private static void pauses(String[] args) throws Exception {
        boolean compare = args[0].equals("compare");
        Path file = Files.createTempFile("jvmprof-pauses", ".jfr");
        Distribution duration;
        Distribution interval;
        StatData record;
        Map<PauseKind, Distribution> named;
        Instant on;
        Instant off;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.GCPhasePause").withThreshold(Duration.ZERO);
            rec.enable("jdk.GarbageCollection").withThreshold(Duration.ZERO);
            rec.start();
            Thread.sleep(200);
            PauseNames.jvm().follow(true);
            JvmProfiler.enable(Statistic.GC_COUNT, Statistic.GC_INTERVAL, Statistic.GC_DURATION);
            on = Instant.now();
            allocate(compare ? 250 : 60);
            // Read at a quiet moment: a concurrent collector may pause on its own.
            record = null;
            duration = null;
            interval = null;
            for (int attempt = 0; attempt < 50; attempt++) {
                long count = JvmProfiler.counter(Statistic.GC_COUNT);
                record = JvmProfiler.timeStat(Statistic.GC_DURATION);
                duration = JvmProfiler.distribution(Statistic.GC_DURATION);
                interval = JvmProfiler.distribution(Statistic.GC_INTERVAL);
                if (record.count() == count && duration.count() == count && interval.count() == count
                        && JvmProfiler.counter(Statistic.GC_COUNT) == count) {
                    break;
                }
                Thread.sleep(20);
            }
            // A pause is named until a second after its end.
            Thread.sleep(Child.PAUSE_SETTLE_MILLIS);
            named = PauseNames.jvm().named(JvmProfiler.snapshot(EnumSet.of(Statistic.GC_DURATION))).pauses();
            off = Instant.now();
            rec.stop();
            rec.dump(file);
        }
        List<Duration> pauses = new ArrayList<>();
        for (RecordedEvent e : eventsWithin(file, "jdk.GCPhasePause", on, off)) pauses.add(e.getDuration());
        List<String> collections = new ArrayList<>();
        Map<String, Long> jfrCauses = new TreeMap<>();
        for (RecordedEvent e : eventsWithin(file, "jdk.GarbageCollection", on, off)) {
            collections.add(e.getString("name"));
            jfrCauses.merge(e.getString("cause"), 1L, Long::sum);
        }
        Map<String, Long> agentCauses = new TreeMap<>();
        named.forEach((kind, d) -> agentCauses.merge(kind.cause(), d.count(), Long::sum));
        Check.report("pauses by cause, agent " + agentCauses + ", collections by cause, JFR jdk.GarbageCollection " + jfrCauses);
        Files.deleteIfExists(file);

        Check.report("collections in the window, by Flight Recorder: " + collections.size() + " "
                + collections.stream().distinct().toList());
        Check.report("agent: duration record (ms) {" + record + "}, distribution {" + duration + "}");
        Check.report("agent: interval distribution {" + interval + "}");
        check.that(duration.count() > 0, "pauses were timed");
        check.equal(record.count(), duration.count(), "the distribution counts the record's samples");
        check.equal(record.count(), interval.count(), "one interval per collection start");
        Reference jfr = Reference.of("JFR jdk.GCPhasePause", pauses);
        if (compare) {
            comparePercentiles(duration, jfr, 200);
            long n = duration.count();
            check.within(Math.max(2, n / 100), jfr.micros().length, n, "pauses timed by the agent vs recorded");
            // Young collections alone: one pause each, named by the same cause as Flight Recorder's.
            Set<String> causes = new TreeSet<>(agentCauses.keySet());
            causes.addAll(jfrCauses.keySet());
            for (String cause : causes) {
                long mine = agentCauses.getOrDefault(cause, 0L);
                check.within(Math.max(2, mine / 100), jfrCauses.getOrDefault(cause, 0L), mine, "pauses caused by " + cause + " vs JFR");
            }
        } else {
            // Pauses of tens of microseconds: the record's milliseconds read 0, the distribution does not.
            // Flight Recorder's figures are shown, not compared: the concurrent collectors' event
            // pairs and its pauses need not be the same set (61 pairs against 59 pauses in one
            // run), and on a loaded machine its pause can hold what lies outside the pair (a
            // 4,841 us pause against the agent's longest of 71 us, under ZGC on JDK 17).
            reportPercentiles(duration, jfr);
            check.that(duration.p50() > 0 && duration.max() > 0, "pauses read microseconds above 0: " + duration);
            // A concurrent collection pauses a few times, each pause named by the collection's cause.
            for (String cause : jfrCauses.keySet()) {
                check.that(agentCauses.getOrDefault(cause, 0L) >= jfrCauses.get(cause),
                        "pauses caused by " + cause + ": " + agentCauses.get(cause) + ", at least JFR's collections " + jfrCauses.get(cause));
            }
        }
    }

    private static void allocate(int collections) {
        SplittableRandom random = new SplittableRandom(13);
        Object[] kept = new Object[4096];
        long deadline = System.nanoTime() + Duration.ofSeconds(40).toNanos();
        long start = JvmProfiler.counter(Statistic.GC_COUNT);
        while (JvmProfiler.counter(Statistic.GC_COUNT) - start < collections && System.nanoTime() < deadline) {
            // A phase keeps up to a few megabytes alive across the next collection, or nearly nothing.
            int keep = switch (random.nextInt(4)) {
                case 0 -> 0;
                case 1 -> 64;
                case 2 -> 512;
                default -> 2048;
            };
            for (int i = 0; i < 20_000; i++) {
                byte[] b = new byte[256 + random.nextInt(1024)];
                sink = b;
                if (i < keep * 8 && (i & 7) == 0) kept[random.nextInt(kept.length)] = b;
            }
            if (keep == 0) Arrays.fill(kept, null);
        }
    }

    // ---- waits ----

    /** The monitor of the measured waits. */
    static final class WaitLock {
        // Set by the waiter, holding the monitor, just before its wait releases it; cleared by
        // the notifier, holding it, when it notifies.
        volatile boolean pending;
    }

    /**
     * Waiters, each with a notifier of its own, in three kinds of wait: interrupted before it
     * begins (a few microseconds), notified after a spin of 50 to 900 us, and timed out after 1 to
     * 4 ms. Every wait begins and ends within the window that both recorders watch.
     */
    private static void waits() throws Exception {
        int pairs = 4;
        int rounds = 120;
        Path file = Files.createTempFile("jvmprof-waits", ".jfr");
        Distribution time;
        StatData record;
        Instant on;
        Instant off;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.JavaMonitorWait").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.start();
            Thread.sleep(300);  // the recorder's own threads settle before the window opens
            CyclicBarrier go = new CyclicBarrier(2 * pairs + 1);
            List<Thread> threads = new ArrayList<>();
            for (int p = 0; p < pairs; p++) {
                WaitLock lock = new WaitLock();
                long[] plan = new SplittableRandom(100 + p).ints(rounds, 0, 3).asLongStream().toArray();
                Thread waiter = new Thread(() -> waiter(lock, plan, go), "waiter-" + p);
                Thread notifier = new Thread(() -> notifier(lock, plan, go), "notifier-" + p);
                threads.add(waiter);
                threads.add(notifier);
            }
            for (Thread t : threads) t.start();
            JvmProfiler.enable(Statistic.MONITOR_WAITS, Statistic.MONITOR_WAIT_TIME);
            on = Instant.now();
            go.await();  // parks: no monitor wait
            go.await();
            record = JvmProfiler.timeStat(Statistic.MONITOR_WAIT_TIME);
            time = JvmProfiler.distribution(Statistic.MONITOR_WAIT_TIME);
            off = Instant.now();
            rec.stop();
            rec.dump(file);
            for (Thread t : threads) t.join();
        }
        List<Duration> waits = new ArrayList<>();
        long mine = 0;
        for (RecordedEvent e : eventsWithin(file, "jdk.JavaMonitorWait", on, off)) {
            waits.add(e.getDuration());
            if (WaitLock.class.getName().equals(e.getClass("monitorClass").getName())) mine++;
        }
        Files.deleteIfExists(file);
        Check.report("JFR jdk.JavaMonitorWait in the window: " + waits.size() + ", " + mine + " on the test's monitors");
        Check.report("agent: wait time record (ms) {" + record + "}, distribution {" + time + "}");
        check.equal(record.count(), time.count(), "the distribution counts the record's samples");
        check.that(mine >= (long) pairs * rounds, "every planned wait was recorded: " + mine);
        check.within(2, waits.size(), time.count(), "waits timed by the agent vs recorded");
        comparePercentiles(time, Reference.of("JFR jdk.JavaMonitorWait", waits), 50);
    }

    private static void waiter(WaitLock lock, long[] plan, CyclicBarrier go) {
        SplittableRandom random = new SplittableRandom(plan.length);
        try {
            go.await();
            for (long kind : plan) {
                synchronized (lock) {
                    try {
                        if (kind == 0) {
                            Thread.currentThread().interrupt();
                            lock.wait();
                        } else if (kind == 1) {
                            lock.pending = true;
                            while (lock.pending) lock.wait();
                        } else {
                            lock.wait(1 + random.nextInt(4));
                        }
                    } catch (InterruptedException e) {
                        // the interrupted kind: its wait is over
                    }
                }
            }
            go.await();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    // Spins until the waiter's round begins (it waits no wait of its own), a while more, and
    // notifies: once it holds the monitor, the waiter that set pending is in its wait.
    private static void notifier(WaitLock lock, long[] plan, CyclicBarrier go) {
        SplittableRandom random = new SplittableRandom(7 * plan.length);
        try {
            go.await();
            for (long kind : plan) {
                if (kind != 1) continue;
                while (!lock.pending) Thread.onSpinWait();
                long until = System.nanoTime() + 50_000 + random.nextInt(850_000);
                while (System.nanoTime() < until) Thread.onSpinWait();
                synchronized (lock) {
                    lock.pending = false;
                    lock.notifyAll();
                }
            }
            go.await();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }
}
