package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;

/**
 * The pauses of one kind as the MXBean shows them: the collector, action and cause in the JVM's
 * own words, the count, and the percentiles, the largest and the total in microseconds.
 */
public record PauseStatistic(String gc, String action, String cause, long count, long p50Micros, long p90Micros,
                             long p99Micros, long p999Micros, long maxMicros, long totalMicros) {
    static PauseStatistic of(PauseKind kind, Distribution d) {
        return new PauseStatistic(kind.collector(), kind.action(), kind.cause(), d.count(), d.p50(), d.p90(), d.p99(),
                d.p999(), d.max(), d.sumMicros());
    }
}
