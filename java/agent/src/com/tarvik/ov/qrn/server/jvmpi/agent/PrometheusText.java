package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.List;

/**
 * The Prometheus text exposition format 0.0.4 of one reading: a counter family per counter that
 * is on, a histogram family in seconds per time statistic that is on, the contended classes as two
 * counter families labelled by class, and {@code jvmprof_info}.
 * The object counters have no JVM event behind them and are left out.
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

    /** One family: the statistic it shows, its name and its help text. */
    record Family(Statistic statistic, String name, String help) {}

    static final List<Family> COUNTERS = List.of(
        new Family(Statistic.GC_COUNT, "jvmprof_gc_collections_total",
                "Garbage collection pauses (one per stop-the-world pause that the JVM reports)."),
        new Family(Statistic.THREADS_STARTED, "jvmprof_threads_started_total", "Platform threads started."),
        new Family(Statistic.THREADS_ENDED, "jvmprof_threads_ended_total", "Platform threads ended."),
        new Family(Statistic.MONITOR_WAITS, "jvmprof_monitor_waits_total",
                "Monitor waits (Object.wait and Thread.join) begun."),
        new Family(Statistic.MONITOR_CONTENDED_ENTERS, "jvmprof_monitor_contended_enters_total",
                "Monitor enters that blocked because another thread held the monitor (not those won by spinning)."));

    static final List<Family> HISTOGRAMS = List.of(
        new Family(Statistic.GC_DURATION, "jvmprof_gc_pause_seconds", "Garbage collection pause duration in seconds."),
        new Family(Statistic.GC_INTERVAL, "jvmprof_gc_interval_seconds",
                "Time from the start of one garbage collection pause to the start of the next, in seconds."),
        new Family(Statistic.MONITOR_WAIT_TIME, "jvmprof_monitor_wait_seconds", "Duration of a monitor wait in seconds."),
        new Family(Statistic.MONITOR_CONTENDED_ENTER_TIME, "jvmprof_monitor_contended_enter_seconds",
                "Time a contended monitor enter blocked, in seconds."));

    static final Family CLASS_ENTERS = new Family(Statistic.MONITOR_CONTENDED_CLASSES,
            "jvmprof_monitor_contended_class_enters_total",
            "Contended monitor enters by the class of the monitor's object (the most contended; the rest as \""
                    + ContendedClasses.OTHERS + "\").");
    static final Family CLASS_SECONDS = new Family(Statistic.MONITOR_CONTENDED_CLASSES,
            "jvmprof_monitor_contended_class_seconds_total",
            "Time blocked in contended monitor enters by the class of the monitor's object, in seconds.");

    /**
     * The exposition of these readings, the families in a fixed order.
     *
     * @param snapshot the enabled statistics, with the distributions of its time statistics
     * @param version the profiler's version, for jvmprof_info
     */
    static String render(Snapshot snapshot, String version) {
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
        ContendedClasses classes = snapshot.contendedClasses();
        if (classes != null) {
            List<ContendedClasses.Entry> rows = new ArrayList<>(classes.classes());
            rows.add(classes.others());
            header(b, CLASS_ENTERS, "counter");
            for (ContendedClasses.Entry e : rows) classSample(b, CLASS_ENTERS, e, Long.toString(e.count()));
            header(b, CLASS_SECONDS, "counter");
            for (ContendedClasses.Entry e : rows) classSample(b, CLASS_SECONDS, e, seconds(e.totalMicros()));
        }
        b.append("# HELP jvmprof_info The profiler's version; the value is always 1.\n");
        b.append("# TYPE jvmprof_info gauge\n");
        b.append("jvmprof_info{version=\"").append(escape(version)).append("\"} 1\n");
        return b.toString();
    }

    private static void classSample(StringBuilder b, Family f, ContendedClasses.Entry e, String value) {
        b.append(f.name()).append("{class=\"").append(escape(e.name())).append("\"} ").append(value).append('\n');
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
