package driver;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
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
 * A profiled JVM under G1 with concurrent cycles, scraped by a real Prometheus that asks for the
 * protobuf format (its native histograms on): the native series' p50 and p99 lie in the native
 * bucket that holds the JVM's own quantile's bucket, for the waits and for the pauses (within
 * 4.4 % of the JVM's own but in the bucket of the largest sample, whose own quantile is that
 * sample), and the pauses counted by collector are each collector bean's own count; and the time
 * to safepoint's quantiles within 5 % of the JVM's own safepoint log.
 *
 * <p>The readings are compared as {@link ScrapeTest} compares them: the JVM's own before and
 * after a scrape, a round repeated when they differ.
 */
final class NativeHistogramTest {
    private static final String JOB = "{job=\"app\"}";

    /** What the JVM says of its pauses: named so far, merged, and each bean's count. */
    record Pauses(long count, long p50, long p99, Map<String, Long> beans) {
        private static final Pattern LINE = Pattern.compile("pauses count=(\\d+) p50us=(\\d+) p99us=(\\d+) beans=(.*?) kinds=");

        static Pauses of(String line) {
            Matcher m = LINE.matcher(line);
            if (!m.find()) throw new IllegalArgumentException(line);
            Map<String, Long> beans = new LinkedHashMap<>();
            for (String item : m.group(4).split(";")) {
                if (item.isEmpty()) continue;
                int colon = item.lastIndexOf(':');
                beans.put(item.substring(0, colon), Long.parseLong(item.substring(colon + 1)));
            }
            return new Pauses(Long.parseLong(m.group(1)), Long.parseLong(m.group(2)), Long.parseLong(m.group(3)), beans);
        }
    }

    static void run(Check check, Path prometheusBinary) throws Exception {
        // System.gc() starts a concurrent cycle: a young pause, then remark and cleanup.
        Path safepointLog = java.nio.file.Files.createTempFile("jvmprof-safepoints", ".log");
        try (App app = App.start("", "-XX:+UseG1GC", "-XX:+ExplicitGCInvokesConcurrent", "-Xmx256m",
                "-Xlog:safepoint=info:file=" + safepointLog)) {
            NativeHistogramTest.safepointLog = safepointLog;
            try (PrometheusServer prometheus = PrometheusServer.start(prometheusBinary, Map.of("app", app.target),
                    List.of("--enable-feature=native-histograms"))) {
                app.ask("waits 3000 8", "waited", 120);
                for (int i = 0; i < 5; i++) app.ask("churn", "churned", 60);
                compare(check, prometheus, app);
                if (!check.ok()) System.err.println("--- prometheus log\n" + prometheus.log());
            }
            Result r = app.finish();
            if (!r.clean() || !check.ok()) System.err.println(r.transcript());
            if (!r.clean()) check.fail("the application " + r.problem());
        } finally {
            java.nio.file.Files.deleteIfExists(safepointLog);
        }
    }

    private static Path safepointLog;

    // The JVM's own safepoint log: the time to safepoint of its latest {@code n} safepoints, in µs,
    // sorted. The log has those before the companion switched the statistic on too.
    private static long[] timesToSafepoint(long n) throws java.io.IOException {
        String text = java.nio.file.Files.readString(safepointLog);
        Matcher m = Pattern.compile("Reaching safepoint: (\\d+) ns").matcher(text);
        List<Long> us = new ArrayList<>();
        while (m.find()) us.add(Long.parseLong(m.group(1)) / 1000);
        return us.subList((int) Math.max(0, us.size() - n), us.size()).stream().mapToLong(Long::longValue).sorted().toArray();
    }

    private static void compare(Check check, PrometheusServer prometheus, App app) throws Exception {
        for (int round = 1; round <= 10; round++) {
            // A pause is named until a second after its end.
            Thread.sleep(1500);
            // Read first: a scrape that began before the reading ended could miss a change that it
            // saw. Prometheus may stamp a scrape a few ms from its start, hence the margin.
            String waitsBefore = app.ask("count", "count", 30);
            String pausesBefore = app.ask("pauses", "pauses", 30);
            double since = System.currentTimeMillis() / 1000.0 + 0.01;
            double at = awaitScrape(prometheus, since);
            List<String> problems = differences(prometheus, ScrapeTest.Reading.of(waitsBefore), Pauses.of(pausesBefore), at);
            boolean stable = waitsBefore.equals(app.ask("count", "count", 30)) && pausesBefore.equals(app.ask("pauses", "pauses", 30));
            if (stable) {
                problems.forEach(check::fail);
                return;
            }
            Check.report("round " + round + ": the JVM waited or collected during the round; again");
        }
        check.fail("no round in which the JVM stood still");
    }

    private static double awaitScrape(PrometheusServer prometheus, double since) throws Exception {
        for (int i = 0; i < 100; i++) {
            for (PrometheusServer.Sample s : prometheus.samples("up" + JOB + "[20s]", Double.NaN)) {
                if (s.time() > since) return s.time();
            }
            Thread.sleep(200);
        }
        throw new IllegalStateException("the application was not scraped within 20 s");
    }

    private static List<String> differences(PrometheusServer prometheus, ScrapeTest.Reading waits, Pauses pauses, double at)
            throws Exception {
        List<String> p = new ArrayList<>();
        // Native series carry no _bucket suffix: a scrape of the text format would leave these empty.
        within(p, "p50 wait", prometheus.single("histogram_quantile(0.5, jvmprof_monitor_wait_seconds" + JOB + ")", at), waits.times().p50());
        within(p, "p99 wait", prometheus.single("histogram_quantile(0.99, jvmprof_monitor_wait_seconds" + JOB + ")", at), waits.times().p99());
        within(p, "p50 pause", prometheus.single("histogram_quantile(0.5, sum(jvmprof_gc_pause_seconds" + JOB + "))", at), pauses.p50());
        within(p, "p99 pause", prometheus.single("histogram_quantile(0.99, sum(jvmprof_gc_pause_seconds" + JOB + "))", at), pauses.p99());
        // The time to safepoint against the JVM's own log, its safepoints since the statistic came on
        // (as many of its latest as Prometheus holds): the quantiles of at least 16 µs, where buckets
        // are no longer single microseconds, within 5 % of the log's.
        long[] sync = timesToSafepoint((long) prometheus.single("histogram_count(sum(jvmprof_safepoint_sync_seconds" + JOB + "))", at));
        for (double q : new double[] {0.5, 0.9, 0.99}) {
            long logUs = sync.length == 0 ? 0 : sync[(int) Math.max(0, Math.ceil(q * sync.length) - 1)];
            double seconds = prometheus.single("histogram_quantile(" + q + ", sum(jvmprof_safepoint_sync_seconds" + JOB + "))", at);
            Check.report("time to safepoint p" + (int) (q * 100) + ": Prometheus " + Math.round(seconds * 1e6) + " us, the log "
                    + logUs + " us, of " + sync.length);
            // Or, as the waits and pauses, in the native bucket that holds the log's quantile's bucket: the
            // exposition's buckets are up to a 16th of their edge wide, Prometheus' interpolation within one
            // another 4.4 %.
            List<String> outside = new ArrayList<>();
            if (logUs >= 16) within(outside, "time to safepoint p" + (int) (q * 100), seconds, logUs);
            if (logUs >= 16 && Math.abs(seconds * 1e6 - logUs) > 0.05 * logUs) p.addAll(outside);
        }
        double waitCount = prometheus.single("histogram_count(jvmprof_monitor_wait_seconds" + JOB + ")", at);
        if (waitCount != waits.times().count()) p.add("wait count: Prometheus " + waitCount + ", the JVM " + waits.times().count());

        List<PrometheusServer.Sample> kinds = prometheus.query("histogram_count(jvmprof_gc_pause_seconds" + JOB + ")", at);
        long total = 0;
        for (PrometheusServer.Sample s : kinds) {
            Check.report("pauses " + s.labels().get("gc") + " / " + s.labels().get("action") + " / " + s.labels().get("cause") + ": " + s.value());
            total += (long) s.number();
        }
        if (total != pauses.count()) p.add("pauses: Prometheus holds " + total + ", the JVM named " + pauses.count());
        for (Map.Entry<String, Long> bean : pauses.beans().entrySet()) {
            long mine = 0;
            for (PrometheusServer.Sample s : kinds) {
                PauseKind k = new PauseKind(s.labels().get("gc"), s.labels().get("action"), s.labels().get("cause"));
                if (k.isOf(bean.getKey())) mine += (long) s.number();
            }
            Check.report(bean.getKey() + ": the bean counts " + bean.getValue() + ", Prometheus " + mine);
            if (mine != bean.getValue()) p.add(bean.getKey() + ": Prometheus counts " + mine + " pauses, the bean " + bean.getValue());
        }
        return p;
    }

    /**
     * Prometheus' quantile (seconds) in the schema-4 bucket that holds the last microsecond of the
     * JVM's own quantile's bucket (µs): the bucket where the exposition puts that bucket's samples.
     */
    private static void within(List<String> p, String what, double seconds, long micros) {
        double off = Math.abs(seconds * 1e6 - micros) / micros;
        long last = Distribution.upperEdge(Distribution.bucketOf(micros)) - 1;
        int i = (int) Math.ceil(Math.log(last / 1e6) / Math.log(2) * 16);
        while (Math.pow(2, i / 16.0) < last / 1e6) i++;
        while (Math.pow(2, (i - 1) / 16.0) >= last / 1e6) i--;
        double lo = Math.pow(2, (i - 1) / 16.0);
        double hi = Math.pow(2, i / 16.0);
        Check.report(String.format(java.util.Locale.ROOT, "%s: Prometheus %.1f us, the JVM %d us (%.2f %% off), the native bucket"
                + " (%.1f, %.1f] us", what, seconds * 1e6, micros, off * 100, lo * 1e6, hi * 1e6));
        if (!(seconds >= lo * (1 - 1e-12) && seconds <= hi * (1 + 1e-12))) {
            p.add(what + ": Prometheus has " + seconds + " s, the JVM " + micros + " us, outside (" + lo + ", " + hi + "] s");
        }
    }
}
