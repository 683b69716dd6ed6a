package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.StatData;

/**
 * A time statistic as the MXBean shows it: one CompositeData with the agent's five values and
 * the mean and standard deviation that {@link StatData} derives from them, all in milliseconds.
 * The MXBean framework maps a record's components and nothing else, so the derived values are
 * components here; an empty record has count 0, min -1, and NaN for mean and stddev.
 */
public record TimeStatistic(long count, long min, long max, long total, long sumSq, double mean, double stddev) {
    static TimeStatistic of(StatData d) {
        return new TimeStatistic(d.count(), d.min(), d.max(), d.total(), d.sumSq(), d.mean(), d.stddev());
    }
}
