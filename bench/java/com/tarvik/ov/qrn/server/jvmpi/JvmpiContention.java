package com.tarvik.ov.qrn.server.jvmpi;

/** The bench harness's binding of the agent's contended-enter natives (the library that JvmpiJni.load() loaded). */
public final class JvmpiContention {
    private JvmpiContention() {}

    public static native void setLevel(int[] ids);

    public static native long getLong(int id);

    public static native long[] getStatData(int id);

    public static native long[] getClassTable();
}
