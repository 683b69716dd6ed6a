package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.EnumSet;
import java.util.Set;

/**
 * The MXBean, and the one place where the companion switches the agent. The agent cannot be
 * asked what is switched on, so this remembers what it last set; the switches are serialised
 * here because each setLevel call sets a whole category.
 */
final class ProfilerBean implements JvmProfilerMXBean {
    private final Set<Statistic> enabled = EnumSet.noneOf(Statistic.class);
    private volatile boolean debug;

    /** Switches exactly these statistics on, every category set afresh. */
    synchronized void switchTo(Set<Statistic> on) {
        for (Category c : Category.values()) JvmProfiler.setEnabled(c, within(c, on));
        enabled.clear();
        enabled.addAll(on);
    }

    /** A copy of the enabled set. */
    synchronized Set<Statistic> enabled() {
        return enabled.isEmpty() ? EnumSet.noneOf(Statistic.class) : EnumSet.copyOf(enabled);
    }

    @Override
    public boolean isAgentActive() {
        return JvmProfiler.isAgentActive();
    }

    @Override
    public String getStatus() {
        return JvmProfiler.status();
    }

    @Override
    public String[] getEnabledStatistics() {
        Set<Statistic> on = enabled();
        String[] names = new String[on.size()];
        int i = 0;
        for (Statistic s : on) names[i++] = Names.of(s);
        return names;
    }

    @Override
    public boolean isDebug() {
        return debug;
    }

    @Override
    public synchronized void setDebug(boolean on) {
        JvmProfiler.setDebug(on);
        debug = on;
    }

    @Override
    public long getGcCount() {
        return JvmProfiler.counter(Statistic.GC_COUNT);
    }

    @Override
    public TimeStatistic getGcInterval() {
        return time(Statistic.GC_INTERVAL);
    }

    @Override
    public TimeStatistic getGcDuration() {
        return time(Statistic.GC_DURATION);
    }

    @Override
    public long getObjectsAllocated() {
        return JvmProfiler.counter(Statistic.OBJECTS_ALLOCATED);
    }

    @Override
    public long getObjectsFreed() {
        return JvmProfiler.counter(Statistic.OBJECTS_FREED);
    }

    @Override
    public long getObjectsMoved() {
        return JvmProfiler.counter(Statistic.OBJECTS_MOVED);
    }

    @Override
    public long getThreadsStarted() {
        return JvmProfiler.counter(Statistic.THREADS_STARTED);
    }

    @Override
    public long getThreadsEnded() {
        return JvmProfiler.counter(Statistic.THREADS_ENDED);
    }

    @Override
    public long getMonitorWaits() {
        return JvmProfiler.counter(Statistic.MONITOR_WAITS);
    }

    @Override
    public TimeStatistic getMonitorWaitTime() {
        return time(Statistic.MONITOR_WAIT_TIME);
    }

    @Override
    public synchronized void enable(String statistics) {
        Set<Statistic> named = Names.parseList(statistics);
        Set<Statistic> on = enabled();
        on.addAll(named);
        switchCategories(on, named);
    }

    @Override
    public synchronized void disable(String statistics) {
        Set<Statistic> off = Names.parseList(statistics);
        Set<Statistic> on = enabled();
        on.removeAll(off);
        switchCategories(on, off);
    }

    @Override
    public synchronized void reset(String statistics) {
        Set<Statistic> named = Names.parseList(statistics);
        Set<Statistic> on = enabled();
        Set<Statistic> without = EnumSet.copyOf(on);
        without.removeAll(named);
        // Switching a statistic off resets it; switching it straight back on restarts it from zero.
        for (Category c : touched(named)) {
            JvmProfiler.setEnabled(c, within(c, without));
            JvmProfiler.setEnabled(c, within(c, on));
        }
    }

    @Override
    public String report() {
        return Report.table(Report.snapshot(enabled()));
    }

    // Sets only the categories that the named statistics belong to, so that the others keep their values.
    private void switchCategories(Set<Statistic> on, Set<Statistic> named) {
        for (Category c : touched(named)) JvmProfiler.setEnabled(c, within(c, on));
        enabled.clear();
        enabled.addAll(on);
    }

    private static Set<Category> touched(Set<Statistic> stats) {
        Set<Category> cats = EnumSet.noneOf(Category.class);
        for (Statistic s : stats) cats.add(s.category());
        return cats;
    }

    private static Set<Statistic> within(Category c, Set<Statistic> stats) {
        Set<Statistic> mine = EnumSet.noneOf(Statistic.class);
        for (Statistic s : stats) {
            if (s.category() == c) mine.add(s);
        }
        return mine;
    }

    private static TimeStatistic time(Statistic s) {
        StatData d = JvmProfiler.timeStat(s);
        return TimeStatistic.of(d);
    }
}
