package driver;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * Where the endpoint listens: loopback by default, another address only when the option names
 * it; a port in use or an address that is not this machine's costs the endpoint and nothing
 * else: one start-up line that says so, and an application that runs and is profiled. In
 * every case the application ends when its main thread does: the endpoint's threads are daemons.
 *
 * <p>Usage: {@code AddressTest <agent library> <companion jar> <application class path>}.
 */
public final class AddressTest {
    /** One start: the option's value and the start-up line's part for the endpoint (a pattern). */
    record Case(String name, String address, String part) {}

    private static final List<String> failures = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String lib = args[0];
        String jar = args[1];
        String cp = args[2];
        try (App first = new App(lib, jar, "prometheus=0", cp)) {
            first.await("ready", 30);
            String taken = first.target();
            List<Case> cases = List.of(
                new Case("the default host", "0", "Prometheus http://127\\.0\\.0\\.1:\\d+/metrics"),
                new Case("a host name", "localhost:0", "Prometheus http://127\\.0\\.0\\.1:\\d+/metrics"),
                new Case("IPv6 loopback", "[::1]:0", "Prometheus http://\\[::1\\]:\\d+/metrics"),
                new Case("a port in use", taken,
                        "no Prometheus endpoint on " + Pattern.quote(taken) + " \\(Address already in use\\)"),
                new Case("an address not on this machine", "192.0.2.1:0",
                        "no Prometheus endpoint on 192\\.0\\.2\\.1:0 \\(Cannot assign requested address\\)"));
            for (Case c : cases) run(c, lib, jar, cp);
        }
        System.err.println(failures.isEmpty() ? "PASS" : "FAILED:\n  " + String.join("\n  ", failures));
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    private static void run(Case c, String lib, String jar, String cp) throws Exception {
        List<String> p = new ArrayList<>();
        try (App app = new App(lib, jar, "stats=monitor,prometheus=" + c.address(), cp)) {
            app.await("ready", 30);
            List<String> err = app.stderr();
            Pattern line = Pattern.compile("^jvmprof-agent: profiling MonitorWaits, MonitorWaitTime; MXBean [^;]+; "
                    + c.part() + "; version \\S+$");
            if (err.size() != 1 || !line.matcher(err.get(0)).matches()) {
                p.add("standard error is not the one start-up line " + line + ": " + err);
            }
            if (c.part().startsWith("Prometheus")) {
                String body = LintTest.scrape(app.metricsUrl());
                if (!body.contains("\njvmprof_monitor_waits_total ")) p.add("the endpoint does not serve the wait count");
            }
            app.ask("waits 20 2", "waited", 30);
            ScrapeTest.Reading r = ScrapeTest.Reading.of(app.ask("count", "count", 30));
            if (r.waits() < 20) p.add("the profiler counted " + r.waits() + " waits, not at least 20");
            int exit = app.finish(30);
            if (exit != 0) p.add("the application ended with " + exit + " when its input closed");
            if (!p.isEmpty()) p.add(app.transcript());
        }
        System.err.println((p.isEmpty() ? "ok   " : "FAIL ") + c.name() + " (prometheus=" + c.address() + ")");
        if (!p.isEmpty()) failures.add(c.name() + ": " + String.join("\n    ", p));
    }
}
