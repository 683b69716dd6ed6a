package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.List;
import org.junit.jupiter.api.Test;

class ThreadFamilyTest {
    @Test
    void namesAsTheKernelKeepsThemFindTheirFamily() {
        record Case(String kernelName, ThreadFamily family) {}
        List<Case> cases = List.of(
            new Case("VM Thread", ThreadFamily.VM_THREAD),
            new Case("C2 CompilerThre", ThreadFamily.COMPILER_THREADS),
            new Case("GC Thread#11", ThreadFamily.GC_WORKERS),
            new Case("G1 Main Marker", ThreadFamily.G1_CONCURRENT_MARK),
            new Case("G1 Conc#0", ThreadFamily.G1_CONCURRENT_MARK),
            new Case("ZDriverMinor", ThreadFamily.Z_DRIVER),
            new Case("ZWorkerYoung#2", ThreadFamily.Z_WORKERS_YOUNG),
            new Case("ZWorker#2", ThreadFamily.Z_WORKERS),
            new Case("ZUncommitter#0", ThreadFamily.Z_UNCOMMITTER),
            new Case("Shenandoah Cont", ThreadFamily.SHENANDOAH_CONTROL),
            new Case("Shenandoah GC T", ThreadFamily.SHENANDOAH_WORKERS),
            new Case("RuntimeWorker#0", null),
            new Case("GC Thread#", null),
            new Case("GC Thread#x", null),
            new Case("main", null));
        for (Case c : cases) assertEquals(c.family(), ThreadFamily.ofKernelName(c.kernelName()), c.kernelName());
        assertNull(ThreadFamily.ofKernelName("Shenandoah Control Thread"));  // the kernel never holds the whole name
    }

    @Test
    void eachCollectorHasAFixedSetOfWorks() {
        assertEquals(List.of("pause"), ThreadFamily.works(Collector.SERIAL));
        assertEquals(List.of("parallel_workers", "pause"), ThreadFamily.works(Collector.PARALLEL));
        assertEquals(List.of("parallel_workers", "conc_mark", "conc_refine", "service", "pause"),
                ThreadFamily.works(Collector.G1));
        assertEquals(List.of("director", "driver", "workers", "workers_young", "workers_old", "stat", "uncommit", "unmap",
                "pause"), ThreadFamily.works(Collector.ZGC));
        assertEquals(List.of("control", "workers", "uncommit", "pause"), ThreadFamily.works(Collector.SHENANDOAH));
    }

    @Test
    void theCollectorIsToldByItsBeans() {
        assertEquals(Collector.SERIAL, Collector.ofBeanNames(List.of("Copy", "MarkSweepCompact")));
        assertEquals(Collector.PARALLEL, Collector.ofBeanNames(List.of("PS Scavenge", "PS MarkSweep")));
        assertEquals(Collector.G1, Collector.ofBeanNames(List.of("G1 Young Generation", "G1 Concurrent GC")));
        assertEquals(Collector.ZGC, Collector.ofBeanNames(List.of("ZGC Minor Cycles", "ZGC Minor Pauses")));
        assertEquals(Collector.SHENANDOAH, Collector.ofBeanNames(List.of("Shenandoah Pauses", "Shenandoah Cycles")));
        assertEquals(Collector.UNKNOWN, Collector.ofBeanNames(List.of()));
    }
}
