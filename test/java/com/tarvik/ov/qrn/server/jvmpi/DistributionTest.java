package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Random;
import java.util.function.LongSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

class DistributionTest {

    // Percentiles in thousandths of a percent, so that the exact rank is integer arithmetic.
    private static final long[] PERCENT_MILLIS = {0, 1_000, 25_000, 50_000, 90_000, 99_000, 99_900, 99_990, 100_000};

    static Stream<Arguments> sampleSets() {
        Random r = new Random(12);
        return Stream.of(
                Arguments.of("one sample", samples(1, () -> 1234)),
                Arguments.of("all equal", samples(100, () -> 777)),
                Arguments.of("below 16, one bucket each", samples(1000, () -> r.nextInt(16))),
                Arguments.of("pauses of 100 us to 5 ms", samples(5000, () -> 100 + r.nextInt(4900))),
                Arguments.of("every magnitude", samples(10_000, () -> r.nextLong() >>> (1 + r.nextInt(63)))),
                Arguments.of("a tail beyond 19 hours", samples(2000,
                        () -> r.nextInt(10) == 0 ? (1L << 36) + r.nextInt(1 << 30) : r.nextInt(100_000))));
    }

    private static long[] samples(int n, LongSupplier next) {
        long[] values = new long[n];
        for (int i = 0; i < n; i++) values[i] = next.getAsLong();
        return values;
    }

    // The nearest-rank percentile of the sorted samples, and what the buckets can say of it: the
    // largest value of that sample's bucket, but not beyond the exact max.
    @ParameterizedTest(name = "{0}")
    @MethodSource("sampleSets")
    void percentilesAgainstTheSortedSamples(String name, long[] values) {
        Distribution d = Distribution.fromSamples(values);
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        long max = sorted[sorted.length - 1];
        assertEquals(values.length, d.count());
        assertEquals(max, d.max());
        for (long pm : PERCENT_MILLIS) {
            long rank = Math.max(1, (pm * sorted.length + 99_999) / 100_000);
            long exact = sorted[(int) rank - 1];
            int bucket = Distribution.bucketOf(exact);
            long expected = bucket == Distribution.OVERFLOW ? max : Math.min(Distribution.upperEdge(bucket) - 1, max);
            long got = d.percentile(pm / 1000.0);
            String at = name + " at " + pm / 1000.0 + "%";
            assertEquals(expected, got, at);
            // Never below the true sample; above it by less than a sixteenth of it.
            assertTrue(got >= exact && (bucket == Distribution.OVERFLOW || got - exact <= exact / 16), at);
        }
        assertEquals(d.percentile(50), d.p50());
        assertEquals(d.percentile(90), d.p90());
        assertEquals(d.percentile(99), d.p99());
        assertEquals(d.percentile(99.9), d.p999());
    }

    @Test
    void percentOfADecimalIsTakenAsWritten() {
        long[] values = new long[1000];
        Arrays.fill(values, 1);
        values[999] = 5000;
        Distribution d = Distribution.fromSamples(values);
        // 99.9 % of 1000 samples is rank 999; in binary, 99.9 / 100 * 1000 rounds up to rank 1000.
        assertEquals(1, d.p999());
        assertEquals(5000, d.percentile(99.91));
        assertEquals(1, d.percentile(0));
    }

    @Test
    void emptyAndOutOfRange() {
        assertEquals(0, Distribution.EMPTY.count());
        assertEquals(0, Distribution.EMPTY.p99());
        assertEquals(0, Distribution.EMPTY.max());
        assertTrue(Double.isNaN(Distribution.EMPTY.mean()));
        for (double bad : new double[] {-0.1, 100.1, Double.NaN}) {
            assertThrows(IllegalArgumentException.class, () -> Distribution.EMPTY.percentile(bad), "" + bad);
        }
    }

    // value -> bucket, lower edge, upper edge
    @ParameterizedTest(name = "{0} us")
    @CsvSource({
        "0, 0, 0, 1",
        "1, 1, 1, 2",
        "15, 15, 15, 16",
        "16, 16, 16, 17",
        "31, 31, 31, 32",
        "32, 32, 32, 34",
        "1023, 111, 992, 1024",
        "1024, 112, 1024, 1088",
        "-5, 0, 0, 1",                                       // a negative span counts as 0
        "34359738368, 512, 34359738368, 36507222016",        // 2^35
        "68719476735, 527, 66571993088, 68719476736",        // 2^36 - 1, the top bucket
        "68719476736, 528, 68719476736, 9223372036854775807",  // 2^36: overflow
        "9223372036854775807, 528, 68719476736, 9223372036854775807",
    })
    void bucketEdges(long value, int bucket, long lower, long upper) {
        assertEquals(bucket, Distribution.bucketOf(value));
        assertEquals(lower, Distribution.lowerEdge(bucket));
        assertEquals(upper, Distribution.upperEdge(bucket));
    }

    // The list the native library's buckets are checked against too: the pauses that the companion
    // buckets by kind land where the agent's own distribution counts them.
    @Test
    void everyEdgeOfTheListSharedWithTheAgentFallsInItsBucket() throws java.io.IOException {
        String file = System.getProperty("jvmprof.test.bucket-edges");
        assertNotNull(file, "jvmprof.test.bucket-edges names the list");
        boolean[] seen = new boolean[Distribution.BUCKETS];
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Path.of(file))) {
            if (line.isEmpty() || line.startsWith("#")) continue;
            String[] row = line.split(" ");
            long value = Long.parseLong(row[0]);
            assertEquals(Integer.parseInt(row[1]), Distribution.bucketOf(value), "value " + value);
            assertEquals(Integer.parseInt(row[1]), Distribution.bucketOf(Distribution.fromSamples(value).maxMicros()),
                    "the value a sample of " + value + " takes");
            seen[Integer.parseInt(row[1])] = true;
        }
        for (int i = 0; i < seen.length; i++) assertTrue(seen[i], "bucket " + i + " is not in the list");
    }

    @Test
    void bucketsAreContiguousAndEveryPowerOfTwoStartsOne() {
        for (int i = 0; i < Distribution.OVERFLOW; i++) {
            assertEquals(Distribution.upperEdge(i), Distribution.lowerEdge(i + 1), "bucket " + i);
            assertEquals(i, Distribution.bucketOf(Distribution.upperEdge(i) - 1), "bucket " + i);
        }
        for (int k = 4; k <= 35; k++) assertEquals((k - 3) * 16, Distribution.bucketOf(1L << k), "2^" + k);
        assertThrows(IndexOutOfBoundsException.class, () -> Distribution.lowerEdge(Distribution.BUCKETS));
    }

    @Test
    void readsTheAgentsArrayAndKeepsItsOwnCopy() {
        long[] raw = new long[Distribution.BUCKETS + 2];
        raw[3] = 2;
        raw[Distribution.bucketOf(5000)] = 1;
        raw[Distribution.BUCKETS] = 5006;      // sum
        raw[Distribution.BUCKETS + 1] = 5000;  // max
        Distribution d = Distribution.fromNative(raw);
        raw[3] = 99;
        assertEquals(Distribution.fromSamples(3, 3, 5000), d);
        assertEquals(Distribution.fromSamples(3, 3, 5000).hashCode(), d.hashCode());
        assertEquals(3, d.count());
        assertEquals(5006 / 3.0, d.mean());
        assertEquals(3, d.p50());
        assertEquals(5000, d.p99());
        d.buckets()[3] = 0;
        assertEquals(2, d.bucketCount(3));
        assertNotEquals(Distribution.fromSamples(3, 3, 5001), d);
        assertNull(Distribution.fromNative(null));
        assertThrows(IllegalArgumentException.class, () -> Distribution.fromNative(new long[Distribution.BUCKETS]));
        assertThrows(IllegalArgumentException.class, () -> new Distribution(new long[Distribution.BUCKETS - 1], 0, 0));
        long[] negative = new long[Distribution.BUCKETS];
        negative[0] = -1;
        assertThrows(IllegalArgumentException.class, () -> new Distribution(negative, 0, 0));
        assertArrayEquals(new long[Distribution.BUCKETS], Distribution.EMPTY.buckets());
    }
}
