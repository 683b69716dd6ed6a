package e2e;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.ProfilerThread;
import com.sun.tools.attach.VirtualMachine;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedClass;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedThread;
import jdk.jfr.consumer.RecordingFile;
import launcher.Check;

/**
 * The JVM under test for the parks: a ReentrantLock that eight threads take for 20 µs each time, a
 * SynchronousQueue hand-off, a pool of four workers whose futures a client waits for, a thread of
 * the profiler's own that parks on a class of its own, and a loop of timed parks on another.
 * Reports on stderr; stdout is the agent's.
 *
 * <p>Usage: {@code ParksChild jfr} (the agent loaded at start-up) or {@code ParksChild attach LIBRARY}.
 */
public final class ParksChild {
    static final class HotBlocker {}
    static final class OwnBlocker {}

    static final int[] PARK_STATISTICS = {JvmpiStatistics.PARKS, JvmpiStatistics.PARK_TIME, JvmpiStatistics.PARKED_CLASSES};
    static final String NO_BLOCKER = ContendedClasses.NO_BLOCKER;
    static final int HOT_PARKS = 100_000;
    static final int OWN_PARKS = 1_000;
    private static Check check;

    public static void main(String[] args) throws Throwable {
        check = new Check("parks " + args[0]);
        switch (args[0]) {
            case "jfr" -> againstFlightRecorder();
            case "pinned" -> pinnedVirtualThread();
            default -> attachWithParksInFlight(Path.of(args[1]));
        }
        check.exit();
    }

    private static void againstFlightRecorder() throws Exception {
        Path file = Files.createTempFile("jvmprof-parks", ".jfr");
        Map<String, long[]> agent = new HashMap<>();
        Snapshot snapshot;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.ThreadPark").withThreshold(Duration.ZERO).withoutStackTrace();
            JvmProfiler.enable(Statistic.PARKS, Statistic.PARK_TIME, Statistic.PARKED_CLASSES);
            rec.start();
            workload(Duration.ofMillis(1500));
            // Another group beyond JvmpiJni's switched meanwhile leaves the parks' as they are.
            JvmProfiler.enable(Statistic.MONITOR_CONTENDED_ENTERS);
            ownThreadParks();
            hotLoop(new HotBlocker(), HOT_PARKS);
            rec.stop();
            snapshot = JvmProfiler.snapshot(EnumSet.of(Statistic.PARKS, Statistic.PARK_TIME, Statistic.PARKED_CLASSES));
            rec.dump(file);
        }
        for (ContendedClasses.Entry e : snapshot.table(Statistic.PARKED_CLASSES).entries()) {
            if (e.count() > 0) agent.put(e.name(), new long[] {e.count(), e.totalMicros()});
        }
        long count = snapshot.counter(Statistic.PARKS);
        Map<String, long[]> jfr = new TreeMap<>();  // class -> {parks, total us}
        long jfrOwn = 0;
        for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
            if (!e.getEventType().getName().equals("jdk.ThreadPark")) continue;
            RecordedThread thread = e.getThread();
            if (thread != null && "own-parker".equals(thread.getJavaName())) jfrOwn++;
            RecordedClass parked = e.getClass("parkedClass");
            long[] c = jfr.computeIfAbsent(parked == null ? NO_BLOCKER : parked.getName(), k -> new long[2]);
            c[0]++;
            c[1] += e.getDuration().toNanos() / 1000;
        }
        Files.deleteIfExists(file);
        long jfrTotal = jfr.values().stream().mapToLong(c -> c[0]).sum() - jfrOwn;
        long agentTotal = agent.values().stream().mapToLong(c -> c[0]).sum();
        Check.report(String.format(Locale.ROOT, "%-64s %9s %9s %12s %12s", "blocker class", "JFR", "agent", "JFR us", "agent us"));
        for (String name : union(jfr, agent)) {
            long[] j = jfr.getOrDefault(name, new long[2]);
            long[] a = agent.getOrDefault(name, new long[2]);
            Check.report(String.format(Locale.ROOT, "%-64s %9d %9d %12d %12d", name, j[0], a[0], j[1], a[1]));
            if (name.equals(OwnBlocker.class.getName())) continue;
            if (j[0] >= 100) check.within(j[0] / 100 + 5, j[0], a[0], name + ": parks against JFR's");
        }
        Check.report("parks: agent " + count + ", JFR " + jfrTotal + " (and " + jfrOwn + " of the profiler's own thread)");
        check.within(jfrTotal / 100 + 5, jfrTotal, count, "parks against JFR's");
        check.equal(count, agentTotal, "every counted park was filed under a class");
        check.equal(count, snapshot.timeStat(Statistic.PARK_TIME).count(), "every counted park was timed");
        check.equal(HOT_PARKS, agent.getOrDefault(HotBlocker.class.getName(), new long[1])[0], "the hot loop's parks");
        check.equal(OWN_PARKS, jfrOwn, "JFR saw the profiler's own thread park");
        check.that(!agent.containsKey(OwnBlocker.class.getName()), "the profiler's own thread is left out");
        check.that(agent.keySet().stream().anyMatch(n -> n.contains("ReentrantLock")), "the lock's parks have its class");
        long distributionSum = snapshot.distribution(Statistic.PARK_TIME).sumMicros();
        long jfrMicros = jfr.entrySet().stream().filter(e -> !e.getKey().equals(OwnBlocker.class.getName()))
                .mapToLong(e -> e.getValue()[1]).sum();
        Check.report("time parked: agent " + distributionSum + " us, JFR " + jfrMicros + " us");
        check.within(jfrMicros / 20 + 20_000, jfrMicros, distributionSum, "time parked (us) against JFR's");
    }

    // Started without the agent: the workload runs while the agent is attached and the wrapper
    // re-registered over parks under way, and a loop already compiled by then is counted exactly.
    private static void attachWithParksInFlight(Path library) throws Exception {
        Object hot = new HotBlocker();
        // Compiled before the wrapper exists: on a loaded machine C2's queue can be long, so the
        // loop runs until the compilation is seen, within a deadline.
        long compiled = 0;
        long deadline = System.nanoTime() + Duration.ofSeconds(40).toNanos();
        try (Recording rec = new Recording()) {
            rec.enable("jdk.Compilation").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.start();
            while (compiled == 0 && System.nanoTime() < deadline) {
                for (int i = 0; i < 2_000; i++) hotLoop(hot, 500);
                Thread.sleep(500);  // the compilation under way, if any, ends
                compiled = c2Compilations(rec);
            }
        }
        check.that(compiled > 0, "the loop was compiled by C2 before the attach");
        AtomicBoolean stop = new AtomicBoolean();
        Thread load = new Thread(() -> {
            while (!stop.get()) workload(Duration.ofMillis(200));
        }, "load");
        load.start();
        Thread.sleep(300);
        VirtualMachine vm = VirtualMachine.attach(String.valueOf(ProcessHandle.current().pid()));
        try {
            vm.loadAgentPath(library.toString());
        } finally {
            vm.detach();
        }
        JvmpiStatistics.setLevel(PARK_STATISTICS);
        hotLoop(hot, HOT_PARKS);
        Thread.sleep(300);
        stop.set(true);
        load.join();
        long count = JvmpiStatistics.getLong(JvmpiStatistics.PARKS);
        Map<String, long[]> agent = table();
        for (Map.Entry<String, long[]> e : agent.entrySet()) Check.report(e.getKey() + ": " + e.getValue()[0]);
        check.equal(HOT_PARKS, agent.getOrDefault(HotBlocker.class.getName(), new long[1])[0], "the compiled loop's parks");
        check.that(count > HOT_PARKS + 1000, "the workload's parks counted from the attach on (" + count + ")");
        JvmpiStatistics.setLevel(new int[0]);
        check.equal(0, JvmpiStatistics.getLong(JvmpiStatistics.PARKS), "off reads as reset");
        hotLoop(hot, 1000);
    }

    // Each park finds the permit there and returns at once, through the native method all the same.
    static final class PinBlocker {}

    // A class initialiser runs below a frame of the JVM's own, so a virtual thread that parks in
    // one cannot unmount: it parks on its carrier, through the native method.
    static final class Pinning {
        static {
            for (int i = 0; i < PINNED_PARKS; i++) LockSupport.parkNanos(new PinBlocker(), 1_000);
        }

        static void touch() {}
    }

    static final int PINNED_PARKS = 500;
    static long vtId;

    // The pinned virtual thread's parks under its own blocker's class, which Flight Recorder's
    // event (reading the carrier's blocker) does not name.
    private static void pinnedVirtualThread() throws Exception {
        Path file = Files.createTempFile("jvmprof-parks-pinned", ".jfr");
        try (Recording rec = new Recording()) {
            rec.enable("jdk.ThreadPark").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.enable("jdk.VirtualThreadPinned").withThreshold(Duration.ZERO).withoutStackTrace();
            JvmpiStatistics.setLevel(PARK_STATISTICS);
            rec.start();
            Thread vt = (Thread) Thread.class.getMethod("startVirtualThread", Runnable.class)
                    .invoke(null, (Runnable) Pinning::touch);
            vt.join();
            vtId = vt.getId();
            rec.stop();
            rec.dump(file);
        }
        Map<String, long[]> agent = table();
        long pinned = 0;
        long jfrNamed = 0;
        long jfrParks = 0;
        for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
            String type = e.getEventType().getName();
            if (type.equals("jdk.VirtualThreadPinned")) pinned++;
            RecordedClass c = type.equals("jdk.ThreadPark") ? e.getClass("parkedClass") : null;
            if (c != null && c.getName().equals(PinBlocker.class.getName())) jfrNamed++;
            if (type.equals("jdk.ThreadPark") && e.getThread() != null && e.getThread().getJavaThreadId() == vtId) jfrParks++;
        }
        Files.deleteIfExists(file);
        long mine = agent.getOrDefault(PinBlocker.class.getName(), new long[1])[0];
        Check.report("pinned parks: agent " + mine + " under " + PinBlocker.class.getName() + "; JFR named that class "
                + jfrNamed + " times, recorded " + jfrParks + " parks of the virtual thread and " + pinned
                + " pinned virtual thread events");
        check.equal(jfrParks, mine, "the pinned virtual thread's parks under its blocker's class, against JFR's");
        check.that(pinned >= 1 && jfrParks >= 50, "the virtual thread parked pinned (" + pinned + " pins, " + jfrParks + " parks)");
    }

    // The C2 compilations of hotLoop (not on-stack replacements) that the recording holds so far.
    private static long c2Compilations(Recording rec) throws IOException {
        Path file = Files.createTempFile("jvmprof-parks-jit", ".jfr");
        try {
            rec.dump(file);
            return RecordingFile.readAllEvents(file).stream()
                    .filter(e -> e.getEventType().getName().equals("jdk.Compilation"))
                    .filter(e -> e.getInt("compileLevel") == 4 && !e.getBoolean("isOsr"))
                    .filter(e -> "hotLoop".equals(e.<jdk.jfr.consumer.RecordedMethod>getValue("method").getName()))
                    .count();
        } finally {
            Files.deleteIfExists(file);
        }
    }

    static void hotLoop(Object blocker, int parks) {
        Thread self = Thread.currentThread();
        for (int i = 0; i < parks; i++) {
            LockSupport.unpark(self);
            LockSupport.parkNanos(blocker, 1_000_000_000L);
        }
    }

    private static void ownThreadParks() throws InterruptedException {
        Thread own = new ProfilerThread(() -> hotLoop(new OwnBlocker(), OWN_PARKS), "own-parker");
        own.start();
        own.join();
    }

    // The three kinds of blocking for about the given time, on threads of their own.
    static void workload(Duration length) {
        long end = System.nanoTime() + length.toNanos();
        List<Thread> threads = new ArrayList<>();
        ReentrantLock lock = new ReentrantLock();
        for (int t = 0; t < 8; t++) {
            threads.add(new Thread(() -> {
                while (System.nanoTime() < end) {
                    lock.lock();
                    try {
                        spin(20_000);
                    } finally {
                        lock.unlock();
                    }
                }
            }, "lock-" + t));
        }
        SynchronousQueue<Integer> queue = new SynchronousQueue<>();
        threads.add(new Thread(() -> {
            try {
                for (int i = 0; System.nanoTime() < end; i++) queue.put(i);
                queue.put(-1);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "producer"));
        threads.add(new Thread(() -> {
            try {
                while (queue.take() >= 0) {
                    spin(5_000);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "consumer"));
        threads.add(new Thread(() -> {
            ExecutorService pool = Executors.newFixedThreadPool(4);
            try {
                while (System.nanoTime() < end) {
                    List<Future<?>> futures = new ArrayList<>();
                    for (int i = 0; i < 8; i++) futures.add(pool.submit(() -> spin(10_000)));
                    for (Future<?> f : futures) f.get();
                }
            } catch (Exception e) {
                throw new IllegalStateException(e);
            } finally {
                pool.shutdown();
            }
        }, "client"));
        for (Thread t : threads) t.start();
        for (Thread t : threads) {
            try {
                t.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    static volatile long sink;

    static void spin(long nanos) {
        long until = System.nanoTime() + nanos;
        long s = 0;
        while (System.nanoTime() < until) s++;
        sink = s;
    }

    // The agent's park table by class name: {parks, total us}.
    static Map<String, long[]> table() {
        long[] rows = JvmpiStatistics.getParkTable();
        Map<String, long[]> out = new HashMap<>();
        int slots = rows.length / 3 - 2;
        for (int i = 0; i < slots + 2; i++) {
            String name;
            if (i < slots) {
                Class<?> c = JvmpiStatistics.getParkClass(i);
                name = c == null ? "(unloaded)" : c.getName();
            } else {
                name = i == slots ? NO_BLOCKER : "(other classes)";
            }
            if (rows[3 * i] == 0) continue;
            long[] sum = out.computeIfAbsent(name, k -> new long[2]);
            sum[0] += rows[3 * i];
            sum[1] += rows[3 * i + 1];
        }
        return out;
    }

    private static List<String> union(Map<String, long[]> a, Map<String, long[]> b) {
        TreeMap<String, Boolean> all = new TreeMap<>();
        a.keySet().forEach(k -> all.put(k, true));
        b.keySet().forEach(k -> all.put(k, true));
        return new ArrayList<>(all.keySet());
    }
}
