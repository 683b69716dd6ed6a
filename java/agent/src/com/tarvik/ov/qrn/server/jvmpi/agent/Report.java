package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.List;
import java.util.Locale;

/**
 * The report on standard output: one line, or a table, of every statistic in a snapshot. Time
 * statistics show the agent's millisecond record and, from their distribution, p50, p99 and the
 * largest sample in microseconds, written "us": standard output may not take a "µ". The contended
 * classes show each class's enters, their total and longest time blocked in microseconds.
 */
final class Report {
    static final String PREFIX = "jvmprof-agent: report";

    private Report() {}

    static String render(AgentOptions.Format format, Snapshot snapshot) {
        return switch (format) {
            case LINE -> line(snapshot);
            case TABLE -> table(snapshot);
        };
    }

    /** jvmprof-agent: report uptime=12.3s GcCount=4 GcDuration{count=4 min=1ms ... p50us=812 p99us=1203 maxus=1340} ... */
    static String line(Snapshot snapshot) {
        StringBuilder b = new StringBuilder(header(snapshot));
        for (Statistic s : snapshot.statistics()) {
            b.append(' ').append(Names.of(s));
            switch (s.kind()) {
                case COUNTER -> b.append('=').append(snapshot.counter(s));
                case TIME -> {
                    b.append('{').append(withUnits(snapshot.timeStat(s)));
                    Distribution h = distribution(snapshot, s);
                    if (h != null) b.append(" p50us=").append(h.p50()).append(" p99us=").append(h.p99()).append(" maxus=").append(h.max());
                    b.append('}');
                }
                case TABLE -> b.append('{').append(classes(snapshot.contendedClasses(), LINE_CLASSES)).append('}');
            }
        }
        return b.append('\n').toString();
    }

    /** How many contended classes the line names; the table names all that the snapshot holds. */
    static final int LINE_CLASSES = 5;

    /** count=7 com.example.Cache=5/812us/max=400us java.lang.Object=2/30us/max=20us others=0; count=0 without enters. */
    private static String classes(ContendedClasses t, int shown) {
        if (t.totalCount() == 0) return "count=0";
        StringBuilder b = new StringBuilder("count=").append(t.totalCount());
        List<ContendedClasses.Entry> named = t.classes();
        ContendedClasses.Entry others = t.others();
        for (int i = 0; i < named.size(); i++) {
            if (i < shown) {
                ContendedClasses.Entry e = named.get(i);
                b.append(' ').append(e.name()).append('=').append(e.count()).append('/').append(e.totalMicros())
                        .append("us/max=").append(e.maxMicros()).append("us");
            } else {
                others = new ContendedClasses.Entry(others.name(), others.count() + named.get(i).count(),
                        others.totalMicros() + named.get(i).totalMicros(), Math.max(others.maxMicros(), named.get(i).maxMicros()));
            }
        }
        return b.append(" others=").append(others.count()).toString();
    }

    /** count=3 min=10ms mean=60.667ms max=162ms stddev=71.653ms total=182ms; count=0 without samples. */
    private static String withUnits(StatData d) {
        if (d.isEmpty()) return "count=0";
        return String.format(Locale.ROOT, "count=%d min=%s mean=%.3fms max=%dms stddev=%.3fms total=%dms",
                d.count(), d.hasMin() ? d.min() + "ms" : "-", d.mean(), d.max(), d.stddev(), d.total());
    }

    static String table(Snapshot snapshot) {
        StringBuilder b = new StringBuilder(header(snapshot)).append('\n');
        b.append(String.format(Locale.ROOT, "  %-16s %3s %10s %9s %10s %9s %10s %11s %9s %9s %10s%n",
                "statistic", "id", "count", "min ms", "mean ms", "max ms", "stddev ms", "total ms", "p50 us", "p99 us", "max us"));
        for (Statistic s : snapshot.statistics()) {
            if (s.kind() == Statistic.Kind.TABLE) {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d%n", Names.of(s), s.id(),
                        snapshot.contendedClasses().totalCount()));
                continue;
            }
            if (s.kind() == Statistic.Kind.COUNTER) {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d%n", Names.of(s), s.id(), snapshot.counter(s)));
                continue;
            }
            StatData d = snapshot.timeStat(s);
            Distribution h = distribution(snapshot, s);
            if (d.isEmpty()) {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10s %9s %10s %11s %9s %9s %10s%n",
                        Names.of(s), s.id(), 0, "-", "-", "-", "-", "-", "-", "-", "-"));
            } else {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10.2f %9d %10.2f %11d %9s %9s %10s%n",
                        Names.of(s), s.id(), d.count(), d.hasMin() ? Long.toString(d.min()) : "-",
                        d.mean(), d.max(), d.stddev(), d.total(), h == null ? "-" : Long.toString(h.p50()),
                        h == null ? "-" : Long.toString(h.p99()), h == null ? "-" : Long.toString(h.max())));
            }
        }
        if (!snapshot.pauses().isEmpty()) {
            b.append("  pauses by collector / action / cause:\n");
            snapshot.pauses().forEach((kind, d) -> b.append(String.format(Locale.ROOT, "    %-70s %10d %9d %9d %10d%n",
                    kind, d.count(), d.p50(), d.p99(), d.max())));
        }
        ContendedClasses t = snapshot.contendedClasses() == null ? null : snapshot.contendedClasses().top(ContendedClasses.SHOWN);
        if (t != null && t.totalCount() > 0) {
            // After a blank line: the rows above are one per statistic.
            b.append(System.lineSeparator());
            b.append(String.format(Locale.ROOT, "  %-40s %10s %12s %10s%n", "contended class", "enters", "total us", "max us"));
            for (ContendedClasses.Entry e : t.entries()) {
                b.append(String.format(Locale.ROOT, "  %-40s %10d %12d %10d%n", e.name(), e.count(), e.totalMicros(),
                        e.maxMicros()));
            }
        }
        return b.toString();
    }

    // The distribution when the snapshot holds one with samples; a record without samples shows none either.
    private static Distribution distribution(Snapshot snapshot, Statistic s) {
        Distribution h = snapshot.distributions().get(s);
        return h == null || h.isEmpty() ? null : h;
    }

    private static String header(Snapshot snapshot) {
        return String.format(Locale.ROOT, "%s uptime=%.1fs", PREFIX, snapshot.uptime().toMillis() / 1000.0);
    }

    /** The report as a periodic output, on standard output. */
    record Printer(AgentOptions.Format format) implements Periodic.View {
        @Override
        public void render(Snapshot snapshot, boolean atExit) {
            System.out.print(Report.render(format, snapshot));
            System.out.flush();
        }

        @Override
        public String name() {
            return "report";
        }
    }
}
