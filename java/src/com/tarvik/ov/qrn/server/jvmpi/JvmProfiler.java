package com.tarvik.ov.qrn.server.jvmpi;

import java.lang.management.ManagementFactory;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.EnumMap;
import java.util.EnumSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentMap;
import java.util.concurrent.atomic.AtomicReferenceArray;

/**
 * A typed front to {@link JvmpiJni}: categories and statistics as enums, time statistics as
 * {@link StatData}, readings as {@link Snapshot}s. Every method that reaches the agent throws
 * IllegalStateException when the library is not loaded, naming the reason, instead of the bare
 * UnsatisfiedLinkError of the native methods.
 */
public final class JvmProfiler {
    private JvmProfiler() {}

    /** See {@link JvmpiJni#isAgentActive()}. */
    public static boolean isAgentActive() {
        return JvmpiJni.isAgentActive();
    }

    /** See {@link JvmpiJni#status()}. */
    public static String status() {
        return JvmpiJni.status();
    }

    /** The version of the Java side, from its jar's manifest; "unknown" when it has none. */
    public static String version() {
        String v = JvmProfiler.class.getPackage().getImplementationVersion();
        return v == null || v.isBlank() ? "unknown" : v;
    }

    /**
     * Switches the statistics of {@code category} so that exactly {@code on} are enabled; the
     * others of the category are off and reset. Statistics of other categories are rejected
     * rather than silently ignored.
     */
    public static void setEnabled(Category category, Collection<Statistic> on) {
        requireLoaded();
        for (Statistic s : on) {
            if (s.category() != category) throw new IllegalArgumentException(s + " is not a statistic of " + category);
        }
        if (category.jvmpiCategory().isPresent()) {
            int[] ids = category.select(on).stream().mapToInt(Statistic::id).toArray();
            JvmpiJni.setLevel(category.jvmpiCategory().getAsInt(), ids, 0);
            return;
        }
        // One call switches every group beyond JvmpiJni's categories: it is given the others'
        // statistics as they were last set, so that switching one group leaves the others alone.
        synchronized (BEYOND) {
            BEYOND.removeIf(s -> s.category() == category);
            BEYOND.addAll(category.select(on));
            int[] ids = BEYOND.stream().mapToInt(Statistic::id).toArray();
            JvmpiStatistics.setLevel(ids);
            JvmWork.level(ids);
        }
    }

    // The statistics beyond JvmpiJni's categories that the last level call left on.
    private static final Set<Statistic> BEYOND = EnumSet.noneOf(Statistic.class);

    /** Enables these statistics, category by category; every category not named is left alone. */
    public static void enable(Statistic... statistics) {
        Set<Statistic> wanted = EnumSet.noneOf(Statistic.class);
        wanted.addAll(Arrays.asList(statistics));
        for (Category c : Category.categoriesOf(wanted)) setEnabled(c, c.select(wanted));
    }

    /** Enables every statistic of every category. */
    public static void enableAll() {
        for (Category c : Category.values()) setEnabled(c, c.statistics());
    }

    /** Switches a whole category off and resets its statistics. */
    public static void disable(Category category) {
        setEnabled(category, EnumSet.noneOf(Statistic.class));
    }

    /** The value of a counter statistic. */
    public static long counter(Statistic statistic) {
        requireKind(statistic, Statistic.Kind.COUNTER);
        requireLoaded();
        if (statistic.category() == Category.JVM) return JvmWork.counter(statistic.id());
        return JvmpiStatistics.getLong(statistic.id());
    }

    /** The value of a time statistic, never null (the agent gives null only when out of memory). */
    public static StatData timeStat(Statistic statistic) {
        return readTime(statistic).record();
    }

    /**
     * The microsecond distribution beside a time statistic, never null (the agent gives null only
     * when out of memory). It counts the same samples as {@link #timeStat}, and is reset with it.
     */
    public static Distribution distribution(Statistic statistic) {
        return readTime(statistic).distribution();
    }

    /**
     * A time statistic's record and distribution from one native read, so that they agree. The
     * agent is handed the previous answer and gives it back, allocating nothing, while the values
     * are the same: an idle JVM's outputs copy no buckets. Readings are never changed, so readers
     * share them.
     */
    private static Reading readTime(Statistic statistic) {
        requireKind(statistic, Statistic.Kind.TIME);
        requireLoaded();
        Reading last = LAST_READ.get(statistic.ordinal());
        long[] data = JvmpiStatistics.read(statistic.id(), last == null ? null : last.raw());
        if (data == null) throw new IllegalStateException("the agent could not create the array for " + statistic);
        if (last != null && data == last.raw()) return last;
        Reading reading = new Reading(data, StatData.of(Arrays.copyOf(data, JvmpiStatistics.DISTRIBUTION_OFFSET)),
                Distribution.fromNative(Arrays.copyOfRange(data, JvmpiStatistics.DISTRIBUTION_OFFSET, data.length)));
        LAST_READ.set(statistic.ordinal(), reading);
        return reading;
    }

    /** The agent's answer for a time statistic, and the record and distribution made of it. */
    private record Reading(long[] raw, StatData record, Distribution distribution) {}

    private static final AtomicReferenceArray<Reading> LAST_READ = new AtomicReferenceArray<>(Statistic.values().length);

    /**
     * The classes of the contended monitors, by {@link Class#getName()}, most contended first, and
     * what the agent's table could not name summed. A class keeps its slot of the agent's table for
     * the agent's life, so its name, once found, is kept here too.
     */
    public static ContendedClasses contendedClasses() {
        return table(Statistic.MONITOR_CONTENDED_CLASSES);
    }

    /**
     * The classes of the parks' blockers, as {@link #contendedClasses} gives the monitors', with the
     * parks without a blocker as the entry {@link ContendedClasses#NO_BLOCKER}.
     */
    public static ContendedClasses parkedClasses() {
        return table(Statistic.PARKED_CLASSES);
    }

    /** A table statistic's reading. */
    public static ContendedClasses table(Statistic statistic) {
        requireKind(statistic, Statistic.Kind.TABLE);
        requireLoaded();
        boolean parks = statistic == Statistic.PARKED_CLASSES;
        long[] table = parks ? JvmpiStatistics.getParkTable() : JvmpiStatistics.getClassTable();
        if (table == null) throw new IllegalStateException("the agent could not create the array for " + statistic);
        // The parked classes' table has one more row before the other classes: the parks without a blocker.
        int slots = table.length / 3 - (parks ? 2 : 1);
        List<String> names = new ArrayList<>(slots + 1);
        for (int i = 0; i < slots; i++) names.add(table[3 * i] == 0 ? null : slotName(parks, i));
        if (parks) names.add(ContendedClasses.NO_BLOCKER);
        return ContendedClasses.of(table, names, names.size());
    }

    private static final ConcurrentMap<Integer, String> SLOT_NAMES = new ConcurrentHashMap<>();
    private static final ConcurrentMap<Integer, String> PARK_SLOT_NAMES = new ConcurrentHashMap<>();

    private static String slotName(boolean parks, int slot) {
        ConcurrentMap<Integer, String> known = parks ? PARK_SLOT_NAMES : SLOT_NAMES;
        String name = known.get(slot);
        if (name != null) return name;
        Class<?> c = parks ? JvmpiStatistics.getParkClass(slot) : JvmpiStatistics.getTableClass(slot);
        if (c == null) return null;
        name = c.getName();
        known.put(slot, name);
        return name;
    }

    /**
     * The safepoints by VM operation, by name: every operation the agent has seen since its start,
     * with what it counted of the statistics that are on (zero and empty for those off).
     */
    public static Map<String, SafepointOperation> safepointOperations() {
        requireLoaded();
        int slots = Math.min(JvmpiStatistics.layout()[4], LAST_OPERATIONS.length());
        int time = JvmpiStatistics.DISTRIBUTION_OFFSET + Distribution.BUCKETS + 2;
        Map<String, SafepointOperation> out = new TreeMap<>();
        for (int slot = 0; slot < slots; slot++) {
            OperationReading last = LAST_OPERATIONS.get(slot);
            long[] data = JvmpiStatistics.readSafepoints(slot, last == null ? null : last.raw());
            if (data == null) continue;
            if (last == null || data != last.raw()) {
                String name = last != null ? last.operation().name() : JvmpiStatistics.safepointOperation(slot);
                if (name == null) continue;
                last = new OperationReading(data, new SafepointOperation(name, data[0],
                        Distribution.fromNative(Arrays.copyOfRange(data, 1 + JvmpiStatistics.DISTRIBUTION_OFFSET, 1 + time)),
                        Distribution.fromNative(Arrays.copyOfRange(data, 1 + time + JvmpiStatistics.DISTRIBUTION_OFFSET, 1 + 2 * time))));
                LAST_OPERATIONS.set(slot, last);
            }
            out.put(last.operation().name(), last.operation());
        }
        return out;
    }

    /**
     * The agent's answer for one operation's slot and what was made of it: an operation keeps its
     * slot for the agent's life, so its name, and an unmoved answer is handed back, as for
     * {@link #readTime}.
     */
    private record OperationReading(long[] raw, SafepointOperation operation) {}

    private static final AtomicReferenceArray<OperationReading> LAST_OPERATIONS = new AtomicReferenceArray<>(64);

    /**
     * One reading of these statistics, on or off, with the time it was taken; a time statistic
     * comes with its distribution, both from one native read, so that they count the same samples.
     * The agent has no reading of several statistics at one instant, so the statistics of a busy
     * JVM may be a few events apart from each other. Reading changes nothing: the pauses are
     * unnamed here ({@link PauseKind#UNNAMED}); a caller that follows the JVM's GC notifications
     * names them in a snapshot of its own.
     */
    public static Snapshot snapshot(Set<Statistic> statistics) {
        requireLoaded();
        Instant takenAt = Instant.now();
        Duration uptime = Duration.ofMillis(ManagementFactory.getRuntimeMXBean().getUptime());
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        Map<Statistic, StatData> timeStats = new EnumMap<>(Statistic.class);
        Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
        Map<Statistic, ContendedClasses> tables = new EnumMap<>(Statistic.class);
        // The CPU times of one reading of the threads, whichever of them are asked for.
        long[] cpu = null;
        GcCpu gcCpu = null;
        for (Statistic s : statistics) {
            switch (s.kind()) {
                case COUNTER -> {
                    if (JvmWork.readsCpu(s.id())) {
                        if (cpu == null) cpu = JvmWork.readCpu();
                        if (s == Statistic.GC_CPU) gcCpu = GcCpu.of(Collector.running(), cpu);
                        counters.put(s, s == Statistic.GC_CPU ? gcCpu.totalNanos() : JvmWork.counter(s.id(), cpu));
                    } else {
                        counters.put(s, counter(s));
                    }
                }
                case TIME -> {
                    Reading reading = readTime(s);
                    timeStats.put(s, reading.record());
                    distributions.put(s, reading.distribution());
                }
                case TABLE -> tables.put(s, table(s));
            }
        }
        Map<String, SafepointOperation> operations = Map.of();
        if (statistics.contains(Statistic.SAFEPOINTS) || statistics.contains(Statistic.TIME_TO_SAFEPOINT)
                || statistics.contains(Statistic.TIME_AT_SAFEPOINT)) {
            operations = safepointOperations();
        }
        return new Snapshot(takenAt, uptime, counters, timeStats, distributions, Snapshot.unnamed(distributions), tables,
                gcCpu, operations);
    }

    /** Turns the agent's trace texts on standard output on or off. */
    public static void setDebug(boolean on) {
        requireLoaded();
        JvmpiJni.setDebug(on ? 1 : 0);
    }

    private static void requireKind(Statistic statistic, Statistic.Kind kind) {
        if (statistic.kind() != kind) {
            throw new IllegalArgumentException(statistic + " is a " + statistic.kind() + " statistic, not " + kind);
        }
    }

    private static volatile boolean layoutChecked;

    private static void requireLoaded() {
        if (!JvmpiJni.isLoaded()) throw new IllegalStateException(JvmpiJni.status());
        if (!layoutChecked) {
            JvmpiStatistics.checkLayout();
            layoutChecked = true;
        }
    }
}
