package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.SafepointOperation;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.Arrays;
import java.util.List;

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
        StringBuilder b = new StringBuilder(1024);
        header(b, snapshot);
        for (Statistic s : snapshot.statistics()) {
            b.append(' ').append(Names.of(s));
            switch (s.kind()) {
                case COUNTER -> b.append('=').append(snapshot.counter(s));
                case TIME -> {
                    b.append('{');
                    withUnits(b, snapshot.timeStat(s));
                    Distribution h = distribution(snapshot, s);
                    if (h != null) b.append(" p50us=").append(h.p50()).append(" p99us=").append(h.p99()).append(" maxus=").append(h.max());
                    b.append('}');
                }
                case TABLE -> b.append('{').append(classes(snapshot.table(s), LINE_CLASSES)).append('}');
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
    private static void withUnits(StringBuilder b, StatData d) {
        if (d.isEmpty()) {
            b.append("count=0");
            return;
        }
        b.append("count=").append(d.count()).append(" min=");
        if (d.hasMin()) {
            b.append(d.min()).append("ms");
        } else {
            b.append('-');
        }
        b.append(" mean=");
        Digits.fixed(b, d.mean(), 3);
        b.append("ms max=").append(d.max()).append("ms stddev=");
        Digits.fixed(b, d.stddev(), 3);
        b.append("ms total=").append(d.total()).append("ms");
    }

    /** The width of the table's first column: the longest statistic name, so that every row lines up. */
    static final int NAME_WIDTH = Arrays.stream(Statistic.values()).mapToInt(s -> Names.of(s).length()).max().orElse(0);
    /** The table's columns: their widths, left-aligned when negative (the name), right-aligned otherwise. */
    private static final int[] COLUMNS = {-NAME_WIDTH, 3, 10, 9, 10, 9, 10, 11, 9, 9, 10};
    private static final String[] HEADS = {"statistic", "id", "count", "min ms", "mean ms", "max ms", "stddev ms", "total ms",
        "p50 us", "p99 us", "max us"};
    private static final int[] PAUSE_COLUMNS = {-70, 10, 9, 9, 10};
    private static final int[] CLASS_COLUMNS = {-40, 10, 12, 10};
    private static final int[] OPERATION_COLUMNS = {-40, 10, 9, 9, 10, 9, 9, 10};
    private static final String[] OPERATION_HEADS = {"safepoint operation", "safepoints", "to p50", "to p99", "to max us",
        "at p50", "at p99", "at max us"};
    private static final String NL = System.lineSeparator();

    static String table(Snapshot snapshot) {
        StringBuilder b = new StringBuilder(2048);
        header(b, snapshot);
        b.append('\n').append(' ');
        for (int c = 0; c < HEADS.length; c++) cell(b.append(' '), COLUMNS[c], HEADS[c]);
        b.append(NL);
        for (Statistic s : snapshot.statistics()) {
            cell(b.append("  "), COLUMNS[0], Names.of(s));
            cell(b.append(' '), COLUMNS[1], s.id());
            if (s.kind() != Statistic.Kind.TIME) {
                long count = s.kind() == Statistic.Kind.TABLE ? snapshot.table(s).totalCount() : snapshot.counter(s);
                cell(b.append(' '), COLUMNS[2], count).append(NL);
                continue;
            }
            StatData d = snapshot.timeStat(s);
            Distribution h = distribution(snapshot, s);
            if (d.isEmpty()) {
                cell(b.append(' '), COLUMNS[2], 0);
                for (int c = 3; c < COLUMNS.length; c++) cell(b.append(' '), COLUMNS[c], "-");
            } else {
                cell(b.append(' '), COLUMNS[2], d.count());
                if (d.hasMin()) {
                    cell(b.append(' '), COLUMNS[3], d.min());
                } else {
                    cell(b.append(' '), COLUMNS[3], "-");
                }
                hundredths(b.append(' '), COLUMNS[4], d.mean());
                cell(b.append(' '), COLUMNS[5], d.max());
                hundredths(b.append(' '), COLUMNS[6], d.stddev());
                cell(b.append(' '), COLUMNS[7], d.total());
                if (h == null) {
                    for (int c = 8; c < COLUMNS.length; c++) cell(b.append(' '), COLUMNS[c], "-");
                } else {
                    cell(b.append(' '), COLUMNS[8], h.p50());
                    cell(b.append(' '), COLUMNS[9], h.p99());
                    cell(b.append(' '), COLUMNS[10], h.max());
                }
            }
            b.append(NL);
        }
        if (!snapshot.pauses().isEmpty()) {
            b.append("  pauses by collector / action / cause:\n");
            snapshot.pauses().forEach((kind, d) -> {
                cell(b.append("    "), PAUSE_COLUMNS[0], kind.toString());
                cell(b.append(' '), PAUSE_COLUMNS[1], d.count());
                cell(b.append(' '), PAUSE_COLUMNS[2], d.p50());
                cell(b.append(' '), PAUSE_COLUMNS[3], d.p99());
                cell(b.append(' '), PAUSE_COLUMNS[4], d.max()).append(NL);
            });
        }
        if (snapshot.safepointOperations().values().stream().anyMatch(o -> o.safepoints() > 0 || !o.toSafepoint().isEmpty()
                || !o.atSafepoint().isEmpty())) {
            // After a blank line, as the classes: one row per VM operation.
            b.append(NL);
            for (int i = 0; i < OPERATION_HEADS.length; i++) {
                cell(b.append(i == 0 ? "  " : " "), OPERATION_COLUMNS[i], OPERATION_HEADS[i]);
            }
            b.append(NL);
            for (SafepointOperation o : snapshot.safepointOperations().values()) {
                cell(b.append("  "), OPERATION_COLUMNS[0], o.name());
                cell(b.append(' '), OPERATION_COLUMNS[1], o.safepoints());
                int c = 2;
                for (Distribution d : new Distribution[] {o.toSafepoint(), o.atSafepoint()}) {
                    for (long v : new long[] {d.p50(), d.p99(), d.max()}) {
                        if (d.isEmpty()) cell(b.append(' '), OPERATION_COLUMNS[c++], "-");
                        else cell(b.append(' '), OPERATION_COLUMNS[c++], v);
                    }
                }
                b.append(NL);
            }
        }
        for (Statistic s : snapshot.statistics()) {
            if (s.kind() == Statistic.Kind.TABLE) classTable(b, s, snapshot.table(s).top(ContendedClasses.SHOWN));
        }
        return b.toString();
    }

    // A table's rows after a blank line (the rows above are one per statistic); nothing while it is empty.
    private static void classTable(StringBuilder b, Statistic s, ContendedClasses t) {
        boolean parks = s == Statistic.PARKED_CLASSES;
        if (t.totalCount() > 0) {
            b.append(NL);
            // As wide as the longest class name shown, 40 at least, so that the numbers line up.
            int width = Math.max(-CLASS_COLUMNS[0], t.entries().stream().mapToInt(e -> e.name().length()).max().orElse(0));
            cell(b.append("  "), -width, parks ? "parked class" : "contended class");
            cell(b.append(' '), CLASS_COLUMNS[1], parks ? "parks" : "enters");
            cell(b.append(' '), CLASS_COLUMNS[2], "total us");
            cell(b.append(' '), CLASS_COLUMNS[3], "max us").append(NL);
            for (ContendedClasses.Entry e : t.entries()) {
                cell(b.append("  "), -width, e.name());
                cell(b.append(' '), CLASS_COLUMNS[1], e.count());
                cell(b.append(' '), CLASS_COLUMNS[2], e.totalMicros());
                cell(b.append(' '), CLASS_COLUMNS[3], e.maxMicros()).append(NL);
            }
        }
    }

    // A cell appended where it goes, padded to its column as %-Ns or %Ns would pad it.
    private static StringBuilder cell(StringBuilder b, int width, String text) {
        int at = b.length();
        return pad(b.append(text), at, width);
    }

    private static StringBuilder cell(StringBuilder b, int width, long v) {
        int at = b.length();
        return pad(b.append(v), at, width);
    }

    // As %N.2f.
    private static StringBuilder hundredths(StringBuilder b, int width, double v) {
        int at = b.length();
        Digits.fixed(b, v, 2);
        return pad(b, at, width);
    }

    private static final char[] SPACES = " ".repeat(80).toCharArray();

    // The text from at on, padded to the column's width: after it when the column is left-aligned, before it otherwise.
    private static StringBuilder pad(StringBuilder b, int at, int width) {
        int n = Math.min(Math.abs(width) - (b.length() - at), SPACES.length);
        if (n <= 0) return b;
        return width < 0 ? b.append(SPACES, 0, n) : b.insert(at, SPACES, 0, n);
    }

    // The distribution when the snapshot holds one with samples; a record without samples shows none either.
    private static Distribution distribution(Snapshot snapshot, Statistic s) {
        Distribution h = snapshot.distributions().get(s);
        return h == null || h.isEmpty() ? null : h;
    }

    private static void header(StringBuilder b, Snapshot snapshot) {
        b.append(PREFIX).append(" uptime=");
        Digits.fixed(b, snapshot.uptime().toMillis() / 1000.0, 1);
        b.append('s');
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
