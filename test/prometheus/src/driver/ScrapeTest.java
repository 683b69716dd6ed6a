package driver;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import launcher.Check;
import launcher.Result;

/**
 * Two profiled JVMs scraped every second by a real Prometheus server: after a workload, what
 * Prometheus holds must be what each JVM held at its last scrape.
 *
 * <p>"At the last scrape" without a race: read each JVM's own numbers, wait until Prometheus
 * has scraped both since, and read them again after querying. The counts only grow, so when
 * the two readings agree, every scrape in between saw exactly them; a round in which a JVM
 * waited meanwhile (the JDK's own threads wait now and then) is repeated.
 *
 */
final class ScrapeTest {
    static final String WAITS = "jvmprof_monitor_waits_total";
    static final String WAIT_BUCKETS = "jvmprof_monitor_wait_seconds_bucket";
    private static final Pattern LE = Pattern.compile("jvmprof_monitor_wait_seconds_bucket\\{le=\"([0-9.]+)\"\\}");

    /** What a JVM says of itself: the profiler's wait count and wait time distribution, and its own count of its Object.wait calls. */
    record Reading(long gcs, long waits, long own, Distribution times) {
        private static final Pattern LINE = Pattern.compile(
                "count gcs=(\\d+) waits=(\\d+) timed=\\d+ p99us=\\d+ own=(\\d+) sum=(\\d+) max=(\\d+) buckets=(\\S*)");

        static Reading of(String line) {
            Matcher m = LINE.matcher(line);
            if (!m.find()) throw new IllegalArgumentException(line);
            long[] buckets = new long[Distribution.BUCKETS];
            for (String item : m.group(6).split(",")) {
                if (item.isEmpty()) continue;
                String[] kv = item.split(":");
                buckets[Integer.parseInt(kv[0])] = Long.parseLong(kv[1]);
            }
            return new Reading(Long.parseLong(m.group(1)), Long.parseLong(m.group(2)), Long.parseLong(m.group(3)),
                    new Distribution(buckets, Long.parseLong(m.group(4)), Long.parseLong(m.group(5))));
        }
    }

    static void run(Check check, Path prometheusBinary) throws Exception {
        try (App a = App.start(""); App b = App.start("")) {
            Map<String, App> apps = new LinkedHashMap<>();
            apps.put("jvm-a", a);
            apps.put("jvm-b", b);
            Map<String, String> targets = new LinkedHashMap<>();
            apps.forEach((job, app) -> targets.put(job, app.target));
            try (PrometheusServer prometheus = PrometheusServer.start(prometheusBinary, targets)) {
                awaitUp(prometheus, targets.size());
                // Different amounts, so that the sum tells the two apart.
                a.ask("waits 3000 8", "waited", 120);
                b.ask("waits 2000 4", "waited", 120);
                for (App app : List.of(a, b)) app.ask("churn", "churned", 60);
                // A pause is named, and its series shown, a second after its end; a rate takes two scrapes of it.
                Thread.sleep(3000);
                // The exported bucket bounds, as the endpoint itself gives them.
                Matcher le = LE.matcher(LintTest.scrape(a.metricsUrl()));
                List<Double> bounds = new ArrayList<>();
                while (le.find()) bounds.add(Double.parseDouble(le.group(1)));
                check.that(bounds.size() > 10, "the wait time histogram has " + bounds.size() + " bounds");
                compare(check, prometheus, apps, bounds);
                if (!check.ok()) System.err.println("--- prometheus log\n" + prometheus.log());
            }
            for (App app : List.of(a, b)) {
                Result r = app.finish();
                if (!r.clean() || !check.ok()) System.err.println(r.transcript());
                if (!r.clean()) check.fail("an application " + r.problem());
            }
        }
    }

    private static void awaitUp(PrometheusServer prometheus, int targets) throws Exception {
        for (int i = 0; i < 100; i++) {
            if (prometheus.query("up == 1", Double.NaN).size() == targets) return;
            Thread.sleep(200);
        }
        throw new IllegalStateException("the targets are not up within 20 s: " + prometheus.queryJson("up", Double.NaN));
    }

    private static void compare(Check check, PrometheusServer prometheus, Map<String, App> apps, List<Double> bounds)
            throws Exception {
        for (int round = 1; round <= 10; round++) {
            // Read first: a scrape that began before the reading ended could miss a change that it
            // saw. Prometheus may stamp a scrape a few ms from its start, hence the margin.
            Map<String, Reading> before = read(apps);
            double since = System.currentTimeMillis() / 1000.0 + 0.01;
            double at = awaitScrapes(prometheus, apps.keySet(), since);
            List<String> problems = differences(prometheus, apps.keySet(), before, at, bounds);
            Map<String, Reading> after = read(apps);
            boolean stable = true;
            for (String job : apps.keySet()) {
                stable &= before.get(job).gcs() == after.get(job).gcs() && before.get(job).waits() == after.get(job).waits()
                        && before.get(job).times().equals(after.get(job).times());
            }
            if (stable) {
                problems.forEach(check::fail);
                for (String job : apps.keySet()) {
                    Reading r = before.get(job);
                    Check.report(job + ": " + r.gcs() + " collections, " + r.waits() + " waits counted (" + r.own() + " by the application itself), p99 "
                            + r.times().p99() + " us; Prometheus agrees at " + at);
                }
                return;
            }
            Check.report("round " + round + ": a JVM waited during the round (" + before + " then " + after + "); again");
        }
        check.fail("no round in which both JVMs stood still");
    }

    private static Map<String, Reading> read(Map<String, App> apps) throws Exception {
        Map<String, Reading> readings = new LinkedHashMap<>();
        for (var e : apps.entrySet()) readings.put(e.getKey(), Reading.of(e.getValue().ask("count", "count", 30)));
        return readings;
    }

    /** Waits until every job has a sample taken after {@code since}; the latest of their first such timestamps. */
    private static double awaitScrapes(PrometheusServer prometheus, Iterable<String> jobs, double since) throws Exception {
        double at = since;
        for (String job : jobs) {
            double first = Double.NaN;
            for (int i = 0; i < 100 && Double.isNaN(first); i++) {
                for (PrometheusServer.Sample s : prometheus.samples(WAITS + "{job=\"" + job + "\"}[20s]", Double.NaN)) {
                    if (s.time() > since) {
                        first = s.time();
                        break;
                    }
                }
                if (Double.isNaN(first)) Thread.sleep(200);
            }
            if (Double.isNaN(first)) throw new IllegalStateException(job + " was not scraped within 20 s");
            at = Math.max(at, first);
        }
        return at;
    }

    private static List<String> differences(PrometheusServer prometheus, Iterable<String> jobs, Map<String, Reading> own, double at,
            List<Double> bounds) throws Exception {
        List<String> p = new ArrayList<>();
        long total = 0;
        long[] merged = new long[Distribution.BUCKETS];
        long mergedSum = 0;
        long mergedMax = 0;
        for (String job : jobs) {
            Reading r = own.get(job);
            String sel = "{job=\"" + job + "\"}";
            expect(p, job + " up", prometheus.single("up" + sel, at), 1);
            expect(p, job + " jvmprof_gc_pauses_total", prometheus.single("jvmprof_gc_pauses_total" + sel, at), r.gcs());
            expect(p, job + " " + WAITS, prometheus.single(WAITS + sel, at), r.waits());
            expect(p, job + " jvmprof_monitor_wait_seconds_count", prometheus.single("jvmprof_monitor_wait_seconds_count" + sel, at),
                    r.times().count());
            if (r.own() > r.waits()) p.add(job + ": the application waited " + r.own() + " times, the profiler counted " + r.waits());
            double q = prometheus.single("histogram_quantile(0.99, " + WAIT_BUCKETS + sel + ")", at);
            Check.report(job + ": Prometheus' p99 wait " + q + " s, the JVM's own " + r.times().p99() + " us");
            withinOneBucket(p, bounds, job + " p99", q, r.times().p99());
            total += r.waits();
            for (int i = 0; i < Distribution.BUCKETS; i++) merged[i] += r.times().bucketCount(i);
            mergedSum += r.times().sumMicros();
            mergedMax = Math.max(mergedMax, r.times().maxMicros());
        }
        expect(p, "sum(" + WAITS + ")", prometheus.single("sum(" + WAITS + ")", at), total);
        Distribution fleet = new Distribution(merged, mergedSum, mergedMax);
        withinOneBucket(p, bounds, "fleet p99", prometheus.single("histogram_quantile(0.99, sum by (le) (" + WAIT_BUCKETS + "))", at), fleet.p99());
        // The fleet page's form over a window: every wait of the workload lies in it.
        withinOneBucket(p, bounds, "fleet p99 of the 5m rate",
                prometheus.single("histogram_quantile(0.99, sum by (le) (rate(" + WAIT_BUCKETS + "[5m])))", at), fleet.p99());
        // The fleet page's query as it stands: the workload's collections make a pause quantile.
        double pause = prometheus.single("histogram_quantile(0.99, sum by (le) (rate(jvmprof_gc_pause_seconds_bucket[5m])))", at);
        if (!(pause > 0 && pause < 10)) p.add("the fleet page's 99th-percentile pause across instances is " + pause + " s");
        return p;
    }

    private static void expect(List<String> p, String what, double got, long want) {
        if (got != want) p.add(what + ": Prometheus has " + got + ", the JVM " + want);
    }

    /** Prometheus' quantile (seconds) lies in the exported bucket of the JVM's own (µs), or in a neighbour. */
    private static void withinOneBucket(List<String> p, List<Double> bounds, String what, double seconds, long micros) {
        int got = bucket(bounds, seconds);
        int want = bucket(bounds, micros / 1e6);
        if (Double.isNaN(seconds) || Math.abs(got - want) > 1) {
            p.add(what + ": Prometheus has " + seconds + " s (bucket " + got + "), the JVM " + micros + " us (bucket " + want + ")");
        }
    }

    /** The exported bucket that holds a value in seconds: the first bound at or above it. */
    private static int bucket(List<Double> bounds, double seconds) {
        for (int i = 0; i < bounds.size(); i++) {
            if (seconds <= bounds.get(i) + 1e-9) return i;
        }
        return bounds.size();
    }
}
