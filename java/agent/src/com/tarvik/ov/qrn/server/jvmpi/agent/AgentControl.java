package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.EnumSet;
import java.util.Set;

/**
 * The companion's one handle on the agent: it switches the statistics and the debug flag, and
 * takes the snapshots that every output renders. The agent cannot be asked what is switched on,
 * so this remembers what it last set; the switches are serialised here because each setLevel
 * call sets a whole category.
 */
final class AgentControl {
    private final EnumSet<Statistic> enabled = EnumSet.noneOf(Statistic.class);
    private volatile boolean debug;

    /** Switches exactly these statistics on, every category set afresh. */
    synchronized void switchTo(Set<Statistic> on) {
        apply(on, EnumSet.allOf(Statistic.class));
    }

    /** Switches these statistics on; the others keep their state. */
    synchronized void enable(Set<Statistic> named) {
        Set<Statistic> on = enabled();
        on.addAll(named);
        apply(on, named);
    }

    /** Switches these statistics off, which resets them; the others keep their state. */
    synchronized void disable(Set<Statistic> named) {
        Set<Statistic> on = enabled();
        on.removeAll(named);
        apply(on, named);
    }

    /** Resets these statistics to zero, leaving them switched as they are. */
    synchronized void reset(Set<Statistic> named) {
        Set<Statistic> on = enabled();
        Set<Statistic> without = EnumSet.copyOf(on);
        without.removeAll(named);
        // Switching a statistic off resets it; switching it straight back on restarts it from zero.
        for (Category c : Category.categoriesOf(named)) {
            JvmProfiler.setEnabled(c, c.select(without));
            JvmProfiler.setEnabled(c, c.select(on));
        }
    }

    /** A copy of the enabled set. */
    synchronized Set<Statistic> enabled() {
        return enabled.clone();
    }

    boolean isDebug() {
        return debug;
    }

    synchronized void setDebug(boolean on) {
        JvmProfiler.setDebug(on);
        debug = on;
    }

    /** The enabled statistics, read now. */
    Snapshot snapshot() {
        return JvmProfiler.snapshot(enabled());
    }

    /** These statistics, on or off, read now. */
    Snapshot snapshot(Set<Statistic> statistics) {
        return JvmProfiler.snapshot(statistics);
    }

    // Sets only the categories that the named statistics belong to, so that the others keep their values.
    private void apply(Set<Statistic> on, Set<Statistic> named) {
        for (Category c : Category.categoriesOf(named)) JvmProfiler.setEnabled(c, c.select(on));
        enabled.clear();
        enabled.addAll(on);
    }
}
