package stockapp;

import java.io.IOException;
import java.util.concurrent.CountDownLatch;

/**
 * An application that knows nothing of the profiler: it is compiled without the profiler's
 * classes. It starts 6 threads that end and 2 that stay parked, waits 5 times on a monitor and
 * asks for 3 collections, so that every statistic with an event source moves and no two of the
 * thread counters can be confused. With --hold it then waits for its standard input to close.
 */
public final class StockApp {
    public static final int ENDING_THREADS = 6;
    public static final int PARKED_THREADS = 2;
    public static final int WAITS = 5;
    public static final int COLLECTIONS = 3;

    private StockApp() {}

    public static void main(String[] args) throws InterruptedException, IOException {
        for (int i = 0; i < ENDING_THREADS; i++) {
            Thread t = new Thread(() -> { }, "stockapp-short-" + i);
            t.start();
            t.join();
        }
        CountDownLatch started = new CountDownLatch(PARKED_THREADS);
        for (int i = 0; i < PARKED_THREADS; i++) {
            Thread t = new Thread(() -> {
                started.countDown();
                while (true) {
                    try {
                        Thread.sleep(Long.MAX_VALUE);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "stockapp-parked-" + i);
            t.setDaemon(true);
            t.start();
        }
        started.await();
        Object lock = new Object();
        synchronized (lock) {
            for (int i = 0; i < WAITS; i++) lock.wait(3);
        }
        for (int i = 0; i < COLLECTIONS; i++) System.gc();
        System.out.println("stockapp: worked");
        System.out.flush();
        if (args.length > 0 && args[0].equals("--hold")) {
            while (System.in.read() >= 0) { }
        }
    }
}
