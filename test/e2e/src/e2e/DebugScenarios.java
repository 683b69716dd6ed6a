package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;

/** The debug texts: the launcher checks standard output between the markers written here. */
final class DebugScenarios {
    private DebugScenarios() {}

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
}
