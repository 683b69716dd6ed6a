package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Collection;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;

/** The statistic categories that {@link JvmpiJni#setLevel} switches one at a time. */
public enum Category {
    GC(JvmpiJni.CATEGORY_GC, "garbage collection"),
    MONITOR(JvmpiJni.CATEGORY_MONITOR, "monitor waits"),
    THREAD(JvmpiJni.CATEGORY_THREAD, "threads"),
    OBJECT(JvmpiJni.CATEGORY_OBJECT, "objects"),
    /** Contended monitor enters: switched through {@link JvmpiStatistics#setLevel}, not JvmpiJni's. */
    CONTENTION(4, "monitor contention");

    private final int code;
    private final String label;

    Category(int code, String label) {
        this.code = code;
        this.label = label;
    }

    /** The int that {@link JvmpiJni#setLevel} takes (4 for {@link #CONTENTION}, which it does not take). */
    public int code() {
        return code;
    }

    public String label() {
        return label;
    }

    /** The statistics of this category, in identifier order. */
    public List<Statistic> statistics() {
        return List.copyOf(select(EnumSet.allOf(Statistic.class)));
    }

    /** Those of {@code statistics} that belong to this category, in identifier order. */
    public Set<Statistic> select(Collection<Statistic> statistics) {
        Set<Statistic> mine = EnumSet.noneOf(Statistic.class);
        for (Statistic s : statistics) {
            if (s.category() == this) mine.add(s);
        }
        return mine;
    }

    /** The categories that these statistics belong to. */
    public static Set<Category> categoriesOf(Collection<Statistic> statistics) {
        Set<Category> categories = EnumSet.noneOf(Category.class);
        for (Statistic s : statistics) categories.add(s.category());
        return categories;
    }

    /** The category with this code; IllegalArgumentException for any other int. */
    public static Category of(int code) {
        for (Category c : values()) {
            if (c.code == code) return c;
        }
        throw new IllegalArgumentException("no statistic category " + code);
    }
}
