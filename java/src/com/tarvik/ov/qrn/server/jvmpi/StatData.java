package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Locale;

/**
 * A time statistic as the agent hands it over: count, min, max, total and sum of squares of its
 * samples, in milliseconds. An empty record has count 0 and min -1, the agent's mark for "no
 * minimum"; its mean and standard deviation are NaN. The agent truncates total and sumSq to
 * longs and saturates them at the ends of the long range.
 */
public record StatData(long count, long min, long max, long total, long sumSq) {
    /** The agent's min of a record without samples. */
    public static final long NO_MIN = -1;

    /** A record without samples. */
    public static final StatData EMPTY = new StatData(0, NO_MIN, 0, 0, 0);

    /** From the five-element array of {@link JvmpiJni#getStatData}; null for null. */
    public static StatData of(long[] data) {
        if (data == null) return null;
        if (data.length != 5) {
            throw new IllegalArgumentException("stat data has 5 elements, not " + data.length);
        }
        return new StatData(data[0], data[1], data[2], data[3], data[4]);
    }

    public boolean isEmpty() {
        return count == 0;
    }

    /**
     * True when the record holds a minimum. A sample of -1 itself cannot be told from the mark,
     * which the agent's samples never are: durations are not negative.
     */
    public boolean hasMin() {
        return count > 0 && min != NO_MIN;
    }

    /** The mean of the samples; NaN without samples. */
    public double mean() {
        return count == 0 ? Double.NaN : (double) total / count;
    }

    /** The population standard deviation of the samples; NaN without samples. */
    public double stddev() {
        if (count == 0) return Double.NaN;
        double mean = mean();
        double variance = (double) sumSq / count - mean * mean;
        // Rounding can take the difference of two near-equal values slightly below 0.
        return variance <= 0 ? 0.0 : Math.sqrt(variance);
    }

    /** The five values in the agent's order. */
    public long[] toArray() {
        return new long[] {count, min, max, total, sumSq};
    }

    /** count=3 min=10 mean=60.667 max=162 stddev=71.653 total=182, or count=0. */
    @Override
    public String toString() {
        if (count == 0) return "count=0";
        return String.format(Locale.ROOT, "count=%d min=%s mean=%.3f max=%d stddev=%.3f total=%d",
                count, hasMin() ? Long.toString(min) : "-", mean(), max, stddev(), total);
    }
}
