package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.StatData;
import javax.management.ConstructorParameters;

/**
 * A time statistic as the MXBean shows it: one CompositeData with the agent's five values and
 * the mean and standard deviation derived from them, all in milliseconds. An empty record has
 * count 0, min -1, and NaN for mean and stddev.
 */
public final class TimeStatistic {
    private final long count;
    private final long min;
    private final long max;
    private final long total;
    private final long sumSq;
    private final double mean;
    private final double stddev;

    // The MXBean framework rebuilds instances from CompositeData (for proxies) with this.
    @ConstructorParameters({"count", "min", "max", "total", "sumSq", "mean", "stddev"})
    public TimeStatistic(long count, long min, long max, long total, long sumSq, double mean, double stddev) {
        this.count = count;
        this.min = min;
        this.max = max;
        this.total = total;
        this.sumSq = sumSq;
        this.mean = mean;
        this.stddev = stddev;
    }

    static TimeStatistic of(StatData d) {
        return new TimeStatistic(d.count(), d.min(), d.max(), d.total(), d.sumSq(), d.mean(), d.stddev());
    }

    /** Number of samples. */
    public long getCount() {
        return count;
    }

    /** Smallest sample in ms; -1 without samples. */
    public long getMin() {
        return min;
    }

    /** Largest sample in ms. */
    public long getMax() {
        return max;
    }

    /** Sum of the samples in ms. */
    public long getTotal() {
        return total;
    }

    /** Sum of the squared samples in ms². */
    public long getSumSq() {
        return sumSq;
    }

    /** total / count; NaN without samples. */
    public double getMean() {
        return mean;
    }

    /** Population standard deviation; NaN without samples. */
    public double getStddev() {
        return stddev;
    }
}
