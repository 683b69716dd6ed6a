package com.tarvik.ov.qrn.server.jvmpi;

import com.sun.management.GarbageCollectionNotificationInfo;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import javax.management.ListenerNotFoundException;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/**
 * Names each of the agent's pauses by the JVM's GC notification for it, and keeps their
 * microsecond durations by {@link PauseKind}.
 *
 * <p>Pauses and notifications are paired in the order they arrive: HotSpot queues a notification
 * at the end of its collection, inside the pause, and delivers it later on its own thread. The
 * clocks serve only to see where the two orders part: a notification's time stamp (wall-clock
 * milliseconds, cut down, taken at the end of its collection) from after the start of the pause
 * that follows the next unnamed one says that one had none (G1 remark and cleanup on JDK 17, a
 * pair without a collection under Serial); one from before that unnamed pause's start belongs
 * with the previous pause, which then held two collections (Parallel's System.gc() on JDK 17). Notifications of the "... Cycles" beans
 * (ZGC, Shenandoah) name concurrent cycles, not pauses, and are passed by.
 *
 * <p>A pause is settled, and from then on counted, when a notification for a later pause has
 * come, or {@link #SETTLE_MICROS} after its end: a late second notification can still join it
 * until then, and a count never moves from one kind to another.
 */
final class PauseNames {
    /** The names of the agent's pauses in this JVM, while the collection duration is on. */
    static final PauseNames NAMES = new PauseNames();
    private static NotificationListener listening;

    /**
     * Follows the collection duration's switch, called just before it comes on and after it goes
     * off: on (from off) it starts afresh and listens to every collector bean; off, it stops
     * listening. The JVM queues its notifications only while someone
     * listens, so nothing is paid for them while the duration is off.
     */
    static synchronized void durationSwitched(boolean on) {
        if (on == (listening != null)) return;
        if (!on) {
            for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
                try {
                    if (bean instanceof NotificationEmitter e) e.removeNotificationListener(listening);
                } catch (ListenerNotFoundException e) {
                    // never added
                }
            }
            listening = null;
            return;
        }
        // The agent records no pause while the duration is off: the next one is the duration's first.
        NAMES.restart(JvmpiStatistics.readPauses(Long.MAX_VALUE)[0]);
        NotificationListener listener = (n, handback) -> {
            if (!GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION.equals(n.getType())) return;
            try {
                GarbageCollectionNotificationInfo info = GarbageCollectionNotificationInfo.from((CompositeData) n.getUserData());
                synchronized (NAMES) {
                    NAMES.pull();
                    NAMES.named(info.getGcName(), info.getGcAction(), info.getGcCause(), n.getTimeStamp());
                }
            } catch (RuntimeException | LinkageError e) {
                // A notification that cannot be read leaves its pause unnamed.
            }
        };
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (bean instanceof NotificationEmitter e) e.addNotificationListener(listener, null, null);
        }
        listening = listener;
    }

    /**
     * The pauses by kind as far as they are settled, while names are followed; empty otherwise.
     *
     * @param nowMicros the wall clock in µs since the Unix epoch
     */
    static Map<PauseKind, Distribution> current(long nowMicros) {
        synchronized (PauseNames.class) {
            if (listening == null) return Map.of();
        }
        synchronized (NAMES) {
            NAMES.pull();
            NAMES.settle(nowMicros);
            return NAMES.byKind();
        }
    }

    /** True while the pauses are being named. */
    static synchronized boolean following() {
        return listening != null;
    }

    /** How long after its end a pause may still be named. The JVM's notifications came at most 56 ms late. */
    static final long SETTLE_MICROS = 1_000_000;

    private record Name(String collector, String action, String cause) {}

    private static final class Pause {
        final long start;
        final long end;
        final List<Name> names = new ArrayList<>(1);

        Pause(long start, long end) {
            this.start = start;
            this.end = end;
        }
    }

    /** A distribution being filled. */
    private static final class Counts {
        final long[] buckets = new long[Distribution.BUCKETS];
        long sum;
        long max;
        // The copy handed out since the last pause: readers between pauses share it.
        Distribution made;

        void add(long micros) {
            buckets[Distribution.bucketOf(micros)]++;
            sum += micros;
            max = Math.max(max, micros);
            made = null;
        }

        Distribution distribution() {
            if (made == null) made = new Distribution(buckets, sum, max);
            return made;
        }
    }

    private final ArrayDeque<Pause> pending = new ArrayDeque<>();
    private final Map<PauseKind, Counts> settled = new TreeMap<>();
    /** The number of the next pause to take from the agent. */
    private long next;

    /** Starts afresh from the pause numbered {@code next}. */
    synchronized void restart(long next) {
        pending.clear();
        settled.clear();
        this.next = next;
    }

    /** The number of the next pause to take from the agent. */
    synchronized long next() {
        return next;
    }

    /** Takes the agent's pauses that came since the last. */
    synchronized void pull() {
        take(JvmpiStatistics.readPauses(next));
    }

    /** Takes the pauses that {@link JvmpiStatistics#readPauses} gave from {@link #next()} on. */
    synchronized void take(long[] ring) {
        if (ring == null || ring.length < 2) return;
        long first = ring[1];
        // Read before a restart; pauses the ring no longer held (first > next) cannot be timed.
        if (first < next) return;
        for (int i = 2; i + 1 < ring.length; i += 2) pending.add(new Pause(ring[i], ring[i + 1]));
        next = ring[0];
    }

    /** A notification, in the order the JVM delivered them, stamped in wall-clock milliseconds. */
    synchronized void named(String collector, String action, String cause, long stampMillis) {
        if (collector.endsWith(" Cycles")) return;
        long from = stampMillis * 1000;
        long to = from + 1000;  // the stamp is cut down to the millisecond
        Name name = new Name(collector, action, cause);
        Pause previous = null;
        Pause[] all = pending.toArray(new Pause[0]);
        for (int i = 0; i < all.length; i++) {
            Pause p = all[i];
            if (!p.names.isEmpty()) {
                previous = p;
                continue;
            }
            // Queued once the next pause had begun: this one had none. (G1 queues the notification
            // of a remark or cleanup just after the pause, so its end is no limit.)
            if (i + 1 < all.length && from >= all[i + 1].start) continue;
            if (to > p.start) {
                p.names.add(name);
                settleBefore(p);
                return;
            }
            break;  // queued before this pause began
        }
        if (previous != null && to > previous.start) {
            previous.names.add(name);
            settleBefore(previous);
        }
        // Otherwise its pause is not in view: before the duration came on, or settled already.
    }

    /** Settles the pauses that ended more than {@link #SETTLE_MICROS} before {@code nowMicros}. */
    synchronized void settle(long nowMicros) {
        while (!pending.isEmpty() && pending.peekFirst().end < nowMicros - SETTLE_MICROS) count(pending.pollFirst());
    }

    /** The settled pauses by kind, in the kinds' order. */
    synchronized Map<PauseKind, Distribution> byKind() {
        Map<PauseKind, Distribution> out = new TreeMap<>();
        settled.forEach((k, c) -> out.put(k, c.distribution()));
        return Collections.unmodifiableMap(out);
    }

    // Every pause before p, and the pauses without a name before those, have all they will get.
    private void settleBefore(Pause p) {
        while (pending.peekFirst() != p) count(pending.pollFirst());
    }

    private void count(Pause p) {
        settled.computeIfAbsent(kindOf(p.names), k -> new Counts()).add(Math.max(0, p.end - p.start));
    }

    static PauseKind kindOf(List<Name> names) {
        if (names.isEmpty()) return PauseKind.UNNAMED;
        if (names.size() == 1) {
            Name n = names.get(0);
            return new PauseKind(n.collector(), n.action(), n.cause());
        }
        Set<String> collectors = new LinkedHashSet<>();
        Set<String> actions = new LinkedHashSet<>();
        Set<String> causes = new LinkedHashSet<>();
        for (Name n : names) {
            collectors.add(n.collector());
            actions.add(n.action());
            causes.add(n.cause());
        }
        return new PauseKind(String.join(PauseKind.JOIN, collectors), String.join(PauseKind.JOIN, actions),
                String.join(PauseKind.JOIN, causes));
    }
}
