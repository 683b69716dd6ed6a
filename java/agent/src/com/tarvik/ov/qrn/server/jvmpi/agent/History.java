package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;

/**
 * The points that the page draws, bounded however long the JVM runs: each point an uptime and
 * the counters then, in primitive arrays filled once, so that keeping a point allocates nothing.
 * When it is full, every other point is dropped and from then on only every second snapshot
 * offered is kept, so that the kept ones stay evenly spaced and always span the whole run. The
 * newest snapshot is always the last point, kept or not, and the only one whole: the page draws
 * the others' counters alone.
 *
 * <p>Only the page's thread uses a history: one render at a time.
 */
final class History {
    /** Points per series on the page: enough for a smooth line, small enough to stay cheap. */
    static final int CAPACITY = 240;

    /** A counter that a point did not read. */
    static final long ABSENT = -1;

    private static final Statistic[] STATISTICS = Statistic.values();

    private final int capacity;
    // One slot beyond the capacity, which thinning empties, and one for a newest point not kept.
    private final long[] uptimes;
    private final long[][] counters;
    private int kept;
    private boolean newestKept;
    private Snapshot newest;
    private long offered;
    private long stride = 1;

    History() {
        this(CAPACITY);
    }

    History(int capacity) {
        if (capacity < 2) throw new IllegalArgumentException("a history holds at least 2 snapshots");
        this.capacity = capacity;
        this.uptimes = new long[capacity + 2];
        this.counters = new long[STATISTICS.length][capacity + 2];
    }

    void add(Snapshot s) {
        newest = s;
        if (offered++ % stride != 0) {
            put(kept, s);
            newestKept = false;
            return;
        }
        put(kept++, s);
        newestKept = true;
        if (kept > capacity) {
            // Keeps 0, 2, 4, ...: the newest stays kept when it has an even index.
            newestKept = (kept - 1) % 2 == 0;
            int i = 1;
            for (int j = 2; j < kept; i++, j += 2) copy(j, i);
            kept = i;
            stride *= 2;
        }
    }

    /** How many points there are, the newest included; 0 before the first snapshot. */
    int size() {
        return newest == null ? 0 : newestKept ? kept : kept + 1;
    }

    /** The uptime of point {@code i}, oldest first, in ms. */
    long uptimeMillis(int i) {
        return uptimes[i];
    }

    /** A counter at point {@code i}; {@link #ABSENT} when that snapshot did not read it. */
    long counter(Statistic s, int i) {
        return counters[s.ordinal()][i];
    }

    /** The newest snapshot offered, whole; null before the first. */
    Snapshot newest() {
        return newest;
    }

    private void put(int i, Snapshot s) {
        uptimes[i] = s.uptime().toMillis();
        for (long[] c : counters) c[i] = ABSENT;
        s.counters().forEach((st, v) -> counters[st.ordinal()][i] = v);
    }

    private void copy(int from, int to) {
        uptimes[to] = uptimes[from];
        for (long[] c : counters) c[to] = c[from];
    }
}
