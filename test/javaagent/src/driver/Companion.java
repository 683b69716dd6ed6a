package driver;

import java.time.Duration;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The companion and its MXBean in real JVMs: each test starts the stock application (through the
 * probe) with {@code -agentpath} and {@code -javaagent} and judges what it prints, what the
 * MXBean shows and what the Java API counts.
 *
 * <p>Usage: {@code Companion <test>}, with the launcher's system properties and
 * {@code jvmprof.test.version} (the version the companion must report) and
 * {@code jvmprof.test.stockapp} (the application's own jar).
 */
public final class Companion {
    static final String MXBEAN = "com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";
    static final String VERSION = System.getProperty("jvmprof.test.version", "unknown");
    static final String REPORT = "jvmprof-agent: report uptime=";
    static final List<String> DEFAULT = List.of("GcCount", "GcInterval", "GcDuration", "ThreadsStarted",
            "ThreadsEnded", "MonitorWaits", "MonitorWaitTime", "MonitorContendedEnters", "MonitorContendedEnterTime",
            "MonitorContendedClasses", "Parks", "ParkTime", "ParkedClasses",
            "GcCpuTime", "GcPauseCpuTime", "CompilationCpuTime", "VmThreadCpuTime", "AllocatedBytes", "Safepoints",
            "TimeToSafepoint", "TimeAtSafepoint", "SafepointsUnseen");
    static final List<String> ALL = List.of("GcCount", "GcInterval", "GcDuration", "ObjectsAllocated",
            "ObjectsFreed", "ObjectsMoved", "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorWaitTime",
            "MonitorContendedEnters", "MonitorContendedEnterTime", "MonitorContendedClasses", "Parks", "ParkTime",
            "ParkedClasses", "GcCpuTime", "GcPauseCpuTime", "CompilationCpuTime", "VmThreadCpuTime", "AllocatedBytes",
            "Safepoints", "TimeToSafepoint", "TimeAtSafepoint", "SafepointsUnseen");
    static final Duration LIMIT = Duration.ofSeconds(60);

    private Companion() {}

    public static void main(String[] args) throws Exception {
        Check check = new Check(args[0]);
        new Suite()
            .test("mxbean-matches-the-api-inside", () -> inside(check))
            .test("mxbean-over-a-jmx-connector", () -> JmxRemote.run(check))
            .test("stock-jar-reports-at-exit", () -> StockJar.run(check))
            .test("options-take-effect", () -> Options.run(check, Options.GOOD))
            .test("a-bad-option-leaves-the-profiler-off", () -> Options.run(check, Options.BAD))
            .test("library-found-through-ld-library-path", () -> Starts.ldLibraryPath(check))
            .test("native-access-denied-profiles-all-the-same", 24, () -> Starts.nativeAccessDenied(check))
            .test("a-second-companion-changes-nothing", () -> Starts.givenTwice(check))
            .test("the-companion-counts-none-of-its-own-work", () -> OwnThreads.run(check))
            .test("the-page-file-cannot-be-turned-against-the-host", () -> PageTargets.run(check))
            .run(args);
        check.exit();
    }

    // The probe judges from inside the JVM, through the platform MBeanServer and the Java API.
    private static void inside(Check check) throws Exception {
        Result r = new Jvm().flags(Jvm.agentFlag(), companion(null), "-Djvmprof.test.version=" + VERSION)
                .run(LIMIT, "probe.Probe", "inside");
        check.that(r.passed(), "the probe inside the JVM failed:\n" + r.transcript());
    }

    /** The -javaagent flag; options null gives the bare jar. */
    static String companion(String options) {
        return "-javaagent:" + Jvm.companionJar() + (options == null ? "" : "=" + options);
    }

    /** The companion's start-up line for these statistics, with the report part when one was asked for. */
    static String startLine(List<String> enabled, String reportPart) {
        return "jvmprof-agent: profiling " + (enabled.isEmpty() ? "none" : String.join(", ", enabled))
                + "; MXBean " + MXBEAN + (reportPart == null ? "" : "; " + reportPart) + "; version " + VERSION;
    }

    /** The application ran to its end and the JVM ended cleanly. */
    static void ran(Check check, String what, Result r) {
        check.that(r.clean(), what + ": the JVM " + r.problem());
        check.that(r.stdout().contains("stockapp: worked"), what + ": the application did not run to its end");
    }

    static String line(List<String> out, String prefix) {
        return out.stream().filter(l -> l.startsWith(prefix)).findFirst().orElse(null);
    }

    /** "probe: api 11=3 12=3:t:s ..." by statistic name, the sample count for a time statistic; null if unavailable. */
    static Map<String, Long> api(List<String> out) {
        String line = line(out, "probe: api");
        if (line == null || line.equals("probe: api unavailable")) return null;
        Map<String, Long> values = new LinkedHashMap<>();
        for (String item : line.substring("probe: api ".length()).split(" ")) {
            String[] kv = item.split("=");
            values.put(ALL.get(Integer.parseInt(kv[0]) - 11), Long.parseLong(kv[1].split(":")[0]));
        }
        return values;
    }
}
