package e2e;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.agent.PauseNames;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import launcher.Check;
import launcher.GcLog;
import launcher.Suite;

/**
 * The JVM under test. Each scenario measures in-process, reports on stderr (stdout belongs to
 * the agent) and exits non-zero on a failed expectation.
 */
public final class Child {
    private static Check check;

    /** The monitor that the measured waits use, so that recorded events can be told apart. */
    static final class WaitLock {}

    public static void main(String[] args) throws Throwable {
        check = new Check(args[0]);
        // The scenario is the method that args[0] names: the launcher's tests name them.
        Suite.scenario(Child.class, args);
        check.exit();
    }

    // ---- helpers ----

    static long get(int id) {
        return JvmpiJni.getLong(id);
    }

    static StatData stat(int id) {
        return StatData.of(JvmpiJni.getStatData(id));
    }

    static void level(int category, int... ids) {
        JvmpiJni.setLevel(category, ids, 0);
    }

    static void startJoin(int n) throws InterruptedException {
        Thread[] ts = new Thread[n];
        for (int i = 0; i < n; i++) {
            ts[i] = new Thread(() -> {});
            ts[i].start();
        }
        for (Thread t : ts) t.join();
    }

    static void waitOnce(Object lock, long millis) {
        synchronized (lock) {
            try {
                lock.wait(millis);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    /**
     * Runs {@code threads} threads that each wait {@code waits} times for {@code millis} on a
     * monitor of their own. The threads are started first and held at a barrier (which parks,
     * it does not wait on a monitor); {@code onReady} runs before they are let go, and the call
     * returns once all waits are over, before any join, so that nothing else waits in between.
     */
    static List<Thread> waitRounds(int threads, int waits, long millis, Runnable onReady) throws Exception {
        CyclicBarrier go = new CyclicBarrier(threads + 1);
        CountDownLatch done = new CountDownLatch(threads);
        List<Thread> ts = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            Thread t = new Thread(() -> {
                try {
                    go.await();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
                WaitLock lock = new WaitLock();
                for (int k = 0; k < waits; k++) waitOnce(lock, millis);
                done.countDown();
            });
            t.start();
            ts.add(t);
        }
        onReady.run();
        go.await();
        done.await();
        return ts;
    }

    static void joinAll(List<Thread> ts) throws InterruptedException {
        for (Thread t : ts) t.join();
    }

    // ---- loading ----

    private static void probeActive() throws Exception {
        check.that(JvmpiJni.isLoaded(), "library loaded: " + JvmpiJni.status());
        check.that(JvmpiJni.isAgentActive(), "agent active: " + JvmpiJni.status());
        check.that(JvmpiJni.libraryPath() == null, "a file loaded beside the agent: " + JvmpiJni.libraryPath());
        check.that(JvmpiJni.isJVMPIEnabled(), "isJVMPIEnabled");
        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(3);
        // Counting shows that the loaded library shares the agent's state.
        check.equal(3, get(17), "threads started under the agent");
        check.equal(3, get(18), "threads ended under the agent");
        Check.report(JvmpiJni.status());
    }

    private static void probeInactive(String[] args) throws Exception {
        Path expected = Path.of(args[0]);
        check.that(JvmpiJni.isLoaded(), "library loaded on request: " + JvmpiJni.status());
        check.that(!JvmpiJni.isAgentActive(), "agent must not be reported active: " + JvmpiJni.status());
        check.that(JvmpiJni.status().contains("inactive"), "status says inactive: " + JvmpiJni.status());
        check.that(expected.toRealPath().equals(JvmpiJni.libraryPath().toRealPath()), "loaded " + JvmpiJni.libraryPath());
        check.that(JvmpiJni.isJVMPIEnabled(), "isJVMPIEnabled answers true without the agent");
        // The debug flag is on while switching, so that any switching would also show on stdout.
        JvmpiJni.setDebug(1);
        level(0, 11, 12, 13);
        level(1, 19, 20);
        level(2, 17, 18);
        level(3, 14, 15, 16);
        JvmpiJni.setDebug(0);
        System.gc();
        startJoin(2);
        waitOnce(new Object(), 2);
        for (int id : new int[] {11, 14, 15, 16, 17, 18, 19}) check.equal(0, get(id), "counter " + id + " without the agent");
        for (int id : new int[] {12, 13, 20}) {
            check.that(StatData.EMPTY.equals(stat(id)), "time statistic " + id + " without the agent: " + stat(id));
        }
        Check.report(JvmpiJni.status());
    }

    private static void metadata(String[] args) throws Exception {
        new MetadataChurn(check, Path.of(args[0])).run();
    }

    private static void probeUnloaded() {
        check.that(!JvmpiJni.isLoaded(), "nothing loaded");
        check.that(!JvmpiJni.isAgentActive(), "not active");
        check.that(JvmpiJni.status().contains("-agentpath"), "status tells how to start the agent: " + JvmpiJni.status());
        try {
            JvmpiJni.getLong(17);
            check.fail("a native method worked without the library");
        } catch (UnsatisfiedLinkError expected) {
            // the natives are not bound
        }
        try {
            JvmProfiler.counter(Statistic.THREADS_STARTED);
            check.fail("the typed API worked without the library");
        } catch (IllegalStateException e) {
            check.that(e.getMessage().equals(JvmpiJni.status()), "typed API names the reason: " + e.getMessage());
        }
        Check.report(JvmpiJni.status());
    }

    // ---- garbage collection ----

    private static volatile Object sink;

    private static void gc(String[] args) {
        GcRule rule = GcRule.valueOf(args[0]);
        List<GarbageCollectorMXBean> beans = ManagementFactory.getGarbageCollectorMXBeans();
        System.gc();
        // The typed switch makes the same level call; the companion's namer names the pauses by the JVM's notifications.
        PauseNames.jvm().follow(true);
        JvmProfiler.setEnabled(Category.GC, EnumSet.of(Statistic.GC_COUNT, Statistic.GC_INTERVAL, Statistic.GC_DURATION));
        long[] c0 = new long[beans.size()];
        long[] t0 = new long[beans.size()];
        for (int i = 0; i < beans.size(); i++) {
            c0[i] = beans.get(i).getCollectionCount();
            t0[i] = beans.get(i).getCollectionTime();
        }
        // Short-lived garbage for young collections, a small live set, and explicit collections.
        Object[] live = new Object[256];
        for (int i = 0; i < 60_000; i++) {
            byte[] b = new byte[4096];
            sink = b;
            if ((i & 255) == 0) live[(i >> 8) & 255] = b;
            if (i % 20_000 == 19_999) System.gc();
        }
        // A concurrent collector may pause on its own: read when no pause is under way (every
        // start has its finish) and the beans did not move across the agent's reads.
        long n = 0;
        StatData duration = null;
        StatData interval = null;
        for (int attempt = 0; attempt < 50; attempt++) {
            long before = GcLog.beanCollections();
            n = get(11);
            duration = stat(13);
            interval = stat(12);
            if (before == GcLog.beanCollections() && duration.count() == n && interval.count() == n) break;
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
        long beanCount = 0;
        long beanTime = 0;
        long pauseCount = 0;
        for (int i = 0; i < beans.size(); i++) {
            long dc = beans.get(i).getCollectionCount() - c0[i];
            long dt = beans.get(i).getCollectionTime() - t0[i];
            if (beans.get(i).getName().contains("Pauses")) pauseCount += dc;
            Check.report(String.format("bean %-22s collections %4d  time %5d ms", beans.get(i).getName(), dc, dt));
            beanCount += dc;
            beanTime += dt;
        }
        Check.report(String.format("agent: collections %d  duration {%s}  interval {%s}", n, duration, interval));
        Check.report(String.format("agent vs beans: count %d vs %d, duration total %d vs %d ms",
                n, beanCount, duration.total(), beanTime));
        check.that(n > 0, "collections were counted");
        check.equal(n, interval.count(), "one interval sample per collection start");
        switch (rule) {
            case PAUSE_BEANS -> check.equal(pauseCount, n, "collections vs the beans that count pauses");
            case AT_MOST_PAUSE_BEANS ->
                check.that(n <= pauseCount && n > 0, "collections " + n + " at most the paused beans' " + pauseCount);
            case AT_MOST_BEANS -> check.that(n <= beanCount && n > 0, "collections " + n + " at most the beans' " + beanCount);
            case AT_LEAST_BEANS -> check.that(n >= beanCount, "collections " + n + " at least the beans' " + beanCount);
            case EXACT, EXACT_TIME ->
                check.equal(beanCount, n, "collections counted by the agent vs the beans over the same window");
        }
        check.equal(n, duration.count(), "one duration sample per collection");
        if (rule == GcRule.EXACT_TIME) {
            // Each agent sample is a difference of two millisecond readings: off by under 1 ms.
            check.within(n + 1, beanTime, duration.total(), "duration total vs the beans' collection time");
        }
        namedPausesMatchEachBean(beans, c0, rule);
    }

    /**
     * The pauses by collector, action and cause: every pause named or counted as unnamed, and the
     * pauses named by each collector as many as its bean counted (a cycle bean names no pause).
     */
    private static void namedPausesMatchEachBean(List<GarbageCollectorMXBean> beans, long[] c0, GcRule rule) {
        for (int attempt = 0; attempt < 20; attempt++) {
            // Each bean's count is read before the wait, and holds only if no collection came
            // before the snapshot was read: a collection meanwhile starts the round again.
            long[] seen = new long[beans.size()];
            for (int i = 0; i < beans.size(); i++) seen[i] = beans.get(i).getCollectionCount();
            sleep(PAUSE_SETTLE_MILLIS);
            Snapshot s = PauseNames.jvm().named(JvmProfiler.snapshot(EnumSet.of(Statistic.GC_DURATION)));
            boolean still = true;
            for (int i = 0; i < beans.size(); i++) still &= seen[i] == beans.get(i).getCollectionCount();
            if (!still) continue;
            long named = 0;
            for (var e : s.pauses().entrySet()) {
                Check.report(String.format("agent pauses %-70s %s", e.getKey(), e.getValue()));
                named += e.getValue().count();
            }
            check.equal(s.distribution(Statistic.GC_DURATION).count(), named, "pauses by kind vs all pauses");
            for (int i = 0; i < beans.size(); i++) {
                String name = beans.get(i).getName();
                long bean = seen[i] - c0[i];
                long mine = s.pauses().entrySet().stream().filter(e -> e.getKey().isOf(name)).mapToLong(e -> e.getValue().count()).sum();
                if (name.endsWith(" Cycles")) {
                    check.equal(0L, mine, "pauses named by " + name);
                } else if (rule == GcRule.AT_MOST_PAUSE_BEANS) {
                    // JDK 17's ZGC Pauses bean counts pauses that send no collection events.
                    check.that(mine <= bean && mine > 0, name + ": " + mine + " pauses named, at most the bean's " + bean);
                } else {
                    check.equal(bean, mine, "pauses named by " + name + " vs its bean");
                }
            }
            return;
        }
        check.fail("the beans never stood still for the pauses by kind");
    }

    /** How long after its end a pause may still be named, and a little more. */
    static final long PAUSE_SETTLE_MILLIS = 1200;

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    // ---- threads ----

    private static void threads() throws Exception {
        ThreadMXBean tmx = ManagementFactory.getThreadMXBean();
        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        long s0 = tmx.getTotalStartedThreadCount();
        startJoin(40);
        long started = tmx.getTotalStartedThreadCount() - s0;
        Check.report("ThreadMXBean started " + started + ", agent started " + get(17) + " ended " + get(18));
        check.equal(started, get(17), "threads started vs ThreadMXBean.getTotalStartedThreadCount()");
        check.equal(40, get(17), "threads started");
        check.equal(40, get(18), "threads ended (all joined)");

        for (ThreadStep s : List.of(
                new ThreadStep(new int[] {17}, 5, 40, 0, 45, 0),
                new ThreadStep(new int[] {18}, 3, 0, 0, 0, 3),
                new ThreadStep(new int[] {17, 18}, 2, 0, 3, 2, 5),
                new ThreadStep(new int[] {}, 2, 0, 0, 0, 0))) {
            level(JvmpiJni.CATEGORY_THREAD, s.ids());
            String what = "after setLevel(2, " + Arrays.toString(s.ids()) + ")";
            check.equal(s.startedAfterSwitch(), get(17), what + ": started");
            check.equal(s.endedAfterSwitch(), get(18), what + ": ended");
            startJoin(s.threads());
            check.equal(s.startedAfterThreads(), get(17), what + " and " + s.threads() + " threads: started");
            check.equal(s.endedAfterThreads(), get(18), what + " and " + s.threads() + " threads: ended");
        }
    }

    /** Identifiers left on, threads then started, and 17 and 18 after the switch and after the threads. */
    record ThreadStep(int[] ids, int threads, long startedAfterSwitch, long endedAfterSwitch,
                      long startedAfterThreads, long endedAfterThreads) {}

    // ---- monitor waits ----

    private static void waits() throws Exception {
        int threads = 8;
        int waits = 200;
        List<Thread> ts = waitRounds(threads, waits, 1, () -> level(JvmpiJni.CATEGORY_MONITOR, 19, 20));
        long n = get(19);
        StatData time = stat(20);
        Check.report("agent: waits " + n + ", wait time {" + time + "} for " + threads + " x " + waits + " waits of 1 ms");
        check.equal((long) threads * waits, n, "monitor waits counted");
        check.equal((long) threads * waits, time.count(), "wait time samples");
        check.that(time.hasMin() && time.max() < 1000, "wait time samples are plausible: " + time);
        // No join here or below: Thread.join waits on the thread's monitor, and would be counted.

        // Counting off, timing on: the count is reset and stays 0, the time record keeps on.
        level(JvmpiJni.CATEGORY_MONITOR, 20);
        check.equal(0, get(19), "waits after switching 19 off");
        check.equal((long) threads * waits, stat(20).count(), "wait time kept when 20 stays on");
        ts.addAll(waitRounds(2, 10, 1, () -> {}));
        check.equal(0, get(19), "waits while 19 is off");
        check.equal((long) threads * waits + 20, stat(20).count(), "wait time samples while only 20 is on");
        level(JvmpiJni.CATEGORY_MONITOR);
        joinAll(ts);
    }

    private static void waitJfr() throws Exception {
        int threads = 4;
        int waits = 50;
        Path file = Files.createTempFile("jvmprof-waits", ".jfr");
        long n;
        StatData time;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.JavaMonitorWait").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.start();
            Thread.sleep(300); // the recorder's own threads settle before the window opens
            List<Thread> ts = waitRounds(threads, waits, 2, () -> level(JvmpiJni.CATEGORY_MONITOR, 19, 20));
            n = get(19);
            time = stat(20);
            rec.stop();
            rec.dump(file);
            joinAll(ts);
        }
        long jfrCount = 0;
        long jfrNanos = 0;
        long others = 0;
        for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
            if (!e.getEventType().getName().equals("jdk.JavaMonitorWait")) continue;
            if (WaitLock.class.getName().equals(e.getClass("monitorClass").getName())) {
                jfrCount++;
                jfrNanos += e.getDuration().toNanos();
            } else {
                others++;
            }
        }
        Files.deleteIfExists(file);
        long jfrMillis = Math.round(jfrNanos / 1e6);
        Check.report("JFR jdk.JavaMonitorWait on the test's monitors: " + jfrCount + " waits, " + jfrMillis
                + " ms in all (" + others + " waits on other monitors over the whole recording)");
        Check.report("agent: waits " + n + ", wait time {" + time + "}");
        check.equal((long) threads * waits, jfrCount, "JFR saw every wait");
        check.equal(jfrCount, n, "monitor waits vs JFR");
        check.equal(jfrCount, time.count(), "wait time samples vs JFR");
        check.within(jfrCount, jfrMillis, time.total(), "wait time total vs JFR (1 ms per wait)");
    }

    /** Waits on a fresh monitor in a thread of its own; returns once the thread is waiting. */
    static final class Sleeper {
        final Object lock = new Object();
        final CountDownLatch woke = new CountDownLatch(1);
        final Thread thread;

        Sleeper(long millis) throws InterruptedException {
            thread = new Thread(() -> {
                waitOnce(lock, millis);
                woke.countDown();
            });
            thread.start();
            while (thread.getState() != Thread.State.WAITING && thread.getState() != Thread.State.TIMED_WAITING) {
                Thread.sleep(1);
            }
        }

        /** Wakes the thread and returns once its wait is over, without waiting on a monitor. */
        void wake() throws InterruptedException {
            synchronized (lock) {
                lock.notifyAll();
            }
            woke.await();
        }
    }

    private static void waitTimeFromWaitsBegunWhileOn() throws Exception {
        // Wait time alone: real durations, and no counting.
        List<Thread> ts = waitRounds(3, 5, 20, () -> level(JvmpiJni.CATEGORY_MONITOR, 20));
        StatData alone = stat(20);
        Check.report("identifier 20 alone, 15 waits of 20 ms: {" + alone + "}, waits counted " + get(19));
        check.equal(15, alone.count(), "samples with 20 alone");
        check.that(alone.min() >= 19 && alone.max() < 1000, "real durations with 20 alone: " + alone);
        check.equal(0, get(19), "waits are not counted with 20 alone");
        level(JvmpiJni.CATEGORY_MONITOR);
        joinAll(ts);

        // Waits that began before the statistics were on (or before their latest switch-on).
        for (EarlyWait c : List.of(
                new EarlyWait("already waiting, no timeout", 0, false),
                new EarlyWait("already waiting, timeout 60 s", 60_000, false),
                new EarlyWait("waiting across a switch off and on", 0, true))) {
            level(JvmpiJni.CATEGORY_MONITOR);
            if (c.acrossSwitch()) level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
            Sleeper s = new Sleeper(c.timeout());
            if (c.acrossSwitch()) level(JvmpiJni.CATEGORY_MONITOR);
            level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
            s.wake();
            check(c.what(), s);
        }
        // And a wait that begins while both are on is measured.
        level(JvmpiJni.CATEGORY_MONITOR);
        ts = waitRounds(1, 1, 30, () -> level(JvmpiJni.CATEGORY_MONITOR, 19, 20));
        StatData fresh = stat(20);
        check.equal(1, fresh.count(), "a wait begun while on is measured");
        check.that(fresh.min() >= 29 && fresh.max() < 1000, "its duration is real: " + fresh);
    }

    /** A wait that begins before the statistics are on, or while on but before a switch off and on again. */
    record EarlyWait(String what, long timeout, boolean acrossSwitch) {}

    private static void check(String what, Sleeper s) throws InterruptedException {
        StatData time = stat(20);
        Check.report(what + ": wait time {" + time + "}, waits " + get(19));
        check.equal(0, time.count(), what + ": no sample from a wait that began earlier");
        check.that(time.max() < 3_600_000, what + ": no epoch-sized sample: " + time);
        level(JvmpiJni.CATEGORY_MONITOR);
        s.thread.join();
    }

    // ---- identifiers, categories and null arrays ----

    private static void ids() throws Exception {
        for (int id : new int[] {11, 14, 15, 16, 17, 18, 19}) check.equal(0, get(id), "counter " + id + " at load");
        for (int id : new int[] {12, 13, 20}) check.that(StatData.EMPTY.equals(stat(id)), "record " + id + " at load");
        for (int id : new int[] {0, -1, 10, 12, 13, 20, 21, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            check.equal(-1, get(id), "getLong(" + id + ")");
        }
        for (int id : new int[] {0, -1, 11, 14, 17, 19, 21, Integer.MIN_VALUE}) {
            check.that(JvmpiJni.getStatData(id) == null, "getStatData(" + id + ") is null");
        }

        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(2);
        for (int category : new int[] {4, -1, 100, Integer.MIN_VALUE}) {
            JvmpiJni.setLevel(category, new int[] {}, 0);
            JvmpiJni.setLevel(category, null, 0);
            JvmpiJni.setLevel(category, new int[] {11, 14, 17, 19}, 0);
        }
        check.equal(2, get(17), "unknown categories leave the thread statistics alone");
        startJoin(1);
        check.equal(3, get(17), "and the thread events on");

        // The trailing int, repeats and foreign identifiers change nothing.
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, new int[] {17, 17, 99, 18}, 123456);
        check.equal(3, get(17), "setLevel(2, {17, 17, 99, 18}, 123456) keeps the count");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, new int[] {11, 19, 20}, 0);
        check.equal(0, get(17), "identifiers of other categories only: threads off");
        startJoin(1);
        check.equal(0, get(17), "and not counting");

        // A null array acts as an empty one in every category.
        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(1);
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, null, 0);
        startJoin(1);
        check.equal(0, get(17), "null array: threads started reset and off");
        check.equal(0, get(18), "null array: threads ended reset and off");

        level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
        joinAll(waitRounds(1, 2, 1, () -> {}));
        check.that(get(19) >= 2, "waits counted before the null array");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_MONITOR, null, 0);
        joinAll(waitRounds(1, 2, 1, () -> {}));
        check.equal(0, get(19), "null array: waits reset and off");
        check.that(StatData.EMPTY.equals(stat(20)), "null array: wait time reset and off");

        level(JvmpiJni.CATEGORY_GC, 11, 12, 13);
        System.gc();
        check.that(get(11) >= 1, "collections counted before the null array");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_GC, null, 0);
        System.gc();
        check.equal(0, get(11), "null array: collections reset and off");
        check.that(StatData.EMPTY.equals(stat(12)) && StatData.EMPTY.equals(stat(13)), "null array: GC records reset");

        // The object category switches and resets, but nothing feeds it.
        level(JvmpiJni.CATEGORY_OBJECT, 14, 15, 16);
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_OBJECT, null, 0);
        level(JvmpiJni.CATEGORY_OBJECT, 14, 15, 16);
        sink = new byte[1 << 20];
        System.gc();
        for (int id : new int[] {14, 15, 16}) check.equal(0, get(id), "object counter " + id);
    }

    // ---- debug texts: the launcher checks stdout between the markers ----

    private static void mark(String step) {
        System.out.println("@@ " + step);
        System.out.flush();
    }

    private static void debug() throws Exception {
        JvmpiJni.setDebug(-1); // any non-zero value turns the texts on
        mark("switch threads on");
        level(JvmpiJni.CATEGORY_THREAD, 17);
        mark("one thread");
        startJoin(1);
        mark("get threads started");
        check.equal(1, get(17), "threads started");
        mark("switch monitors on");
        level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
        mark("one wait");
        waitOnce(new Object(), 5);
        mark("get wait time");
        check.equal(1, stat(20).count(), "one wait measured");
        mark("switch monitors off");
        level(JvmpiJni.CATEGORY_MONITOR);
        mark("switch GC on");
        level(JvmpiJni.CATEGORY_GC, 11, 12, 13);
        mark("one collection");
        System.gc();
        mark("get GC");
        check.equal(1, get(11), "collections");
        check.equal(1, stat(13).count(), "durations");
        mark("unknown identifiers");
        check.that(JvmpiJni.getStatData(11) == null, "getStatData(11)");
        check.equal(-1, get(12), "getLong(12)");
        mark("unknown category");
        JvmpiJni.setLevel(4, new int[] {17}, 0);
        JvmpiJni.setLevel(-1, new int[] {11}, 0);
        mark("switch GC and threads off");
        level(JvmpiJni.CATEGORY_GC);
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, null, 0);
        mark("debug off");
        JvmpiJni.setDebug(0);
        level(JvmpiJni.CATEGORY_THREAD, 17);
        startJoin(1);
        check.equal(1, get(17), "threads started with the debug flag off");
    }

    // ---- virtual threads ----

    private static Thread startVirtual(Runnable body) throws ReflectiveOperationException {
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        Method start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        return (Thread) start.invoke(builder, body);
    }

    private static void virtualThreads() throws Exception {
        int threads = 16;
        int waits = 5;
        java.util.concurrent.atomic.AtomicLong waitedNanos = new java.util.concurrent.atomic.AtomicLong();
        ThreadMXBean tmx = ManagementFactory.getThreadMXBean();
        Path file = Files.createTempFile("jvmprof-virtual", ".jfr");
        long started;
        long ended;
        long n;
        StatData time;
        long platformStarted;
        try (Recording rec = new Recording()) {
            rec.enable("jdk.JavaMonitorWait").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.enable("jdk.VirtualThreadStart");
            rec.enable("jdk.VirtualThreadEnd");
            rec.start();
            Thread.sleep(300);
            level(JvmpiJni.CATEGORY_THREAD, 17, 18);
            level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
            long s0 = tmx.getTotalStartedThreadCount();
            CountDownLatch done = new CountDownLatch(threads);
            List<Thread> ts = new ArrayList<>();
            for (int i = 0; i < threads; i++) {
                ts.add(startVirtual(() -> {
                    WaitLock lock = new WaitLock();
                    for (int k = 0; k < waits; k++) {
                        long t0 = System.nanoTime();
                        waitOnce(lock, 1);
                        waitedNanos.addAndGet(System.nanoTime() - t0);
                    }
                    done.countDown();
                }));
            }
            done.await();
            n = get(19);
            time = stat(20);
            for (Thread t : ts) t.join();
            started = get(17);
            ended = get(18);
            platformStarted = tmx.getTotalStartedThreadCount() - s0;
            rec.stop();
            rec.dump(file);
        }
        long vStarts = 0;
        long vEnds = 0;
        long vWaits = 0;
        long vWaitNanos = 0;
        for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
            String type = e.getEventType().getName();
            if (type.equals("jdk.VirtualThreadStart")) vStarts++;
            if (type.equals("jdk.VirtualThreadEnd")) vEnds++;
            if (type.equals("jdk.JavaMonitorWait") && WaitLock.class.getName().equals(e.getClass("monitorClass").getName())) {
                vWaits++;
                vWaitNanos += e.getDuration().toNanos();
            }
        }
        Files.deleteIfExists(file);
        Check.report("JVM: " + vStarts + " virtual thread starts and " + vEnds + " ends (JFR), " + platformStarted
                + " platform threads started (ThreadMXBean), " + vWaits + " monitor waits in virtual threads ("
                + Math.round(vWaitNanos / 1e6) + " ms, JFR)");
        Check.report("agent: threads started " + started + ", ended " + ended + "; waits " + n + ", wait time {" + time + "}");
        check.equal(threads, vStarts, "JFR saw the virtual thread starts");
        // JVM TI sends thread start and end for platform threads only (carriers among them).
        check.equal(platformStarted, started, "threads started: the platform threads only");
        check.that(ended <= started, "threads ended: no virtual thread among them");
        // Monitor waits are sent for virtual threads, and measured like any other.
        check.equal((long) threads * waits, vWaits, "JFR saw every wait");
        check.equal(vWaits, n, "monitor waits of virtual threads");
        check.equal(vWaits, time.count(), "wait time samples of virtual threads");
        // JFR's durations of virtual-thread waits are not the waits' lengths on every JDK (0 on
        // JDK 25, where a waiting virtual thread unmounts), so the threads time their own waits.
        long measured = Math.round(waitedNanos.get() / 1e6);
        Check.report("the virtual threads measured " + measured + " ms of waiting around their wait() calls");
        check.within(vWaits, measured, time.total(), "wait time total vs the threads' own timing (1 ms per wait)");
    }
}
