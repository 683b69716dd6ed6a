package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.math.BigDecimal;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * The Prometheus text exposition format 0.0.4 of a {@link PrometheusModel}, written into a buffer
 * that the writer keeps from one scrape to the next.
 *
 * <p>Histogram buckets: the agent's distributions count whole microseconds in buckets whose
 * edges are fixed, so a cumulative count "at most {@code le}" is exact only where {@code le} is a
 * value below 16 µs or the last microsecond of a native bucket: every bound of
 * {@link PrometheusModel#LE_MICROS} is one, and each bound's count is the sum of the native
 * buckets wholly below it, a fixed function of the buckets' own counts. Where pauses and waits
 * live, from 32 µs to 131 ms, there are four bounds per power of two (the native edges 16, 20, 24
 * and 28 × 2^k µs, less 1 µs), so that a bucket is at most 25 % wider than its lower bound; below
 * and above, one per power of two, up to 2^27 µs (134 s). A quantile that Prometheus interpolates
 * in these buckets lies in the bucket of the true one: at most 25 % off between 32 µs and 131 ms,
 * at most a factor of 2 outside.
 */
final class PrometheusText {
    /** The Content-Type of the format. */
    static final String CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    // The bounds' le="..." values, written once.
    private static final byte[][] LE = new byte[PrometheusModel.LE_MICROS.length][];

    static {
        for (int i = 0; i < LE.length; i++) {
            LE[i] = ("le=\"" + seconds(PrometheusModel.LE_MICROS[i]) + "\"} ").getBytes(StandardCharsets.US_ASCII);
        }
    }

    private final Bytes out = new Bytes(16 * 1024);

    /** The exposition of these families; the bytes are the writer's own until its next write. */
    Bytes write(List<PrometheusModel.Family> families) {
        out.clear();
        for (PrometheusModel.Family f : families) {
            out.put("# HELP ").put(f.name()).put(' ');
            help(f.help());
            out.put('\n').put("# TYPE ").put(f.name()).put(' ').put(switch (f.type()) {
                case COUNTER -> "counter";
                case GAUGE -> "gauge";
                case HISTOGRAM -> "histogram";
            }).put('\n');
            for (PrometheusModel.Series s : f.series()) {
                if (s.histogram() != null) {
                    histogram(f.name(), s);
                } else {
                    out.put(f.name());
                    labels(s.labels(), false);
                    out.put(' ').decimal(s.unscaled(), s.scale()).put('\n');
                }
            }
        }
        return out;
    }

    /** The exposition of one reading, without memory of earlier ones. */
    static String render(Snapshot snapshot, PrometheusModel.Identity identity) {
        Bytes b = new PrometheusText().write(PrometheusModel.of(snapshot, identity));
        return new String(b.array(), 0, b.size(), StandardCharsets.UTF_8);
    }

    private void histogram(String name, PrometheusModel.Series s) {
        Distribution d = s.histogram();
        long cumulative = 0;
        int bucket = 0;
        for (int i = 0; i < LE.length; i++) {
            long le = PrometheusModel.LE_MICROS[i];
            // Every native bucket up to le lies wholly at or below it: le is one of their upper edges less 1.
            while (bucket < Distribution.BUCKETS && Distribution.lowerEdge(bucket) <= le) cumulative += d.bucketCount(bucket++);
            out.put(name).put("_bucket");
            labels(s.labels(), true);
            out.put(LE[i], 0, LE[i].length).decimal(cumulative).put('\n');
        }
        long count = d.count();
        out.put(name).put("_bucket");
        labels(s.labels(), true);
        out.put("le=\"+Inf\"} ").decimal(count).put('\n');
        out.put(name).put("_sum");
        labels(s.labels(), false);
        out.put(' ').decimal(d.sumMicros(), 6).put('\n');
        out.put(name).put("_count");
        labels(s.labels(), false);
        out.put(' ').decimal(count).put('\n');
    }

    // {a="x",b="y"}; with more to come (a bucket's le) the brace stays open after a comma.
    private void labels(String[] labels, boolean open) {
        if (labels.length == 0) {
            if (open) out.put('{');
            return;
        }
        out.put('{');
        for (int i = 0; i < labels.length; i += 2) {
            if (i > 0) out.put(',');
            out.put(labels[i]).put("=\"");
            escape(labels[i + 1]);
            out.put('"');
        }
        out.put(open ? ',' : '}');
    }

    // Label values escape the backslash, the double quote and the line feed.
    private void escape(String value) {
        escape(value, true);
    }

    // Help texts escape the backslash and the line feed.
    private void help(String help) {
        escape(help, false);
    }

    private void escape(String text, boolean quote) {
        int run = 0;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
            out.put(text, run, i).put('\\').put(c == '\n' ? 'n' : c);
            run = i + 1;
        }
        out.put(text, run, text.length());
    }

    /** Microseconds as exact decimal seconds: 99 gives 0.000099, 2000000 gives 2. */
    static String seconds(long micros) {
        return BigDecimal.valueOf(micros, 6).stripTrailingZeros().toPlainString();
    }
}
