package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Test;

/** The companion's switches: the level calls by category, when each statistic began counting, and the pause names' following. */
class AgentControlTest {
    final List<String> calls = new ArrayList<>();
    final PauseNames names = new PauseNames(from -> new long[] {0, 0});
    final AgentControl control = new AgentControl(names, (c, on) -> calls.add(c + "=" + on + " names:" + names.following()));

    @Test
    void aStatisticCountsFromItsSwitchOnOrResetAndAnOffOneFromNothing() throws InterruptedException {
        long t0 = System.currentTimeMillis();
        control.switchTo(EnumSet.of(Statistic.GC_COUNT, Statistic.MONITOR_WAITS));
        long on = control.since(Statistic.GC_COUNT);
        assertTrue(on >= t0 && on <= System.currentTimeMillis(), on + " against " + t0);
        assertEquals(0, control.since(Statistic.GC_DURATION), "off");
        Thread.sleep(5);
        control.enable(EnumSet.of(Statistic.GC_DURATION));
        assertEquals(on, control.since(Statistic.GC_COUNT), "kept while it stays on");
        assertTrue(control.since(Statistic.GC_DURATION) > on);
        Thread.sleep(5);
        control.reset(EnumSet.of(Statistic.MONITOR_WAITS));
        assertTrue(control.since(Statistic.MONITOR_WAITS) > on, "a reset starts it again");
        assertEquals(on, control.since(Statistic.GC_COUNT));
        control.disable(EnumSet.of(Statistic.GC_COUNT));
        assertEquals(0, control.since(Statistic.GC_COUNT));
        assertEquals(EnumSet.of(Statistic.GC_DURATION, Statistic.MONITOR_WAITS), control.enabled());
    }

    @Test
    void thePausesAreNamedFromBeforeTheDurationComesOnUntilAfterItGoesOff() {
        control.enable(EnumSet.of(Statistic.GC_COUNT));
        assertFalse(names.following());
        control.enable(EnumSet.of(Statistic.GC_DURATION));
        assertTrue(names.following());
        control.reset(EnumSet.of(Statistic.GC_COUNT));
        assertTrue(names.following(), "the duration stays on");
        control.disable(EnumSet.of(Statistic.GC_DURATION));
        assertFalse(names.following());
        // Only the named category is set each time; the names are followed already when the
        // duration comes on, and still when it goes off.
        assertEquals(List.of("GC=[GC_COUNT] names:false", "GC=[GC_COUNT, GC_DURATION] names:true",
                "GC=[GC_DURATION] names:true", "GC=[GC_COUNT, GC_DURATION] names:true", "GC=[GC_COUNT] names:true"), calls);
        Set<Category> all = EnumSet.noneOf(Category.class);
        calls.clear();
        control.switchTo(EnumSet.noneOf(Statistic.class));
        for (String c : calls) all.add(Category.valueOf(c.substring(0, c.indexOf('='))));
        assertEquals(EnumSet.allOf(Category.class), all, "switchTo sets every category");
    }
}
