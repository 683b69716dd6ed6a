package browser;

import java.util.ArrayList;
import java.util.List;

/**
 * A steady application that knows nothing of the profiler, so that the page has something to
 * draw at every snapshot: garbage for collections, short-lived threads, and timed monitor waits.
 *
 * <p>Usage: {@code Workload <milliseconds>}.
 */
public final class Workload {
    private static volatile Object sink;

    private Workload() {}

    public static void main(String[] args) throws InterruptedException {
        long end = System.nanoTime() + Long.parseLong(args[0]) * 1_000_000;
        Object lock = new Object();
        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(() -> {
            while (System.nanoTime() < end) {
                for (int i = 0; i < 200; i++) sink = new byte[4096];
                Thread.onSpinWait();
            }
        }, "workload-garbage"));
        threads.add(new Thread(() -> {
            while (System.nanoTime() < end) {
                Thread t = new Thread(() -> sink = new int[8]);
                t.start();
                try {
                    t.join();
                    Thread.sleep(2);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "workload-threads"));
        threads.add(new Thread(() -> {
            long n = 0;
            while (System.nanoTime() < end) {
                synchronized (lock) {
                    try {
                        lock.wait(1 + n++ % 4);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }, "workload-waits"));
        for (Thread t : threads) t.start();
        for (Thread t : threads) t.join();
        System.out.println("workload: done");
    }
}
