package jvmprof.bench;

/** Switches the events of the bench-only floor agent, whose callbacks only count. */
public final class FloorJni {
    private FloorJni() {}

    public static final int WAIT = 1, WAITED = 2, THREAD_START = 4, THREAD_END = 8, GC_START = 16, GC_FINISH = 32,
            CONTENDED_ENTER = 64, CONTENDED_ENTERED = 128;
    /** With WAIT and WAITED: each of the two callbacks reads the wall clock too. */
    public static final int CLOCK = 256;

    public static void load() {
        System.load(System.getProperty("jvmprof.agent"));
    }

    /** Enables exactly the events in mask (the constants above); returns 0 or a JVM TI error. */
    public static native int setEvents(int mask);
    /** Callbacks seen since load, over all events. */
    public static native long count();
}
