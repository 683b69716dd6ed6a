package com.tarvik.ov.qrn.server.jvmpi;

/** The statistics that the agent keeps, by identifier. */
public enum Statistic {
    GC_COUNT(JvmpiJni.GC_COUNT, Category.GC, Kind.COUNTER, "garbage collections"),
    GC_INTERVAL(JvmpiJni.GC_INTERVAL, Category.GC, Kind.TIME, "time between collection starts"),
    GC_DURATION(JvmpiJni.GC_DURATION, Category.GC, Kind.TIME, "collection duration"),
    OBJECTS_ALLOCATED(JvmpiJni.OBJECTS_ALLOCATED, Category.OBJECT, Kind.COUNTER, "objects allocated"),
    OBJECTS_FREED(JvmpiJni.OBJECTS_FREED, Category.OBJECT, Kind.COUNTER, "objects freed"),
    OBJECTS_MOVED(JvmpiJni.OBJECTS_MOVED, Category.OBJECT, Kind.COUNTER, "objects moved"),
    THREADS_STARTED(JvmpiJni.THREADS_STARTED, Category.THREAD, Kind.COUNTER, "threads started"),
    THREADS_ENDED(JvmpiJni.THREADS_ENDED, Category.THREAD, Kind.COUNTER, "threads ended"),
    MONITOR_WAITS(JvmpiJni.MONITOR_WAITS, Category.MONITOR, Kind.COUNTER, "monitor waits"),
    MONITOR_WAIT_TIME(JvmpiJni.MONITOR_WAIT_TIME, Category.MONITOR, Kind.TIME, "monitor wait time"),
    MONITOR_CONTENDED_ENTERS(JvmpiStatistics.CONTENDED_ENTERS, Category.CONTENTION, Kind.COUNTER,
            "contended monitor enters"),
    MONITOR_CONTENDED_ENTER_TIME(JvmpiStatistics.CONTENDED_ENTER_TIME, Category.CONTENTION, Kind.TIME,
            "contended monitor enter time"),
    MONITOR_CONTENDED_CLASSES(JvmpiStatistics.CONTENDED_CLASSES, Category.CONTENTION, Kind.TABLE,
            "contended monitor classes");

    /**
     * How a statistic is read: a counter through getLong, a time statistic through read, a
     * table ({@link ContendedClasses}) through {@link JvmpiStatistics#getClassTable}.
     */
    public enum Kind { COUNTER, TIME, TABLE }

    private final int id;
    private final Category category;
    private final Kind kind;
    private final String label;

    Statistic(int id, Category category, Kind kind, String label) {
        this.id = id;
        this.category = category;
        this.kind = kind;
        this.label = label;
    }

    /** The identifier that the native methods take. */
    public int id() {
        return id;
    }

    public Category category() {
        return category;
    }

    public Kind kind() {
        return kind;
    }

    /** A short human-readable name, such as "monitor wait time". */
    public String label() {
        return label;
    }

    /** The statistic with this identifier; IllegalArgumentException for any other int. */
    public static Statistic of(int id) {
        for (Statistic s : values()) {
            if (s.id == id) return s;
        }
        throw new IllegalArgumentException("no statistic with identifier " + id);
    }
}
