package attach;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.management.InstanceNotFoundException;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import launcher.GcLog;

/**
 * An application that knows nothing of the profiler: started without any agent, it waits for
 * commands on standard input. {@code round} does a known amount of work (WAITS timed waits,
 * THREADS threads started and joined, GCS System.gc() calls) and prints what the profiler's
 * MXBean, found by its name through plain JMX, counted meanwhile, and the collections that the
 * JVM's own beans counted (a System.gc() may be put off, by a thread in a JNI critical region
 * say, and its collection come later), and how often the JVM's other threads waited (its
 * Cleaner and Finalizer threads wait once for each batch of references that a collection
 * leaves them, a number that no round fixes). {@code exit-slowly} starts idle threads and exits
 * through a shutdown hook that takes a few seconds.
 */
public final class AttachTarget {
    static final int WAITS = 100;
    static final int THREADS = 20;
    static final int GCS = 3;
    static final String NAME = "com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";
    static final List<String> COUNTERS = List.of("GcCount", "MonitorWaits", "ThreadsStarted", "ThreadsEnded");
    static final String JVM_COLLECTIONS = "JvmCollections";
    static final String OTHERS_WAITED = "OtherThreadsWaited";
    static final String BEGINS = "workload: round begins";
    static final String SHUTTING_DOWN = "workload: shutting down";
    static final long SHUTDOWN_MILLIS = 6000;
    static final int IDLERS = 40;

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        System.out.println("workload: ready");
        System.out.flush();
        for (String line; (line = in.readLine()) != null; ) {
            switch (line) {
                case "round" -> round();
                case "quit" -> { return; }
                case "exit-slowly" -> exitSlowly();
                default -> System.out.println("workload: unknown command " + line);
            }
            System.out.flush();
        }
    }

    // System.exit with a shutdown hook that takes its time: the JVM is shutting down meanwhile.
    // Idle threads beside it make its thread dump far longer than the 4,096 bytes a tool reads
    // that stops at its first chunk.
    private static void exitSlowly() {
        for (int i = 0; i < IDLERS; i++) {
            Thread idler = new Thread(() -> {
                try {
                    Thread.sleep(Long.MAX_VALUE);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "workload-idler-" + i);
            idler.setDaemon(true);
            idler.start();
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            System.out.println(SHUTTING_DOWN);
            System.out.flush();
            try {
                Thread.sleep(SHUTDOWN_MILLIS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "workload-slow-hook"));
        System.exit(0);
    }

    private static void round() throws Exception {
        System.out.println(BEGINS);
        Map<String, Long> before = read();
        Object lock = new Object();
        for (int i = 0; i < WAITS; i++) {
            synchronized (lock) {
                lock.wait(1);
            }
        }
        for (int i = 0; i < THREADS; i++) {
            Thread t = new Thread(() -> { }, "workload-" + i);
            t.start();
            t.join();
        }
        for (int i = 0; i < GCS; i++) System.gc();
        Map<String, Long> after = read();
        if (after == null) {
            System.out.println("workload: mbean absent");
            return;
        }
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(NAME);
        StringBuilder b = new StringBuilder("workload: mbean enabled=")
                .append(String.join("+", (String[]) server.getAttribute(name, "EnabledStatistics")));
        for (String c : after.keySet()) {
            b.append(' ').append(c).append('=').append(after.get(c))
                    .append(" +").append(after.get(c) - (before == null ? 0 : before.get(c)));
        }
        System.out.println(b);
    }

    // The counters as the MXBean shows them, or null while there is none.
    private static Map<String, Long> read() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(NAME);
        Map<String, Long> values = new LinkedHashMap<>();
        try {
            for (String c : COUNTERS) values.put(c, (Long) server.getAttribute(name, c));
            values.put(JVM_COLLECTIONS, GcLog.beanCollections());
            // Every way of waiting counts here (parks and sleeps too): a bound, not an exact count.
            long othersWaited = 0;
            long self = Thread.currentThread().getId();
            for (ThreadInfo t : ManagementFactory.getThreadMXBean().dumpAllThreads(false, false))
                if (t.getThreadId() != self) othersWaited += t.getWaitedCount();
            values.put(OTHERS_WAITED, othersWaited);
        } catch (InstanceNotFoundException e) {
            return null;
        }
        return values;
    }

    private AttachTarget() {}
}
