package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Test;

class StatisticTest {

    @Test
    void categoriesHoldTheAgentsIdentifiers() {
        assertEquals(List.of(11, 12, 13), ids(Category.GC.statistics()));
        assertEquals(List.of(19, 20), ids(Category.MONITOR.statistics()));
        assertEquals(List.of(17, 18), ids(Category.THREAD.statistics()));
        assertEquals(List.of(14, 15, 16), ids(Category.OBJECT.statistics()));
        assertEquals(List.of(21, 22, 23), ids(Category.CONTENTION.statistics()));
        assertEquals(List.of(24, 25, 26), ids(Category.PARK.statistics()));
        assertEquals(List.of(27, 28, 29, 30, 31), ids(Category.JVM.statistics()));
        assertTrue(Category.JVM.jvmpiCategory().isEmpty(), "switched beside JvmpiJni's categories");
        for (int code = 0; code < 4; code++) assertEquals(code, Category.ofJvmpiCategory(code).jvmpiCategory().getAsInt());
        assertTrue(Category.CONTENTION.jvmpiCategory().isEmpty(), "switched beside JvmpiJni's categories");
        assertTrue(Category.PARK.jvmpiCategory().isEmpty(), "switched beside JvmpiJni's categories");
        assertThrows(IllegalArgumentException.class, () -> Category.ofJvmpiCategory(4));
    }

    @Test
    void kindsSayHowEachIsRead() {
        Set<Statistic> time = EnumSet.of(Statistic.GC_INTERVAL, Statistic.GC_DURATION, Statistic.MONITOR_WAIT_TIME,
                Statistic.MONITOR_CONTENDED_ENTER_TIME, Statistic.PARK_TIME,
                Statistic.GC_PAUSE_CPU, Statistic.TIME_TO_SAFEPOINT, Statistic.TIME_AT_SAFEPOINT);
        for (Statistic s : Statistic.values()) {
            Statistic.Kind kind = s == Statistic.MONITOR_CONTENDED_CLASSES || s == Statistic.PARKED_CLASSES ? Statistic.Kind.TABLE
                    : time.contains(s) ? Statistic.Kind.TIME : Statistic.Kind.COUNTER;
            assertEquals(kind, s.kind(), s.name());
            assertEquals(s, Statistic.of(s.id()));
        }
        assertThrows(IllegalArgumentException.class, () -> Statistic.of(10));
        assertThrows(IllegalArgumentException.class, () -> Statistic.of(36));
    }

    @Test
    void selectionKeepsACategorysOwnInIdentifierOrder() {
        List<Statistic> mixed = List.of(Statistic.MONITOR_WAIT_TIME, Statistic.GC_DURATION, Statistic.THREADS_ENDED,
                Statistic.GC_COUNT, Statistic.GC_COUNT);
        assertEquals(EnumSet.of(Statistic.GC_COUNT, Statistic.GC_DURATION), Category.GC.select(mixed));
        assertEquals(EnumSet.noneOf(Statistic.class), Category.OBJECT.select(mixed));
        assertEquals(EnumSet.of(Category.GC, Category.MONITOR, Category.THREAD), Category.categoriesOf(mixed));
    }

    @Test
    void theTableNamesEachStatisticOnceInEveryColumn() {
        Set<String> seen = new java.util.HashSet<>();
        for (Statistic s : Statistic.values()) {
            assertTrue(seen.add(s.identifier().toLowerCase(java.util.Locale.ROOT)), s.identifier());
            assertTrue(seen.add(s.label()), s.label());
            assertTrue(s.identifier().matches("[A-Z][A-Za-z]+"), s.identifier());
            assertTrue(s.description().contains("(statistic " + s.id() + ")"), s.description());
            assertEquals(s.kind() == Statistic.Kind.TIME, s.unit().equals("ms"), s + ": " + s.unit());
            for (Statistic.Family f : s.families()) {
                assertTrue(seen.add(f.name()), f.name());
                assertTrue(f.name().matches("jvmprof_[a-z_]+_(total|seconds)"), f.name());
                assertEquals(s.kind() == Statistic.Kind.TIME, f.name().endsWith("_seconds"), f.name());
            }
        }
        for (Category c : Category.values()) assertTrue(seen.add(c.identifier()), c.identifier());
        // The rows in identifier order, which every EnumSet of them and so every view follows.
        for (int i = 1; i < Statistic.values().length; i++) {
            assertTrue(Statistic.values()[i - 1].id() < Statistic.values()[i].id(), Statistic.values()[i].name());
        }
    }

    private static List<Integer> ids(List<Statistic> stats) {
        return stats.stream().map(Statistic::id).toList();
    }
}
