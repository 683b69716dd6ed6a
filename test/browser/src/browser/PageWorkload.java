package browser;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * A steady application that knows nothing of the profiler, so that the page has something to
 * draw at every snapshot: garbage for collections, short-lived threads, and timed monitor waits.
 * It works until its standard input closes, or for a minute at most.
 */
public final class PageWorkload {
    private static volatile Object sink;

    private PageWorkload() {}

    public static void main(String[] args) throws Exception {
        AtomicBoolean running = new AtomicBoolean(true);
        long end = System.nanoTime() + 60_000_000_000L;
        Object lock = new Object();
        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(() -> {
            while (running.get() && System.nanoTime() < end) {
                for (int i = 0; i < 200; i++) sink = new byte[4096];
                Thread.onSpinWait();
            }
        }, "workload-garbage"));
        threads.add(new Thread(() -> {
            while (running.get() && System.nanoTime() < end) {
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
            while (running.get() && System.nanoTime() < end) {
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
        while (System.in.read() >= 0) { }
        running.set(false);
        for (Thread t : threads) t.join();
        System.out.println("workload: done");
    }
}
