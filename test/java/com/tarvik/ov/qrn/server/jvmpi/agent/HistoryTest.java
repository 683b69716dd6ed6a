package com.tarvik.ov.qrn.server.jvmpi.agent;

import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_COUNT;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_DURATION;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_WAITS;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The page's history: bounded, evenly spaced, spanning the whole run, ending with the newest snapshot. */
class HistoryTest {
    static Snapshot second(long s) {
        return new Snapshot(Instant.EPOCH.plusSeconds(s), Duration.ofSeconds(s), Map.of(GC_COUNT, s),
                Map.of(GC_DURATION, StatData.EMPTY), Map.of(GC_DURATION, Distribution.fromSamples(s)));
    }

    @ParameterizedTest(name = "{0} snapshots")
    @ValueSource(ints = {1, 2, 8, 9, 10, 17, 100, 1000, 10_007})
    void keepsAnEvenlySpacedBoundedSpanOfTheWholeRun(int offered) {
        History history = new History(8);
        Snapshot newest = null;
        for (int s = 0; s < offered; s++) history.add(newest = second(s));
        int n = history.size();
        assertTrue(n <= 9, n + " points kept");
        assertEquals(0, history.uptimeMillis(0), "the first snapshot stays");
        assertSame(newest, history.newest(), "the newest snapshot is kept whole");
        assertEquals(newest.uptime().toMillis(), history.uptimeMillis(n - 1), "the newest snapshot is the last point");
        List<Long> steps = new ArrayList<>();
        for (int i = 1; i < n - 1; i++) steps.add(history.uptimeMillis(i) - history.uptimeMillis(i - 1));
        assertTrue(steps.stream().distinct().count() <= 1, "evenly spaced: " + steps);
        if (!steps.isEmpty()) {
            long gap = history.uptimeMillis(n - 1) - history.uptimeMillis(n - 2);
            assertTrue(gap >= 1000 && gap <= steps.get(0), "the newest follows within one step: " + gap + " after " + steps);
        }
        for (int i = 0; i < n; i++) {
            assertEquals(history.uptimeMillis(i) / 1000, history.counter(GC_COUNT, i), "the counters stay");
            assertEquals(History.ABSENT, history.counter(MONITOR_WAITS, i), "a counter not read stays absent");
        }
    }
}
