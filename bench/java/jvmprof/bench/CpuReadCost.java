package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.AllocatedBytes;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import java.lang.management.ManagementFactory;

/**
 * What reading the JVM's own threads' CPU time costs the reader: nanoseconds and bytes allocated
 * per read of each source, on the calling thread, in a JVM under the agent with the statistics
 * on. Prints one line per source; a benchmark, not a test.
 *
 * <p>Usage: {@code java -agentpath:libJvmProfAgent.so -cp jvmprof-bench.jar:jvmprof.jar
 * jvmprof.bench.CpuReadCost [reads] [extra threads]}.
 */
public final class CpuReadCost {
    static volatile long sink;
    // Kept between reads, as a reader that renders every period keeps them: the agent writes into them.
    private static long[] cpu;
    private static long[] pauseCpu;

    public static void main(String[] args) throws Exception {
        int reads = args.length > 0 ? Integer.parseInt(args[0]) : 20_000;
        int extra = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        // Application threads beside the JVM's own: each one is listed at every read.
        for (int i = 0; i < extra; i++) {
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(Long.MAX_VALUE);
                } catch (InterruptedException e) {
                    // ends
                }
            }, "idle-" + i);
            t.setDaemon(true);
            t.start();
        }
        JvmpiStatistics.setLevel(new int[] {27, 28, 29, 30});
        var threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        @SuppressWarnings("deprecation")  // threadId() is JDK 19's
        long self = Thread.currentThread().getId();
        try (var tasks = java.nio.file.Files.list(java.nio.file.Path.of("/proc/self/task"))) {
            System.out.printf("threads in the process: %d%n", tasks.count());
        }
        String[] names = {"readCpu(kept)", "getLong(29)", "read(28, kept)", "AllocatedBytes.total()"};
        for (int source = 0; source < names.length; source++) {
            for (int round = 0; round < 2; round++) {  // the first warms up
                long bytes0 = threads.getThreadAllocatedBytes(self);
                long t0 = System.nanoTime();
                for (int i = 0; i < reads; i++) sink += once(source);
                long t1 = System.nanoTime();
                long bytes1 = threads.getThreadAllocatedBytes(self);
                if (round == 1) {
                    System.out.printf("%-34s %9.0f ns/read %8.1f bytes/read%n", names[source],
                            (double) (t1 - t0) / reads, (double) (bytes1 - bytes0) / reads);
                }
            }
        }
    }

    private static long once(int source) {
        return switch (source) {
            case 0 -> (cpu = JvmpiStatistics.readCpu(cpu))[0];
            case 1 -> JvmpiStatistics.getLong(29);
            case 2 -> (pauseCpu = JvmpiStatistics.read(28, pauseCpu))[0];
            default -> AllocatedBytes.total();
        };
    }
}
