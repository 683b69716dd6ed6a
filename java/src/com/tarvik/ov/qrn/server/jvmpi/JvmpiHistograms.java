package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The agent's microsecond distributions, read natively beside {@link JvmpiJni}'s records.
 *
 * <p>The native method lives in the library that {@link JvmpiJni} loads; touching that class
 * first makes it load the library the JVM started as its agent, so this method binds to the same
 * instance of the agent's state. It may be called only when {@link JvmpiJni#isLoaded()}.
 */
public final class JvmpiHistograms {
    static {
        // JvmpiJni's initialiser loads the agent's library into this class loader.
        JvmpiJni.isLoaded();
    }

    private JvmpiHistograms() {}

    /**
     * The distribution kept beside the time statistic {@code id} (12, 13, 20): the
     * {@link Distribution#BUCKETS} bucket counts, then the sum and the largest sample in µs
     * (see {@link Distribution#fromNative}). It is reset whenever the statistic is, and counts
     * the same samples as the statistic's record. Null for any other identifier, and when the
     * array cannot be created.
     */
    public static native long[] getBuckets(int id);
}
