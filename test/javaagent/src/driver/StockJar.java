package driver;

import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;

/**
 * The two flags in front of a plain {@code -jar app.jar}, nothing else on the command line: the
 * application runs to its end and the report at exit shows its work.
 */
final class StockJar {
    private StockJar() {}

    static void run(Check check) throws Exception {
        String jar = System.getProperty("jvmprof.test.stockapp");
        Result r = new Jvm().flags(Jvm.agentFlag(), Companion.companion("report=1m"))
                .startWith(List.of("-jar", jar)).finish(Companion.LIMIT);
        Companion.ran(check, "-jar", r);
        check.that(r.stderr().equals(List.of(Companion.startLine(Companion.DEFAULT, "report every 60000 ms"))),
                "expected the companion's start-up line alone on standard error: " + r.stderr());
        // Only the report at exit: the interval is longer than the run.
        List<String> reports = r.stdout().stream().filter(l -> l.startsWith(Companion.REPORT)).toList();
        check.that(reports.size() == 1, "expected the report at exit alone, got " + reports.size());
        if (!reports.isEmpty()) {
            String report = reports.get(0);
            // StockApp: 3 collections, 6 + 2 threads started, 5 timed waits.
            atLeast(check, report, "GcCount=(\\d+)", 3);
            atLeast(check, report, "GcDuration\\{count=(\\d+)", 3);
            atLeast(check, report, "ThreadsStarted=(\\d+)", 8);
            atLeast(check, report, "ThreadsEnded=(\\d+)", 6);
            atLeast(check, report, "MonitorWaits=(\\d+)", 5);
            atLeast(check, report, "MonitorWaitTime\\{count=(\\d+)", 5);
            Check.report(report);
        }
        if (!check.ok()) System.err.println(r.transcript());
    }

    private static void atLeast(Check check, String report, String regex, long min) {
        Matcher m = Pattern.compile(regex).matcher(report);
        if (!m.find()) {
            check.fail("the report lacks " + regex);
        } else {
            check.that(Long.parseLong(m.group(1)) >= min, m.group() + " is below " + min);
        }
    }
}
