package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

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

    // The running ticks and their exit hook; a later start (an attach with new options) replaces them.
    private static ScheduledExecutorService timer;
    private static Thread atExit;

    /**
     * Starts the ticks, in place of any that run; the part of the start-up line.
     * IllegalStateException, with nothing started, when the JVM is shutting down.
     */
    static synchronized String start(Profiler profiler, long millis, List<View> views) {
        ScheduledExecutorService mine = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "jvmprof-report");
            t.setDaemon(true);  // never keeps the application alive
            return t;
        });
        Thread hook = new Thread(() -> {
            mine.shutdownNow();
            try {
                // A tick under way finishes first, so that the last page is the one written at exit.
                mine.awaitTermination(5, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            tick(profiler, views, true);
        }, "jvmprof-report-exit");
        // The hook first: during shutdown it is refused, and no tick may have been scheduled then.
        Runtime.getRuntime().addShutdownHook(hook);
        stop();
        mine.scheduleAtFixedRate(() -> tick(profiler, views, false), millis, millis, TimeUnit.MILLISECONDS);
        atExit = hook;
        timer = mine;
        StringBuilder line = new StringBuilder();
        for (View v : views) line.append(line.length() == 0 ? "" : " and ").append(v.name());
        return line.append(" every ").append(millis).append(" ms").toString();
    }

    /** Stops the ticks, if any run, without a last one; a tick under way finishes first. */
    static synchronized void stop() {
        if (timer == null) return;
        // Cancels the ticks to come without interrupting one under way, whose write would fail.
        timer.shutdown();
        try {
            // The next ticks may write the same page: never two writers at once.
            timer.awaitTermination(5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        try {
            Runtime.getRuntime().removeShutdownHook(atExit);
        } catch (IllegalStateException e) {
            // The JVM is exiting: the hook renders the last snapshot as it would have.
        }
        timer = null;
        atExit = null;
    }

    private static void tick(Profiler profiler, List<View> views, boolean atExit) {
        Snapshot snapshot;
        try {
            snapshot = profiler.snapshot();
        } catch (RuntimeException e) {
            ProfilerAgent.say("snapshot failed: " + e);
            return;
        }
        for (View v : views) {
            try {
                v.render(snapshot, atExit);
            } catch (Exception e) {
                ProfilerAgent.say(v.name() + " failed: " + e);
            }
        }
    }
}
