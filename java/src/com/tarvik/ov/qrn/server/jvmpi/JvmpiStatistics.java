package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The agent's native methods beside {@link JvmpiJni}'s five: the statistics that its categories do
 * not switch, every statistic read by identifier (a time statistic with its distribution), the
 * contended classes' table and the most recent collection pauses.
 *
 * <p>The contended-enter statistics: {@value #CONTENDED_ENTERS} counts the monitor enters that had
 * to block, {@value #CONTENDED_ENTER_TIME} times each from JVM TI's MonitorContendedEnter to
 * MonitorContendedEntered, and {@value #CONTENDED_CLASSES} keeps the classes of the contended
 * monitors in a bounded table. The JVM sends these events only for enters that block: contention
 * it resolves by spinning is not seen.
 *
 * <p>The park statistics: {@value #PARKS} counts the times a thread parked in
 * {@code jdk.internal.misc.Unsafe.park} (every {@code LockSupport} park of a platform thread or of a
 * pinned virtual thread), {@value #PARK_TIME} times each park, and {@value #PARKED_CLASSES} keeps the
 * classes of the parks' blockers in a bounded table. The profiler's own threads ({@link ProfilerThread})
 * are left out. A virtual thread that unmounts to park, and a spin that never parks, are not seen.
 * <p>The JVM's own work: {@value #GC_CPU} is the CPU time of the collector's threads by family
 * ({@link ThreadFamily}) and of the collecting thread inside the pauses, {@value #GC_PAUSE_CPU} the
 * collecting thread's CPU time in each pause, {@value #COMPILATION_CPU} the compiler threads' and
 * {@value #VM_THREAD_CPU} the VM thread's outside the pauses, all read by {@link #readCpu} (the two
 * counters also by {@link #getLong}, in ns). Threads are told apart by the names the JVM gives
 * them; each thread's time is its own CPU clock, and an ended thread keeps its last reading.
 *
 * <p>The safepoints: {@value #SAFEPOINTS} counts every safepoint (a stop of every Java thread for
 * a VM operation, a collection pause being one kind), {@value #TIME_TO_SAFEPOINT} times each from
 * its request until every thread stood still, {@value #TIME_AT_SAFEPOINT} the operation's own time
 * while they stood, each also by the VM operation's name ({@link #readSafepoints},
 * {@link #safepointOperation}), and {@value #SAFEPOINTS_UNSEEN} counts those the agent could not
 * read. They come from the JVM's own safepoint log, through an output the agent adds while any of
 * the first three is on and removes when none is.
 *
 * <p>The natives bind as {@link JvmpiJni}'s do: to the agent the JVM runs, or in the inactive mode
 * to the library that class loaded, which touching it first makes sure of. They may be called only
 * when {@link JvmpiJni#isLoaded()}.
 */
public final class JvmpiStatistics {
    /** Contended monitor enters (counter, {@link #getLong}). */
    public static final int CONTENDED_ENTERS = 21;
    /** Time blocked per contended enter in milliseconds (time statistic, {@link #read}). */
    public static final int CONTENDED_ENTER_TIME = 22;
    /** The classes of the contended monitors (table, {@link #getClassTable}). */
    public static final int CONTENDED_CLASSES = 23;

    /** Parks (counter, {@link #getLong}). */
    public static final int PARKS = 24;
    /** Time parked per park in milliseconds (time statistic, {@link #read}). */
    public static final int PARK_TIME = 25;
    /** The classes of the parks' blockers (table, {@link #getParkTable}). */
    public static final int PARKED_CLASSES = 26;
    /** The collector's threads' CPU time by family and inside the pauses, ns ({@link #readCpu}). */
    public static final int GC_CPU = 27;
    /** The collecting thread's CPU time in each pause, in ms (time statistic, {@link #read}). */
    public static final int GC_PAUSE_CPU = 28;
    /** The compiler threads' CPU time in ns (counter, {@link #getLong}). */
    public static final int COMPILATION_CPU = 29;
    /** The VM thread's CPU time outside the pauses in ns (counter, {@link #getLong}). */
    public static final int VM_THREAD_CPU = 30;
    /** Safepoints (counter, {@link #getLong}). */
    public static final int SAFEPOINTS = 32;
    /** Time to safepoint per safepoint in milliseconds (time statistic, {@link #read}). */
    public static final int TIME_TO_SAFEPOINT = 33;
    /** Time at safepoint per safepoint in milliseconds (time statistic, {@link #read}). */
    public static final int TIME_AT_SAFEPOINT = 34;
    /** Safepoints the agent could not read (counter, {@link #getLong}). */
    public static final int SAFEPOINTS_UNSEEN = 35;

    /** Where {@link #read}'s distribution begins: after the five values of the record. */
    public static final int DISTRIBUTION_OFFSET = 5;

    static {
        // In the inactive mode JvmpiJni's initialiser loads the library into this class loader.
        JvmpiJni.isLoaded();
    }

    private JvmpiStatistics() {}

    /**
     * Switches the statistics that JvmpiJni's categories do not (today 21 to 30): those in
     * {@code ids} are on and keep their values, the others are off and reset. A null or empty array
     * switches them all off; other identifiers are ignored.
     */
    public static native void setLevel(int[] ids);

    /** Any counter (11, 14 to 19, 21, 24, 29, 30, 32, 35); -1 for any other identifier. */
    public static native long getLong(int id);

    /**
     * Any time statistic (12, 13, 20, 22, 25, 28, 33, 34): the record {count, min (-1: none), max, total, sumSq} in
     * ms, then its distribution as {@link Distribution#fromNative} takes it (the
     * {@link Distribution#BUCKETS} bucket counts, the sum and the largest sample in µs), both from
     * one pass over the agent's stripes, so that they count the same samples. Null for any other
     * identifier, and when the array cannot be created. When {@code last} is an earlier answer for
     * the same statistic that holds exactly these values, it is the answer again, and nothing is
     * allocated: hand back the previous answer (or null) and keep it unchanged.
     */
    public static native long[] read(int id, long[] last);

    /**
     * The class table: for each slot in use, in slot order, the contended enters of its class, their
     * total and their longest time blocked in µs; then the same three for every class that came when
     * all the table's slots ({@link #layout()}) were taken, or whose class could not be looked up. A
     * class keeps its slot for the agent's life; a reset zeroes the values. Null when the array
     * cannot be created.
     */
    public static native long[] getClassTable();

    /** The class that holds a slot of the table; null when it has been unloaded or the slot is not in use. */
    public static native Class<?> getTableClass(int slot);

    /**
     * The park classes' table: as {@link #getClassTable}'s, with the parks of each blocker class, their
     * total and their longest time parked in µs, then the same three for the parks without a blocker,
     * and last for the classes that came when all slots were taken. Null when the array cannot be created.
     */
    public static native long[] getParkTable();

    /** The blocker class that holds a slot of the park table; null when it is gone or the slot is not in use. */
    public static native Class<?> getParkClass(int slot);

    /**
     * The pauses from number {@code from} on: {@code {next, first, start, end, start, end, ...}},
     * the pauses {@code first} to {@code next - 1}, where {@code next} is the number the next
     * pause will have and {@code first} is above {@code from} when the agent no longer holds the
     * pauses in between. The agent numbers the pauses from 0 in the order they end and keeps the
     * latest ({@link #layout()}), each as its start and end on its clock (wall-clock µs since the
     * Unix epoch), while the collection duration (13) is on. Null when the array cannot be created.
     */
    public static native long[] readPauses(long from);

    /**
     * One slot of the safepoints by operation: the operation's safepoints (32), then its time to
     * safepoint (33) and its time at safepoint (34), each as {@link #read} gives a time statistic,
     * all from one copy. An operation keeps its slot for the agent's life; the last slot
     * ({@link #layout()}) holds every operation that came when the others were taken. Null for a
     * slot not in use, and when the array cannot be created. When {@code last} is an earlier answer
     * for the same slot that holds exactly these values, it is the answer again, and nothing is
     * allocated, as with {@link #read}.
     */
    public static native long[] readSafepoints(int slot, long[] last);

    /** The name of the operation that holds a slot, as the JVM gives it ("other" for the last); null when not in use. */
    public static native String safepointOperation(int slot);

    /** The library's sizes: {distribution buckets, class table slots, pause ring, thread families,
     * safepoint operation slots}. */
    public static native int[] layout();

    /**
     * The JVM's own threads' CPU time in ns, from one reading of every thread: for each
     * {@link ThreadFamily} in order its time since its statistic came on (the collector's families
     * under {@value #GC_CPU}, the compiler threads under {@value #COMPILATION_CPU}, the VM thread
     * outside the pauses under {@value #VM_THREAD_CPU}), 0 while that statistic is off; then the
     * collecting thread's CPU time inside the pauses ({@value #GC_CPU}). Written into {@code into}
     * and returned when it is an array of that length, so that a reader that keeps its array
     * allocates nothing; else into a new array. Null when the array cannot be created.
     */
    public static native long[] readCpu(long[] into);

    /**
     * Throws IllegalStateException unless the library keeps its distributions in
     * {@link Distribution#BUCKETS} buckets and tells the {@link ThreadFamily} values apart, as this
     * side reads them.
     */
    public static void checkLayout() {
        int[] sizes = layout();
        if (sizes == null || sizes.length < 5 || sizes[0] != Distribution.BUCKETS) {
            throw new IllegalStateException("the agent's library keeps "
                    + (sizes == null || sizes.length == 0 ? "no" : String.valueOf(sizes[0]))
                    + " distribution buckets, this API reads " + Distribution.BUCKETS);
        }
        if (sizes != null && sizes.length >= 4 && sizes[3] != ThreadFamily.values().length) {
            throw new IllegalStateException("the agent's library tells " + sizes[3] + " thread families apart, this API "
                    + ThreadFamily.values().length);
        }
    }
}
