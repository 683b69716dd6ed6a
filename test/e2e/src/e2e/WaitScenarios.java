package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import launcher.Check;

/** Monitor waits counted and timed, against JDK Flight Recorder, and only from waits begun while on. */
final class WaitScenarios {
    private WaitScenarios() {}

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
            expectNoSample(c.what(), s);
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

    private static void expectNoSample(String what, Sleeper s) throws InterruptedException {
        StatData time = stat(20);
        Check.report(what + ": wait time {" + time + "}, waits " + get(19));
        check.equal(0, time.count(), what + ": no sample from a wait that began earlier");
        check.that(time.max() < 3_600_000, what + ": no epoch-sized sample: " + time);
        level(JvmpiJni.CATEGORY_MONITOR);
        s.thread.join();
    }
}
