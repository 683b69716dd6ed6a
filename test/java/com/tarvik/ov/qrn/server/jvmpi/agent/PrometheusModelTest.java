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
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.SplittableRandom;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;

/** The model of a scrape, its two writers side by side, and what a server stores from scrape to scrape. */
class PrometheusModelTest {
    static final PrometheusModel.Identity ID = new PrometheusModel.Identity("1.0", "17", "Vendor \"v\"", "app.jar", 1_000_123L);
    static final PauseKind YOUNG = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
    static final PauseKind ODD = new PauseKind("a \"b\"\\", "x\ny", "Metadata GC Threshold");

    /** Every statistic on, with pauses of two kinds and the same classes in every table. */
    static Snapshot everything(Distribution d, Map<PauseKind, Distribution> pauses, ContendedClasses classes) {
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        Map<Statistic, StatData> times = new EnumMap<>(Statistic.class);
        Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
        Map<Statistic, ContendedClasses> tables = new EnumMap<>(Statistic.class);
        for (Statistic s : Statistic.values()) {
            switch (s.kind()) {
                case COUNTER -> counters.put(s, 1000L + s.id());
                case TIME -> {
                    times.put(s, new StatData(d.count(), 0, 1, 2, 3));
                    distributions.put(s, d);
                }
                case TABLE -> tables.put(s, classes);
            }
        }
        return new Snapshot(Instant.EPOCH, Duration.ofSeconds(3), counters, times, distributions, pauses, tables);
    }

    static ContendedClasses classes(String... nameCount) {
        List<ContendedClasses.Entry> list = new ArrayList<>();
        for (int i = 0; i < nameCount.length; i += 2) {
            long n = Long.parseLong(nameCount[i + 1]);
            list.add(new ContendedClasses.Entry(nameCount[i], n, 7 * n + 1_000_000, n));
        }
        return new ContendedClasses(list, new ContendedClasses.Entry(ContendedClasses.OTHERS, 1, 3, 3));
    }

    @Test
    void bothWritersWriteTheSameSeriesAndValuesFromOneModelWithTheirBuffersReused() {
        PrometheusText text = new PrometheusText();
        PrometheusProtobuf protobuf = new PrometheusProtobuf();
        SplittableRandom random = new SplittableRandom(5);
        for (int round = 0; round < 3; round++) {
            long[] samples = new long[1 + random.nextInt(500)];
            for (int i = 0; i < samples.length; i++) samples[i] = (long) Math.pow(2, random.nextDouble(-1, 38));
            Distribution d = Distribution.fromSamples(samples);
            Snapshot s = everything(d, Map.of(YOUNG, d, ODD, Distribution.fromSamples(0, 5)),
                    classes("a.Lock", "40", "b.\"Odd\"\\Name\n", "3", "ü.Ñ", "" + round));
            List<PrometheusModel.Family> model = PrometheusModel.of(s, ID);
            Bytes t = text.write(model);
            Map<String, Double> fromText = parseText(new String(t.array(), 0, t.size(), StandardCharsets.UTF_8));
            Map<String, Double> fromProtobuf = decode(protobuf.write(model).toByteArray());
            assertTrue(fromProtobuf.keySet().removeIf(k -> k.contains("_native{")), "native buckets too");
            assertTrue(fromProtobuf.keySet().stream().noneMatch(k -> k.contains("_created")), "no start time unless known");
            assertEquals(fromText, fromProtobuf);
            // Every family with its series: the counters, the histograms by kind, classes, identity.
            assertTrue(fromText.containsKey("jvmprof_gc_pause_seconds_count{gc=\"a \\\"b\\\"\\\\\",action=\"x\\ny\","
                    + "cause=\"Metadata GC Threshold\"}"), fromText.keySet().toString());
            assertEquals(1000.0 + 21, fromText.get("jvmprof_monitor_contended_enters_total"));
            assertEquals(1.00028, fromText.get("jvmprof_monitor_contended_class_seconds_total{class=\"a.Lock\"}"));
            assertEquals(1000.123, fromText.get("process_start_time_seconds"));
            // A writer's second scrape is what a fresh writer writes.
            assertEquals(PrometheusText.render(s, ID), new String(t.array(), 0, t.size(), StandardCharsets.UTF_8));
        }
    }

    /**
     * A server stores every bucket as a counter: a count that goes down reads as a reset. Samples
     * go into one of the agent's buckets at its low end, then its high end, then above and back,
     * so that its largest value and the distribution's move back and forth over the scrapes.
     */
    @Test
    void noBucketEverCountsDownWhileTheLargestSamplesMove() {
        long lo = Distribution.lowerEdge(200);
        long hi = Distribution.upperEdge(200) - 1;
        long[][] rounds = {{lo}, {lo, lo}, {hi}, {lo}, {hi + 1}, {lo, hi}, {hi * 3}, {lo}, {0}, {hi}};
        List<Long> samples = new ArrayList<>();
        PrometheusModel.Builder builder = new PrometheusModel.Builder();
        PrometheusProtobuf protobuf = new PrometheusProtobuf();
        PrometheusText text = new PrometheusText();
        Map<String, Double> before = Map.of();
        for (long[] round : rounds) {
            for (long v : round) samples.add(v);
            Distribution d = Distribution.fromSamples(samples.stream().mapToLong(Long::longValue).toArray());
            List<PrometheusModel.Family> model = builder.build(everything(d, Map.of(YOUNG, d), classes()), ID, st -> 0);
            Map<String, Double> now = decode(protobuf.write(model).toByteArray());
            Bytes t = text.write(model);
            now.putAll(parseText(new String(t.array(), 0, t.size(), StandardCharsets.UTF_8)));
            for (Map.Entry<String, Double> e : before.entrySet()) {
                Double value = now.get(e.getKey());
                assertTrue(value != null && value >= e.getValue(), e.getKey() + " went from " + e.getValue() + " to " + value
                        + " after " + samples);
            }
            before = now;
        }
        assertTrue(before.keySet().stream().filter(k -> k.startsWith("jvmprof_monitor_wait_seconds_native")).count() >= 3,
                before.keySet().toString());
    }

    @Test
    void aClassOrAPauseKindThatHadASeriesKeepsItAndOthersHoldOnlyWhatNeverHadOne() {
        PrometheusModel.Builder builder = new PrometheusModel.Builder();
        Distribution d = Distribution.fromSamples(100);
        Map<String, Double> first = series(builder.build(everything(d, Map.of(YOUNG, d, ODD, d), classes("a.A", "5", "b.B", "2")),
                ID, st -> 0));
        // A reset: the table and the names start afresh, and only a new class and the unnamed kind are seen.
        Map<String, Double> second = series(builder.build(everything(d, Map.of(PauseKind.UNNAMED, d), classes("c.C", "1")), ID, st -> 0));
        for (String key : first.keySet()) assertTrue(second.containsKey(key), key + " disappeared");
        assertEquals(0.0, second.get("jvmprof_monitor_contended_class_enters_total{class=\"a.A\"}"));
        assertEquals(1.0, second.get("jvmprof_monitor_contended_class_enters_total{class=\"c.C\"}"));
        assertEquals(1.0, second.get("jvmprof_monitor_contended_class_enters_total{class=\"(other classes)\"}"));
        assertEquals(0.0, second.get("jvmprof_gc_pause_seconds_count{gc=\"G1 Young Generation\",action=\"end of minor GC\","
                + "cause=\"G1 Evacuation Pause\"}"));
        assertEquals(1.0, second.get("jvmprof_gc_pause_seconds_count{gc=\"unknown\",action=\"none\",cause=\"none\"}"));
        // A one-off model remembers nothing.
        assertTrue(!series(PrometheusModel.of(everything(d, Map.of(), classes()), ID)).containsKey(
                "jvmprof_monitor_contended_class_enters_total{class=\"a.A\"}"));
    }

    // Each table remembers its own classes: one seen among the parks' blockers is no contended class.
    @Test
    void eachTableKeepsTheClassesItNamedAndNoOther() {
        PrometheusModel.Builder builder = new PrometheusModel.Builder();
        Distribution d = Distribution.fromSamples(100);
        Snapshot both = everything(d, Map.of(), classes("c.C", "1"));
        Map<Statistic, ContendedClasses> tables = new java.util.EnumMap<>(both.tables());
        tables.put(Statistic.PARKED_CLASSES, classes("p.P", "3"));
        builder.build(new Snapshot(both.takenAt(), both.uptime(), both.counters(), both.timeStats(), both.distributions(),
                both.pauses(), tables), ID, st -> 0);
        Map<String, Double> later = series(builder.build(everything(d, Map.of(), classes()), ID, st -> 0));
        assertEquals(0.0, later.get("jvmprof_thread_park_class_parks_total{class=\"p.P\"}"));
        assertEquals(0.0, later.get("jvmprof_monitor_contended_class_enters_total{class=\"c.C\"}"));
        assertTrue(!later.containsKey("jvmprof_thread_park_class_parks_total{class=\"c.C\"}"), "a contended class among the parks");
        assertTrue(!later.containsKey("jvmprof_monitor_contended_class_enters_total{class=\"p.P\"}"), "a parked class among the enters");
    }

    /** The safepoints and their times by VM operation, in both writers; an operation once served stays. */
    @Test
    void safepointsAreLabelledByOperationAndAnOperationThatHadASeriesKeepsIt() {
        PrometheusModel.Builder builder = new PrometheusModel.Builder();
        Distribution d = Distribution.fromSamples(100);
        Snapshot all = everything(d, Map.of(), classes());
        Map<String, SafepointOperation> ops = Map.of(
                "ThreadDump", new SafepointOperation("ThreadDump", 3, Distribution.fromSamples(40, 50, 60_000), Distribution.fromSamples(7)),
                "G1CollectFull", new SafepointOperation("G1CollectFull", 1, Distribution.fromSamples(2), Distribution.fromSamples(4_000)));
        Snapshot first = new Snapshot(all.takenAt(), all.uptime(), all.counters(), all.timeStats(), all.distributions(),
                all.pauses(), all.tables(), null, ops);
        List<PrometheusModel.Family> model = builder.build(first, ID, st -> 0);
        Bytes t = new PrometheusText().write(model);
        Map<String, Double> text = parseText(new String(t.array(), 0, t.size(), StandardCharsets.UTF_8));
        Map<String, Double> protobuf = decode(new PrometheusProtobuf().write(model).toByteArray());
        protobuf.keySet().removeIf(k -> k.contains("_native{"));
        assertEquals(text, protobuf);
        assertEquals(3.0, text.get("jvmprof_safepoints_total{operation=\"ThreadDump\"}"));
        assertEquals(1.0, text.get("jvmprof_safepoints_total{operation=\"G1CollectFull\"}"));
        assertEquals(3.0, text.get("jvmprof_safepoint_sync_seconds_count{operation=\"ThreadDump\"}"));
        assertEquals(0.06009, text.get("jvmprof_safepoint_sync_seconds_sum{operation=\"ThreadDump\"}"), 1e-12);
        assertEquals(0.004, text.get("jvmprof_safepoint_seconds_sum{operation=\"G1CollectFull\"}"), 1e-12);
        assertFalse(text.containsKey("jvmprof_safepoints_total"), "by operation only");
        assertEquals(1000.0 + 35, text.get("jvmprof_safepoints_unseen_total"));
        // A reading without an operation (another agent's start) serves it at zero.
        Map<String, Double> second = series(builder.build(all, ID, st -> 0));
        assertEquals(0.0, second.get("jvmprof_safepoints_total{operation=\"ThreadDump\"}"));
        assertEquals(0.0, second.get("jvmprof_safepoint_seconds_count{operation=\"G1CollectFull\"}"));
    }

    /**
     * The protobuf says when each counter and histogram began counting from zero, so that a server
     * that reads it counts a series' first increase, a pause kind's first pause among them.
     */
    @Test
    void countersAndHistogramsCarryWhenTheirStatisticBeganCounting() {
        PrometheusModel.Builder builder = new PrometheusModel.Builder();
        Distribution d = Distribution.fromSamples(100);
        Map<Statistic, Long> since = Map.of(Statistic.GC_DURATION, 1_700_000_000_123L, Statistic.MONITOR_CONTENDED_CLASSES,
                1_700_000_005_000L, Statistic.MONITOR_WAITS, 1_700_000_009_000L);
        builder.build(everything(d, Map.of(YOUNG, d), classes()), ID, s -> 0);
        Map<String, Double> got = decode(new PrometheusProtobuf().write(builder.build(
                everything(d, Map.of(ODD, d), classes("a.A", "1")), ID, s -> since.getOrDefault(s, 0L))).toByteArray());
        Map<String, Double> created = new TreeMap<>();
        got.forEach((k, v) -> {
            if (k.contains("_created")) created.put(k, v);
        });
        String young = "{gc=\"G1 Young Generation\",action=\"end of minor GC\",cause=\"G1 Evacuation Pause\"}";
        String odd = "{gc=\"a \\\"b\\\"\\\\\",action=\"x\\ny\",cause=\"Metadata GC Threshold\"}";
        assertEquals(Map.of("jvmprof_gc_pause_seconds_created" + young, 1_700_000_000.123,
                "jvmprof_gc_pause_seconds_created" + odd, 1_700_000_000.123,
                "jvmprof_monitor_contended_class_enters_total_created{class=\"a.A\"}", 1_700_000_005.0,
                "jvmprof_monitor_contended_class_enters_total_created{class=\"(other classes)\"}", 1_700_000_005.0,
                "jvmprof_monitor_contended_class_seconds_total_created{class=\"a.A\"}", 1_700_000_005.0,
                "jvmprof_monitor_contended_class_seconds_total_created{class=\"(other classes)\"}", 1_700_000_005.0,
                "jvmprof_monitor_waits_total_created", 1_700_000_009.0), created);
    }

    @Test
    void theFamiliesAreTheTablesInItsOrder() {
        Distribution d = Distribution.fromSamples(1);
        List<String> names = PrometheusModel.of(everything(d, Map.of(YOUNG, d), classes("a", "1")), ID).stream()
                .map(PrometheusModel.Family::name).toList();
        List<Statistic.Family> table = new ArrayList<>();
        for (Statistic s : Statistic.values()) {
            table.addAll(s.families());
            assertEquals(s.hasEventSource(), !s.families().isEmpty(), s + ": families exactly where an event feeds it");
            assertEquals(s.kind() == Statistic.Kind.TABLE ? 2 : s.hasEventSource() ? 1 : 0, s.families().size(), s.name());
        }
        table.sort(java.util.Comparator.comparingInt(Statistic.Family::order));
        List<String> expected = new ArrayList<>(table.stream().map(Statistic.Family::name).toList());
        expected.addAll(List.of("jvmprof_info", "process_start_time_seconds", "jvmprof_statistic_enabled"));
        assertEquals(expected, names);
        for (int i = 0; i < table.size(); i++) assertEquals(i + 1, table.get(i).order(), "orders 1 to n, each once");
    }

    /** The text writer's series of a model, as a server would key them. */
    static Map<String, Double> series(List<PrometheusModel.Family> model) {
        Bytes t = new PrometheusText().write(model);
        return parseText(new String(t.array(), 0, t.size(), StandardCharsets.UTF_8));
    }

    /** Sample lines: the name with its labels as written, and the value. */
    static Map<String, Double> parseText(String text) {
        Map<String, Double> out = new TreeMap<>();
        for (String line : text.split("\n")) {
            if (line.startsWith("#")) continue;
            int space = line.lastIndexOf(' ');
            out.put(line.substring(0, space), Double.parseDouble(line.substring(space + 1)));
        }
        return out;
    }

    /**
     * The protobuf's series keyed as the text writes them: values, and each histogram's classic
     * buckets (with +Inf from its count), sum and count; and its native buckets, as
     * NAME_native{LABELS,i="INDEX"} (i="zero" for the zero bucket), which the text has not.
     */
    static Map<String, Double> decode(byte[] bytes) {
        Map<String, Double> out = new TreeMap<>();
        ByteBuffer in = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
        while (in.hasRemaining()) {
            ByteBuffer family = slice(in);
            String name = null;
            while (family.hasRemaining()) {
                long tag = varint(family);
                int field = (int) (tag >>> 3);
                if (field == 1) name = string(family);
                else if (field == 4) metric(name, slice(family), out);
                else skip(family, tag);
            }
        }
        return out;
    }

    private static void metric(String name, ByteBuffer m, Map<String, Double> out) {
        StringBuilder labels = new StringBuilder();
        while (m.hasRemaining()) {
            long tag = varint(m);
            ByteBuffer body = slice(m);
            switch ((int) (tag >>> 3)) {
                case 1 -> {
                    String key = null;
                    String value = null;
                    while (body.hasRemaining()) {
                        long t = varint(body);
                        if (t >>> 3 == 1) key = string(body); else value = string(body);
                    }
                    labels.append(labels.length() == 0 ? "" : ",").append(key).append("=\"").append(escape(value)).append('"');
                }
                case 2, 3 -> {
                    String key = labels.length() == 0 ? name : name + "{" + labels + "}";
                    while (body.hasRemaining()) {
                        long t = varint(body);
                        if (t >>> 3 == 1) out.put(key, body.getDouble());
                        else if (t >>> 3 == 3) out.put(name + "_created" + key.substring(name.length()), timestamp(slice(body)));
                        else skip(body, t);
                    }
                }
                case 7 -> histogram(name, labels.toString(), body, out);
                default -> throw new AssertionError("metric field " + (tag >>> 3));
            }
        }
    }

    private static void histogram(String name, String labels, ByteBuffer h, Map<String, Double> out) {
        String open = labels.isEmpty() ? "{" : "{" + labels + ",";
        String plain = labels.isEmpty() ? "" : "{" + labels + "}";
        long count = 0;
        List<long[]> spans = new ArrayList<>();
        List<Long> deltas = new ArrayList<>();
        while (h.hasRemaining()) {
            long tag = varint(h);
            switch ((int) (tag >>> 3)) {
                case 1 -> out.put(name + "_count" + plain, (double) (count = varint(h)));
                case 2 -> out.put(name + "_sum" + plain, h.getDouble());
                case 3 -> {
                    ByteBuffer b = slice(h);
                    long cumulative = 0;
                    double bound = 0;
                    while (b.hasRemaining()) {
                        long t = varint(b);
                        if (t >>> 3 == 1) cumulative = varint(b); else bound = b.getDouble();
                    }
                    out.put(name + "_bucket" + open + "le=\"" + PrometheusText.seconds(Math.round(bound * 1e6)) + "\"}",
                            (double) cumulative);
                }
                case 7 -> out.put(name + "_native" + open + "i=\"zero\"}", (double) varint(h));
                case 15 -> out.put(name + "_created" + plain, timestamp(slice(h)));
                case 12 -> {
                    ByteBuffer span = slice(h);
                    long offset = 0;
                    long length = 0;
                    while (span.hasRemaining()) {
                        long t = varint(span);
                        if (t >>> 3 == 1) offset = unzigzag(varint(span)); else length = varint(span);
                    }
                    spans.add(new long[] {offset, length});
                }
                case 13 -> {
                    ByteBuffer packed = slice(h);
                    while (packed.hasRemaining()) deltas.add(unzigzag(varint(packed)));
                }
                default -> skip(h, tag);
            }
        }
        out.put(name + "_bucket" + open + "le=\"+Inf\"}", (double) count);
        int at = 0;
        int delta = 0;
        long c = 0;
        for (long[] span : spans) {
            at += (int) span[0];
            for (int i = 0; i < span[1]; i++) {
                c += deltas.get(delta++);
                out.put(name + "_native" + open + "i=\"" + at++ + "\"}", (double) c);
            }
        }
        assertEquals(deltas.size(), delta, "a delta per spanned bucket");
    }

    // A google.protobuf.Timestamp in seconds.
    private static double timestamp(ByteBuffer t) {
        long seconds = 0;
        long nanos = 0;
        while (t.hasRemaining()) {
            long tag = varint(t);
            if (tag >>> 3 == 1) seconds = varint(t); else nanos = varint(t);
        }
        return seconds + nanos / 1e9;
    }

    private static String escape(String v) {
        return v.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n");
    }

    private static long varint(ByteBuffer in) {
        long v = 0;
        for (int shift = 0; ; shift += 7) {
            byte b = in.get();
            v |= (long) (b & 0x7F) << shift;
            if (b >= 0) return v;
        }
    }

    private static long unzigzag(long v) {
        return (v >>> 1) ^ -(v & 1);
    }

    private static ByteBuffer slice(ByteBuffer in) {
        int length = (int) varint(in);
        ByteBuffer s = in.slice().limit(length).order(ByteOrder.LITTLE_ENDIAN);
        in.position(in.position() + length);
        return s;
    }

    private static String string(ByteBuffer in) {
        ByteBuffer b = slice(in);
        byte[] bytes = new byte[b.remaining()];
        b.get(bytes);
        return new String(bytes, StandardCharsets.UTF_8);
    }

    private static void skip(ByteBuffer in, long tag) {
        switch ((int) (tag & 7)) {
            case 0 -> varint(in);
            case 1 -> in.position(in.position() + 8);
            case 2 -> slice(in);
            default -> throw new AssertionError("wire type " + (tag & 7));
        }
    }
}
