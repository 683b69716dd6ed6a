package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.agent.PauseNames;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.EnumSet;
import java.util.List;
import launcher.Check;
import launcher.GcLog;

/** Collections counted and timed against the JVM's collector beans, and the pauses named by them. */
final class CollectionScenarios {
    private CollectionScenarios() {}

    private static volatile Object sink;

    private static void gc(String[] args) {
        GcRule rule = GcRule.valueOf(args[0]);
        List<GarbageCollectorMXBean> beans = ManagementFactory.getGarbageCollectorMXBeans();
        System.gc();
        // The typed switch makes the same level call; the companion's namer names the pauses by the JVM's notifications.
        PauseNames.jvm().follow(true);
        JvmProfiler.setEnabled(Category.GC, EnumSet.of(Statistic.GC_COUNT, Statistic.GC_INTERVAL, Statistic.GC_DURATION));
        long[] c0 = new long[beans.size()];
        long[] t0 = new long[beans.size()];
        for (int i = 0; i < beans.size(); i++) {
            c0[i] = beans.get(i).getCollectionCount();
            t0[i] = beans.get(i).getCollectionTime();
        }
        // Short-lived garbage for young collections, a small live set, and explicit collections.
        Object[] live = new Object[256];
        for (int i = 0; i < 60_000; i++) {
            byte[] b = new byte[4096];
            sink = b;
            if ((i & 255) == 0) live[(i >> 8) & 255] = b;
            if (i % 20_000 == 19_999) System.gc();
        }
        // A concurrent collector may pause on its own: read when no pause is under way (every
        // start has its finish) and the beans did not move across the agent's reads.
        long n = 0;
        StatData duration = null;
        StatData interval = null;
        for (int attempt = 0; attempt < 50; attempt++) {
            long before = GcLog.beanCollections();
            n = get(11);
            duration = stat(13);
            interval = stat(12);
            if (before == GcLog.beanCollections() && duration.count() == n && interval.count() == n) break;
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
        long beanCount = 0;
        long beanTime = 0;
        long pauseCount = 0;
        for (int i = 0; i < beans.size(); i++) {
            long dc = beans.get(i).getCollectionCount() - c0[i];
            long dt = beans.get(i).getCollectionTime() - t0[i];
            if (beans.get(i).getName().contains("Pauses")) pauseCount += dc;
            Check.report(String.format("bean %-22s collections %4d  time %5d ms", beans.get(i).getName(), dc, dt));
            beanCount += dc;
            beanTime += dt;
        }
        Check.report(String.format("agent: collections %d  duration {%s}  interval {%s}", n, duration, interval));
        Check.report(String.format("agent vs beans: count %d vs %d, duration total %d vs %d ms",
                n, beanCount, duration.total(), beanTime));
        check.that(n > 0, "collections were counted");
        check.equal(n, interval.count(), "one interval sample per collection start");
        switch (rule) {
            case PAUSE_BEANS -> check.equal(pauseCount, n, "collections vs the beans that count pauses");
            case AT_MOST_PAUSE_BEANS ->
                check.that(n <= pauseCount && n > 0, "collections " + n + " at most the paused beans' " + pauseCount);
            case AT_MOST_BEANS -> check.that(n <= beanCount && n > 0, "collections " + n + " at most the beans' " + beanCount);
            case AT_LEAST_BEANS -> check.that(n >= beanCount, "collections " + n + " at least the beans' " + beanCount);
            case EXACT, EXACT_TIME ->
                check.equal(beanCount, n, "collections counted by the agent vs the beans over the same window");
        }
        check.equal(n, duration.count(), "one duration sample per collection");
        if (rule == GcRule.EXACT_TIME) {
            // Each agent sample is a difference of two millisecond readings: off by under 1 ms.
            check.within(n + 1, beanTime, duration.total(), "duration total vs the beans' collection time");
        }
        namedPausesMatchEachBean(beans, c0, rule);
    }

    /**
     * The pauses by collector, action and cause: every pause named or counted as unnamed, and the
     * pauses named by each collector as many as its bean counted (a cycle bean names no pause).
     */
    private static void namedPausesMatchEachBean(List<GarbageCollectorMXBean> beans, long[] c0, GcRule rule) {
        for (int attempt = 0; attempt < 20; attempt++) {
            // Each bean's count is read before the wait, and holds only if no collection came
            // before the snapshot was read: a collection meanwhile starts the round again.
            long[] seen = new long[beans.size()];
            for (int i = 0; i < beans.size(); i++) seen[i] = beans.get(i).getCollectionCount();
            sleep(PAUSE_SETTLE_MILLIS);
            Snapshot s = PauseNames.jvm().named(JvmProfiler.snapshot(EnumSet.of(Statistic.GC_DURATION)));
            boolean still = true;
            for (int i = 0; i < beans.size(); i++) still &= seen[i] == beans.get(i).getCollectionCount();
            if (!still) continue;
            long named = 0;
            for (var e : s.pauses().entrySet()) {
                Check.report(String.format("agent pauses %-70s %s", e.getKey(), e.getValue()));
                named += e.getValue().count();
            }
            check.equal(s.distribution(Statistic.GC_DURATION).count(), named, "pauses by kind vs all pauses");
            for (int i = 0; i < beans.size(); i++) {
                String name = beans.get(i).getName();
                long bean = seen[i] - c0[i];
                long mine = s.pauses().entrySet().stream().filter(e -> e.getKey().isOf(name)).mapToLong(e -> e.getValue().count()).sum();
                if (name.endsWith(" Cycles")) {
                    check.equal(0L, mine, "pauses named by " + name);
                } else if (rule == GcRule.AT_MOST_PAUSE_BEANS) {
                    // JDK 17's ZGC Pauses bean counts pauses that send no collection events.
                    check.that(mine <= bean && mine > 0, name + ": " + mine + " pauses named, at most the bean's " + bean);
                } else {
                    check.equal(bean, mine, "pauses named by " + name + " vs its bean");
                }
            }
            return;
        }
        check.fail("the beans never stood still for the pauses by kind");
    }


    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }
}
