package com.tarvik.ov.qrn.server.jvmpi;

/**
 * The statistics of the JVM's own work as {@link JvmProfiler} reads them: 27 to 30 from the agent
 * ({@link JvmpiStatistics#readCpu}), 31 here, from the JVM's allocation accounting.
 */
final class JvmWork {
    static final int GC_CPU = JvmpiStatistics.GC_CPU;
    static final int COMPILATION_CPU = JvmpiStatistics.COMPILATION_CPU;
    static final int VM_THREAD_CPU = JvmpiStatistics.VM_THREAD_CPU;
    static final int ALLOCATED_BYTES = 31;

    private JvmWork() {}

    // The allocated bytes at 31's switch-on; -1 while it is off. Only level calls write it.
    private static volatile long allocatedZero = -1;

    /** 31 on (keeping its value when it was on already) or off, as the level call's ids say. */
    static synchronized void level(int[] ids) {
        boolean on = false;
        for (int id : ids) on |= id == ALLOCATED_BYTES;
        if (!on) allocatedZero = -1;
        else if (allocatedZero < 0) allocatedZero = Math.max(0, AllocatedBytes.total());
    }

    /** 31: the bytes allocated since it came on; 0 while off, -1 where the JVM does not count them. */
    static long allocatedBytes() {
        long zero = allocatedZero;
        if (zero < 0) return 0;
        long total = AllocatedBytes.total();
        return total < 0 ? -1 : Math.max(0, total - zero);
    }

    /** Whether a counter of the group comes from the agent's array: 27, 29 and 30. */
    static boolean readsCpu(int id) {
        return id == GC_CPU || id == COMPILATION_CPU || id == VM_THREAD_CPU;
    }

    /** A counter of the group, from a reading of its own. */
    static long counter(int id) {
        return id == ALLOCATED_BYTES ? allocatedBytes() : counter(id, readCpu());
    }

    /** A counter of the group from one reading of the agent's array: 27's total, 29 or 30. */
    static long counter(int id, long[] cpu) {
        return switch (id) {
            case GC_CPU -> GcCpu.of(Collector.running(), cpu).totalNanos();
            case COMPILATION_CPU -> cpu[ThreadFamily.COMPILER_THREADS.ordinal()];
            case VM_THREAD_CPU -> cpu[ThreadFamily.VM_THREAD.ordinal()];
            default -> throw new IllegalArgumentException("no CPU time counter " + id);
        };
    }

    /** The agent's array; IllegalStateException when it could not be created. */
    static long[] readCpu() {
        long[] cpu = JvmpiStatistics.readCpu(null);
        if (cpu == null) throw new IllegalStateException("the agent could not create the array of the JVM's CPU time");
        return cpu;
    }
}
