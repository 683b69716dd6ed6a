package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The benchmarks' own copy of the agent's Java class: the five natives only. It binds to the
 * library that the JVM already loaded as its agent (System.load of the same path returns the
 * same instance), so setLevel switches the events of the running agent.
 */
public final class JvmpiJni {
    private JvmpiJni() {}

    public static void load() {
        String path = System.getProperty("jvmprof.agent");
        if (path == null) throw new IllegalStateException("-Djvmprof.agent=<path of -agentpath> is required");
        System.load(path);
    }

    public static native boolean isJVMPIEnabled();
    public static native void setLevel(int category, int[] ids, int unused);
    public static native long getLong(int id);
    public static native long[] getStatData(int id);
    public static native void setDebug(int value);
}
