package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.List;
import launcher.Check;

/** Threads started and ended against the JVM's thread bean, and across switches of 17 and 18. */
final class ThreadScenarios {
    private ThreadScenarios() {}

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
}
