package com.tarvik.ov.qrn.server.jvmpi.agent;

import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_COUNT;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_DURATION;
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

/** The page's history: bounded, evenly spaced, spanning the whole run, ending with the newest snapshot whole. */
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
        List<Snapshot> list = history.snapshots();
        assertTrue(list.size() <= 9, list.size() + " snapshots kept");
        assertEquals(0, list.get(0).uptime().toSeconds(), "the first snapshot stays");
        assertSame(newest, list.get(list.size() - 1), "the newest snapshot ends the list, distributions and all");
        List<Long> steps = new ArrayList<>();
        for (int i = 1; i < list.size() - 1; i++) steps.add(list.get(i).uptime().toSeconds() - list.get(i - 1).uptime().toSeconds());
        assertTrue(steps.stream().distinct().count() <= 1, "evenly spaced: " + steps);
        if (!steps.isEmpty()) {
            long gap = newest.uptime().toSeconds() - list.get(list.size() - 2).uptime().toSeconds();
            assertTrue(gap >= 1 && gap <= steps.get(0), "the newest follows within one step: " + gap + " after " + steps);
        }
        for (Snapshot s : list.subList(0, list.size() - 1)) {
            assertTrue(s.distributions().isEmpty(), "only the newest snapshot keeps its distributions");
            assertEquals(s.uptime().toSeconds(), s.counter(GC_COUNT), "the counters stay");
        }
    }
}
