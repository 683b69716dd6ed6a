package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.List;

/**
 * The Prometheus text exposition format 0.0.4 of one reading: a counter family per counter that
 * is on, a histogram family in seconds per time statistic that is on, the contended classes as two
 * counter families labelled by class, and who is speaking:
 * {@code jvmprof_info} (the profiler's and the JVM's version, the JVM's vendor, the application's
 * main class or jar), {@code process_start_time_seconds} and {@code jvmprof_statistic_enabled},
 * which shows an off statistic as off rather than as a missing series. The object counters have
 * no JVM event behind them and are left out of the families.
 *
 * <p>Histogram buckets: the agent's distributions count whole microseconds in buckets whose
 * edges are fixed, so a cumulative count "at most {@code le}" is exact only where {@code le} is a
 * value below 16 µs or the last microsecond of a native bucket: every bound of {@link #LE_MICROS}
 * is one. Where pauses and waits live, from 32 µs to 131 ms, there are four bounds per power of
 * two (the native edges 16, 20, 24 and 28 × 2^k µs, less 1 µs), so that a bucket is at most 25 %
 * wider than its lower bound; below and above, one per power of two, up to 2^27 µs (134 s). A
 * quantile that Prometheus interpolates in these buckets lies in the bucket of the true one: at
 * most 25 % off between 32 µs and 131 ms, at most a factor of 2 outside. The protobuf exposition
 * ({@link PrometheusProtobuf}) carries each histogram at the agent's own resolution as well.
 *
 * <p>Pauses: {@code jvmprof_gc_pause_seconds} has one histogram per {@link PauseKind}, labelled
 * {@code gc}, {@code action} and {@code cause} in the JVM's own words; their sum is every pause
 * settled so far.
 */
final class PrometheusText {
    private PrometheusText() {}

    /** The upper bounds of the exported buckets in µs, below +Inf. */
    static final long[] LE_MICROS = bounds();

    private static long[] bounds() {
        java.util.List<Long> le = new java.util.ArrayList<>(List.of(1L, 3L, 7L, 15L));
        for (int k = 4; k < 27; k++) {
            // [2^k, 2^(k+1)) µs: 16 native buckets of 2^(k-4); dense from 2^5 to 2^17 µs.
            int step = k >= 5 && k < 17 ? 4 : 16;
            for (int j = step; j <= 16; j += step) le.add(((16L + j) << (k - 4)) - 1);
        }
        return le.stream().mapToLong(Long::longValue).toArray();
    }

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
                "Monitor waits (Object.wait and Thread.join) begun."),
        new Family(Statistic.MONITOR_CONTENDED_ENTERS, "jvmprof_monitor_contended_enters_total",
                "Monitor enters that blocked because another thread held the monitor (not those won by spinning)."));

    static final List<Family> HISTOGRAMS = List.of(
        new Family(Statistic.GC_DURATION, "jvmprof_gc_pause_seconds",
                "Garbage collection pause duration in seconds, by collector, action and cause as the JVM names them."),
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
            if (f.statistic() == Statistic.GC_DURATION) {
                snapshot.pauses().forEach((kind, pauses) -> histogram(b, f.name(), labels(kind), pauses));
            } else {
                histogram(b, f.name(), "", d);
            }
        }
        ContendedClasses classes = snapshot.contendedClasses();
        if (classes != null) {
            List<ContendedClasses.Entry> rows = classes.entries();
            header(b, CLASS_ENTERS, "counter");
            for (ContendedClasses.Entry e : rows) classSample(b, CLASS_ENTERS, e, Long.toString(e.count()));
            header(b, CLASS_SECONDS, "counter");
            for (ContendedClasses.Entry e : rows) classSample(b, CLASS_SECONDS, e, seconds(e.totalMicros()));
        }
        identity(b, snapshot, identity);
        return b.toString();
    }

    private static void classSample(StringBuilder b, Family f, ContendedClasses.Entry e, String value) {
        b.append(f.name()).append("{class=\"").append(escape(e.name())).append("\"} ").append(value).append('\n');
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

    /** gc="...",action="...",cause="..." for a pause kind. */
    static String labels(PauseKind kind) {
        return "gc=\"" + escape(kind.collector()) + "\",action=\"" + escape(kind.action()) + "\",cause=\""
                + escape(kind.cause()) + "\"";
    }

    /** One histogram's series; labels without braces, empty for none. */
    private static void histogram(StringBuilder b, String name, String labels, Distribution d) {
        String open = labels.isEmpty() ? "{" : "{" + labels + ",";
        String plain = labels.isEmpty() ? "" : "{" + labels + "}";
        long cumulative = 0;
        int bucket = 0;
        for (long le : LE_MICROS) {
            // Every native bucket up to le lies wholly at or below it: le is one of their upper edges less 1.
            while (bucket < Distribution.BUCKETS && Distribution.lowerEdge(bucket) <= le) {
                cumulative += d.bucketCount(bucket++);
            }
            b.append(name).append("_bucket").append(open).append("le=\"").append(seconds(le)).append("\"} ")
                    .append(cumulative).append('\n');
        }
        long count = d.count();
        b.append(name).append("_bucket").append(open).append("le=\"+Inf\"} ").append(count).append('\n');
        b.append(name).append("_sum").append(plain).append(' ').append(seconds(d.sumMicros())).append('\n');
        b.append(name).append("_count").append(plain).append(' ').append(count).append('\n');
    }

    /** Microseconds as exact decimal seconds: 99 gives 0.000099, 2000000 gives 2. */
    static String seconds(long micros) {
        return BigDecimal.valueOf(micros, 6).stripTrailingZeros().toPlainString();
    }

    // Label values escape the backslash, the double quote and the line feed.
    static String escape(String value) {
        return value.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n");
    }
}
