package com.tarvik.ov.qrn.server.jvmpi;

import java.util.List;
import java.util.Objects;

/**
 * The statistics that the agent keeps: the one table that every layer reads. Each row gives the
 * identifier the native methods take, the group that switches it, how it is read, the name that
 * the options, the MXBean and the report use, a human name, the unit of its samples, what the
 * MXBean says of it and its Prometheus families. A view iterates the table; it knows a statistic
 * only by its kind.
 */
public enum Statistic {
    GC_COUNT(JvmpiJni.GC_COUNT, Category.GC, Kind.COUNTER, "GcCount", "garbage collections", "pauses",
            "Garbage collection pauses (statistic 11): one per stop-the-world pause the JVM reports.",
            new Family(1, "jvmprof_gc_pauses_total",
                    "Garbage collection pauses (one per stop-the-world pause that the JVM reports).")),
    GC_INTERVAL(JvmpiJni.GC_INTERVAL, Category.GC, Kind.TIME, "GcInterval", "time between collection starts", "ms",
            "Time from the start of one garbage collection pause to the start of the next (statistic 12), in ms.",
            new Family(7, "jvmprof_gc_interval_seconds",
                    "Time from the start of one garbage collection pause to the start of the next, in seconds.")),
    GC_DURATION(JvmpiJni.GC_DURATION, Category.GC, Kind.TIME, "GcDuration", "collection duration", "ms",
            "Duration of each garbage collection pause (statistic 13), in ms.",
            new Family(6, "jvmprof_gc_pause_seconds",
                    "Garbage collection pause duration in seconds, by collector, action and cause as the JVM names them.")),
    OBJECTS_ALLOCATED(JvmpiJni.OBJECTS_ALLOCATED, Category.OBJECT, Kind.COUNTER, "ObjectsAllocated", "objects allocated",
            "objects", "Objects allocated (statistic 14); no JVM event feeds it, so it stays 0."),
    OBJECTS_FREED(JvmpiJni.OBJECTS_FREED, Category.OBJECT, Kind.COUNTER, "ObjectsFreed", "objects freed", "objects",
            "Objects freed (statistic 15); no JVM event feeds it, so it stays 0."),
    OBJECTS_MOVED(JvmpiJni.OBJECTS_MOVED, Category.OBJECT, Kind.COUNTER, "ObjectsMoved", "objects moved", "objects",
            "Objects moved (statistic 16); no JVM event feeds it, so it stays 0."),
    THREADS_STARTED(JvmpiJni.THREADS_STARTED, Category.THREAD, Kind.COUNTER, "ThreadsStarted", "threads started",
            "threads", "Platform threads started (statistic 17).",
            new Family(2, "jvmprof_threads_started_total", "Platform threads started.")),
    THREADS_ENDED(JvmpiJni.THREADS_ENDED, Category.THREAD, Kind.COUNTER, "ThreadsEnded", "threads ended", "threads",
            "Platform threads ended (statistic 18).",
            new Family(3, "jvmprof_threads_ended_total", "Platform threads ended.")),
    MONITOR_WAITS(JvmpiJni.MONITOR_WAITS, Category.MONITOR, Kind.COUNTER, "MonitorWaits", "monitor waits", "waits",
            "Monitor waits begun, Object.wait and Thread.join (statistic 19).",
            new Family(4, "jvmprof_monitor_waits_total", "Monitor waits (Object.wait and Thread.join) begun.")),
    MONITOR_WAIT_TIME(JvmpiJni.MONITOR_WAIT_TIME, Category.MONITOR, Kind.TIME, "MonitorWaitTime", "monitor wait time",
            "ms", "Duration of each monitor wait (statistic 20), in ms.",
            new Family(8, "jvmprof_monitor_wait_seconds", "Duration of a monitor wait in seconds.")),
    MONITOR_CONTENDED_ENTERS(JvmpiStatistics.CONTENDED_ENTERS, Category.CONTENTION, Kind.COUNTER, "MonitorContendedEnters", "contended monitor enters",
            "enters", "Monitor enters that had to block because another thread held the monitor (statistic 21);"
                    + " enters the JVM wins by spinning are not seen.",
            new Family(5, "jvmprof_monitor_contended_enters_total",
                    "Monitor enters that blocked because another thread held the monitor (not those won by spinning).")),
    MONITOR_CONTENDED_ENTER_TIME(JvmpiStatistics.CONTENDED_ENTER_TIME, Category.CONTENTION, Kind.TIME, "MonitorContendedEnterTime",
            "contended monitor enter time", "ms", "Time each contended monitor enter blocked (statistic 22), in ms.",
            new Family(9, "jvmprof_monitor_contended_enter_seconds", "Time a contended monitor enter blocked, in seconds.")),
    MONITOR_CONTENDED_CLASSES(JvmpiStatistics.CONTENDED_CLASSES, Category.CONTENTION, Kind.TABLE, "MonitorContendedClasses", "contended monitor classes",
            "enters", "The classes of the contended monitors (statistic 23), most enters first: name (Class.getName()),"
                    + " count (enters), totalMicros and maxMicros (time blocked, µs); the last entry sums every other class.",
            new Family(10, "jvmprof_monitor_contended_class_enters_total",
                    "Contended monitor enters by the class of the monitor's object (every class the table names; the"
                            + " rest as \"" + ContendedClasses.OTHERS + "\")."),
            new Family(11, "jvmprof_monitor_contended_class_seconds_total",
                    "Time blocked in contended monitor enters by the class of the monitor's object, in seconds.")),
    PARKS(JvmpiStatistics.PARKS, Category.PARK, Kind.COUNTER, "Parks", "thread parks", "parks",
            "Times a platform thread or a pinned virtual thread parked in LockSupport (statistic 24); unmounted virtual"
                    + " threads and spins are not seen, the profiler's own threads are left out.",
            new Family(12, "jvmprof_thread_parks_total",
                    "Times a platform thread or a pinned virtual thread parked (LockSupport.park and its kin).")),
    PARK_TIME(JvmpiStatistics.PARK_TIME, Category.PARK, Kind.TIME, "ParkTime", "park time", "ms",
            "Duration of each park (statistic 25), in ms.",
            new Family(13, "jvmprof_thread_park_seconds", "Duration of a park in seconds.")),
    PARKED_CLASSES(JvmpiStatistics.PARKED_CLASSES, Category.PARK, Kind.TABLE, "ParkedClasses", "parked classes", "parks",
            "The classes of the parks' blockers as LockSupport.getBlocker gives them (statistic 26), most parks first: name"
                    + " (Class.getName(), \"" + ContendedClasses.NO_BLOCKER + "\" for parks without one), count (parks),"
                    + " totalMicros and maxMicros (time parked, µs); the last entry sums every other class.",
            new Family(14, "jvmprof_thread_park_class_parks_total",
                    "Parks by the class of the park's blocker (every class the table names; parks without a blocker as \""
                            + ContendedClasses.NO_BLOCKER + "\", the rest as \"" + ContendedClasses.OTHERS + "\")."),
            new Family(15, "jvmprof_thread_park_class_seconds_total",
                    "Time parked by the class of the park's blocker, in seconds.")),
    GC_CPU(JvmpiStatistics.GC_CPU, Category.JVM, Kind.COUNTER, "GcCpuTime", "collection CPU time", "ns",
            "CPU time of the garbage collector's threads, and of the collecting thread inside the pauses (statistic"
                    + " 27), in ns; the threads are told apart by the names the JVM gives them.",
            new Family(16, "jvmprof_gc_cpu_seconds_total",
                    "CPU time of the garbage collector's threads in seconds, by collector and kind of work (work=\"pause\":"
                            + " the collecting thread inside the pauses).")),
    GC_PAUSE_CPU(JvmpiStatistics.GC_PAUSE_CPU, Category.JVM, Kind.TIME, "GcPauseCpuTime", "collection CPU time per pause",
            "ms", "CPU time of the collecting thread in each garbage collection pause (statistic 28), in ms.",
            new Family(17, "jvmprof_gc_pause_cpu_seconds",
                    "CPU time of the collecting thread in each garbage collection pause, in seconds.")),
    COMPILATION_CPU(JvmpiStatistics.COMPILATION_CPU, Category.JVM, Kind.COUNTER, "CompilationCpuTime",
            "compilation CPU time", "ns", "CPU time of the JIT compiler threads (statistic 29), in ns.",
            new Family(18, "jvmprof_compilation_cpu_seconds_total", "CPU time of the JIT compiler threads in seconds.")),
    VM_THREAD_CPU(JvmpiStatistics.VM_THREAD_CPU, Category.JVM, Kind.COUNTER, "VmThreadCpuTime",
            "VM thread CPU time outside pauses", "ns",
            "CPU time of the VM thread outside the garbage collection pauses (statistic 30), in ns.",
            new Family(19, "jvmprof_vm_thread_cpu_seconds_total",
                    "CPU time of the VM thread outside garbage collection pauses, in seconds.")),
    ALLOCATED_BYTES(JvmWork.ALLOCATED_BYTES, Category.JVM, Kind.COUNTER, "AllocatedBytes", "bytes allocated", "bytes",
            "Bytes allocated in the heap by every thread, ended threads included (statistic 31), from the JVM's own"
                    + " per-thread accounting; -1 where the JVM does not count them.",
            new Family(20, "jvmprof_allocated_bytes_total",
                    "Bytes allocated in the heap by every thread, ended threads included.")),
    SAFEPOINTS(JvmpiStatistics.SAFEPOINTS, Category.SAFEPOINT, Kind.COUNTER, "Safepoints", "safepoints reached", "safepoints",
            "Safepoints (statistic 32): every stop of all Java threads for a VM operation, a collection pause being one kind.",
            new Family(21, "jvmprof_safepoints_total",
                    "Safepoints (stops of every Java thread for a VM operation), by the operation as the JVM names it.")),
    TIME_TO_SAFEPOINT(JvmpiStatistics.TIME_TO_SAFEPOINT, Category.SAFEPOINT, Kind.TIME, "TimeToSafepoint",
            "time to safepoint", "ms",
            "Time from a safepoint's request until every Java thread stood still (statistic 33), in ms.",
            new Family(22, "jvmprof_safepoint_sync_seconds",
                    "Time from a safepoint's request until every Java thread stood still, in seconds, by VM operation.")),
    TIME_AT_SAFEPOINT(JvmpiStatistics.TIME_AT_SAFEPOINT, Category.SAFEPOINT, Kind.TIME, "TimeAtSafepoint",
            "time at safepoint", "ms",
            "The VM operation's own time while every Java thread stood still at a safepoint (statistic 34), in ms.",
            new Family(23, "jvmprof_safepoint_seconds",
                    "A VM operation's own time at a safepoint while every Java thread stood still, in seconds, by operation.")),
    SAFEPOINTS_UNSEEN(JvmpiStatistics.SAFEPOINTS_UNSEEN, Category.SAFEPOINT, Kind.COUNTER, "SafepointsUnseen",
            "safepoints unseen", "safepoints",
            "Safepoints the agent could not read from the JVM's log (statistic 35): 0 unless its reader fell far behind.",
            new Family(24, "jvmprof_safepoints_unseen_total",
                    "Safepoints the agent could not read from the JVM's safepoint log."));

    /**
     * How a statistic is read: a counter is one number, a time statistic a millisecond record with
     * its microsecond distribution, a table ({@link ContendedClasses}) one row per class.
     */
    public enum Kind { COUNTER, TIME, TABLE }

    /**
     * A Prometheus family of a statistic: a counter's counter, a time statistic's histogram in
     * seconds, or a table's counters labelled by its rows (enters, then seconds). The exposition
     * lists the families by {@code order}.
     */
    public record Family(int order, String name, String help) {
        public Family {
            Objects.requireNonNull(name, "name");
            Objects.requireNonNull(help, "help");
        }
    }

    private final int id;
    private final Category category;
    private final Kind kind;
    private final String identifier;
    private final String label;
    private final String unit;
    private final String description;
    private final List<Family> families;

    Statistic(int id, Category category, Kind kind, String identifier, String label, String unit, String description,
              Family... families) {
        this.id = id;
        this.category = category;
        this.kind = kind;
        this.identifier = identifier;
        this.label = label;
        this.unit = unit;
        this.description = description;
        this.families = List.of(families);
    }

    /** The identifier that the native methods take. */
    public int id() {
        return id;
    }

    /** The group that switches it. */
    public Category category() {
        return category;
    }

    public Kind kind() {
        return kind;
    }

    /** The name that lists, the MXBean (as its attribute) and the report use, such as "MonitorWaitTime". */
    public String identifier() {
        return identifier;
    }

    /** A short human-readable name, such as "monitor wait time". */
    public String label() {
        return label;
    }

    /** The unit of its value: what a counter counts, "ms" for a time statistic's record. */
    public String unit() {
        return unit;
    }

    /** What it is, in a sentence or two, as the MXBean describes its attribute. */
    public String description() {
        return description;
    }

    /** Its Prometheus families; none for a statistic that no JVM event feeds. */
    public List<Family> families() {
        return families;
    }

    /** True when a JVM event feeds it: every statistic but the object counters. */
    public boolean hasEventSource() {
        return category != Category.OBJECT;
    }

    /** The statistic with this identifier; IllegalArgumentException for any other int. */
    public static Statistic of(int id) {
        for (Statistic s : values()) {
            if (s.id == id) return s;
        }
        throw new IllegalArgumentException("no statistic with identifier " + id);
    }
}
