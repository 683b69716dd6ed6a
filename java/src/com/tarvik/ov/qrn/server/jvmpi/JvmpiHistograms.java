package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The agent's microsecond distributions, read natively beside {@link JvmpiJni}'s records.
 *
 * <p>The native method binds as {@link JvmpiJni}'s do: to the agent the JVM runs, or in the
 * inactive mode to the library that class loaded, which touching it first makes sure of. It may
 * be called only when {@link JvmpiJni#isLoaded()}.
 */
public final class JvmpiHistograms {
    static {
        // In the inactive mode JvmpiJni's initialiser loads the library into this class loader.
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
