package com.tarvik.ov.qrn.server.jvmpi;

import java.time.Duration;
import java.time.Instant;
import java.util.Collections;
import java.util.EnumMap;
import java.util.EnumSet;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.TreeMap;

/**
 * One reading of some statistics, taken by {@link JvmProfiler#snapshot}: the wall-clock time and
 * the JVM's uptime when it was taken, the counters, the time statistics (milliseconds) and the
 * microsecond distributions beside them, and the class tables (the contended classes, the parked
 * classes) when they were read. Every
 * output renders snapshots, so that what it shows is one reading, whatever its format. The maps hold only the statistics that were asked for, in
 * identifier order, and cannot be changed.
 *
 * <p>{@code pauses} breaks the collection duration's distribution down by {@link PauseKind}: the
 * collector, action and cause that the JVM's notification named for each pause. A snapshot that
 * {@link JvmProfiler} reads holds the whole distribution as {@link PauseKind#UNNAMED}; one that a
 * namer of the pauses (the companion's) made holds the pauses settled so far (a pause may still
 * be named for a second after its end), so its counts add up to the duration's count but for the
 * latest pauses. Empty without the duration.
 */
public record Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters,
                       Map<Statistic, StatData> timeStats, Map<Statistic, Distribution> distributions,
                       Map<PauseKind, Distribution> pauses, Map<Statistic, ContendedClasses> tables, GcCpu gcCpu,
                       Map<String, SafepointOperation> safepointOperations) {

    /**
     * @param tables the readings of the table statistics that were read
     * @param gcCpu  {@link Statistic#GC_CPU} by kind of work; null when not read
     * @param safepointOperations the safepoints by VM operation, by name; empty when no safepoint statistic was read
     */
    public Snapshot {
        counters = ofKind(counters, Statistic.Kind.COUNTER);
        tables = ofKind(tables, Statistic.Kind.TABLE);
        timeStats = ofKind(timeStats, Statistic.Kind.TIME);
        distributions = ofKind(distributions, Statistic.Kind.TIME);
        Map<PauseKind, Distribution> kinds = new TreeMap<>();
        pauses.forEach((k, v) -> kinds.put(Objects.requireNonNull(k), Objects.requireNonNull(v, k.toString())));
        pauses = Collections.unmodifiableMap(kinds);
        Map<String, SafepointOperation> operations = new TreeMap<>();
        safepointOperations.forEach((k, v) -> operations.put(Objects.requireNonNull(k), Objects.requireNonNull(v, k)));
        safepointOperations = Collections.unmodifiableMap(operations);
    }

    /** A snapshot without the safepoints by operation. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions, Map<PauseKind, Distribution> pauses,
                    Map<Statistic, ContendedClasses> tables, GcCpu gcCpu) {
        this(takenAt, uptime, counters, timeStats, distributions, pauses, tables, gcCpu, Map.of());
    }

    /** A snapshot without the collection CPU time by work. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions, Map<PauseKind, Distribution> pauses,
                    Map<Statistic, ContendedClasses> tables) {
        this(takenAt, uptime, counters, timeStats, distributions, pauses, tables, null);
    }

    /** A snapshot whose pauses no notification named: the whole duration's distribution is {@link PauseKind#UNNAMED}. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions) {
        this(takenAt, uptime, counters, timeStats, distributions, unnamed(distributions));
    }

    /** All of the duration's pauses under {@link PauseKind#UNNAMED}; nothing without pauses. */
    static Map<PauseKind, Distribution> unnamed(Map<Statistic, Distribution> distributions) {
        Distribution d = distributions.get(Statistic.GC_DURATION);
        return d == null || d.isEmpty() ? Map.of() : Map.of(PauseKind.UNNAMED, d);
    }

    /** A snapshot without tables. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions, Map<PauseKind, Distribution> pauses) {
        this(takenAt, uptime, counters, timeStats, distributions, pauses, Map.of());
    }

    /** A snapshot with the contended classes (null: not read) as its one table. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions, Map<PauseKind, Distribution> pauses,
                    ContendedClasses contendedClasses) {
        this(takenAt, uptime, counters, timeStats, distributions, pauses, contendedOnly(contendedClasses));
    }

    private static Map<Statistic, ContendedClasses> contendedOnly(ContendedClasses contendedClasses) {
        return contendedClasses == null ? Map.of() : Map.of(Statistic.MONITOR_CONTENDED_CLASSES, contendedClasses);
    }

    /** A snapshot with the contended classes, whose pauses no notification named. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats,
                    Map<Statistic, Distribution> distributions, ContendedClasses contendedClasses) {
        this(takenAt, uptime, counters, timeStats, distributions, unnamed(distributions), contendedOnly(contendedClasses));
    }

    /** A snapshot without distributions. */
    public Snapshot(Instant takenAt, Duration uptime, Map<Statistic, Long> counters, Map<Statistic, StatData> timeStats) {
        this(takenAt, uptime, counters, timeStats, Map.of());
    }

    /** Every statistic in this snapshot, in identifier order. */
    public Set<Statistic> statistics() {
        Set<Statistic> all = EnumSet.noneOf(Statistic.class);
        all.addAll(counters.keySet());
        all.addAll(timeStats.keySet());
        all.addAll(tables.keySet());
        return all;
    }

    /** The contended classes in this snapshot; null when they were not read. */
    public ContendedClasses contendedClasses() {
        return tables.get(Statistic.MONITOR_CONTENDED_CLASSES);
    }

    /** A table statistic in this snapshot; null when it was not read. */
    public ContendedClasses table(Statistic statistic) {
        return tables.get(statistic);
    }

    /** The value of a counter in this snapshot; IllegalArgumentException when it was not read. */
    public long counter(Statistic statistic) {
        Long value = counters.get(statistic);
        if (value == null) throw new IllegalArgumentException(statistic + " is not in this snapshot");
        return value;
    }

    /** A time statistic in this snapshot; IllegalArgumentException when it was not read. */
    public StatData timeStat(Statistic statistic) {
        StatData value = timeStats.get(statistic);
        if (value == null) throw new IllegalArgumentException(statistic + " is not in this snapshot");
        return value;
    }

    /** The distribution of a time statistic in this snapshot; IllegalArgumentException when it was not read. */
    public Distribution distribution(Statistic statistic) {
        Distribution value = distributions.get(statistic);
        if (value == null) throw new IllegalArgumentException(statistic + " has no distribution in this snapshot");
        return value;
    }

    private static <V> Map<Statistic, V> ofKind(Map<Statistic, V> values, Statistic.Kind kind) {
        Map<Statistic, V> copy = new EnumMap<>(Statistic.class);
        values.forEach((s, v) -> {
            if (s.kind() != kind) throw new IllegalArgumentException(s + " is a " + s.kind() + " statistic, not " + kind);
            copy.put(s, Objects.requireNonNull(v, s.toString()));
        });
        return Collections.unmodifiableMap(copy);
    }
}
