package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.util.EnumSet;
import java.util.List;
import javax.management.JMException;
import javax.management.ObjectName;

/**
 * The MXBean: every attribute renders a snapshot of its statistic, every operation goes through
 * the {@link AgentControl}. Attributes read the statistic whether it is on or off, as the agent
 * holds it.
 */
final class JvmProfilerBean implements JvmProfilerMXBean {
    private final AgentControl profiler;

    JvmProfilerBean(AgentControl profiler) {
        this.profiler = profiler;
    }

    /** Registers the MXBean with the platform MBeanServer; the part of the start-up line. */
    static String register(AgentControl profiler) {
        try {
            ManagementFactory.getPlatformMBeanServer().registerMBean(
                    new DescribedMXBean<>(new JvmProfilerBean(profiler), JvmProfilerMXBean.class), new ObjectName(OBJECT_NAME));
            return "MXBean " + OBJECT_NAME;
        } catch (JMException | RuntimeException e) {
            return "no MXBean (" + e + ")";
        }
    }

    @Override
    public String getVersion() {
        return JvmProfiler.version();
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
        return profiler.enabled().stream().map(Names::of).toArray(String[]::new);
    }

    @Override
    public boolean isDebug() {
        return profiler.isDebug();
    }

    @Override
    public void setDebug(boolean on) {
        profiler.setDebug(on);
    }

    @Override
    public long getGcCount() {
        return counter(Statistic.GC_COUNT);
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
    public List<PauseStatistic> getGcPauses() {
        Snapshot snapshot = profiler.snapshot(EnumSet.of(Statistic.GC_DURATION));
        return snapshot.pauses().entrySet().stream().map(e -> PauseStatistic.of(e.getKey(), e.getValue())).toList();
    }

    @Override
    public long getObjectsAllocated() {
        return counter(Statistic.OBJECTS_ALLOCATED);
    }

    @Override
    public long getObjectsFreed() {
        return counter(Statistic.OBJECTS_FREED);
    }

    @Override
    public long getObjectsMoved() {
        return counter(Statistic.OBJECTS_MOVED);
    }

    @Override
    public long getThreadsStarted() {
        return counter(Statistic.THREADS_STARTED);
    }

    @Override
    public long getThreadsEnded() {
        return counter(Statistic.THREADS_ENDED);
    }

    @Override
    public long getMonitorWaits() {
        return counter(Statistic.MONITOR_WAITS);
    }

    @Override
    public TimeStatistic getMonitorWaitTime() {
        return time(Statistic.MONITOR_WAIT_TIME);
    }

    @Override
    public long getMonitorContendedEnters() {
        return counter(Statistic.MONITOR_CONTENDED_ENTERS);
    }

    @Override
    public TimeStatistic getMonitorContendedEnterTime() {
        return time(Statistic.MONITOR_CONTENDED_ENTER_TIME);
    }

    @Override
    public ContendedClasses.Entry[] getMonitorContendedClasses() {
        return JvmProfiler.contendedClasses().entries().toArray(ContendedClasses.Entry[]::new);
    }

    @Override
    public void enable(String statistics) {
        profiler.enable(Names.parseList(statistics));
    }

    @Override
    public void disable(String statistics) {
        profiler.disable(Names.parseList(statistics));
    }

    @Override
    public void reset(String statistics) {
        profiler.reset(Names.parseList(statistics));
    }

    @Override
    public String report() {
        return Report.table(profiler.snapshot());
    }

    // Read straight from the agent, without a snapshot around one value: a console polls every
    // attribute, and each would build its own maps.
    private static long counter(Statistic s) {
        return JvmProfiler.counter(s);
    }

    // A snapshot of the one statistic: its distribution is read only when it has moved.
    private TimeStatistic time(Statistic s) {
        Snapshot snapshot = profiler.snapshot(EnumSet.of(s));
        return TimeStatistic.of(snapshot.timeStat(s), snapshot.distribution(s));
    }
}
