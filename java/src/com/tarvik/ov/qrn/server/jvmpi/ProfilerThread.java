package com.tarvik.ov.qrn.server.jvmpi;

/**
 * A thread of the profiler's own (the companion's ticks, its HTTP loop, its exit hook). The agent
 * knows such threads by this class and leaves their parks out of the park statistics: they park
 * between ticks by design, and what they cost the application is measured apart.
 */
public class ProfilerThread extends Thread {
    /** A thread of the given name that runs {@code task}. */
    public ProfilerThread(Runnable task, String name) {
        super(task, name);
    }
}
