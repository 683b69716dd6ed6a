package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The agent's contended-enter statistics, switched and read natively beside {@link JvmpiJni}:
 * {@value #CONTENDED_ENTERS} counts the monitor enters that had to block, {@value #CONTENDED_ENTER_TIME}
 * times each from JVM TI's MonitorContendedEnter to MonitorContendedEntered (a millisecond record
 * and a microsecond distribution), and {@value #CONTENDED_CLASSES} keeps the classes of the
 * contended monitors in a bounded table. The JVM sends these events only for enters that block:
 * contention it resolves by spinning is not seen.
 *
 * <p>The native methods live in the agent's library, as {@link JvmpiJni}'s do, and are bound the
 * same way. They may be called only when {@link JvmpiJni#isLoaded()}.
 */
public final class JvmpiContention {
    /** Contended monitor enters (counter, {@link #getLong}). */
    public static final int CONTENDED_ENTERS = 21;
    /** Time blocked per contended enter in milliseconds (time statistic, {@link #getStatData}). */
    public static final int CONTENDED_ENTER_TIME = 22;
    /** The classes of the contended monitors (table, {@link #getClassTable}). */
    public static final int CONTENDED_CLASSES = 23;
    /** Slots of the class table; classes beyond them share its last entry. */
    public static final int CLASS_SLOTS = 254;

    static {
        // Without an agent (the inactive mode) JvmpiJni's initialiser loads the library into
        // this class loader, where these natives then bind too.
        JvmpiJni.isLoaded();
    }

    private JvmpiContention() {}

    /**
     * Switches the statistics 21 to 23: those in {@code ids} are on and keep their values, the
     * others are off and reset. A null or empty array switches them all off; other identifiers
     * are ignored.
     */
    public static native void setLevel(int[] ids);

    /** The counter 21; -1 for any other identifier. */
    public static native long getLong(int id);

    /** The time statistic 22 as {count, min (-1: none), max, total, sumSq} in ms; null otherwise. */
    public static native long[] getStatData(int id);

    /** The distribution beside 22, as {@link JvmpiHistograms#getBuckets} gives them; null otherwise. */
    public static native long[] getBuckets(int id);

    /**
     * The class table: for each slot in use, in slot order, the contended enters of its class, their
     * total and their longest time blocked in µs; then the same three for every class that came when
     * all {@value #CLASS_SLOTS} slots were taken, or whose class could not be looked up. A class keeps
     * its slot for the agent's life; a reset zeroes the values. Null when the array cannot be created.
     */
    public static native long[] getClassTable();

    /** The class that holds a slot of the table; null when it has been unloaded or the slot is not in use. */
    public static native Class<?> getTableClass(int slot);
}
