package com.tarvik.ov.qrn.server.jvmpi;

import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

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
 * native methods throw {@link UnsatisfiedLinkError}; {@link #status()} says why.
 *
 * <p>On JDK 22 and later, start the JVM with {@code --enable-native-access=ALL-UNNAMED} (or the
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

    private static final Path LOADED;
    private static final boolean AGENT_ACTIVE;
    private static final String STATUS;

    static {
        Path loaded = null;
        boolean active = false;
        String status;
        Path agent = null;
        String problem = null;
        try {
            agent = agentLibrary(ManagementFactory.getRuntimeMXBean().getInputArguments());
            // Attached to the running JVM: no argument names the agent, but the JVM has mapped it.
            if (agent == null) agent = mappedLibrary(System.mapLibraryName(LIBRARY_NAME));
        } catch (RuntimeException | LinkageError e) {
            problem = "cannot read the JVM's start-up arguments: " + e;
        }
        String explicit = System.getProperty(LIBRARY_PROPERTY);
        Path chosen = agent;
        if (chosen == null && explicit != null && !explicit.isEmpty()) {
            chosen = Paths.get(explicit).toAbsolutePath().normalize();
        }
        if (chosen == null) {
            status = "profiling agent not loaded: the JVM was not started with -agentpath:<path>/"
                    + System.mapLibraryName(LIBRARY_NAME) + " or -agentlib:" + LIBRARY_NAME
                    + (problem != null ? " (" + problem + ")" : "")
                    + ", and -D" + LIBRARY_PROPERTY + " names no library; the native methods are unavailable";
        } else {
            try {
                System.load(chosen.toString());
                loaded = chosen;
                active = agent != null;
                if (active) {
                    status = "profiling agent active: " + chosen
                            + (explicit != null && !explicit.isEmpty() && !sameFile(agent, Paths.get(explicit))
                                    ? " (-D" + LIBRARY_PROPERTY + "=" + explicit
                                            + " ignored: only the library the JVM started as its agent shares its state)"
                                    : "");
                } else {
                    status = "profiling agent inactive: " + chosen + " is loaded, but the JVM was not started with it"
                            + " as its agent (-agentpath:" + chosen + "), so setLevel switches nothing"
                            + " and every statistic stays at its initial value";
                }
            } catch (UnsatisfiedLinkError | SecurityException e) {
                status = "profiling agent not loaded: System.load(" + chosen + ") failed: " + e.getMessage();
            }
        }
        LOADED = loaded;
        AGENT_ACTIVE = active;
        STATUS = status;
        if (!active && !Boolean.getBoolean("jvmprof.quiet")) {
            System.err.println("JvmpiJni: " + status);
        }
    }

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

    /** True when the library is loaded and the native methods may be called. */
    public static boolean isLoaded() {
        return LOADED != null;
    }

    /** True when the loaded library is the one the JVM started as its agent, so statistics are counted. */
    public static boolean isAgentActive() {
        return AGENT_ACTIVE;
    }

    /** The library file that was loaded, or null. */
    public static Path libraryPath() {
        return LOADED;
    }

    /** One sentence on what was loaded from where, or why nothing was. */
    public static String status() {
        return STATUS;
    }

    /**
     * The agent library that these start-up arguments name, as an absolute path, or null. Only
     * the library's own name counts: other agents (a debugger, say) are never taken for it.
     * Public for tests and for tools that inspect another JVM's arguments.
     */
    public static Path agentLibrary(List<String> inputArguments) {
        return agentLibrary(inputArguments, Paths.get(System.getProperty("user.dir", "")),
                searchPath());
    }

    static Path agentLibrary(List<String> args, Path workingDir, List<Path> searchPath) {
        String fileName = System.mapLibraryName(LIBRARY_NAME);
        for (String arg : args) {
            if (arg.startsWith("-agentpath:")) {
                Path path = Paths.get(beforeOptions(arg.substring("-agentpath:".length())));
                if (path.getFileName() != null && path.getFileName().toString().equals(fileName)) {
                    // A relative path was resolved by dlopen against the JVM's working directory.
                    return workingDir.resolve(path).toAbsolutePath().normalize();
                }
            } else if (arg.startsWith("-agentlib:")) {
                if (beforeOptions(arg.substring("-agentlib:".length())).equals(LIBRARY_NAME)) {
                    // The file the JVM mapped is the one it found; the search below is the fallback.
                    Path mapped = mappedLibrary(fileName);
                    if (mapped != null) return mapped;
                    for (Path dir : searchPath) {
                        Path candidate = workingDir.resolve(dir).resolve(fileName);
                        if (Files.isRegularFile(candidate)) {
                            return candidate.toAbsolutePath().normalize();
                        }
                    }
                }
            }
        }
        return null;
    }

    // The JVM splits an agent argument at its first '=' into library and options.
    private static String beforeOptions(String spec) {
        int eq = spec.indexOf('=');
        return eq < 0 ? spec : spec.substring(0, eq);
    }

    // Where the JVM looks for -agentlib: its own library folder, then the dynamic loader's path
    // (LD_LIBRARY_PATH; -Djava.library.path does not count), then the default folders, which
    // java.library.path lists.
    private static List<Path> searchPath() {
        List<Path> dirs = new ArrayList<>();
        String[] paths = {
            System.getProperty("sun.boot.library.path"), System.getenv("LD_LIBRARY_PATH"),
            System.getProperty("java.library.path")
        };
        for (String value : paths) {
            if (value == null) continue;
            for (String entry : value.split(java.io.File.pathSeparator)) {
                if (!entry.isEmpty()) dirs.add(Paths.get(entry));
            }
        }
        return dirs;
    }

    // The library file of this name that the process has mapped (Linux), or null.
    private static Path mappedLibrary(String fileName) {
        Path maps = Paths.get("/proc/self/maps");
        if (!Files.isReadable(maps)) return null;
        try {
            for (String line : Files.readAllLines(maps)) {
                int slash = line.indexOf('/');
                if (slash < 0) continue;
                Path path = Paths.get(line.substring(slash));
                if (path.getFileName() != null && path.getFileName().toString().equals(fileName)) return path;
            }
        } catch (java.io.IOException | RuntimeException e) {
            return null;
        }
        return null;
    }

    private static boolean sameFile(Path a, Path b) {
        try {
            return Files.isSameFile(a, b);
        } catch (java.io.IOException | SecurityException e) {
            return a.toAbsolutePath().normalize().equals(b.toAbsolutePath().normalize());
        }
    }
}
