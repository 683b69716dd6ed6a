package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;

/**
 * One whole-process workload. With -Djvmprof.level=all it switches every statistic of the
 * agent on first; otherwise the agent (if loaded) stays as it loaded, every statistic off.
 *
 * Usage: Workload <pingpong|timedwait|threads|alloc|mixed> <scale>
 */
public final class Workload {
    public static void main(String[] args) throws Exception {
        String name = args[0];
        double scale = Double.parseDouble(args[1]);
        if ("all".equals(System.getProperty("jvmprof.level"))) {
            requireAgent();
            JvmpiJni.setLevel(0, new int[] {11, 12, 13}, 0);
            JvmpiJni.setLevel(1, new int[] {19, 20}, 0);
            JvmpiJni.setLevel(2, new int[] {17, 18}, 0);
        }
        switch (name) {
            case "pingpong" -> new Loads.PingPong().run((int) (100_000 * scale));
            case "timedwait" -> Loads.timedWaits(32, (int) (100 * scale));
            case "threads" -> Loads.threads((int) (10_000 * scale));
            case "alloc" -> Loads.allocate((long) (4_000 * scale));
            case "mixed" -> {
                Thread[] ts = {
                    new Thread(() -> new Loads.PingPong().run((int) (30_000 * scale))),
                    new Thread(() -> Loads.timedWaits(8, (int) (50 * scale))),
                    new Thread(() -> Loads.threads((int) (3_000 * scale))),
                    new Thread(() -> Loads.allocate((long) (1_500 * scale))),
                };
                for (Thread t : ts) t.start();
                for (Thread t : ts) t.join();
            }
            default -> throw new IllegalArgumentException(name);
        }
        if ("all".equals(System.getProperty("jvmprof.level")) && Boolean.getBoolean("jvmprof.show"))
            System.err.printf("waits=%d threads=%d/%d gcs=%d%n", JvmpiJni.getLong(19), JvmpiJni.getLong(17),
                    JvmpiJni.getLong(18), JvmpiJni.getLong(11));
    }

    // Numbers from a library that is not the running agent would measure nothing.
    static void requireAgent() {
        if (!JvmpiJni.isAgentActive()) throw new IllegalStateException(JvmpiJni.status());
    }
}
