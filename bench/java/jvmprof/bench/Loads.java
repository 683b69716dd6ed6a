package jvmprof.bench;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.concurrent.Semaphore;

/** The Java workloads, shared by the in-process harness and the whole-process runs. */
final class Loads {
    private Loads() {}

    /**
     * Two threads that hand a turn to each other with wait/notify on one monitor. The partner
     * thread lives as long as the object, and phases are handed to it through semaphores (which
     * park, so they raise no monitor event of their own).
     */
    static final class PingPong {
        private final Object lock = new Object();
        private int turn;
        private final long[] waits = new long[2];
        private final Semaphore go = new Semaphore(0), done = new Semaphore(0);
        private volatile int partnerOps;

        PingPong() {
            Thread partner = new Thread(() -> {
                for (;;) {
                    go.acquireUninterruptibly();
                    side(1, partnerOps);
                    done.release();
                }
            }, "pingpong-partner");
            partner.setDaemon(true);
            partner.start();
        }

        private void side(int me, int n) {
            synchronized (lock) {
                for (int i = 0; i < n; i++) {
                    while (turn != me) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            throw new IllegalStateException(e);
                        }
                        waits[me]++;
                    }
                    turn = 1 - me;
                    lock.notify();
                }
            }
        }

        /** n hand-overs each way; returns the number of Object.wait() calls made. */
        long run(int n) {
            synchronized (lock) {
                turn = 0;
                waits[0] = waits[1] = 0;
            }
            partnerOps = n;
            go.release();
            side(0, n);
            done.acquireUninterruptibly();
            synchronized (lock) {
                return waits[0] + waits[1];
            }
        }
    }

    private static final Object own = new Object();

    /**
     * n calls of Object.wait() that return at once: the thread is interrupted before each, so
     * the JVM delivers the wait and waited events and throws without blocking. No scheduler
     * in the measure, so a few hundred nanoseconds stand out. Returns n.
     */
    static long interruptedWaits(int n) {
        Thread me = Thread.currentThread();
        for (int i = 0; i < n; i++) {
            me.interrupt();
            synchronized (own) {
                try {
                    own.wait();
                } catch (InterruptedException expected) {
                    // the point of the exercise
                }
            }
        }
        return n;
    }

    private static final Runnable NOTHING = () -> {};

    /** Starts and joins n threads that do nothing; returns n. */
    static long threads(int n) {
        for (int i = 0; i < n; i++) {
            Thread t = new Thread(NOTHING);
            t.start();
            try {
                t.join();
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
        return n;
    }

    static volatile Object sink;

    /** Allocates about megabytes of short-lived objects, keeping a small live ring. */
    static long allocate(long megabytes) {
        Object[] ring = new Object[1024];
        long chunks = megabytes * 1024 * 1024 / 128;
        for (long i = 0; i < chunks; i++) ring[(int) (i & 1023)] = new byte[112];
        sink = ring;
        return chunks;
    }

    static long collections() {
        long n = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) n += Math.max(0, gc.getCollectionCount());
        return n;
    }

    /** threads threads that each make n timed waits of 1 ms on one shared monitor. */
    static long timedWaits(int threads, int n) {
        final Object lock = new Object();
        Thread[] ts = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            ts[t] = new Thread(() -> {
                for (int i = 0; i < n; i++) {
                    synchronized (lock) {
                        try {
                            lock.wait(1);
                        } catch (InterruptedException e) {
                            throw new IllegalStateException(e);
                        }
                    }
                }
            });
            ts[t].start();
        }
        for (Thread t : ts) {
            try {
                t.join();
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
        return (long) threads * n;
    }

    /**
     * Contended enters one at a time: the caller holds the monitor until the partner thread is
     * blocked on it, then lets it in. Each hand-over is one contended enter (on one CPU the JVM
     * does not spin, so the partner blocks at once). The partner lives as long as the object.
     */
    static final class Contended {
        private final Object lock = new Object();
        private volatile boolean ready;
        private volatile long entered;
        private final Thread partner;

        Contended() {
            partner = new Thread(() -> {
                for (;;) {
                    while (!ready) Thread.yield();
                    ready = false;
                    synchronized (lock) {
                        entered++;
                    }
                }
            }, "contended-partner");
            partner.setDaemon(true);
            partner.start();
        }

        /** n contended enters of the partner; returns n. */
        long run(int n) {
            for (int i = 0; i < n; i++) {
                long before = entered;
                synchronized (lock) {
                    ready = true;
                    while (partner.getState() != Thread.State.BLOCKED) Thread.yield();
                }
                while (entered == before) Thread.yield();
            }
            return n;
        }
    }
}
