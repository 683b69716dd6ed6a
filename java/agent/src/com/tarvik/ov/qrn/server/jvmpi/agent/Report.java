package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.Locale;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/** The report on standard output: one line, or a table, of every statistic in a snapshot. */
final class Report {
    static final String PREFIX = "jvmprof-agent: report";

    private Report() {}

    static String render(AgentOptions.Format format, Snapshot snapshot) {
        return switch (format) {
            case LINE -> line(snapshot);
            case TABLE -> table(snapshot);
        };
    }

    /** jvmprof-agent: report uptime=12.3s GcCount=4 GcDuration{count=4 min=1ms ...} ... */
    static String line(Snapshot snapshot) {
        StringBuilder b = new StringBuilder(header(snapshot));
        for (Statistic s : snapshot.statistics()) {
            b.append(' ').append(Names.of(s));
            switch (s.kind()) {
                case COUNTER -> b.append('=').append(snapshot.counter(s));
                case TIME -> b.append('{').append(withUnits(snapshot.timeStat(s))).append('}');
            }
        }
        return b.append('\n').toString();
    }

    /** count=3 min=10ms mean=60.667ms max=162ms stddev=71.653ms total=182ms; count=0 without samples. */
    private static String withUnits(StatData d) {
        if (d.isEmpty()) return "count=0";
        return String.format(Locale.ROOT, "count=%d min=%s mean=%.3fms max=%dms stddev=%.3fms total=%dms",
                d.count(), d.hasMin() ? d.min() + "ms" : "-", d.mean(), d.max(), d.stddev(), d.total());
    }

    static String table(Snapshot snapshot) {
        StringBuilder b = new StringBuilder(header(snapshot)).append('\n');
        b.append(String.format(Locale.ROOT, "  %-16s %3s %10s %9s %10s %9s %10s %11s%n",
                "statistic", "id", "count", "min ms", "mean ms", "max ms", "stddev ms", "total ms"));
        for (Statistic s : snapshot.statistics()) {
            if (s.kind() == Statistic.Kind.COUNTER) {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d%n", Names.of(s), s.id(), snapshot.counter(s)));
                continue;
            }
            StatData d = snapshot.timeStat(s);
            if (d.isEmpty()) {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10s %9s %10s %11s%n",
                        Names.of(s), s.id(), 0, "-", "-", "-", "-", "-"));
            } else {
                b.append(String.format(Locale.ROOT, "  %-16s %3d %10d %9s %10.2f %9d %10.2f %11d%n",
                        Names.of(s), s.id(), d.count(), d.hasMin() ? Long.toString(d.min()) : "-",
                        d.mean(), d.max(), d.stddev(), d.total()));
            }
        }
        return b.toString();
    }

    private static String header(Snapshot snapshot) {
        return String.format(Locale.ROOT, "%s uptime=%.1fs", PREFIX, snapshot.uptime().toMillis() / 1000.0);
    }

    /**
     * Prints the report of the enabled statistics every {@code millis} and once more at exit, so
     * that a run shorter than the interval still shows its numbers; the part of the start-up line.
     */
    static String start(Profiler profiler, AgentOptions.Format format, long millis) {
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "jvmprof-report");
            t.setDaemon(true);  // never keeps the application alive
            return t;
        });
        Runnable print = () -> {
            try {
                System.out.print(render(format, profiler.snapshot()));
                System.out.flush();
            } catch (RuntimeException e) {
                ProfilerAgent.say("report failed: " + e);
            }
        };
        timer.scheduleAtFixedRate(print, millis, millis, TimeUnit.MILLISECONDS);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            timer.shutdownNow();
            print.run();
        }, "jvmprof-report-exit"));
        return "report every " + millis + " ms";
    }
}
