package com.tarvik.ov.qrn.server.jvmpi;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/** The statistic categories that {@link JvmpiJni#setLevel} switches one at a time. */
public enum Category {
    GC(JvmpiJni.CATEGORY_GC, "garbage collection"),
    MONITOR(JvmpiJni.CATEGORY_MONITOR, "monitor waits"),
    THREAD(JvmpiJni.CATEGORY_THREAD, "threads"),
    OBJECT(JvmpiJni.CATEGORY_OBJECT, "objects");

    private final int code;
    private final String label;

    Category(int code, String label) {
        this.code = code;
        this.label = label;
    }

    /** The int that {@link JvmpiJni#setLevel} takes. */
    public int code() {
        return code;
    }

    public String label() {
        return label;
    }

    /** The statistics of this category, in identifier order. */
    public List<Statistic> statistics() {
        List<Statistic> result = new ArrayList<>();
        for (Statistic s : Statistic.values()) {
            if (s.category() == this) result.add(s);
        }
        return Collections.unmodifiableList(result);
    }

    /** The category with this code; IllegalArgumentException for any other int. */
    public static Category of(int code) {
        for (Category c : values()) {
            if (c.code == code) return c;
        }
        throw new IllegalArgumentException("no statistic category " + code);
    }
}
