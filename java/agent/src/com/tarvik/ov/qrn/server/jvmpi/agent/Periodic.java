package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ProfilerThread;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The outputs that render the enabled statistics at a fixed period and once more at exit, so that
 * a run shorter than the period still shows its numbers. Each tick takes one snapshot and hands
 * it to every output, so that the report and the page never disagree.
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

    /**
     * The one thread of every tick, started once, before the statistics come on, and never
     * ended: a later start (an attach with new options) reschedules on it, so the companion adds
     * no thread start or end to what the profiler counts. It parks between ticks (no monitor wait).
     */
    private static final ScheduledThreadPoolExecutor TIMER =
            new ScheduledThreadPoolExecutor(1, r -> new ProfilerThread(r, "jvmprof-report"));

    static {
        TIMER.setRemoveOnCancelPolicy(true);
        TIMER.prestartCoreThread();
    }

    // The running ticks and their exit hook; a later start replaces them.
    private static ScheduledFuture<?> ticks;
    private static Thread atExit;

    /** Starts the ticks' thread, if it has not yet. */
    static void prestart() {
        // Loading the class starts the thread.
    }

    /**
     * Starts the ticks, in place of any that run; the part of the start-up line.
     * IllegalStateException, with nothing started, when the JVM is shutting down.
     */
    static synchronized String start(AgentControl profiler, long millis, List<View> views) {
        // The hook cancels these ticks before the last one, so that none rewrites the page written at exit.
        ScheduledFuture<?>[] mine = new ScheduledFuture<?>[1];
        Thread hook = new ExitHook(() -> {
            if (mine[0] != null) mine[0].cancel(false);
            tick(profiler, views, true);
        });
        // The hook first: during shutdown it is refused, and no tick may have been scheduled then.
        Runtime.getRuntime().addShutdownHook(hook);
        stop();
        mine[0] = TIMER.scheduleAtFixedRate(() -> tick(profiler, views, false), millis, millis, TimeUnit.MILLISECONDS);
        ticks = mine[0];
        atExit = hook;
        StringBuilder line = new StringBuilder();
        for (View v : views) line.append(line.length() == 0 ? "" : " and ").append(v.name());
        return line.append(" every ").append(millis).append(" ms").toString();
    }

    /** Stops the ticks, if any run, without a last one; a tick under way finishes first. */
    static synchronized void stop() {
        if (ticks == null) return;
        // Cancels the ticks to come without interrupting one under way, whose write would fail.
        ticks.cancel(false);
        awaitTickUnderWay();
        try {
            Runtime.getRuntime().removeShutdownHook(atExit);
        } catch (IllegalStateException e) {
            // The JVM is exiting: the hook renders the last snapshot as it would have.
        }
        ticks = null;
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
     * The shutdown hook that starts no thread: the JVM starts each hook, then joins it, and this
     * one's start runs the last tick on the ticks' own thread and returns when it is done, so that
     * the last report and page count no thread of the companion's. A join of a thread never
     * started returns at once.
     */
    private static final class ExitHook extends ProfilerThread {
        private final Runnable last;

        ExitHook(Runnable last) {
            super("jvmprof-report-exit");
            this.last = last;
        }

        @Override
        public void start() {
            try {
                // Queued behind a tick under way, so that the last page is the one written at exit.
                TIMER.submit(last).get(10, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } catch (ExecutionException | TimeoutException | RejectedExecutionException e) {
                // A last tick that fails or overruns is not waited for: the JVM goes on ending.
            }
        }

        @Override
        public void run() {
            last.run();  // only if something calls run() itself
        }
    }

    private static void tick(AgentControl profiler, List<View> views, boolean atExit) {
        Snapshot snapshot;
        try {
            snapshot = profiler.snapshot();
        } catch (RuntimeException e) {
            Companion.say("snapshot failed: " + e);
            return;
        }
        for (View v : views) {
            try {
                v.render(snapshot, atExit);
            } catch (Exception e) {
                Companion.say(v.name() + " failed: " + e);
            }
        }
    }
}
