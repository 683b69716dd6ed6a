package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ProfilerThread;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;

/**
 * The outputs that render the enabled statistics at a period of their own and once more at exit,
 * so that a run shorter than the period still shows its numbers. The outputs of one period share
 * a tick: it takes one snapshot and hands it to each of them, so that a report and a page at the
 * same period never disagree.
 */
final class Periodic {
    private Periodic() {}

    /** An output of the periodic snapshots. */
    interface View {
        /** Renders one snapshot; {@code atExit} for the last one, taken while the JVM shuts down. */
        void render(Snapshot snapshot, boolean atExit) throws Exception;

        /** What the view is, for the start-up line and for its failures. */
        String name();
    }

    /** A view and its period. */
    record Timed(View view, long millis) {}

    /** Where a tick's snapshot comes from. */
    interface Source {
        Snapshot take();
    }

    /**
     * The one thread of every tick, started before the statistics come on and never ended: a
     * later start (an attach with new options) reschedules on it, so the companion adds no thread
     * start or end to what the profiler counts. It parks between ticks (no monitor wait).
     */
    private static final ScheduledThreadPoolExecutor TIMER = new ScheduledThreadPoolExecutor(1, r -> {
        Thread t = new ProfilerThread(r, "jvmprof-report");
        t.setDaemon(true);  // never keeps the application alive
        return t;
    });

    static {
        TIMER.setRemoveOnCancelPolicy(true);
    }

    // The running ticks and their exit hook; a later start replaces them.
    private static final List<ScheduledFuture<?>> ticks = new ArrayList<>();
    private static Thread atExit;

    /** Starts the ticks' thread, if it has not yet. */
    static void prestart() {
        TIMER.prestartCoreThread();
    }

    /**
     * Starts the ticks, in place of any that run; the part of the start-up line.
     * IllegalStateException, with nothing started, when the JVM is shutting down.
     */
    static synchronized String start(Source source, List<Timed> views) {
        return start(source, views, Companion::say);
    }

    /** As {@link #start(Source, List)}, with the failures said to {@code say}. */
    static synchronized String start(Source source, List<Timed> views, Consumer<String> say) {
        prestart();
        Map<Long, List<View>> byPeriod = new LinkedHashMap<>();
        for (Timed t : views) byPeriod.computeIfAbsent(t.millis(), m -> new ArrayList<>()).add(t.view());
        List<Ticks> mine = new ArrayList<>();
        byPeriod.forEach((millis, list) -> mine.add(new Ticks(source, list, say)));
        Ticks all = new Ticks(source, views.stream().map(Timed::view).toList(), say);
        // The hook cancels these ticks before the last one, so that none rewrites the page written
        // at exit; it reads them from a lock-free queue, so that it shares no monitor with this thread.
        Queue<ScheduledFuture<?>> futures = new ConcurrentLinkedQueue<>();
        Thread hook = new ProfilerThread(() -> lastTick(futures, all), "jvmprof-report-exit");
        // The hook first: during shutdown it is refused, and no tick may have been scheduled then.
        Runtime.getRuntime().addShutdownHook(hook);
        stop();
        int i = 0;
        for (long millis : byPeriod.keySet()) {
            Ticks t = mine.get(i++);
            futures.add(TIMER.scheduleAtFixedRate(() -> t.tick(false), millis, millis, TimeUnit.MILLISECONDS));
        }
        ticks.addAll(futures);
        atExit = hook;
        StringBuilder line = new StringBuilder();
        for (Map.Entry<Long, List<View>> e : byPeriod.entrySet()) {
            line.append(line.length() == 0 ? "" : " and ");
            for (int v = 0; v < e.getValue().size(); v++) line.append(v == 0 ? "" : " and ").append(e.getValue().get(v).name());
            line.append(" every ").append(e.getKey()).append(" ms");
        }
        return line.toString();
    }

    // The JVM runs each hook on a thread of its own; the last tick runs on the ticks' thread,
    // queued behind a tick under way, so that the last page is the one written at exit.
    private static void lastTick(Queue<ScheduledFuture<?>> futures, Ticks all) {
        for (ScheduledFuture<?> f : futures) f.cancel(false);
        try {
            TIMER.submit(() -> all.tick(true)).get(10, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (ExecutionException | TimeoutException | RejectedExecutionException e) {
            // A last tick that fails or overruns is not waited for: the JVM goes on ending.
        }
    }

    /** Stops the ticks, if any run, without a last one; a tick under way finishes first. */
    static synchronized void stop() {
        if (atExit == null) return;
        // Cancels the ticks to come without interrupting one under way, whose write would fail.
        for (ScheduledFuture<?> f : ticks) f.cancel(false);
        awaitTickUnderWay();
        try {
            Runtime.getRuntime().removeShutdownHook(atExit);
        } catch (IllegalStateException e) {
            // The JVM is exiting: the hook renders the last snapshot as it would have.
        }
        ticks.clear();
        atExit = null;
    }

    // The next ticks may write the same page: never two writers at once. The thread runs one task
    // at a time, so a task queued now runs once the tick under way is done.
    private static void awaitTickUnderWay() {
        try {
            TIMER.submit(() -> { }).get(5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (ExecutionException | TimeoutException | RejectedExecutionException e) {
            // A tick that overruns is left to finish on its own.
        }
    }

    /**
     * The views of one period. A tick catches every Throwable: an executor drops a periodic task
     * for good once it throws, and an OutOfMemoryError in one render must cost that render only.
     * A failure is said once, and said again only after a render of that view has worked.
     */
    static final class Ticks {
        private final Source source;
        private final List<View> views;
        private final Consumer<String> say;
        // Only the ticks' thread touches these: one tick at a time.
        private final boolean[] failing;
        private boolean snapshotFailing;

        Ticks(Source source, List<View> views, Consumer<String> say) {
            this.source = source;
            this.views = List.copyOf(views);
            this.say = say;
            this.failing = new boolean[views.size()];
        }

        void tick(boolean atExit) {
            Snapshot snapshot;
            try {
                snapshot = source.take();
                if (snapshotFailing) tell("snapshots are taken again");
                snapshotFailing = false;
            } catch (Throwable e) {
                if (!snapshotFailing) tell("snapshot failed: " + e + "; tried again every period");
                snapshotFailing = true;
                return;
            }
            for (int i = 0; i < views.size(); i++) {
                View v = views.get(i);
                try {
                    v.render(snapshot, atExit);
                    if (failing[i]) tell(v.name() + " works again");
                    failing[i] = false;
                } catch (Throwable e) {
                    if (!failing[i]) tell(v.name() + " failed: " + e + "; tried again every period");
                    failing[i] = true;
                }
            }
        }

        // Saying it may fail as well when the heap is full: the next tick is tried all the same.
        private void tell(String text) {
            try {
                say.accept(text);
            } catch (Throwable e) {
                // nothing left to say it with
            }
        }
    }
}
