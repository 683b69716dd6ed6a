package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.SplittableRandom;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class PrometheusProtobufTest {
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        // What Prometheus sends with native histograms on, and without.
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1|true",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8|true",
        "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1|false",
        "text/plain;version=0.0.4;q=0.9,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.5|false",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text|false",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0|false",
        "*/*|false",
    })
    void protobufOnlyWhenAskedForFirst(String accept, boolean protobuf) {
        assertEquals(protobuf, PrometheusProtobuf.accepted(accept));
    }

    /** Prometheus' quantile of a native histogram: the bucket that holds the rank, interpolated linearly. */
    static double nativeQuantile(PrometheusProtobuf.NativeBuckets n, double q) {
        long total = n.zeroCount();
        for (long c : n.counts()) total += c;
        double rank = q * total;
        if (rank <= n.zeroCount()) return 0;
        double seen = n.zeroCount();
        for (int i = 0; i < n.indexes().length; i++) {
            if (seen + n.counts()[i] >= rank) {
                double lo = PrometheusProtobuf.upperBound(n.indexes()[i] - 1);
                double hi = PrometheusProtobuf.upperBound(n.indexes()[i]);
                return lo + (hi - lo) * (rank - seen) / n.counts()[i];
            }
            seen += n.counts()[i];
        }
        throw new AssertionError();
    }

    @Test
    void nativeQuantilesLieWithinOneAgentBucketAndOneSchema4BucketOfTheAgentsOwn() {
        SplittableRandom random = new SplittableRandom(18);
        double worst = 0;
        for (int round = 0; round < 300; round++) {
            long[] samples = new long[1 + random.nextInt(2000)];
            // From 0 µs to about 20 s, evenly in the logarithm, with runs of equal values.
            for (int i = 0; i < samples.length; i++) samples[i] = (long) Math.pow(2, random.nextDouble(-1, 24.3));
            Distribution d = Distribution.fromSamples(samples);
            PrometheusProtobuf.NativeBuckets n = PrometheusProtobuf.nativeBuckets(d);
            for (double q : new double[] {0.01, 0.5, 0.9, 0.99, 0.999, 1}) {
                long agent = d.percentile(q * 100);
                double got = nativeQuantile(n, q) * 1e6;
                double off = agent == 0 ? got : Math.abs(got - agent) / agent;
                worst = Math.max(worst, off);
                // The agent's quantile lies in its bucket, whose last µs the native bucket holds.
                assertTrue(off <= 17 / 16.0 * Math.pow(2, 1 / 16.0) - 1 + 1e-9, "q " + q + ": native " + got + " us, the agent "
                        + agent + " us");
            }
        }
        assertTrue(worst > 0.05, "the bound is not slack: the worst was " + worst);
    }

    @Test
    void schema4IndexesFollowTheirBounds() {
        for (int i = -400; i < 100; i++) {
            assertEquals(i, PrometheusProtobuf.nativeIndex(PrometheusProtobuf.upperBound(i)), "upper bound of " + i);
            assertEquals(i + 1, PrometheusProtobuf.nativeIndex(PrometheusProtobuf.upperBound(i) * 1.0001), "just above " + i);
        }
    }

    @Test
    void theWireFormatCarriesTheFamiliesAndEachHistogramNativeAndClassic() {
        Distribution waits = Distribution.fromSamples(0, 1000, 1001, 1050, 20_000, 1L << 37);
        PauseKind young = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
        Distribution pauses = Distribution.fromSamples(1500, 2600);
        Snapshot s = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), Map.of(Statistic.MONITOR_WAITS, 6L),
                Map.of(Statistic.MONITOR_WAIT_TIME, StatData.EMPTY, Statistic.GC_DURATION, StatData.EMPTY),
                Map.of(Statistic.MONITOR_WAIT_TIME, waits, Statistic.GC_DURATION, pauses), Map.of(young, pauses));
        ByteBuffer in = ByteBuffer.wrap(PrometheusProtobuf.render(s, PrometheusModel.Identity.ofThisJvm("1.0"))).order(ByteOrder.LITTLE_ENDIAN);
        List<String> families = new ArrayList<>();
        while (in.hasRemaining()) {
            ByteBuffer family = slice(in, (int) varint(in));
            String name = null;
            long type = -1;
            while (family.hasRemaining()) {
                long tag = varint(family);
                switch ((int) (tag >>> 3)) {
                    case 1 -> name = string(family);
                    case 3 -> type = varint(family);
                    case 4 -> {
                        ByteBuffer metric = slice(family, (int) varint(family));
                        List<String> labels = new ArrayList<>();
                        while (metric.hasRemaining()) {
                            long t = varint(metric);
                            ByteBuffer body = slice(metric, (int) varint(metric));
                            if (t >>> 3 == 1) labels.add(string(field(body)) + "=" + string(field(body)));
                            if (t >>> 3 == 7) checkHistogram(name, labels, body, name.equals("jvmprof_gc_pause_seconds") ? pauses : waits);
                        }
                    }
                    default -> skip(family, tag);
                }
            }
            families.add(name + " " + type);
        }
        // Every family of the text, in its order, whatever the text carries.
        assertEquals(List.of("jvmprof_monitor_waits_total 0", "jvmprof_gc_pause_seconds 4", "jvmprof_monitor_wait_seconds 4",
                "jvmprof_info 1", "process_start_time_seconds 1", "jvmprof_statistic_enabled 1"), families);
    }

    /** The histogram's count and sum, its classic buckets, and native buckets that give back the agent's mapping. */
    private static void checkHistogram(String name, List<String> labels, ByteBuffer h, Distribution d) {
        if (name.equals("jvmprof_gc_pause_seconds")) {
            assertEquals(List.of("gc=G1 Young Generation", "action=end of minor GC", "cause=G1 Evacuation Pause"), labels);
        }
        long count = -1;
        double sum = -1;
        long schema = -99;
        long zero = -1;
        int classic = 0;
        List<long[]> spans = new ArrayList<>();
        List<Long> deltas = new ArrayList<>();
        while (h.hasRemaining()) {
            long tag = varint(h);
            switch ((int) (tag >>> 3)) {
                case 1 -> count = varint(h);
                case 2 -> sum = h.getDouble();
                case 3 -> {
                    slice(h, (int) varint(h));
                    classic++;
                }
                case 5 -> schema = unzigzag(varint(h));
                case 6 -> assertEquals(PrometheusProtobuf.ZERO_THRESHOLD, h.getDouble());
                case 7 -> zero = varint(h);
                case 12 -> {
                    ByteBuffer span = slice(h, (int) varint(h));
                    long offset = 0;
                    long length = 0;
                    while (span.hasRemaining()) {
                        long t = varint(span);
                        if (t >>> 3 == 1) offset = unzigzag(varint(span)); else length = varint(span);
                    }
                    spans.add(new long[] {offset, length});
                }
                case 13 -> {
                    ByteBuffer packed = slice(h, (int) varint(h));
                    while (packed.hasRemaining()) deltas.add(unzigzag(varint(packed)));
                }
                default -> skip(h, tag);
            }
        }
        assertEquals(d.count(), count, name);
        assertEquals(d.sumMicros() / 1e6, sum, 1e-9, name);
        assertEquals(PrometheusProtobuf.SCHEMA, schema);
        assertEquals(PrometheusModel.LE_MICROS.length, classic, "the text's classic buckets, +Inf left out");
        PrometheusProtobuf.NativeBuckets want = PrometheusProtobuf.nativeBuckets(d);
        assertEquals(want.zeroCount(), zero);
        List<Integer> indexes = new ArrayList<>();
        int at = 0;
        for (long[] span : spans) {
            at += (int) span[0];
            for (int i = 0; i < span[1]; i++) indexes.add(at++);
        }
        List<Long> counts = new ArrayList<>();
        long c = 0;
        for (long delta : deltas) counts.add(c += delta);
        assertArrayEquals(want.indexes(), indexes.stream().mapToInt(Integer::intValue).toArray(), name);
        assertArrayEquals(want.counts(), counts.stream().mapToLong(Long::longValue).toArray(), name);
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

    private static ByteBuffer slice(ByteBuffer in, int length) {
        ByteBuffer s = in.slice().limit(length).order(ByteOrder.LITTLE_ENDIAN);
        in.position(in.position() + length);
        return s;
    }

    /** The next length-delimited field's body. */
    private static ByteBuffer field(ByteBuffer in) {
        varint(in);
        return in;
    }

    private static String string(ByteBuffer in) {
        byte[] b = new byte[(int) varint(in)];
        in.get(b);
        return new String(b, java.nio.charset.StandardCharsets.UTF_8);
    }

    private static void skip(ByteBuffer in, long tag) {
        switch ((int) (tag & 7)) {
            case 0 -> varint(in);
            case 1 -> in.position(in.position() + 8);
            case 2 -> slice(in, (int) varint(in));
            default -> throw new AssertionError("wire type " + (tag & 7));
        }
    }
}
