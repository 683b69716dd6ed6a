package driver;

import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The two flags in front of a plain {@code -jar app.jar}, nothing else on the command line: the
 * application runs to its end and the report at exit shows its work.
 *
 * <p>Usage: {@code StockJarTest <agent library> <companion jar> <application jar>}.
 */
public final class StockJarTest {
    public static void main(String[] args) throws Exception {
        Child child = new Child(args[0], args[1], "report=1m", List.of(), List.of("-jar", args[2]));
        int exit = child.finish(60);
        List<String> out = child.stdout();
        List<String> err = child.stderr();
        StringBuilder problems = new StringBuilder();
        if (exit != 0) problems.append("\n  exit status ").append(exit);
        if (!out.contains("stockapp: worked")) problems.append("\n  the application did not run to its end");
        if (err.size() != 1 || !err.get(0).startsWith("jvmprof-agent: profiling ")) {
            problems.append("\n  expected the companion's start-up line alone on standard error");
        }
        // Only the report at exit: the interval is longer than the run.
        String report = null;
        for (String l : out) {
            if (l.startsWith(OptionsTest.REPORT)) {
                if (report != null) problems.append("\n  more than one report");
                report = l;
            }
        }
        if (report == null) {
            problems.append("\n  no report at exit");
        } else {
            // StockApp: 3 collections, 6 + 2 threads started, 5 timed waits.
            expectAtLeast(problems, report, "GcCount=(\\d+)", 3);
            expectAtLeast(problems, report, "GcDuration\\{count=(\\d+)", 3);
            expectAtLeast(problems, report, "ThreadsStarted=(\\d+)", 8);
            expectAtLeast(problems, report, "ThreadsEnded=(\\d+)", 6);
            expectAtLeast(problems, report, "MonitorWaits=(\\d+)", 5);
            expectAtLeast(problems, report, "MonitorWaitTime\\{count=(\\d+)", 5);
        }
        if (problems.length() > 0) {
            System.err.println("FAIL [stock-jar]" + problems + "\n" + child.transcript());
            System.exit(1);
        }
        System.err.println("PASS [stock-jar] " + report);
    }

    private static void expectAtLeast(StringBuilder problems, String report, String regex, long min) {
        Matcher m = Pattern.compile(regex).matcher(report);
        if (!m.find()) {
            problems.append("\n  the report lacks ").append(regex);
        } else if (Long.parseLong(m.group(1)) < min) {
            problems.append("\n  ").append(m.group()).append(" is below ").append(min);
        }
    }
}
