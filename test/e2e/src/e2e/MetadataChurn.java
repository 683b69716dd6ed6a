package e2e;

import static e2e.Child.get;
import static e2e.Child.level;
import static e2e.Child.stat;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.lang.reflect.Proxy;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.stream.IntStream;
import launcher.Check;
import launcher.GcLog;

/**
 * Collections started for the metadata threshold, which HotSpot reports with nested event pairs
 * on some collectors, counted against the JVM's own log. Proxy classes in fresh class loaders
 * fill the metaspace (the JVM runs with a small -XX:MetaspaceSize) until a collection unloads
 * them. Each window switches one set of the collection statistics on, churns until the log shows
 * a few such collections, and compares once neither the agent nor the log moves any more.
 */
final class MetadataChurn {
    static final String CAUSE = "Metadata GC Threshold";
    static final int WANTED = 2;  // collections for the metadata threshold per window
    private static volatile Object sink;

    private final Check check;
    private final GcLog log;

    MetadataChurn(Check check, Path logFile) {
        this.check = check;
        this.log = new GcLog(logFile);
    }

    void run() throws InterruptedException {
        for (int[] ids : List.of(new int[] {11}, new int[] {12}, new int[] {13}, new int[] {11, 12, 13})) window(ids);
    }

    /** The collection statistics as read together. */
    record Reading(long count, StatData interval, StatData duration) {
        static Reading now() {
            return new Reading(get(11), stat(12), stat(13));
        }
    }

    private void window(int[] ids) throws InterruptedException {
        String what = "with " + Arrays.toString(ids) + " on";
        int from = open(ids);
        long beans0 = GcLog.beanCollections();
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        int loaders = 0;
        while (System.nanoTime() < deadline) {
            for (int i = 0; i < 50; i++, loaders++) proxyInFreshLoader();
            List<String> lines = log.lines();
            if (GcLog.window(lines, from, lines.size()).pauses(CAUSE) >= WANTED) break;
        }
        List<String> lines = settle();
        Reading r = Reading.now();
        long beans = GcLog.beanCollections() - beans0;
        level(JvmpiJni.CATEGORY_GC);

        GcLog.Window w = GcLog.window(lines, from, lines.size());
        long pairs = w.pairs();
        Check.report(String.format("%s: %d proxy classes; log %s", what, loaders, w.summary()));
        Check.report(String.format("%s: log %d pauses (%d for the metadata threshold), %d event pairs; "
                + "beans %d; agent count %d, interval {%s}, duration {%s}; pause time %.1f ms, safepoints %.1f ms",
                what, w.pauses(), w.pauses(CAUSE), pairs, beans, r.count(), r.interval(), r.duration(),
                w.pauseMillis(), w.safepointMillis()));
        check.that(w.pauses(CAUSE) >= 1, what + ": the workload made no collection for the metadata threshold");
        boolean durations = IntStream.of(ids).anyMatch(id -> id == 13);
        for (int id : ids) {
            switch (id) {
                case 11 -> check.equal(pairs, r.count(), what + ": collections vs the JVM's log");
                case 12 -> check.equal(pairs, r.interval().count(), what + ": interval samples vs the JVM's log");
                case 13 -> check.equal(pairs, r.duration().count(), what + ": duration samples vs the JVM's log");
                default -> throw new IllegalArgumentException("not a collection statistic: " + id);
            }
        }
        if (durations) {
            // A pause runs from its outermost start to its outermost finish, inside its safepoint and
            // around the collector's own pause; each sample is whole milliseconds, off by under 1.
            long total = r.duration().total();
            check.that(total >= Math.floor(w.pauseMillis()) - pairs && total <= Math.ceil(w.safepointMillis()) + pairs,
                    String.format("%s: duration total %d ms outside the log's pauses %.1f ms and safepoints %.1f ms"
                            + " (+/- 1 ms per pause)", what, total, w.pauseMillis(), w.safepointMillis()));
        } else {
            check.that(r.duration().equals(StatData.EMPTY), what + ": the duration stays empty while 13 is off: " + r.duration());
        }
    }

    /** Switches ids on while no collection is under way; returns the log line the window starts at. */
    private int open(int[] ids) throws InterruptedException {
        for (int attempt = 0; attempt < 200; attempt++) {
            List<String> before = log.lines();
            if (!GcLog.pending(before)) {
                level(JvmpiJni.CATEGORY_GC, ids);
                // A collection that ran meanwhile may have met the switch half-way: start again.
                if (log.lines().size() == before.size()) return before.size();
                level(JvmpiJni.CATEGORY_GC);
            }
            Thread.sleep(10);
        }
        check.fail("no moment without a collection to switch on at");
        return log.lines().size();
    }

    /**
     * The log once the agent's values and the log stay as they are over 50 ms, with every pause
     * closed by its safepoint line: no collection is under way then.
     */
    private List<String> settle() throws InterruptedException {
        for (int attempt = 0; attempt < 100; attempt++) {
            Reading before = Reading.now();
            Thread.sleep(50);
            List<String> lines = log.lines();
            if (before.equals(Reading.now()) && !GcLog.pending(lines) && log.lines().size() == lines.size()) return lines;
        }
        check.fail("the collections never settled");
        return log.lines();
    }

    /** A proxy class of two interfaces with many methods, defined in a class loader of its own. */
    private static void proxyInFreshLoader() {
        ClassLoader loader = new ClassLoader(MetadataChurn.class.getClassLoader()) {};
        sink = Proxy.newProxyInstance(loader, new Class<?>[] {List.class, ScheduledExecutorService.class},
                (proxy, method, args) -> null);
    }
}
