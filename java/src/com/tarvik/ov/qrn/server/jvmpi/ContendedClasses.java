package com.tarvik.ov.qrn.server.jvmpi;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;

/**
 * The classes of the contended monitors, as one reading of the agent's class table gives them: the
 * classes, most enters first, and what the table could not name summed in {@link #others}. A reading
 * names every class that had enters; a view that shows fewer takes {@link #top}.
 *
 * @param classes the classes named, by count (most first), then by name
 * @param others  the sum of every other class, named {@link #OTHERS}
 */
public record ContendedClasses(List<Entry> classes, Entry others) {
    /** How many classes the report, the page and the MXBean name; the rest are summed. */
    public static final int SHOWN = 32;
    /** The name of the summed entry. */
    public static final String OTHERS = "(other classes)";
    /** The name of the parked classes' entry for the parks without a blocker. */
    public static final String NO_BLOCKER = "(no blocker)";
    /** The name of a class that was unloaded before it could be named. */
    public static final String UNLOADED = "(unloaded class)";

    /** A table without entries. */
    public static final ContendedClasses EMPTY = new ContendedClasses(List.of(), new Entry(OTHERS, 0, 0, 0));

    /**
     * One class (or the summed entry): its contended enters, their total and their longest time blocked.
     *
     * @param name        the class as {@link Class#getName()} gives it
     * @param count       contended enters on monitors of the class
     * @param totalMicros their time blocked in all, µs
     * @param maxMicros   the longest of them, µs
     */
    public record Entry(String name, long count, long totalMicros, long maxMicros) {
        public Entry {
            Objects.requireNonNull(name, "name");
            if (count < 0 || totalMicros < 0 || maxMicros < 0) throw new IllegalArgumentException("negative value in " + name);
        }

        Entry plus(Entry e) {
            return new Entry(name, count + e.count, totalMicros + e.totalMicros, Math.max(maxMicros, e.maxMicros));
        }
    }

    public ContendedClasses {
        classes = List.copyOf(classes);
        Objects.requireNonNull(others, "others");
    }

    /** Every entry as the views list them: the classes, then the summed entry. */
    public List<Entry> entries() {
        List<Entry> all = new ArrayList<>(classes);
        all.add(others);
        return all;
    }

    /** The {@code shown} most contended classes, every other one summed into {@link #others}. */
    public ContendedClasses top(int shown) {
        if (classes.size() <= shown) return this;
        Entry rest = others;
        for (Entry e : classes.subList(shown, classes.size())) rest = rest.plus(e);
        return new ContendedClasses(classes.subList(0, shown), rest);
    }

    /** Contended enters over every class, the summed entry included. */
    public long totalCount() {
        return others.count + classes.stream().mapToLong(Entry::count).sum();
    }

    /**
     * From a native table (see {@link JvmpiStatistics#getClassTable}) and the names of its slots
     * (null for a class that is gone): entries of the same name are merged (two loaders' classes of one
     * name), entries without enters are left out, and all but the {@code shown} most contended summed.
     */
    public static ContendedClasses of(long[] table, List<String> slotNames, int shown) {
        if (table.length % 3 != 0 || table.length / 3 != slotNames.size() + 1) {
            throw new IllegalArgumentException("a table of " + slotNames.size() + " slots has " + 3 * (slotNames.size() + 1)
                    + " values, not " + table.length);
        }
        Map<String, Entry> byName = new LinkedHashMap<>();
        for (int i = 0; i < slotNames.size(); i++) {
            if (table[3 * i] == 0) continue;
            String name = slotNames.get(i) == null ? UNLOADED : slotNames.get(i);
            byName.merge(name, new Entry(name, table[3 * i], table[3 * i + 1], table[3 * i + 2]), Entry::plus);
        }
        int o = 3 * slotNames.size();
        Entry others = new Entry(OTHERS, table[o], table[o + 1], table[o + 2]);
        List<Entry> sorted = new ArrayList<>(byName.values());
        sorted.sort(Comparator.comparingLong(Entry::count).reversed().thenComparing(Entry::name));
        for (Entry e : sorted.subList(Math.min(shown, sorted.size()), sorted.size())) others = others.plus(e);
        return new ContendedClasses(sorted.subList(0, Math.min(shown, sorted.size())), others);
    }
}
