package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.time.Duration;
import java.time.Instant;
import java.util.EnumSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

class SnapshotTest {
    private static final Instant AT = Instant.parse("2024-05-01T10:00:00Z");
    private static final StatData WAITS = new StatData(2, 1, 3, 4, 10);

    @Test
    void holdsACopyInIdentifierOrderThatCannotChange() {
        Map<Statistic, Long> counters = new LinkedHashMap<>();
        counters.put(Statistic.THREADS_ENDED, 5L);
        counters.put(Statistic.GC_COUNT, 3L);
        Map<Statistic, StatData> times = new LinkedHashMap<>(Map.of(Statistic.MONITOR_WAIT_TIME, WAITS));
        Snapshot s = new Snapshot(AT, Duration.ofMillis(300), counters, times);
        counters.put(Statistic.MONITOR_WAITS, 9L);
        times.clear();

        assertEquals(List.of(Statistic.GC_COUNT, Statistic.THREADS_ENDED), List.copyOf(s.counters().keySet()));
        assertEquals(EnumSet.of(Statistic.GC_COUNT, Statistic.THREADS_ENDED, Statistic.MONITOR_WAIT_TIME), s.statistics());
        assertEquals(3, s.counter(Statistic.GC_COUNT));
        assertEquals(WAITS, s.timeStat(Statistic.MONITOR_WAIT_TIME));
        assertThrows(UnsupportedOperationException.class, () -> s.counters().put(Statistic.GC_COUNT, 0L));
        assertThrows(IllegalArgumentException.class, () -> s.counter(Statistic.MONITOR_WAITS));
        assertThrows(IllegalArgumentException.class, () -> s.timeStat(Statistic.GC_DURATION));
    }

    @Test
    void eachMapTakesOnlyItsKind() {
        assertThrows(IllegalArgumentException.class, () -> new Snapshot(AT, Duration.ZERO,
                Map.of(Statistic.GC_INTERVAL, 1L), Map.of()));
        assertThrows(IllegalArgumentException.class, () -> new Snapshot(AT, Duration.ZERO,
                Map.of(), Map.of(Statistic.GC_COUNT, WAITS)));
        assertThrows(IllegalArgumentException.class, () -> new Snapshot(AT, Duration.ZERO,
                Map.of(), Map.of(), Map.of(Statistic.MONITOR_WAITS, Distribution.EMPTY)));
    }
}
