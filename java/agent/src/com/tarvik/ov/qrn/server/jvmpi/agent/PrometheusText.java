package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.math.BigDecimal;
import java.util.List;

/**
 * The Prometheus text exposition format 0.0.4 of one reading: a counter family per counter that
 * is on, a histogram family in seconds per time statistic that is on, and who is speaking:
 * {@code jvmprof_info} (the profiler's and the JVM's version, the JVM's vendor, the application's
 * main class or jar), {@code process_start_time_seconds} and {@code jvmprof_statistic_enabled},
 * which shows an off statistic as off rather than as a missing series. The object counters have
 * no JVM event behind them and are left out of the families.
 *
 * <p>Histogram buckets: the agent's distributions count whole microseconds in buckets whose
 * edges are fixed, so a cumulative count "at most {@code le}" is exact only where {@code le} is a
 * value below 16 µs or the last microsecond of a native bucket. {@link #LE_MICROS} takes, for
 * each step of 10 µs, 25 µs, 50 µs, 100 µs, ... 100 s, the nearest such value: 99 µs stands for
 * "under 100 µs", 1.015807 s for "under 1.015808 s" (a native edge, 2^15 × 31). No edge lies more
 * than 2.4 % from its step.
 */
final class PrometheusText {
    private PrometheusText() {}

    /** The upper bounds of the exported buckets in µs, below +Inf. */
    static final long[] LE_MICROS = {
        10, 25, 49, 99, 247, 495, 991, 2_559, 5_119, 10_239, 24_575, 49_151, 98_303,
        253_951, 507_903, 1_015_807, 2_490_367, 4_980_735, 9_961_471, 25_165_823, 50_331_647, 100_663_295,
    };

    /**
     * Who is speaking: the profiler's version, the JVM's version and vendor, the application's
     * main class or jar ("unknown" where the JVM does not say), and when the process started, in
     * milliseconds since the epoch.
     */
    record Identity(String version, String jvmVersion, String jvmVendor, String main, long startMillis) {
        /** This JVM's. */
        static Identity ofThisJvm(String version) {
            String command = System.getProperty("sun.java.command", "").trim();
            int space = command.indexOf(' ');
            return new Identity(version, property("java.runtime.version"), property("java.vm.vendor"),
                    command.isEmpty() ? "unknown" : space < 0 ? command : command.substring(0, space),
                    ManagementFactory.getRuntimeMXBean().getStartTime());
        }

        private static String property(String name) {
            String v = System.getProperty(name, "");
            return v.isBlank() ? "unknown" : v;
        }
    }

    /** One family: the statistic it shows, its name and its help text. */
    record Family(Statistic statistic, String name, String help) {}

    static final List<Family> COUNTERS = List.of(
        new Family(Statistic.GC_COUNT, "jvmprof_gc_collections_total",
                "Garbage collection pauses (one per stop-the-world pause that the JVM reports)."),
        new Family(Statistic.THREADS_STARTED, "jvmprof_threads_started_total", "Platform threads started."),
        new Family(Statistic.THREADS_ENDED, "jvmprof_threads_ended_total", "Platform threads ended."),
        new Family(Statistic.MONITOR_WAITS, "jvmprof_monitor_waits_total",
                "Monitor waits (Object.wait and Thread.join) begun."));

    static final List<Family> HISTOGRAMS = List.of(
        new Family(Statistic.GC_DURATION, "jvmprof_gc_pause_seconds", "Garbage collection pause duration in seconds."),
        new Family(Statistic.GC_INTERVAL, "jvmprof_gc_interval_seconds",
                "Time from the start of one garbage collection pause to the start of the next, in seconds."),
        new Family(Statistic.MONITOR_WAIT_TIME, "jvmprof_monitor_wait_seconds", "Duration of a monitor wait in seconds."));

    /** The exposition of these readings, with this JVM's identity. */
    static String render(Snapshot snapshot, String version) {
        return render(snapshot, Identity.ofThisJvm(version));
    }

    /**
     * The exposition of these readings, the families in a fixed order.
     *
     * @param snapshot the enabled statistics, with the distributions of its time statistics
     * @param identity who is speaking
     */
    static String render(Snapshot snapshot, Identity identity) {
        StringBuilder b = new StringBuilder(4096);
        for (Family f : COUNTERS) {
            Long value = snapshot.counters().get(f.statistic());
            if (value == null) continue;
            header(b, f, "counter");
            b.append(f.name()).append(' ').append(value).append('\n');
        }
        for (Family f : HISTOGRAMS) {
            Distribution d = snapshot.distributions().get(f.statistic());
            if (d == null) continue;
            header(b, f, "histogram");
            histogram(b, f.name(), d);
        }
        identity(b, snapshot, identity);
        return b.toString();
    }

    private static void identity(StringBuilder b, Snapshot snapshot, Identity id) {
        b.append("# HELP jvmprof_info The profiler's version, the JVM's version and vendor, and the application's main")
                .append(" class or jar; the value is always 1.\n# TYPE jvmprof_info gauge\n");
        b.append("jvmprof_info{version=\"").append(escape(id.version())).append("\",jvm_version=\"")
                .append(escape(id.jvmVersion())).append("\",jvm_vendor=\"").append(escape(id.jvmVendor()))
                .append("\",main=\"").append(escape(id.main())).append("\"} 1\n");
        b.append("# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n")
                .append("# TYPE process_start_time_seconds gauge\n")
                .append("process_start_time_seconds ").append(BigDecimal.valueOf(id.startMillis(), 3).stripTrailingZeros()
                        .toPlainString()).append('\n');
        b.append("# HELP jvmprof_statistic_enabled 1 while the statistic is switched on, 0 while it is off.\n")
                .append("# TYPE jvmprof_statistic_enabled gauge\n");
        for (Statistic s : Statistic.values()) {
            b.append("jvmprof_statistic_enabled{statistic=\"").append(Names.of(s)).append("\"} ")
                    .append(snapshot.statistics().contains(s) ? 1 : 0).append('\n');
        }
    }

    private static void header(StringBuilder b, Family f, String type) {
        b.append("# HELP ").append(f.name()).append(' ').append(f.help()).append('\n');
        b.append("# TYPE ").append(f.name()).append(' ').append(type).append('\n');
    }

    private static void histogram(StringBuilder b, String name, Distribution d) {
        long cumulative = 0;
        int bucket = 0;
        for (long le : LE_MICROS) {
            // Every native bucket up to le lies wholly at or below it: le is one of their upper edges less 1.
            while (bucket < Distribution.BUCKETS && Distribution.lowerEdge(bucket) <= le) {
                cumulative += d.bucketCount(bucket++);
            }
            b.append(name).append("_bucket{le=\"").append(seconds(le)).append("\"} ").append(cumulative).append('\n');
        }
        long count = d.count();
        b.append(name).append("_bucket{le=\"+Inf\"} ").append(count).append('\n');
        b.append(name).append("_sum ").append(seconds(d.sumMicros())).append('\n');
        b.append(name).append("_count ").append(count).append('\n');
    }

    /** Microseconds as exact decimal seconds: 99 gives 0.000099, 2000000 gives 2. */
    static String seconds(long micros) {
        return BigDecimal.valueOf(micros, 6).stripTrailingZeros().toPlainString();
    }

    // Label values escape the backslash, the double quote and the line feed.
    private static String escape(String value) {
        return value.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n");
    }
}
