package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Objects;

/**
 * The collection CPU time of one reading, by kind of work: each of the running collector's works
 * ({@link ThreadFamily#works}, in that order, every one present, {@link ThreadFamily#PAUSE_WORK}
 * last), in ns since the statistic came on.
 */
public record GcCpu(Collector collector, Map<String, Long> nanosByWork) {
    public GcCpu {
        Objects.requireNonNull(collector, "collector");
        nanosByWork = Collections.unmodifiableMap(new LinkedHashMap<>(nanosByWork));
    }

    /** Every work's time summed, ns. */
    public long totalNanos() {
        long total = 0;
        for (long v : nanosByWork.values()) total += v;
        return total;
    }

    /**
     * The works of readCpu's array: the running collector's families summed by their work, then
     * the pauses.
     */
    static GcCpu of(Collector collector, long[] cpu) {
        Map<String, Long> byWork = new LinkedHashMap<>();
        for (String work : ThreadFamily.works(collector)) byWork.put(work, 0L);
        ThreadFamily[] families = ThreadFamily.values();
        for (ThreadFamily f : families) {
            if (f.collects(collector)) byWork.merge(f.work(), cpu[f.ordinal()], Long::sum);
        }
        byWork.put(ThreadFamily.PAUSE_WORK, cpu[families.length]);
        return new GcCpu(collector, byWork);
    }
}
