package promapp;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.agent.PauseNames;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A profiled application driven line by line on standard input, for the Prometheus tests:
 * {@code waits N THREADS} makes N timed monitor waits over that many threads, {@code churn}
 * collects garbage and starts threads, {@code count} prints what the JVM itself holds (its
 * wait count and the p99 of its wait times, read in-process), {@code ping} answers;
 * {@code near N} holds files until N descriptors are left, {@code opens N} opens N more at once,
 * {@code exhaust} fills the heap and lets it go at the next line ({@code free}). It ends when
 * standard input does.
 */
public final class PromApp {
    private static final AtomicLong OWN_WAITS = new AtomicLong();

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        say("ready");
        for (String line; (line = in.readLine()) != null; ) {
            String[] w = line.trim().split("\\s+");
            switch (w[0]) {
                case "waits" -> waits(Integer.parseInt(w[1]), Integer.parseInt(w[2]));
                case "churn" -> churn();
                case "count" -> count();
                case "pauses" -> pauses();
                case "ping" -> say("pong");
                case "hold" -> hold();
                case "release" -> release();
                case "near" -> near(Integer.parseInt(w[1]));
                case "opens" -> opens(Integer.parseInt(w[1]));
                case "exhaust" -> exhaust();
                default -> say("unknown command " + line);
            }
        }
    }

    private static final List<java.io.FileInputStream> HELD = new ArrayList<>();

    /** Opens files until the process has no descriptor left, as a leaking application would. */
    private static void hold() {
        try {
            while (true) HELD.add(new java.io.FileInputStream("/proc/self/stat"));
        } catch (java.io.IOException e) {
            say("held " + HELD.size() + " (" + e.getMessage() + ")");
        }
    }

    /** Opens files until only {@code free} descriptors are left below the process's limit. */
    private static void near(int free) throws java.io.IOException {
        long limit = ((com.sun.management.UnixOperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean()).getMaxFileDescriptorCount();
        while (openDescriptors() < limit - free) HELD.add(new java.io.FileInputStream("/proc/self/stat"));
        say("near " + openDescriptors() + " of " + limit);
    }

    private static long openDescriptors() throws java.io.IOException {
        try (var fds = java.nio.file.Files.list(java.nio.file.Path.of("/proc/self/fd"))) {
            return fds.count() - 1;  // less the listing's own
        }
    }

    /** Opens n files at once, as the application's own work would, and closes them: "opened K of N (first failure)". */
    private static void opens(int n) throws java.io.IOException {
        List<java.io.FileInputStream> files = new ArrayList<>();
        String failure = "";
        for (int i = 0; i < n; i++) {
            try {
                files.add(new java.io.FileInputStream("/proc/self/stat"));
            } catch (java.io.IOException e) {
                if (failure.isEmpty()) failure = " (" + e.getMessage() + ")";
            }
        }
        for (java.io.FileInputStream f : files) f.close();
        say("opened " + files.size() + " of " + n + failure);
    }

    private static final List<Object> FILLED = new ArrayList<>(1 << 16);
    private static volatile byte[] reserve;

    /** Fills the heap to its last bytes and holds it full: every allocation of another thread fails. */
    private static void exhaust() {
        // The next line, "free", is read from the descriptor itself, one byte at a time: a line
        // read as a String, or a buffer a stream makes lazily, would have to allocate in the full
        // heap, where the JVM's own threads race for its last bytes.
        java.io.FileInputStream raw = new java.io.FileInputStream(java.io.FileDescriptor.in);
        reserve = new byte[4096];  // let go to say so
        for (int size = 1 << 20; size >= 16; size /= 4) {
            try {
                while (true) FILLED.add(new byte[size]);
            } catch (OutOfMemoryError e) {
                // this size no longer fits: the next smaller one
            }
        }
        reserve = null;
        say("exhausted");
        try {
            for (int c = 0; c != '\n' && c != -1; ) c = raw.read();
        } catch (java.io.IOException e) {
            // the driver went away: let go all the same
        }
        FILLED.clear();
        System.gc();
        say("freed");
    }

    private static void release() throws java.io.IOException {
        for (java.io.FileInputStream f : HELD) f.close();
        HELD.clear();
        say("released");
    }

    /**
     * Timed waits that nobody notifies: each lasts its timeout. Mostly 1 ms, one in ten 4 ms and
     * one in fifty 20 ms, so the 99th percentile lies in the slow group.
     */
    private static void waits(int n, int threads) throws InterruptedException {
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            int share = n / threads + (t < n % threads ? 1 : 0);
            long seed = t;
            Thread worker = new Thread(() -> {
                Object lock = new Object();
                SplittableRandom random = new SplittableRandom(seed);
                for (int i = 0; i < share; i++) {
                    int r = random.nextInt(50);
                    long millis = r == 0 ? 20 : r < 5 ? 4 : 1;
                    synchronized (lock) {
                        try {
                            lock.wait(millis);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                    OWN_WAITS.incrementAndGet();
                }
            }, "promapp-waiter-" + t);
            workers.add(worker);
            worker.start();
        }
        for (Thread w : workers) w.join();
        say("waited " + OWN_WAITS.get());
    }

    private static volatile Object sink;

    private static void churn() throws InterruptedException {
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 20_000; j++) sink = new byte[256];
            System.gc();
        }
        for (int i = 0; i < 10; i++) {
            Thread t = new Thread(() -> sink = new Object());
            t.start();
            t.join();
        }
        say("churned");
    }

    /**
     * "count gcs=N waits=N timed=N p99us=N own=N sum=N max=N buckets=i:n,...": the collection
     * count, the wait count and the wait time distribution.
     */
    private static void count() {
        Distribution d = JvmProfiler.distribution(Statistic.MONITOR_WAIT_TIME);
        StringBuilder buckets = new StringBuilder();
        for (int i = 0; i < Distribution.BUCKETS; i++) {
            if (d.bucketCount(i) == 0) continue;
            if (buckets.length() > 0) buckets.append(',');
            buckets.append(i).append(':').append(d.bucketCount(i));
        }
        say("count gcs=" + JvmProfiler.counter(Statistic.GC_COUNT) + " waits=" + JvmProfiler.counter(Statistic.MONITOR_WAITS) + " timed=" + d.count() + " p99us=" + d.p99()
                + " own=" + OWN_WAITS.get() + " sum=" + d.sumMicros() + " max=" + d.maxMicros() + " buckets=" + buckets);
    }

    /**
     * "pauses count=N p50us=N p99us=N beans=name:count;... kinds=gc|action|cause:count;...": the
     * pauses the profiler has named so far, merged (their count and percentiles) and by kind, and
     * each collector bean's own count.
     */
    private static void pauses() {
        // The companion names the pauses; its namer is this JVM's.
        Snapshot s = PauseNames.jvm().named(JvmProfiler.snapshot(EnumSet.of(Statistic.GC_DURATION)));
        long[] merged = new long[Distribution.BUCKETS];
        long sum = 0;
        long max = 0;
        StringBuilder kinds = new StringBuilder();
        for (var e : s.pauses().entrySet()) {
            Distribution d = e.getValue();
            for (int i = 0; i < Distribution.BUCKETS; i++) merged[i] += d.bucketCount(i);
            sum += d.sumMicros();
            max = Math.max(max, d.max());
            PauseKind k = e.getKey();
            kinds.append(k.collector()).append('|').append(k.action()).append('|').append(k.cause()).append(':').append(d.count()).append(';');
        }
        Distribution all = new Distribution(merged, sum, max);
        StringBuilder beans = new StringBuilder();
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) {
            beans.append(b.getName()).append(':').append(b.getCollectionCount()).append(';');
        }
        say("pauses count=" + all.count() + " p50us=" + all.p50() + " p99us=" + all.p99() + " beans=" + beans + " kinds=" + kinds);
    }

    private static void say(String text) {
        System.out.println("promapp: " + text);
        System.out.flush();
    }
}
