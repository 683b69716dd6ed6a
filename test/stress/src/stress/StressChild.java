package stress;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;
import launcher.Check;
import launcher.GcLog;

/**
 * Runs inside a JVM started with the agent.
 *
 * <p>stress: 16 threads wait on monitors (notified and timed), threads start and end, collections
 * are forced and happen on their own, one thread switches every category with random identifier
 * arrays and toggles the debug flag now and then, and two readers check every value they read.
 * Between those phases of chaos the controller holds one category switched on and checks that
 * its counts equal the work done meanwhile.
 *
 * <p>exact: at least 10^6 monitor waits over 16 threads, with the monitor category on throughout,
 * counted with none lost.
 *
 * <p>Coordination uses only java.util.concurrent (parking, not monitors), so that the program's
 * own waits are exactly the ones it counts. No thread of this program calls Thread.join or
 * Object.wait inside a monitor window except the counted waiters.
 */
public final class StressChild {
    static final int WAITERS = 16;
    static final int[] ALL_IDS = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    static final int[][] CATEGORY_IDS = {{11, 12, 13}, {19, 20}, {17, 18}, {14, 15, 16}};

    static Check check;
    static volatile boolean stopping;

    static void fail(String what) {
        check.fail(what);
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int seconds = Integer.parseInt(args[1]);
        check = new Check(mode);
        check.that(JvmpiJni.isAgentActive(), JvmpiJni.status());
        if (!check.ok()) check.exit();
        if (mode.equals("exact")) exact(seconds);
        else stress(seconds);
        check.exit();  // the threads left are daemons or have ended
    }

    // ---- the waiters ---------------------------------------------------------------------------

    /**
     * Two threads that hand a turn to each other through one monitor: every Object.wait is counted
     * just before it is called, and each thread also times out on a wait of its own now and then.
     */
    static final class Pair {
        final Object lock = new Object();
        int turn;

        /** One batch of rounds for side me (0 or 1); returns the waits this side began. */
        long rounds(int me, int count, Object timed) throws InterruptedException {
            long waits = 0;
            for (int r = 0; r < count; r++) {
                synchronized (lock) {
                    while (turn != me) {
                        waits++;
                        lock.wait();
                    }
                    turn = 1 - me;
                    lock.notify();
                }
                if ((r & 63) == 63) {
                    synchronized (timed) {
                        waits++;
                        timed.wait(1);  // nobody notifies: it times out
                    }
                }
            }
            return waits;
        }
    }

    /** 16 waiter threads that run one batch of rounds each time the controller asks. */
    static final class Waiters {
        final Pair[] pairs = new Pair[WAITERS / 2];
        final List<Thread> threads = new ArrayList<>();
        final AtomicLong batchWaits = new AtomicLong();
        // Barriers park their threads: no monitor wait of their own.
        final CyclicBarrier start = new CyclicBarrier(WAITERS + 1);
        final CyclicBarrier done = new CyclicBarrier(WAITERS + 1);
        volatile int rounds;
        volatile boolean quit;
        long totalWaits;

        Waiters() {
            for (int i = 0; i < pairs.length; i++) pairs[i] = new Pair();
            for (int t = 0; t < WAITERS; t++) {
                final Pair pair = pairs[t / 2];
                final int side = t % 2;
                final Object timed = new Object();
                Thread thread = new Thread(() -> {
                    try {
                        while (true) {
                            start.await();
                            if (quit) return;
                            batchWaits.addAndGet(pair.rounds(side, rounds, timed));
                            done.await();
                        }
                    } catch (InterruptedException | BrokenBarrierException e) {
                        fail("waiter: " + e);
                    }
                }, "waiter-" + t);
                thread.setDaemon(true);
                threads.add(thread);
            }
            threads.forEach(Thread::start);
        }

        /** Runs one batch on all 16 threads and returns the waits begun in it. */
        long batch(int roundsEach) throws Exception {
            rounds = roundsEach;
            batchWaits.set(0);
            for (Pair p : pairs) p.turn = 0;
            start.await();
            done.await();
            long waits = batchWaits.get();
            totalWaits += waits;
            return waits;
        }

        void quit() throws Exception {
            quit = true;
            start.await();
        }
    }

    // ---- thread churn --------------------------------------------------------------------------

    static long threadsStarted;

    /** Starts n short-lived threads and returns once each has ended (Thread.join waits on a monitor). */
    static void churn(int n) throws InterruptedException {
        Thread[] batch = new Thread[n];
        for (int i = 0; i < n; i++) {
            batch[i] = new Thread(() -> {
                byte[] garbage = new byte[1024];
                sink = garbage;
            }, "churn");
            batch[i].start();
        }
        for (Thread t : batch) t.join();
        threadsStarted += n;
    }

    static volatile Object sink;

    // ---- switching and reading -----------------------------------------------------------------

    static final ReentrantLock[] categoryLock = {new ReentrantLock(), new ReentrantLock(), new ReentrantLock(),
                                                 new ReentrantLock()};
    static final boolean[] held = new boolean[4];  // guarded by categoryLock
    static final AtomicLong toggles = new AtomicLong();
    static final AtomicLong reads = new AtomicLong();

    static int[] randomIds(SplittableRandom rnd) {
        int n = rnd.nextInt(9);
        int[] ids = new int[n];
        for (int i = 0; i < n; i++) {
            switch (rnd.nextInt(4)) {
                case 0: ids[i] = ALL_IDS[rnd.nextInt(ALL_IDS.length)]; break;  // of any category
                case 1: ids[i] = i > 0 ? ids[i - 1] : 19; break;  // repeated
                case 2: ids[i] = rnd.nextInt(-5, 40); break;  // foreign and near misses
                default: ids[i] = rnd.nextInt(); break;  // anything
            }
        }
        return ids;
    }

    /** Switches categories at random, leaving alone any category the controller holds. */
    static Thread toggler(long seed) {
        Thread t = new Thread(() -> {
            SplittableRandom rnd = new SplittableRandom(seed);
            while (!stopping) {
                int category = rnd.nextInt(20) == 0 ? rnd.nextInt() : rnd.nextInt(-1, 5);
                int[] ids = rnd.nextInt(10) == 0 ? null : randomIds(rnd);
                if (category >= 0 && category < 4) {
                    categoryLock[category].lock();
                    try {
                        if (!held[category]) JvmpiJni.setLevel(category, ids, rnd.nextInt());
                    } finally {
                        categoryLock[category].unlock();
                    }
                } else {
                    JvmpiJni.setLevel(category, ids, rnd.nextInt());
                }
                long n = toggles.incrementAndGet();
                // A short burst of tracing every few hundred switches.
                if (n % 400 == 0) JvmpiJni.setDebug(1 + rnd.nextInt(5));
                if (n % 400 == 10) JvmpiJni.setDebug(0);
                if ((n & 7) == 0) Thread.yield();
            }
            JvmpiJni.setDebug(0);
        }, "toggler");
        t.setDaemon(true);
        return t;
    }

    /** Checks one stat data array as Java receives it. */
    static void checkRecord(int id, long[] s) {
        if (s == null) {
            fail("getStatData(" + id + ") returned null");
            return;
        }
        if (s.length != 5) {
            fail("getStatData(" + id + ") has " + s.length + " elements");
            return;
        }
        long count = s[0], min = s[1], max = s[2], total = s[3], sumSq = s[4];
        boolean ok;
        if (count == 0) ok = min == -1 && max == 0 && total == 0 && sumSq == 0;
        else ok = count > 0 && min >= 0 && min <= max && sumSq >= 0
                && total >= min * count && total <= max * count;  // the mean lies between min and max
        if (!ok) fail("inconsistent record " + id + ": " + java.util.Arrays.toString(s));
    }

    static Thread reader(long seed) {
        Thread t = new Thread(() -> {
            SplittableRandom rnd = new SplittableRandom(seed);
            while (!stopping) {
                int id = rnd.nextInt(10) == 0 ? rnd.nextInt() : rnd.nextInt(9, 23);
                long value = JvmpiJni.getLong(id);
                boolean served = id == 11 || (id >= 14 && id <= 19);
                if (served ? value < 0 : value != -1) fail("getLong(" + id + ") = " + value);
                id = rnd.nextInt(10) == 0 ? rnd.nextInt() : rnd.nextInt(9, 23);
                long[] s = JvmpiJni.getStatData(id);
                if (id == 12 || id == 13 || id == 20) checkRecord(id, s);
                else if (s != null) fail("getStatData(" + id + ") is not null");
                long n = reads.addAndGet(2);
                if ((n & 63) == 0) Thread.yield();
                if ((n & 2047) == 0) pause(1);  // keeps the garbage, and so the collections, moderate
            }
        }, "reader");
        t.setDaemon(true);
        return t;
    }

    static void pause(long millis) {
        try {
            Thread.sleep(millis);  // a sleep is no monitor wait
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * Lets the JVM's own reference queue threads (Finalizer, Common-Cleaner) finish what start-up
     * left them, so that later collections wake none of them: on JDK 17 each wake-up ends in
     * another Object.wait, which would be counted in a monitor window. This program creates
     * nothing finalizable or cleanable afterwards.
     */
    static void settleStartup() {
        for (int i = 0; i < 3; i++) {
            System.gc();
            System.runFinalization();
            pause(50);
        }
    }

    static void hold(int category, boolean on) {
        categoryLock[category].lock();
        try {
            held[category] = on;
            // Alone on this category now: the call is applied before it returns.
            if (on) {
                // From off, so that every statistic of the category counts from the same moment.
                JvmpiJni.setLevel(category, new int[0], 0);
                JvmpiJni.setLevel(category, CATEGORY_IDS[category], 0);
            }
        } finally {
            categoryLock[category].unlock();
        }
    }

    static long count(int id) {
        return JvmpiJni.getLong(id);
    }

    static long records(int id) {
        long[] s = JvmpiJni.getStatData(id);
        checkRecord(id, s);
        return s == null ? 0 : s[0];
    }

    /**
     * Collections so far as {starts, interval samples, duration samples}, read twice 5 ms apart
     * with nothing moving in between. Starts and interval samples come from one handler and must
     * agree; durations may differ from starts by the boundary of the switch (a collection under
     * way when the events went on), by offset, which is null while that is not known yet.
     */
    static long[] collections(Long offset) throws InterruptedException {
        long[] last = null;
        for (int attempt = 0; attempt < 1000; attempt++) {
            long[] now = {count(11), records(12), records(13)};
            boolean paired = offset == null ? Math.abs(now[2] - now[0]) <= 1 : now[2] - now[0] == offset;
            if (now[0] == now[1] && paired && java.util.Arrays.equals(now, last)) return now;
            last = now;
            Thread.sleep(5);
        }
        fail("the collection counts never settled: " + java.util.Arrays.toString(last) + " offset " + offset);
        return last;
    }

    // ---- the two runs --------------------------------------------------------------------------

    static long lost;
    static long foreignWaits;
    static final java.lang.management.ThreadMXBean threadBean = java.lang.management.ManagementFactory.getThreadMXBean();

    /**
     * How often the JVM's reference queue threads have waited (ThreadMXBean counts each
     * Object.wait of theirs; on newer JDKs they park instead, which it counts too, so this bounds
     * their monitor waits from above).
     */
    static long referenceThreadWaits() {
        long n = 0;
        for (java.lang.management.ThreadInfo info : threadBean.getThreadInfo(threadBean.getAllThreadIds(), 0)) {
            if (info == null) continue;
            String name = info.getThreadName();
            if (name.equals("Finalizer") || name.equals("Common-Cleaner")) n += info.getWaitedCount();
        }
        return n;
    }

    static void stress(int seconds) throws Exception {
        long begin = System.nanoTime();
        long deadline = begin + seconds * 1_000_000_000L;
        settleStartup();
        Waiters waiters = new Waiters();
        List<Thread> background = new ArrayList<>();
        background.add(toggler(42));
        background.add(reader(7));
        background.add(reader(8));
        Thread collector = new Thread(() -> {
            // Forced collections now and then, and garbage for collections of the JVM's own choosing.
            long n = 0;
            while (!stopping) {
                for (int i = 0; i < 1000; i++) sink = new byte[512];
                if (++n % 100 == 0) System.gc();
                try {
                    Thread.sleep(5);  // a sleep is no monitor wait
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "collector");
        collector.setDaemon(true);
        background.add(collector);
        background.forEach(Thread::start);

        long monitorWindows = 0, threadWindows = 0, gcWindows = 0, forced = 0;
        long windowWaits = 0, windowThreads = 0, windowCollections = 0;
        for (int round = 0; System.nanoTime() < deadline && check.ok(); round++) {
            // Chaos: every category switching at random while everything runs.
            waiters.batch(200);
            churn(8);

            switch (round % 3) {
                case 0: {  // monitor waits, with no thread start or join meanwhile
                    hold(1, true);
                    long f0 = referenceThreadWaits();
                    long w0 = count(19), t0 = records(20);
                    long waits = waiters.batch(300);
                    long w1 = count(19), t1 = records(20);
                    long foreign = referenceThreadWaits() - f0;
                    hold(1, false);
                    lost += Math.max(0, waits - (w1 - w0));
                    // Exact, but for the JVM's own reference threads, which may wake after a
                    // collection and wait again: at most their waits may be added.
                    if (w1 - w0 < waits || w1 - w0 > waits + foreign)
                        fail("window: " + waits + " waits (+" + foreign + " by the JVM's reference threads), counted "
                                + (w1 - w0) + threads());
                    // Every counted wait has its start reading, so each also gives one sample.
                    if (t1 - t0 < waits || t1 - t0 > waits + foreign)
                        fail("window: " + waits + " waits (+" + foreign + "), " + (t1 - t0) + " wait time samples");
                    foreignWaits += foreign;
                    windowWaits += waits;
                    monitorWindows++;
                    break;
                }
                case 1: {  // threads that start and end
                    hold(2, true);
                    long s0 = count(17), e0 = count(18);
                    churn(64);
                    long s1 = count(17), e1 = count(18);
                    hold(2, false);
                    lost += Math.max(0, 64 - (s1 - s0)) + Math.max(0, 64 - (e1 - e0));
                    if (s1 - s0 != 64 || e1 - e0 != 64)
                        fail("window: 64 threads, counted " + (s1 - s0) + " started and " + (e1 - e0) + " ended");
                    windowThreads += 64;
                    threadWindows++;
                    break;
                }
                default: {  // collections, forced here and also whenever the JVM likes
                    hold(0, true);
                    long[] c0 = collections(null);
                    for (int i = 0; i < 3; i++) {
                        System.gc();
                        forced++;
                    }
                    // Every collection that started in the window has finished by the end read.
                    long[] c1 = collections(c0[2] - c0[0]);
                    hold(0, false);
                    long n = c1[0] - c0[0];
                    if (n < 3) {
                        fail("window: 3 forced collections, counted " + n);
                        lost += 3 - n;
                    }
                    windowCollections += n;
                    gcWindows++;
                    break;
                }
            }
        }
        stopping = true;
        for (Thread t : background) t.join(10_000);
        waiters.quit();
        for (Thread t : waiters.threads) t.join(10_000);
        double took = (System.nanoTime() - begin) / 1e9;
        long collections = GcLog.beanCollections();
        String figures = String.format(
                "threads %d waiting + %d started, %d monitor waits, %d collections (%d forced), %d toggles, %d reads,"
                        + " %.1f s; windows: %d monitor (%d waits), %d thread (%d threads), %d collection (%d"
                        + " collections, %d waits by the JVM's reference threads); lost updates %d",
                WAITERS, threadsStarted, waiters.totalWaits, collections, forced, toggles.get(), reads.get(), took,
                monitorWindows, windowWaits, threadWindows, windowThreads, gcWindows, windowCollections, foreignWaits,
                lost);
        verdict(figures, toggles.get() >= 2000 && monitorWindows > 0 && threadWindows > 0 && gcWindows > 0
                ? null : "too little done to judge (toggles " + toggles.get() + ")");
    }

    static void exact(int seconds) throws Exception {
        long begin = System.nanoTime();
        long deadline = begin + seconds * 1_000_000_000L;
        settleStartup();
        Waiters waiters = new Waiters();
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_MONITOR, new int[] {19, 20}, 0);
        long w0 = count(19), t0 = records(20);
        long waits = 0;
        while (waits < 1_000_000 && System.nanoTime() < deadline) waits += waiters.batch(2000);
        long w1 = count(19), t1 = records(20);
        waiters.quit();
        for (Thread t : waiters.threads) t.join(10_000);
        double took = (System.nanoTime() - begin) / 1e9;
        lost = Math.max(0, waits - (w1 - w0));
        if (w1 - w0 != waits) fail(waits + " waits, counted " + (w1 - w0));
        if (t1 - t0 != waits) fail(waits + " waits, " + (t1 - t0) + " wait time samples");
        String figures = String.format("%d threads, %d monitor waits, %d counted, %d timed, %.1f s; lost updates %d",
                WAITERS, waits, w1 - w0, t1 - t0, took, lost);
        verdict(figures, waits >= 1_000_000 ? null : "fewer than 10^6 waits within " + seconds + " s");
    }

    /** The JVM's threads outside this program, for a window that counted what nobody here did. */
    static String threads() {
        StringBuilder b = new StringBuilder();
        for (java.util.Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            String name = e.getKey().getName();
            if (name.startsWith("waiter-") || name.equals("toggler") || name.equals("reader") || name.equals("collector")
                    || name.equals("main")) continue;
            b.append("\n    ").append(name).append(' ').append(e.getKey().getState());
            StackTraceElement[] st = e.getValue();
            for (int i = 0; i < Math.min(4, st.length); i++) b.append("\n      at ").append(st[i]);
        }
        return b.toString();
    }

    static void verdict(String figures, String shortfall) {
        if (shortfall != null) fail(shortfall);
        Check.report(figures);
    }
}
