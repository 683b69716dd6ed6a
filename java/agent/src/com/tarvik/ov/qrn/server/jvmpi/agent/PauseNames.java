package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.sun.management.GarbageCollectionNotificationInfo;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.function.LongFunction;
import java.util.concurrent.locks.ReentrantLock;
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
 * that follows the next unnamed one says that one had none (G1 remark and cleanup on JDK 17, named
 * as later JDKs name them, see {@link #unnamedKind}; a pair without a collection under Serial); one from before that unnamed pause's start belongs
 * with the previous pause, which then held two collections (Parallel's System.gc() on JDK 17). Notifications of the "... Cycles" beans
 * (ZGC, Shenandoah) name concurrent cycles, not pauses, and are passed by.
 *
 * <p>A pause is settled, and from then on counted, when a notification for a later pause has
 * come, or {@link #SETTLE_MICROS} after its end: a late second notification can still join it
 * until then, and a count never moves from one kind to another.
 *
 * <p>No monitor is entered here: the JVM's notification thread and the companion's readers would
 * otherwise contend on it and be counted as the application's contention. The listener only
 * queues what it was told (a lock-free queue) and takes the pairing lock, a {@link ReentrantLock},
 * only when it is free; a reader takes it and pairs what is queued.
 */
public final class PauseNames {
    private static final PauseNames JVM = new PauseNames(JvmpiStatistics::readPauses);

    /** The names of this JVM's pauses, which the companion follows while the collection duration is on. */
    public static PauseNames jvm() {
        return JVM;
    }

    /** The agent's pause ring, read from a pause number on (see {@link JvmpiStatistics#readPauses}). */
    private final LongFunction<long[]> ring;

    PauseNames(LongFunction<long[]> ring) {
        this.ring = ring;
    }

    /** A namer that takes no pauses but those given to {@link #take}. */
    PauseNames() {
        this(from -> null);
    }

    private final ReentrantLock lock = new ReentrantLock();
    // What a pause without a notification is: written under the lock, before the pairing starts.
    private volatile PauseKind unnamed = PauseKind.UNNAMED;

    /**
     * What a pause that no notification names is, for a JVM with these collector beans: under G1
     * without a "G1 Concurrent GC" bean (JDK 17 to 19), a remark or a cleanup; else unnamed.
     */
    static PauseKind unnamedKind(List<String> beanNames) {
        return beanNames.contains("G1 Young Generation") && !beanNames.contains("G1 Concurrent GC")
                ? PauseKind.G1_CONCURRENT : PauseKind.UNNAMED;
    }

    /** For the tests: the beans the pauses are named for. */
    void namingFor(List<String> beanNames) {
        unnamed = unnamedKind(beanNames);
    }
    private final ConcurrentLinkedQueue<Notice> notices = new ConcurrentLinkedQueue<>();
    // Written under the lock; read by following() without it.
    private volatile NotificationListener listening;

    /** A notification as the JVM delivered it. */
    private record Notice(String collector, String action, String cause, long stampMillis) {}

    /**
     * Follows the collection duration's switch, called just before it comes on and after it goes
     * off: on (from off) it starts afresh and listens to every collector bean; off, it stops
     * listening. The JVM queues its notifications only while someone listens, so nothing is paid
     * for them while the duration is off. Without the JVM's notifications (no jdk.management)
     * every pause stays unnamed.
     */
    public void follow(boolean on) {
        lock.lock();
        try {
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
            restart(ring.apply(Long.MAX_VALUE)[0]);
            List<String> beans = new ArrayList<>();
            for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) beans.add(bean.getName());
            unnamed = unnamedKind(beans);
            NotificationListener listener = (n, handback) -> {
                if (!GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION.equals(n.getType())) return;
                try {
                    GarbageCollectionNotificationInfo info = GarbageCollectionNotificationInfo.from((CompositeData) n.getUserData());
                    notices.add(new Notice(info.getGcName(), info.getGcAction(), info.getGcCause(), n.getTimeStamp()));
                } catch (RuntimeException | LinkageError e) {
                    return;  // a notification that cannot be read leaves its pause unnamed
                }
                // Paired now unless a reader pairs: the queue stays short, and this thread never waits.
                if (lock.tryLock()) {
                    try {
                        pull();
                        drain();
                    } finally {
                        lock.unlock();
                    }
                }
            };
            for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
                if (bean instanceof NotificationEmitter e) e.addNotificationListener(listener, null, null);
            }
            listening = listener;
        } catch (RuntimeException | LinkageError e) {
            // No notifications to be had: the pauses stay unnamed.
        } finally {
            lock.unlock();
        }
    }

    /** True while the pauses are being named. */
    public boolean following() {
        return listening != null;
    }

    /**
     * The pauses by kind as far as they are settled, while names are followed; empty otherwise.
     *
     * @param nowMicros the wall clock in µs since the Unix epoch
     */
    Map<PauseKind, Distribution> current(long nowMicros) {
        lock.lock();
        try {
            if (listening == null) return Map.of();
            pull();
            drain();
            settle(nowMicros);
            return byKind();
        } finally {
            lock.unlock();
        }
    }

    /**
     * {@code snapshot} with its pauses named, when it holds the collection duration and the names
     * are followed; {@code snapshot} itself otherwise.
     */
    public Snapshot named(Snapshot snapshot) {
        if (!following() || !snapshot.distributions().containsKey(Statistic.GC_DURATION)) return snapshot;
        Map<PauseKind, Distribution> kinds = current(ChronoUnit.MICROS.between(Instant.EPOCH, Instant.now()));
        return new Snapshot(snapshot.takenAt(), snapshot.uptime(), snapshot.counters(), snapshot.timeStats(),
                snapshot.distributions(), kinds, snapshot.tables(), snapshot.gcCpu(), snapshot.safepointOperations());
    }

    private void drain() {
        for (Notice n; (n = notices.poll()) != null; ) named(n.collector(), n.action(), n.cause(), n.stampMillis());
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
    void restart(long next) {
        pending.clear();
        settled.clear();
        this.next = next;
    }

    /** The number of the next pause to take from the agent. */
    long next() {
        return next;
    }

    /** Takes the agent's pauses that came since the last; under the lock, as are the methods below. */
    void pull() {
        take(ring.apply(next));
    }

    /** Takes the pauses that {@link JvmpiStatistics#readPauses} gave from {@link #next()} on. */
    void take(long[] ring) {
        if (ring == null || ring.length < 2) return;
        long first = ring[1];
        // Read before a restart; pauses the ring no longer held (first > next) cannot be timed.
        if (first < next) return;
        for (int i = 2; i + 1 < ring.length; i += 2) pending.add(new Pause(ring[i], ring[i + 1]));
        next = ring[0];
    }

    /** A notification, in the order the JVM delivered them, stamped in wall-clock milliseconds. */
    void named(String collector, String action, String cause, long stampMillis) {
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
    void settle(long nowMicros) {
        while (!pending.isEmpty() && pending.peekFirst().end < nowMicros - SETTLE_MICROS) count(pending.pollFirst());
    }

    /** The settled pauses by kind, in the kinds' order. */
    Map<PauseKind, Distribution> byKind() {
        Map<PauseKind, Distribution> out = new TreeMap<>();
        settled.forEach((k, c) -> out.put(k, c.distribution()));
        return Collections.unmodifiableMap(out);
    }

    // Every pause before p, and the pauses without a name before those, have all they will get.
    private void settleBefore(Pause p) {
        while (pending.peekFirst() != p) count(pending.pollFirst());
    }

    private void count(Pause p) {
        PauseKind kind = p.names.isEmpty() ? unnamed : kindOf(p.names);
        settled.computeIfAbsent(kind, k -> new Counts()).add(Math.max(0, p.end - p.start));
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
