package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * What following the safepoints costs: one thread requests a thread dump (a safepoint) back to
 * back while the safepoint statistics are off and on in alternating phases; per safepoint, the
 * requesting thread's wall time, the VM thread's CPU time and the agent's reader thread's CPU time
 * (the kernel's schedstat of each, by thread name), medians over the rounds of the per-phase
 * figures. Run it under the agent, with or without the operator's own
 * {@code -Xlog:safepoint=info:file=...} (with it, the JVM formats each line anyway).
 *
 * <pre>
 * java -agentpath:libJvmProfAgent.so -cp jvmprof.jar:jvmprof-bench.jar jvmprof.bench.SafepointCost [rounds 20] [phase ms 500]
 * </pre>
 */
public final class SafepointCost {
    private SafepointCost() {}

    private static final int[] ON = {JvmpiStatistics.SAFEPOINTS, JvmpiStatistics.TIME_TO_SAFEPOINT,
        JvmpiStatistics.TIME_AT_SAFEPOINT, JvmpiStatistics.SAFEPOINTS_UNSEEN};

    public static void main(String[] args) throws Exception {
        if (!JvmpiJni.isAgentActive()) throw new IllegalStateException("run under the agent: " + JvmpiJni.status());
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 20;
        long phaseMs = args.length > 1 ? Long.parseLong(args[1]) : 500;
        phase(false, 1000);  // warm up
        phase(true, 1000);
        List<double[]> off = new ArrayList<>();
        List<double[]> on = new ArrayList<>();
        for (int r = 0; r < rounds; r++) {
            boolean first = r % 2 == 0;  // the order swapped every round
            (first ? on : off).add(phase(first, phaseMs));
            (first ? off : on).add(phase(!first, phaseMs));
        }
        JvmpiStatistics.setLevel(new int[0]);
        System.out.printf(Locale.ROOT, "JDK %s, %d rounds of %d ms%n", Runtime.version(), rounds, phaseMs);
        System.out.printf(Locale.ROOT, "%-4s %12s %16s %18s %20s%n", "", "safepoints", "request us/op", "VM thread us/op", "reader us/op");
        print("off", off);
        print("on", on);
    }

    private static void print(String name, List<double[]> phases) {
        System.out.printf(Locale.ROOT, "%-4s %12.0f %16.2f %18.2f %20.2f%n", name, median(phases, 0), median(phases, 1),
                median(phases, 2), median(phases, 3));
    }

    private static double median(List<double[]> phases, int i) {
        double[] v = phases.stream().mapToDouble(p -> p[i]).sorted().toArray();
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }

    // One phase: {safepoints, request µs per safepoint, VM thread CPU µs per safepoint, reader CPU µs per safepoint}.
    private static double[] phase(boolean following, long ms) throws IOException {
        JvmpiStatistics.setLevel(following ? ON : new int[0]);
        long vm0 = cpuNanos("VM Thread");
        long reader0 = cpuNanos("jvmprof-safept");
        long n = 0;
        long start = System.nanoTime();
        long end = start + ms * 1_000_000;
        long now;
        do {
            Thread.getAllStackTraces();
            n++;
            now = System.nanoTime();
        } while (now < end);
        // The reader's own period passes, so that it has read this phase's lines, before its CPU is taken.
        if (following) sleep(120);
        long vm = cpuNanos("VM Thread") - vm0;
        long reader = cpuNanos("jvmprof-safept") - reader0;
        return new double[] {n, (now - start) / 1e3 / n, vm / 1e3 / n, reader / 1e3 / n};
    }

    // The CPU time of the process's threads of that name, from the kernel's schedstat (ns).
    static long cpuNanos(String name) throws IOException {
        long sum = 0;
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path t : tasks) {
                try {
                    if (!Files.readString(t.resolve("comm")).strip().equals(name)) continue;
                    sum += Long.parseLong(Files.readString(t.resolve("schedstat")).split(" ")[0]);
                } catch (IOException | RuntimeException gone) {
                    // the thread ended meanwhile
                }
            }
        }
        return sum;
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
