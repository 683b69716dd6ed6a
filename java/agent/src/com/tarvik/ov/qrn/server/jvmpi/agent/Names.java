package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.EnumSet;
import java.util.Locale;
import java.util.Set;

/**
 * The names of statistics and categories as the options, the MXBean and the report spell them.
 * A statistic's name is its MXBean attribute name (GcCount, MonitorWaitTime); lists accept it
 * in any case, with or without underscores or hyphens (gc_count, monitor-wait-time).
 */
final class Names {
    private Names() {}

    /** What a statistic list accepts, for error texts. */
    static final String LIST_HELP = "a '+'-separated list of gc, monitor, thread, object, all, none,"
            + " identifiers 11 to 20 or statistic names (GcCount, GcInterval, GcDuration, ObjectsAllocated,"
            + " ObjectsFreed, ObjectsMoved, ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime)";

    /** GC_COUNT becomes GcCount. */
    static String of(Statistic s) {
        StringBuilder b = new StringBuilder();
        for (String part : s.name().split("_")) {
            b.append(part.charAt(0)).append(part.substring(1).toLowerCase(Locale.ROOT));
        }
        return b.toString();
    }

    /** Every statistic that a JVM event feeds: all but the object counters. */
    static Set<Statistic> withEventSource() {
        Set<Statistic> s = EnumSet.allOf(Statistic.class);
        s.removeAll(Category.OBJECT.statistics());
        return s;
    }

    /**
     * The statistics that a list names, in identifier order; IllegalArgumentException naming the
     * first item that is none of the accepted forms.
     */
    static Set<Statistic> parseList(String list) {
        Set<Statistic> result = EnumSet.noneOf(Statistic.class);
        if (list.isEmpty()) throw new IllegalArgumentException("the list is empty; use " + LIST_HELP);
        for (String item : list.split("\\+", -1)) {
            result.addAll(parseItem(item));
        }
        return result;
    }

    private static Set<Statistic> parseItem(String item) {
        String key = normalise(item);
        if (key.equals("all")) return EnumSet.allOf(Statistic.class);
        if (key.equals("none")) return EnumSet.noneOf(Statistic.class);
        for (Category c : Category.values()) {
            if (key.equals(c.name().toLowerCase(Locale.ROOT))) return EnumSet.copyOf(c.statistics());
        }
        for (Statistic s : Statistic.values()) {
            if (key.equals(Integer.toString(s.id())) || key.equals(normalise(of(s)))) return EnumSet.of(s);
        }
        throw new IllegalArgumentException("\"" + item + "\" is not a statistic; use " + LIST_HELP);
    }

    private static String normalise(String s) {
        return s.trim().replace("_", "").replace("-", "").toLowerCase(Locale.ROOT);
    }

    /** The names of these statistics, comma-separated, or "none". */
    static String join(Set<Statistic> stats) {
        if (stats.isEmpty()) return "none";
        StringBuilder b = new StringBuilder();
        for (Statistic s : stats) {
            if (b.length() > 0) b.append(", ");
            b.append(of(s));
        }
        return b.toString();
    }
}
