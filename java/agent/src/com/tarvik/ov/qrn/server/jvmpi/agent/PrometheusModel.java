package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.GcCpu;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.SafepointOperation;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.EnumMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.function.Function;
import java.util.function.ToLongFunction;

/**
 * What one scrape exposes, whatever its format: families of series built from a snapshot and the
 * statistics' table. A counter family per counter that is on, a histogram family in seconds per
 * time statistic that is on (the collection duration's labelled by {@link PauseKind}, the
 * safepoints' and their times by the VM operation), the
 * class tables (the contended and the parked classes) as two counter families each, labelled by class, and who is speaking:
 * {@code jvmprof_info}, {@code process_start_time_seconds} and {@code jvmprof_statistic_enabled},
 * which shows an off statistic as off rather than as a missing series. The object counters have
 * no JVM event behind them and have no families. {@link PrometheusText} and
 * {@link PrometheusProtobuf} each write a model; neither reads the other's output.
 *
 * <p>Series are stable: a {@link Builder} remembers every class and every pause kind that has had
 * a series and serves it at zero when a reading no longer holds it (after a reset, or when a
 * pause kind's namer starts afresh), so that no series disappears while the endpoint runs. The
 * classes are bounded by the agent's class table, which names at most its slots.
 */
final class PrometheusModel {
    private PrometheusModel() {}

    enum Type { COUNTER, GAUGE, HISTOGRAM }

    /**
     * One series: its label names and values in pairs, and its value as an exact decimal
     * ({@code unscaled / 10^scale}) or its histogram's distribution in µs.
     */
    record Series(String[] labels, long unscaled, int scale, Distribution histogram) {
        static Series value(long value, String... labels) {
            return new Series(labels, value, 0, null);
        }

        static Series micros(long micros, String... labels) {
            return new Series(labels, micros, 6, null);
        }

        static Series nanos(long nanos, String... labels) {
            return new Series(labels, nanos, 9, null);
        }

        static Series histogram(Distribution d, String... labels) {
            return new Series(labels, 0, 6, Objects.requireNonNull(d));
        }

        /** The value as a double, exact up to the double's rounding of the decimal. */
        double value() {
            // One division of two exact doubles (below 2^53): the decimal's own nearest double.
            return scale == 0 ? unscaled : unscaled / POWERS[scale];
        }

        private static final double[] POWERS = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    }

    /**
     * A family and its series; {@code createdMillis} is when its counters began counting from zero
     * (the statistic's switch-on or reset), 0 where that is not known or not meant (gauges).
     */
    record Family(String name, String help, Type type, List<Series> series, long createdMillis) {}

    /** The upper bounds of the classic buckets in µs, below +Inf. */
    static final long[] LE_MICROS = bounds();

    // Every bound is a native bucket's last microsecond: four per power of two where pauses and
    // waits live (32 µs to 131 ms), one per power of two below and above, up to 2^27 µs (134 s).
    private static long[] bounds() {
        List<Long> le = new ArrayList<>(List.of(1L, 3L, 7L, 15L));
        for (int k = 4; k < 27; k++) {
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

    /** The families of one reading, without memory of earlier ones or start times (for tests and one-off renders). */
    static List<Family> of(Snapshot snapshot, Identity identity) {
        return new Builder().build(snapshot, identity, s -> 0);
    }

    /**
     * Builds the models of one endpoint's scrapes, remembering the labels that have had a series.
     * Used by one thread at a time (the endpoint's).
     */
    static final class Builder {
        /** The most pause kinds remembered: far more than any collector names. */
        static final int KINDS = 256;
        /** The most classes remembered, past the agent's table of 254 classes and merged names. */
        static final int CLASSES = 1024;

        /** The most safepoint operations remembered: past the agent's 32 slots. */
        static final int OPERATIONS = 256;

        private final TreeSet<PauseKind> kinds = new TreeSet<>();
        private final TreeSet<String> operations = new TreeSet<>();
        // Per table statistic: the classes it has named.
        private final Map<Statistic, TreeSet<String>> classes = new EnumMap<>(Statistic.class);

        /**
         * @param sinceMillis when each statistic began counting from zero, in ms since the epoch
         *                    (0: not known), for the created time of its families
         */
        List<Family> build(Snapshot snapshot, Identity identity, ToLongFunction<Statistic> sinceMillis) {
            List<Statistic> ordered = new ArrayList<>();
            for (Statistic s : Statistic.values()) if (!s.families().isEmpty()) ordered.add(s);
            ordered.sort(Comparator.comparingInt(s -> s.families().get(0).order()));
            List<Family> out = new ArrayList<>();
            for (Statistic s : ordered) {
                switch (s.kind()) {
                    case COUNTER -> {
                        Long value = snapshot.counters().get(s);
                        // -1: a JVM that does not count allocated bytes; a counter has no negative value.
                        if (value == null || (s == Statistic.ALLOCATED_BYTES && value < 0)) continue;
                        List<Series> series = s == Statistic.GC_CPU && snapshot.gcCpu() != null ? works(snapshot.gcCpu())
                                : s == Statistic.SAFEPOINTS
                                ? operations(snapshot, o -> Series.value(o.safepoints(), "operation", o.name()))
                                : List.of(s.unit().equals("ns") ? Series.nanos(value) : Series.value(value));
                        out.add(family(s, 0, Type.COUNTER, series, sinceMillis));
                    }
                    case TIME -> {
                        Distribution d = snapshot.distributions().get(s);
                        if (d == null) continue;
                        List<Series> series = s == Statistic.GC_DURATION ? pauses(snapshot.pauses())
                                : s == Statistic.TIME_TO_SAFEPOINT
                                ? operations(snapshot, o -> Series.histogram(o.toSafepoint(), "operation", o.name()))
                                : s == Statistic.TIME_AT_SAFEPOINT
                                ? operations(snapshot, o -> Series.histogram(o.atSafepoint(), "operation", o.name()))
                                : List.of(Series.histogram(d));
                        out.add(family(s, 0, Type.HISTOGRAM, series, sinceMillis));
                    }
                    case TABLE -> {
                        ContendedClasses t = snapshot.table(s);
                        if (t == null) continue;
                        List<ContendedClasses.Entry> rows = classRows(classes.computeIfAbsent(s, k -> new TreeSet<>()), t);
                        List<Series> enters = new ArrayList<>(rows.size());
                        List<Series> seconds = new ArrayList<>(rows.size());
                        for (ContendedClasses.Entry e : rows) {
                            enters.add(Series.value(e.count(), "class", e.name()));
                            seconds.add(Series.micros(e.totalMicros(), "class", e.name()));
                        }
                        out.add(family(s, 0, Type.COUNTER, enters, sinceMillis));
                        out.add(family(s, 1, Type.COUNTER, seconds, sinceMillis));
                    }
                }
            }
            identity(out, snapshot, identity);
            return out;
        }

        // The collector's kinds of work: a fixed set for each collector, every one served from the start.
        private static List<Series> works(GcCpu cpu) {
            List<Series> series = new ArrayList<>(cpu.nanosByWork().size());
            cpu.nanosByWork().forEach((work, nanos) -> series.add(Series.nanos(nanos, "gc", cpu.collector().label(), "work", work)));
            return series;
        }

        private static Family family(Statistic s, int which, Type type, List<Series> series, ToLongFunction<Statistic> since) {
            Statistic.Family f = s.families().get(which);
            return new Family(f.name(), f.help(), type, series, since.applyAsLong(s));
        }

        // Each kind in the reading, and each kind remembered at zero, in the kinds' order.
        private List<Series> pauses(Map<PauseKind, Distribution> now) {
            for (PauseKind k : now.keySet()) remember(kinds, k, KINDS);
            Map<PauseKind, Distribution> all = new TreeMap<>(now);
            for (PauseKind k : kinds) all.putIfAbsent(k, Distribution.EMPTY);
            List<Series> series = new ArrayList<>(all.size());
            all.forEach((k, d) -> series.add(Series.histogram(d, "gc", k.collector(), "action", k.action(),
                    "cause", k.cause())));
            return series;
        }

        // Each VM operation of the reading, and each remembered one at zero, by name. The agent
        // keeps an operation's slot for its life, so a reading holds every operation seen since its
        // start; remembering covers a reading without them all the same.
        private List<Series> operations(Snapshot snapshot, Function<SafepointOperation, Series> series) {
            for (String name : snapshot.safepointOperations().keySet()) remember(operations, name, OPERATIONS);
            Map<String, SafepointOperation> all = new TreeMap<>(snapshot.safepointOperations());
            for (String name : operations) {
                all.putIfAbsent(name, new SafepointOperation(name, 0, Distribution.EMPTY, Distribution.EMPTY));
            }
            List<Series> out = new ArrayList<>(all.size());
            for (SafepointOperation o : all.values()) out.add(series.apply(o));
            return out;
        }

        // The classes of the reading (most enters first), each remembered class it no longer
        // holds at zero, then the summed entry.
        private static List<ContendedClasses.Entry> classRows(TreeSet<String> seen, ContendedClasses t) {
            Map<String, ContendedClasses.Entry> rows = new LinkedHashMap<>();
            for (ContendedClasses.Entry e : t.classes()) {
                rows.put(e.name(), e);
                remember(seen, e.name(), CLASSES);
            }
            for (String name : seen) rows.putIfAbsent(name, new ContendedClasses.Entry(name, 0, 0, 0));
            List<ContendedClasses.Entry> list = new ArrayList<>(rows.values());
            list.add(t.others());
            return list;
        }

        private static <T> void remember(TreeSet<T> seen, T value, int bound) {
            if (seen.size() < bound) seen.add(value);
        }
    }

    private static void identity(List<Family> out, Snapshot snapshot, Identity id) {
        out.add(new Family("jvmprof_info", "The profiler's version, the JVM's version and vendor, and the application's main"
                + " class or jar; the value is always 1.", Type.GAUGE, List.of(Series.value(1, "version", id.version(),
                "jvm_version", id.jvmVersion(), "jvm_vendor", id.jvmVendor(), "main", id.main())), 0));
        out.add(new Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                Type.GAUGE, List.of(new Series(new String[0], id.startMillis(), 3, null)), 0));
        List<Series> enabled = new ArrayList<>();
        for (Statistic s : Statistic.values()) {
            enabled.add(Series.value(snapshot.statistics().contains(s) ? 1 : 0, "statistic", s.identifier()));
        }
        out.add(new Family("jvmprof_statistic_enabled", "1 while the statistic is switched on, 0 while it is off.",
                Type.GAUGE, enabled, 0));
    }
}
