package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import launcher.Check;

/** Virtual threads: their waits counted and timed, their starts and ends not sent. */
final class VirtualThreadScenarios {
    private VirtualThreadScenarios() {}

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
