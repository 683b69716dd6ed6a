package com.tarvik.ov.qrn.server.jvmpi.agent;

import java.util.Arrays;

/**
 * A growable byte buffer that an exposition writer keeps and refills for every scrape: it writes
 * text as UTF-8 and numbers as their digits without making strings of them.
 */
final class Bytes {
    private byte[] bytes;
    private int size;

    Bytes(int capacity) {
        bytes = new byte[capacity];
    }

    void clear() {
        size = 0;
    }

    int size() {
        return size;
    }

    byte[] array() {
        return bytes;
    }

    /** A copy of what was written. */
    byte[] toByteArray() {
        return Arrays.copyOf(bytes, size);
    }

    Bytes put(int b) {
        ensure(1);
        bytes[size++] = (byte) b;
        return this;
    }

    Bytes put(byte[] b, int from, int length) {
        ensure(length);
        System.arraycopy(b, from, bytes, size, length);
        size += length;
        return this;
    }

    /** The characters as UTF-8 (an unpaired surrogate as '?', as String.getBytes writes it). */
    Bytes put(CharSequence s) {
        return put(s, 0, s.length());
    }

    /** The characters {@code from} (inclusive) to {@code to} (exclusive) as UTF-8. */
    Bytes put(CharSequence s, int from, int to) {
        for (int i = from; i < to; i++) {
            char c = s.charAt(i);
            if (c < 0x80) {
                put(c);
            } else if (c < 0x800) {
                put(0xC0 | c >> 6).put(0x80 | c & 0x3F);
            } else if (Character.isHighSurrogate(c) && i + 1 < to && Character.isLowSurrogate(s.charAt(i + 1))) {
                int cp = Character.toCodePoint(c, s.charAt(++i));
                put(0xF0 | cp >> 18).put(0x80 | cp >> 12 & 0x3F).put(0x80 | cp >> 6 & 0x3F).put(0x80 | cp & 0x3F);
            } else if (Character.isSurrogate(c)) {
                put('?');
            } else {
                put(0xE0 | c >> 12).put(0x80 | c >> 6 & 0x3F).put(0x80 | c & 0x3F);
            }
        }
        return this;
    }

    /** The number of bytes {@link #put(CharSequence)} writes for {@code s}. */
    static int utf8Length(CharSequence s) {
        int n = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c < 0x80) {
                n += 1;
            } else if (c < 0x800) {
                n += 2;
            } else if (Character.isHighSurrogate(c) && i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1))) {
                n += 4;
                i++;
            } else if (Character.isSurrogate(c)) {
                n += 1;
            } else {
                n += 3;
            }
        }
        return n;
    }

    /** A whole number in decimal digits. */
    Bytes decimal(long v) {
        return decimal(v, 0);
    }

    /**
     * {@code unscaled / 10^scale} as an exact plain decimal without trailing zeros: 99 at scale 6
     * is 0.000099, 2000000 at scale 6 is 2, -1500 at scale 3 is -1.5.
     */
    Bytes decimal(long unscaled, int scale) {
        if (unscaled == Long.MIN_VALUE) return put(java.math.BigDecimal.valueOf(unscaled, scale).stripTrailingZeros().toPlainString());
        if (unscaled < 0) {
            put('-');
            unscaled = -unscaled;
        }
        // Trailing zeros of the fraction are dropped first.
        while (scale > 0 && unscaled % 10 == 0) {
            unscaled /= 10;
            scale--;
        }
        int digits = 1;
        for (long t = unscaled; t >= 10; t /= 10) digits++;
        int whole = Math.max(1, digits - scale);
        int length = scale > 0 ? whole + 1 + scale : digits;
        ensure(length);
        int end = size + length;
        int at = end;
        long v = unscaled;
        for (int i = 0; i < scale; i++) {
            bytes[--at] = (byte) ('0' + v % 10);
            v /= 10;
        }
        if (scale > 0) bytes[--at] = '.';
        do {
            bytes[--at] = (byte) ('0' + v % 10);
            v /= 10;
        } while (at > size);
        size = end;
        return this;
    }

    private void ensure(int more) {
        if (size + more > bytes.length) bytes = Arrays.copyOf(bytes, Math.max(bytes.length * 2, size + more));
    }
}
