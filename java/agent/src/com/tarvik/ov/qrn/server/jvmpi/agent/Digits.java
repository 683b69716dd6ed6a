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
     * v with this many decimals (at most 3), as {@code %.Nf} gives it: the JDK's shortest decimal
     * of v rounded half up. That decimal reaches the half between two results exactly when v is
     * the double nearest that half, which one correctly rounded division gives.
     */
    static void fixed(StringBuilder b, double v, int decimals) {
        double a = Math.abs(v);
        double scaledUp = a * TENS[decimals];
        // Beyond 1e9 units the product may be a unit off: the formatter then.
        if (!Double.isFinite(v) || scaledUp >= 1e9) {
            b.append(String.format(Locale.ROOT, "%." + decimals + "f", v));
            return;
        }
        // The product is within a unit in its last place of a·10^N, so the result is floor or floor + 1.
        long floor = (long) Math.floor(scaledUp);
        long scaled = a >= (floor + 0.5) / TENS[decimals] ? floor + 1 : floor;
        if (Double.doubleToRawLongBits(v) < 0) b.append('-');  // as the formatter, -0.0 too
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
