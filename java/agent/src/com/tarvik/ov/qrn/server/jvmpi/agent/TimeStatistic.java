package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.StatData;

/**
 * A time statistic as the MXBean shows it: one CompositeData with the agent's five values and
 * the mean and standard deviation that {@link StatData} derives from them, all in milliseconds,
 * and the percentiles and the largest sample of its distribution in microseconds. The MXBean
 * framework maps a record's components and nothing else, so the derived values are components
 * here; an empty record has count 0, min -1, NaN for mean and stddev, and 0 for the microseconds.
 */
public record TimeStatistic(long count, long min, long max, long total, long sumSq, double mean, double stddev,
                            long p50Micros, long p90Micros, long p99Micros, long p999Micros, long maxMicros) {
    static TimeStatistic of(StatData d, Distribution h) {
        return new TimeStatistic(d.count(), d.min(), d.max(), d.total(), d.sumSq(), d.mean(), d.stddev(),
                h.p50(), h.p90(), h.p99(), h.p999(), h.max());
    }
}
