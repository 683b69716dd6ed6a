package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.Collections;
import java.util.EnumSet;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.function.BiConsumer;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The companion's one handle on the agent: it switches the statistics and the debug flag, follows
 * the JVM's names for the pauses while the collection duration is on, and takes the snapshots that
 * every output renders. The agent cannot be asked what is switched on, so this remembers what it
 * last set; the switches are serialised here because each setLevel call sets a whole category.
 * They are serialised by a {@link ReentrantLock}, not a monitor: the MXBean's operations come on
 * the JVM's own JMX threads, whose contention with the companion's would be counted.
 */
final class AgentControl {
    private final ReentrantLock switching = new ReentrantLock();
    private final PauseNames names;
    // Replaced whole under the lock, so that a snapshot reads it without the lock.
    private volatile Set<Statistic> enabled = Collections.unmodifiableSet(EnumSet.noneOf(Statistic.class));
    private volatile boolean debug;
    // When each statistic began counting from zero (switched on, or reset), in wall-clock ms; 0 while off.
    private final AtomicLongArray since = new AtomicLongArray(Statistic.values().length);

    private final BiConsumer<Category, Set<Statistic>> level;

    AgentControl() {
        this(PauseNames.jvm(), JvmProfiler::setEnabled);
    }

    /** @param level switches a category so that exactly the given statistics are on */
    AgentControl(PauseNames names, BiConsumer<Category, Set<Statistic>> level) {
        this.names = names;
        this.level = level;
    }

    /** Switches exactly these statistics on, every category set afresh. */
    void switchTo(Set<Statistic> on) {
        switching.lock();
        try {
            apply(on, EnumSet.allOf(Statistic.class));
        } finally {
            switching.unlock();
        }
    }

    /** Switches these statistics on; the others keep their state. */
    void enable(Set<Statistic> named) {
        switching.lock();
        try {
            Set<Statistic> on = enabled();
            on.addAll(named);
            apply(on, named);
        } finally {
            switching.unlock();
        }
    }

    /** Switches these statistics off, which resets them; the others keep their state. */
    void disable(Set<Statistic> named) {
        switching.lock();
        try {
            Set<Statistic> on = enabled();
            on.removeAll(named);
            apply(on, named);
        } finally {
            switching.unlock();
        }
    }

    /** Resets these statistics to zero, leaving them switched as they are. */
    void reset(Set<Statistic> named) {
        switching.lock();
        try {
            Set<Statistic> on = enabled();
            Set<Statistic> without = EnumSet.copyOf(on);
            without.removeAll(named);
            // Switching a statistic off resets it; switching it straight back on restarts it from zero.
            for (Category c : Category.categoriesOf(named)) {
                set(c, c.select(without));
                set(c, c.select(on));
            }
        } finally {
            switching.unlock();
        }
    }

    /** A copy of the enabled set. */
    Set<Statistic> enabled() {
        Set<Statistic> copy = EnumSet.noneOf(Statistic.class);
        copy.addAll(enabled);
        return copy;
    }

    boolean isDebug() {
        return debug;
    }

    void setDebug(boolean on) {
        switching.lock();
        try {
            JvmProfiler.setDebug(on);
            debug = on;
        } finally {
            switching.unlock();
        }
    }

    /**
     * When {@code s} began counting from zero, its last switch-on or reset, in milliseconds since
     * the epoch; 0 while it is off.
     */
    long since(Statistic s) {
        return since.get(s.ordinal());
    }

    /** The enabled statistics, read now. */
    Snapshot snapshot() {
        return snapshot(enabled);
    }

    /** These statistics, on or off, read now, the pauses named as far as the JVM named them. */
    Snapshot snapshot(Set<Statistic> statistics) {
        return names.named(JvmProfiler.snapshot(statistics));
    }

    // Sets only the categories that the named statistics belong to, so that the others keep their values.
    private void apply(Set<Statistic> on, Set<Statistic> named) {
        for (Category c : Category.categoriesOf(named)) set(c, c.select(on));
        Set<Statistic> now = EnumSet.noneOf(Statistic.class);
        now.addAll(on);
        enabled = Collections.unmodifiableSet(now);
    }

    // The names are followed from before the duration comes on (a collection that loading the
    // JVM's management classes causes is not one of the statistic's) until after it goes off.
    private void set(Category c, Set<Statistic> on) {
        // Taken before the switch: a statistic that comes on is 0 until then, and so from then on.
        long now = System.currentTimeMillis();
        for (Statistic s : c.statistics()) {
            if (!on.contains(s)) since.set(s.ordinal(), 0);
            else if (since.get(s.ordinal()) == 0) since.set(s.ordinal(), now);
        }
        boolean named = on.contains(Statistic.GC_DURATION);
        if (named) names.follow(true);
        level.accept(c, on);
        if (c == Statistic.GC_DURATION.category() && !named) names.follow(false);
    }
}
