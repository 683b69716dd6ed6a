package com.tarvik.ov.qrn.server.jvmpi;

/** STAND-IN until the histogram branch lands: bucket counts in microseconds. */
public final class Distribution {
    private final long[] lower;
    private final long[] upper;
    private final long[] counts;
    private final long max;

    public Distribution(long[] lower, long[] upper, long[] counts, long max) {
        this.lower = lower;
        this.upper = upper;
        this.counts = counts;
        this.max = max;
    }

    public long count() {
        long n = 0;
        for (long c : counts) n += c;
        return n;
    }

    public int buckets() {
        return counts.length;
    }

    public long lowerMicros(int i) {
        return lower[i];
    }

    public long upperMicros(int i) {
        return upper[i];
    }

    public long countAt(int i) {
        return counts[i];
    }

    public long percentile(double q) {
        long n = count();
        if (n == 0) return 0;
        long rank = (long) Math.ceil(q / 100.0 * n);
        long seen = 0;
        for (int i = 0; i < counts.length; i++) {
            seen += counts[i];
            if (seen >= rank) return Math.min(upper[i], max);
        }
        return max;
    }

    public long p50() { return percentile(50); }
    public long p90() { return percentile(90); }
    public long p99() { return percentile(99); }
    public long p999() { return percentile(99.9); }
    public long max() { return max; }
}
