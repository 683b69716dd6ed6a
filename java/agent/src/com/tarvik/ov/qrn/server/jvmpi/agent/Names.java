package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.Locale;
import java.util.Set;
import java.util.stream.Collectors;

/**
 * The names of statistics and categories as the options, the MXBean and the report spell them,
 * from the statistics' table: a statistic's name is its {@link Statistic#identifier()}, which is
 * its MXBean attribute name (GcCount, MonitorWaitTime); lists accept it in any case, with or
 * without underscores or hyphens (gc_count, monitor-wait-time), and a category's
 * {@link Category#identifier()} for its whole group.
 */
final class Names {
    private Names() {}

    // Made once: every output names statistics at every render.
    private static final String[] NAMES = new String[Statistic.values().length];

    static {
        for (Statistic s : Statistic.values()) {
            StringBuilder b = new StringBuilder();
            for (String part : s.name().split("_")) {
                b.append(part.charAt(0)).append(part.substring(1).toLowerCase(Locale.ROOT));
            }
            NAMES[s.ordinal()] = b.toString();
        }
    }

    /** What a statistic list accepts, for error texts. */
    static final String LIST_HELP = "a '+'-separated list of "
            + Arrays.stream(Category.values()).map(Names::of).collect(Collectors.joining(", "))
            + ", all, none, identifiers " + Statistic.values()[0].id() + " to "
            + Statistic.values()[Statistic.values().length - 1].id() + " or statistic names ("
            + Arrays.stream(Statistic.values()).map(Names::of).collect(Collectors.joining(", ")) + ")";

    /** What a list accepts, as the MXBean's operations describe their parameter. */
    static final String MXBEAN_LIST = "a '+'-separated list as in the stats option: "
            + Arrays.stream(Category.values()).map(Names::of).collect(Collectors.joining(", "))
            + ", all, none, identifiers " + Statistic.values()[0].id() + " to "
            + Statistic.values()[Statistic.values().length - 1].id() + " or statistic names ("
            + Statistic.GC_COUNT.identifier() + ", " + Statistic.MONITOR_WAIT_TIME.identifier() + ", ...); for example "
            + Category.GC.identifier() + "+" + Statistic.MONITOR_WAITS.id();

    /** GcCount for GC_COUNT. */
    static String of(Statistic s) {
        return s.identifier();
    }

    /** A category as a list names it: gc, monitor, thread, object, contention. */
    static String of(Category c) {
        return c.identifier();
    }

    /** Every statistic that a JVM event feeds: all but the object counters. */
    static Set<Statistic> withEventSource() {
        Set<Statistic> s = EnumSet.noneOf(Statistic.class);
        for (Statistic st : Statistic.values()) {
            if (st.hasEventSource()) s.add(st);
        }
        return s;
    }

    /**
     * The statistics that a list names, in identifier order; IllegalArgumentException naming the
     * first item that is none of the accepted forms.
     */
    static Set<Statistic> parseList(String list) {
        if (list.isEmpty()) throw new IllegalArgumentException("the list is empty; use " + LIST_HELP);
        Set<Statistic> result = EnumSet.noneOf(Statistic.class);
        for (String item : list.split("\\+", -1)) result.addAll(parseItem(item));
        return result;
    }

    private static Set<Statistic> parseItem(String item) {
        String key = normalise(item);
        if (key.equals("all")) return EnumSet.allOf(Statistic.class);
        if (key.equals("none")) return EnumSet.noneOf(Statistic.class);
        for (Category c : Category.values()) {
            if (key.equals(of(c))) return c.select(EnumSet.allOf(Statistic.class));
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
        return stats.isEmpty() ? "none" : stats.stream().map(Names::of).collect(Collectors.joining(", "));
    }
}
