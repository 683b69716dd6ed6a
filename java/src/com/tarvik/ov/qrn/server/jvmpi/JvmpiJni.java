package com.tarvik.ov.qrn.server.jvmpi;

import java.nio.file.Path;

/**
 * The native methods of the profiling agent, and the loading of the agent library.
 *
 * <p>The JVM must load the agent itself, with {@code -agentpath:/path/to/libJvmProfAgent.so}
 * (or {@code -agentlib:JvmProfAgent} with the library on {@code java.library.path}). This class
 * then loads that very file, so that its native methods and the agent's event callbacks share one
 * instance of the agent's state. A copy of the library at another path would be a second,
 * separate instance that was never started as an agent: its {@code setLevel} switches nothing.
 *
 * <p>Without the agent on the command line, the library is loaded only when asked for with the
 * system property {@value #LIBRARY_PROPERTY}; the native methods then work but switch nothing,
 * and {@link #isAgentActive()} is false. Without either, the class still initialises, but the
 * native methods throw {@link UnsatisfiedLinkError}. The class prints nothing: {@link #status()}
 * says what was loaded or why nothing was, for the caller to show as it sees fit.
 *
 * <p>On JDK 24 and later, start the JVM with {@code --enable-native-access=ALL-UNNAMED} (or the
 * module that holds this class) to keep the JVM from warning about {@code System.load}.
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

    // Resolved once: the natives bind to the one file loaded here, for the life of the class.
    private static final AgentLibrary LIBRARY = AgentLibrary.resolve();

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

    /** Which library was loaded, and why: see {@link AgentLibrary}. */
    public static AgentLibrary library() {
        return LIBRARY;
    }

    /** True when the library is loaded and the native methods may be called. */
    public static boolean isLoaded() {
        return LIBRARY.isLoaded();
    }

    /** True when the loaded library is the one the JVM started as its agent, so statistics are counted. */
    public static boolean isAgentActive() {
        return LIBRARY.isAgentActive();
    }

    /** The library file that was loaded, or null. */
    public static Path libraryPath() {
        return LIBRARY.loaded();
    }

    /** One sentence on what was loaded from where, or why nothing was. */
    public static String status() {
        return LIBRARY.status();
    }
}
