package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class PrometheusTextTest {
    static Snapshot snapshot(Map<Statistic, Long> counters, Map<Statistic, StatData> times, Map<Statistic, Distribution> d) {
        return new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), counters, times, d);
    }

    @Test
    void everyBucketBoundIsANativeEdgeSoItsCountIsExact() {
        long previous = 0;
        for (long le : PrometheusModel.LE_MICROS) {
            assertTrue(le > previous, "ascending at " + le);
            // "At most le" is a whole number of native buckets when le + 1 starts a bucket.
            assertTrue(le < 16 || Distribution.lowerEdge(Distribution.bucketOf(le + 1)) == le + 1, le + " splits a native bucket");
            previous = le;
        }
        assertEquals(1, PrometheusModel.LE_MICROS[0]);
        assertTrue(previous >= 100_000_000, "the last bound reaches 100 s");
        // Where pauses and waits live a bucket is at most a quarter wider than its lower bound.
        for (int i = 1; i < PrometheusModel.LE_MICROS.length; i++) {
            long lo = PrometheusModel.LE_MICROS[i - 1] + 1;
            long hi = PrometheusModel.LE_MICROS[i] + 1;
            if (lo >= 32 && hi <= 131_072) assertTrue(hi <= lo * 5 / 4, "[" + lo + ", " + hi + ") us is too wide");
            else assertTrue(hi <= lo * 2, "[" + lo + ", " + hi + ") us is wider than a power of two");
        }
    }

    @Test
    void cumulativeCountsSumAndCountAreExactOnEitherSideOfEveryBound() {
        List<Long> samples = new ArrayList<>(List.of(0L, 3L, 1L << 36, (1L << 36) + 12345));
        for (long le : PrometheusModel.LE_MICROS) {
            samples.add(le);
            samples.add(le + 1);
        }
        long[] values = samples.stream().mapToLong(Long::longValue).toArray();
        Distribution d = Distribution.fromSamples(values);
        String text = PrometheusText.render(snapshot(Map.of(), Map.of(Statistic.MONITOR_WAIT_TIME, StatData.EMPTY),
                Map.of(Statistic.MONITOR_WAIT_TIME, d)), ID);

        Matcher m = Pattern.compile("jvmprof_monitor_wait_seconds_bucket\\{le=\"([^\"]+)\"\\} (\\d+)\n").matcher(text);
        int bound = 0;
        while (m.find()) {
            long expected;
            if (m.group(1).equals("+Inf")) {
                assertEquals(PrometheusModel.LE_MICROS.length, bound, "+Inf comes last");
                expected = values.length;
            } else {
                long le = PrometheusModel.LE_MICROS[bound++];
                assertEquals(PrometheusText.seconds(le), m.group(1));
                expected = samples.stream().filter(v -> v <= le).count();
            }
            assertEquals(expected, Long.parseLong(m.group(2)), "le=" + m.group(1));
        }
        long sum = samples.stream().mapToLong(Long::longValue).sum();
        assertTrue(text.contains("\njvmprof_monitor_wait_seconds_sum " + PrometheusText.seconds(sum) + "\n"), text);
        assertTrue(text.contains("\njvmprof_monitor_wait_seconds_count " + values.length + "\n"), text);
    }

    @Test
    void cpuTimesAreSecondsAndTheCollectionsAreLabelledByCollectorAndWork() {
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        counters.put(Statistic.GC_CPU, 4_000_000_001L);
        counters.put(Statistic.COMPILATION_CPU, 2_000_000L);
        counters.put(Statistic.ALLOCATED_BYTES, -1L);  // a JVM that does not count them
        Map<String, Long> works = new java.util.LinkedHashMap<>();
        for (String w : com.tarvik.ov.qrn.server.jvmpi.ThreadFamily.works(com.tarvik.ov.qrn.server.jvmpi.Collector.G1)) works.put(w, 0L);
        works.put("conc_mark", 1_500_000_000L);
        works.put("pause", 2_500_000_001L);
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), counters, Map.of(), Map.of(), Map.of(), Map.of(),
                new com.tarvik.ov.qrn.server.jvmpi.GcCpu(com.tarvik.ov.qrn.server.jvmpi.Collector.G1, works));
        String text = PrometheusText.render(s, ID);
        assertTrue(text.contains("""
                # TYPE jvmprof_gc_cpu_seconds_total counter
                jvmprof_gc_cpu_seconds_total{gc="G1",work="parallel_workers"} 0
                jvmprof_gc_cpu_seconds_total{gc="G1",work="conc_mark"} 1.5
                jvmprof_gc_cpu_seconds_total{gc="G1",work="conc_refine"} 0
                jvmprof_gc_cpu_seconds_total{gc="G1",work="service"} 0
                jvmprof_gc_cpu_seconds_total{gc="G1",work="pause"} 2.500000001
                """), text);
        assertTrue(text.contains("\njvmprof_compilation_cpu_seconds_total 0.002\n"), text);
        assertFalse(text.contains("jvmprof_allocated_bytes_total"), text);
    }

    @Test
    void onlyTheStatisticsThatAreOnInAFixedOrderWithHelpAndType() {
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        counters.put(Statistic.MONITOR_WAITS, 42L);
        counters.put(Statistic.GC_COUNT, 7L);
        counters.put(Statistic.OBJECTS_ALLOCATED, 0L);  // no event source: never exported
        Map<Statistic, StatData> times = Map.of(Statistic.GC_DURATION, new StatData(2, 1, 3, 4, 10));
        Distribution pauses = Distribution.fromSamples(1_500, 2_600);
        String text = PrometheusText.render(snapshot(counters, times, Map.of(Statistic.GC_DURATION, pauses)), ID);

        List<String> families = new ArrayList<>();
        Matcher type = Pattern.compile("(?m)^# TYPE (\\S+) (\\S+)$").matcher(text);
        while (type.find()) families.add(type.group(1) + " " + type.group(2));
        assertEquals(List.of("jvmprof_gc_pauses_total counter", "jvmprof_monitor_waits_total counter",
                "jvmprof_gc_pause_seconds histogram", "jvmprof_info gauge", "process_start_time_seconds gauge",
                "jvmprof_statistic_enabled gauge"), families);

        assertTrue(text.startsWith("# HELP jvmprof_gc_pauses_total Garbage collection pauses"), text);
        assertTrue(text.contains("\njvmprof_gc_pauses_total 7\n"), text);
        assertTrue(text.contains("\njvmprof_monitor_waits_total 42\n"), text);
        // A snapshot without names: every pause is the unnamed kind's.
        String unnamed = "{gc=\"unknown\",action=\"none\",cause=\"none\"";
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_bucket" + unnamed + ",le=\"0.001279\"} 0\n"
                + "jvmprof_gc_pause_seconds_bucket" + unnamed + ",le=\"0.001535\"} 1\n"), text);
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_bucket" + unnamed + ",le=\"0.002559\"} 1\n"
                + "jvmprof_gc_pause_seconds_bucket" + unnamed + ",le=\"0.003071\"} 2\n"), text);
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_sum" + unnamed + "} 0.0041\njvmprof_gc_pause_seconds_count" + unnamed
                + "} 2\n"), text);
        for (String line : text.split("\n")) {
            assertTrue(line.matches("(# (HELP|TYPE) )?(jvmprof_|process_start_time_seconds).*"), line);
        }
    }

    static final PrometheusModel.Identity ID = new PrometheusModel.Identity("1.2 \"dev\"\\", "17.0.13+11-Debian-2",
            "Eclipse Adoptium", "/srv/app/ship it.jar", 1_767_100_000_123L);

    // Who is speaking, whatever is on: the versions, vendor and main with their values escaped, the
    // start in seconds, and every statistic's switch, an off one as 0 rather than as a missing series.
    @Test
    void pausesAreLabelledByKindInTheJvmsWordsEscaped() {
        PauseKind young = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
        PauseKind odd = new PauseKind("a \"b\"\\", "x\ny", "System.gc()");
        Map<PauseKind, Distribution> kinds = Map.of(young, Distribution.fromSamples(100, 200, 300), odd, Distribution.fromSamples(5));
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), Map.of(), Map.of(Statistic.GC_DURATION, StatData.EMPTY),
                Map.of(Statistic.GC_DURATION, Distribution.fromSamples(5, 100, 200, 300)), kinds);
        String text = PrometheusText.render(s, PrometheusModel.Identity.ofThisJvm("1"));
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_count{gc=\"G1 Young Generation\",action=\"end of minor GC\","
                + "cause=\"G1 Evacuation Pause\"} 3\n"), text);
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_sum{gc=\"G1 Young Generation\",action=\"end of minor GC\","
                + "cause=\"G1 Evacuation Pause\"} 0.0006\n"), text);
        assertTrue(text.contains("\njvmprof_gc_pause_seconds_count{gc=\"a \\\"b\\\"\\\\\",action=\"x\\ny\",cause=\"System.gc()\"} 1\n"),
                text);
        assertEquals(2, text.split("_bucket\\{gc=\"[^\n]*le=\"\\+Inf\"", -1).length - 1, "one histogram per kind");
    }

    @Test
    void identityAndSwitchesWhateverIsOn() {
        String expected = "# HELP jvmprof_info The profiler's version, the JVM's version and vendor, and the application's"
                + " main class or jar; the value is always 1.\n# TYPE jvmprof_info gauge\n"
                + "jvmprof_info{version=\"1.2 \\\"dev\\\"\\\\\",jvm_version=\"17.0.13+11-Debian-2\",jvm_vendor=\"Eclipse Adoptium\","
                + "main=\"/srv/app/ship it.jar\"} 1\n"
                + "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
                + "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1767100000.123\n"
                + "# HELP jvmprof_statistic_enabled 1 while the statistic is switched on, 0 while it is off.\n"
                + "# TYPE jvmprof_statistic_enabled gauge\n";
        StringBuilder none = new StringBuilder(expected);
        StringBuilder some = new StringBuilder(expected);
        for (Statistic s : Statistic.values()) {
            String name = "jvmprof_statistic_enabled{statistic=\"" + Names.of(s) + "\"} ";
            none.append(name).append("0\n");
            some.append(name).append(s == Statistic.GC_COUNT || s == Statistic.OBJECTS_FREED ? "1\n" : "0\n");
        }
        assertEquals(none.toString(), PrometheusText.render(snapshot(Map.of(), Map.of(), Map.of()), ID));
        String text = PrometheusText.render(snapshot(Map.of(Statistic.GC_COUNT, 3L, Statistic.OBJECTS_FREED, 0L),
                Map.of(), Map.of()), ID);
        assertTrue(text.endsWith(some.toString()), text);
        assertTrue(PrometheusText.render(snapshot(Map.of(), Map.of(), Map.of()), new PrometheusModel.Identity("1", "25",
                "v", "m", 1_000L)).contains("\nprocess_start_time_seconds 1\n"));
    }

    // This JVM's own: the version and vendor the JVM reports, and the class this test runs in.
    @Test
    void thisJvmsIdentity() {
        PrometheusModel.Identity id = PrometheusModel.Identity.ofThisJvm("9");
        assertEquals(System.getProperty("java.runtime.version"), id.jvmVersion());
        assertEquals(System.getProperty("java.vm.vendor"), id.jvmVendor());
        assertEquals(java.lang.management.ManagementFactory.getRuntimeMXBean().getStartTime(), id.startMillis());
        assertTrue(!id.main().isEmpty() && !id.main().contains(" "), id.main());
    }

    @ParameterizedTest
    @CsvSource({"0, 0", "10, 0.00001", "99, 0.000099", "1000000, 1", "1015807, 1.015807", "100663295, 100.663295",
        "68719476736, 68719.476736"})
    void microsecondsAsExactSeconds(long micros, String seconds) {
        assertEquals(seconds, PrometheusText.seconds(micros));
        // The writers' own digits, without a string between, and a negative one as well.
        Bytes b = new Bytes(4).decimal(micros, 6).put(' ').decimal(-micros, 6).put(' ').decimal(micros * 1000, 9);
        assertEquals(seconds + " " + (micros == 0 ? "" : "-") + seconds + " " + seconds,
                new String(b.array(), 0, b.size(), java.nio.charset.StandardCharsets.US_ASCII));
    }

    @Test
    void contendedEntersAreACounterAHistogramAndTwoFamiliesByClass() {
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), Map.of(Statistic.MONITOR_CONTENDED_ENTERS, 12L),
                Map.of(Statistic.MONITOR_CONTENDED_ENTER_TIME, StatData.EMPTY),
                Map.of(Statistic.MONITOR_CONTENDED_ENTER_TIME, Distribution.fromSamples(5, 1_500_000)),
                new ContendedClasses(List.of(new ContendedClasses.Entry("a.B$\"q\"", 10, 2_500_000, 2_000_000)),
                        new ContendedClasses.Entry(ContendedClasses.OTHERS, 2, 7, 5)));
        String text = PrometheusText.render(s, PrometheusModel.Identity.ofThisJvm("1"));
        assertTrue(text.contains("# TYPE jvmprof_monitor_contended_enters_total counter\njvmprof_monitor_contended_enters_total 12\n"), text);
        assertTrue(text.contains("# TYPE jvmprof_monitor_contended_enter_seconds histogram\n"), text);
        assertTrue(text.contains("jvmprof_monitor_contended_enter_seconds_sum 1.500005\njvmprof_monitor_contended_enter_seconds_count 2\n"), text);
        assertTrue(text.contains("# TYPE jvmprof_monitor_contended_class_enters_total counter\n"
                + "jvmprof_monitor_contended_class_enters_total{class=\"a.B$\\\"q\\\"\"} 10\n"
                + "jvmprof_monitor_contended_class_enters_total{class=\"(other classes)\"} 2\n"), text);
        assertTrue(text.contains("# TYPE jvmprof_monitor_contended_class_seconds_total counter\n"
                + "jvmprof_monitor_contended_class_seconds_total{class=\"a.B$\\\"q\\\"\"} 2.5\n"
                + "jvmprof_monitor_contended_class_seconds_total{class=\"(other classes)\"} 0.000007\n"), text);
        // Without the table, no class family.
        Snapshot none = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), Map.of(), Map.of());
        assertTrue(!PrometheusText.render(none, PrometheusModel.Identity.ofThisJvm("1")).contains("contended_class"));
    }
}
