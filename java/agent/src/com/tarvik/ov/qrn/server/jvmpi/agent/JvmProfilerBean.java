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
 * The MXBean: every attribute renders a snapshot of its statistic (a statistic's attribute through
 * {@link #read}, one per row of the statistics' table), every operation goes through the
 * {@link AgentControl}. Attributes read the statistic whether it is on or off, as the agent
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
            JvmProfilerBean bean = new JvmProfilerBean(profiler);
            ManagementFactory.getPlatformMBeanServer().registerMBean(
                    new StatisticsMXBean(new DescribedMXBean<>(bean, JvmProfilerMXBean.class), bean::read),
                    new ObjectName(OBJECT_NAME));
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
    public List<PauseStatistic> getGcPauses() {
        Snapshot snapshot = profiler.snapshot(EnumSet.of(Statistic.GC_DURATION));
        return snapshot.pauses().entrySet().stream().map(e -> PauseStatistic.of(e.getKey(), e.getValue())).toList();
    }

    @Override
    public List<SafepointStatistic> getSafepointOperations() {
        Snapshot snapshot = profiler.snapshot(EnumSet.of(Statistic.SAFEPOINTS, Statistic.TIME_TO_SAFEPOINT,
                Statistic.TIME_AT_SAFEPOINT));
        return snapshot.safepointOperations().values().stream().map(SafepointStatistic::of).toList();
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

    /**
     * A statistic's attribute, read now: a counter's value, a time statistic's
     * {@link TimeStatistic}, the contended classes' {@link ContendedClasses#SHOWN} most contended
     * and the rest summed.
     */
    Object read(Statistic s) {
        // A counter straight from the agent: a console polls every attribute, and a snapshot around
        // one value would build its maps each time.
        if (s.kind() == Statistic.Kind.COUNTER) return JvmProfiler.counter(s);
        Snapshot snapshot = profiler.snapshot(EnumSet.of(s));
        return switch (s.kind()) {
            case COUNTER -> snapshot.counter(s);
            case TIME -> TimeStatistic.of(snapshot.timeStat(s), snapshot.distribution(s));
            case TABLE -> snapshot.table(s).top(ContendedClasses.SHOWN).entries().toArray(ContendedClasses.Entry[]::new);
        };
    }
}
