package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.LinkedHashMap;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Pairing pauses with notifications as HotSpot sends them (times in ms, the pauses' in µs as the agent gives them). */
class PauseNamesTest {
    static final PauseKind YOUNG = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
    static final PauseKind CONCURRENT = new PauseKind("G1 Concurrent GC", "end of concurrent GC pause", "No GC");

    /** A namer that has taken these pauses, given as start and end in ms. */
    static PauseNames with(double... startEndMillis) {
        PauseNames names = new PauseNames();
        names.restart(10);
        long[] ring = new long[2 + startEndMillis.length];
        ring[0] = 10 + startEndMillis.length / 2;
        ring[1] = 10;
        for (int i = 0; i < startEndMillis.length; i++) ring[2 + i] = Math.round(startEndMillis[i] * 1000);
        names.take(ring);
        return names;
    }

    static void name(PauseNames names, PauseKind kind, long stampMillis) {
        names.named(kind.collector(), kind.action(), kind.cause(), stampMillis);
    }

    /** Each kind's count and summed µs, once every pause has settled. */
    static Map<PauseKind, String> settled(PauseNames names) {
        names.settle(Long.MAX_VALUE);
        Map<PauseKind, String> out = new LinkedHashMap<>();
        names.byKind().forEach((k, d) -> out.put(k, d.count() + " " + d.sumMicros()));
        return out;
    }

    @Test
    void inArrivalOrderEachPauseSettledByTheNextNotificationOrBySecondLater() {
        PauseNames names = with(1000, 1002, 1010, 1011.5);
        name(names, YOUNG, 1001);
        assertTrue(names.byKind().isEmpty(), "a second notification may still join the first pause");
        name(names, CONCURRENT, 1011);
        assertEquals(Map.of(YOUNG, 1L), counts(names.byKind()));
        names.settle(1_011_500 + PauseNames.SETTLE_MICROS);
        assertEquals(Map.of(YOUNG, 1L), counts(names.byKind()), "not yet a second after its end");
        names.settle(1_011_501 + PauseNames.SETTLE_MICROS);
        assertEquals(Map.of(YOUNG, 1L, CONCURRENT, 1L), counts(names.byKind()));
    }

    @Test
    void aPauseThatNoNotificationNamesIsUnnamedNotGuessed() {
        // No collector known to pause without one: the pause at 1010 has no notification; the next
        // young one's comes from inside its pause.
        PauseNames names = with(1000, 1003, 1010, 1010.2, 1020, 1022);
        name(names, YOUNG, 1002);
        name(names, YOUNG, 1021);
        assertEquals(Map.of(YOUNG, "2 5000", PauseKind.UNNAMED, "1 200"), settled(names));
    }

    @Test
    void g1sPausesWithoutANotificationAreItsConcurrentCyclesOnJdk17Only() {
        List<String> jdk17 = List.of("G1 Young Generation", "G1 Old Generation");
        List<String> jdk25 = List.of("G1 Young Generation", "G1 Concurrent GC", "G1 Old Generation");
        assertEquals(PauseKind.G1_CONCURRENT, PauseNames.unnamedKind(jdk17));
        assertEquals(CONCURRENT, PauseKind.G1_CONCURRENT, "the words JDK 25 gives them");
        assertEquals(PauseKind.UNNAMED, PauseNames.unnamedKind(jdk25));
        assertEquals(PauseKind.UNNAMED, PauseNames.unnamedKind(List.of("Copy", "MarkSweepCompact")));
        // Remark and cleanup between two young pauses, as JDK 17 runs them.
        PauseNames names = with(1000, 1003, 1010, 1010.2, 1012, 1012.1, 1020, 1022);
        names.namingFor(jdk17);
        name(names, YOUNG, 1002);
        name(names, YOUNG, 1021);
        assertEquals(Map.of(YOUNG, "2 5000", CONCURRENT, "2 300"), settled(names));
    }

    @Test
    void aNotificationQueuedJustAfterItsPauseStillNamesIt() {
        // G1 on JDK 25 queues a cleanup's notification after the pause, stamped in the next millisecond.
        PauseNames names = with(1000.2, 1000.214, 1005, 1007);
        name(names, CONCURRENT, 1001);
        name(names, YOUNG, 1006);
        assertEquals(Map.of(CONCURRENT, "1 14", YOUNG, "1 2000"), settled(names));
    }

    @Test
    void twoCollectionsInOnePauseNameItTogetherAndCountForBoth() {
        // Parallel on JDK 17: one System.gc() pause, a scavenge then a full collection.
        PauseNames names = with(1000, 1020, 1100, 1103);
        name(names, new PauseKind("PS Scavenge", "end of minor GC", "System.gc()"), 1005);
        name(names, new PauseKind("PS MarkSweep", "end of major GC", "System.gc()"), 1019);
        name(names, new PauseKind("PS Scavenge", "end of minor GC", "Allocation Failure"), 1102);
        PauseKind both = new PauseKind("PS Scavenge + PS MarkSweep", "end of minor GC + end of major GC", "System.gc()");
        Map<PauseKind, String> got = settled(names);
        assertEquals(Map.of(both, "1 20000", new PauseKind("PS Scavenge", "end of minor GC", "Allocation Failure"), "1 3000"), got);
        assertTrue(both.isOf("PS Scavenge") && both.isOf("PS MarkSweep") && !both.isOf("PS"));
    }

    @Test
    void cycleNotificationsAndOnesWhosePauseIsOutOfViewNameNothing() {
        PauseNames names = with(1000, 1000.05, 1010, 1010.04);
        // Queued before the first pause in view (the duration came on after it).
        name(names, new PauseKind("ZGC Pauses", "end of GC pause", "Warmup"), 990);
        name(names, new PauseKind("ZGC Pauses", "end of GC pause", "Allocation Rate"), 1000);
        name(names, new PauseKind("ZGC Cycles", "end of GC cycle", "Allocation Rate"), 1009);
        name(names, new PauseKind("ZGC Pauses", "end of GC pause", "Allocation Rate"), 1010);
        assertEquals(Map.of(new PauseKind("ZGC Pauses", "end of GC pause", "Allocation Rate"), "2 90"), settled(names));
    }

    @Test
    void pausesTheRingNoLongerHeldAndReadsFromBeforeARestartAreLeftOut() {
        PauseNames names = with(1000, 1001);
        names.take(new long[] {20, 15, 1_100_000, 1_101_000});  // 11 to 14 were written over: not timed
        names.take(new long[] {20, 5, 900_000, 905_000});  // read before the restart
        assertEquals(20, names.next());
        assertEquals(Map.of(PauseKind.UNNAMED, "2 2000"), settled(names));
        names.restart(20);
        assertFalse(names.byKind().containsKey(PauseKind.UNNAMED), "a restart starts from nothing");
    }

    /**
     * The JVM's notification thread and the companion's readers never block on a monitor, which
     * the agent would count as the application's contention: readers that read without pause while
     * the JVM collects and notifies, and the notification thread, add no blocked enter.
     */
    @Test
    void noReaderNorTheJvmsNotificationThreadEverBlocksOnAMonitor() throws Exception {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        threads.setThreadContentionMonitoringEnabled(true);
        long[] pauses = {0};
        // A ring that has a pause for every read, so that readers and the listener both pair.
        PauseNames names = new PauseNames(from -> {
            long now = System.currentTimeMillis() * 1000;
            synchronized (pauses) {  // the test's own bookkeeping, only ever under the namer's lock
                long n = pauses[0]++;
                return new long[] {n + 1, n, now - 100, now};
            }
        });
        names.follow(true);
        AtomicBoolean stop = new AtomicBoolean();
        for (int i = 0; i < 4; i++) {
            Thread t = new Thread(() -> {
                while (!stop.get()) names.current(System.currentTimeMillis() * 1000);
            }, "jvmprof-test-reader-" + i);
            t.setDaemon(true);
            t.start();
        }
        Map<String, Long> before;
        Map<String, Long> after;
        try {
            // Counted from when every class that a read, a notification and a wait for the lock
            // need is loaded: threads that load one class at once do block, once.
            System.gc();
            Thread.sleep(300);
            before = blocked(threads);
            for (int i = 0; i < 20; i++) {
                System.gc();
                Thread.sleep(5);
            }
            Thread.sleep(100);  // the last notifications delivered
            after = blocked(threads);
        } finally {
            stop.set(true);
            names.follow(false);
        }
        assertEquals(5, after.size(), "the readers and the notification thread: " + after);
        Map<String, Long> added = new TreeMap<>();
        after.forEach((name, n) -> {
            if (n > before.getOrDefault(name, 0L)) added.put(name, n - before.getOrDefault(name, 0L));
        });
        assertEquals(Map.of(), added, "blocked monitor enters");
        assertTrue(names.current(Long.MAX_VALUE).isEmpty(), "nothing is named once the names are no longer followed");
    }

    // The blocked enters so far of the readers and of the JVM's notification thread, by name.
    private static Map<String, Long> blocked(ThreadMXBean threads) {
        Map<String, Long> out = new TreeMap<>();
        for (ThreadInfo info : threads.dumpAllThreads(false, false)) {
            String name = info.getThreadName();
            if (name.startsWith("jvmprof-test-reader-") || name.equals("Notification Thread")) out.put(name, info.getBlockedCount());
        }
        return out;
    }

    private static Map<PauseKind, Long> counts(Map<PauseKind, Distribution> kinds) {
        Map<PauseKind, Long> out = new LinkedHashMap<>();
        kinds.forEach((k, d) -> out.put(k, d.count()));
        return out;
    }
}
