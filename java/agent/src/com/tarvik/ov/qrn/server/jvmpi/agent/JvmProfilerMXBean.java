package com.tarvik.ov.qrn.server.jvmpi.agent;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import javax.management.DescriptorKey;

/**
 * The profiler's statistics and switches in JMX, registered by the companion under
 * {@value #OBJECT_NAME}, beside an attribute per statistic that {@link StatisticsMXBean} adds from
 * the statistics' table. Counters are long attributes; time statistics are CompositeData
 * (count, min, max, total, sumSq, mean, stddev, in milliseconds; p50Micros, p90Micros, p99Micros,
 * p999Micros and maxMicros from the statistic's distribution). Every attribute reads what the
 * agent holds: switching a statistic off resets it, but a GC statistic that is off goes on
 * counting while another GC statistic keeps the collection events on. EnabledStatistics says
 * what is on. What a JMX console shows of each statistic's attribute is its row of the
 * statistics' table ({@link com.tarvik.ov.qrn.server.jvmpi.Statistic}); of the other attributes,
 * the operations and their parameters, their {@link Description}, {@link Units} and {@link Param}.
 */
@JvmProfilerMXBean.Description("The JvmProfAgent profiler: garbage collections, threads, monitor waits and contended monitor enters counted and"
        + " timed by the native JVM TI agent in this JVM, and the switches that turn each statistic on and off.")
public interface JvmProfilerMXBean {
    String OBJECT_NAME = "com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";

    /** The text a JMX console shows for the MXBean, an attribute (on its getter) or an operation. */
    @Retention(RetentionPolicy.RUNTIME)
    @Target({ElementType.TYPE, ElementType.METHOD})
    @interface Description {
        String value();
    }

    /** The unit of an attribute or of an operation's result, as the descriptor field "units". */
    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.METHOD)
    @interface Units {
        @DescriptorKey("units")
        String value();
    }

    /** An operation parameter's name and description, for consoles that would otherwise show "p0". */
    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.PARAMETER)
    @interface Param {
        String name();

        String description();

        /** A statistics list: its description ends with what a list accepts, from the statistics' table. */
        boolean list() default false;
    }

    /** The ways a time statistic is described: what it is, and its CompositeData's items and their units. */
    String TIME = " A time statistic: count (samples), and min, max, total, mean and stddev in milliseconds,"
            + " sumSq in ms²; without samples min is -1 and mean and stddev are NaN.";

    @Description("Version of the profiler's Java side, from its jar's manifest (\"unknown\" without one).")
    String getVersion();

    @Description("True when this JVM runs the native agent, so that the statistics count.")
    boolean isAgentActive();

    @Description("Which agent library the Java side uses, and where it was found.")
    String getStatus();

    @Description("Names of the statistics that are switched on, in identifier order.")
    String[] getEnabledStatistics();

    @Description("The agent's debug flag: while true it writes trace texts to standard output. Writable.")
    boolean isDebug();

    void setDebug(boolean on);

    @Description("The garbage collection pauses by collector, action and cause as the JVM's notifications name them"
            + " (gc \"unknown\" where none did), while the duration (statistic 13) is on: count, and p50, p90, p99, p99.9,"
            + " max and total in us. A pause counts here a second after its end.")
    @Units("us")
    java.util.List<PauseStatistic> getGcPauses();

    @Description("The safepoints by VM operation as the JVM names them (\"other\" for those beyond the agent's slots),"
            + " while the safepoint statistics (32 to 34) are on: the safepoints, and the time to safepoint's and the time"
            + " at safepoint's p50, p99, max and total in us.")
    @Units("us")
    java.util.List<SafepointStatistic> getSafepointOperations();

    @Description("Switches the listed statistics on; the others keep their state. Returns nothing.")
    void enable(@Param(name = "statistics", description = "The statistics to switch on: ", list = true) String statistics);

    @Description("Switches the listed statistics off, which resets them to 0; the others keep their state. Returns nothing.")
    void disable(@Param(name = "statistics", description = "The statistics to switch off: ", list = true) String statistics);

    @Description("Resets the listed statistics to 0, leaving them switched as they are. Returns nothing.")
    void reset(@Param(name = "statistics", description = "The statistics to reset: ", list = true) String statistics);

    @Description("The report of every enabled statistic as a text table: counts, and times in ms.")
    @Units("ms")
    String report();
}
