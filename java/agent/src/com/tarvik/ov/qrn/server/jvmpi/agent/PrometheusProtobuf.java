package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.util.Arrays;
import java.util.List;

/**
 * The protobuf exposition format (delimited {@code io.prometheus.client.MetricFamily} messages) of
 * a {@link PrometheusModel}: the families and series that {@link PrometheusText} writes, with each
 * histogram served as a native histogram as well as by its classic buckets. A family without
 * series is left out, as the format has no use for one.
 *
 * <p>The native buckets follow the agent's own: schema 4 cuts each power of two into 16 buckets
 * whose bounds grow by 2^(1/16), 4.4 %, as the agent cuts each power of two into 16 buckets of
 * 1/31 to 1/16 of their lower edge (3.2 % to 6.25 %). Each of the agent's buckets is put whole
 * into the native bucket that holds its last microsecond (the overflow bucket's first): a fixed
 * function of the bucket's own edges, so that no count moves from one native bucket to another
 * between scrapes and no native bucket ever counts down. A quantile in the native buckets then
 * lies within the agent's bucket and the next native one of the agent's own quantile: within
 * 1/16 + 4.4 % of it. A coarser schema would put two of the agent's buckets into one (9 % at
 * schema 3); a finer one only doubles the buckets, since the agent's resolution is spent.
 * Zero-microsecond samples are the zero bucket's.
 *
 * <p>The encoder is written here, for the few messages and fields the format needs, and writes
 * each nested message into a buffer of its depth that it keeps from one scrape to the next.
 */
final class PrometheusProtobuf {
    /** The Content-Type of the format, as Prometheus asks for it. */
    static final String CONTENT_TYPE =
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    static final int SCHEMA = 4;
    /** The zero bucket's breadth, as Prometheus' own clients default it; a 0 µs sample lies in it. */
    static final double ZERO_THRESHOLD = 0x1p-128;

    private static final int COUNTER = 0;
    private static final int GAUGE = 1;
    private static final int HISTOGRAM = 4;

    /** The native bucket of each of the agent's buckets; 0 for bucket 0, whose samples are the zero bucket's. */
    private static final int[] NATIVE = new int[Distribution.BUCKETS];
    /** The classic bounds in seconds. */
    private static final double[] LE_SECONDS = new double[PrometheusModel.LE_MICROS.length];

    static {
        for (int i = 1; i < Distribution.BUCKETS; i++) NATIVE[i] = nativeIndex(representative(i) / 1e6);
        for (int i = 0; i < LE_SECONDS.length; i++) LE_SECONDS[i] = PrometheusModel.LE_MICROS[i] / 1e6;
    }

    // The microsecond that stands for bucket i: its last, or the overflow bucket's first.
    private static long representative(int i) {
        return i == Distribution.OVERFLOW ? Distribution.lowerEdge(i) : Distribution.upperEdge(i) - 1;
    }

    private final Encoder out = new Encoder();
    private final int[] indexes = new int[Distribution.BUCKETS];
    private final long[] counts = new long[Distribution.BUCKETS];

    /**
     * True when a scrape's Accept header takes this format at least as gladly as any other: the
     * media type with proto=io.prometheus.client.MetricFamily and encoding=delimited, at a
     * quality above 0 and not below any other range's. Prometheus asks for it first when its
     * native histograms are on.
     */
    static boolean accepted(String accept) {
        if (accept == null) return false;
        double mine = 0;
        double others = 0;
        for (String range : accept.split(",")) {
            String[] parts = range.split(";");
            String type = parts[0].trim().toLowerCase(java.util.Locale.ROOT);
            double q = 1;
            boolean proto = false;
            boolean delimited = false;
            for (int i = 1; i < parts.length; i++) {
                String[] kv = parts[i].trim().split("=", 2);
                if (kv.length != 2) continue;
                String key = kv[0].trim().toLowerCase(java.util.Locale.ROOT);
                String value = kv[1].trim();
                switch (key) {
                    case "q" -> {
                        try {
                            q = Double.parseDouble(value);
                        } catch (NumberFormatException e) {
                            q = 0;
                        }
                    }
                    case "proto" -> proto = value.equals("io.prometheus.client.MetricFamily");
                    case "encoding" -> delimited = value.equals("delimited");
                    default -> { }
                }
            }
            if (type.equals("application/vnd.google.protobuf")) {
                if (proto && delimited) mine = Math.max(mine, q);
            } else {
                others = Math.max(others, q);
            }
        }
        return mine > 0 && mine >= others;
    }

    /** The exposition of these families; the bytes are the writer's own until its next write. */
    Bytes write(List<PrometheusModel.Family> families) {
        out.clear();
        for (PrometheusModel.Family f : families) {
            if (f.series().isEmpty()) continue;
            out.begin();
            out.string(1, f.name());
            out.string(2, f.help());
            int type = switch (f.type()) {
                case COUNTER -> COUNTER;
                case GAUGE -> GAUGE;
                case HISTOGRAM -> HISTOGRAM;
            };
            out.varintField(3, type);
            for (PrometheusModel.Series s : f.series()) {
                out.begin();
                String[] labels = s.labels();
                for (int i = 0; i < labels.length; i += 2) {
                    out.begin();
                    out.string(1, labels[i]);
                    out.string(2, labels[i + 1]);
                    out.end(1);
                }
                out.begin();
                if (type == HISTOGRAM) {
                    histogram(s.histogram(), f.createdMillis());
                    out.end(7);
                } else {
                    out.doubleField(1, s.value());
                    if (type == COUNTER) created(3, f.createdMillis());
                    out.end(type == COUNTER ? 3 : 2);
                }
                out.end(4);
            }
            out.endDelimited();
        }
        return out.bytes();
    }

    /** The exposition of one reading, without memory of earlier ones. */
    static byte[] render(Snapshot snapshot, PrometheusModel.Identity identity) {
        return new PrometheusProtobuf().write(PrometheusModel.of(snapshot, identity)).toByteArray();
    }

    // When a counter began counting from zero (google.protobuf.Timestamp), so that a server that
    // reads it counts a series' first increase too; nothing where that is not known.
    private void created(int field, long millis) {
        if (millis <= 0) return;
        out.begin();
        out.varintField(1, Math.floorDiv(millis, 1000));
        long nanos = Math.floorMod(millis, 1000) * 1_000_000L;
        if (nanos != 0) out.varintField(2, nanos);
        out.end(field);
    }

    private void histogram(Distribution d, long createdMillis) {
        long count = d.count();
        out.varintField(1, count);
        out.doubleField(2, d.sumMicros() / 1e6);
        long cumulative = 0;
        int bucket = 0;
        for (int i = 0; i < LE_SECONDS.length; i++) {
            long le = PrometheusModel.LE_MICROS[i];
            while (bucket < Distribution.BUCKETS && Distribution.lowerEdge(bucket) <= le) cumulative += d.bucketCount(bucket++);
            out.begin();
            out.varintField(1, cumulative);
            out.doubleField(2, LE_SECONDS[i]);
            out.end(3);
        }
        created(15, createdMillis);
        int n = nativeBuckets(d, indexes, counts);
        out.tag(5, 0);
        out.varint(zigzag(SCHEMA));
        out.doubleField(6, ZERO_THRESHOLD);
        out.varintField(7, d.bucketCount(0));
        // A native histogram carries at least one span, a no-op one while it is empty.
        if (n == 0) {
            out.begin();
            out.end(12);
            return;
        }
        int at = 0;
        while (at < n) {
            int end = at + 1;
            while (end < n && indexes[end] == indexes[end - 1] + 1) end++;
            int offset = at == 0 ? indexes[0] : indexes[at] - indexes[at - 1] - 1;
            out.begin();
            out.tag(1, 0);
            out.varint(zigzag(offset));
            out.varintField(2, end - at);
            out.end(12);
            at = end;
        }
        out.begin();
        long previous = 0;
        for (int i = 0; i < n; i++) {
            out.varint(zigzag(counts[i] - previous));
            previous = counts[i];
        }
        out.end(13);  // packed
    }

    /** The populated native buckets in ascending index, and the zero bucket's count. */
    record NativeBuckets(int[] indexes, long[] counts, long zeroCount) {}

    static NativeBuckets nativeBuckets(Distribution d) {
        int[] indexes = new int[Distribution.BUCKETS];
        long[] counts = new long[Distribution.BUCKETS];
        int n = nativeBuckets(d, indexes, counts);
        return new NativeBuckets(Arrays.copyOf(indexes, n), Arrays.copyOf(counts, n), d.bucketCount(0));
    }

    // The populated native buckets into indexes and counts, in ascending index; how many. The
    // agent's buckets map to ascending native indexes, so equal ones are neighbours.
    private static int nativeBuckets(Distribution d, int[] indexes, long[] counts) {
        int n = 0;
        for (int i = 1; i < Distribution.BUCKETS; i++) {
            long c = d.bucketCount(i);
            if (c == 0) continue;
            if (n > 0 && indexes[n - 1] == NATIVE[i]) {
                counts[n - 1] += c;
            } else {
                indexes[n] = NATIVE[i];
                counts[n++] = c;
            }
        }
        return n;
    }

    /** The schema-4 bucket of a positive value: index i holds (2^((i-1)/16), 2^(i/16)]. */
    static int nativeIndex(double value) {
        int i = (int) Math.ceil(Math.log(value) / Math.log(2) * 16);
        while (upperBound(i) < value) i++;
        while (upperBound(i - 1) >= value) i--;
        return i;
    }

    /** The upper bound of schema-4 bucket i. */
    static double upperBound(int i) {
        return Math.pow(2, i / 16.0);
    }

    private static long zigzag(long v) {
        return (v << 1) ^ (v >> 63);
    }

    /**
     * Writes nested messages without copies of their own: each depth has a buffer, a message is
     * begun at the next depth and, once ended, written into the depth below with its length.
     */
    private static final class Encoder {
        private final Bytes[] depths = new Bytes[6];
        private int depth;

        Encoder() {
            for (int i = 0; i < depths.length; i++) depths[i] = new Bytes(i == 0 ? 16 * 1024 : 1024);
        }

        void clear() {
            depth = 0;
            depths[0].clear();
        }

        Bytes bytes() {
            return depths[0];
        }

        void begin() {
            depths[++depth].clear();
        }

        /** Ends the message begun last as field {@code field} of the one around it. */
        void end(int field) {
            Bytes body = depths[depth--];
            tag(field, 2);
            varint(body.size());
            depths[depth].put(body.array(), 0, body.size());
        }

        /** Ends a top-level message, which the delimited format leads with its length alone. */
        void endDelimited() {
            Bytes body = depths[depth--];
            varint(body.size());
            depths[depth].put(body.array(), 0, body.size());
        }

        void tag(int field, int wireType) {
            varint(((long) field << 3) | wireType);
        }

        void varint(long v) {
            Bytes b = depths[depth];
            while ((v & ~0x7FL) != 0) {
                b.put((int) ((v & 0x7F) | 0x80));
                v >>>= 7;
            }
            b.put((int) v);
        }

        void varintField(int field, long v) {
            tag(field, 0);
            varint(v);
        }

        void doubleField(int field, double v) {
            tag(field, 1);
            long bits = Double.doubleToRawLongBits(v);
            Bytes b = depths[depth];
            for (int i = 0; i < 8; i++) b.put((int) (bits >>> (8 * i)));
        }

        void string(int field, String s) {
            tag(field, 2);
            varint(Bytes.utf8Length(s));
            depths[depth].put(s);
        }
    }
}
