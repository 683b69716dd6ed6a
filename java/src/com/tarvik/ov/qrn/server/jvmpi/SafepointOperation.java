package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Objects;

/**
 * The safepoints of one VM operation, by the name the JVM gives it ({@code G1CollectForAllocation},
 * {@code ThreadDump}, …; {@link #OTHERS} for the operations that came when the agent's slots were
 * all taken): how many, and the microsecond distributions of their time to safepoint and their
 * time at safepoint. A distribution is empty while its statistic is off.
 */
public record SafepointOperation(String name, long safepoints, Distribution toSafepoint, Distribution atSafepoint) {
    /** The agent's name for the operations beyond its slots. */
    public static final String OTHERS = "other";

    public SafepointOperation {
        Objects.requireNonNull(name, "name");
        Objects.requireNonNull(toSafepoint, "toSafepoint");
        Objects.requireNonNull(atSafepoint, "atSafepoint");
    }
}
