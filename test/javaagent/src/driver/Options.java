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
import launcher.Check;
import launcher.Jvm;
import launcher.Result;

/**
 * The companion's options at work, one fresh JVM per case: what it says on standard error, what
 * the MXBean shows, what the Java API counts, the agent's trace texts and the periodic report.
 * Their parsing and error texts are unit-tested; these are the cases that need a JVM.
 */
final class Options {
    private Options() {}

    /**
     * One run. enabled null: the profiler must be inactive (no MXBean, nothing counted). error
     * null: the companion's one line is its start-up line; otherwise a pattern for it.
     */
    record Case(String name, boolean agentpath, String options, String error, List<String> enabled,
                boolean debug, String report) {
        static Case good(String name, String options, List<String> enabled, boolean debug, String report) {
            return new Case(name, true, options, null, enabled, debug, report);
        }

        static Case bad(String options, String error) {
            return new Case(options, true, options, "^jvmprof-agent: " + error + "; the profiler stays off$", null, false, null);
        }
    }

    static final List<Case> GOOD = List.of(
        Case.good("no options", null, Companion.DEFAULT, false, null),
        Case.good("category and identifier", "stats=monitor+17", List.of("ThreadsStarted", "MonitorWaits", "MonitorWaitTime"), false, null),
        Case.good("all and debug", "stats=all,debug", Companion.ALL, true, null),
        Case.good("line report", "debug=off,report=100ms", Companion.DEFAULT, false, "line"),
        Case.good("table report", "stats=thread,report=100ms,format=table", List.of("ThreadsStarted", "ThreadsEnded"), false, "table"),
        new Case("without -agentpath", false, "report=100ms",
                "^jvmprof-agent: the native agent is not active, so the companion does nothing \\(profiling agent not loaded: .*\\)$",
                null, false, null));

    // A bad option anywhere leaves everything off, the good options before it too.
    static final List<Case> BAD = List.of(
        Case.bad("report=100ms,debug,bogus=1", "unknown option \"bogus=1\"; the options are .*"),
        Case.bad("stats=gc+foo", "bad option \"stats=gc\\+foo\": \"foo\" is not a statistic; use .*"));

    static void run(Check check, List<Case> cases) throws Exception {
        // Two cases at a time keep the group within a few seconds.
        ExecutorService pool = Executors.newFixedThreadPool(2);
        List<Future<?>> runs = new ArrayList<>();
        for (Case c : cases) runs.add(pool.submit(() -> one(check, c)));
        for (Future<?> f : runs) f.get();
        pool.shutdown();
    }

    private static Void one(Check check, Case c) throws Exception {
        Jvm jvm = new Jvm();
        if (c.agentpath()) jvm.flags(Jvm.agentFlag());
        jvm.flags(Companion.companion(c.options()));
        // Reports need the application to outlive a few intervals; the others end at once.
        Result r = jvm.run(Companion.LIMIT, "probe.Probe", "summary", c.report() != null ? "500" : "0");
        Scoped scoped = new Scoped(check, c.name() + " [" + c.options() + "]");
        judge(scoped, c, r);
        if (scoped.failed > 0) System.err.println(scoped.name + ":\n" + r.transcript());
        return null;
    }

    private static void judge(Scoped check, Case c, Result r) {
        List<String> out = r.stdout();
        List<String> err = r.stderr();
        check.that(r.clean(), "the JVM " + r.problem());
        check.that(out.contains("stockapp: worked"), "the application did not run to its end");

        // Standard error: the companion's one line and nothing else (no warning, no stack trace).
        if (err.size() != 1) {
            check.that(false, "expected exactly one line on standard error, got " + err);
        } else if (c.error() != null) {
            check.that(Pattern.compile(c.error()).matcher(err.get(0)).find(), "error line does not match " + c.error());
        } else {
            String expected = Companion.startLine(c.enabled(), c.report() != null ? "report every 100 ms" : null);
            check.that(err.get(0).equals(expected), "start-up line: expected \"" + expected + "\"");
        }

        String mbean = Companion.line(out, "probe: mbean ");
        String expectedMbean = c.enabled() == null ? "probe: mbean absent"
                : "probe: mbean enabled=" + String.join(",", c.enabled()) + " debug=" + c.debug();
        check.that(expectedMbean.equals(mbean), "expected \"" + expectedMbean + "\", got \"" + mbean + "\"");

        Map<String, Long> api = Companion.api(out);
        if (!c.agentpath()) {
            check.that(api == null, "the Java API is available without -agentpath");
        } else if (api == null) {
            check.that(false, "no values from the Java API");
        } else {
            long jvm = Long.parseLong(Companion.line(out, "probe: jvm collections ").substring("probe: jvm collections ".length()));
            // The API line holds the ten statistics of JvmpiJni (StockApp contends for no monitor).
            for (String stat : api.keySet()) {
                boolean fed = c.enabled() != null && c.enabled().contains(stat) && !stat.startsWith("Objects");
                long v = api.get(stat);
                if (stat.startsWith("Gc")) {
                    // The collection events feed all three GC statistics, so one that is on keeps the others moving.
                    if (!fed && c.enabled() != null && c.enabled().stream().anyMatch(e -> e.startsWith("Gc"))) continue;
                    // Counted against the JVM's own beans, read just before.
                    if (fed) {
                        check.that(v >= jvm, stat + " is " + v + ", the JVM counted " + jvm + " collections");
                        continue;
                    }
                }
                check.that(fed ? v > 0 : v == 0, stat + " is " + v + (fed ? ", not counted" : ", but it is off"));
            }
        }

        boolean traced = out.stream().anyMatch(l -> l.startsWith("OrvandaleJvmProfiler> JVM Profiler has been notified of"));
        check.that(traced == c.debug(), c.debug() ? "no trace texts although debug is on" : "trace texts although debug is off");

        List<Integer> headers = new ArrayList<>();
        for (int i = 0; i < out.size(); i++) {
            if (out.get(i).startsWith(Companion.REPORT)) headers.add(i);
        }
        if (c.report() == null) {
            check.that(headers.isEmpty(), "a report although none was asked for");
        } else if (headers.size() < 2) {
            check.that(false, "expected a periodic report and the one at exit, got " + headers.size() + " report(s)");
        } else if (api != null) {
            // The last report is written at exit, after the probe read the API: it can only be higher.
            int last = headers.get(headers.size() - 1);
            Map<String, Long> reported = c.report().equals("line") ? reportLine(out.get(last)) : reportTable(out, last);
            check.that(new ArrayList<>(reported.keySet()).equals(c.enabled()),
                    "the report shows " + reported.keySet() + ", not the enabled " + c.enabled());
            // A collection put off past the probe's read may still come before the last report.
            reported.forEach((stat, value) -> check.that(!api.containsKey(stat) || value >= api.get(stat)
                            && (stat.startsWith("Gc") || (api.get(stat) > 0) == (value > 0)),
                    "reported " + stat + "=" + value + " but the API read " + api.get(stat) + " before"));
        }
    }

    /** The failures of one case, named after it. */
    private static final class Scoped {
        final Check check;
        final String name;
        int failed;

        Scoped(Check check, String name) {
            this.check = check;
            this.name = name;
        }

        void that(boolean ok, String what) {
            if (ok) return;
            failed++;
            check.fail(name + ": " + what);
        }
    }

    private static final Pattern ITEM = Pattern.compile(" (\\w+)(?:=(\\d+)|\\{count=(\\d+)[^}]*\\})");

    static Map<String, Long> reportLine(String line) {
        Map<String, Long> values = new LinkedHashMap<>();
        Matcher m = ITEM.matcher(line.substring(line.indexOf(' ', Companion.REPORT.length())));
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
