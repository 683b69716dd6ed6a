package com.tarvik.ov.qrn.server.jvmpi.agent;

/**
 * The profiler's statistics and switches in JMX, registered by the companion under
 * {@value #OBJECT_NAME}. Counters are long attributes; time statistics are CompositeData
 * (count, min, max, total, sumSq, mean, stddev, in milliseconds). Every attribute reads what the
 * agent holds: switching a statistic off resets it, but a GC statistic that is off goes on
 * counting while another GC statistic keeps the collection events on. EnabledStatistics says
 * what is on.
 */
public interface JvmProfilerMXBean {
    String OBJECT_NAME = "com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";

    /** The version of the companion, from its jar's manifest ("unknown" without one). */
    String getVersion();

    /** True when the JVM runs the native agent, so that the statistics count. */
    boolean isAgentActive();

    /** What was loaded from where. */
    String getStatus();

    /** The names of the statistics that are switched on, in identifier order. */
    String[] getEnabledStatistics();

    /** The agent's debug flag: trace texts on standard output. */
    boolean isDebug();

    void setDebug(boolean on);

    /** 11: number of garbage collections. */
    long getGcCount();

    /** 12: milliseconds between garbage collection starts. */
    TimeStatistic getGcInterval();

    /** 13: garbage collection duration in milliseconds. */
    TimeStatistic getGcDuration();

    /** 14: objects allocated (no JVM event feeds it). */
    long getObjectsAllocated();

    /** 15: objects freed (no JVM event feeds it). */
    long getObjectsFreed();

    /** 16: objects moved (no JVM event feeds it). */
    long getObjectsMoved();

    /** 17: threads started. */
    long getThreadsStarted();

    /** 18: threads ended. */
    long getThreadsEnded();

    /** 19: monitor waits. */
    long getMonitorWaits();

    /** 20: monitor wait time in milliseconds. */
    TimeStatistic getMonitorWaitTime();

    /** Switches these statistics on (a list as in the stats option: "gc+19"); the others keep their state. */
    void enable(String statistics);

    /** Switches these statistics off, which resets them; the others keep their state. */
    void disable(String statistics);

    /** Resets these statistics to zero, leaving them switched as they are. */
    void reset(String statistics);

    /** The report of every enabled statistic, as a table. */
    String report();
}
