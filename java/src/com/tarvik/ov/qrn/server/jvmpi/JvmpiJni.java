package com.tarvik.ov.qrn.server.jvmpi;

import java.nio.file.Path;

/**
 * The native methods of the profiling agent.
 *
 * <p>Start the JVM with the agent, {@code -agentpath:/path/to/libJvmProfAgent.so} (or
 * {@code -agentlib:JvmProfAgent} with the library on {@code java.library.path}), or attach it to
 * the running JVM: the JVM binds these methods to the agent library it runs, so that they and the
 * agent's event callbacks share one instance of its state. Nothing is loaded here then.
 *
 * <p>A JVM that runs no agent loads the library only when asked with the system property
 * {@value #LIBRARY_PROPERTY}; the native methods then work but switch nothing, and
 * {@link #isAgentActive()} is false. Without either, the class still initialises, but the native
 * methods throw {@link UnsatisfiedLinkError} until an agent is attached. The class prints
 * nothing: {@link #status()} says what was bound or why nothing was, for the caller to show.
 */
public final class JvmpiJni {

    /** Category 0: garbage collection (identifiers 11, 12, 13). */
    public static final int CATEGORY_GC = 0;
    /** Category 1: monitor waits (identifiers 19, 20). */
    public static final int CATEGORY_MONITOR = 1;
    /** Category 2: threads (identifiers 17, 18). */
    public static final int CATEGORY_THREAD = 2;
    /** Category 3: objects (identifiers 14, 15, 16); no JVM event feeds them. */
    public static final int CATEGORY_OBJECT = 3;

    /** Number of garbage collections (counter, {@link #getLong}). */
    public static final int GC_COUNT = 11;
    /** Milliseconds between garbage collection starts (time statistic, {@link #getStatData}). */
    public static final int GC_INTERVAL = 12;
    /** Garbage collection duration in milliseconds (time statistic). */
    public static final int GC_DURATION = 13;
    /** Objects allocated (counter). */
    public static final int OBJECTS_ALLOCATED = 14;
    /** Objects freed (counter). */
    public static final int OBJECTS_FREED = 15;
    /** Objects moved (counter). */
    public static final int OBJECTS_MOVED = 16;
    /** Threads started (counter). */
    public static final int THREADS_STARTED = 17;
    /** Threads ended (counter). */
    public static final int THREADS_ENDED = 18;
    /** Monitor waits (counter). */
    public static final int MONITOR_WAITS = 19;
    /** Monitor wait time in milliseconds (time statistic). */
    public static final int MONITOR_WAIT_TIME = 20;

    /** Names the library file to load when the JVM was not started with the agent. */
    public static final String LIBRARY_PROPERTY = "jvmprof.library";
    /** The library's base name, as in {@code -agentlib:JvmProfAgent}. */
    public static final String LIBRARY_NAME = "JvmProfAgent";

    // Decided when the class initialises, so that an inactive library is loaded before any
    // native method binds; while nothing is bound, each look asks again, as an agent may have
    // been attached since.
    private static volatile AgentLibrary library = AgentLibrary.resolve(JvmpiJni::isJVMPIEnabled,
            System.getProperty(LIBRARY_PROPERTY), Path.of(System.getProperty("user.dir", "")),
            file -> System.load(file.toString()));

    private JvmpiJni() {}

    // The five entry points of the agent library. They may be called only when isLoaded().

    /** Always true once the library is loaded, whether or not it runs as the JVM's agent. */
    public static native boolean isJVMPIEnabled();

    /**
     * Switches the statistics of one category: those whose identifiers are in {@code ids} are on
     * and keep their values, every other statistic of the category is off and reset. A null or
     * empty array switches the whole category off. {@code unused} has no effect.
     */
    public static native void setLevel(int category, int[] ids, int unused);

    /** A counter (11, 14 to 19); -1 for any other identifier. */
    public static native long getLong(int id);

    /** A time statistic (12, 13, 20) as {count, min (-1: none), max, total, sumSq}; null otherwise. */
    public static native long[] getStatData(int id);

    /** Any non-zero value turns the agent's trace texts on standard output on; 0 turns them off. */
    public static native void setDebug(int value);

    /** How the native methods are bound, and why: see {@link AgentLibrary}. */
    public static AgentLibrary library() {
        AgentLibrary now = library;
        if (now.isLoaded()) return now;
        synchronized (JvmpiJni.class) {
            AgentLibrary attached = library.isLoaded() ? library
                    : AgentLibrary.agent(JvmpiJni::isJVMPIEnabled, System.getProperty(LIBRARY_PROPERTY));
            if (attached != null) library = attached;
            return library;
        }
    }

    /** True when the native methods may be called. */
    public static boolean isLoaded() {
        return library().isLoaded();
    }

    /** True when the methods reach the JVM's agent, so statistics are counted. */
    public static boolean isAgentActive() {
        return library().isAgentActive();
    }

    /** The file loaded in the inactive mode, or null (an agent's file is the JVM's to know). */
    public static Path libraryPath() {
        return library().file();
    }

    /** One sentence on what was bound, or why nothing was. */
    public static String status() {
        return library().status();
    }
}
