package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.SafepointOperation;

/**
 * The safepoints of one VM operation as the MXBean shows them: the operation in the JVM's own
 * words, the safepoints, and the time to safepoint's and the time at safepoint's percentiles,
 * largest and total in microseconds.
 */
public record SafepointStatistic(String operation, long safepoints, long toSafepointP50Micros, long toSafepointP99Micros,
                                 long toSafepointMaxMicros, long toSafepointTotalMicros, long atSafepointP50Micros,
                                 long atSafepointP99Micros, long atSafepointMaxMicros, long atSafepointTotalMicros) {
    static SafepointStatistic of(SafepointOperation o) {
        return new SafepointStatistic(o.name(), o.safepoints(), o.toSafepoint().p50(), o.toSafepoint().p99(),
                o.toSafepoint().max(), o.toSafepoint().sumMicros(), o.atSafepoint().p50(), o.atSafepoint().p99(),
                o.atSafepoint().max(), o.atSafepoint().sumMicros());
    }
}
