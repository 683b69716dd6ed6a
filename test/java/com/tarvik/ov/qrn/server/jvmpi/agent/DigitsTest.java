package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Locale;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Numbers appended digit by digit read exactly as the formatter writes them. */
class DigitsTest {
    static String fixed(double v, int decimals) {
        StringBuilder b = new StringBuilder("x");
        Digits.fixed(b, v, decimals);
        return b.substring(1);
    }

    // Ties in decimal whose double lies below them (1.005, 0.285), near-ties that are none
    // (1.4144999999999999), products a hair under a whole number (0.29 · 100), signs, zero,
    // the carry into a new digit, values beyond the fast path.
    @ParameterizedTest(name = "{0}")
    @ValueSource(doubles = {1.005, 0.285, 0.125, 2.5, 1.4144999999999999, 34.114999999999995, 0.29, 0.57, 999.9995, 9.9996,
        -0.04, -1.005, 0.0, -0.0, 0.0005, 120.05, 7199.95, 1e9, 2.5e12, 731057369148.8625, Double.NaN})
    void edgeCasesReadAsTheFormatterWritesThem(double v) {
        for (int decimals = 0; decimals <= 3; decimals++) {
            assertEquals(String.format(Locale.ROOT, "%." + decimals + "f", v), fixed(v, decimals), v + " to " + decimals);
        }
    }

    @Test
    void everyMagnitudeReadsAsTheFormatterWritesIt() {
        Random random = new Random(30);
        for (int i = 0; i < 50_000; i++) {
            // Whole thousandths and halves of them, sums of two (near-ties), and any double.
            double v = switch (i % 3) {
                case 0 -> random.nextInt(2_000_000) / 1000.0 + 0.0005 * random.nextInt(3);
                case 1 -> (random.nextInt(2_000_000) + 0.5) / Math.pow(10, random.nextInt(4));
                default -> random.nextDouble() * Math.pow(10, random.nextInt(12));
            };
            if (i % 5 == 0) v = -v;
            int decimals = i % 4;
            assertEquals(String.format(Locale.ROOT, "%." + decimals + "f", v), fixed(v, decimals), v + " to " + decimals);
        }
    }

    @Test
    void thousandsAreGroupedAsTheFormatterGroupsThem() {
        for (long v : new long[] {0, 7, 999, 1000, -1000, 123_456_789, Long.MIN_VALUE, Long.MAX_VALUE}) {
            StringBuilder b = new StringBuilder("x");
            Digits.grouped(b, v, '\u2009');
            assertEquals(String.format(Locale.ROOT, "%,d", v).replace(',', '\u2009'), b.substring(1), Long.toString(v));
        }
    }
}
