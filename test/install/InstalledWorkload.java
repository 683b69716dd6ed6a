import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;

/**
 * A short workload with a collection, thread starts and monitor waits, run from an installed
 * layout. With "wait" it first says "ready" and waits for its standard input to close, so that
 * the profiler can be attached to it.
 */
public final class InstalledWorkload {
    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("wait")) {
            System.out.println("ready");
            System.out.flush();
            System.in.readAllBytes();
        }
        Object lock = new Object();
        for (int i = 0; i < 4; i++) {
            Thread t = new Thread(() -> {
                synchronized (lock) {
                    try {
                        lock.wait(2);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            });
            t.start();
            t.join();
        }
        System.gc();
        System.out.println("installed layout: gc=" + JvmpiJni.getLong(JvmpiJni.GC_COUNT)
                + " threads=" + JvmpiJni.getLong(JvmpiJni.THREADS_STARTED)
                + " waits=" + JvmpiJni.getLong(JvmpiJni.MONITOR_WAITS));
    }
}
