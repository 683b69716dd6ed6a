package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.EnumSet;
import java.util.Set;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class NamesTest {

    // list -> identifiers, in identifier order
    @ParameterizedTest(name = "[{0}]")
    @CsvSource(delimiter = '|', value = {
        "gc                                          | 11 12 13",
        "monitor+17                                  | 17 19 20",
        "thread+THREAD+18                            | 17 18",
        "object                                      | 14 15 16",
        "gc_duration+ThreadsEnded+monitor-wait-time  | 13 18 20",
        "' GcCount + monitorwaits '                  | 11 19",
        "none+20                                     | 20",
        "all                                         | 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35",
        "park+monitor-contended-enters               | 21 24 25 26",
        "ParkedClasses+parktime                      | 25 26",
        "jvm+gc_count                                | 11 27 28 29 30 31",
        "safepoint                                   | 32 33 34 35",
        "TimeToSafepoint+time-at-safepoint           | 33 34",
        "contention+monitor-contended-enter-time     | 21 22 23",
        "MonitorContendedClasses+21                  | 21 23",
        "none                                        | ''",
    })
    void listsNameStatisticsInEveryForm(String list, String ids) {
        assertEquals(ids, Names.parseList(list).stream().map(s -> Integer.toString(s.id())).collect(Collectors.joining(" ")));
    }

    @Test
    void aBadItemIsNamed() {
        assertTrue(assertThrows(IllegalArgumentException.class, () -> Names.parseList("gc+Gc Count"))
                .getMessage().startsWith("\"Gc Count\" is not a statistic; use a '+'-separated list of gc, monitor,"));
        assertThrows(IllegalArgumentException.class, () -> Names.parseList("10"));
        assertThrows(IllegalArgumentException.class, () -> Names.parseList("gc+"));
    }

    @Test
    void theMXBeansListIsTheTables() {
        assertEquals("a '+'-separated list as in the stats option: gc, monitor, thread, object, contention, park, jvm,"
                + " safepoint, all, none, identifiers 11 to 35 or statistic names (GcCount, MonitorWaitTime, ...); for example gc+19",
                Names.MXBEAN_LIST);
        assertEquals("GcCount, MonitorWaitTime", Names.join(EnumSet.of(Statistic.MONITOR_WAIT_TIME, Statistic.GC_COUNT)));
        assertEquals("none", Names.join(Set.of()));
    }
}
