package e2e;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import javax.management.ObjectName;
import launcher.Check;

/**
 * The JVM under test for the safepoints: the agent follows them while a workload makes
 * collections, full collections, thread dumps and deoptimisations (or, for "stall", while one
 * thread spins in a counted loop without safepoint polls and thread dumps must wait for it), and
 * its counts, sums and distributions by operation are compared with the JVM's own log of the same
 * window, read from the file the operator's -Xlog output writes. Reports on stderr.
 *
 * <p>Usage: {@code SafepointChild workload|stall|jfr <the JVM's safepoint log>} ("jfr": windows of
 * the workload under the agent and under Flight Recorder, compared), or
 * {@code SafepointChild attach <the JVM's safepoint log> <agent library>}: the workload with the
 * agent loaded into this running JVM by jcmd first.
 */
public final class SafepointChild {
    private static final int[] ALL = {JvmpiStatistics.SAFEPOINTS, JvmpiStatistics.TIME_TO_SAFEPOINT,
        JvmpiStatistics.TIME_AT_SAFEPOINT, JvmpiStatistics.SAFEPOINTS_UNSEEN};
    private static final int TIME = JvmpiStatistics.DISTRIBUTION_OFFSET + Distribution.BUCKETS + 2;

    static volatile Object sink;
    static volatile boolean stop;

    interface Shape { int area(int x); }

    /** One safepoint of the JVM's log: its operation, time to reach it and time at it, in ns. */
    record Line(String operation, long reachingNs, long atNs) {}

    /** What the agent holds for one operation. */
    record Agent(long count, long[] to, long[] at) {}

    public static void main(String[] args) throws Exception {
        Check check = new Check("safepoints " + args[0]);
        if (args[0].equals("attach")) attach(args[2]);
        if (!JvmpiJni.isAgentActive()) Check.skip("no agent");
        if (args[0].equals("jfr")) {
            againstFlightRecorder(check);
            check.exit();
        }
        Path log = Path.of(args[1]);
        String before = vmLog("list");

        JvmProfiler.setEnabled(Category.SAFEPOINT, Category.SAFEPOINT.statistics());
        String during = vmLog("list");
        check.that(during.contains("/proc/self/fd/") && during.contains("safepoint=info"),
                "the agent's output is in the JVM's list while on: " + during);
        int from = lines(log).size();  // the safepoints before are not the agent's
        PerfCounters perf = PerfCounters.ofThisJvm();
        long[] perfFrom = perf == null ? null : perf.safepoints();
        List<Thread> load = args[0].equals("stall") ? stall() : workload(UNBOUNDED);
        Thread.sleep(args[0].equals("stall") ? 2_000 : 3_000);
        stop = true;
        for (Thread t : load) t.join();

        // A still moment: no safepoint in the log for longer than the agent's reader takes to drain
        // its output (50 ms), the agent read within it. A concurrent collector's timer starts cycles
        // of its own meanwhile, so a moment may take a few tries.
        List<Line> window;
        Map<String, Agent> agent;
        long[] perfTo;
        long unseen;
        long total;
        long[] to;
        long[] at;
        int tries = 0;
        for (;;) {
            int n = lines(log).size();
            long[] perfBefore = perf == null ? null : perf.safepoints();
            Thread.sleep(200);
            agent = agentByOperation();
            unseen = JvmpiStatistics.getLong(JvmpiStatistics.SAFEPOINTS_UNSEEN);
            total = JvmpiStatistics.getLong(JvmpiStatistics.SAFEPOINTS);
            to = JvmpiStatistics.read(JvmpiStatistics.TIME_TO_SAFEPOINT, null);
            at = JvmpiStatistics.read(JvmpiStatistics.TIME_AT_SAFEPOINT, null);
            perfTo = perf == null ? null : perf.safepoints();
            window = lines(log);
            if (window.size() == n && (perf == null || Arrays.equals(perfTo, perfBefore))) break;
            if (++tries == 40) {
                check.fail("no still moment of 200 ms in 40 tries");
                break;
            }
        }
        window = window.subList(from, window.size());
        // Another group switched through the same native call leaves the safepoints on as they are.
        JvmProfiler.setEnabled(Category.CONTENTION, List.of(Statistic.MONITOR_CONTENDED_ENTERS));
        check.that(JvmpiStatistics.getLong(JvmpiStatistics.SAFEPOINTS) >= total,
                "switching the contention group keeps the safepoints: " + JvmpiStatistics.getLong(JvmpiStatistics.SAFEPOINTS));
        JvmProfiler.disable(Category.CONTENTION);
        JvmProfiler.disable(Category.SAFEPOINT);
        String after = vmLog("list");

        check.that(before.equals(after), "the JVM's outputs as before: before\n" + before + "\nafter\n" + after);
        check.equal(0, unseen, "safepoints unseen");
        check.equal(window.size(), total, "safepoints, every operation's");
        check.that(window.size() >= 10, "the window holds some safepoints: " + window.size());
        compare(check, "every operation", window, to, at);
        if (perf != null) {
            // The JVM's own counters: the safepoints, and the time to safepoint to the nanosecond.
            check.equal(window.size(), perfTo[0] - perfFrom[0], "sun.rt.safepoints over the window");
            long syncNs = window.stream().mapToLong(Line::reachingNs).sum();
            check.equal(syncNs, perf.nanos(perfTo[1] - perfFrom[1]), "sun.rt.safepointSyncTime over the window, ns");
            Check.report("sun.rt.safepoints " + (perfTo[0] - perfFrom[0]) + ", sun.rt.safepointSyncTime "
                    + perf.nanos(perfTo[1] - perfFrom[1]) / 1000 + " us");
        }

        Map<String, List<Line>> byOperation = new TreeMap<>();
        for (Line l : window) byOperation.computeIfAbsent(l.operation(), k -> new ArrayList<>()).add(l);
        check.equal(byOperation.size(), agent.size(), "operations seen, " + byOperation.keySet() + " against " + agent.keySet());
        for (Map.Entry<String, List<Line>> e : byOperation.entrySet()) {
            Agent a = agent.get(e.getKey());
            if (a == null) {
                check.fail("the agent has no " + e.getKey());
                continue;
            }
            check.equal(e.getValue().size(), a.count(), e.getKey() + " safepoints");
            compare(check, e.getKey(), e.getValue(), a.to(), a.at());
        }
        if (args[0].equals("stall")) {
            // Every thread dump waits for the loop: the time to safepoint is the loop's, tens of ms.
            List<Line> dumps = byOperation.getOrDefault("ThreadDump", List.of());
            long longest = dumps.stream().mapToLong(Line::reachingNs).max().orElse(0);
            Distribution d = distribution(agent.get("ThreadDump").to());
            Check.report("ThreadDump time to safepoint: p50 " + d.p50() + " us, max " + d.max() + " us; the log's longest "
                    + longest / 1000 + " us");
            check.that(d.p50() >= 5_000, "a thread dump's median time to safepoint of at least 5 ms, was " + d.p50() + " us");
            check.equal(longest / 1000, d.max(), "the longest time to safepoint, us");
        }
        check.exit();
    }

    // The workload's safepoints per operation, in windows of the same work: the agent's, Flight
    // Recorder's (its VM operations at threshold 0 that were safepoints; the agent off), the agent's
    // again. Each operation the agent sees often enough to count must be Flight Recorder's too, as
    // often within the two agent windows' own spread and a fifth of their mean.
    private static void againstFlightRecorder(Check check) throws Exception {
        Map<String, Long> first = agentWindow();
        Map<String, Long> recorded = new TreeMap<>();
        Path file = Files.createTempFile("jvmprof-safepoints", ".jfr");
        try (jdk.jfr.Recording rec = new jdk.jfr.Recording()) {
            rec.enable("jdk.ExecuteVMOperation").withThreshold(java.time.Duration.ZERO).withoutStackTrace();
            rec.start();
            window();
            rec.stop();
            rec.dump(file);
            for (jdk.jfr.consumer.RecordedEvent e : jdk.jfr.consumer.RecordingFile.readAllEvents(file)) {
                if (e.getBoolean("safepoint")) recorded.merge(e.getString("operation"), 1L, Long::sum);
            }
        } finally {
            Files.deleteIfExists(file);
        }
        Map<String, Long> second = agentWindow();
        Check.report("agent " + first + ", Flight Recorder " + recorded + ", agent " + second);
        for (String op : first.keySet()) {
            long a = first.get(op);
            long b = second.getOrDefault(op, 0L);
            if (Math.min(a, b) < 5) continue;  // too rare for a rate
            long jfr = recorded.getOrDefault(op, 0L);
            double mean = (a + b) / 2.0;
            double allowed = Math.abs(a - b) / 2.0 + mean / 5;
            check.that(Math.abs(jfr - mean) <= allowed, op + ": Flight Recorder's " + jfr + " in the window against the agent's "
                    + a + " and " + b);
        }
    }

    private static Map<String, Long> agentWindow() throws Exception {
        JvmpiStatistics.setLevel(ALL);
        window();
        Thread.sleep(200);  // the reader's period
        Map<String, Long> out = new TreeMap<>();
        agentByOperation().forEach((op, a) -> out.put(op, a.count()));
        JvmpiStatistics.setLevel(new int[0]);
        return out;
    }

    // One workload window: a fixed amount of each kind of work (about 2 s of it on an idle machine),
    // so that a window slowed by a loaded machine or by the recording holds the same safepoints.
    private static void window() throws InterruptedException {
        stop = false;
        List<Thread> load = workload(WINDOW);
        for (Thread t : load) t.join();
    }

    // The agent's record and distribution of one time statistic against the log's samples: the count
    // exact, the sums within 1 % (in fact to the microsecond), p50 and p99 within one bucket.
    private static void compare(Check check, String what, List<Line> lines, long[] to, long[] at) {
        long[] reaching = lines.stream().mapToLong(Line::reachingNs).sorted().toArray();
        long[] stood = lines.stream().mapToLong(Line::atNs).sorted().toArray();
        compareOne(check, what + ", time to safepoint", reaching, to);
        compareOne(check, what + ", time at safepoint", stood, at);
    }

    private static void compareOne(Check check, String what, long[] sortedNs, long[] read) {
        Distribution d = distribution(read);
        check.equal(sortedNs.length, read[0], what + ": the record's count");
        check.equal(sortedNs.length, d.count(), what + ": the distribution's count");
        long sumNs = Arrays.stream(sortedNs).sum();
        check.within(Math.max(1, sumNs / 1000 / 100), sumNs / 1000, d.sumMicros(), what + ": sum, us");
        check.within(Math.max(1, sumNs / 1_000_000 / 100), sumNs / 1_000_000, read[3], what + ": the record's total, ms");
        for (double p : new double[] {50, 99}) {
            long rank = Math.max(1, (long) Math.ceil(p / 100 * sortedNs.length));
            long logUs = sortedNs[(int) rank - 1] / 1000;
            int logBucket = Distribution.bucketOf(logUs);
            int agentBucket = Distribution.bucketOf(d.percentile(p));
            check.that(Math.abs(logBucket - agentBucket) <= 1,
                    what + ": p" + (int) p + " " + d.percentile(p) + " us against the log's " + logUs + " us");
        }
        Check.report(what + ": n=" + sortedNs.length + " sum " + d.sumMicros() + " us (log " + sumNs / 1000 + "), p50 "
                + d.p50() + " p99 " + d.p99() + " us");
    }

    private static Distribution distribution(long[] read) {
        return Distribution.fromNative(Arrays.copyOfRange(read, JvmpiStatistics.DISTRIBUTION_OFFSET, read.length));
    }

    private static Map<String, Agent> agentByOperation() {
        Map<String, Agent> out = new TreeMap<>();
        for (int slot = 0; slot < JvmpiStatistics.layout()[4]; slot++) {
            String name = JvmpiStatistics.safepointOperation(slot);
            long[] data = JvmpiStatistics.readSafepoints(slot, null);
            if (name == null || data == null || data[0] == 0) continue;
            out.put(name, new Agent(data[0], Arrays.copyOfRange(data, 1, 1 + TIME), Arrays.copyOfRange(data, 1 + TIME, 1 + 2 * TIME)));
        }
        return out;
    }

    // The JVM's own log: every complete safepoint line, decorations and all.
    static List<Line> lines(Path log) throws Exception {
        List<Line> out = new ArrayList<>();
        String text = Files.readString(log);
        for (String l : text.substring(0, text.lastIndexOf('\n') + 1).split("\n")) {
            int q = l.indexOf("Safepoint \"");
            if (q < 0) continue;
            int end = l.indexOf('"', q + 11);
            out.add(new Line(l.substring(q + 11, end), figure(l, "Reaching safepoint: "), figure(l, ", At safepoint: ")));
        }
        return out;
    }

    private static long figure(String line, String key) {
        int at = line.indexOf(key) + key.length();
        return Long.parseLong(line.substring(at, line.indexOf(" ns", at)));
    }

    /** The JVM's performance counters of the safepoints, read from its own hsperfdata file as it writes them. */
    record PerfCounters(java.nio.MappedByteBuffer data, int count, int syncTime, long frequency) {
        static PerfCounters ofThisJvm() throws Exception {
            Path file = Path.of(System.getProperty("java.io.tmpdir"), "hsperfdata_" + System.getProperty("user.name"),
                    String.valueOf(ProcessHandle.current().pid()));
            if (!Files.exists(file)) return null;  // -XX:-UsePerfData
            java.nio.MappedByteBuffer b;
            try (java.nio.channels.FileChannel ch = java.nio.channels.FileChannel.open(file)) {
                b = ch.map(java.nio.channels.FileChannel.MapMode.READ_ONLY, 0, ch.size());
            }
            b.order(b.get(4) == 0 ? java.nio.ByteOrder.BIG_ENDIAN : java.nio.ByteOrder.LITTLE_ENDIAN);
            int entry = b.getInt(24);
            int entries = b.getInt(28);
            int count = -1;
            int sync = -1;
            long frequency = 0;
            for (int i = 0; i < entries; i++) {
                int length = b.getInt(entry);
                int nameAt = entry + b.getInt(entry + 4);
                StringBuilder name = new StringBuilder();
                for (int c = nameAt; b.get(c) != 0; c++) name.append((char) b.get(c));
                int dataAt = entry + b.getInt(entry + 16);
                switch (name.toString()) {
                    case "sun.rt.safepoints" -> count = dataAt;
                    case "sun.rt.safepointSyncTime" -> sync = dataAt;
                    case "sun.os.hrt.frequency" -> frequency = b.getLong(dataAt);
                    default -> { }
                }
                entry += length;
            }
            return count < 0 || sync < 0 || frequency == 0 ? null : new PerfCounters(b, count, sync, frequency);
        }

        /** {safepoints, sync time in ticks}. */
        long[] safepoints() {
            return new long[] {data.getLong(count), data.getLong(syncTime)};
        }

        long nanos(long ticks) {
            return frequency == 1_000_000_000L ? ticks : Math.round(ticks * 1e9 / frequency);
        }
    }

    private static void attach(String library) throws Exception {
        Path jcmd = Path.of(System.getProperty("java.home"), "bin", "jcmd");
        Process p = new ProcessBuilder(jcmd.toString(), String.valueOf(ProcessHandle.current().pid()), "JVMTI.agent_load", library)
                .redirectErrorStream(true).start();
        String said = new String(p.getInputStream().readAllBytes());
        if (p.waitFor() != 0) throw new IllegalStateException("jcmd JVMTI.agent_load: " + said);
    }

    static String vmLog(String... args) throws Exception {
        return (String) ManagementFactory.getPlatformMBeanServer().invoke(new ObjectName("com.sun.management:type=DiagnosticCommand"),
                "vmLog", new Object[] {args}, new String[] {String[].class.getName()});
    }

    /** How many rounds of each of the workload's kinds of work. */
    record Rounds(long allocations, long fullCollections, long dumps, long deoptimisations) {}

    static final Rounds UNBOUNDED = new Rounds(Long.MAX_VALUE, Long.MAX_VALUE, Long.MAX_VALUE, Long.MAX_VALUE);
    static final Rounds WINDOW = new Rounds(40_000, 8, 150, 30);

    // Each thread until stop or its rounds are done.
    private static List<Thread> workload(Rounds rounds) {
        List<Thread> ts = new ArrayList<>();
        for (int t = 0; t < 2; t++) {
            ts.add(new Thread(() -> {  // young collections
                Random r = new Random(7);
                for (long n = 0; !stop && n < rounds.allocations(); n++) {
                    byte[][] b = new byte[64][];
                    for (int i = 0; i < 64; i++) b[i] = new byte[1024 + r.nextInt(4096)];
                    sink = b;
                }
            }, "alloc"));
        }
        ts.add(new Thread(() -> {
            for (long n = 0; !stop && n < rounds.fullCollections(); n++) { System.gc(); pause(250); }
        }, "fullgc"));
        ts.add(new Thread(() -> {
            for (long n = 0; !stop && n < rounds.dumps(); n++) { Thread.getAllStackTraces(); pause(10); }
        }, "dump"));
        ts.add(new Thread(() -> {  // class-hierarchy deoptimisation
            for (long n = 0; !stop && n < rounds.deoptimisations(); n++) {
                Shape[] mono = {x -> x + 1};
                for (int i = 0; i < 2000; i++) sink = callAll(mono, 1000);
                Shape[] poly = {x -> x + 1, x -> x * 2, x -> x - 3, new Shape() { public int area(int x) { return x ^ 5; } }};
                sink = callAll(poly, 1000);
                pause(50);
            }
        }, "deopt"));
        for (Thread t : ts) t.start();
        return ts;
    }

    // One thread in a long counted int loop, and thread dumps every 100 ms that must wait for it.
    private static List<Thread> stall() {
        Thread spin = new Thread(() -> { while (!stop) sink = spin(200_000_000); }, "spin");
        Thread dump = new Thread(() -> { while (!stop) { Thread.getAllStackTraces(); pause(100); } }, "dump");
        spin.start();
        dump.start();
        return List.of(spin, dump);
    }

    static long spin(int n) {
        long s = 1;
        for (int i = 0; i < n; i++) s = s * 31 + (i ^ (s >>> 7));
        return s;
    }

    static int callAll(Shape[] s, int n) {
        int a = 0;
        for (int i = 0; i < n; i++) a += s[i % s.length].area(i);
        return a;
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
