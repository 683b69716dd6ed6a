package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class StatDataTest {

    // count, min, max, total, sumSq -> mean, stddev (population)
    @ParameterizedTest(name = "{0} samples, total {3}, sumSq {4}")
    @CsvSource({
        "8, 2, 9, 40, 232, 5.0, 2.0",                // 2 4 4 4 5 5 7 9
        "1, 7, 7, 7, 49, 7.0, 0.0",                  // one sample has no spread
        "3, 10, 162, 182, 26444, 60.666666666666664, 71.6534871602368",
        // three equal samples whose sumSq rounds to a variance of -32 in doubles: no NaN
        "3, 516483627, 516483627, 1549450881, 800266010877225387, 516483627.0, 0.0",
    })
    void meanAndStandardDeviation(long count, long min, long max, long total, long sumSq, double mean, double stddev) {
        StatData d = new StatData(count, min, max, total, sumSq);
        assertEquals(mean, d.mean(), 1e-9);
        assertEquals(stddev, d.stddev(), 1e-9);
        assertTrue(d.hasMin());
        assertFalse(d.isEmpty());
    }

    @Test
    void emptyRecordHasNoMinAndNaNMoments() {
        StatData empty = StatData.of(new long[] {0, -1, 0, 0, 0});
        assertEquals(StatData.EMPTY, empty);
        assertTrue(empty.isEmpty());
        assertFalse(empty.hasMin());
        assertTrue(Double.isNaN(empty.mean()));
        assertTrue(Double.isNaN(empty.stddev()));
        assertEquals("count=0", empty.toString());
    }

    @Test
    void arrayFormRoundTripsAndIsChecked() {
        long[] agent = {3, 10, 162, 182, 26444};
        assertArrayEquals(agent, StatData.of(agent).toArray());
        assertNull(StatData.of(null));
        assertThrows(IllegalArgumentException.class, () -> StatData.of(new long[4]));
        assertThrows(IllegalArgumentException.class, () -> StatData.of(new long[6]));
    }

    @Test
    void textIsTheReportsForm() {
        assertEquals("count=3 min=10 mean=60.667 max=162 stddev=71.653 total=182",
                new StatData(3, 10, 162, 182, 26444).toString());
        // Samples but the agent's no-minimum mark: the text does not show -1 as a sample.
        assertEquals("count=2 min=- mean=1.500 max=2 stddev=0.500 total=3", new StatData(2, -1, 2, 3, 5).toString());
    }
}
