package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Comparator;
import java.util.Objects;

/**
 * A kind of collection pause in the JVM's own words, from its GC notification
 * ({@code com.sun.management.GarbageCollectionNotificationInfo}): the collector's bean name, the
 * action and the cause, for example "G1 Young Generation", "end of minor GC", "G1 Evacuation
 * Pause". A pause that no notification names is {@link #UNNAMED}, but for G1's remark and cleanup
 * on JDKs that send none for them ({@link #G1_CONCURRENT}). A pause that held several
 * collections, each with a notification of its own (Parallel on JDK 17 sends two, PS Scavenge and
 * PS MarkSweep, for one System.gc() pause), names them all, in order, joined by {@value #JOIN}
 * (an action or cause that repeats is named once).
 */
public record PauseKind(String collector, String action, String cause) implements Comparable<PauseKind> {
    /** A pause that no notification named, and no collector's habits name either. */
    public static final PauseKind UNNAMED = new PauseKind("unknown", "none", "none");
    /**
     * G1's remark and cleanup pauses, the pauses of its concurrent cycle, in the words that JDK 20
     * and later give them (their "G1 Concurrent GC" bean). JDK 17 sends no notification for them,
     * and they are the only pauses of G1 that come without one, so there they are named so too.
     */
    public static final PauseKind G1_CONCURRENT = new PauseKind("G1 Concurrent GC", "end of concurrent GC pause", "No GC");
    /** What joins the names of several collections in one pause. */
    public static final String JOIN = " + ";

    private static final Comparator<PauseKind> ORDER = Comparator.comparing(PauseKind::collector)
            .thenComparing(PauseKind::action).thenComparing(PauseKind::cause);

    public PauseKind {
        Objects.requireNonNull(collector, "collector");
        Objects.requireNonNull(action, "action");
        Objects.requireNonNull(cause, "cause");
    }

    /** True when this kind's pauses count for the collector whose bean has this name (alone or among others). */
    public boolean isOf(String collectorName) {
        return collector.equals(collectorName) || (" + " + collector + " + ").contains(" + " + collectorName + " + ");
    }

    @Override
    public int compareTo(PauseKind other) {
        return ORDER.compare(this, other);
    }

    @Override
    public String toString() {
        return collector + " / " + action + " / " + cause;
    }
}
