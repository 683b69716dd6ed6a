package com.tarvik.ov.qrn.server.jvmpi;

import java.util.EnumSet;
import java.util.List;
import java.util.Set;

/**
 * The JVM's own threads as the agent tells them apart, by the names that the JVM gives them (as
 * the kernel keeps them, cut at 15 characters): in the order of {@link JvmpiStatistics#readCpu}.
 * A collector's family has the kind of work that labels its CPU time and the collectors that run
 * it; a thread whose name is none of these is not counted at all (the JVM's other threads, such as
 * {@code RuntimeWorker#} or {@code Safepoint Cleanup}, and the application's).
 */
public enum ThreadFamily {
    VM_THREAD(null, List.of("VM Thread")),
    COMPILER_THREADS(null, List.of("C1 CompilerThread#", "C2 CompilerThread#", "JVMCI CompilerThread#")),
    GC_WORKERS("parallel_workers", List.of("GC Thread#"), Collector.PARALLEL, Collector.G1),
    G1_CONCURRENT_MARK("conc_mark", List.of("G1 Main Marker", "G1 Conc#"), Collector.G1),
    G1_REFINE("conc_refine", List.of("G1 Refine#"), Collector.G1),
    G1_SERVICE("service", List.of("G1 Service"), Collector.G1),
    Z_DIRECTOR("director", List.of("ZDirector"), Collector.ZGC),
    Z_DRIVER("driver", List.of("ZDriver", "ZDriverMajor", "ZDriverMinor"), Collector.ZGC),
    Z_WORKERS("workers", List.of("ZWorker#"), Collector.ZGC),
    Z_WORKERS_YOUNG("workers_young", List.of("ZWorkerYoung#"), Collector.ZGC),
    Z_WORKERS_OLD("workers_old", List.of("ZWorkerOld#"), Collector.ZGC),
    Z_STAT("stat", List.of("ZStat"), Collector.ZGC),
    Z_UNCOMMITTER("uncommit", List.of("ZUncommitter", "ZUncommitter#"), Collector.ZGC),
    Z_UNMAPPER("unmap", List.of("ZUnmapper"), Collector.ZGC),
    SHENANDOAH_CONTROL("control", List.of("Shenandoah Control Thread"), Collector.SHENANDOAH),
    SHENANDOAH_WORKERS("workers", List.of("Shenandoah GC Threads#"), Collector.SHENANDOAH),
    SHENANDOAH_UNCOMMIT("uncommit", List.of("Shenandoah Uncommit"), Collector.SHENANDOAH);

    /** The kind of work of the collecting thread inside the pauses, beside the families'. */
    public static final String PAUSE_WORK = "pause";

    private final String work;
    private final List<String> threadNames;
    private final Set<Collector> collectors;

    ThreadFamily(String work, List<String> threadNames, Collector... collectors) {
        this.work = work;
        this.threadNames = threadNames;
        this.collectors = EnumSet.noneOf(Collector.class);
        this.collectors.addAll(List.of(collectors));
    }

    /**
     * Whether a thread of this name, as the kernel keeps it (/proc/.../comm: cut at 15 characters),
     * is of this family.
     */
    public boolean matches(String kernelName) {
        for (String n : threadNames) {
            int hash = n.indexOf('#');
            if (hash < 0) {
                if (kernelName.equals(n.length() > 15 ? n.substring(0, 15) : n)) return true;
            } else {
                String stem = n.substring(0, hash + 1);
                if (stem.length() >= 15) {
                    if (kernelName.equals(stem.substring(0, 15))) return true;
                } else if (kernelName.startsWith(stem) && kernelName.length() > stem.length()
                        && kernelName.substring(stem.length()).chars().allMatch(Character::isDigit)) {
                    return true;
                }
            }
        }
        return false;
    }

    /** The family of a thread by its name as the kernel keeps it; null for a thread of none. */
    public static ThreadFamily ofKernelName(String kernelName) {
        for (ThreadFamily f : values()) {
            if (f.matches(kernelName)) return f;
        }
        return null;
    }

    /** The kind of work that labels a collector family's CPU time; null for the VM and compiler threads. */
    public String work() {
        return work;
    }

    /** The thread names as the JVM gives them ({@code #} for its number). */
    public List<String> threadNames() {
        return threadNames;
    }

    /** The collectors that run threads of this family; empty for the VM and compiler threads. */
    public Set<Collector> collectors() {
        return EnumSet.copyOf(collectors);
    }

    /** Whether this family is one of that collector's: its CPU time is collection CPU time. */
    public boolean collects(Collector collector) {
        return collectors.contains(collector);
    }

    /**
     * The kinds of work that label a collector's CPU time, in this table's order, each once, then
     * {@link #PAUSE_WORK}: a fixed set for each collector, served from the start.
     */
    public static List<String> works(Collector collector) {
        List<String> works = new java.util.ArrayList<>();
        for (ThreadFamily f : values()) {
            if (f.collects(collector) && !works.contains(f.work)) works.add(f.work);
        }
        works.add(PAUSE_WORK);
        return List.copyOf(works);
    }
}
