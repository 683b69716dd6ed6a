package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Collection;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.OptionalInt;
import java.util.Set;

/**
 * The groups that switch statistics, one group at a time: {@link JvmpiJni#setLevel}'s categories
 * 0 to 3, and the groups beyond them, which the agent's statistics class switches.
 */
public enum Category {
    GC(JvmpiJni.CATEGORY_GC, "garbage collection"),
    MONITOR(JvmpiJni.CATEGORY_MONITOR, "monitor waits"),
    THREAD(JvmpiJni.CATEGORY_THREAD, "threads"),
    OBJECT(JvmpiJni.CATEGORY_OBJECT, "objects"),
    CONTENTION("monitor contention"),
    PARK("parks"),
    JVM("the JVM's own work"),
    SAFEPOINT("safepoints");

    private final OptionalInt jvmpiCategory;
    private final String label;

    Category(int jvmpiCategory, String label) {
        this.jvmpiCategory = OptionalInt.of(jvmpiCategory);
        this.label = label;
    }

    Category(String label) {
        this.jvmpiCategory = OptionalInt.empty();
        this.label = label;
    }

    /** The category that {@link JvmpiJni#setLevel} takes for this group; empty for a group beyond them. */
    public OptionalInt jvmpiCategory() {
        return jvmpiCategory;
    }

    /** The name that statistic lists use for the whole group: gc, monitor, thread, object, contention, park, safepoint. */
    public String identifier() {
        return name().toLowerCase(Locale.ROOT);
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

    /** The group of {@link JvmpiJni#setLevel}'s category {@code code}; IllegalArgumentException for any other int. */
    public static Category ofJvmpiCategory(int code) {
        for (Category c : values()) {
            if (c.jvmpiCategory.isPresent() && c.jvmpiCategory.getAsInt() == code) return c;
        }
        throw new IllegalArgumentException("no statistic category " + code);
    }
}
