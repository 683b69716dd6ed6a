package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The agent's most recent collection pauses, read natively beside {@link JvmpiJni}'s records, so
 * that each can be named by the JVM's own GC notification for it.
 *
 * <p>The agent numbers the pauses from 0 in the order they end, and keeps the latest
 * {@value #RING} of them, each as its start and end on the agent's clock (wall-clock
 * microseconds since the Unix epoch). It records a pause only while the collection duration
 * (statistic 13) is on, with the same start and end as the duration's distribution counts. It may
 * be called only when {@link JvmpiJni#isLoaded()}.
 */
public final class JvmpiPauses {
    /** How many of the latest pauses the agent keeps. */
    public static final int RING = 1024;

    static {
        // JvmpiJni's initialiser loads the agent's library into this class loader.
        JvmpiJni.isLoaded();
    }

    private JvmpiPauses() {}

    /**
     * The pauses from number {@code from} on: {@code {next, first, start, end, start, end, ...}},
     * the pauses {@code first} to {@code next - 1}, where {@code next} is the number the next
     * pause will have and {@code first} is above {@code from} when the agent no longer holds the
     * pauses in between. Null when the array cannot be created.
     */
    public static native long[] read(long from);
}
