package com.tarvik.ov.qrn.server.jvmpi;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.List;

/**
 * The garbage collector a JVM runs, told by the names of its collector beans, which each of
 * HotSpot's collectors names its own way. Its {@link #label()} is what the collection CPU time is
 * labelled with.
 */
public enum Collector {
    SERIAL("Serial"),
    PARALLEL("Parallel"),
    G1("G1"),
    ZGC("ZGC"),
    SHENANDOAH("Shenandoah"),
    /** A collector none of whose beans has a name of the above (Epsilon has none at all). */
    UNKNOWN("unknown");

    private final String label;

    Collector(String label) {
        this.label = label;
    }

    public String label() {
        return label;
    }

    /** The collector whose beans have these names. */
    public static Collector ofBeanNames(List<String> names) {
        for (String n : names) {
            if (n.equals("Copy") || n.equals("MarkSweepCompact")) return SERIAL;
            if (n.startsWith("PS ")) return PARALLEL;
            if (n.startsWith("G1 ")) return G1;
            if (n.startsWith("ZGC")) return ZGC;
            if (n.startsWith("Shenandoah")) return SHENANDOAH;
        }
        return UNKNOWN;
    }

    private static volatile Collector running;

    /** The collector of this JVM. */
    public static Collector running() {
        Collector c = running;
        if (c == null) {
            c = ofBeanNames(ManagementFactory.getGarbageCollectorMXBeans().stream()
                    .map(GarbageCollectorMXBean::getName).toList());
            running = c;
        }
        return c;
    }
}
