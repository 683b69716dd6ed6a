package probe;

import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.RuntimeMBeanException;
import javax.management.openmbean.CompositeData;
import launcher.Check;
import launcher.GcLog;
import stockapp.StockApp;

/**
 * Runs the stock application in a JVM started with both flags and looks at the profiler from
 * inside, as any application or monitoring library would: through the platform MBeanServer by
 * name, with no compile-time knowledge of the companion. It compares with the Java API
 * (JvmpiJni) of the same process.
 *
 * <p>Modes: {@code inside} checks and exits non-zero on failure; {@code summary [ms]} prints what
 * it sees for a launcher to judge, after sleeping ms; {@code serve} prints "probe: ready" and
 * then the API's values for every "snap" line on standard input, until it closes.
 */
public final class Probe {
    static final String NAME = "com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";
    static final int[] COUNTERS = {11, 14, 15, 16, 17, 18, 19};
    static final int[] TIMES = {12, 13, 20};
    static final String[] ATTRIBUTE = new String[21];

    static {
        String[] names = {"GcCount", "GcInterval", "GcDuration", "ObjectsAllocated", "ObjectsFreed",
            "ObjectsMoved", "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorWaitTime"};
        for (int id = 11; id <= 20; id++) ATTRIBUTE[id] = names[id - 11];
    }

    private static final Check check = new Check("inside");

    public static void main(String[] args) throws Exception {
        StockApp.main(new String[0]);
        switch (args[0]) {
            case "inside" -> inside();
            case "summary" -> summary(args.length > 1 ? Long.parseLong(args[1]) : 0);
            case "serve" -> serve();
            case "idle" -> idle(Long.parseLong(args[1]));
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /** The API's value of a statistic: a counter, or the count of a time statistic's samples. */
    static long api(int id) {
        if (isTime(id)) return JvmpiJni.getStatData(id)[0];
        return JvmpiJni.getLong(id);
    }

    static boolean isTime(int id) {
        return id == 12 || id == 13 || id == 20;
    }

    /** "probe: api 11=3 12=3 ..." with the sample count for a time statistic. */
    static String apiLine() {
        if (!JvmpiJni.isLoaded()) return "probe: api unavailable";
        StringBuilder b = new StringBuilder("probe: api");
        for (int id = 11; id <= 20; id++) {
            b.append(' ').append(id).append('=').append(api(id));
            if (isTime(id)) {
                long[] d = JvmpiJni.getStatData(id);
                b.append(':').append(d[3]).append(':').append(d[4]);  // total and sumSq, for the sandwich
            }
        }
        return b.toString();
    }

    private static void summary(long sleepMillis) throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(NAME);
        if (server.isRegistered(name)) {
            String[] on = (String[]) server.getAttribute(name, "EnabledStatistics");
            System.out.println("probe: mbean enabled=" + String.join(",", on)
                    + " debug=" + server.getAttribute(name, "Debug"));
        } else {
            System.out.println("probe: mbean absent");
        }
        System.out.println("probe: library " + JvmpiJni.library().binding());
        // Read before the API: every collection counted here has been sent to the agent by then.
        System.out.println("probe: jvm collections " + GcLog.beanCollections());
        System.out.println(apiLine());
        System.out.flush();
        Thread.sleep(sleepMillis);
    }

    /** The counts after the application's work, then after it has idled that long (sleeping: no wait of its own). */
    private static void idle(long millis) throws Exception {
        // The JVM's own threads answer the application's collections (the cleaner waits again): let them settle.
        Thread.sleep(1000);
        System.out.println("probe: worked " + apiLine() + contention());
        System.out.println("probe: contended after the work " + JvmProfiler.contendedClasses().entries());
        System.out.flush();
        Thread.sleep(millis);
        System.out.println("probe: idled " + apiLine() + contention());
        System.out.println("probe: contended after the spell " + JvmProfiler.contendedClasses().entries());
        System.out.flush();
    }

    /** " 21=N 22=N 23=N": the contended enters, their timed samples and the class table's enters. */
    private static String contention() {
        return " 21=" + JvmProfiler.counter(Statistic.MONITOR_CONTENDED_ENTERS)
                + " 22=" + JvmProfiler.timeStat(Statistic.MONITOR_CONTENDED_ENTER_TIME).count()
                + " 23=" + JvmProfiler.contendedClasses().totalCount()
                + " 24=" + JvmProfiler.counter(Statistic.PARKS)
                + " 25=" + JvmProfiler.timeStat(Statistic.PARK_TIME).count()
                + " 26=" + JvmProfiler.parkedClasses().totalCount();
    }

    private static void serve() throws Exception {
        System.out.println("probe: ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            if (line.equals("snap")) {
                System.out.println(apiLine());
                System.out.flush();
            }
        }
    }

    private static void inside() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(NAME);
        check.that(server.isRegistered(name), NAME + " is registered");
        check.that(Boolean.TRUE.equals(server.getAttribute(name, "AgentActive")), "AgentActive");
        String version = System.getProperty("jvmprof.test.version", "unknown");
        check.that(version.equals(server.getAttribute(name, "Version")), "Version is " + version + ": " + server.getAttribute(name, "Version"));
        check.that(Arrays.asList((String[]) server.getAttribute(name, "EnabledStatistics")).equals(List.of(
                "GcCount", "GcInterval", "GcDuration", "ThreadsStarted", "ThreadsEnded", "MonitorWaits",
                "MonitorWaitTime", "MonitorContendedEnters", "MonitorContendedEnterTime", "MonitorContendedClasses",
                "Parks", "ParkTime", "ParkedClasses", "GcCpuTime", "GcPauseCpuTime", "CompilationCpuTime", "VmThreadCpuTime",
                "AllocatedBytes", "Safepoints", "TimeToSafepoint", "TimeAtSafepoint", "SafepointsUnseen")),
                "by default every statistic with an event source is on, the object counters off");
        // The contended enters: the MBean's count and time against the API's, and the classes by name.
        long contendedBefore = (Long) server.getAttribute(name, "MonitorContendedEnters");
        long contendedApi = JvmProfiler.counter(Statistic.MONITOR_CONTENDED_ENTERS);
        long contendedAfter = (Long) server.getAttribute(name, "MonitorContendedEnters");
        check.that(contendedBefore <= contendedApi && contendedApi <= contendedAfter, "MonitorContendedEnters: MBean "
                + contendedBefore + " <= API " + contendedApi + " <= MBean " + contendedAfter);
        CompositeData[] classes = (CompositeData[]) server.getAttribute(name, "MonitorContendedClasses");
        check.that(classes.length >= 1 && "(other classes)".equals(classes[classes.length - 1].get("name")),
                "MonitorContendedClasses ends with the other classes: " + Arrays.toString(classes));
        check.that(((CompositeData) server.getAttribute(name, "MonitorContendedEnterTime")).get("count") instanceof Long,
                "MonitorContendedEnterTime is a time statistic");

        // Counters only grow while the statistics stay on: MBean before <= API <= MBean after.
        for (int id = 11; id <= 20; id++) {
            long before = mbean(server, name, id);
            long api = api(id);
            long after = mbean(server, name, id);
            check.that(before <= api && api <= after, ATTRIBUTE[id] + ": MBean " + before + " <= API " + api + " <= MBean " + after);
        }
        for (int id : TIMES) composite(server, name, id);

        // The JVM's own count, not StockApp's System.gc() calls: one that meets a thread in a JNI
        // critical region returns without collecting. Under Serial and G1 (the default
        // collectors) the agent counts at least the beans' collections.
        long jvm = GcLog.beanCollections();
        check.that(JvmpiJni.getLong(11) >= jvm, "GcCount >= the JVM's " + jvm + ": " + JvmpiJni.getLong(11));
        check.that(api(13) >= jvm, "GcDuration count >= the JVM's " + jvm + ": " + api(13));
        long started = JvmpiJni.getLong(17);
        long ended = JvmpiJni.getLong(18);
        check.that(ended >= StockApp.ENDING_THREADS && started - ended >= StockApp.PARKED_THREADS,
                "threads: started " + started + " - ended " + ended + " >= " + StockApp.PARKED_THREADS);
        check.that(JvmpiJni.getLong(19) >= StockApp.WAITS && api(20) >= StockApp.WAITS,
                "monitor waits >= " + StockApp.WAITS + ": " + JvmpiJni.getLong(19) + ", timed " + api(20));
        for (int id = 14; id <= 16; id++) check.that(mbean(server, name, id) == 0, ATTRIBUTE[id] + " is 0");

        operations(server, name);
        check.exit();
    }

    // The operations go through setLevel: what they switch shows in the API's values.
    private static void operations(MBeanServer server, ObjectName name) throws Exception {
        long jvm = GcLog.beanCollections();
        invoke(server, name, "disable", "monitor");
        check.that(!enabled(server, name).contains("MonitorWaits"), "disable(monitor) takes MonitorWaits out");
        check.that(JvmpiJni.getLong(19) == 0 && JvmpiJni.getStatData(20)[0] == 0, "disable(monitor) resets 19 and 20");
        check.that(JvmpiJni.getLong(11) >= jvm, "disable(monitor) leaves the GC count");

        invoke(server, name, "enable", "19");
        Object lock = new Object();
        synchronized (lock) {
            lock.wait(2);
        }
        check.that(JvmpiJni.getLong(19) >= 1, "enable(19) counts waits again: " + JvmpiJni.getLong(19));
        check.that(JvmpiJni.getStatData(20)[0] == 0, "enable(19) leaves 20 off");
        check.that(enabled(server, name).equals(new TreeSet<>(List.of("GcCount", "GcInterval", "GcDuration",
                "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorContendedEnters", "MonitorContendedEnterTime",
                "MonitorContendedClasses", "Parks", "ParkTime", "ParkedClasses", "GcCpuTime", "GcPauseCpuTime",
                "CompilationCpuTime", "VmThreadCpuTime", "AllocatedBytes", "Safepoints", "TimeToSafepoint", "TimeAtSafepoint",
                "SafepointsUnseen"))),
                "EnabledStatistics after enable(19): " + enabled(server, name));

        long startedBefore = JvmpiJni.getLong(17);
        invoke(server, name, "reset", "ThreadsStarted");
        long startedAfter = JvmpiJni.getLong(17);
        check.that(startedAfter < startedBefore, "reset(ThreadsStarted): " + startedBefore + " -> " + startedAfter);
        check.that(JvmpiJni.getLong(18) >= StockApp.ENDING_THREADS, "reset(ThreadsStarted) leaves ThreadsEnded");
        Thread t = new Thread(() -> { });
        t.start();
        t.join();
        check.that(JvmpiJni.getLong(17) > startedAfter, "after reset ThreadsStarted still counts");

        try {
            invoke(server, name, "enable", "gc+bogus");
            check.fail("enable(gc+bogus) is refused");
        } catch (RuntimeMBeanException e) {
            check.that(e.getCause() instanceof IllegalArgumentException && e.getCause().getMessage().contains("\"bogus\""),
                    "enable(gc+bogus) names the bad item: " + e.getCause());
        }
        server.setAttribute(name, new javax.management.Attribute("Debug", true));
        check.that(Boolean.TRUE.equals(server.getAttribute(name, "Debug")), "Debug can be set");
        server.setAttribute(name, new javax.management.Attribute("Debug", false));
        distributionsStayCurrent(server, name);
    }

    // A snapshot reads a distribution again only when its record has moved: each must hold at
    // least the samples of the record read before it and at most those of a record read after
    // it, across new waits and a reset alike.
    private static void distributionsStayCurrent(MBeanServer server, ObjectName name) throws Exception {
        Object lock = new Object();
        invoke(server, name, "enable", "MonitorWaits+MonitorWaitTime");
        long last = -1;
        for (String step : List.of("unchanged", "waits", "reset", "unchanged after the reset", "waits after the reset")) {
            if (step.startsWith("waits")) {
                for (int i = 0; i < 5; i++) {
                    Thread.currentThread().interrupt();
                    synchronized (lock) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            // the wait and its end are counted without blocking
                        }
                    }
                }
            }
            if (step.equals("reset")) invoke(server, name, "reset", "MonitorWaitTime");
            var snapshot = JvmProfiler.snapshot(Set.of(Statistic.MONITOR_WAIT_TIME));
            long record = snapshot.timeStat(Statistic.MONITOR_WAIT_TIME).count();
            long samples = snapshot.distribution(Statistic.MONITOR_WAIT_TIME).count();
            long after = JvmpiJni.getStatData(20)[0];
            check.that(record <= samples && samples <= after, step + ": the distribution holds " + samples
                    + " samples beside a record of " + record + " and " + after + " read after it");
            if (step.startsWith("waits")) check.that(record >= last + 5, step + ": " + record + " waits after " + last);
            last = record;
        }
    }

    private static Set<String> enabled(MBeanServer server, ObjectName name) throws Exception {
        return new TreeSet<>(Arrays.asList((String[]) server.getAttribute(name, "EnabledStatistics")));
    }

    private static void invoke(MBeanServer server, ObjectName name, String op, String arg) throws Exception {
        server.invoke(name, op, new Object[] {arg}, new String[] {String.class.getName()});
    }

    /** A counter attribute, or the count of a time statistic's CompositeData. */
    static long mbean(MBeanServer server, ObjectName name, int id) throws Exception {
        Object v = server.getAttribute(name, ATTRIBUTE[id]);
        return isTime(id) ? (Long) ((CompositeData) v).get("count") : (Long) v;
    }

    private static void composite(MBeanServer server, ObjectName name, int id) throws Exception {
        CompositeData d = (CompositeData) server.getAttribute(name, ATTRIBUTE[id]);
        String what = ATTRIBUTE[id];
        check.that(d.getCompositeType().keySet().equals(Set.of("count", "min", "max", "total", "sumSq", "mean", "stddev",
                "p50Micros", "p90Micros", "p99Micros", "p999Micros", "maxMicros")), what + " items: " + d.getCompositeType().keySet());
        long[] micros = {(Long) d.get("p50Micros"), (Long) d.get("p90Micros"), (Long) d.get("p99Micros"),
            (Long) d.get("p999Micros"), (Long) d.get("maxMicros")};
        check.that(micros[0] > 0 && micros[0] <= micros[1] && micros[1] <= micros[2] && micros[2] <= micros[3]
                && micros[3] <= micros[4], what + " percentiles in order up to the largest: " + Arrays.toString(micros));
        long count = (Long) d.get("count");
        long total = (Long) d.get("total");
        long sumSq = (Long) d.get("sumSq");
        double mean = (Double) d.get("mean");
        double stddev = (Double) d.get("stddev");
        check.that(count > 0, what + " has samples");
        check.that(Math.abs(mean - (double) total / count) < 1e-9, what + " mean " + mean + " = " + total + " / " + count);
        double variance = Math.max(0, (double) sumSq / count - mean * mean);
        check.that(Math.abs(stddev - Math.sqrt(variance)) < 1e-6, what + " stddev " + stddev);
        long min = (Long) d.get("min");
        long max = (Long) d.get("max");
        check.that(0 <= min && min <= mean + 1e-9 && mean <= max + 1e-9, what + " min " + min + " <= mean <= max " + max);
        // The composite holds one reading: the same five values as one getStatData call.
        long[] api = JvmpiJni.getStatData(id);
        CompositeData again = (CompositeData) server.getAttribute(name, ATTRIBUTE[id]);
        check.that(api[0] >= count && (Long) again.get("count") >= api[0], what + " count agrees with the API");
        if ((Long) again.get("count") == count) {
            check.that(Arrays.equals(api, new long[] {count, min, max, total, sumSq}), what + " " + Arrays.toString(api)
                    + " = MBean " + d.values());
        }
    }
}
