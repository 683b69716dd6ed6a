package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.SafepointOperation;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The report rendered from hand-made snapshots. */
class ReportTest {
    // Counters and time statistics interleaved in identifier order; one record empty, one without a minimum.
    static final Snapshot SNAPSHOT = new Snapshot(Instant.parse("2024-05-01T10:00:00Z"), Duration.ofMillis(12_345),
            Map.of(Statistic.GC_COUNT, 3L, Statistic.THREADS_STARTED, 14L),
            Map.of(Statistic.GC_INTERVAL, new StatData(3, 10, 162, 182, 26444),
                   Statistic.GC_DURATION, StatData.EMPTY,
                   Statistic.MONITOR_WAIT_TIME, new StatData(2, -1, 2, 3, 5)),
            // p50 is the top of its bucket, [10240, 10752) and [1152, 1216); p99 the exact largest sample.
            Map.of(Statistic.GC_INTERVAL, Distribution.fromSamples(10_400, 10_100, 162_300),
                   Statistic.GC_DURATION, Distribution.EMPTY,
                   Statistic.MONITOR_WAIT_TIME, Distribution.fromSamples(1_200, 2_300)));

    @Test
    void lineShowsEveryStatisticInIdentifierOrder() {
        assertEquals("jvmprof-agent: report uptime=12.3s GcCount=3"
                + " GcInterval{count=3 min=10ms mean=60.667ms max=162ms stddev=71.653ms total=182ms p50us=10751 p99us=162300 maxus=162300}"
                + " GcDuration{count=0} ThreadsStarted=14"
                + " MonitorWaitTime{count=2 min=- mean=1.500ms max=2ms stddev=0.500ms total=3ms p50us=1215 p99us=2300 maxus=2300}\n",
                Report.render(AgentOptions.Format.LINE, SNAPSHOT));
    }

    @Test
    void tableHasOneRowPerStatistic() {
        assertEquals("""
                jvmprof-agent: report uptime=12.3s
                  statistic                  id      count    min ms    mean ms    max ms  stddev ms    total ms    p50 us    p99 us     max us
                  GcCount                    11          3
                  GcInterval                 12          3        10      60.67       162      71.65         182     10751    162300     162300
                  GcDuration                 13          0         -          -         -          -           -         -         -          -
                  ThreadsStarted             17         14
                  MonitorWaitTime            20          2         -       1.50         2       0.50           3      1215      2300       2300
                """, Report.render(AgentOptions.Format.TABLE, SNAPSHOT));
    }

    @Test
    void theTableEndsWithThePausesByKind() {
        PauseKind young = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
        Snapshot s = new Snapshot(SNAPSHOT.takenAt(), SNAPSHOT.uptime(), Map.of(), Map.of(Statistic.GC_DURATION, new StatData(2, 1, 2, 3, 5)),
                Map.of(Statistic.GC_DURATION, Distribution.fromSamples(1_200, 2_300, 40)),
                Map.of(young, Distribution.fromSamples(1_200, 2_300), PauseKind.UNNAMED, Distribution.fromSamples(40)));
        String table = Report.table(s);
        assertTrue(table.endsWith("  pauses by collector / action / cause:\n"
                + "    G1 Young Generation / end of minor GC / G1 Evacuation Pause                     2      1215      2300       2300\n"
                + "    unknown / none / none                                                           1        40        40         40\n"),
                table);
    }

    @Test
    void theTableShowsTheSafepointsByOperation() {
        Snapshot s = new Snapshot(SNAPSHOT.takenAt(), SNAPSHOT.uptime(), Map.of(Statistic.SAFEPOINTS, 3L), Map.of(), Map.of(),
                Map.of(), Map.of(), null, Map.of("ThreadDump", new SafepointOperation("ThreadDump", 3, Distribution.fromSamples(40, 50, 60_000),
                        Distribution.fromSamples(7, 8, 9)), "ZMarkStart", new SafepointOperation("ZMarkStart", 0, Distribution.EMPTY,
                        Distribution.EMPTY)));
        String table = Report.table(s);
        assertTrue(table.endsWith("\n"
                + "  safepoint operation                      safepoints    to p50    to p99  to max us    at p50    at p99  at max us\n"
                + "  ThreadDump                                        3        51     60000      60000         8         9          9\n"
                + "  ZMarkStart                                        0         -         -          -         -         -          -\n"),
                table);
        Snapshot none = new Snapshot(SNAPSHOT.takenAt(), SNAPSHOT.uptime(), Map.of(Statistic.SAFEPOINTS, 0L), Map.of(), Map.of(),
                Map.of(), Map.of(), null, Map.of("ZMarkStart", new SafepointOperation("ZMarkStart", 0, Distribution.EMPTY, Distribution.EMPTY)));
        assertFalse(Report.table(none).contains("safepoint operation"), "no rows while nothing was counted");
    }

    @Test
    void aSnapshotWithoutDistributionsShowsTheRecordsAlone() {
        Snapshot records = new Snapshot(SNAPSHOT.takenAt(), SNAPSHOT.uptime(), Map.of(),
                Map.of(Statistic.GC_INTERVAL, new StatData(3, 10, 162, 182, 26444)));
        assertEquals("jvmprof-agent: report uptime=12.3s GcInterval{count=3 min=10ms mean=60.667ms max=162ms stddev=71.653ms total=182ms}\n",
                Report.line(records));
        assertTrue(Report.table(records).endsWith(
                "  GcInterval                 12          3        10      60.67       162      71.65         182         -         -          -\n"));
    }

    @Test
    void anEmptySnapshotIsTheHeaderAlone() {
        Snapshot none = new Snapshot(Instant.EPOCH, Duration.ofMillis(49), Map.of(), Map.of());
        assertEquals("jvmprof-agent: report uptime=0.0s\n", Report.line(none));
    }

    @Test
    void contendedClassesShowEachClassAndTheRest() {
        List<ContendedClasses.Entry> named = new ArrayList<>();
        for (int i = 7; i >= 1; i--) named.add(new ContendedClasses.Entry("c" + i, i, 10L * i, i));
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofMillis(1000), Map.of(), Map.of(), Map.of(),
                new ContendedClasses(named, new ContendedClasses.Entry(ContendedClasses.OTHERS, 4, 40, 9)));
        assertEquals("jvmprof-agent: report uptime=1.0s MonitorContendedClasses{count=32 c7=7/70us/max=7us c6=6/60us/max=6us"
                + " c5=5/50us/max=5us c4=4/40us/max=4us c3=3/30us/max=3us others=7}\n", Report.line(s));
        String table = Report.table(s);
        assertTrue(table.contains("  MonitorContendedClasses    23         32\n"), table);
        assertTrue(table.contains(String.format("  %-40s %10d %12d %10d%n", "c1", 1, 10, 1)), table);
        assertTrue(table.contains(String.format("  %-40s %10d %12d %10d%n", ContendedClasses.OTHERS, 4, 40, 9)), table);
    }

    @Test
    void everyRowOfEveryStatisticLinesUpWithTheHeader() {
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        Map<Statistic, StatData> times = new EnumMap<>(Statistic.class);
        Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
        for (Statistic st : Statistic.values()) {
            switch (st.kind()) {
                case COUNTER -> counters.put(st, 123_456L);
                case TIME -> {
                    times.put(st, new StatData(2, 1, 2, 3, 5));
                    distributions.put(st, Distribution.fromSamples(1_200, 2_300));
                }
                case TABLE -> { }
            }
        }
        ContendedClasses table = new ContendedClasses(List.of(new ContendedClasses.Entry("c", 2, 20, 15),
                new ContendedClasses.Entry("com.example.service.cache.ReplicatedCache$Segment", 1, 10, 10)),
                new ContendedClasses.Entry(ContendedClasses.OTHERS, 0, 0, 0));
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofMillis(1000), counters, times, distributions,
                Map.of(PauseKind.UNNAMED, distributions.get(Statistic.GC_DURATION)),
                Map.of(Statistic.MONITOR_CONTENDED_CLASSES, table, Statistic.PARKED_CLASSES, table));
        List<String> rows = Report.table(s).lines().skip(1).takeWhile(l -> !l.isEmpty() && !l.startsWith("  pauses")).toList();
        assertEquals(Statistic.values().length + 1, rows.size(), String.join("\n", rows));
        // Right-aligned columns: the id's and the count's last characters sit under the header's.
        int idEnd = rows.get(0).indexOf(" id") + 3;
        int countEnd = rows.get(0).indexOf("count") + 5;
        for (String row : rows.subList(1, rows.size())) {
            assertTrue(row.charAt(idEnd - 1) != ' ' && row.charAt(idEnd) == ' ', "id column: " + row);
            assertTrue(row.charAt(countEnd - 1) != ' ' && (row.length() == countEnd || row.charAt(countEnd) == ' '),
                    "count column: " + row);
            assertEquals(' ', row.charAt(idEnd - 3), "the name runs into the id: " + row);
        }
        for (String head : List.of("  contended class", "  parked class")) {
            List<String> classes = Report.table(s).lines().dropWhile(l -> !l.startsWith(head)).takeWhile(l -> !l.isEmpty())
                    .toList();
            assertEquals(4, classes.size(), String.join("\n", classes));
            int width = classes.get(0).length();
            for (String row : classes) assertEquals(width, row.length(), "class rows line up: " + row);
        }
    }
}
