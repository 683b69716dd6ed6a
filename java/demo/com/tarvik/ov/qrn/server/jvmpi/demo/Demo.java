package com.tarvik.ov.qrn.server.jvmpi.demo;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Collectors;

/**
 * A small workload under the agent: it allocates (garbage collections), starts short-lived
 * threads, lets several threads wait on shared monitors and others contend for the monitors of
 * two classes, while it prints every statistic.
 *
 * <p>Usage: {@code java -agentpath:<lib> -jar jvmprof-demo.jar [seconds] [reports]}.
 */
public final class Demo {
    private static final AtomicBoolean running = new AtomicBoolean(true);
    private static volatile Object sink;

    public static void main(String[] args) throws Exception {
        double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 4;
        int reports = args.length > 1 ? Integer.parseInt(args[1]) : 4;

        System.out.println("JvmProfAgent demo: " + JvmpiJni.status());
        if (!JvmpiJni.isLoaded()) {
            System.out.println("Start the JVM with -agentpath:/path/to/libJvmProfAgent.so");
            System.exit(2);
        }
        if (!JvmpiJni.isAgentActive()) {
            System.out.println("The statistics below stay empty: the library is not the JVM's agent.");
        }
        JvmProfiler.enableAll();
        System.out.println("Switched on: every statistic of every category ("
                + Arrays.stream(Category.values()).map(Category::label).collect(Collectors.joining(", ")) + ").");
        System.out.printf(Locale.ROOT, "Workload for %.1f s: allocation, short-lived threads, 4 threads waiting on"
                + " monitors, 4 threads contending for 2 monitors, 2 threads handing work over a SynchronousQueue.%n", seconds);

        List<Thread> workers = new ArrayList<>();
        workers.add(daemon("allocator", Demo::allocate));
        workers.add(daemon("spawner", Demo::spawn));
        for (int i = 0; i < 4; i++) {
            Object lock = new Object();
            workers.add(daemon("waiter-" + i, () -> waitOn(lock)));
            workers.add(daemon("notifier-" + i, () -> notifyOn(lock)));
        }
        // Two classes of lock, so that the contended classes table has a row for each.
        Object[] locks = {new Ledger(), new Cache()};
        for (int i = 0; i < 4; i++) {
            Object lock = locks[i % 2];
            workers.add(daemon("contender-" + i, () -> contend(lock)));
        }
        // A hand-off through java.util.concurrent: each side parks until the other comes.
        SynchronousQueue<Long> handOff = new SynchronousQueue<>();
        workers.add(daemon("producer", () -> produce(handOff)));
        workers.add(daemon("consumer", () -> consume(handOff)));
        for (Thread t : workers) t.start();

        long start = System.nanoTime();
        for (int r = 1; r <= reports; r++) {
            long due = start + (long) (seconds * 1e9 * r / reports);
            long left;
            while ((left = due - System.nanoTime()) > 0) Thread.sleep(Math.max(1, left / 1_000_000));
            if (r < reports) print(String.format(Locale.ROOT, "after %.1f s", (System.nanoTime() - start) / 1e9));
        }
        running.set(false);
        for (Thread t : workers) t.join();
        print(String.format(Locale.ROOT, "at the end (%.1f s)", (System.nanoTime() - start) / 1e9));
        System.out.println("Counts run from the moment each statistic was switched on. The object counters have"
                + " no JVM event behind them and stay 0.");
    }

    private static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        return t;
    }

    private static void allocate() {
        while (running.get()) {
            // Short-lived garbage keeps the young generation collecting.
            for (int i = 0; i < 1000; i++) sink = new byte[1024 + (i & 0xff)];
            Thread.onSpinWait();
        }
    }

    private static void spawn() {
        while (running.get()) {
            Thread t = new Thread(() -> sink = new int[16]);
            t.start();
            try {
                t.join();
                Thread.sleep(5);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private static void waitOn(Object lock) {
        while (running.get()) {
            synchronized (lock) {
                try {
                    lock.wait(50); // woken early by the notifier, or times out
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    private static void notifyOn(Object lock) {
        long n = 0;
        while (running.get()) {
            try {
                Thread.sleep(3 + (n++ % 17));
            } catch (InterruptedException e) {
                return;
            }
            synchronized (lock) {
                lock.notifyAll();
            }
        }
    }

    /** The lock of the contenders on one monitor. */
    private static final class Ledger {}

    /** The lock of the contenders on the other monitor. */
    private static final class Cache {}

    private static void contend(Object lock) {
        long n = 0;
        while (running.get()) {
            synchronized (lock) {
                // Held long enough that the other contender blocks rather than spins.
                long until = System.nanoTime() + 200_000;
                while (System.nanoTime() < until) Thread.onSpinWait();
            }
            if (++n % 8 == 0) {
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    private static void produce(SynchronousQueue<Long> queue) {
        long n = 0;
        try {
            while (running.get()) {
                queue.offer(n++, 10, TimeUnit.MILLISECONDS);
                if (n % 16 == 0) Thread.sleep(1);
            }
        } catch (InterruptedException e) {
            // the demo is over
        }
    }

    private static void consume(SynchronousQueue<Long> queue) {
        try {
            while (running.get()) queue.poll(10, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            // the demo is over
        }
    }

    // As wide as the longest statistic's name, so that every row lines up.
    private static final int NAME = Arrays.stream(Statistic.values()).mapToInt(s -> s.label().length()).max().orElse(30);

    private static void print(String when) {
        Snapshot snapshot = JvmProfiler.snapshot(EnumSet.allOf(Statistic.class));
        StringBuilder out = new StringBuilder();
        out.append(String.format(Locale.ROOT, "%n--- statistics %s ---%n", when));
        String name = "%-" + NAME + "s";
        out.append(String.format(Locale.ROOT, name + " %10s %10s %10s %10s %10s %10s %10s %10s%n",
                "statistic", "count", "min ms", "mean ms", "max ms", "stddev ms", "p50 us", "p99 us", "max us"));
        for (Category c : Category.values()) {
            for (Statistic s : c.statistics()) {
                switch (s.kind()) {
                    case COUNTER -> {
                        // A counter of time or bytes says its unit; the others count what they name.
                        String unit = s.unit().equals("ns") || s.unit().equals("bytes") ? " " + s.unit() : "";
                        out.append(String.format(Locale.ROOT, name + " %10d%s%n", s.label(), snapshot.counter(s), unit));
                        continue;
                    }
                    case TABLE -> {
                        // A table's count: its rows' counts together.
                        out.append(String.format(Locale.ROOT, name + " %10d%n", s.label(), snapshot.table(s).totalCount()));
                        continue;
                    }
                    case TIME -> { }
                }
                StatData d = snapshot.timeStat(s);
                Distribution h = snapshot.distribution(s);
                if (d.isEmpty()) {
                    out.append(String.format(Locale.ROOT, name + " %10d %10s %10s %10s %10s %10s %10s %10s%n",
                            s.label(), 0, "-", "-", "-", "-", "-", "-", "-"));
                } else {
                    out.append(String.format(Locale.ROOT, name + " %10d %10s %10.2f %10d %10.2f %10d %10d %10d%n", s.label(),
                            d.count(), d.hasMin() ? Long.toString(d.min()) : "-", d.mean(), d.max(), d.stddev(),
                            h.p50(), h.p99(), h.max()));
                }
            }
        }
        classes(out, "contended class", "enters", snapshot.table(Statistic.MONITOR_CONTENDED_CLASSES));
        classes(out, "parked on (blocker's class)", "parks", snapshot.table(Statistic.PARKED_CLASSES));
        System.out.print(out);
        System.out.flush();
    }

    // A class table's rows that hold any count, after a blank line.
    private static void classes(StringBuilder out, String what, String counted, ContendedClasses table) {
        if (table == null || table.totalCount() == 0) return;
        out.append(String.format(Locale.ROOT, "%n%-70s %10s %12s %10s%n", what, counted, "total us", "max us"));
        for (ContendedClasses.Entry e : table.entries()) {
            if (e.count() == 0) continue; // the summed entry while every class has its own row
            out.append(String.format(Locale.ROOT, "%-70s %10d %12d %10d%n", e.name(), e.count(), e.totalMicros(), e.maxMicros()));
        }
    }
}
