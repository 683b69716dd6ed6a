package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.util.EnumMap;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/** The periodic report: one line, or a table, of every enabled statistic. */
final class Report {
    static final String PREFIX = "jvmprof-agent: report";

    private Report() {}

    /** The current values of these statistics: a Long for a counter, a StatData for a time statistic. */
    static Map<Statistic, Object> snapshot(Set<Statistic> stats) {
        Map<Statistic, Object> values = new EnumMap<>(Statistic.class);
        for (Statistic s : stats) {
            values.put(s, s.kind() == Statistic.Kind.COUNTER ? (Object) JvmProfiler.counter(s) : JvmProfiler.timeStat(s));
        }
        return values;
    }

    static String render(AgentOptions.Format format, Map<Statistic, Object> values) {
        return format == AgentOptions.Format.TABLE ? table(values) : line(values);
    }

    /** jvmprof-agent: report uptime=12.3s GcCount=4 GcDuration{count=4 min=1 ...} ... */
    static String line(Map<Statistic, Object> values) {
        StringBuilder b = new StringBuilder(header());
        for (Map.Entry<Statistic, Object> e : values.entrySet()) {
            b.append(' ').append(Names.of(e.getKey()));
            if (e.getValue() instanceof StatData) {
                b.append('{').append(e.getValue()).append('}');
            } else {
                b.append('=').append(e.getValue());
            }
        }
        return b.append('\n').toString();
    }

    static String table(Map<Statistic, Object> values) {
        StringBuilder b = new StringBuilder(header()).append('\n');
        b.append(String.format(Locale.ROOT, "  %-16s %3s %10s %9s %10s %9s %10s %11s%n",
                "statistic", "id", "count", "min ms", "mean ms", "max ms", "stddev ms", "total ms"));
        for (Map.Entry<Statistic, Object> e : values.entrySet()) {
            Statistic s = e.getKey();
            if (e.getValue() instanceof StatData) {
                StatData d = (StatData) e.getValue();
                if (d.isEmpty()) {
                    b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10s %9s %10s %11s%n",
                            Names.of(s), s.id(), 0, "-", "-", "-", "-", "-"));
                } else {
                    b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10.2f %9d %10.2f %11d%n",
                            Names.of(s), s.id(), d.count(), d.hasMin() ? Long.toString(d.min()) : "-",
                            d.mean(), d.max(), d.stddev(), d.total()));
                }
            } else {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d%n", Names.of(s), s.id(), (Long) e.getValue()));
            }
        }
        return b.toString();
    }

    private static String header() {
        double uptime = ManagementFactory.getRuntimeMXBean().getUptime() / 1000.0;
        return String.format(Locale.ROOT, "%s uptime=%.1fs", PREFIX, uptime);
    }
}
