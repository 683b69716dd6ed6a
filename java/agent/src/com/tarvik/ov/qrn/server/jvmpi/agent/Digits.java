package com.tarvik.ov.qrn.server.jvmpi.agent;

import java.util.Locale;

/**
 * Numbers appended to the text being built, digit by digit: what the outputs render at every
 * period allocates no formatter, no boxed argument and no intermediate string.
 */
final class Digits {
    private Digits() {}

    private static final long[] TENS = {1, 10, 100, 1000};

    /**
     * v with this many decimals (at most 3), as {@code %.Nf} gives it: rounded half up from the
     * shortest decimal of v, so a product a hair under a half (1.005 is 1.00499...) rounds up too.
     */
    static void fixed(StringBuilder b, double v, int decimals) {
        double scaledUp = Math.abs(v) * TENS[decimals];
        if (!Double.isFinite(v) || scaledUp >= 1e15) {
            b.append(String.format(Locale.ROOT, "%." + decimals + "f", v));
            return;
        }
        double floor = Math.floor(scaledUp);
        long scaled = (long) floor + (scaledUp - floor >= 0.5 - 1e-9 * Math.max(1, scaledUp) ? 1 : 0);
        if (v < 0 && scaled > 0) b.append('-');
        b.append(scaled / TENS[decimals]);
        if (decimals == 0) return;
        b.append('.');
        long frac = scaled % TENS[decimals];
        for (long t = TENS[decimals] / 10; t > frac && t > 1; t /= 10) b.append('0');
        b.append(frac);
    }

    /** v with its thousands apart by {@code separator}, as {@code %,d} groups them. */
    static void grouped(StringBuilder b, long v, char separator) {
        int start = b.length();
        b.append(v);
        int digitsFrom = v < 0 ? start + 1 : start;
        for (int at = b.length() - 3; at > digitsFrom; at -= 3) b.insert(at, separator);
    }
}
