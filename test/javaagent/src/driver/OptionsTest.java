package driver;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The companion's options at work, one fresh JVM per case: what it says on standard error, what the
 * MXBean shows, what the Java API counts, the agent's trace texts and the periodic report.
 * A bad option must leave exactly one error line and an application that runs to its end with
 * nothing switched on.
 *
 * <p>Usage: {@code OptionsTest good|bad <agent library> <companion jar> <class path>}.
 */
public final class OptionsTest {
    static final List<String> DEFAULT = List.of("GcCount", "GcInterval", "GcDuration", "ThreadsStarted",
            "ThreadsEnded", "MonitorWaits", "MonitorWaitTime");
    static final List<String> ALL = List.of("GcCount", "GcInterval", "GcDuration", "ObjectsAllocated",
            "ObjectsFreed", "ObjectsMoved", "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorWaitTime");
    static final String REPORT = "jvmprof-agent: report uptime=";
    /** The project's version, which the companion's manifest carries. */
    static final String VERSION = System.getProperty("jvmprof.test.version", "unknown");
    static final String UNKNOWN = "^jvmprof-agent: unknown option \"%s\"; the options are stats=LIST, debug\\[=on\\|off\\], "
            + "report=INTERVAL\\|off, format=line\\|table; the profiler stays off$";
    static final String NOT_A_STATISTIC = "^jvmprof-agent: bad option \"%s\": \"%s\" is not a statistic; use a '\\+'-separated"
            + " list of gc, monitor, thread, object, all, none, identifiers 11 to 20 or statistic names .*; the profiler stays off$";

    /**
     * One run. enabled null: the profiler must be inactive (no MXBean, nothing counted). error
     * null: the companion's one line is its start-up summary; otherwise a pattern for it.
     */
    record Case(String name, boolean agentpath, String options, String error, List<String> enabled,
                boolean debug, String report) {
        static Case good(String name, String options, List<String> enabled, boolean debug, String report) {
            return new Case(name, true, options, null, enabled, debug, report);
        }

        static Case bad(String options, String error) {
            return new Case(options, true, options, error, null, false, null);
        }
    }

    // What the options do in a running JVM; their parsing and error texts are unit-tested.
    static final List<Case> GOOD = List.of(
        Case.good("no options", null, DEFAULT, false, null),
        Case.good("category and identifier", "stats=monitor+17", List.of("ThreadsStarted", "MonitorWaits", "MonitorWaitTime"), false, null),
        Case.good("all and debug", "stats=all,debug", ALL, true, null),
        Case.good("line report", "debug=off,report=100ms", DEFAULT, false, "line"),
        Case.good("table report", "stats=thread,report=100ms,format=table", List.of("ThreadsStarted", "ThreadsEnded"), false, "table"),
        new Case("without -agentpath", false, "report=100ms",
                "^jvmprof-agent: the native agent is not active, so the companion does nothing \\(profiling agent not loaded: .*\\)$",
                null, false, null));

    // A bad option anywhere leaves everything off, the good options before it too.
    static final List<Case> BAD = List.of(
        Case.bad("report=100ms,debug,bogus=1", String.format(UNKNOWN, "bogus=1")),
        Case.bad("stats=gc+foo", String.format(NOT_A_STATISTIC, "stats=gc\\+foo", "foo")));

    public static void main(String[] args) throws Exception {
        List<Case> cases = args[0].equals("good") ? GOOD : BAD;
        String lib = args[1];
        String jar = args[2];
        String cp = args[3];
        // Two cases at a time keep the group within a few seconds; each result is printed whole, in table order.
        ExecutorService pool = Executors.newFixedThreadPool(2);
        List<Future<String>> results = new ArrayList<>();
        for (Case c : cases) results.add(pool.submit(() -> run(c, lib, jar, cp)));
        List<String> failures = new ArrayList<>();
        for (int i = 0; i < cases.size(); i++) {
            String result = results.get(i).get();
            System.err.println(result);
            if (result.startsWith("FAIL")) failures.add(cases.get(i).name);
        }
        pool.shutdown();
        System.err.println(failures.isEmpty() ? "PASS" : "FAILED: " + failures);
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    static String run(Case c, String lib, String jar, String cp) throws Exception {
        // Reports need the application to outlive a few intervals; the others end at once.
        Child child = new Child(c.agentpath ? lib : null, jar, c.options, List.of(),
                Child.probe(cp, "summary", c.report != null ? "500" : "0"));
        int exit = child.finish(60);
        List<String> problems = check(c, exit, child.stdout(), child.stderr());
        if (problems.isEmpty()) return "ok   " + c.name + " [" + c.options + "]";
        return "FAIL " + c.name + " [" + c.options + "]\n       " + String.join("\n       ", problems)
                + "\n" + child.transcript();
    }

    static List<String> check(Case c, int exit, List<String> out, List<String> err) {
        List<String> p = new ArrayList<>();
        if (exit != 0) p.add("exit status " + exit);
        if (!out.contains("stockapp: worked")) p.add("the application did not run to its end");

        // Standard error: the companion's one line and nothing else (no warning, no stack trace).
        if (err.size() != 1) {
            p.add("expected exactly one line on standard error, got " + err.size());
        } else if (c.error != null) {
            if (!Pattern.compile(c.error).matcher(err.get(0)).find()) p.add("error line does not match " + c.error);
        } else {
            String expected = "jvmprof-agent: profiling " + (c.enabled.isEmpty() ? "none" : String.join(", ", c.enabled))
                    + "; MXBean com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler" + (c.report != null ? "; report every 100 ms" : "")
                    + "; version " + VERSION;
            if (!err.get(0).equals(expected)) p.add("start-up line: expected \"" + expected + "\"");
        }

        String mbean = line(out, "probe: mbean ");
        String expectedMbean = c.enabled == null ? "probe: mbean absent"
                : "probe: mbean enabled=" + String.join(",", c.enabled) + " debug=" + c.debug;
        if (!expectedMbean.equals(mbean)) p.add("expected \"" + expectedMbean + "\", got \"" + mbean + "\"");

        Map<String, Long> api = api(line(out, "probe: api"));
        if (!c.agentpath) {
            if (api != null) p.add("the Java API is available without -agentpath");
        } else if (api == null) {
            p.add("no values from the Java API");
        } else {
            for (int i = 0; i < ALL.size(); i++) {
                String stat = ALL.get(i);
                boolean fed = c.enabled != null && c.enabled.contains(stat) && !stat.startsWith("Objects");
                long v = api.get(stat);
                // The collection events feed all three GC statistics, so one that is on keeps the others moving.
                if (!fed && stat.startsWith("Gc") && c.enabled != null && c.enabled.stream().anyMatch(e -> e.startsWith("Gc"))) {
                    continue;
                }
                if (fed ? v <= 0 : v != 0) p.add(stat + " (" + (11 + i) + ") is " + v + (fed ? ", not counted" : ", but it is off"));
            }
        }

        boolean traced = out.stream().anyMatch(l -> l.startsWith("OrvandaleJvmProfiler> JVM Profiler has been notified of"));
        if (traced != c.debug) p.add(c.debug ? "no trace texts although debug is on" : "trace texts although debug is off");

        List<Integer> headers = new ArrayList<>();
        for (int i = 0; i < out.size(); i++) {
            if (out.get(i).startsWith(REPORT)) headers.add(i);
        }
        if (c.report == null) {
            if (!headers.isEmpty()) p.add("a report although none was asked for");
        } else if (headers.size() < 2) {
            p.add("expected a periodic report and the one at exit, got " + headers.size() + " report(s)");
        } else if (api != null) {
            // The last report is written at exit, after the probe read the API: it can only be higher.
            int last = headers.get(headers.size() - 1);
            Map<String, Long> reported = c.report.equals("line") ? reportLine(out.get(last)) : reportTable(out, last);
            if (!new ArrayList<>(reported.keySet()).equals(c.enabled)) {
                p.add("the report shows " + reported.keySet() + ", not the enabled " + c.enabled);
            }
            for (Map.Entry<String, Long> e : reported.entrySet()) {
                if (e.getValue() < api.get(e.getKey()) || (api.get(e.getKey()) > 0) != (e.getValue() > 0)) {
                    p.add("reported " + e.getKey() + "=" + e.getValue() + " but the API read " + api.get(e.getKey()) + " before");
                }
            }
        }
        return p;
    }

    static String line(List<String> out, String prefix) {
        for (String l : out) {
            if (l.startsWith(prefix)) return l;
        }
        return null;
    }

    /** "probe: api 11=3 12=3:t:s ..." by statistic name, the sample count for a time statistic; null if unavailable. */
    static Map<String, Long> api(String line) {
        if (line == null || line.equals("probe: api unavailable")) return null;
        Map<String, Long> values = new LinkedHashMap<>();
        for (String item : line.substring("probe: api ".length()).split(" ")) {
            String[] kv = item.split("=");
            values.put(ALL.get(Integer.parseInt(kv[0]) - 11), Long.parseLong(kv[1].split(":")[0]));
        }
        return values;
    }

    private static final Pattern ITEM = Pattern.compile(" (\\w+)(?:=(\\d+)|\\{count=(\\d+)[^}]*\\})");

    static Map<String, Long> reportLine(String line) {
        Map<String, Long> values = new LinkedHashMap<>();
        Matcher m = ITEM.matcher(line.substring(line.indexOf(' ', REPORT.length())));
        while (m.find()) values.put(m.group(1), Long.parseLong(m.group(2) != null ? m.group(2) : m.group(3)));
        return values;
    }

    static Map<String, Long> reportTable(List<String> out, int header) {
        Map<String, Long> values = new LinkedHashMap<>();
        // The header, the column titles, then one indented row per statistic: name, id, count, ...
        for (int i = header + 2; i < out.size() && out.get(i).startsWith("  "); i++) {
            String[] cols = out.get(i).trim().split("\\s+");
            values.put(cols[0], Long.parseLong(cols[2]));
        }
        return values;
    }
}
