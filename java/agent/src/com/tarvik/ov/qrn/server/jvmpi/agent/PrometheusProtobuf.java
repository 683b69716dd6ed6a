package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;

/**
 * The protobuf exposition format (delimited {@code io.prometheus.client.MetricFamily} messages) of
 * one reading: the families, series and values of {@link PrometheusText}'s exposition, which it
 * translates, with each histogram served as a native histogram as well as by its classic buckets.
 *
 * <p>The native buckets follow the agent's own: schema 4 cuts each power of two into 16 buckets
 * whose bounds grow by 2^(1/16), 4.4 %, as the agent cuts each power of two into 16 buckets of
 * 1/31 to 1/16 of their lower edge (3.2 % to 6.25 %). Each of the agent's buckets is put whole
 * into the native bucket that holds the value the agent gives its own quantiles in it (its last
 * microsecond, or the exact largest sample where that is smaller): a quantile in the native
 * buckets then lies in the native bucket of the agent's own quantile, within 4.4 % of it. A
 * coarser schema would put two of the agent's buckets into one (9 % at schema 3); a finer one
 * only doubles the buckets, since the agent's resolution is spent. Zero-microsecond samples are
 * the zero bucket's.
 *
 * <p>The encoder is written here, for the few messages and fields the format needs.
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
    private static final int UNTYPED = 3;
    private static final int HISTOGRAM = 4;

    private PrometheusProtobuf() {}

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

    /** The protobuf exposition of these readings, the same series as {@link PrometheusText#render}. */
    static byte[] render(Snapshot snapshot, PrometheusText.Identity identity) {
        return translate(PrometheusText.render(snapshot, identity), (family, labels) -> distribution(snapshot, family, labels));
    }

    /** The distribution behind a histogram series of the text; null when there is none. */
    interface Distributions {
        Distribution of(String family, Map<String, String> labels);
    }

    private static Distribution distribution(Snapshot snapshot, String family, Map<String, String> labels) {
        for (PrometheusText.Family f : PrometheusText.HISTOGRAMS) {
            if (!f.name().equals(family)) continue;
            if (f.statistic() == com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_DURATION) {
                String gc = labels.get("gc");
                String action = labels.get("action");
                String cause = labels.get("cause");
                if (gc == null || action == null || cause == null) return null;
                return snapshot.pauses().get(new PauseKind(gc, action, cause));
            }
            return labels.isEmpty() ? snapshot.distributions().get(f.statistic()) : null;
        }
        return null;
    }

    /** One series of a family: its labels, and its value or its histogram's parts. */
    private static final class Series {
        final Map<String, String> labels;
        double value;
        double sum;
        long count;
        final List<double[]> buckets = new ArrayList<>();  // {upper bound, cumulative count}

        Series(Map<String, String> labels) {
            this.labels = labels;
        }
    }

    private static final class Family {
        final String name;
        String help = "";
        String type = "untyped";
        final Map<Map<String, String>, Series> series = new LinkedHashMap<>();

        Family(String name) {
            this.name = name;
        }
    }

    /** The text exposition as protobuf; {@code distributions} gives the native buckets of its histograms. */
    static byte[] translate(String text, Distributions distributions) {
        Map<String, Family> families = new LinkedHashMap<>();
        for (String line : text.split("\n")) {
            if (line.isEmpty()) continue;
            if (line.startsWith("# HELP ") || line.startsWith("# TYPE ")) {
                String rest = line.substring(7);
                int space = rest.indexOf(' ');
                String name = space < 0 ? rest : rest.substring(0, space);
                String what = space < 0 ? "" : rest.substring(space + 1);
                Family f = families.computeIfAbsent(name, Family::new);
                if (line.startsWith("# HELP ")) f.help = unescapeHelp(what); else f.type = what;
                continue;
            }
            if (line.startsWith("#")) continue;
            sample(families, line);
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream(8192);
        for (Family f : families.values()) {
            if (f.series.isEmpty()) continue;
            byte[] message = family(f, distributions);
            varint(out, message.length);
            out.writeBytes(message);
        }
        return out.toByteArray();
    }

    private static void sample(Map<String, Family> families, String line) {
        int brace = line.indexOf('{');
        int space = brace >= 0 ? line.indexOf(' ', line.lastIndexOf('}')) : line.indexOf(' ');
        String name = line.substring(0, brace >= 0 ? brace : space);
        Map<String, String> labels = brace >= 0 ? labels(line.substring(brace + 1, line.lastIndexOf('}'))) : new LinkedHashMap<>();
        double value = number(line.substring(space + 1).trim());
        String familyName = name;
        String part = "";
        for (String suffix : List.of("_bucket", "_sum", "_count")) {
            String base = name.endsWith(suffix) ? name.substring(0, name.length() - suffix.length()) : null;
            if (base != null && families.containsKey(base) && families.get(base).type.equals("histogram")) {
                familyName = base;
                part = suffix;
                break;
            }
        }
        Family f = families.computeIfAbsent(familyName, Family::new);
        String le = part.equals("_bucket") ? labels.remove("le") : null;
        Series s = f.series.computeIfAbsent(labels, Series::new);
        switch (part) {
            case "_bucket" -> s.buckets.add(new double[] {number(Objects.requireNonNull(le, line)), value});
            case "_sum" -> s.sum = value;
            case "_count" -> s.count = (long) value;
            default -> s.value = value;
        }
    }

    private static Map<String, String> labels(String text) {
        Map<String, String> labels = new LinkedHashMap<>();
        int i = 0;
        while (i < text.length()) {
            int eq = text.indexOf('=', i);
            String key = text.substring(i, eq).trim();
            StringBuilder value = new StringBuilder();
            int j = eq + 2;  // past ="
            for (; text.charAt(j) != '"'; j++) {
                char c = text.charAt(j);
                if (c == '\\') {
                    char n = text.charAt(++j);
                    value.append(n == 'n' ? '\n' : n);
                } else {
                    value.append(c);
                }
            }
            labels.put(key, value.toString());
            i = j + 1;
            if (i < text.length() && text.charAt(i) == ',') i++;
        }
        return labels;
    }

    private static String unescapeHelp(String help) {
        StringBuilder b = new StringBuilder(help.length());
        for (int i = 0; i < help.length(); i++) {
            char c = help.charAt(i);
            if (c == '\\' && i + 1 < help.length()) {
                char n = help.charAt(++i);
                b.append(n == 'n' ? '\n' : n);
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }

    private static double number(String text) {
        return switch (text) {
            case "+Inf" -> Double.POSITIVE_INFINITY;
            case "-Inf" -> Double.NEGATIVE_INFINITY;
            default -> Double.parseDouble(text);
        };
    }

    private static byte[] family(Family f, Distributions distributions) {
        ByteArrayOutputStream m = new ByteArrayOutputStream();
        string(m, 1, f.name);
        string(m, 2, f.help);
        int type = switch (f.type) {
            case "counter" -> COUNTER;
            case "gauge" -> GAUGE;
            case "histogram" -> HISTOGRAM;
            default -> UNTYPED;
        };
        tag(m, 3, 0);
        varint(m, type);
        for (Series s : f.series.values()) {
            ByteArrayOutputStream metric = new ByteArrayOutputStream();
            s.labels.forEach((k, v) -> {
                ByteArrayOutputStream pair = new ByteArrayOutputStream();
                string(pair, 1, k);
                string(pair, 2, v);
                message(metric, 1, pair);
            });
            ByteArrayOutputStream value = new ByteArrayOutputStream();
            switch (type) {
                case HISTOGRAM -> {
                    histogram(value, s, distributions.of(f.name, s.labels));
                    message(metric, 7, value);
                }
                case COUNTER -> {
                    doubleField(value, 1, s.value);
                    message(metric, 3, value);
                }
                case GAUGE -> {
                    doubleField(value, 1, s.value);
                    message(metric, 2, value);
                }
                default -> {
                    doubleField(value, 1, s.value);
                    message(metric, 5, value);
                }
            }
            message(m, 4, metric);
        }
        return m.toByteArray();
    }

    private static void histogram(ByteArrayOutputStream h, Series s, Distribution d) {
        tag(h, 1, 0);
        varint(h, s.count);
        doubleField(h, 2, s.sum);
        for (double[] b : s.buckets) {
            if (Double.isInfinite(b[0])) continue;  // optional, and the count says it
            ByteArrayOutputStream bucket = new ByteArrayOutputStream();
            tag(bucket, 1, 0);
            varint(bucket, (long) b[1]);
            doubleField(bucket, 2, b[0]);
            message(h, 3, bucket);
        }
        if (d == null) return;
        NativeBuckets n = nativeBuckets(d);
        tag(h, 5, 0);
        varint(h, zigzag(SCHEMA));
        doubleField(h, 6, ZERO_THRESHOLD);
        tag(h, 7, 0);
        varint(h, n.zeroCount);
        // A native histogram carries at least one span, a no-op one while it is empty.
        if (n.indexes.length == 0) {
            message(h, 12, new ByteArrayOutputStream());
            return;
        }
        int at = 0;
        while (at < n.indexes.length) {
            int end = at + 1;
            while (end < n.indexes.length && n.indexes[end] == n.indexes[end - 1] + 1) end++;
            ByteArrayOutputStream span = new ByteArrayOutputStream();
            int offset = at == 0 ? n.indexes[0] : n.indexes[at] - n.indexes[at - 1] - 1;
            tag(span, 1, 0);
            varint(span, zigzag(offset));
            tag(span, 2, 0);
            varint(span, end - at);
            message(h, 12, span);
            at = end;
        }
        ByteArrayOutputStream deltas = new ByteArrayOutputStream();
        long previous = 0;
        for (long c : n.counts) {
            varint(deltas, zigzag(c - previous));
            previous = c;
        }
        message(h, 13, deltas);  // packed
    }

    /** The populated native buckets in ascending index, and the zero bucket's count. */
    record NativeBuckets(int[] indexes, long[] counts, long zeroCount) {}

    static NativeBuckets nativeBuckets(Distribution d) {
        Map<Integer, Long> byIndex = new java.util.TreeMap<>();
        long zero = 0;
        for (int i = 0; i < Distribution.BUCKETS; i++) {
            long c = d.bucketCount(i);
            if (c == 0) continue;
            long micros = i == Distribution.OVERFLOW ? d.max() : Math.min(Distribution.upperEdge(i) - 1, d.max());
            if (micros == 0) {
                zero += c;
            } else {
                byIndex.merge(nativeIndex(micros / 1e6), c, Long::sum);
            }
        }
        int[] indexes = byIndex.keySet().stream().mapToInt(Integer::intValue).toArray();
        long[] counts = byIndex.values().stream().mapToLong(Long::longValue).toArray();
        return new NativeBuckets(indexes, counts, zero);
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

    private static void tag(ByteArrayOutputStream out, int field, int wireType) {
        varint(out, ((long) field << 3) | wireType);
    }

    private static void varint(ByteArrayOutputStream out, long v) {
        while ((v & ~0x7FL) != 0) {
            out.write((int) ((v & 0x7F) | 0x80));
            v >>>= 7;
        }
        out.write((int) v);
    }

    private static void doubleField(ByteArrayOutputStream out, int field, double v) {
        tag(out, field, 1);
        long bits = Double.doubleToRawLongBits(v);
        for (int i = 0; i < 8; i++) out.write((int) (bits >>> (8 * i)));
    }

    private static void string(ByteArrayOutputStream out, int field, String s) {
        byte[] bytes = s.getBytes(StandardCharsets.UTF_8);
        tag(out, field, 2);
        varint(out, bytes.length);
        out.writeBytes(bytes);
    }

    private static void message(ByteArrayOutputStream out, int field, ByteArrayOutputStream body) {
        tag(out, field, 2);
        varint(out, body.size());
        out.writeBytes(body.toByteArray());
    }
}
