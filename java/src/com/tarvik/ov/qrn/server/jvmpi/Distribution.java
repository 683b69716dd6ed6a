package com.tarvik.ov.qrn.server.jvmpi;

import java.math.BigDecimal;
import java.math.RoundingMode;
import java.util.Arrays;
import java.util.Locale;
import java.util.Objects;

/**
 * A distribution of durations in whole microseconds, as the agent keeps one beside each time
 * statistic: counts in log-linear buckets, the exact sum and the exact largest sample.
 *
 * <p>The buckets: a value {@code v < 16} has a bucket of its own, {@code v}. Above, each power
 * of two {@code [2^k, 2^(k+1))}, {@code k} from 4 to 35, is cut into 16 buckets of equal width,
 * so that a bucket is at most 1/16 of its lower edge wide: bucket
 * {@code (k - 3) * 16 + ((v >> (k - 4)) - 16)}. Values from 2^36 µs (about 19 hours) on share
 * the last bucket, {@link #OVERFLOW}. Bucket {@code i} holds the integers from
 * {@link #lowerEdge(int)} (inclusive) to {@link #upperEdge(int)} (exclusive). A negative value
 * counts as 0, as the agent counts a negative span (a wall clock set back).
 *
 * <p>The record owns copies of its bucket counts: {@link #buckets()} returns a fresh copy, and
 * {@link #bucketCount(int)} reads one count without copying.
 *
 * @param buckets the {@link #BUCKETS} bucket counts
 * @param sumMicros the sum of the samples, in µs
 * @param maxMicros the largest sample, in µs (0 without samples)
 */
public record Distribution(long[] buckets, long sumMicros, long maxMicros) {

    /** Number of buckets. */
    public static final int BUCKETS = 529;
    /** The bucket of every value from {@link #OVERFLOW_FROM} on. */
    public static final int OVERFLOW = BUCKETS - 1;
    /** The smallest value of the overflow bucket: 2^36 µs. */
    public static final long OVERFLOW_FROM = 1L << 36;
    /** Buckets per power of two above 16. */
    public static final int SUB_BUCKETS = 16;

    /** A distribution without samples. */
    public static final Distribution EMPTY = new Distribution(new long[BUCKETS], 0, 0);

    public Distribution {
        Objects.requireNonNull(buckets, "buckets");
        if (buckets.length != BUCKETS) {
            throw new IllegalArgumentException("a distribution has " + BUCKETS + " buckets, not " + buckets.length);
        }
        buckets = buckets.clone();
        for (long c : buckets) {
            if (c < 0) throw new IllegalArgumentException("negative bucket count " + c);
        }
        if (maxMicros < 0) throw new IllegalArgumentException("negative max " + maxMicros);
    }

    /**
     * From the array that {@link JvmpiStatistics#read(int, long[])} returns after its record: the
     * {@link #BUCKETS} counts, then the sum and the largest sample in µs. Null for null.
     */
    public static Distribution fromNative(long[] raw) {
        if (raw == null) return null;
        if (raw.length != BUCKETS + 2) {
            throw new IllegalArgumentException("the agent's distribution has " + (BUCKETS + 2) + " elements, not " + raw.length);
        }
        return new Distribution(Arrays.copyOf(raw, BUCKETS), raw[BUCKETS], raw[BUCKETS + 1]);
    }

    /** The distribution of these samples in µs, as the agent would keep it (for tests and tools). */
    public static Distribution fromSamples(long... micros) {
        long[] counts = new long[BUCKETS];
        long sum = 0;
        long max = 0;
        for (long v : micros) {
            long value = Math.max(0, v);
            counts[bucketOf(value)]++;
            sum += value;
            max = Math.max(max, value);
        }
        return new Distribution(counts, sum, max);
    }

    /** The bucket that holds {@code micros}. */
    public static int bucketOf(long micros) {
        long v = Math.max(0, micros);
        // 16 | v: values below 16 share the shift of 0 with 16 to 31, whose index is the value.
        int shift = 63 - Long.numberOfLeadingZeros(v | SUB_BUCKETS) - 4;
        long index = (long) shift * SUB_BUCKETS + (v >>> shift);
        return (int) Math.min(index, OVERFLOW);
    }

    /** The smallest value that bucket {@code i} holds. */
    public static long lowerEdge(int i) {
        Objects.checkIndex(i, BUCKETS);
        if (i < SUB_BUCKETS) return i;
        int k = i / SUB_BUCKETS + 3;
        return (long) (SUB_BUCKETS + i % SUB_BUCKETS) << (k - 4);
    }

    /** The first value above bucket {@code i}; {@link Long#MAX_VALUE} for the overflow bucket. */
    public static long upperEdge(int i) {
        Objects.checkIndex(i, BUCKETS);
        if (i == OVERFLOW) return Long.MAX_VALUE;
        if (i < SUB_BUCKETS) return i + 1L;
        int k = i / SUB_BUCKETS + 3;
        return (long) (SUB_BUCKETS + 1 + i % SUB_BUCKETS) << (k - 4);
    }

    @Override
    public long[] buckets() {
        return buckets.clone();
    }

    /** The count of bucket {@code i}. */
    public long bucketCount(int i) {
        return buckets[Objects.checkIndex(i, BUCKETS)];
    }

    /** Number of samples. */
    public long count() {
        long n = 0;
        for (long c : buckets) n += c;
        return n;
    }

    public boolean isEmpty() {
        return count() == 0;
    }

    /** The largest sample in µs, exact; 0 without samples. */
    public long max() {
        return maxMicros;
    }

    /** The mean of the samples in µs, exact up to the double; NaN without samples. */
    public double mean() {
        long n = count();
        return n == 0 ? Double.NaN : (double) sumMicros / n;
    }

    /**
     * The {@code percent} percentile in µs: the value of the sample at rank
     * {@code ceil(percent / 100 * count)} (at least the first) in ascending order, the nearest-rank
     * definition, as far as the buckets tell it. Within a bucket of one value that is exact;
     * otherwise it is the largest value the sample's bucket holds ({@code upperEdge - 1}), but
     * never more than the exact {@link #max()}: never below the true sample, and above it by less
     * than the bucket's width (at most 1/16 of it). 0 without samples.
     *
     * @param percent from 0 to 100
     */
    public long percentile(double percent) {
        if (!(percent >= 0 && percent <= 100)) {
            throw new IllegalArgumentException("a percentile lies between 0 and 100, not " + percent);
        }
        long n = count();
        if (n == 0) return 0;
        long rank = Math.max(1, rank(percent, n));
        long seen = 0;
        for (int i = 0; i < BUCKETS; i++) {
            seen += buckets[i];
            if (seen >= rank) return i == OVERFLOW ? maxMicros : Math.min(upperEdge(i) - 1, maxMicros);
        }
        throw new AssertionError("rank " + rank + " beyond " + n + " samples");
    }

    // Decimal, so that 99.9 of 1000 samples is rank 999 and not 1000 by binary rounding. A
    // percent of up to three decimals (all that the outputs ask for) is exact in thousandths
    // without allocating; any other goes through BigDecimal.
    private static long rank(double percent, long n) {
        long thousandths = Math.round(percent * 1000);
        if (thousandths / 1000.0 == percent && n < Long.MAX_VALUE / 100_000) {
            long product = thousandths * n;
            return product / 100_000 + (product % 100_000 == 0 ? 0 : 1);
        }
        return BigDecimal.valueOf(percent).multiply(BigDecimal.valueOf(n))
                .divide(BigDecimal.valueOf(100), 0, RoundingMode.CEILING).longValueExact();
    }

    /** The median, see {@link #percentile(double)}. */
    public long p50() {
        return percentile(50);
    }

    public long p90() {
        return percentile(90);
    }

    public long p99() {
        return percentile(99);
    }

    public long p999() {
        return percentile(99.9);
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof Distribution d && sumMicros == d.sumMicros && maxMicros == d.maxMicros
                && Arrays.equals(buckets, d.buckets);
    }

    @Override
    public int hashCode() {
        return 31 * (31 * Arrays.hashCode(buckets) + Long.hashCode(sumMicros)) + Long.hashCode(maxMicros);
    }

    @Override
    public String toString() {
        if (isEmpty()) return "count=0";
        return String.format(Locale.ROOT, "count=%d p50=%dus p90=%dus p99=%dus p999=%dus max=%dus",
                count(), p50(), p90(), p99(), p999(), max());
    }
}
